/*
 * Prepares the input of a SAM2 segmentation network and applies its mask to the crop. Prompt
 * points collect in a fixed-size record over successive calls, and the square RGB crop is
 * resampled into a normalised tensor. On the way back one of three masks is chosen by score,
 * enclosed holes can be filled, and crop pixels outside the mask are blacked out. The functions
 * share no state beyond the buffers passed in.
 */
#include "inference/sam2_prompts.h"

#include <algorithm>
#include <cmath>

namespace kx2 {

void add_grid_points(const float box[4], int32_t n, Sam2Prompts& p, float label, float sx,
                     float sy, std::vector<std::pair<float, float>>* positives,
                     std::vector<std::pair<float, float>>* negatives) {
    if (n <= 0 || p.count > 31) return;
    // The request is rounded to a square grid, so the number of points can differ from n: 5 gives
    // 2 x 2 = 4 points and 7 gives 3 x 3 = 9.
    const int32_t g = static_cast<int32_t>(std::lround(std::sqrt(static_cast<double>(n))));
    const float w = box[2] - box[0], h = box[3] - box[1];
    const float ix0 = box[0] + 0.15f * w, ix1 = box[2] - 0.15f * w;
    const float iy0 = box[1] + 0.15f * h, iy1 = box[3] - 0.15f * h;
    for (int32_t r = 0; r < g; ++r) {
        for (int32_t c = 0; c < g; ++c) {
            // Points are added after those of earlier calls, row by row, until the record is full.
            // A request for 36 on an empty record loses the last four points of the bottom row.
            if (p.count >= kSam2MaxPoints) return;
            // A single point sits in the centre, which also avoids dividing by g - 1 = 0. With g =
            // 3 on a box 0..100 the positions are 15, 50 and 85.
            const float fr = g < 2 ? 0.5f : static_cast<float>(r) / (g - 1);
            const float fc = g < 2 ? 0.5f : static_cast<float>(c) / (g - 1);
            const float x = ix0 + (ix1 - ix0) * fc;
            const float y = iy0 + (iy1 - iy0) * fr;
            p.coords[2 * p.count] = x * sx;
            p.coords[2 * p.count + 1] = y * sy;
            p.labels[p.count] = label;
            if (label > 0.5f) {
                if (positives) positives->emplace_back(x, y);
            } else if (negatives) {
                negatives->emplace_back(x, y);
            }
            ++p.count;
        }
    }
}

void fill_mask_holes(std::vector<float>& mask, int32_t width, int32_t height) {
    if (width < 1 || height < 1) return;
    const size_t n = static_cast<size_t>(width) * height;
    if (mask.size() < n) return;
    std::vector<uint8_t> seen(n, 0);
    std::vector<size_t> stack;
    auto seed = [&](size_t i) {
        // Marking a pixel when it is pushed keeps it from entering the stack twice. The negated
        // test counts NaN as background.
        if (!seen[i] && !(mask[i] > 0.f)) {
            seen[i] = 1;
            stack.push_back(i);
        }
    };
    for (int32_t x = 0; x < width; ++x) {
        seed(static_cast<size_t>(x));
        seed(static_cast<size_t>(height - 1) * width + x);
    }
    for (int32_t y = 0; y < height; ++y) {
        seed(static_cast<size_t>(y) * width);
        seed(static_cast<size_t>(y) * width + width - 1);
    }
    // The fill spreads to four neighbours only, so a background pixel that touches the outside
    // just diagonally still counts as a hole.
    while (!stack.empty()) {
        const size_t i = stack.back();
        stack.pop_back();
        const int32_t x = static_cast<int32_t>(i % width), y = static_cast<int32_t>(i / width);
        if (x > 0) seed(i - 1);
        if (x + 1 < width) seed(i + 1);
        if (y > 0) seed(i - width);
        if (y + 1 < height) seed(i + width);
    }
    for (size_t i = 0; i < n; ++i)
        if (!(mask[i] > 0.f) && !seen[i]) mask[i] = 1.f;
}

void sam2_encoder_tensor(const std::vector<uint8_t>& image, int32_t n, std::vector<float>& tensor) {
    static const float kMean[3] = {0.485f, 0.456f, 0.406f};
    static const float kStd[3] = {0.229f, 0.224f, 0.225f};
    const size_t plane = static_cast<size_t>(kSam2Side) * kSam2Side;
    tensor.assign(3 * plane, 0.f);
    // An undersized image leaves a tensor of full size filled with zeros.
    if (n < 1 || image.size() < static_cast<size_t>(n) * n * 3) return;
    std::vector<int32_t> idx(kSam2Side);
    // One table serves both axes because the crop is square. For n = 512, output 1023 reads source
    // 511.
    for (int32_t i = 0; i < kSam2Side; ++i)
        idx[i] = std::min<int32_t>(n - 1, static_cast<int32_t>(static_cast<int64_t>(i) * n / kSam2Side));
    for (int32_t i = 0; i < kSam2Side; ++i) {
        const uint8_t* row = image.data() + static_cast<size_t>(idx[i]) * n * 3;
        for (int32_t j = 0; j < kSam2Side; ++j) {
            const uint8_t* px = row + static_cast<size_t>(idx[j]) * 3;
            const size_t o = static_cast<size_t>(i) * kSam2Side + j;
            // Channels lie in separate planes, unlike the interleaved source: a red byte of 255
            // becomes (1 - 0.485) / 0.229, about 2.249.
            for (int c = 0; c < 3; ++c) tensor[c * plane + o] = (px[c] / 255.f - kMean[c]) / kStd[c];
        }
    }
}

int32_t sam2_best_mask(const float scores[3]) {
    int32_t best = scores[1] > scores[0] ? 1 : 0;
    if (scores[2] > scores[best]) best = 2;
    return best;
}

void sam2_paint(std::vector<uint8_t>& image, int32_t n, const float* mask1024) {
    if (n < 1 || !mask1024 || image.size() < static_cast<size_t>(n) * n * 3) return;
    for (int32_t i = 0; i < n; ++i) {
        // Looks up the mask cell for a crop row: with n = 512, row 10 reads mask row 20.
        const int32_t mi = std::min<int32_t>(kSam2Side - 1, static_cast<int32_t>(static_cast<int64_t>(i) * kSam2Side / n));
        for (int32_t j = 0; j < n; ++j) {
            const int32_t mj = std::min<int32_t>(kSam2Side - 1, static_cast<int32_t>(static_cast<int64_t>(j) * kSam2Side / n));
            if (mask1024[static_cast<size_t>(mi) * kSam2Side + mj] > 0.f) continue;
            uint8_t* px = image.data() + (static_cast<size_t>(i) * n + j) * 3;
            px[0] = px[1] = px[2] = 0;
        }
    }
}

}  // namespace kx2
