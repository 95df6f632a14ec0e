// A synthetic clip of two round heads on mid-grey that cross: head A (yellow)
// moves right in front, head B (white) moves left behind it and is hidden
// for a stretch of frames in the middle.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "inference/person_box.h"

namespace kx2_test {

struct TwoHeadClip {
    int width = 640, height = 360;
    int frames = 60;
    float radius = 40.f;
    float y = 180.f;
    float ax0 = 100.f, bx0 = 540.f, speed = 7.f;

    // The same scene k times larger, with heads of the given radius (before
    // scaling).
    explicit TwoHeadClip(int k = 1, float r = 40.f)
        : width(640 * k), height(360 * k), radius(r * k), y(180.f * k), ax0(100.f * k),
          bx0(540.f * k), speed(7.f * k) {}

    float ax(int f) const { return ax0 + speed * f; }
    float bx(int f) const { return bx0 - speed * f; }

    kx2::PersonBox truth_b(int f) const {
        kx2::PersonBox b;
        b.x0 = bx(f) - radius;
        b.x1 = bx(f) + radius;
        b.y0 = y - radius;
        b.y1 = y + radius;
        b.score = 1.f;
        return b;
    }

    // Packed BGR.
    void render(int f, std::vector<uint8_t>& px) const {
        px.assign(static_cast<size_t>(width) * height * 3, 128);
        disc(px, bx(f), 255, 255, 255);
        disc(px, ax(f), 0, 255, 255);
    }

private:
    void disc(std::vector<uint8_t>& px, float cx, uint8_t b, uint8_t g, uint8_t r) const {
        for (int yy = 0; yy < height; ++yy)
            for (int xx = 0; xx < width; ++xx) {
                const float dx = xx + 0.5f - cx, dy = yy + 0.5f - y;
                if (dx * dx + dy * dy > radius * radius) continue;
                uint8_t* p = &px[(static_cast<size_t>(yy) * width + xx) * 3];
                p[0] = b;
                p[1] = g;
                p[2] = r;
            }
    }
};

}  // namespace kx2_test
