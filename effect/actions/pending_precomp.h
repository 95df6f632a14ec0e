// The host script the Stabilized Precomp action leaves for the next idle call.
#pragma once

#include <mutex>
#include <string>

namespace kx2 {

extern std::mutex g_pending_precomp_mtx;
extern std::string g_pending_precomp_script;   // empty: nothing pending
extern int g_pending_precomp_side;             // the side of its precomposition

}  // namespace kx2
