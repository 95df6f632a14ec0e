// The host-independent face of an effect. One object per process, made by the
// exported factory and shared by every host instance; the host adapters drive
// it only through these operations. Slot order is part of the contract.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/analysis_context.h"
#include "src/overlay_context.h"
#include "src/param_list.h"
#include "src/render_context.h"

namespace hostweave {

struct PluginInfo {
    std::string name;
    std::string identifier;
    std::string category;        // empty: the adapter's default
    std::string description;
    std::string match_name;      // empty: "ADBE " + name
    std::string support_url;     // empty: the website URL
    int32_t version_major = 0;
    int32_t version_minor = 0;
    int32_t version_patch = 0;
    std::string vendor;
    std::string website_url;
    std::string support_email;
    int32_t year = 0;            // 0 or less: not shown
};

struct Margins {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

struct BridgeDLL {
    std::string first;
    std::string second;
    std::string third;
    std::string fourth;
};

// GPU framework codes of supported_gpu_frameworks.
constexpr int kGpuOpenCL = 1;
constexpr int kGpuMetal = 2;
constexpr int kGpuCUDA = 3;
constexpr int kGpuVulkan = 4;

class Plugin {
public:
    // Per-call members: filled by the adapters around user-interface-thread
    // calls only; render never reads them.
    std::function<bool(double)> progress_hook;
    std::unordered_map<std::string, double> current_params;
    std::set<std::string> disabled_params;
    std::set<std::string> hidden_params;
    void* host_in = nullptr;
    void* host_out = nullptr;
    void* host_event_params = nullptr;
    void* current_instance = nullptr;
    std::string pending_analysis;

    // 0..2
    virtual PluginInfo info() = 0;
    virtual void describe_params(ParamList& params) = 0;
    virtual void render(RenderContext& ctx) = 0;
    // 3..5: per-instance data, opaque to the adapters
    virtual void* create_instance_data() { return nullptr; }
    virtual void destroy_instance_data(void* data) {}
    virtual void reset_instance_data(void* data) {}
    // 6..10: GPU
    virtual bool supports_gpu() { return false; }
    virtual std::vector<int> supported_gpu_frameworks() { return {kGpuVulkan}; }
    virtual void gpu_render(GPURenderContext& ctx) {}
    virtual bool use_gpu_for_current_render(const GPURenderContext& ctx) { return true; }
    virtual std::vector<std::string> gpu_aux_layers() { return {}; }
    // 11..13: pre-render
    virtual void pre_render(PreRenderContext& ctx) {}
    virtual std::string full_frame_cpu_render_param() const { return std::string(); }
    virtual std::vector<std::pair<std::string, int>> full_frame_output_params() const { return {}; }
    // 14..16
    virtual bool wants_cache_key_mixin() { return false; }
    virtual std::vector<BridgeDLL> bridge_dlls() { return {}; }
    virtual void on_unload() {}
    // 17, 18
    virtual bool is_identity() { return false; }
    virtual std::pair<int, int> temporal_range() { return {0, 0}; }
    // 19..21
    virtual void param_changed(const std::string& id) {}
    virtual void on_effect_idle() {}
    virtual bool wants_aegp_idle() const { return false; }
    // 22..26: analysis
    virtual std::vector<std::string> analysis_button_ids() { return {}; }
    virtual std::vector<std::string> analysis_edit_ids() { return {}; }
    virtual void analyze(AnalysisContext& ctx, const std::string& id) {}
    virtual void on_analysis_idle_teardown() {}
    virtual bool wants_deferred_analysis_teardown() const { return false; }
    // 27..33: viewer overlay and effect-controls drawing
    virtual bool has_overlay() { return false; }
    virtual void draw_overlay(OverlayContext& ctx) {}
    virtual bool on_overlay_mouse(const OverlayMouseEvent& ev) { return false; }
    virtual bool wants_viewer_sample_cache() { return false; }
    virtual bool on_overlay_key(const OverlayKeyEvent& ev) { return false; }
    virtual void draw_ecw(OverlayContext& ctx) {}
    virtual bool on_ecw_mouse(const OverlayMouseEvent& ev) { return false; }
    // 34..38
    virtual void update_param_ui() {}
    virtual Margins border_expansion() { return Margins{}; }
    virtual bool uses_3d_camera() { return false; }
    virtual bool varies_without_params() { return false; }
    virtual int render_safety() { return 0; }
    // 39, 40
    virtual ~Plugin() = default;
    // After the fixed slots, so the table above keeps its places. The host
    // asks for memory back (OpenFX purge caches): drop what is kept between
    // renders only to save work; the next render builds it again.
    virtual void on_purge_caches() {}
};

// The exported factory symbol's type: makes a new effect object.
using PluginFactoryFn = Plugin* (*)();

}  // namespace hostweave

#define HOSTWEAVE_EXPORT __attribute__((visibility("default")))

// Defined by the effect's unit, statically set to its creation function;
// each deliverable exports it and its adapter calls it once.
extern "C" HOSTWEAVE_EXPORT hostweave::PluginFactoryFn g_hostweave_plugin_factory;
