// Smart pre-render and smart render: the record the pre-render leaves with
// the host for the matching render, and the render context of one frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/ae/ae_state.h"
#include "src/render_context.h"

namespace hostweave {
namespace ae {

struct AEPreRenderData {
    int32_t layer_width = 0;
    int32_t layer_height = 0;
    uint8_t full_frame = 0;
    int32_t origin_x = 0;
    int32_t origin_y = 0;
    std::shared_ptr<const void> request_state;
};

extern "C" void DeleteAEPreRenderData(void* data);

// Checks one layer checkout of a smart render back in when it goes, on every
// way out of the render, exceptions included.
struct LayerCheckin {
    PF_SmartRenderExtra* extra;
    PF_ProgPtr ref;
    int32_t checkout_id;
    ~LayerCheckin() {
        if (extra->cb->checkin_layer_pixels != nullptr) extra->cb->checkin_layer_pixels(ref, checkout_id);
    }
};

// The composition's 3-D scene at one frame, gathered before the effect renders
// when it asks for the camera; a cleared record has nothing valid.
struct FrameTransformData {
    CameraInfo camera;
    LayerTransform3D layer;
    std::map<std::string, RenderContext::LayerPosition> positions;
    std::vector<LightInfo> lights;
    std::vector<MeshLayerInfo> meshes;
};

// Camera, layer transform, layer-parameter positions, lights and mesh layers
// at the command's time; every failed host call leaves its part cleared.
FrameTransformData CaptureFrameTransform(PF_InData* in_data);

// The effect camera at a composition time; invalid when the host cannot say.
CameraInfo effect_camera_at(PF_InData* in_data, const A_Time& comp_time);

class AERenderContext : public RenderContext {
public:
    AERenderContext(PF_LayerDef* input_world, PF_LayerDef* output_world, PF_InData* in_data,
                    PF_SmartRenderExtra* extra, AEEffectCache& cache);
    ~AERenderContext() override = default;

    ImageBuf input() override;
    ImageBuf input_unmasked() override;
    ImageBuf output() override;
    ImageBuf get_layer(const std::string& id) override;
    ImageBuf get_layer_at_time(const std::string& id, double time) override;
    ImageBuf checkout_layer_pixels_by_id(uint32_t layer, double time, double extra) override;
    std::vector<LayerPath> get_layer_mask_paths(uint32_t layer, double time) override;
    std::vector<LayerPath> get_layer_text_paths(uint32_t layer, double time) override;
    std::string layer_source_path_by_id(uint32_t layer) override;
    std::string effect_layer_source_path() override;
    std::string layer_param_source_path(const std::string& id) override;
    ImageBuf alloc_image(int w, int h) override;
    int width() override { return in_w_; }
    int height() override { return in_h_; }
    int output_width() override { return out_w_; }
    int output_height() override { return out_h_; }
    int comp_width() override { return comp_w_; }
    int comp_height() override { return comp_h_; }
    int input_offset_x() override { return off_x_; }
    int input_offset_y() override { return off_y_; }
    int output_origin_x() override { return full_frame_ == 1 || in_ == nullptr ? 0 : in_->output_origin_x; }
    int output_origin_y() override { return full_frame_ == 1 || in_ == nullptr ? 0 : in_->output_origin_y; }
    double get_float(const std::string& id) override;
    int get_int(const std::string& id) override;
    bool get_bool(const std::string& id) override;
    int get_choice(const std::string& id) override;
    Pixel get_color(const std::string& id) override;
    std::pair<double, double> get_point2d(const std::string& id) override;
    std::tuple<double, double, double> get_point3d(const std::string& id) override;
    double get_angle(const std::string& id) override;
    std::string get_string(const std::string&) override { return std::string(); }
    bool get_arbitrary_raw(const std::string& id, void* dst, size_t n) override;
    bool get_arbitrary_data(const std::string& id, std::vector<uint8_t>& out) override;
    bool get_arbitrary_data_at_time(const std::string& id, double time, std::vector<uint8_t>& out) override;
    bool get_float_at_time(const std::string& id, double time, double& v) override;
    bool get_point2d_at_time(const std::string& id, double time, double& x, double& y) override;
    bool set_arbitrary_raw(const std::string& id, const void* src, size_t n) override;
    const std::vector<ParamDef>& param_schema() const override { return g_params; }
    ImageBuf get_frame_at_time(double time) override;
    double current_time() override;
    double time_step() override;
    double frame_rate() override;
    double downsample_x() override;
    double downsample_y() override;
    double pixel_aspect_ratio() override;
    int host_bit_depth() override;
    bool progress(double fraction) override;
    bool is_cancelled() override;
    void request_ui_refresh() override;
    int host_type() override { return 0; }
    void* ae_native_handle() override { return in_; }
    int ae_layer_param_index(const std::string& id) override;
    bool photoshop_blend_mode() override { return true; }
    void* instance_data_raw() override { return instance_; }
    std::shared_ptr<const void> request_state() override;
    void set_instance_data(void* data) override { instance_ = data; }
    void log(LogLevel level, const std::string& text) override;
    void composite_over(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out) override;
    void composite_behind(const ImageBuf& src, ImageBuf& dst) override;
    std::shared_ptr<void> compute_cached_impl(const std::string& name, uint64_t hash,
                                              const std::function<std::shared_ptr<void>()>& factory) override;

    CameraInfo camera_info() override { return frame_.camera; }
    CameraInfo camera_info_at_time(double time) override;
    LayerTransform3D layer_transform_3d() override { return frame_.layer; }
    LayerPosition get_layer_position(const std::string& name) override;
    std::vector<LightInfo> lights() override { return frame_.lights; }
    std::vector<MeshLayerInfo> scene_meshes() override { return frame_.meshes; }
    void set_frame_transform(const FrameTransformData& data) { frame_ = data; }

    // out = src composited onto dst with the host's transfer mode (in front
    // or behind), through the host's own transfer routine when it has one.
    void ae_transfer_rect(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out, int mode);

    // Writes the effect's output into the host world (nothing when never asked for).
    void flush_output();
    // Checks in every layer and parameter checked out through the context.
    void check_in_all();

private:
    const PF_ParamDef* checkout(const std::string& id);
    // The value at another time (seconds), checked out and straight back in.
    // False when the parameter is unknown or the host refuses the checkout.
    bool value_at_time(const std::string& id, double time, PF_ParamDef& def);
    void place_full_frame();
    // Diagnostic only: compares the placed crop with the unmasked layer.
    void check_placement(int ox, int oy, int crop_w, int crop_h);

    PF_LayerDef* in_world_;
    PF_LayerDef* out_world_;
    PF_InData* in_;
    PF_SmartRenderExtra* extra_;
    AEEffectCache& cache_;
    const AEPreRenderData* pre_ = nullptr;
    void* instance_ = nullptr;
    int32_t in_w_ = 0, in_h_ = 0, out_w_ = 0, out_h_ = 0, off_x_ = 0, off_y_ = 0, comp_w_ = 0, comp_h_ = 0;
    uint8_t full_frame_ = 0;
    std::vector<Pixel> input_, output_, unmasked_;
    int32_t unmasked_w_ = 0, unmasked_h_ = 0;
    std::map<std::string, std::vector<Pixel>> frames_;
    std::map<std::string, std::pair<int32_t, int32_t>> layer_sizes_;
    std::vector<std::unique_ptr<std::vector<Pixel>>> scratch_;
    std::map<int32_t, PF_ParamDef> params_;
    std::vector<uint32_t> layer_ids_;
    std::map<uint32_t, std::vector<Pixel>> id_frames_;
    std::map<uint32_t, std::pair<int32_t, int32_t>> id_sizes_;
    FrameTransformData frame_;
};

}  // namespace ae
}  // namespace hostweave
