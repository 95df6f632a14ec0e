/*
 * Serves stored frames and keeps analysis results in maps from id to frame to value. Frames pass
 * through a colour table on their way out, while keys are written, read back and deleted by exact
 * frame number. The maps are public, so a test can fill them beforehand or inspect them
 * afterwards. Nothing here locks.
 */
#include "src/memory_analysis_context.h"

#include <cmath>

namespace hostweave {

// One bad dimension zeroes both, so testing width_ alone is enough later. An unusable rate falls
// back to 24, which keeps the division in frame_time finite.
MemoryAnalysisContext::MemoryAnalysisContext(int width, int height, std::vector<std::vector<uint8_t>> frames,
                                             double fps)
    : width_(width > 0 && height > 0 ? width : 0),
      height_(width > 0 && height > 0 ? height : 0),
      fps_(std::isfinite(fps) && fps > 0.0 ? fps : 24.0),
      frames_(std::move(frames)) {}

// ok is set only at the very end, so each early return hands back a frame that is not ok.
SourceFrame MemoryAnalysisContext::get_source_frame(int i, SourceColorTransform t) {
    SourceFrame f;
    if (i < 0 || i >= frame_count() || width_ == 0) return f;
    const std::vector<uint8_t>& src = frames_[static_cast<size_t>(i)];
    if (src.size() != static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4u) return f;
    uint8_t table[256];
    // One table per call makes the transform a lookup per channel. Byte 0 of each pixel is alpha
    // and stays as it is.
    build_source_color_table(t, table);
    f.pixels = src;
    for (size_t p = 0; p < f.pixels.size(); p += 4) {
        f.pixels[p + 1] = table[f.pixels[p + 1]];
        f.pixels[p + 2] = table[f.pixels[p + 2]];
        f.pixels[p + 3] = table[f.pixels[p + 3]];
    }
    f.width = width_;
    f.height = height_;
    f.ok = true;
    return f;
}

std::string MemoryAnalysisContext::resolve_source_path(int i) {
    auto it = source_paths.find(i);
    return it == source_paths.end() ? std::string() : it->second;
}

void MemoryAnalysisContext::write_float(const std::string& id, int frame, double v) {
    if (!std::isfinite(v)) return;  // a key of NaN would poison every later read
    float_keys[id][frame] = v;
}

void MemoryAnalysisContext::write_point2d(const std::string& id, int frame, double x, double y) {
    // A point is stored whole or not at all.
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    point_keys[id][frame] = {x, y};
}

void MemoryAnalysisContext::write_arbitrary(const std::string& id, int frame, const void* bytes, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // Null bytes store an empty record, which read_arbitrary still reports as found.
    records[id][frame] = b != nullptr ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
}

void MemoryAnalysisContext::delete_keys(const std::string& id, int from, int to) {
    // Both ends are included: keys 2, 5, 9 with the range 3 to 9 leave 2. With from above to,
    // nothing is erased. The lambda is generic because the three stores hold different value
    // types.
    auto erase_range = [from, to](auto& keys) {
        for (auto it = keys.lower_bound(from); it != keys.end() && it->first <= to;) it = keys.erase(it);
    };
    if (auto it = float_keys.find(id); it != float_keys.end()) erase_range(it->second);
    if (auto it = point_keys.find(id); it != point_keys.end()) erase_range(it->second);
    if (auto it = records.find(id); it != records.end()) erase_range(it->second);
}

// Only a key on this very frame counts, without interpolation or a nearest match; out is untouched
// when the answer is false. The other two readers work the same way.
bool MemoryAnalysisContext::read_arbitrary(const std::string& id, int frame, std::vector<uint8_t>& out) {
    auto it = records.find(id);
    if (it == records.end()) return false;
    auto k = it->second.find(frame);
    if (k == it->second.end()) return false;
    out = k->second;
    return true;
}

bool MemoryAnalysisContext::read_float(const std::string& id, int frame, double& v) {
    auto it = float_keys.find(id);
    if (it == float_keys.end()) return false;
    auto k = it->second.find(frame);
    if (k == it->second.end()) return false;
    v = k->second;
    return true;
}

bool MemoryAnalysisContext::read_point2d(const std::string& id, int frame, double& x, double& y) {
    auto it = point_keys.find(id);
    if (it == point_keys.end()) return false;
    auto k = it->second.find(frame);
    if (k == it->second.end()) return false;
    x = k->second.first;
    y = k->second.second;
    return true;
}

}  // namespace hostweave
