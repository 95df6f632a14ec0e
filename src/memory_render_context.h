// A render context over the caller's own buffers and values, for test hosts
// and tools that drive an effect without a real host.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/render_context.h"
#include "src/result_cache.h"

namespace hostweave {

// The value in force at time t among keyed values: the greatest key <= t
// (within 1e-6), else the first key, as hosts hold a first key before it;
// null when there are none.
inline const std::vector<uint8_t>* keyed_value_at(const std::map<double, std::vector<uint8_t>>& keys, double t) {
    if (keys.empty()) return nullptr;
    auto it = keys.upper_bound(t + 1e-6);
    return it == keys.begin() ? &it->second : &std::prev(it)->second;
}

class MemoryRenderContext : public RenderContext {
public:
    // The input is copied; params may be null (an empty schema).
    MemoryRenderContext(const ParamList* params, int width, int height, const Pixel* input = nullptr,
                        int input_stride = 0);

    // Values the effect reads, by parameter id.
    std::map<std::string, double> floats;       // Float, Int, Bool, Choice, Angle
    std::map<std::string, Pixel> colors;
    std::map<std::string, std::pair<double, double>> points;
    std::map<std::string, std::tuple<double, double, double>> points3d;
    std::map<std::string, std::string> strings;
    std::map<std::string, std::vector<uint8_t>> records;  // Arbitrary, at the render time
    // Arbitrary keys by time, served at other times (records wins at the render time).
    std::map<std::string, std::map<double, std::vector<uint8_t>>> keyed_records;
    std::map<std::string, std::vector<Pixel>> layers;     // same size as the input
    std::map<int, std::vector<Pixel>> frames;             // other times by frame offset
    std::vector<std::pair<LogLevel, std::string>> log_lines;

    double time = 0.0;
    double step = 1.0;
    double rate = 24.0;
    bool y_up = false;
    int before = 0;  // temporal range served by get_frame_at_time
    int after = 0;
    void* instance = nullptr;
    ResultCache* cache = nullptr;  // the instance's cache; none: no caching
    std::shared_ptr<const void> state;

    ImageBuf input() override;
    ImageBuf output() override;
    ImageBuf get_layer(const std::string& id) override;
    ImageBuf alloc_image(int w, int h) override;
    int width() override { return width_; }
    int height() override { return height_; }
    int output_width() override { return width_; }
    int output_height() override { return height_; }
    int comp_width() override { return width_; }
    int comp_height() override { return height_; }
    int input_offset_x() override { return 0; }
    int input_offset_y() override { return 0; }
    int output_origin_x() override { return 0; }
    int output_origin_y() override { return 0; }
    double get_float(const std::string& id) override;
    int get_int(const std::string& id) override;
    bool get_bool(const std::string& id) override;
    int get_choice(const std::string& id) override;
    Pixel get_color(const std::string& id) override;
    std::pair<double, double> get_point2d(const std::string& id) override;
    std::tuple<double, double, double> get_point3d(const std::string& id) override;
    double get_angle(const std::string& id) override;
    std::string get_string(const std::string& id) override;
    bool get_arbitrary_raw(const std::string& id, void* dst, size_t n) override;
    bool get_arbitrary_data(const std::string& id, std::vector<uint8_t>& out) override;
    bool get_arbitrary_data_at_time(const std::string& id, double t, std::vector<uint8_t>& out) override;
    bool set_arbitrary_raw(const std::string& id, const void* src, size_t n) override;
    const std::vector<ParamDef>& param_schema() const override;
    ImageBuf get_frame_at_time(double t) override;
    double current_time() override { return time; }
    double time_step() override { return step; }
    double frame_rate() override { return rate; }
    double downsample_x() override { return 1.0; }
    double downsample_y() override { return 1.0; }
    double pixel_aspect_ratio() override { return 1.0; }
    int host_bit_depth() override { return 32; }
    bool progress(double) override { return true; }
    bool is_cancelled() override { return false; }
    bool output_y_up() override { return y_up; }
    int host_type() override { return 2; }
    void* instance_data_raw() override { return instance; }
    std::shared_ptr<const void> request_state() override { return state; }
    void set_instance_data(void* data) override { instance = data; }
    void log(LogLevel level, const std::string& text) override;
    std::shared_ptr<void> compute_cached_impl(const std::string& name, uint64_t hash,
                                              const std::function<std::shared_ptr<void>()>& factory) override;

private:
    bool has_kind(const std::string& id, ParamType kind) const;
    bool lookup(const std::string& id, double& v) const;

    const ParamList* params_;
    int width_;
    int height_;
    std::vector<Pixel> input_;
    std::vector<Pixel> output_;
    bool output_made_ = false;
    std::vector<std::unique_ptr<std::vector<Pixel>>> scratch_;
};

}  // namespace hostweave
