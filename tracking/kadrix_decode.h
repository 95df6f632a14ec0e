// Decoding of the detection core's three outputs (boxes, scores, FLAME
// parameter rows) into at most eight heads, best first.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

constexpr int kFlameParamCount = 413;
constexpr int kMaxKadrixResults = 8;

struct HeadDetection {
    std::array<float, 4> box{};
    float score = 0.f;
    int32_t anchor = 0;
};

struct KadrixResult {
    std::array<float, kFlameParamCount> params{};
    std::array<float, 4> box{};
    float score = 0.f;
    bool valid = false;
};

// Greedy suppression; indices of the kept detections, best first.
std::vector<int> NMS(const std::vector<HeadDetection>& detections, float iou_threshold);

// Returns the number of results written (0..8). Shapes that disagree on the
// anchor count, arrays shorter than their shapes, and boxes or scores that
// are not finite or beyond any image decode to nothing; error (optional) then
// says which output was refused.
int KadrixPostprocessAll(const std::vector<float>& boxes, const std::vector<int64_t>& boxes_shape,
                         const std::vector<float>& scores, const std::vector<int64_t>& scores_shape,
                         const std::vector<float>& params, const std::vector<int64_t>& params_shape,
                         float score_threshold, std::vector<KadrixResult>& results,
                         std::string* error = nullptr);

}  // namespace kx2
