#pragma once
// Debug lines of the image filters (internal to the filter sources).

#include <string>

namespace hostweave {
namespace filters_detail {

// True when the debug bit of g_debug_mask is set; build texts only then.
bool DebugOn();
void DebugLine(const std::string& text);
// Six-decimal fixed notation, the way every float in a debug line is written.
std::string F6(double v);

}  // namespace filters_detail
}  // namespace hostweave
