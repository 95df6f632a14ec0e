/*
 * Answers a renderer's requests from pixels and parameter values held in memory. Getters first
 * check the id against the schema, if there is one, then look in the map for that kind of value,
 * and fall back to a neutral default. Images are handed out as views over buffers the context
 * owns, so they must not be used after it is gone. Layers and neighbouring frames are served only
 * when their pixel count matches the context's size.
 */
#include "src/memory_render_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hostweave {

namespace {

// A static empty list, because param_schema returns a reference that has to outlive the call.
const std::vector<ParamDef>& no_params() {
    static const std::vector<ParamDef> empty;
    return empty;
}

}  // namespace

MemoryRenderContext::MemoryRenderContext(const ParamList* params, int width, int height, const Pixel* input,
                                         int input_stride)
    : params_(params), width_(std::max(0, width)), height_(std::max(0, height)) {
    if (width_ == 0 || height_ == 0) {
        width_ = height_ = 0;
        return;
    }
    input_.assign(static_cast<size_t>(width_) * height_, Pixel{});
    // Strides count pixels. Rows are copied one by one to drop the padding: with width 4 and
    // stride 6, row 1 is read from pixel 6 and stored at pixel 4. A null input or a stride below
    // the width leaves the default pixels.
    if (input != nullptr && input_stride >= width_) {
        for (int y = 0; y < height_; ++y) {
            std::memcpy(&input_[static_cast<size_t>(y) * width_], input + static_cast<size_t>(y) * input_stride,
                        sizeof(Pixel) * width_);
        }
    }
}

ImageBuf MemoryRenderContext::input() {
    return ImageBuf::wrap(input_.empty() ? nullptr : input_.data(), width_, height_, width_);
}

ImageBuf MemoryRenderContext::output() {
    // Cleared on the first call only, so later calls return the same buffer with what has been
    // drawn so far.
    if (!output_made_) {
        output_.assign(static_cast<size_t>(width_) * height_, Pixel{});
        output_made_ = true;
    }
    return ImageBuf::wrap(output_.empty() ? nullptr : output_.data(), width_, height_, width_);
}

ImageBuf MemoryRenderContext::get_layer(const std::string& id) {
    auto it = layers.find(id);
    if (it == layers.end() || it->second.size() != static_cast<size_t>(width_) * height_) return ImageBuf{};
    return ImageBuf::wrap(it->second.data(), width_, height_, width_);
}

ImageBuf MemoryRenderContext::alloc_image(int w, int h) {
    if (w <= 0 || h <= 0) return ImageBuf{};
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    try {
        // Each image has its own heap buffer, so earlier views stay valid while the list grows. A
        // failed allocation comes back as an empty image, not as an exception.
        scratch_.push_back(std::make_unique<std::vector<Pixel>>(n, Pixel{}));
    } catch (const std::bad_alloc&) {
        return ImageBuf{};
    }
    return ImageBuf::wrap(scratch_.back()->data(), w, h, w);
}

// An id of another kind is treated like a missing one, so asking for a Float as an Int gives 0.
bool MemoryRenderContext::has_kind(const std::string& id, ParamType kind) const {
    if (params_ == nullptr) return true;  // no schema: any id is accepted
    const ParamDef* d = params_->find(id);
    return d != nullptr && d->type == kind;
}

// A stored NaN or infinity counts as absent, which spares the getters their own checks before
// casting; v keeps its value when the answer is false.
bool MemoryRenderContext::lookup(const std::string& id, double& v) const {
    auto it = floats.find(id);
    if (it == floats.end() || !std::isfinite(it->second)) return false;
    v = it->second;
    return true;
}

double MemoryRenderContext::get_float(const std::string& id) {
    double v = 0.0;
    return has_kind(id, ParamType::Float) && lookup(id, v) ? v : 0.0;
}

int MemoryRenderContext::get_int(const std::string& id) {
    double v = 0.0;
    if (!has_kind(id, ParamType::Int) || !lookup(id, v)) return 0;
    // Clamped while still a double, since casting a value outside the int range is undefined. 2.5
    // becomes 3, -2.5 becomes -3 and 3e9 becomes 2147483647.
    return static_cast<int>(std::max(-2147483648.0, std::min(2147483647.0, std::round(v))));
}

bool MemoryRenderContext::get_bool(const std::string& id) {
    double v = 0.0;
    return has_kind(id, ParamType::Bool) && lookup(id, v) && v != 0.0;
}

int MemoryRenderContext::get_choice(const std::string& id) {
    double v = 0.0;
    if (!has_kind(id, ParamType::Choice) || !lookup(id, v) || v < 0.0) return 0;
    // Rounds down, unlike get_int: 2.9 selects 2. Negative values have already gone to 0.
    return static_cast<int>(std::min(2147483647.0, std::floor(v)));
}

Pixel MemoryRenderContext::get_color(const std::string& id) {
    auto it = colors.find(id);
    if (!has_kind(id, ParamType::Color) || it == colors.end()) return Pixel{0.f, 0.f, 0.f, 1.f};
    return it->second;
}

std::pair<double, double> MemoryRenderContext::get_point2d(const std::string& id) {
    auto it = points.find(id);
    if (!has_kind(id, ParamType::Point2D) || it == points.end()) return {0.0, 0.0};
    return it->second;
}

std::tuple<double, double, double> MemoryRenderContext::get_point3d(const std::string& id) {
    auto it = points3d.find(id);
    if (!has_kind(id, ParamType::Point3D) || it == points3d.end()) return {0.0, 0.0, 0.0};
    return it->second;
}

double MemoryRenderContext::get_angle(const std::string& id) {
    double v = 0.0;
    return has_kind(id, ParamType::Angle) && lookup(id, v) ? v : 0.0;
}

std::string MemoryRenderContext::get_string(const std::string& id) {
    auto it = strings.find(id);
    return it == strings.end() ? std::string() : it->second;
}

bool MemoryRenderContext::get_arbitrary_raw(const std::string& id, void* dst, size_t n) {
    auto it = records.find(id);
    if (!has_kind(id, ParamType::Arbitrary) || it == records.end() || it->second.empty()) return false;
    // Copies no more than the caller has room for. A 12 byte record read with n = 16 leaves the
    // last 4 bytes of dst alone, and a longer record is cut off; both return true. A null dst only
    // asks whether there is a record.
    const size_t k = std::min(n, it->second.size());
    if (k > 0 && dst != nullptr) std::memcpy(dst, it->second.data(), k);
    return true;
}

bool MemoryRenderContext::get_arbitrary_data(const std::string& id, std::vector<uint8_t>& out) {
    out.clear();
    auto it = records.find(id);
    if (!has_kind(id, ParamType::Arbitrary) || it == records.end() || it->second.empty()) return false;
    out = it->second;
    return true;
}

bool MemoryRenderContext::get_arbitrary_data_at_time(const std::string& id, double t, std::vector<uint8_t>& out) {
    // Cleared first, so a failed call never leaves an old record in out.
    out.clear();
    auto it = keyed_records.find(id);
    if (!has_kind(id, ParamType::Arbitrary) || it == keyed_records.end()) return false;
    const std::vector<uint8_t>* v = keyed_value_at(it->second, t);
    if (v == nullptr || v->empty()) return false;
    out = *v;
    return true;
}

bool MemoryRenderContext::set_arbitrary_raw(const std::string& id, const void* src, size_t n) {
    if (!has_kind(id, ParamType::Arbitrary)) return false;
    std::vector<uint8_t>& rec = records[id];
    // Null stores an empty record, which the getters then report as missing.
    if (src == nullptr) n = 0;
    rec.assign(static_cast<const uint8_t*>(src), static_cast<const uint8_t*>(src) + n);
    return true;
}

const std::vector<ParamDef>& MemoryRenderContext::param_schema() const {
    return params_ != nullptr ? params_->params : no_params();
}

ImageBuf MemoryRenderContext::get_frame_at_time(double t) {
    // Converts t into a whole number of steps from the current time. With time = 2, step = 0.5 and
    // t = 3.1 the quotient 2.2 rounds to 2, so frames[2] is served if after allows it. A step that
    // is not positive counts as 1.
    const double s = step > 0.0 ? step : 1.0;
    const double k_real = std::round((t - time) / s);
    // Catches NaN and infinity before the cast to int below.
    if (!std::isfinite(k_real)) return ImageBuf{};
    // Offset 0 is the input itself and needs no entry in frames.
    if (k_real == 0.0) return input();
    if (k_real < -before || k_real > after) return ImageBuf{};
    auto it = frames.find(static_cast<int>(k_real));
    if (it == frames.end() || it->second.size() != static_cast<size_t>(width_) * height_) return ImageBuf{};
    return ImageBuf::wrap(it->second.data(), width_, height_, width_);
}

void MemoryRenderContext::log(LogLevel level, const std::string& text) {
    // Kept in memory so that a test can look at the lines, and sent to the process log as well.
    log_lines.emplace_back(level, text);
    diag::write(level, text);
}

std::shared_ptr<void> MemoryRenderContext::compute_cached_impl(
    const std::string& name, uint64_t hash, const std::function<std::shared_ptr<void>()>& factory) {
    // Without a cache the factory runs on every call and nothing is remembered; an empty factory
    // yields a null pointer.
    if (cache == nullptr) return factory ? factory() : std::shared_ptr<void>();
    return cache->get_or_compute(time, name, hash, factory);
}

}  // namespace hostweave
