// Host access for effect code running inside one of this thread's host
// calls (a parameter change or an overlay event) of the OpenFX build.
#pragma once

#include <string>

namespace hostweave {
namespace ofx {

double get_effect_param_value(const std::string& id, double fallback);
bool set_effect_param_value(const std::string& id, double value);
bool set_effect_param_color(const std::string& id, double r, double g, double b);
bool sample_source_pixel(float x, float y, float out[4]);

}  // namespace ofx
}  // namespace hostweave
