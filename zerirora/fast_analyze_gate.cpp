/*
 * Answers from one atomically stored check pointer, and tests path endings.
 */
#include "zerirora/fast_analyze_gate.h"

#include <atomic>

namespace kx2 {

namespace {
std::atomic<FastAnalyzeGateCheck> g_check{nullptr};
}  // namespace

void set_fast_analyze_gate_check(FastAnalyzeGateCheck check) { g_check.store(check); }

FastAnalyzeGate check_fast_analyze_gate(void* host_in) {
    // Loaded once, so the null test and the call use the same pointer even if another thread swaps
    // it.
    const FastAnalyzeGateCheck check = g_check.load();
    if (check != nullptr) return check(host_in);
    FastAnalyzeGate g;
    g.reason = "not AE";
    return g;
}

bool is_direct_exr_path(const std::string& path) {
    if (path.size() < 4) return false;
    const std::string tail = path.substr(path.size() - 4);
    return tail == ".exr" || tail == ".EXR";
}

}  // namespace kx2
