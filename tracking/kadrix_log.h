// Lines of the V1 track's FLAME loader and head matcher: "[Kadrix] " + text
// in the diagnostic log (the system log of the original platform), with an
// optional listener for tests.
#pragma once

#include <functional>
#include <string>

namespace kx2 {

void kadrix_system_log(const std::string& text);

using KadrixLogHook = std::function<void(const std::string& text)>;
void set_kadrix_log_hook(KadrixLogHook hook);  // empty removes it

}  // namespace kx2
