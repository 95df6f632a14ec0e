// The effect object: identity, factory, instance blocks, the framework
// operations it answers itself, parameter-change dispatch and idle work.
#include "effect/kadrix2_plugin.h"
#include "model/vez_model_hooks.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "effect/params/param_values.h"
#include "effect/render/render_caches.h"
#include "inference/engine.h"
#include "pins/view_store.h"
#include "solve/vez_companions.h"
#include "src/file_lookup.h"
#include "src/log.h"
#include "src/usage_events.h"
#include "uv/host_layer_masks.h"
#include "uv/kx2_stabilize.h"
#include "uv/kx2_uv_gpu.h"
#include "zerirora/analyze_frame_cache.h"
#include "zerirora/zerirora_globals.h"

namespace kx2 {

// Claimed with an exchange in on_effect_idle, so one caller starts the warm-up; nothing in this
// file clears it again.
std::atomic<bool> g_engine_warm_started{false};

namespace {

// Read by the constructor's default argument and then fixed in the const build_, so a change here
// affects only plug-in objects created afterwards.
std::atomic<HostBuild> g_host_build{HostBuild::OpenFX};

// Detached, so the idle call that starts it returns without waiting for the engine to load.
void launch_warm_up_thread(bool use_gpu) { std::thread(warm_load_engine_async, use_gpu).detach(); }

// Never null: set_warm_up_launcher swaps null for the default, which lets on_effect_idle call
// through it unchecked.
std::atomic<WarmUpLauncher> g_warm_up_launcher{&launch_warm_up_thread};

// Reports only whether the plug-in folder is known, not the path itself.
void send_loaded_event() {
    const bool known = !kx2_plugin_dir().empty();
    hostweave::crash::capture_event("kadrix2_loaded", {{"plugin_dir", known ? "ok" : "missing"}});
}

}  // namespace

HostBuild current_host_build() { return g_host_build.load(); }
void set_current_host_build(HostBuild build) { g_host_build.store(build); }

void set_warm_up_launcher(WarmUpLauncher launcher) {
    g_warm_up_launcher.store(launcher != nullptr ? launcher : &launch_warm_up_thread);
}

}  // namespace kx2

namespace {

// Uses the default constructor, so the host build must already be set when the adapter calls this.
hostweave::Plugin* hostweave_create_plugin_instance() { return new Kadrix2Plugin(); }

}  // namespace

hostweave::PluginFactoryFn g_hostweave_plugin_factory = &hostweave_create_plugin_instance;

Kadrix2Plugin::Kadrix2Plugin(kx2::HostBuild build) : build_(build) {
    kx2::install_vez_companion_loader();
    kx2::set_vez_plugin_file(build == kx2::HostBuild::AfterEffects ? ".aex" : ".ofx.bundle");
}

Kadrix2Plugin::~Kadrix2Plugin() {
    face_ui_.clear();
    pin_ui_.clear();
}

hostweave::PluginInfo Kadrix2Plugin::info() {
    // A function-level static, so the event goes out once per process however often info() is
    // asked or however many plug-in objects exist.
    static std::once_flag loaded_once;
    std::call_once(loaded_once, kx2::send_loaded_event);
    hostweave::PluginInfo i;
    i.name = "Kadrix 2";
    i.identifier = "com.orwick.kadrix2";
    i.description =
        "AI head tracking with VEZ v3 17,821-vertex 3D head model. Five-model DML inference pipeline with dense "
        "canonical correspondence and alternating Gauss-Newton solver.";
    i.version_major = 1;
    i.version_minor = 0;
    i.version_patch = 0;
    i.vendor = "Orwick";
    i.website_url = "https://orwick.example";
    i.support_email = "support@orwick.example";
    i.year = 2026;
    return i;
}

// The adapter holds this as void*, and destroy_instance_data casts it back to InstanceData to
// delete it, so the type created here and the one cast to there must stay the same.
void* Kadrix2Plugin::create_instance_data() { return new InstanceData(); }

// Clears state keyed by the block's address. The owner map holds the block as its value, so it is
// scanned in full and several entries may go; erase returns the next iterator, which keeps the
// loop valid. The inner scope releases g_at_mtx before the other stores are called.
void Kadrix2Plugin::forget_instance(const void* block) {
    {
        std::lock_guard<std::mutex> lock(kx2::g_at_mtx);
        for (auto it = kx2::g_at_instance_owners.begin(); it != kx2::g_at_instance_owners.end();) {
            if (it->second == block)
                it = kx2::g_at_instance_owners.erase(it);
            else
                ++it;
        }
    }
    kx2::pins::g_pin_views.forget(block);
    kx2::forget_stabilize_reference(block);
    pin_ui_.erase(block);
    face_ui_.erase(block);
}

void Kadrix2Plugin::on_unload() {
    kx2_vulkan_release();
    kx2::release_kept_render_memory();
}

void Kadrix2Plugin::on_purge_caches() { kx2::release_kept_render_memory(); }

void Kadrix2Plugin::destroy_instance_data(void* data) {
    // There is no block to delete, but the pin-view store is still told to forget the null key.
    if (data == nullptr) {
        kx2::pins::g_pin_views.forget(nullptr);
        return;
    }
    // A later block at the same address must inherit nothing from this one.
    forget_instance(data);
    auto* inst = static_cast<InstanceData*>(data);
    inst->frame_cache.reset();
    delete inst;
}

// The block keeps its address, so the adapter's pointer stays good while the contents return to
// defaults. State keyed by that address would survive the assignment, which is why it is forgotten
// first.
void Kadrix2Plugin::reset_instance_data(void* data) {
    if (data == nullptr) return;
    forget_instance(data);
    auto* inst = static_cast<InstanceData*>(data);
    *inst = InstanceData();
}

void Kadrix2Plugin::pre_render(hostweave::PreRenderContext& ctx) { kx2::snapshot_host_layer_masks(ctx); }

std::string Kadrix2Plugin::full_frame_cpu_render_param() const { return "reshape_enable"; }

std::vector<std::pair<std::string, int>> Kadrix2Plugin::full_frame_output_params() const {
    return {{"uvproj_mode", 1}};
}

bool Kadrix2Plugin::wants_cache_key_mixin() { return true; }

std::vector<hostweave::BridgeDLL> Kadrix2Plugin::bridge_dlls() {
    hostweave::BridgeDLL d;
    d.first = "onnxruntime";
    d.third = "DirectML";
    return {d};
}

void Kadrix2Plugin::param_changed(const std::string& id) {
    // The viewer's controls work in both builds.
    if (id == "pin_edit" || id == "pin_reset" || id == "pin_delete_key" || id == "fc_edit") {
        pin_param_changed(id);
        return;
    }
    // From here on the ids act in After Effects only; under OpenFX the grain copy and paste ids do
    // nothing.
    if (build_ != kx2::HostBuild::AfterEffects) return;
    if (id == "copy_grain_settings") {
        copy_grain_settings();
    } else if (id == "paste_grain_settings") {
        paste_grain_settings();
    } else if (id == "pin_edit" || id == "pin_reset" || id == "pin_delete_key" || id == "fc_edit") {
        pin_param_changed(id);
    }
}

// The pending precomp script comes first, so it still runs on idle calls after the engine is
// ready. The exchange returns the earlier value: of two idle calls made before the engine is
// ready, the first sees false and launches, the second sees true and returns. A launch is
// therefore not repeated from here, even if the engine never becomes ready.
void Kadrix2Plugin::on_effect_idle() {
    if (build_ != kx2::HostBuild::AfterEffects) return;
    run_pending_stabilized_precomp();
    const bool use_gpu = param_or("use_gpu", 1) != 0.0;
    if (kx2::g_engine_ready.load()) return;
    if (kx2::g_engine_warm_started.exchange(true)) return;
    kx2::g_warm_up_launcher.load()(use_gpu);
}

bool Kadrix2Plugin::wants_aegp_idle() const { return build_ == kx2::HostBuild::AfterEffects; }

std::vector<std::string> Kadrix2Plugin::analysis_button_ids() {
    return {"analyze",           "at_analyze",         "export_abc",         "export_track",
            "create_head_null",  "export_face_nulls",  "stabilized_precomp", "half_paint_comp",
            "wipe_current",      "wipe_range",         "custom1_load_paint", "custom2_load_paint",
            "custom3_load_paint", "load_track",        "script_load_track"};
}

std::vector<std::string> Kadrix2Plugin::analysis_edit_ids() { return {"smoothing", "smooth_expressions"}; }

void Kadrix2Plugin::on_analysis_idle_teardown() {
    if (build_ != kx2::HostBuild::AfterEffects) return;
    // Clearing the flag makes wants_deferred_analysis_teardown answer false from the next query
    // on.
    if (deferred_teardown_pending_) deferred_teardown_pending_ = false;
}

bool Kadrix2Plugin::wants_deferred_analysis_teardown() const {
    return build_ == kx2::HostBuild::AfterEffects && deferred_teardown_pending_;
}

// Both builds draw the viewer overlay: the OpenFX adapter through its GL
// interact, After Effects through its own overlay context.
bool Kadrix2Plugin::has_overlay() { return true; }

bool Kadrix2Plugin::beauty_regrain() const { return false; }

// The fallback covers a null id or one absent from current_params: param_or("use_gpu", 1) gives 1
// until the table holds that id. A stored value goes through finite_or_default instead, which
// receives the id and not this fallback.
double Kadrix2Plugin::param_or(const char* id, double fallback) const {
    if (id == nullptr) return fallback;
    auto it = current_params.find(id);
    if (it == current_params.end()) return fallback;
    return kx2::finite_or_default(id, it->second);
}
