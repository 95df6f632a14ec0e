// Shared helpers of the inference tests: painted BGR scenes, fixture paths,
// the runtime library and a listener on the engine's log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "inference/engine.h"
#include "src/onnx_session.h"

namespace kx2test {

// The field order is the byte order of a frame pixel, so literals read blue, green, red.
struct Bgr {
    uint8_t b, g, r;
};
constexpr Bgr kGrey{40, 40, 40};
constexpr Bgr kRed{0, 0, 255};
constexpr Bgr kYellow{0, 255, 255};
// Differs from kYellow only in blue, 200 instead of 0.
constexpr Bgr kPale{200, 255, 255};

struct Frame {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> px;
    Frame(int32_t width, int32_t height, Bgr fill = kGrey) : w(width), h(height) {
        // Widened before multiplying, so the product is not computed in 32 bits. Rows are packed
        // without padding.
        px.resize(static_cast<size_t>(w) * h * 3);
        for (size_t i = 0; i < px.size(); i += 3) {
            px[i] = fill.b;
            px[i + 1] = fill.g;
            px[i + 2] = fill.r;
        }
    }
    // Fills columns [x0, x1) and rows [y0, y1).
    void rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Bgr c) {
        // Clipped to the frame, so a rectangle may hang over an edge or lie wholly outside, where
        // nothing is painted.
        for (int32_t y = std::max(0, y0); y < std::min(h, y1); ++y)
            for (int32_t x = std::max(0, x0); x < std::min(w, x1); ++x) {
                uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 3;
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
            }
    }
    // A person: red body with a square face on top.
    void person(int32_t x0, int32_t y0, int32_t face, int32_t body_h, Bgr face_colour = kYellow) {
        rect(x0, y0, x0 + face, y0 + face, face_colour);
        // The body sticks out by half a face on both sides: a face of 120 at x 200 gives 140 to
        // 380. Odd sizes round down.
        rect(x0 - face / 2, y0 + face, x0 + face + face / 2, y0 + face + body_h, kRed);
    }
    const uint8_t* data() const { return px.data(); }
};

inline std::string fixture_dir() {
    const char* d = std::getenv("KX2_FIXTURE_DIR");
    return std::string(d ? d : ".") + "/standin_networks";
}
inline std::string net(const std::string& name) { return fixture_dir() + "/" + name; }
inline std::string bad_net(const std::string& name) { return fixture_dir() + "/bad/" + name; }
inline std::string mapping(const std::string& name) { return fixture_dir() + "/mappings/" + name; }

// Looks only at whether a path was configured at build time, not whether the library loads.
inline bool have_runtime() { return std::string(KX2_TEST_ORT_LIB).size() > 0; }

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body or SetUp
// and not in a helper.
#define REQUIRE_RUNTIME()                                                          \
    do {                                                                           \
        if (!kx2test::have_runtime()) GTEST_SKIP() << "no ONNX Runtime configured"; \
        hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);              \
    } while (0)

// Collects engine log lines while alive.
class LogListener {
public:
    LogListener() {
        // The hook keeps this pointer, so the listener must stay where it was built.
        kx2::set_engine_log_hook([this](int level, const std::string& text) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.emplace_back(level, text);
        });
    }
    // Takes the hook away before the mutex and the list it uses are destroyed.
    ~LogListener() { kx2::set_engine_log_hook(nullptr); }
    std::vector<std::pair<int, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mu_);
        // Returns a copy made under the lock, so callers can loop over it while new lines arrive.
        return lines_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.second);
        return out;
    }
    bool has(const std::string& needle) {
        // Goes through lines() and takes no lock itself, as the mutex is not recursive.
        for (auto& l : lines())
            if (l.second.find(needle) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace kx2test
