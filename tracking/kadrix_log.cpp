/*
 * Hands each line to an optional hook and then writes it to the diagnostic log.
 */
#include "tracking/kadrix_log.h"

#include <mutex>

#include "src/log.h"

namespace kx2 {
namespace {
std::mutex g_hook_mu;
KadrixLogHook g_hook;
}  // namespace

void kadrix_system_log(const std::string& text) {
    {
        // The hook runs with the lock held, so it must not call either function here.
        std::lock_guard<std::mutex> lock(g_hook_mu);
        if (g_hook) g_hook(text);
    }
    hostweave::diag::write(hostweave::LogLevel::Info, "[Kadrix] " + text);
}

void set_kadrix_log_hook(KadrixLogHook hook) {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    g_hook = std::move(hook);
}

}  // namespace kx2
