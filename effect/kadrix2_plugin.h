// The one effect of the plug-in. Both deliverables build it from the same
// sources; the adapters reach it only through hostweave::Plugin.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/host_build.h"
#include "effect/instance_flag.h"
#include "inference/person_box.h"
#include "pins/pin_ui_state.h"
#include "src/plugin.h"

namespace kx2 {
struct AnalyzeFrameCache;
struct RenderFrameGeometry;
}

class Kadrix2Plugin : public hostweave::Plugin {
public:
    using PinUi = kx2::pins::PinUiState;
    using FaceUi = kx2::pins::FaceUiState;

    // A person found on the pick frame; the analysis driver may append fields.
    struct PickCandidate {
        kx2::PersonBox box;
        // Viewer (pins): the person's head box, shown and hit-tested when found.
        kx2::HeadBox head;
        bool has_head = false;
    };

    // Per-instance block: created here, stored by the adapter, lent back as
    // current_instance and through the render context. Its yes/no flags are
    // atomic: render threads read them while analysis and the viewer write.
    struct InstanceData {
        kx2::InstanceFlag pick_pending = false;
        int32_t pick_hover = -1;
        int32_t pick_frame_width = 0;
        int32_t pick_frame_height = 0;
        int32_t pick_frame = 0;
        float lock_point_x = -1.f;
        float lock_point_y = -1.f;
        std::vector<PickCandidate> pick_candidates;
        kx2::PersonBox locked_subject;
        kx2::InstanceFlag head_locked = false;
        std::vector<float> reference_embedding;
        kx2::InstanceFlag has_reference_embedding = false;
        uint8_t reference_embedding_mode = 0;
        kx2::PersonBox last_subject;
        kx2::InstanceFlag has_last_subject = false;
        kx2::InstanceFlag zerirora_cache_loaded = false;
        uint64_t instance_id = 0;
        std::shared_ptr<kx2::AnalyzeFrameCache> frame_cache;  // atomic loads and stores only
        uint64_t frame_cache_source_hash = 0;
        // Viewer (pins): drawing-space size of the last pick screen; the
        // click test uses the scale the boxes were drawn with.
        float pick_draw_width = 0.f;
        float pick_draw_height = 0.f;
    };

    explicit Kadrix2Plugin(kx2::HostBuild build = kx2::current_host_build());
    ~Kadrix2Plugin() override;

    kx2::HostBuild host_build() const { return build_; }

    hostweave::PluginInfo info() override;
    void describe_params(hostweave::ParamList& list) override;
    void render(hostweave::RenderContext& ctx) override;
    void* create_instance_data() override;
    void destroy_instance_data(void* data) override;
    void reset_instance_data(void* data) override;
    void pre_render(hostweave::PreRenderContext& ctx) override;
    std::string full_frame_cpu_render_param() const override;
    std::vector<std::pair<std::string, int>> full_frame_output_params() const override;
    bool wants_cache_key_mixin() override;
    std::vector<hostweave::BridgeDLL> bridge_dlls() override;
    void param_changed(const std::string& id) override;
    void on_effect_idle() override;
    // The host unloads the plug-in: the Vulkan renderer goes while the
    // loader and driver are still there.
    void on_unload() override;
    // Lets go of the frame-sized memory renders keep between frames.
    void on_purge_caches() override;
    bool wants_aegp_idle() const override;
    std::vector<std::string> analysis_button_ids() override;
    std::vector<std::string> analysis_edit_ids() override;
    void analyze(hostweave::AnalysisContext& ctx, const std::string& id) override;
    void on_analysis_idle_teardown() override;
    bool wants_deferred_analysis_teardown() const override;
    bool has_overlay() override;
    void draw_overlay(hostweave::OverlayContext& ctx) override;
    bool on_overlay_mouse(const hostweave::OverlayMouseEvent& ev) override;
    bool on_overlay_key(const hostweave::OverlayKeyEvent& ev) override;
    void update_param_ui() override;

    // Added after the framework's operations.
    virtual bool beauty_regrain() const;

    // Current value from the adapter's table, else the fallback. A value that
    // is not finite counts as missing.
    double param_or(const char* id, double fallback) const;

    // Grain & Beauty clipboard.
    static void capture_grain_clip_template(const hostweave::ParamList& list);
    static bool grain_clip_id_wanted(const std::string& id);
    void copy_grain_settings();
    void paste_grain_settings();

    // Pin and face-grab parameter changes (viewer subsystem).
    void pin_param_changed(const std::string& id);
    // Host script left by the Stabilized Precomp action for the next idle call.
    void run_pending_stabilized_precomp();

    // Mode flags of an Analyze run, from corr_source and camera_model.
    struct SolveModeFlags {
        int32_t corr_source = 0;  // 0 Dense (A1), 1 Sapiens-Only, 2 Sapiens+A1SapiensRGB, 3 V1 FLAME, 4 DedUzarazeru
        bool landmark_led = false;
        bool orthographic = false;
    };
    SolveModeFlags compute_solve_mode_flags() const;

    // The Analyze run itself (every id the dispatch does not claim).
    void run_analyze(hostweave::AnalysisContext& ctx);

    // Zerirora: Analyze Zerirora, the stored state dropped when the track
    // changes, and the instance's identifier record.
    void run_zerirora_analyze(hostweave::AnalysisContext& ctx, bool prepare_only);
    void invalidate_zerirora_cache(hostweave::AnalysisContext& ctx, const char* reason);
    void ensure_instance_id(hostweave::AnalysisContext& ctx);

    // Action buttons and edits reached from analyze.
    void run_track_cleanup(hostweave::AnalysisContext& ctx, bool at_playhead);
    void run_export_abc(hostweave::AnalysisContext& ctx);
    void run_export_track(hostweave::AnalysisContext& ctx);
    void run_create_head_null();
    void run_export_face_nulls(hostweave::AnalysisContext& ctx);
    void run_stabilized_precomp(hostweave::AnalysisContext& ctx);
    void run_half_paint_comp();
    void run_load_custom_zone_paint(hostweave::AnalysisContext& ctx, int zone);
    void run_load_track(hostweave::AnalysisContext& ctx, bool allow_picker);
    void run_resmooth(hostweave::AnalysisContext& ctx);

    // Per-instance viewer state, keyed by instance block.
    const std::map<const void*, PinUi>& pin_ui() const { return pin_ui_; }
    const std::map<const void*, FaceUi>& face_ui() const { return face_ui_; }
    PinUi& pin_ui_for(const void* block) { return pin_ui_[block]; }
    FaceUi& face_ui_for(const void* block) { return face_ui_[block]; }

    // Viewer overlay (pins): the pin editor and face grab displays and mouse
    // handling, and the snapshot render publishes for them.
    void draw_pins(hostweave::OverlayContext& ctx);
    void draw_face_grab(hostweave::OverlayContext& ctx);
    bool pin_mouse(const hostweave::OverlayMouseEvent& ev);
    bool face_grab_mouse(const hostweave::OverlayMouseEvent& ev);
    void publish_view_snapshot(hostweave::RenderContext& ctx, const kx2::RenderFrameGeometry& g);

private:
    // Removes what every per-instance map holds for this block.
    void forget_instance(const void* block);

    const kx2::HostBuild build_;
    std::map<const void*, PinUi> pin_ui_;
    std::map<const void*, FaceUi> face_ui_;
    bool deferred_teardown_pending_ = false;
};

namespace kx2 {

// Starts the engine warm-up on a detached thread; replaceable so tests can
// observe starts without loading networks.
using WarmUpLauncher = void (*)(bool use_gpu);
void set_warm_up_launcher(WarmUpLauncher launcher);   // null restores the default
extern std::atomic<bool> g_engine_warm_started;

}  // namespace kx2
