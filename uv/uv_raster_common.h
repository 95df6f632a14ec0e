#pragma once
// Small helpers shared by the UV kernels' .cpp files only.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kx2 {
namespace uvr {

constexpr float kMinDoubledArea = 1e-6f;
constexpr int kMaxBoxSpan = 2000;
constexpr float kEdgeTolerance = -1e-4f;

inline float atlas_x(float u, int w) { return u * static_cast<float>(w - 1); }
inline float atlas_y(float v, int h) { return (1.0f - v) * static_cast<float>(h - 1); }

// The four texels and the two fractions of a clamped bilinear read of a
// packed four-float image at continuous position (x, y), pixel centres at
// +0.5; not usable when the position is not finite or the image is empty.
struct BilinearTaps {
    bool usable = false;
    float fx = 0.0f, fy = 0.0f;
    const float *tl = nullptr, *tr = nullptr, *bl = nullptr, *br = nullptr;
};

inline BilinearTaps bilinear_taps(const float* img, int w, int h, float x, float y) {
    BilinearTaps t;
    if (!std::isfinite(x) || !std::isfinite(y) || w < 1 || h < 1) return t;
    // Far-away positions clamp to the border anyway; keep the floor in int range.
    const float sx = std::min(std::max(x - 0.5f, -2.0f), static_cast<float>(w) + 1.0f);
    const float sy = std::min(std::max(y - 0.5f, -2.0f), static_cast<float>(h) + 1.0f);
    const float flx = std::floor(sx), fly = std::floor(sy);
    t.fx = sx - flx;
    t.fy = sy - fly;
    const int x0 = static_cast<int>(flx), y0 = static_cast<int>(fly);
    const int xa = std::min(std::max(x0, 0), w - 1), xb = std::min(std::max(x0 + 1, 0), w - 1);
    const int ya = std::min(std::max(y0, 0), h - 1), yb = std::min(std::max(y0 + 1, 0), h - 1);
    t.tl = img + (static_cast<size_t>(ya) * w + xa) * 4;
    t.tr = img + (static_cast<size_t>(ya) * w + xb) * 4;
    t.bl = img + (static_cast<size_t>(yb) * w + xa) * 4;
    t.br = img + (static_cast<size_t>(yb) * w + xb) * 4;
    t.usable = true;
    return t;
}

// Clamped bilinear read of a packed four-float image at continuous position
// (x, y), pixel centres at +0.5. A position that is not finite reads zeros.
inline void bilinear4(const float* img, int w, int h, float x, float y, float* out) {
    const BilinearTaps t = bilinear_taps(img, w, h, x, y);
    if (!t.usable) {
        out[0] = out[1] = out[2] = out[3] = 0.0f;
        return;
    }
    const float fx = t.fx, fy = t.fy;
    for (int c = 0; c < 4; ++c) {
        const float top = (1.0f - fx) * t.tl[c] + fx * t.tr[c];
        const float bot = (1.0f - fx) * t.bl[c] + fx * t.br[c];
        out[c] = (1.0f - fy) * top + fy * bot;
    }
}

// Clamped integer bounding box of three points; false when it is empty, not
// finite, or (with limit) spans more than kMaxBoxSpan in either axis.
struct Box {
    int x0, x1, y0, y1;
};

inline bool clamp_box(float ax, float bx, float cx, float ay, float by, float cy, int w, int h,
                      bool limit, Box& box) {
    const float mnx = std::min(ax, std::min(bx, cx)), mxx = std::max(ax, std::max(bx, cx));
    const float mny = std::min(ay, std::min(by, cy)), mxy = std::max(ay, std::max(by, cy));
    if (!std::isfinite(mnx) || !std::isfinite(mxx) || !std::isfinite(mny) || !std::isfinite(mxy))
        return false;
    const double fx0 = std::max(0.0, std::floor(static_cast<double>(mnx)));
    const double fx1 = std::min(static_cast<double>(w - 1), std::ceil(static_cast<double>(mxx)));
    const double fy0 = std::max(0.0, std::floor(static_cast<double>(mny)));
    const double fy1 = std::min(static_cast<double>(h - 1), std::ceil(static_cast<double>(mxy)));
    if (fx1 < fx0 || fy1 < fy0) return false;
    box.x0 = static_cast<int>(fx0);
    box.x1 = static_cast<int>(fx1);
    box.y0 = static_cast<int>(fy0);
    box.y1 = static_cast<int>(fy1);
    if (limit && (box.x1 - box.x0 > kMaxBoxSpan || box.y1 - box.y0 > kMaxBoxSpan)) return false;
    return true;
}

inline bool indices_ok(const int* t, int vertex_count) {
    return t[0] >= 0 && t[0] < vertex_count && t[1] >= 0 && t[1] < vertex_count && t[2] >= 0 &&
           t[2] < vertex_count;
}

inline bool flags_ok(const bool* flags, const int* t) {
    if (!flags) return true;
    const unsigned char* f = reinterpret_cast<const unsigned char*>(flags);
    return f[t[0]] == 1 && f[t[1]] == 1 && f[t[2]] == 1;
}

inline float smoothstep01(float x) { return x * x * (3.0f - 2.0f * x); }

// Whether all eight marks from m on are below level (1 to 128): one word,
// each byte's top bit set by adding 128 - level unless the byte is below
// level (a byte of 129 or more is caught by its own top bit, whatever it
// carries into the next).
inline bool eight_marks_below(const uint8_t* m, uint8_t level) {
    uint64_t w;
    std::memcpy(&w, m, sizeof w);
    const uint64_t ones = 0x0101010101010101ull;
    return (((w + ones * (128u - level)) | w) & (ones * 0x80u)) == 0;
}

// From index i, whose mark is below level, the last index before `end` of
// the run of marks below level that starts there, found eight marks at a
// time (it may stop up to eight short of the run's end).
inline size_t skip_marks_below(const uint8_t* marks, size_t i, size_t end, uint8_t level) {
    while (i + 9 <= end && eight_marks_below(marks + i + 1, level)) i += 8;
    return i;
}

// Zeroes the texels of one row (w texels of `floats` floats each) from its
// first to its last texel whose mark is at least `level`: every marked
// texel and the unmarked ones between them. A row without marks is left
// alone.
inline void clear_marked_span(float* row, const uint8_t* marks, int w, uint8_t level, int floats) {
    int x0 = 0, x1 = w - 1;
    while (x0 < w && marks[x0] < level) ++x0;
    if (x0 == w) return;
    while (marks[x1] < level) --x1;
    std::fill(row + static_cast<size_t>(x0) * floats, row + static_cast<size_t>(x1 + 1) * floats, 0.0f);
}

}  // namespace uvr
}  // namespace kx2
