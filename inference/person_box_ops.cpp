/*
 * Compares detection boxes with each other and with a point, holding no state between calls. The
 * overlap ratio decides which person best matches a reference box, while a separate routine picks
 * one face by similarity or by distance. Results are positions in the caller's list, with -1 for
 * no match, so they are valid only while that list stays unchanged.
 */
#include "inference/person_box_ops.h"

#include <algorithm>
#include <cmath>

namespace kx2 {

float person_iou(const PersonBox& a, const PersonBox& b) {
    // Each extent is clamped at 0 first, because two negative extents of disjoint boxes would
    // multiply to a positive area. Boxes 0..10 and 5..15 wide, both 10 high, share 50 of 150 and
    // give 1/3.
    const float iw = std::max(0.f, std::min(a.x1, b.x1) - std::max(a.x0, b.x0));
    const float ih = std::max(0.f, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
    const float inter = iw * ih;
    const float area_a = std::max(0.f, a.x1 - a.x0) * std::max(0.f, a.y1 - a.y0);
    const float area_b = std::max(0.f, b.x1 - b.x0) * std::max(0.f, b.y1 - b.y0);
    const float uni = area_a + area_b - inter;
    return uni > 1e-6f ? inter / uni : 0.f;
}

int best_person(const std::vector<PersonBox>& persons, const PersonBox& ref,
                       float min_iou) {
    int best = -1;
    float best_iou = min_iou;
    for (size_t i = 0; i < persons.size(); ++i) {
        const float v = person_iou(persons[i], ref);
        // Strict, so an overlap equal to min_iou is no match and equal overlaps keep the earlier
        // box.
        if (v > best_iou) {
            best_iou = v;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// Which face inside a person box to embed: by similarity when given, else
// the face nearest the centre (ties: higher score). {index, similarity}.
std::pair<int, float> pick_scrfd_face(const std::vector<PersonBox>& faces, float cx,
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
        // The best similarity is returned even when it misses the limit: 0.35 against 0.4 gives
        // {-1, 0.35}.
        return {best_sim >= min_sim ? best : -1, best_sim};
    }
    int best = -1;
    float best_d = 0.f;
    for (size_t i = 0; i < faces.size(); ++i) {
        const PersonBox& f = faces[i];
        if (!f.has_kpts) continue;
        // Offsets count in units of the scale, held at 1 or more so that a zero scale cannot
        // divide.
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

}  // namespace kx2
