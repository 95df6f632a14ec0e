// Viewer and effect-controls drawing, and the viewer's mouse and key events.
// Coordinates are source-layer pixels, origin top-left, y downward.
#pragma once

#include <cstdint>
#include <string>

namespace hostweave {

struct OverlayMouseEvent {
    enum class Type : int32_t { Down = 0, Move = 1, Up = 2 };
    Type type = Type::Move;
    float x = 0.f;
    float y = 0.f;
    int32_t modifiers = 0;  // bit 0 shift, bit 1 command/control, bit 2 option/alt
};

struct OverlayKeyEvent {
    int32_t key = 0;        // low 16 bits of the host's key code
    bool control = false;   // high bit of the host's key code
    int32_t modifiers = 0;
};

constexpr int32_t kModShift = 1;
constexpr int32_t kModCommand = 2;
constexpr int32_t kModOption = 4;

class OverlayContext {
public:
    // 0
    virtual void line(float x0, float y0, float x1, float y1, float r, float g, float b, float a, float width) = 0;
    // 1: n independent segments of four floats each, not a polyline
    virtual void lines(const float* segments, int n, float r, float g, float b, float a, float width) {
        if (segments == nullptr || n <= 0) return;
        for (int i = 0; i < n; ++i) {
            const float* s = segments + 4 * i;
            line(s[0], s[1], s[2], s[3], r, g, b, a, width);
        }
    }
    // 2..5
    virtual void circle(float cx, float cy, float radius, float r, float g, float b, float a, bool filled,
                        float width) = 0;
    virtual void rect(float x, float y, float w, float h, float r, float g, float b, float a, bool filled,
                      float width) = 0;
    virtual void fill_poly(const float* points, int n, float r, float g, float b, float a) {}
    virtual void text(float x, float y, const std::string& s, float r, float g, float b, float a) {}
    // 6, 7
    virtual float comp_width() = 0;
    virtual float comp_height() = 0;
    // 8, 9
    virtual ~OverlayContext() = default;
};

}  // namespace hostweave
