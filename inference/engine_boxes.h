// Box scoring the engine's subject pick needs. The tracking library offers
// the same rules for its own callers; the engine keeps private copies so
// that it does not depend on the library that depends on it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "inference/person_box.h"

namespace kx2 {
namespace engine_detail {

inline float person_iou(const PersonBox& a, const PersonBox& b) {
    const float iw = std::max(0.f, std::min(a.x1, b.x1) - std::max(a.x0, b.x0));
    const float ih = std::max(0.f, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
    const float inter = iw * ih;
    const float area_a = std::max(0.f, a.x1 - a.x0) * std::max(0.f, a.y1 - a.y0);
    const float area_b = std::max(0.f, b.x1 - b.x0) * std::max(0.f, b.y1 - b.y0);
    const float uni = area_a + area_b - inter;
    return uni > 1e-6f ? inter / uni : 0.f;
}

inline int best_person(const std::vector<PersonBox>& persons, const PersonBox& ref,
                       float min_iou) {
    int best = -1;
    float best_iou = min_iou;
    for (size_t i = 0; i < persons.size(); ++i) {
        const float v = person_iou(persons[i], ref);
        if (v > best_iou) {
            best_iou = v;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// Which face inside a person box to embed: by similarity when given, else
// the face nearest the centre (ties: higher score). {index, similarity}.
inline std::pair<int, float> pick_scrfd_face(const std::vector<PersonBox>& faces, float cx,
                                             float cy, float scale_x, float scale_y,
                                             const std::vector<float>* sims, float min_sim) {
    if (sims) {
        const size_t n = std::min(sims->size(), faces.size());
        int best = -1;
        float best_sim = -2.f;
        for (size_t i = 0; i < n; ++i) {
            if (!faces[i].has_kpts) continue;
            const float s = (*sims)[i];
            if (!std::isfinite(s)) continue;
            if (s > best_sim) {
                best_sim = s;
                best = static_cast<int>(i);
            }
        }
        if (best < 0) return {-1, -2.f};
        return {best_sim >= min_sim ? best : -1, best_sim};
    }
    int best = -1;
    float best_d = 0.f;
    for (size_t i = 0; i < faces.size(); ++i) {
        const PersonBox& f = faces[i];
        if (!f.has_kpts) continue;
        const float dx = (0.5f * (f.x0 + f.x1) - cx) / std::max(1.f, scale_x);
        const float dy = (0.5f * (f.y0 + f.y1) - cy) / std::max(1.f, scale_y);
        const float d = dx * dx + dy * dy;
        if (best < 0 || d < best_d || (d == best_d && f.score > faces[static_cast<size_t>(best)].score)) {
            best = static_cast<int>(i);
            best_d = d;
        }
    }
    return {best, -2.f};
}

// The frame pixels of a rectangle as their own packed BGR image.
inline std::vector<uint8_t> copy_rect(const uint8_t* frame, int32_t width, int32_t x0, int32_t y0,
                                      int32_t x1, int32_t y1) {
    const int32_t w = x1 - x0, h = y1 - y0;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* src = frame + (static_cast<size_t>(y0 + r) * width + x0) * 3;
        std::copy(src, src + static_cast<size_t>(w) * 3, out.data() + static_cast<size_t>(r) * w * 3);
    }
    return out;
}

// Rounds halves away from zero; non-finite values give 0 and huge ones are
// held inside the 32-bit range.
inline int32_t round_half_away(double v) {
    if (!std::isfinite(v)) return 0;
    v = std::round(v);
    if (v > 2.0e9) return 2000000000;
    if (v < -2.0e9) return -2000000000;
    return static_cast<int32_t>(v);
}

}  // namespace engine_detail
}  // namespace kx2
