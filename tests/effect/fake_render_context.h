// A render context over maps of parameter values and two caller buffers,
// recording which arbitrary parameters were read.
#pragma once

#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "src/memory_render_context.h"
#include "src/render_context.h"

namespace kx2test {

// Answers the render context interface from public maps that a test fills in, keyed by parameter
// id, and from two image buffers it sets. Reads at the current time use floats, bools, colors and
// arb; reads at another time use arb_keys and float_keys, and a float without keys falls back to
// floats. The integer, choice and angle getters go through get_float, so they share its map and
// its log. The remaining queries give fixed answers, such as zero offsets, time 0 and 24 frames
// per second.
class FakeRenderContext : public hostweave::RenderContext {
public:
    // Integer, choice and angle parameters are entered here too, as doubles. An id that is missing
    // reads as 0 rather than failing.
    std::map<std::string, double> floats;
    std::map<std::string, bool> bools;
    std::map<std::string, hostweave::Pixel> colors;
    // Served by get_arbitrary_raw only. The read at another time looks in arb_keys and does not
    // fall back to this map.
    std::map<std::string, std::vector<uint8_t>> arb;
    // The inner map goes from key time to the bytes held by that key.
    std::map<std::string, std::map<double, std::vector<uint8_t>>> arb_keys;  // served at other times
    // Number keys served at other times; a parameter without keys holds its
    // floats value at every time. Without at_time_reads the context cannot
    // read at other times at all.
    std::map<std::string, std::map<double, double>> float_keys;
    // Checked by the float and 2D point reads at a time; get_arbitrary_data_at_time does not look
    // at it.
    bool at_time_reads = true;
    // Ids in call order with repeats kept, logged before the lookup, so a read that fails is
    // listed as well. Reads at another time are not logged.
    std::vector<std::string> arb_reads;
    // Also receives the ids read through get_int, get_choice and get_angle, but not those of
    // get_float_at_time.
    std::vector<std::string> float_reads;
    // The input, layer-size and comp-size queries all follow in_buf; only the output size follows
    // out_buf.
    hostweave::ImageBuf in_buf, out_buf;
    std::vector<hostweave::ParamDef> schema;

    hostweave::ImageBuf input() override { return in_buf; }
    hostweave::ImageBuf output() override { return out_buf; }
    hostweave::ImageBuf get_layer(const std::string&) override { return {}; }
    hostweave::ImageBuf alloc_image(int, int) override { return {}; }
    int width() override { return in_buf.width; }
    int height() override { return in_buf.height; }
    int output_width() override { return out_buf.width; }
    int output_height() override { return out_buf.height; }
    int comp_width() override { return in_buf.width; }
    int comp_height() override { return in_buf.height; }
    int input_offset_x() override { return 0; }
    int input_offset_y() override { return 0; }
    int output_origin_x() override { return 0; }
    int output_origin_y() override { return 0; }
    double get_float(const std::string& id) override {
        float_reads.push_back(id);
        auto it = floats.find(id);
        return it == floats.end() ? 0.0 : it->second;
    }
    // The cast drops the fraction instead of rounding, so a stored 2.6 reads as 2.
    int get_int(const std::string& id) override { return static_cast<int>(get_float(id)); }
    bool get_bool(const std::string& id) override {
        auto it = bools.find(id);
        return it != bools.end() && it->second;
    }
    int get_choice(const std::string& id) override { return static_cast<int>(get_float(id)); }
    hostweave::Pixel get_color(const std::string& id) override {
        auto it = colors.find(id);
        return it == colors.end() ? hostweave::Pixel{} : it->second;
    }
    std::pair<double, double> get_point2d(const std::string&) override { return {0, 0}; }
    std::tuple<double, double, double> get_point3d(const std::string&) override { return {0, 0, 0}; }
    double get_angle(const std::string& id) override { return get_float(id); }
    std::string get_string(const std::string&) override { return {}; }
    bool get_arbitrary_raw(const std::string& id, void* dst, size_t n) override {
        arb_reads.push_back(id);
        auto it = arb.find(id);
        // Longer data is accepted and cut to its first n bytes: 16 stored bytes satisfy a request
        // for 8, while a request for 20 fails and leaves dst untouched.
        if (it == arb.end() || it->second.size() < n) return false;
        std::memcpy(dst, it->second.data(), n);
        return true;
    }
    bool set_arbitrary_raw(const std::string&, const void*, size_t) override { return false; }
    bool get_arbitrary_data_at_time(const std::string& id, double t, std::vector<uint8_t>& out) override {
        // Cleared before the lookup, so a failed read cannot leave bytes from an earlier call in
        // the caller's vector.
        out.clear();
        auto it = arb_keys.find(id);
        const std::vector<uint8_t>* v = it == arb_keys.end() ? nullptr : hostweave::keyed_value_at(it->second, t);
        if (v != nullptr) out = *v;
        // A key that holds an empty byte vector is reported as a failure, just like a parameter
        // with no key.
        return !out.empty();
    }
    bool get_float_at_time(const std::string& id, double t, double& v) override {
        // v is left as the caller had it on this path.
        if (!at_time_reads) return false;
        auto k = float_keys.find(id);
        // An empty key map counts as no keys. The check is also what makes std::prev below valid,
        // since it needs at least one element.
        if (k != float_keys.end() && !k->second.empty()) {
            // Held before the first key and after the last, linear between.
            auto hi = k->second.lower_bound(t);
            // hi is the first key at or after t, so reaching the end means t lies past the last
            // key, which std::prev then yields.
            if (hi == k->second.end()) {
                v = std::prev(hi)->second;
            } else if (hi == k->second.begin() || hi->first == t) {
                v = hi->second;
            } else {
                auto lo = std::prev(hi);
                // With keys 0 -> 1 and 10 -> 3, t = 2.5 gives 1 + 2 * 2.5 / 10 = 1.5. The divisor
                // cannot be zero because map keys are distinct.
                v = lo->second + (hi->second - lo->second) * (t - lo->first) / (hi->first - lo->first);
            }
            return true;
        }
        auto it = floats.find(id);
        // An unknown id still succeeds, with 0.
        v = it == floats.end() ? 0.0 : it->second;
        return true;
    }
    bool get_point2d_at_time(const std::string& id, double, double& x, double& y) override {
        if (!at_time_reads) return false;
        std::tie(x, y) = get_point2d(id);
        return true;
    }
    const std::vector<hostweave::ParamDef>& param_schema() const override { return schema; }
    hostweave::ImageBuf get_frame_at_time(double) override { return {}; }
    double current_time() override { return 0; }
    double time_step() override { return 1; }
    double frame_rate() override { return 24; }
    double downsample_x() override { return 1; }
    double downsample_y() override { return 1; }
    double pixel_aspect_ratio() override { return 1; }
    int host_bit_depth() override { return 32; }
    bool progress(double) override { return true; }
    bool is_cancelled() override { return false; }
    int host_type() override { return 0; }
    void* instance_data_raw() override { return nullptr; }
    void set_instance_data(void*) override {}
    void log(hostweave::LogLevel, const std::string&) override {}
    std::shared_ptr<void> compute_cached_impl(const std::string&, uint64_t,
                                              const std::function<std::shared_ptr<void>()>& f) override {
        // Runs the compute function on every call and keeps nothing, so a test sees each request
        // do its work again.
        return f();
    }
};

}  // namespace kx2test
