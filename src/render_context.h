// The effect's window on the host during one render (RenderContext), the
// After Effects pre-render step (PreRenderContext) and the plain record of a
// GPU render (GPURenderContext). Slot order of the virtual operations is part
// of the contract between the effect and the adapters: append, never reorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/image_buf.h"
#include "src/log.h"
#include "src/param_list.h"

namespace hostweave {

struct Matrix4 {
    double m[4][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
};

struct CameraInfo {
    bool valid = false;
    Matrix4 matrix;
    double distance = 0.0;          // to the image plane, pixels
    int32_t plane_width = 0;
    int32_t plane_height = 0;
    bool orthographic = false;
};

struct LayerTransform3D {
    bool valid = false;
    Matrix4 layer_to_world;
};

struct LightInfo {
    int32_t kind = 0;               // 0 point, 1 parallel, 2 spot, 3 ambient
    Matrix4 layer_to_world;
    double r = 1.0, g = 1.0, b = 1.0;
    double intensity = 100.0;       // percent
    double cone_angle = 45.0;       // half the host's cone angle, degrees
    double cone_feather = 0.0;      // degrees
    int32_t falloff_kind = 0;       // 0 none, 1 smooth, 2 inverse square clamped
    double radius = 500.0;
    double falloff_distance = 1000.0;
    bool casts_shadows = false;
    bool valid = false;
};

struct PathVertex2D {
    float x = 0.f, y = 0.f;
    float in_tx = 0.f, in_ty = 0.f;
    float out_tx = 0.f, out_ty = 0.f;
};

struct LayerPath {
    std::vector<PathVertex2D> vertices;
    bool closed = false;
};

// One layer of the composition that a scene-aware effect may draw as a mesh.
struct MeshLayerInfo {
    struct EffectParams {
        std::string match_name;
        std::vector<double> values;
        bool enabled = true;
        std::vector<uint8_t> arb_bytes;  // the effect's first arbitrary-data parameter
    };
    std::string source_path;
    std::string name;
    Matrix4 world;
    Matrix4 previous_world;         // one frame earlier
    bool has_previous = false;
    int32_t index = 0;              // 1-based place in the composition
    int32_t layer_id = 0;
    double opacity = 1.0;
    bool video_active = true;
    bool valid = false;
    int32_t source_width = 0;
    int32_t source_height = 0;
    float anchor_x = 0.f, anchor_y = 0.f, anchor_z = 0.f;
    std::vector<EffectParams> effects;
};

// Filled by an adapter for one GPU render; it owns only its maps.
struct GPURenderContext {
    struct AuxLayer {
        void* pixels = nullptr;
        int32_t width = 0;
        int32_t height = 0;
        int32_t row_bytes = 0;
        bool valid = false;
    };

    int32_t framework = 0;          // GPU framework code of the device
    void* device = nullptr;
    void* context = nullptr;
    void* command_queue = nullptr;
    void* input_pixels = nullptr;
    void* output_pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t input_row_bytes = 0;
    int32_t output_row_bytes = 0;
    int32_t bit_depth = 32;
    double current_time = 0.0;
    double time_step = 1.0;
    double downsample_x = 1.0;
    double downsample_y = 1.0;
    void* instance_data = nullptr;

    std::unordered_map<std::string, AuxLayer> aux_layers;
    std::unordered_map<std::string, double> float_params;
    std::unordered_map<std::string, int64_t> int_params;
    std::unordered_map<std::string, std::string> string_params;
};

class RenderContext {
public:
    struct LayerPosition {
        bool found = false;
        double x = 0.0, y = 0.0, z = 0.0;
    };

    // 0..2: images of this render
    virtual ImageBuf input() = 0;
    virtual ImageBuf input_unmasked() { return input(); }
    virtual ImageBuf output() = 0;
    // 3..10: layers and footage
    virtual ImageBuf get_layer(const std::string& id) = 0;
    virtual ImageBuf checkout_layer_pixels_by_id(uint32_t layer, double time, double extra) { return ImageBuf{}; }
    virtual ImageBuf get_layer_at_time(const std::string& id, double time) { return ImageBuf{}; }
    virtual std::string layer_source_path_by_id(uint32_t layer) { return std::string(); }
    virtual std::string effect_layer_source_path() { return std::string(); }
    virtual std::string layer_param_source_path(const std::string& id) { return std::string(); }
    virtual std::vector<LayerPath> get_layer_mask_paths(uint32_t layer, double time) { return {}; }
    virtual std::vector<LayerPath> get_layer_text_paths(uint32_t layer, double time) { return {}; }
    // 11: scratch image owned by the context
    virtual ImageBuf alloc_image(int w, int h) = 0;
    // 12..21: sizes and offsets
    virtual int width() = 0;
    virtual int height() = 0;
    virtual int output_width() = 0;
    virtual int output_height() = 0;
    virtual int comp_width() = 0;
    virtual int comp_height() = 0;
    virtual int input_offset_x() = 0;
    virtual int input_offset_y() = 0;
    virtual int output_origin_x() = 0;
    virtual int output_origin_y() = 0;
    // 22..33: parameters at the render time; neutral values when missing
    virtual double get_float(const std::string& id) = 0;
    virtual int get_int(const std::string& id) = 0;
    virtual bool get_bool(const std::string& id) = 0;
    virtual int get_choice(const std::string& id) = 0;
    virtual Pixel get_color(const std::string& id) = 0;
    virtual std::pair<double, double> get_point2d(const std::string& id) = 0;
    virtual std::tuple<double, double, double> get_point3d(const std::string& id) = 0;
    virtual double get_angle(const std::string& id) = 0;
    virtual std::string get_string(const std::string& id) = 0;
    virtual bool get_arbitrary_raw(const std::string& id, void* dst, size_t n) = 0;
    virtual bool get_arbitrary_data(const std::string& id, std::vector<uint8_t>& out) {
        out.clear();
        return false;
    }
    virtual bool set_arbitrary_raw(const std::string& id, const void* src, size_t n) = 0;
    // 34
    virtual const std::vector<ParamDef>& param_schema() const = 0;
    // 35..38: time
    virtual ImageBuf get_frame_at_time(double time) = 0;
    virtual double current_time() = 0;
    virtual double time_step() = 0;
    virtual double frame_rate() = 0;
    // 39..42: scale and format
    virtual double downsample_x() = 0;
    virtual double downsample_y() = 0;
    virtual double pixel_aspect_ratio() = 0;
    virtual int host_bit_depth() = 0;
    // 43..47: progress and host facts
    virtual bool progress(double fraction) = 0;
    virtual bool is_cancelled() = 0;
    virtual void request_ui_refresh() {}
    virtual bool is_premiere() { return false; }
    virtual bool output_y_up() { return false; }
    // 48..51
    virtual int host_type() = 0;
    virtual void* ae_native_handle() { return nullptr; }
    virtual int ae_layer_param_index(const std::string& id) { return 0; }
    virtual bool photoshop_blend_mode() { return false; }
    // 52..55
    virtual void* instance_data_raw() = 0;
    virtual std::shared_ptr<const void> request_state() { return {}; }
    virtual void set_instance_data(void* data) = 0;
    virtual void log(LogLevel level, const std::string& text) = 0;
    // 56..66: software compositing, replaceable by a host's own
    virtual void composite_over(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out) {
        imageops::composite_over(src, dst, out);
    }
    virtual void composite_over(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out, float opacity) {
        imageops::composite_over(src, dst, out, opacity);
    }
    virtual void composite_behind(const ImageBuf& src, ImageBuf& dst) { imageops::composite_behind(src, dst); }
    virtual void apply_alpha_mask(const ImageBuf& src, const ImageBuf& mask, ImageBuf& out) {
        imageops::apply_alpha_mask(src, mask, out);
    }
    virtual void attenuate_alpha(const ImageBuf& src, const ImageBuf& mask, ImageBuf& out) {
        imageops::attenuate_alpha(src, mask, out);
    }
    virtual void apply_luma_mask(const ImageBuf& src, const ImageBuf& mask, ImageBuf& out) {
        imageops::apply_luma_mask(src, mask, out);
    }
    virtual void premultiply(ImageBuf& buf) { imageops::premultiply(buf); }
    virtual void unpremultiply(ImageBuf& buf) { imageops::unpremultiply(buf); }
    virtual void clear_transparent_rgb(ImageBuf& buf, float threshold) {
        imageops::clear_transparent_rgb(buf, threshold);
    }
    virtual void blend(const ImageBuf& src, ImageBuf& dst, BlendMode mode) { imageops::blend(src, dst, mode); }
    virtual void blend(const ImageBuf& src, ImageBuf& dst, BlendMode mode, float opacity) {
        imageops::blend(src, dst, mode, opacity);
    }
    // 67..72: 3-D scene
    virtual CameraInfo camera_info() { return CameraInfo{}; }
    virtual CameraInfo camera_info_at_time(double time) { return camera_info(); }
    virtual LayerTransform3D layer_transform_3d() { return LayerTransform3D{}; }
    virtual LayerPosition get_layer_position(const std::string& name) { return LayerPosition{}; }
    virtual std::vector<LightInfo> lights() { return {}; }
    virtual std::vector<MeshLayerInfo> scene_meshes() { return {}; }
    // 73, 74
    virtual ~RenderContext() = default;
    // 75: per-instance cached computation keyed by {current time, name, hash}
    virtual std::shared_ptr<void> compute_cached_impl(const std::string& name, uint64_t hash,
                                                      const std::function<std::shared_ptr<void>()>& factory) = 0;

    // Typed front of compute_cached_impl; the factory returns shared_ptr<T>.
    template <class T, class F>
    std::shared_ptr<T> compute_cached(const std::string& name, uint64_t hash, F&& factory) {
        return std::static_pointer_cast<T>(compute_cached_impl(
            name, hash, [&]() -> std::shared_ptr<void> { return std::shared_ptr<T>(factory()); }));
    }

    // 76: the whole value of an arbitrary-data parameter in force at another
    // time (the unit of current_time); a host holds the first key's value
    // before it. False when there is none or the context cannot read at
    // other times.
    virtual bool get_arbitrary_data_at_time(const std::string& id, double time, std::vector<uint8_t>& out) {
        out.clear();
        return false;
    }

    // 77, 78: a number or 2-D parameter's value at another time (the unit
    // of current_time), keyed or interpolated as the host holds it. False
    // when the parameter is missing, the value is not finite or the context
    // cannot read at other times.
    virtual bool get_float_at_time(const std::string& id, double time, double& v) { return false; }
    virtual bool get_point2d_at_time(const std::string& id, double time, double& x, double& y) { return false; }
};

// Frame index of a render time: the integer part of time / step + 0.5, with
// the step held at 1e-6 or more. Non-finite or out-of-range answers give 0.
inline int frame_index_of(double current_time, double time_step) {
    const double q = current_time / (time_step > 1e-6 ? time_step : 1e-6) + 0.5;
    if (!(q > -2147483648.0 && q < 2147483647.0)) return 0;
    return static_cast<int>(q);
}

// After Effects only: the step before each render.
class PreRenderContext {
public:
    // 0, 1
    virtual ~PreRenderContext() = default;
    // 2..10
    virtual double current_time() = 0;
    virtual int host_type() = 0;
    virtual void* ae_native_handle() = 0;
    virtual int ae_layer_param_index(const std::string& id) = 0;
    virtual void mix_in_cache_key(const void* bytes, size_t n) = 0;
    virtual void log(LogLevel level, const std::string& text) = 0;
    virtual std::string effect_layer_source_path() = 0;
    virtual std::string layer_param_source_path(const std::string& id) = 0;
    virtual void set_request_state(std::shared_ptr<const void> state) = 0;
};

}  // namespace hostweave
