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

// Looks for the silhouette head-vertex list; false, with the reason, when it
// cannot be had.
bool have_sil_head_vertices(std::string& error) {
    if (kx2::sil_head_ready()) return true;
    const kx2::VezLoadHooks& hooks = kx2::vez_load_hooks();
    const std::string path = hooks.find_file ? hooks.find_file("sil_head_vertices.npy") : std::string();
    if (path.empty()) {
        error = "sil_head_vertices.npy not found";
        return false;
    }
    return kx2::load_sil_head_vertices(path, error);
}

// Runs inside the loader, before the model is published: renders read the
// skinning weights without a lock, so they are rewritten here or never.
void prepare_pin_weights(kx2::VezModel& model) {
    std::string error;
    if (!have_sil_head_vertices(error)) {
        kx2_trace_err("Kadrix 2: body pin skin weights need sil_head_vertices.npy: " + error);
        return;
    }
    std::string message;
    kx2::apply_head_joint_weight_override(model, kx2::sil_head_vertices(), 8, &message, &kx2::g_shelf);
    hostweave::diag::write(hostweave::LogLevel::Info, "Kadrix 2: " + message);
    g_pin_weights_on.store(true, std::memory_order_release);
}

const bool g_prepare_registered = [] {
    kx2::set_vez_model_prepare(&prepare_pin_weights);
    return true;
}();

}  // namespace

namespace kx2 {
bool pin_weights_ready() { return g_pin_weights_on.load(std::memory_order_acquire); }
void pin_weights_reset_for_tests() { g_pin_weights_on.store(false); }
}  // namespace kx2

void kx2_pin_weights_on() {
    (void)g_prepare_registered;
    if (g_pin_weights_on.load(std::memory_order_acquire)) return;
    kx2::ensure_vez_model_loaded();
    if (g_pin_weights_on.load(std::memory_order_acquire) || !kx2::g_vez_model_ready.load(std::memory_order_acquire))
        return;
    // The model was published without the list: say so, and leave the shared
    // weights alone while other threads may be reading them.
    std::lock_guard<std::mutex> lock(kx2::g_vez_model_mu);
    std::string error;
    if (!have_sil_head_vertices(error))
        kx2_trace_err("Kadrix 2: body pin skin weights need sil_head_vertices.npy: " + error);
    else
        kx2_trace_err("Kadrix 2: body pin skin weights apply from the next head-model load");
}
