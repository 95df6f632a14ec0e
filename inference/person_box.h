// One detected person: box in frame pixels, detector score and, when the
// detector gives them, five face key points (x values first, then y values).
#pragma once

namespace kx2 {

struct PersonBox {
    float x0 = 0.f, y0 = 0.f, x1 = 0.f, y1 = 0.f;
    float score = 0.f;
    float kps[10] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    bool has_kps = false;
};

}  // namespace kx2
