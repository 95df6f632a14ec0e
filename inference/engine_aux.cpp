// Point map, depth, lip segmentation, pin heatmap, body key points and the
// raw pose heatmaps.
#include <algorithm>
#include <cmath>

#include "inference/aux_prep.h"
#include "inference/engine.h"
#include "src/watchdog.h"

namespace kx2 {

namespace {
using Output = hostweave::OnnxSession::OnnxOutput;

// Keeps the watchdog stage marked for exactly as long as the object lives. The destructor clears
// it, so a run function can return from any of its checks without leaving its stage behind.
struct WatchdogStage {
    explicit WatchdogStage(const char* stage) { watchdog_mark(stage); }
    ~WatchdogStage() { watchdog_clear(); }
};

// The callers pass 0 as the fallback, so an output that reports no shape fails their later checks
// instead of being read with a made-up width.
int64_t last_dim(const std::vector<int64_t>& shape, int64_t fallback) {
    return shape.empty() ? fallback : shape.back();
}
}  // namespace

// Output 0 holds the points and output 1 the scale they are divided by. The caller's vector is
// written only by the last step, after both outputs have passed their checks, so a false return
// leaves it as it was.
bool Kx2Engine::run_pointmap(const uint8_t* frame, int32_t width, int32_t height,
                             std::vector<float>& points) {
    if (!pointmap_loaded.load() || !frame || width <= 0 || height <= 0) return false;
    std::vector<float> tensor;
    pointmap_preprocess(frame, width, height, tensor);
    std::vector<Output> out;
    if (!pointmap.run_multi(tensor.data(), {1, 3, kPointmapH, kPointmapW}, out) || out.size() < 2) {
        engine_log(2, "Kx2Engine: pointmap inference failed: " + pointmap.error_text());
        return false;
    }
    if (out[0].data.size() < kPointmapTensorFloats) {
        engine_log(2, "Kx2Engine: pointmap output holds " + std::to_string(out[0].data.size()) +
                          " values (expected " + std::to_string(kPointmapTensorFloats) + ")");
        return false;
    }
    if (!engine_output_ok("point map", "points", out[0].data, kPointmapTensorFloats)) return false;
    if (!out[1].data.empty() && !engine_output_ok("point map", "scale", out[1].data, 1)) return false;
    // The second output must exist, but it may be empty, and then the points are taken at scale 1.
    // A negative scale passes the next test, since only its magnitude matters there.
    const float scale = out[1].data.empty() ? 1.f : out[1].data[0];
    if (std::fabs(scale) < 1e-6f) {
        engine_log(2, "Kx2Engine: point map output scale is " + std::to_string(scale) + ", too small to divide by");
        return false;
    }
    pointmap_postprocess(out[0].data.data(), scale, width, height, points);
    return true;
}

// Uses the same crop preparation as the dense head network. The raw output is moved into depth
// before its size is checked, so after a false return depth may hold a short or unusable map and
// must not be read.
bool Kx2Engine::run_da3depth(const std::vector<uint8_t>& crop518, std::vector<float>& depth) {
    if (!da3_loaded.load()) return false;
    std::vector<float> tensor;
    a1_sapiens2_preprocess(crop518, tensor);
    std::vector<Output> out;
    if (!da3.run_multi(tensor.data(), {1, 3, kHeadCropSide, kHeadCropSide}, out) || out.empty()) {
        engine_log(2, "Kx2Engine: DA3-depth inference failed: " + da3.error_text());
        return false;
    }
    depth = std::move(out[0].data);
    // A longer output is accepted: only the first kHeadCropPixels values are checked, and the
    // vector keeps its full length.
    if (depth.size() >= kHeadCropPixels) return engine_output_ok("DA3-depth", "depth", depth, kHeadCropPixels);
    engine_log(2, "Kx2Engine: DA3-depth output holds " + std::to_string(depth.size()) +
                      " values (expected " + std::to_string(kHeadCropPixels) + ")");
    return false;
}

bool Kx2Engine::run_lip_seg(const uint8_t* frame, int32_t width, int32_t height,
                            const int32_t rect[4], std::vector<uint8_t>& labels) {
    if (!lipseg_loaded.load() || !rect) return false;
    std::vector<float> tensor;
    lip_seg_preprocess(frame, width, height, rect, tensor);
    std::vector<Output> out;
    if (!lipseg.run_multi(tensor.data(), {1, 3, kPointmapH, kPointmapW}, out) || out.empty() ||
        out[0].data.size() < kLipSegLogits) {
        // The session's error text explains only a failed run. When the run worked and the output
        // was short, the text is replaced by the two counts.
        std::string why = lipseg.error_text();
        if (!out.empty() && out[0].data.size() < kLipSegLogits)
            why = "output holds " + std::to_string(out[0].data.size()) + " values (expected " +
                  std::to_string(kLipSegLogits) + ")";
        engine_log(2, "Kx2Engine: lip seg inference failed: " + why);
        return false;
    }
    if (!engine_output_ok("lip seg", "logits", out[0].data, kLipSegLogits)) return false;
    // Subtracted in 64 bits, because corners such as -2000000000 and 2000000000 are 4000000000
    // apart, which does not fit in 32 bits.
    const int64_t rw = static_cast<int64_t>(rect[2]) - rect[0];
    const int64_t rh = static_cast<int64_t>(rect[3]) - rect[1];
    // An empty rectangle, or one with a side above 65536, counts as success with no labels.
    // Callers must therefore look at labels as well as at the return value.
    if (rw <= 0 || rh <= 0 || rw > 65536 || rh > 65536) {
        labels.clear();
        return true;
    }
    lip_seg_postprocess(out[0].data.data(), static_cast<int32_t>(rw), static_cast<int32_t>(rh),
                        labels);
    return true;
}

// Output 0 gives two coordinates per pin, output 1 one log-sigma per pin, and an optional output 2
// one visibility per pin. Once the network has run, count and the vectors are overwritten even if
// the checks then fail, so they mean something only after a true return.
bool Kx2Engine::run_pin_heatmap(const std::vector<uint8_t>& crop518, std::vector<float>& coords,
                                std::vector<float>& log_sigmas, std::vector<float>& visibility,
                                int32_t& count) {
    if (!pin_heatmap_loaded.load()) return false;
    WatchdogStage stage("pin_heatmap:run");
    std::vector<float> tensor;
    a1_sapiens2_preprocess(crop518, tensor);
    std::vector<Output> out;
    if (!pin_heatmap.run_multi(tensor.data(), {1, 3, kHeadCropSide, kHeadCropSide}, out) ||
        out.size() < 2) {
        engine_log(2, "Kx2Engine: DedUzarazeru pin-heatmap inference failed: " +
                          pin_heatmap.error_text());
        return false;
    }
    // The pin count comes from the last dimension of the log-sigmas. A negative dimension becomes
    // 0, and the cap of 1048576 keeps the value inside 32 bits.
    const int64_t k = std::max<int64_t>(0, last_dim(out[1].shape, 0));
    count = static_cast<int32_t>(std::min<int64_t>(k, 1 << 20));
    coords = std::move(out[0].data);
    log_sigmas = std::move(out[1].data);
    visibility.clear();
    // A visibility output of another length is ignored, not treated as a failure; the caller then
    // gets an empty vector.
    if (out.size() >= 3 && out[2].data.size() == static_cast<size_t>(count))
        visibility = std::move(out[2].data);
    // The sizes must match exactly: 10 pins need 20 coordinates and 10 log-sigmas.
    const bool ok = count > 0 && coords.size() == 2 * static_cast<size_t>(count) &&
                    log_sigmas.size() == static_cast<size_t>(count);
    if (ok)
        return engine_output_ok("DedUzarazeru pin-heatmap", "coordinates", coords, coords.size()) &&
               engine_output_ok("DedUzarazeru pin-heatmap", "log-sigmas", log_sigmas, log_sigmas.size()) &&
               engine_output_ok("DedUzarazeru pin-heatmap", "visibility", visibility, visibility.size());
    // A count of 0 also returns false, but without this log line.
    if (count > 0)
        engine_log(2, "Kx2Engine: DedUzarazeru pin-heatmap outputs do not match " +
                          std::to_string(count) + " pins (coordinates " +
                          std::to_string(coords.size()) + ", log-sigmas " +
                          std::to_string(log_sigmas.size()) + ")");
    return ok;
}

// For callers with no use for visibility; the values are still checked, then dropped with the
// scratch vector.
bool Kx2Engine::run_pin_heatmap(const std::vector<uint8_t>& crop518, std::vector<float>& coords,
                                std::vector<float>& log_sigmas, int32_t& count) {
    std::vector<float> scratch;
    return run_pin_heatmap(crop518, coords, log_sigmas, scratch, count);
}

// Cuts a crop around the box, runs the network on it and decodes with the same crop, which ties
// the key points back to the frame. A box that yields no crop returns false without a log line.
bool Kx2Engine::run_rtmpose_body(const uint8_t* frame, int32_t width, int32_t height,
                                 const float box[4], std::vector<float>& keypoints,
                                 std::vector<float>& scores) {
    if (!box || !frame || width <= 0 || height <= 0 || !rtmpose_loaded.load()) return false;
    WatchdogStage stage("rtmpose_body:run");
    RtmposeCrop crop;
    if (!rtmpose_crop(box, crop)) return false;
    std::vector<float> tensor;
    rtmpose_preprocess(frame, width, height, crop, tensor);
    std::vector<Output> out;
    if (!rtmpose.run_multi(tensor.data(), {1, 3, kRtmposeH, kRtmposeW}, out) || out.size() < 2) {
        engine_log(2, "Kx2Engine: RTMPose body inference failed: " + rtmpose.error_text());
        return false;
    }
    // The two outputs may come in either order, so the one 576 wide is taken as x. If neither is,
    // output 1 is assumed and the next test rejects it.
    const size_t xi = last_dim(out[0].shape, 0) == 576 ? 0 : 1;
    const Output& ox = out[xi];
    const Output& oy = out[1 - xi];
    // The decoder gets bare pointers, so both the widths and the lengths are settled here: at
    // least 9792 values for x and 13056 for y.
    if (last_dim(ox.shape, 0) != 576 || ox.data.size() < 17u * 576u ||
        last_dim(oy.shape, 0) != 768 || oy.data.size() < 17u * 768u) {
        engine_log(2, "Kx2Engine: RTMPose body outputs do not hold 17 x 576 and 17 x 768 values (" +
                          std::to_string(ox.data.size()) + ", " + std::to_string(oy.data.size()) + ")");
        return false;
    }
    if (!engine_output_ok("RTMPose body", "simcc_x", ox.data, 17u * 576u) ||
        !engine_output_ok("RTMPose body", "simcc_y", oy.data, 17u * 768u))
        return false;
    rtmpose_decode(ox.data.data(), oy.data.data(), crop, keypoints, scores);
    return true;
}

// The caller brings a finished 1 x 3 x h x w tensor. The output parameters are set only after
// every check has passed.
bool Kx2Engine::run_sapiens_heatmap(const float* tensor, int32_t h, int32_t w,
                                    std::vector<float>& heatmaps, int32_t& count,
                                    int32_t& map_height, int32_t& map_width) {
    if (h <= 0 || w <= 0 || !tensor || !pipeline_ready.load()) return false;
    std::vector<Output> out;
    if (!sapiens.run_multi(tensor, {1, 3, h, w}, out) || out.empty()) return false;
    // These values stand in for dimensions the output shape leaves out. For a 1024 x 768 input
    // they mean 308 maps of 256 x 192.
    int64_t k = 308, mh = h / 4, mw = w / 4;
    const std::vector<int64_t>& sh = out[0].shape;
    if (sh.size() > 1) k = sh[1];
    if (sh.size() > 2) mh = sh[2];
    if (sh.size() > 3) mw = sh[3];
    // With each factor at most 100000 the product stays within 10^15, so it cannot overflow 64
    // bits, and the later casts to 32 bits lose nothing.
    if (k <= 0 || mh <= 0 || mw <= 0 || k > 100000 || mh > 100000 || mw > 100000) return false;
    if (out[0].data.size() < static_cast<size_t>(k * mh * mw)) {
        engine_log(2, "Kx2Engine: Sapiens heatmaps hold " + std::to_string(out[0].data.size()) +
                          " values, fewer than " + std::to_string(k) + " maps of " +
                          std::to_string(mh) + " x " + std::to_string(mw));
        return false;
    }
    if (!engine_output_ok("Sapiens", "heatmaps", out[0].data, static_cast<size_t>(k * mh * mw))) return false;
    count = static_cast<int32_t>(k);
    map_height = static_cast<int32_t>(mh);
    map_width = static_cast<int32_t>(mw);
    heatmaps = std::move(out[0].data);
    return true;
}

}  // namespace kx2
