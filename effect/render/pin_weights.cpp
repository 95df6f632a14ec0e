#include "effect/render/pin_weights.h"

#include <atomic>
#include <mutex>
#include <string>

#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "model/vez_model_hooks.h"
#include "solve/kx2_sil_contain.h"
#include "solve/pipeline/head_joint_weight_override.h"
#include "src/error_report.h"
#include "src/log.h"

namespace {
std::atomic<bool> g_pin_weights_on{false};
}

namespace kx2 {
bool pin_weights_ready() { return g_pin_weights_on.load(std::memory_order_acquire); }
}  // namespace kx2

void kx2_pin_weights_on() {
    if (g_pin_weights_on.load(std::memory_order_acquire)) return;
    kx2::ensure_vez_model_loaded();
    if (!kx2::g_vez_model_ready.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(kx2::g_vez_model_mu);
    if (g_pin_weights_on.load(std::memory_order_acquire)) return;
    if (!kx2::sil_head_ready()) {
        const kx2::VezLoadHooks& hooks = kx2::vez_load_hooks();
        const std::string path = hooks.find_file ? hooks.find_file("sil_head_vertices.npy") : std::string();
        std::string error;
        if (path.empty()) error = "sil_head_vertices.npy not found";
        if (path.empty() || !kx2::load_sil_head_vertices(path, error)) {
            kx2_trace_err("Kadrix 2: body pin skin weights need sil_head_vertices.npy: " + error);
            return;
        }
    }
    std::string message;
    kx2::apply_head_joint_weight_override(kx2::g_vez_model, kx2::sil_head_vertices(), 8, &message, &kx2::g_shelf);
    hostweave::diag::write(hostweave::LogLevel::Info, "Kadrix 2: " + message);
    g_pin_weights_on.store(true, std::memory_order_release);
}
