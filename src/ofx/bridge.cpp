/*
 * Lets effect code reach the parameters and source pixels of the effect that g_current_ofx_effect
 * points to. changedParam sets that pointer before it runs the plugin and clears it when the call
 * ends; while it is null, these functions return the fallback or false. A parameter set here may
 * come back as a nested changedParam, which returns early because the pointer is still set.
 */
#include "src/ofx/bridge.h"

#include <cmath>

#include "src/ofx/adapter_state.h"
#include "src/ofx/effect_instance.h"

namespace hostweave {
namespace ofx {

// Every supported type is returned as a double: a Bool as 1 or 0, a Choice as its index. Unknown
// ids, other types and exceptions give the fallback.
double get_effect_param_value(const std::string& id, double fallback) {
  HostweaveOFXEffect* e = g_current_ofx_effect;
  if (!e) return fallback;
  const ParamDef* def = find_param(id);
  if (!def) return fallback;
  try {
    switch (def->type) {
      case ParamType::Float:
      case ParamType::Angle: return e->fetchDoubleParam(id)->getValue();
      case ParamType::Int: return e->fetchIntParam(id)->getValue();
      case ParamType::Bool: return e->fetchBooleanParam(id)->getValue() ? 1 : 0;
      case ParamType::Choice: return e->fetchChoiceParam(id)->getValue();
      default: return fallback;
    }
  } catch (...) {
    return fallback;
  }
}

bool set_effect_param_value(const std::string& id, double value) {
  HostweaveOFXEffect* e = g_current_ofx_effect;
  if (!e) return false;
  const ParamDef* def = find_param(id);
  // NaN and infinity are refused before the switch, as lround has no defined result for them.
  if (!def || !std::isfinite(value)) return false;
  try {
    switch (def->type) {
      case ParamType::Float:
      case ParamType::Angle: e->fetchDoubleParam(id)->setValue(value); return true;
      // lround rounds halves away from zero, so 2.5 is stored as 3 and -2.5 as -3.
      case ParamType::Int: e->fetchIntParam(id)->setValue(static_cast<int>(std::lround(value))); return true;
      case ParamType::Bool: e->fetchBooleanParam(id)->setValue(value != 0); return true;
      case ParamType::Choice: e->fetchChoiceParam(id)->setValue(static_cast<int>(std::lround(value))); return true;
      default: return false;
    }
  } catch (...) {
    return false;
  }
}

bool set_effect_param_color(const std::string& id, double r, double g, double b) {
  HostweaveOFXEffect* e = g_current_ofx_effect;
  if (!e) return false;
  try {
    if (g_ofx_color_rgba_fallback) {
      OFX::RGBAParam* p = e->fetchRGBAParam(id);
      double r0, g0, b0, a0;
      // The caller passes no alpha, so the current one is read first and written back unchanged.
      p->getValue(r0, g0, b0, a0);
      p->setValue(r, g, b, a0);
    } else {
      e->fetchRGBParam(id)->setValue(r, g, b);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool sample_source_pixel(float x, float y, float out[4]) {
  HostweaveOFXEffect* e = g_current_ofx_effect;
  if (!e) return false;
  return e->sampleSourcePixel(x, y, out);
}

}  // namespace ofx
}  // namespace hostweave
