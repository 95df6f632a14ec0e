/*
 * Gives an analysis pass frame-indexed access to one effect in After Effects: the layer's timing
 * and size, its source pixels and file paths, and the effect's keyframed parameters. The
 * constructor finds the layer, obtains an effect handle and works out the in point and frame
 * duration that later calls use to turn a frame index into a host time. Parameter reads go
 * straight to the host's streams, while writes and deletions are queued per parameter.
 * flush_writes commits the queues, deletions before new keys, and the destructor runs it before
 * releasing the effect handle. A read therefore does not see a queued write until a flush has
 * passed it to the host.
 */
#include "src/ae/ae_analysis_context.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "src/ae/ae_footage.h"
#include "src/ae/ae_keys.h"
#include "src/ae/ae_state.h"
#include "src/log.h"

namespace hostweave {
namespace ae {

namespace {

// The scale must not be zero; callers check it first. The cast avoids integer division, so value
// 36 with scale 24 gives 1.5 seconds.
double seconds_of(const A_Time& t) { return static_cast<double>(t.value) / t.scale; }

}  // namespace

// Fills in the layer facts step by step. Each host query that fails leaves its member as it was,
// and the early returns leave the remaining ones at their initial values, so the other methods
// test layer_, effect_handle_ or frame_duration_ before relying on them.
AEAnalysisContext::AEAnalysisContext(PF_InData* in_data)
    : in_(in_data), basic_(in_data != nullptr ? in_data->pica_basicP : nullptr) {
    if (in_ == nullptr) return;
    {
        SuiteRef<AEGP_PFInterfaceSuite1> pfi(basic_, kSuitePFInterface, kSuitePFInterfaceVersion);
        if (!pfi) return;
        pfi->AEGP_GetEffectLayer(in_->effect_ref, &layer_);
        // This effect reference belongs to the object. Stream reads and the flush go through it,
        // and the destructor disposes of it.
        pfi->AEGP_GetNewEffectForEffect(g_aegp_plugin_id, in_->effect_ref, &effect_handle_);
    }
    if (layer_ == nullptr) return;
    {
        SuiteRef<AEGP_LayerSuite8> layers(basic_, kSuiteLayer, kSuiteLayerVersion);
        if (layers) {
            A_Time t{0, 0};
            if (layers->AEGP_GetLayerDuration(layer_, AEGP_LTimeMode_CompTime, &t) == kErrNone && t.scale != 0) {
                layer_duration_ = seconds_of(t);
            }
            // Cleared so that the in point check cannot pick up the scale left by the duration
            // query.
            t = A_Time{0, 0};
            if (layers->AEGP_GetLayerInPoint(layer_, AEGP_LTimeMode_CompTime, &t) == kErrNone && t.scale != 0) {
                layer_in_point_ = seconds_of(t);
            }
        }
    }
    // Frame rate is ticks per second over ticks per frame: a time_scale of 30000 with a time_step
    // of 1001 gives about 29.97.
    if (in_->time_step > 0 && in_->time_scale != 0) {
        frame_rate_ = static_cast<double>(in_->time_scale) / in_->time_step;
        frame_duration_ = 1.0 / frame_rate_;
    }
    if (frame_duration_ > 0.0) {
        // Adding 0.5 before truncation rounds to the nearest frame, so 2 seconds at 24 fps gives
        // 48.5 and then 48. The range test comes before the cast because converting an
        // out-of-range double to int is undefined; a layer shorter than half a frame counts as 0
        // frames.
        const double n = layer_duration_ / frame_duration_ + 0.5;
        frame_count_ = n >= 1.0 && n < 2147483647.0 ? static_cast<int>(n) : 0;
    }
    // Undoes the preview downsampling to estimate the full size: 960 pixels at a factor of 1/2
    // becomes 960 / 0.5 = 1920. A zero denominator counts as factor 1, and a factor that is tiny,
    // zero or negative returns the size unchanged.
    auto scaled = [](int32_t size, const PF_RationalScale& f) {
        const double k = f.den == 0 ? 1.0 : static_cast<double>(f.num) / f.den;
        if (!(k > 1e-6)) return size;
        const double v = std::round(size / k);
        return v >= 1.0 && v < 1e9 ? static_cast<int>(v) : size;
    };
    // These sizes are the fallback; the source item's own dimensions replace them below when the
    // host reports both as positive.
    source_w_ = scaled(in_->width, in_->downsample_x);
    source_h_ = scaled(in_->height, in_->downsample_y);
    {
        SuiteRef<AEGP_ItemSuite9> items(basic_, kSuiteItem, kSuiteItemVersion);
        SuiteRef<AEGP_LayerSuite8> layers(basic_, kSuiteLayer, kSuiteLayerVersion);
        AEGP_ItemH item = nullptr;
        if (items && layers && layers->AEGP_GetLayerSourceItem(layer_, &item) == kErrNone && item != nullptr) {
            A_Ratio par{1, 1};
            if (items->AEGP_GetItemPixelAspectRatio(item, &par) == kErrNone && par.den != 0) {
                pixel_aspect_ = static_cast<double>(par.num) / par.den;
            }
            int32_t w = 0, h = 0;
            if (items->AEGP_GetItemDimensions(item, &w, &h) == kErrNone && w > 0 && h > 0) {
                source_w_ = w;
                source_h_ = h;
            }
        }
    }
    // The source item's ratio comes first, then the one from the in-data, then 1.0. Writing the
    // test as a negated comparison also catches NaN, so the final value is a positive number.
    if (!(pixel_aspect_ > 0.0) && in_->pixel_aspect_ratio.den != 0) {
        pixel_aspect_ = static_cast<double>(in_->pixel_aspect_ratio.num) / in_->pixel_aspect_ratio.den;
    }
    if (!(pixel_aspect_ > 0.0)) pixel_aspect_ = 1.0;
}

// The flush needs effect_handle_ to open streams, so it has to come before the handle is disposed
// of. Exceptions are caught here because one escaping a destructor would end the program; after a
// failure the handle is still released.
AEAnalysisContext::~AEAnalysisContext() {
    try {
        flush_writes();
    } catch (...) {
        diag::write(LogLevel::Error, "flush_writes: commit failed with an exception; remaining keys dropped");
    }
    if (effect_handle_ != nullptr) {
        SuiteRef<AEGP_EffectSuite4> effects(basic_, kSuiteEffect, kSuiteEffectVersion);
        if (effects) effects->AEGP_DisposeEffect(effect_handle_);
        effect_handle_ = nullptr;
    }
}

// Comp time in seconds of frame i. The fused multiply-add rounds once instead of twice; with an in
// point of 2 s at 24 fps, frame 48 lands at 4 s.
double AEAnalysisContext::frame_time(int i) { return std::fma(static_cast<double>(i), frame_duration_, layer_in_point_); }

// Comp time of a frame as a host time. Stream reads and key writes both use it, so a key written
// for a frame is looked up again at the same time.
A_Time AEAnalysisContext::frame_host_time(int frame) const {
    return host_time(layer_in_point_ + frame * frame_duration_, in_ != nullptr ? in_->time_scale : 1);
}

// Maps a frame to the layer's own time, which can differ from comp time when the layer is shifted
// or stretched. If the conversion fails or yields a zero scale, comp time is used instead. It
// reads in_ unchecked; callers test layer_ first, which the constructor sets only when in_ is not
// null.
A_Time AEAnalysisContext::layer_time_of(int frame) {
    const A_Time comp = host_time(frame_time(frame), in_->time_scale);
    SuiteRef<AEGP_LayerSuite8> layers(basic_, kSuiteLayer, kSuiteLayerVersion);
    A_Time t = comp;
    if (layers && layers->AEGP_ConvertCompToLayerTime(layer_, &comp, &t) != kErrNone) t = comp;
    return t.scale == 0 ? comp : t;
}

// Renders the layer as it looks just before this effect and returns it as tightly packed four-byte
// pixels, alpha first. SceneLinear asks for a 32-bit float render and the other transforms for an
// 8-bit one. On failure the result is a default SourceFrame, so callers should test ok before
// using the size or pixels.
SourceFrame AEAnalysisContext::get_source_frame(int i, SourceColorTransform t) {
    SourceFrame result;
    if (layer_ == nullptr || in_ == nullptr) return result;
    const A_Time layer_time = layer_time_of(i);
    SuiteRef<AEGP_LayerRenderOptionsSuite1> options(basic_, kSuiteLayerRenderOptions, kSuiteLayerRenderOptionsVersion);
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(basic_, kSuitePFInterface, kSuitePFInterfaceVersion);
    if (!options || !pfi) return result;
    // A separate effect reference is made for the render options and released straight after they
    // are created, whether or not that worked, so the early return below leaks nothing.
    AEGP_EffectRefH fresh = nullptr;
    if (pfi->AEGP_GetNewEffectForEffect(g_aegp_plugin_id, in_->effect_ref, &fresh) != kErrNone || fresh == nullptr) {
        return result;
    }
    AEGP_LayerRenderOptionsH opts = nullptr;
    const PF_Err made = options->AEGP_NewFromUpstreamOfEffect(g_aegp_plugin_id, fresh, &opts);
    {
        SuiteRef<AEGP_EffectSuite4> effects(basic_, kSuiteEffect, kSuiteEffectVersion);
        if (effects) effects->AEGP_DisposeEffect(fresh);
    }
    if (made != kErrNone || opts == nullptr) return result;
    const bool linear = t == SourceColorTransform::SceneLinear;
    // The host takes a 16-bit factor, so the setting is held to 1..32767 before narrowing; 0 or a
    // negative value means full resolution.
    const int16_t d = static_cast<int16_t>(std::min(std::max(1, source_downsample), 32767));
    options->AEGP_SetTime(opts, layer_time);
    options->AEGP_SetWorldType(opts, linear ? AEGP_WorldType_32 : AEGP_WorldType_8);
    options->AEGP_SetDownsampleFactor(opts, d, d);
    SuiteRef<AEGP_RenderSuite4> render(basic_, kSuiteRender, kSuiteRenderVersion);
    SuiteRef<AEGP_WorldSuite3> worlds(basic_, kSuiteWorld, kSuiteWorldVersion);
    AEGP_FrameReceiptH receipt = nullptr;
    if (render && worlds &&
        render->AEGP_RenderAndCheckoutLayerFrame(opts, nullptr, nullptr, &receipt) == kErrNone && receipt != nullptr) {
        AEGP_WorldH world = nullptr;
        int32_t w = 0, h = 0;
        uint64_t row_bytes = 0;
        // Rows in the host's buffer may be longer than the pixels they hold, so the copies step by
        // row_bytes. The last test makes sure that a row really holds w pixels, at 16 bytes each
        // for float or 4 for 8-bit.
        if (render->AEGP_GetReceiptWorld(receipt, &world) == kErrNone && world != nullptr &&
            worlds->AEGP_GetSize(world, &w, &h) == kErrNone && worlds->AEGP_GetRowBytes(world, &row_bytes) == kErrNone &&
            w > 0 && h > 0 && row_bytes >= static_cast<uint64_t>(w) * (linear ? 16u : 4u)) {
            const size_t width = static_cast<size_t>(w);
            if (linear) {
                float* base = nullptr;
                if (worlds->AEGP_GetBaseAddr32(world, &base) == kErrNone && base != nullptr) {
                    result.pixels.resize(width * static_cast<size_t>(h) * 4);
                    for (int32_t y = 0; y < h; ++y) {
                        const float* row = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(base) + y * row_bytes);
                        uint8_t* dst = result.pixels.data() + static_cast<size_t>(y) * width * 4;
                        for (size_t x = 0; x < width; ++x) {
                            // Alpha is coverage, not colour, so it is clamped and scaled without
                            // the transform: 0.5 becomes 127.5 + 0.5 = 128. With 0 as the first
                            // argument of max, a NaN alpha comes out as 0.
                            const float a = std::min(1.f, std::max(0.f, row[x * 4]));
                            dst[x * 4] = static_cast<uint8_t>(255.f * a + 0.5f);
                            for (int c = 1; c < 4; ++c) dst[x * 4 + c] = source_color_byte(row[x * 4 + c], t);
                        }
                    }
                    result.ok = true;
                }
            } else {
                PF_Pixel* base = nullptr;
                if (worlds->AEGP_GetBaseAddr8(world, &base) == kErrNone && base != nullptr) {
                    result.pixels.resize(width * static_cast<size_t>(h) * 4);
                    for (int32_t y = 0; y < h; ++y) {
                        std::memcpy(result.pixels.data() + static_cast<size_t>(y) * width * 4,
                                    reinterpret_cast<const uint8_t*>(base) + y * row_bytes, width * 4);
                    }
                    // An 8-bit channel has just 256 possible values, so the curve is worked out
                    // once per value and then looked up per pixel. The inner loop starts at 1 to
                    // leave alpha alone.
                    if (t == SourceColorTransform::LogC3) {
                        uint8_t table[256];
                        build_source_color_table(t, table);
                        for (size_t k = 0; k < result.pixels.size(); k += 4) {
                            for (int c = 1; c < 4; ++c) result.pixels[k + c] = table[result.pixels[k + c]];
                        }
                    }
                    result.ok = true;
                }
            }
            if (result.ok) {
                result.width = w;
                result.height = h;
            }
        }
        // The world's memory belongs to the receipt, so the frame is checked in only after the
        // pixels have been copied out.
        render->AEGP_CheckinFrame(receipt);
    }
    options->AEGP_Dispose(opts);
    if (!result.ok) result = SourceFrame{};
    return result;
}

// Finds the file behind frame i by turning layer time into a frame number and asking the footage
// for that file's path. Returns an empty string when the layer's source is not footage or a host
// call on the way fails.
std::string AEAnalysisContext::resolve_source_path(int i) {
    if (layer_ == nullptr || basic_ == nullptr || g_aegp_plugin_id == 0) return std::string();
    const A_Time lt = layer_time_of(i);
    int32_t k = 0;
    if (frame_rate_ > 0.0 && lt.scale != 0) {
        // Rounding absorbs small errors in the converted time: 1.5 s at 24 fps gives 36. A result
        // outside the int32 range falls back to 0 before the cast.
        const double q = std::round(frame_rate_ * static_cast<double>(lt.value) / lt.scale);
        k = q > -2147483648.0 && q < 2147483647.0 ? static_cast<int32_t>(q) : 0;
    }
    SuiteRef<AEGP_LayerSuite8> layers(basic_, kSuiteLayer, kSuiteLayerSourceVersion);
    SuiteRef<AEGP_ItemSuite9> items(basic_, kSuiteItem, kSuiteItemVersion);
    SuiteRef<AEGP_FootageSuite5> footage(basic_, kSuiteFootage, kSuiteFootageVersion);
    SuiteRef<AEGP_MemorySuite1> memory(basic_, kSuiteMemory, kSuiteMemoryVersion);
    if (!layers || !items || !footage || !memory) return std::string();
    AEGP_ItemH item = nullptr;
    int32_t type = 0;
    AEGP_FootageH foot = nullptr;
    if (layers->AEGP_GetLayerSourceItem(layer_, &item) != kErrNone || item == nullptr ||
        items->AEGP_GetItemType(item, &type) != kErrNone || type != AEGP_ItemType_FOOTAGE ||
        footage->AEGP_GetMainFootageFromItem(item, &foot) != kErrNone || foot == nullptr) {
        return std::string();
    }
    int32_t n = 0, per_frame = 0;
    if (footage->AEGP_GetFootageNumFiles(foot, &n, &per_frame) != kErrNone || n < 1) {
        diag::write(LogLevel::Error, "resolve_source_path: idx=" + std::to_string(i) +
                                         " AEGP_GetFootageNumFiles failed -- frame_num=" + std::to_string(k) +
                                         " sent to AEGP_GetFootagePath UNCLAMPED");
    } else {
        // File numbers run from 0 to n - 1. With 100 files an estimate of 120 becomes 99 and -3
        // becomes 0; footage made of a single file ends up at 0 whatever the frame.
        const int32_t clamped = std::min(std::max(k, 0), n - 1);
        if (clamped != k) {
            diag::write(LogLevel::Error, "resolve_source_path: idx=" + std::to_string(i) + " estimated frame_num=" +
                                             std::to_string(k) + " outside footage's 0.." + std::to_string(n - 1) +
                                             " -- clamped to " + std::to_string(clamped) +
                                             " (would otherwise have asked AE for a file that doesn't exist)");
            k = clamped;
        }
    }
    AEGP_MemHandle mem = nullptr;
    if (footage->AEGP_GetFootagePath(g_aegp_plugin_id, foot, k, 0, &mem) != kErrNone || mem == nullptr) {
        return std::string();
    }
    return take_utf16_path(*memory.get(), mem);
}

// For log output: the path or a failure marker, followed by the index, as in "<resolve failed>
// [idx=7]".
std::string AEAnalysisContext::debug_resolve_source_path(int i) {
    std::string path = resolve_source_path(i);
    if (path.empty()) path = "<resolve failed>";
    char buf[160];
    std::snprintf(buf, sizeof(buf), " [idx=%d]", i);
    return path + buf;
}

// Index of the frame under the comp's current time, or -1 if that time lies outside the layer or
// the host cannot supply it.
int AEAnalysisContext::current_frame_index() {
    if (layer_ == nullptr || !(frame_duration_ > 0.0)) return -1;
    SuiteRef<AEGP_LayerSuite8> layers(basic_, kSuiteLayer, kSuiteLayerVersion);
    SuiteRef<AEGP_CompSuite11> comps(basic_, kSuiteComp, kSuiteCompVersion);
    SuiteRef<AEGP_ItemSuite9> items(basic_, kSuiteItem, kSuiteItemVersion);
    if (!layers || !comps || !items) return -1;
    AEGP_CompH comp = nullptr;
    AEGP_ItemH item = nullptr;
    A_Time now{0, 0};
    if (layers->AEGP_GetLayerParentComp(layer_, &comp) != kErrNone || comp == nullptr) return -1;
    if (comps->AEGP_GetItemFromComp(comp, &item) != kErrNone || item == nullptr) return -1;
    if (items->AEGP_GetItemCurrentTime(item, &now) != kErrNone || now.scale == 0) return -1;
    // Counted from the layer's in point: at 25 fps with the in point at 2 s, a current time of 3 s
    // gives 25. The negated range test below also turns NaN into -1.
    const double q = std::round((seconds_of(now) - layer_in_point_) / frame_duration_);
    if (!(q >= 0.0 && q < frame_count_)) return -1;
    return static_cast<int>(q);
}

// Queues one key for the next flush. Writing the same parameter and frame again replaces the
// queued value, and a non-finite value is logged and leaves the queue as it was.
void AEAnalysisContext::write_float(const std::string& id, int frame, double v) {
    if (!std::isfinite(v)) {
        diag::write(LogLevel::Error, "write_float: dropping non-finite value for '" + id + "' at frame " + std::to_string(frame));
        return;
    }
    pending_floats_[id][frame] = v;
}

// Both coordinates must be finite; one bad coordinate drops the whole point.
void AEAnalysisContext::write_point2d(const std::string& id, int frame, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
        diag::write(LogLevel::Error, "write_point2d: dropping non-finite value for '" + id + "' at frame " + std::to_string(frame));
        return;
    }
    pending_points_[id][frame] = {x, y};
}

// Copies the bytes into the queue, so the caller may free its buffer on return. Host handles are
// not made until the flush.
void AEAnalysisContext::write_arbitrary(const std::string& id, int frame, const void* bytes, size_t n) {
    std::vector<uint8_t>& v = pending_arbs_[id][frame];
    v.resize(n);
    if (n > 0 && bytes != nullptr) std::memcpy(v.data(), bytes, n);
}

// Queues an inclusive frame range, with its ends accepted in either order. Having an entry here
// also changes how the flush writes this parameter: keys outside the queued ranges are then kept.
void AEAnalysisContext::delete_keys(const std::string& id, int from, int to) {
    pending_deletes_[id].emplace_back(std::min(from, to), std::max(from, to));
}

// Shared path for the typed readers: opens the parameter's stream, fetches the value at the frame
// and hands it to copy. The value is disposed of as soon as copy returns, so copy must take what
// it needs and keep no pointer into it. The result is whatever copy answers, or false if an
// earlier step fails.
template <class Copy>
bool AEAnalysisContext::read_stream(const std::string& id, int frame, Copy&& copy) {
    if (effect_handle_ == nullptr) return false;
    SuiteRef<AEGP_StreamSuite5> streams(basic_, kSuiteStream, kSuiteStreamVersion);
    const int32_t index = param_host_index(id);
    if (!streams || index < 0) return false;
    AEGP_StreamRefH stream = nullptr;
    streams->AEGP_GetNewEffectStreamByIndex(g_aegp_plugin_id, effect_handle_, index, &stream);
    if (stream == nullptr) return false;
    const A_Time t = frame_host_time(frame);
    AEGP_StreamValue2 value{};
    bool ok = false;
    // The 1 asks for the value before expressions are applied, so what is read is the keyframed
    // value itself.
    if (streams->AEGP_GetNewStreamValue(g_aegp_plugin_id, stream, AEGP_LTimeMode_CompTime, &t, 1, &value) == kErrNone) {
        ok = copy(value);
        streams->AEGP_DisposeStreamValue(&value);
    }
    streams->AEGP_DisposeStream(stream);
    return ok;
}

// Leaves v untouched when it returns false.
bool AEAnalysisContext::read_float(const std::string& id, int frame, double& v) {
    return read_stream(id, frame, [&](const AEGP_StreamValue2& value) {
        v = value.val.one_d;
        return true;
    });
}

bool AEAnalysisContext::read_point2d(const std::string& id, int frame, double& x, double& y) {
    return read_stream(id, frame, [&](const AEGP_StreamValue2& value) {
        x = value.val.two_d.x;
        y = value.val.two_d.y;
        return true;
    });
}

// The value holds a host handle, which must be locked while its bytes are copied and unlocked
// afterwards. An empty handle counts as a failure, and out keeps its old contents in the failure
// cases.
bool AEAnalysisContext::read_arbitrary(const std::string& id, int frame, std::vector<uint8_t>& out) {
    return read_stream(id, frame, [&](const AEGP_StreamValue2& value) {
        const PF_UtilCallbacks* u = handle_callbacks(in_);
        PF_Handle h = value.val.arbH;
        if (h == nullptr || u == nullptr) return false;
        const uint64_t n = u->host_get_handle_size(h);
        if (n == 0) return false;
        const void* p = u->host_lock_handle(h);
        if (p == nullptr) return false;
        out.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        u->host_unlock_handle(h);
        return true;
    });
}

// Commits the queues to the host: waits briefly for running renders, deletes keys in the queued
// ranges, then writes floats, points and arbitrary data in turn. Without an effect handle it
// returns at once and nothing is committed.
void AEAnalysisContext::flush_writes() {
    if (effect_handle_ == nullptr) return;
    size_t f = 0, pts = 0, a = 0;
    for (const auto& e : pending_floats_) f += e.second.size();
    for (const auto& e : pending_points_) pts += e.second.size();
    for (const auto& e : pending_arbs_) a += e.second.size();
    // Counts queued keys, not deletions. A flush that just deletes skips the wait and the log
    // lines but still does its work below.
    const bool any = f + pts + a > 0;
    using Clock = std::chrono::steady_clock;
    if (any) {
        const auto start = Clock::now();
        int32_t last = 0;
        for (;;) {
            const int32_t n = g_active_renders.load();
            if (n <= 0) break;
            // Logged when the count changes, not on each pass, since this loop spins quickly:
            // counts of 3, 3, 2 give two lines.
            if (n != last) diag::write(LogLevel::Info, "flush_writes: waiting for " + std::to_string(n) + " in-flight render(s)");
            last = n;
            // The wait is bounded at 1.001 seconds so that a render which does not finish cannot
            // hang the flush; the commit then goes ahead regardless.
            if (Clock::now() - start >= std::chrono::nanoseconds(1001000000)) {
                diag::write(LogLevel::Info, "flush_writes: render wait timed out, proceeding");
                break;
            }
            sched_yield();
        }
        diag::write(LogLevel::Info, "flush_writes: begin (" + std::to_string(f) + " float, " + std::to_string(pts) +
                                        " point, " + std::to_string(a) + " arb keyframes)");
    }
    const auto commit_start = Clock::now();
    {
        SuiteRef<AEGP_StreamSuite5> streams(basic_, kSuiteStream, kSuiteStreamVersion);
        SuiteRef<AEGP_KeyframeSuite4> keys(basic_, kSuiteKeyframe, kSuiteKeyframeVersion);
        if (streams && keys) {
            auto open = [&](const std::string& id) -> AEGP_StreamRefH {
                const int32_t index = param_host_index(id);
                if (index < 0) return nullptr;
                AEGP_StreamRefH s = nullptr;
                streams->AEGP_GetNewEffectStreamByIndex(g_aegp_plugin_id, effect_handle_, index, &s);
                return s;
            };
            // Half a frame of slack on each side, because key times are rounded to the host's time
            // scale. Deleting frames 10 to 20 thus matches keys from 9.5 to 20.5 frames after the
            // in point.
            const double h = 0.5 * frame_duration_;
            for (const auto& e : pending_deletes_) {
                AEGP_StreamRefH s = open(e.first);
                if (s == nullptr) continue;
                int32_t n = 0;
                keys->AEGP_GetStreamNumKFs(s, &n);
                // Runs from the last key down: deleting key k renumbers the keys after it, which
                // have already been visited, and leaves the lower indices valid.
                for (int32_t k = n - 1; k >= 0; --k) {
                    A_Time t{0, 0};
                    if (keys->AEGP_GetKeyframeTime(s, k, AEGP_LTimeMode_CompTime, &t) != kErrNone || t.scale == 0) continue;
                    const double sec = seconds_of(t);
                    for (const auto& r : e.second) {
                        if (layer_in_point_ + r.first * frame_duration_ - h <= sec &&
                            sec <= layer_in_point_ + r.second * frame_duration_ + h) {
                            keys->AEGP_DeleteKeyframe(s, k);
                            // Ranges may overlap. Without this break a second match would delete
                            // whatever key had moved into index k.
                            break;
                        }
                    }
                }
                streams->AEGP_DisposeStream(s);
            }
            // One add-keyframes batch per parameter; set(value, frame) fills
            // the stream value of one key and answers false to skip it. The
            // old keys stay until the new ones are in.
            auto write_track = [&](const std::string& id, const auto& frames, auto&& set) {
                AEGP_StreamRefH s = open(id);
                if (s == nullptr) return;
                std::vector<NewKey> batch;
                batch.reserve(frames.size());
                for (const auto& fr : frames) {
                    AEGP_StreamValue2 value{};
                    if (set(value, fr.second)) batch.push_back(NewKey{frame_host_time(fr.first), value});
                }
                // When ranges were queued for this parameter, the loop above has already removed
                // the keys that should go, so the rest must survive. Otherwise the new batch
                // replaces the whole track.
                const bool remove_old = pending_deletes_.find(id) == pending_deletes_.end();
                // An empty batch is not worth a warning, since there was nothing for the host to
                // take.
                if (replace_stream_keys(*keys.get(), s, batch, remove_old) < 0 && !batch.empty()) {
                    diag::write(LogLevel::Warn, "flush_writes: the host took no key for " + id + "; earlier keys kept");
                }
                streams->AEGP_DisposeStream(s);
            };
            for (const auto& e : pending_floats_) {
                write_track(e.first, e.second, [](AEGP_StreamValue2& v, double x) {
                    v.val.one_d = x;
                    return true;
                });
            }
            for (const auto& e : pending_points_) {
                write_track(e.first, e.second, [](AEGP_StreamValue2& v, const std::pair<double, double>& p) {
                    v.val.two_d.x = p.first;
                    v.val.two_d.y = p.second;
                    return true;
                });
            }
            // The host copies a key's value (through the effect's arbitrary
            // data copy), so the handles made for the new keys stay ours and
            // go once the keys are in.
            const PF_UtilCallbacks* u = pending_arbs_.empty() ? nullptr : handle_callbacks(in_, true);
            std::vector<PF_Handle> made;
            for (const auto& e : pending_arbs_) {
                write_track(e.first, e.second, [&](AEGP_StreamValue2& v, const std::vector<uint8_t>& bytes) {
                    // Without callbacks each value is skipped and no handle is made. The disposal
                    // loop below relies on this: it dereferences u only when made has entries,
                    // which means u was not null.
                    if (u == nullptr) return false;
                    PF_Handle hnd = u->host_new_handle(bytes.size());
                    if (hnd == nullptr) return false;
                    made.push_back(hnd);
                    if (void* p = u->host_lock_handle(hnd)) {
                        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
                        u->host_unlock_handle(hnd);
                    }
                    v.val.arbH = hnd;
                    return true;
                });
                for (PF_Handle h : made)
                    if (u->host_dispose_handle != nullptr) u->host_dispose_handle(h);
                // Emptied after each parameter so that the next round does not dispose of the same
                // handles again.
                made.clear();
            }
        }
    }
    if (any) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - commit_start).count();
        diag::write(LogLevel::Info, "flush_writes: done in " + std::to_string(ns / 1000000) + " ms");
    }
    // Reports completion even when nothing was queued.
    if (progress_hook) progress_hook(1.0);
}

}  // namespace ae
}  // namespace hostweave
