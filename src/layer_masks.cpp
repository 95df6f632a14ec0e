/*
 * Turns polygon outlines into an 8-bit coverage plane and into a fingerprint that shows when they
 * changed. An installed capture function fills a PerSourceMaskSet, which the hash and the
 * rasteriser then only read. The rasteriser samples one outline at a time into a work plane,
 * feathers it, scales it by opacity and folds it into the result, so the order of the masks
 * matters. The hook table is the only state shared between calls, and a mutex guards it.
 */
#include "src/layer_masks.h"
#include "src/process_objects.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace devedu {

namespace {

hostweave::ProcessObject<std::mutex> g_hooks_mutex;  // given back at unload
std::mutex& hooks_mutex() { return g_hooks_mutex.get(); }
MaskCaptureHooks g_hooks;

// Returns a copy, so the lock is already released when a caller runs a hook. A slow capture, or
// one that calls back in here, therefore holds nobody up.
MaskCaptureHooks hooks() {
    std::lock_guard<std::mutex> lock(hooks_mutex());
    return g_hooks;
}

// FNV-1a steps taken over whole 32-bit words instead of bytes, so the order of the words counts. A
// rounded value keeps its low 32 bits, and negatives wrap: -1 becomes 0xffffffff.
struct Fnv {
    uint32_t h = 2166136261u;
    void word(uint32_t w) { h = (h ^ w) * 16777619u; }
    void rounded(double v) { word(static_cast<uint32_t>(static_cast<uint64_t>(std::llround(v)))); }
};

// Even-odd test: each edge that crosses the height py to the right of px flips the answer. The
// strict > on both ends counts a vertex shared by two edges once and keeps horizontal edges away
// from the division. The caller must make sure that xs and ys hold at least count values.
bool inside(const MaskOutlineSnapshot& m, float px, float py) {
    bool in = false;
    const int n = m.count;
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const float xi = m.xs[static_cast<size_t>(i)], yi = m.ys[static_cast<size_t>(i)];
        const float xj = m.xs[static_cast<size_t>(j)], yj = m.ys[static_cast<size_t>(j)];
        if ((yi > py) != (yj > py) && px < xi + (py - yi) * (xj - xi) / (yj - yi + 1e-12f)) in = !in;
    }
    return in;
}

// One direction of a box blur over `count` values `step` apart.
void blur_line(const uint8_t* src, uint8_t* dst, int count, int step, int r) {
    // The sum always covers src[lo..hi], a window cut off at both ends of the line and divided by
    // its real length, so the borders do not darken. With r = 1 the values 0, 90, 30 give 90/2 =
    // 45, 120/3 = 40 and 120/2 = 60. Values leaving the window are read again from src, so dst
    // must be a different buffer.
    int sum = 0;
    int lo = 0, hi = std::min(r, count - 1);
    for (int k = lo; k <= hi; ++k) sum += src[static_cast<ptrdiff_t>(k) * step];
    for (int x = 0; x < count; ++x) {
        dst[static_cast<ptrdiff_t>(x) * step] = static_cast<uint8_t>(sum / (hi - lo + 1));
        const int next_hi = x + 1 + r, next_lo = x + 1 - r;
        if (next_hi < count) {
            sum += src[static_cast<ptrdiff_t>(next_hi) * step];
            hi = next_hi;
        }
        if (next_lo > 0) {
            sum -= src[static_cast<ptrdiff_t>(next_lo - 1) * step];
            lo = next_lo;
        }
    }
}

}  // namespace

void set_mask_capture_hooks(const MaskCaptureHooks& h) {
    std::lock_guard<std::mutex> lock(hooks_mutex());
    g_hooks = h;
}

bool mask_capture_installed() { return hooks().effect_layer != nullptr; }

bool AEExtractEffectLayerMasks(void* host_in, double seconds, PerSourceMaskSet& set) {
    // One copy serves both the null test and the call, so a concurrent change of the hooks cannot
    // come between them.
    const MaskCaptureHooks h = hooks();
    return h.effect_layer != nullptr && host_in != nullptr && h.effect_layer(host_in, seconds, set);
}

bool AEExtractLayerMasks(void* host_in, int param_index, int source_id, double seconds, PerSourceMaskSet& set) {
    const MaskCaptureHooks h = hooks();
    return h.layer_param != nullptr && host_in != nullptr && h.layer_param(host_in, param_index, source_id, seconds, set);
}

void flatten_segment(const double p0[2], const double p1[2], const double p2[2], const double p3[2],
                     std::vector<float>& xs, std::vector<float>& ys) {
    // Stopping at 7/8 leaves the end point to the next segment, whose first sample it is, so a
    // chain of segments has no doubled vertices. At k = 4 the weights are 0.125, 0.375, 0.375 and
    // 0.125.
    for (int k = 0; k < 8; ++k) {
        const double t = k / 8.0, u = 1.0 - t;
        const double a = u * u * u, b = 3 * t * u * u, c = 3 * t * t * u, d = t * t * t;
        xs.push_back(static_cast<float>(a * p0[0] + b * p1[0] + c * p2[0] + d * p3[0]));
        ys.push_back(static_cast<float>(a * p0[1] + b * p1[1] + c * p2[1] + d * p3[1]));
    }
}

uint32_t hashPerSourceMaskSet(const PerSourceMaskSet& set) {
    if (set.masks.empty()) return 0;
    Fnv f;
    f.word(static_cast<uint32_t>(set.width));
    f.word(static_cast<uint32_t>(set.height));
    f.word(static_cast<uint32_t>(set.source_id));
    for (const MaskOutlineSnapshot& m : set.masks) {
        f.word(static_cast<uint32_t>(m.mode));
        f.word(static_cast<uint32_t>(m.inverted));
        // Opacity is compared in steps of 1/16000: 0.5 gives 500 * 16 = 8000.
        f.rounded(static_cast<double>(1000.f * m.opacity) * 16.0);
        f.rounded(static_cast<double>(m.feather) * 16.0);
        f.rounded(static_cast<double>(m.expansion) * 16.0);
        f.word(static_cast<uint32_t>(m.count));
        // The count is hashed as given, but the loop is bounded by the shorter array and treats a
        // negative count as zero, so an inconsistent snapshot is not read past its end.
        const size_t n = std::min({static_cast<size_t>(std::max(m.count, 0)), m.xs.size(), m.ys.size()});
        for (size_t i = 0; i < n; ++i) {
            f.rounded(static_cast<double>(m.xs[i]) * 16.0);
            f.rounded(static_cast<double>(m.ys[i]) * 16.0);
        }
    }
    return f.h;
}

// Each pass goes across into tmp and down back into plane, so the result ends in plane whatever
// the number of passes. When one radius is below 1, a plain copy takes the place of that direction
// to keep this exchange intact. Repeated box passes approach a Gaussian.
void BoxBlurAlpha(uint8_t* plane, int width, int height, int rx, int ry, int passes) {
    if (plane == nullptr || width < 2 || height < 2 || (rx < 1 && ry < 1)) return;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint8_t> tmp(n);
    for (int p = 0; p < passes; ++p) {
        if (rx >= 1) {
            for (int y = 0; y < height; ++y) {
                const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width);
                blur_line(plane + row, tmp.data() + row, width, 1, rx);
            }
        } else {
            std::copy(plane, plane + n, tmp.begin());
        }
        if (ry >= 1) {
            for (int x = 0; x < width; ++x) blur_line(tmp.data() + x, plane + x, height, width, ry);
        } else {
            std::copy(tmp.begin(), tmp.end(), plane);
        }
    }
}

void BuildPerSourceMaskRaster(const PerSourceMaskSet& set, int width, int height, PerSourceMaskRaster& raster,
                              float scale_x, float scale_y) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    raster.source_id = set.source_id;
    raster.width = width;
    raster.height = height;
    // Cleared before the early return, so a set without masks still yields a blank plane of the
    // requested size.
    raster.alpha.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    if (set.masks.empty() || set.width < 1 || set.height < 1 || width == 0 || height == 0) return;
    // Outlines are in source pixels; fx and fy are the source pixels per raster pixel.
    const float fx = static_cast<float>(set.width) / static_cast<float>(width);
    const float fy = static_cast<float>(set.height) / static_cast<float>(height);
    // The floor of 0.01 keeps the feather division below away from zero. A 1920 wide source on a
    // 960 wide raster at scale 1 gives dx = 2, so a feather of 10 becomes a radius of 5.
    const float dx = fx * std::max(std::fabs(scale_x), 0.01f);
    const float dy = fy * std::max(std::fabs(scale_y), 0.01f);
    std::vector<uint8_t> work(raster.alpha.size());
    bool first = true;
    for (const MaskOutlineSnapshot& m : set.masks) {
        // A skipped mask leaves first set, so the next usable one still counts as the first.
        if (m.mode == 0 || m.count < 3 || m.xs.size() < static_cast<size_t>(m.count) ||
            m.ys.size() < static_cast<size_t>(m.count)) {
            continue;
        }
        std::fill(work.begin(), work.end(), 0);
        const bool inv = m.inverted != 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                int hits = 0;
                // Four samples at the quarter points of the pixel give the coverages 0, 63, 127,
                // 191 and 255. Inversion flips each sample, so it takes effect before feathering
                // and opacity.
                for (int s = 0; s < 4; ++s) {
                    const float px = fx * (static_cast<float>(x) + ((s & 1) ? 0.75f : 0.25f));
                    const float py = fy * (static_cast<float>(y) + ((s & 2) ? 0.75f : 0.25f));
                    if (inside(m, px, py) != inv) ++hits;
                }
                work[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                    static_cast<uint8_t>((hits * 255) >> 2);
            }
        }
        if (m.feather > 0.5f) {
            const int rx = static_cast<int>(m.feather / dx + 0.5f);
            const int ry = static_cast<int>(m.feather / dy + 0.5f);
            if (rx > 0 || ry > 0) BoxBlurAlpha(work.data(), width, height, rx, ry, 3);
        }
        if (m.opacity < 0.999f) {
            const float op = std::min(std::max(m.opacity, 0.f), 1.f);
            // Opacity 0.5 gives o = 128, which turns full coverage of 255 into 128.
            const int o = static_cast<int>(255.f * op + 0.5f);
            for (uint8_t& v : work) v = static_cast<uint8_t>((v * o) / 255);
        }
        for (size_t i = 0; i < work.size(); ++i) {
            uint8_t& d = raster.alpha[i];
            const uint8_t s = work[i];
            // The plane starts at zero, where a subtraction would have nothing to remove, so a
            // leading subtract mask cuts from full coverage instead.
            if (first && m.mode == 2) {
                d = static_cast<uint8_t>(255 - s);
                continue;
            }
            switch (m.mode) {
            case 1:
            case 4: d = std::max(d, s); break;
            // Scales what is there by the uncovered share: d = 200 with s = 51 gives 200 * 204 /
            // 255 = 160.
            case 2: d = static_cast<uint8_t>(d * (255 - s) / 255); break;
            case 3:
            case 5: d = std::min(d, s); break;
            case 6: d = static_cast<uint8_t>(std::abs(d - s)); break;
            default: break;
            }
        }
        first = false;
    }
}

}  // namespace devedu
