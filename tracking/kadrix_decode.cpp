/*
 * Turns three flat output arrays into a short list of heads. KadrixPostprocessAll first checks
 * that the shapes agree and the arrays can be read, then gathers the anchors whose score reaches
 * the threshold, passes them to NMS and copies the parameter rows of the survivors. Each
 * HeadDetection carries its anchor index through the suppression, so a kept box can find its
 * parameter row again. No state is kept between calls.
 */
#include "tracking/kadrix_decode.h"

#include <algorithm>
#include <numeric>

#include "inference/network_output_check.h"

namespace kx2 {
namespace {

// Anchor count and row width of a [1, N, W] or [N, W] tensor; false when the
// shape is not of that form.
bool rows_of(const std::vector<int64_t>& shape, int64_t& n, int64_t& width) {
    if (shape.size() < 2) return false;
    // With three or more dimensions the first is skipped, so [1, 8400, 4] and [8400, 4] both give
    // n = 8400 and width = 4.
    const size_t d = shape.size() >= 3 ? 1 : 0;
    n = shape[d];
    width = shape[d + 1];
    return n >= 0 && width >= 0;
}

// Intersection over union of two corner boxes. (0, 0, 10, 10) and (5, 0, 15, 10) share 50 of 150,
// which gives 0.333. Negative extents are clamped to 0, because for boxes apart in both directions
// the product of two negatives would look like an overlap.
float iou(const HeadDetection& a, const HeadDetection& b) {
    const float iw = std::max(0.f, std::min(a.box[2], b.box[2]) - std::max(a.box[0], b.box[0]));
    const float ih = std::max(0.f, std::min(a.box[3], b.box[3]) - std::max(a.box[1], b.box[1]));
    const float inter = iw * ih;
    const float uni = (a.box[2] - a.box[0]) * (a.box[3] - a.box[1]) +
                      (b.box[2] - b.box[0]) * (b.box[3] - b.box[1]) - inter;
    return uni > 0.f ? inter / uni : 0.f;
}

}  // namespace

std::vector<int> NMS(const std::vector<HeadDetection>& d, float thr) {
    // Indexes are sorted instead of detections, so the result refers to the caller's array. Equal
    // scores keep their input order.
    std::vector<int> order(d.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return d[a].score > d[b].score; });
    std::vector<char> suppressed(d.size(), 0);
    std::vector<int> keep;
    for (int i : order) {
        if (suppressed[i]) continue;
        keep.push_back(i);
        // Running over all indexes is enough: a box earlier in the order is either suppressed
        // already or was kept with an overlap of at most thr, so only later ones can be dropped
        // here.
        for (size_t j = 0; j < d.size(); ++j) {
            if (static_cast<int>(j) == i || suppressed[j]) continue;
            // A pair with no positive union never suppresses.
            if (iou(d[i], d[j]) > thr) suppressed[j] = 1;
        }
    }
    return keep;
}

int KadrixPostprocessAll(const std::vector<float>& boxes, const std::vector<int64_t>& boxes_shape,
                         const std::vector<float>& scores, const std::vector<int64_t>& scores_shape,
                         const std::vector<float>& params, const std::vector<int64_t>& params_shape,
                         float score_threshold, std::vector<KadrixResult>& results,
                         std::string* error) {
    // Cleared before the first check, so a refused call leaves no heads of an earlier one behind.
    results.clear();
    auto refuse = [&](const std::string& why) {
        if (error) *error = why;
        return 0;
    };
    int64_t n = 0, c = 0, ns = 0, sw = 0, np = 0, p = 0;
    if (!rows_of(boxes_shape, n, c) || !rows_of(scores_shape, ns, sw) ||
        !rows_of(params_shape, np, p))
        return refuse("detection core outputs are not rows of anchors");
    if (c < 4) return refuse("detection core output boxes has rows of " + std::to_string(c) + " values");
    // All three outputs must describe the same anchors, and every array must
    // hold what its shape promises, before anything is read.
    if (n > (int64_t{1} << 24) || c > 4096 || p > 4096)
        return refuse("detection core outputs have the refused shape " + std::to_string(n) + " x " +
                      std::to_string(c) + " / " + std::to_string(p));
    if (ns != n || np != n || sw < 1)
        return refuse("detection core outputs disagree on the anchor count (boxes " + std::to_string(n) +
                      ", scores " + std::to_string(ns) + ", params " + std::to_string(np) + ")");
    // The limits above hold n * p to at most 2^24 * 4096 = 2^36, so the product cannot overflow.
    if (static_cast<uint64_t>(params.size()) < static_cast<uint64_t>(n) * p)
        return refuse("detection core output params holds " + std::to_string(params.size()) + " values");
    // Boxes and scores are compared and copied as pixel positions: all finite
    // and within an image's reach. Parameter rows are checked per head when
    // they are evaluated.
    std::string why = network_output_error("detection core", "boxes", boxes, static_cast<size_t>(n * c));
    if (why.empty()) why = network_output_error("detection core", "scores", scores, static_cast<size_t>(n));
    if (!why.empty()) return refuse(why);

    std::vector<HeadDetection> dets;
    dets.reserve(100);
    for (int64_t i = 0; i < n; ++i) {
        const float s = scores[i];
        // A score equal to the threshold passes.
        if (score_threshold > s) continue;
        HeadDetection d;
        for (int k = 0; k < 4; ++k) d.box[k] = boxes[i * c + k];
        d.score = s;
        d.anchor = static_cast<int32_t>(i);
        dets.push_back(d);
    }
    if (dets.empty()) return 0;
    const std::vector<int> keep = NMS(dets, 0.3f);
    if (keep.empty()) return 0;
    // keep is ordered best first, so the cut at eight drops the lowest scores.
    const int m = std::min<int>(static_cast<int>(keep.size()), kMaxKadrixResults);
    results.resize(m);
    // A shorter row fills only the front of params and the rest stays 0; a longer row is cut at
    // 413 values.
    const int64_t copy = std::min<int64_t>(p, kFlameParamCount);
    for (int k = 0; k < m; ++k) {
        const HeadDetection& d = dets[keep[k]];
        KadrixResult& r = results[k];
        r = KadrixResult{};
        const float* row = params.data() + static_cast<int64_t>(d.anchor) * p;
        std::copy(row, row + copy, r.params.begin());
        r.box = d.box;
        r.score = d.score;
        r.valid = true;
    }
    return m;
}

}  // namespace kx2
