/*
 * Times the stages of a render into one log line and sends its side reports: throttled warnings,
 * two usage events and crash tags. A RenderPerf goes through begin, a mark after each stage, then
 * flush; if begin finds the switch off, active stays false and mark and flush return at once. Each
 * render owns its record, while the timing switch, the last diagnostic time, the observers and the
 * event flags are shared by the process and held in atomics and once flags. The throttled
 * diagnostics do not depend on the timing switch.
 */
#include "effect/render/render_perf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "src/error_report.h"
#include "src/log.h"
#include "src/render_context.h"
#include "src/usage_events.h"
#include "src/watchdog.h"

namespace kx2 {

namespace {

// Three states: -1 not read yet, 0 off, 1 on.
std::atomic<int> g_timing_switch{-1};
// Far enough in the past that the first diagnostic passes; half of INT64_MIN keeps now - last from
// overflowing, which INT64_MIN itself would not.
std::atomic<int64_t> g_last_diag_ms{INT64_MIN / 2};
std::atomic<RenderLineObserver> g_timing_observer{nullptr};
std::atomic<RenderLineObserver> g_diag_observer{nullptr};
std::once_flag g_render_event_once;
std::once_flag g_uvproj_event_once;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* path_name(int path) {
    switch (path) {
        case 1: return "GPU";
        case 2: return "CPU";
        case 3: return "CPU_FALLBACK";
        default: return "off";
    }
}

const char* flag(bool b) { return b ? "1" : "0"; }

}  // namespace

// Threads that arrive together may each read the environment, but they store the same answer, so
// no lock is needed.
bool render_timing_enabled() {
    int s = g_timing_switch.load(std::memory_order_acquire);
    if (s < 0) {
        const char* v = std::getenv("KX2_RENDER_PERF");
        // Only a leading '0' turns timing off: "0" and "0ms" do, while an unset variable, "1" or
        // "off" leave it on.
        s = (v != nullptr && v[0] == '0') ? 0 : 1;
        g_timing_switch.store(s, std::memory_order_release);
    }
    return s == 1;
}

void render_timing_reset_for_tests() { g_timing_switch.store(-1); }
void set_render_timing_observer(RenderLineObserver fn) { g_timing_observer.store(fn); }
void set_render_diag_observer(RenderLineObserver fn) { g_diag_observer.store(fn); }
void render_diag_reset_for_tests() { g_last_diag_ms.store(INT64_MIN / 2); }

void RenderPerf::begin(int output_width, int output_height) {
    if (!render_timing_enabled()) return;
    active = true;
    width = output_width;
    height = output_height;
    // One clock reading serves both, so the first mark measures from the same instant as the
    // total.
    start = last = now_ns();
    text[0] = '\0';
    length = 0;
    uv = UvProjectionReport{};
    watchdog_mark("render:begin");
}

// The stage named here is the one that has just ended: it is charged with the time since the
// previous mark or begin. Work done after the final mark shows up only in the total.
void RenderPerf::mark(const char* stage) {
    if (!active) return;
    watchdog_mark(stage);
    const int64_t now = now_ns();
    const double ms = static_cast<double>(now - last) / 1e6;
    // Moved on before the entry is formatted or dropped, so a stage that does not fit in the text
    // never adds its time to the next one.
    last = now;
    char entry[96];
    const int n = std::snprintf(entry, sizeof entry, " %s=%.1f", stage, ms);
    if (n <= 0) return;
    // snprintf returns the length it wanted, not what it wrote; a long stage name must be clamped
    // to the 95 characters really in entry.
    const size_t len = std::min(static_cast<size_t>(n), sizeof entry - 1);
    // text holds 640 bytes and the copy below includes the terminator, so a length of 638 still
    // fits. An entry that would pass it is dropped whole rather than cut.
    if (length + len > 638) return;
    std::memcpy(text + length, entry, len + 1);
    length += len;
}

std::string RenderPerf::line(double total_ms) const {
    char uv_part[384] = "";
    if (uv.ran) {
        char main1[64] = "", main2[64] = "";
        if (uv.mode == 2) {
            if (uv.add_delta)
                std::snprintf(main1, sizeof main1, "delta_unwrap=%s(%.1fms)", path_name(uv.unwrap_path), uv.unwrap_ms);
            // Without a delta the rewrap is the sole main step and goes into main1; with one it
            // follows delta_unwrap in main2. The joining space below is printed only when both are
            // filled.
            std::snprintf(uv.add_delta ? main2 : main1, 64, "rewrap=%s(%.1fms)", path_name(uv.rewrap_path),
                          uv.rewrap_ms);
        } else if (uv.mode == 1) {
            std::snprintf(main1, sizeof main1, "unwrap=%s(%.1fms)", path_name(uv.unwrap_path), uv.unwrap_ms);
        }
        const struct {
            const char* name;
            double ms;
        } steps[] = {{"pack", uv.pack_ms},         {"atlas_map", uv.atlas_map_ms}, {"plate", uv.plate_ms},
                     {"lay_get", uv.lay_get_ms},   {"lay_chk", uv.lay_chk_ms},     {"lay_w2p", uv.lay_w2p_ms},
                     {"lay_argb", uv.lay_argb_ms}, {"fo_stat", uv.fo_stat_ms},     {"fo_atlas", uv.fo_atlas_ms},
                     {"delta", uv.delta_ms},       {"cov", uv.cov_ms},             {"add", uv.add_ms},
                     {"punch", uv.punch_ms},       {"wb", uv.wb_ms},               {"vk_wait", uv.vk_wait_ms},
                     {"clean_get", uv.clean_get_ms}};
        char list[320] = "";
        size_t used = 0;
        for (const auto& s : steps) {
            // Times under 0.05 ms would print as 0.0 and are left out. The negated comparison
            // drops NaN as well.
            if (!(s.ms >= 0.05) || used >= sizeof list) continue;
            const int n = std::snprintf(list + used, sizeof list - used, "%s%s=%.1f", used ? " " : "", s.name, s.ms);
            // The clamp keeps used inside list after a truncated write; otherwise the size passed
            // to the next snprintf would wrap round to a huge number.
            if (n > 0) used = std::min(sizeof list - 1, used + static_cast<size_t>(n));
        }
        std::snprintf(uv_part, sizeof uv_part, " uv[%s%s%s wanted_gpu=%d vulkan=%d%s%s%s%s%s]", main1,
                      (main1[0] && main2[0]) ? " " : "", main2, uv.wanted_gpu ? 1 : 0, uv.vulkan_built ? 1 : 0,
                      uv.add_delta ? " add_delta=1" : "", uv.analyze_blocked ? " analyze_block=1" : "",
                      used ? " |" : "", used ? " " : "", list);
    }
    char atlas_part[96] = "";
    if (uv.ran && uv.half_atlas)
        std::snprintf(atlas_part, sizeof atlas_part, " atlas=half:%dx%d deterministic=1", uv.atlas_w, uv.atlas_h);
    char out[1280];
    std::snprintf(out, sizeof out, "render: %dx%d total=%.1fms%s%s%s%s", width, height, total_ms, text, uv_part,
                  atlas_part, uv.shared_clean ? " clean=shared_source" : "");
    return out;
}

void RenderPerf::flush() {
    if (!active) return;
    // Cleared first, so a second flush of the same record logs nothing.
    active = false;
    watchdog_clear();
    const std::string l = line(static_cast<double>(now_ns() - start) / 1e6);
    hostweave::diag::write(hostweave::LogLevel::Info, l);
    // The pointer is loaded once into a local, so an observer removed by another thread between
    // the test and the call cannot turn into a null call.
    if (RenderLineObserver fn = g_timing_observer.load()) fn(l);
}

void kx2_capture_uvproj_once(const char* result, int mode, bool model_ready, bool has_record,
                             const UvProjectionReport* report, bool terminal) {
    // The first caller's values are the ones sent. Later calls are ignored even if their result,
    // mode or terminal flag differs.
    std::call_once(g_uvproj_event_once, [&] {
        hostweave::crash::Properties p = {{"result", result ? result : "unknown"},
                                          {"mode", std::to_string(mode)},
                                          {"vez_ready", flag(model_ready)},
                                          {"has_arb", flag(has_record)},
                                          {"terminal", flag(terminal)}};
        // A null report leaves these six properties out instead of sending them as zeros.
        if (report) {
            char ms[32];
            std::snprintf(ms, sizeof ms, "%.1f", report->unwrap_ms);
            p.push_back({"wanted_gpu", flag(report->wanted_gpu)});
            p.push_back({"vulkan_built", flag(report->vulkan_built)});
            p.push_back({"unwrap", path_name(report->unwrap_path)});
            p.push_back({"analyze_blocked", flag(report->analyze_blocked)});
            p.push_back({"unwrap_ms", ms});
            p.push_back({"ran", flag(report->ran)});
        }
        hostweave::crash::capture_event("kadrix2_uvproj", p);
    });
}

void kx2_capture_render_once(hostweave::RenderContext& ctx, int uvproj_mode, bool beauty, bool stabilize,
                             bool show_mesh) {
    std::call_once(g_render_event_once, [&] {
        hostweave::crash::capture_event("kadrix2_render", {{"uvproj", std::to_string(uvproj_mode)},
                                                           {"beauty", flag(beauty)},
                                                           {"stabilize", flag(stabilize)},
                                                           {"show_mesh", flag(show_mesh)},
                                                           {"premiere", flag(ctx.is_premiere())}});
    });
}

// Reads the current parameters and overwrites the same tag names on each call, so the tags
// describe the render stamped last.
void kx2_stamp_crash_context(hostweave::RenderContext& ctx, bool ortho_hint, bool model_ready, bool has_record) {
    using hostweave::crash::set_tag;
    // The limits 4, 9, 3 and 2 in the tests below repeat the lengths of these tables, so a new
    // name needs both changed. An index outside its table is tagged "?".
    static const char* const kSources[] = {"Dense_A1", "Sapiens_Only", "Sapiens_A1RGB", "V1_FLAME"};
    static const char* const kDisplay[] = {"Wireframe", "Vertices", "SegMap",  "Confidence", "Canonical",
                                           "CorrGate",  "Texture",  "DetLM",   "Zerirora"};
    static const char* const kUv[] = {"Off", "Unwrap", "Rewrap"};
    static const char* const kRebuild[] = {"Old_Way", "New_Way"};
    const int source = ctx.get_choice("corr_source");
    const int solver = ctx.get_choice("solver");
    const int uv = ctx.get_choice("uvproj_mode");
    const int rebuild = ctx.get_choice("pose_rebuild");
    const int display = ctx.get_choice("display_mode");
    set_tag("mesh_model", "VEZ");
    set_tag("tracking_source", source >= 0 && source < 4 ? kSources[source] : "?");
    set_tag("mesh_type", source == 3 ? "V1_FLAME" : "VEZ");
    // The equality and the hint are joined before the choice is made: either camera_model 1 or
    // ortho_hint alone gives "Orthographic".
    set_tag("camera", ctx.get_choice("camera_model") == 1 || ortho_hint ? "Orthographic" : "Perspective");
    // Unlike the table lookups, this has no "?" case: any value other than 0 or 1 is tagged
    // "RI2_B".
    set_tag("solver", solver == 0 ? "Rigid" : solver == 1 ? "Articulated" : "RI2_B");
    set_tag("uv_mode", uv >= 0 && uv < 3 ? kUv[uv] : "?");
    set_tag("pose_rebuild", rebuild >= 0 && rebuild < 2 ? kRebuild[rebuild] : "?");
    set_tag("display_mode", display >= 0 && display < 9 ? kDisplay[display] : "?");
    set_tag("show_mesh", flag(ctx.get_bool("show_mesh")));
    set_tag("beauty", flag(ctx.get_bool("beauty_enable")));
    set_tag("stabilize", flag(ctx.get_bool("stabilize_head")));
    set_tag("punch_out", flag(ctx.get_bool("uvproj_punch_alpha")));
    set_tag("zerirora", flag(ctx.get_bool("at_enable")));
    set_tag("vez_ready", flag(model_ready));
    set_tag("has_vez_arb", flag(has_record));
    const hostweave::ImageBuf out = ctx.output();
    char wh[48];
    std::snprintf(wh, sizeof wh, "%dx%d", out.width, out.height);
    set_tag("render_wh", wh);
}

}  // namespace kx2

void kx2_render_diag(const char* message) {
    if (message == nullptr || message[0] == '\0') return;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = kx2::g_last_diag_ms.load();
    // Messages inside the second are dropped, not queued. With one accepted at 5000 ms, another at
    // 5400 is lost and one at 6000 passes.
    if (now - last < 1000) return;
    // If two threads pass the time test together, only the one that swaps in its own time reports;
    // the other finds the value changed and drops its message.
    if (!kx2::g_last_diag_ms.compare_exchange_strong(last, now)) return;
    hostweave::diag::write(hostweave::LogLevel::Info, std::string("render: ") + message);
    kx2_report_diag("kadrix2_display", message);
    if (kx2::RenderLineObserver fn = kx2::g_diag_observer.load()) fn(message);
}
