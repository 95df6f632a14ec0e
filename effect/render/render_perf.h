// How a render reports on itself: the per-stage timing line, stage marks for
// the stuck-stage watchdog, the throttled diagnostic channel, the
// once-per-process usage events and the crash tags of every render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "uv/kx2_uv.h"

namespace hostweave {
class RenderContext;
}

namespace kx2 {

// One render's timing record, on the render's stack.
struct RenderPerf {
    bool active = false;
    int32_t width = 0, height = 0;
    int64_t start = 0;  // steady clock, nanoseconds
    int64_t last = 0;
    char text[640] = {};
    size_t length = 0;
    UvProjectionReport uv;

    // Starts timing when the process-wide switch is on.
    void begin(int output_width, int output_height);
    // Appends " name=ms" for the time since the previous mark.
    void mark(const char* stage);
    // Logs the line once and stops; nothing when inactive.
    void flush();
    // The line flush logs, for a total in milliseconds.
    std::string line(double total_ms) const;
};

// The timing switch: on unless KX2_RENDER_PERF begins with '0'. Read once.
bool render_timing_enabled();
// Tests: forget the switch so that the next render reads the environment again.
void render_timing_reset_for_tests();

// Tests: watch every timing line and every accepted diagnostic.
using RenderLineObserver = void (*)(const std::string& line);
void set_render_timing_observer(RenderLineObserver fn);
void set_render_diag_observer(RenderLineObserver fn);
// Tests: let the next diagnostic through whatever the last one's time.
void render_diag_reset_for_tests();

// The usage event of the UV stage, once per process.
void kx2_capture_uvproj_once(const char* result, int mode, bool model_ready, bool has_record,
                             const UvProjectionReport* report, bool terminal);
// The "kadrix2_render" usage event, once per process.
void kx2_capture_render_once(hostweave::RenderContext& ctx, int uvproj_mode, bool beauty, bool stabilize,
                             bool show_mesh);
// Crash tags describing this render. ortho_hint: the effect's cached
// parameters suggest an orthographic track.
void kx2_stamp_crash_context(hostweave::RenderContext& ctx, bool ortho_hint, bool model_ready, bool has_record);

}  // namespace kx2

// The render's warnings: at most one a second for the whole process.
void kx2_render_diag(const char* message);
