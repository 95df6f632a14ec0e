// The cropped zone retouch against the way it first handed its rows back,
// kept here as the reference: the zone's rectangle cut out of the frame and
// its masks, the retouch run over the whole cut, and every row of the cut
// copied back. The retouch now hands back only the rows it changes, split
// between the threads; the frame must come out with the same bytes, for
// odd sizes, rectangles clipped by each edge of the frame, every control
// that changes what is written, and any thread count. One set of kept
// buffers serves every case in turn (larger rectangles before smaller), so
// that a case reading what an earlier one left there shows as a difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "beauty/beauty_config.h"
#include "beauty/beauty_zones.h"
#include "beauty/single_zone.h"
#include "beauty/zone_crop.h"
#include "beauty_test_head.h"
#include "src/parallel_range.h"

namespace zone_crop_rows {
namespace {

// The rectangle (exclusive ends) the crop works on, as process_zone_cropped grows it.
void crop_rect(const int box[4], int margin, int width, int height, int rect[4]) {
    rect[0] = std::max(0, box[0] - margin);
    rect[1] = std::max(0, box[1] - margin);
    rect[2] = std::min(width, box[2] + margin + 1);
    rect[3] = std::min(height, box[3] + margin + 1);
}

kx2::ZoneMask cut(const kx2::ZoneMask& m, const int rect[4]) {
    kx2::ZoneMask out;
    out.width = rect[2] - rect[0];
    out.height = rect[3] - rect[1];
    out.data.resize(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.data.data() + static_cast<size_t>(y) * out.width,
                    m.data.data() + static_cast<size_t>(rect[1] + y) * m.width + rect[0], sizeof(float) * out.width);
    return out;
}

// The retouch of one zone as first written: the whole cut retouched, then
// every row of it copied back into the frame.
void reference_zone(std::vector<float>& frame, const kx2::ZoneMask& zone_mask, const int box[4],
                    const kx2::ZoneMask* exclusion, const kx2::BeautyZoneConfig& zone, int width, int height,
                    const kx2::BeautyGlobalConfig& global, const kx2::ZoneMask* post) {
    int rect[4];
    crop_rect(box, kx2::zone_reach(zone), width, height, rect);
    const int cw = rect[2] - rect[0], ch = rect[3] - rect[1];
    std::vector<float> part(4 * static_cast<size_t>(cw) * ch);
    for (int y = 0; y < ch; ++y)
        std::memcpy(part.data() + 4 * static_cast<size_t>(y) * cw,
                    frame.data() + 4 * (static_cast<size_t>(rect[1] + y) * width + rect[0]), 4 * sizeof(float) * cw);
    const kx2::ZoneMask z = cut(zone_mask, rect);
    kx2::ZoneMask ex, pm;
    if (exclusion != nullptr) ex = cut(*exclusion, rect);
    if (post != nullptr) pm = cut(*post, rect);
    kx2::BeautyScratch fresh;
    kx2::process_single_zone(part.data(), part.data(), z, exclusion != nullptr ? &ex : nullptr, zone, cw, ch, &global,
                             &fresh, post != nullptr ? &pm : nullptr);
    for (int y = 0; y < ch; ++y)
        std::memcpy(frame.data() + 4 * (static_cast<size_t>(rect[1] + y) * width + rect[0]),
                    part.data() + 4 * static_cast<size_t>(y) * cw, 4 * sizeof(float) * cw);
}

// A soft ellipse filling the box {x0, y0, x1, y1} (inclusive): above 0
// inside it only.
kx2::ZoneMask ellipse(int width, int height, const int box[4]) {
    kx2::ZoneMask m;
    m.width = width;
    m.height = height;
    m.data.assign(static_cast<size_t>(width) * height, 0.f);
    const float cx = 0.5f * (box[0] + box[2]), cy = 0.5f * (box[1] + box[3]);
    const float rx = 0.5f * (box[2] - box[0]) + 0.5f, ry = 0.5f * (box[3] - box[1]) + 0.5f;
    for (int y = std::max(0, box[1]); y <= std::min(height - 1, box[3]); ++y)
        for (int x = std::max(0, box[0]); x <= std::min(width - 1, box[2]); ++x) {
            const float dx = (x - cx) / rx, dy = (y - cy) / ry;
            m.data[static_cast<size_t>(y) * width + x] = std::max(0.f, 1.f - dx * dx - dy * dy);
        }
    return m;
}

// A band of soft values across the frame's middle rows (the exclusion and
// post masks).
kx2::ZoneMask band(int width, int height, float level) {
    kx2::ZoneMask m;
    m.width = width;
    m.height = height;
    m.data.assign(static_cast<size_t>(width) * height, 0.f);
    for (int y = height / 3; y < height / 2; ++y)
        for (int x = 0; x < width; ++x) m.data[static_cast<size_t>(y) * width + x] = level * (x % 5) / 4.f;
    return m;
}

void keyed(kx2::BeautyZoneConfig& z) {
    z.enabled = true;
    z.keyer_dark = {150, 100, 80};
    z.keyer_light = {255, 200, 170};
    z.hue_tol = z.sat_tol = z.light_tol = 60.f;
}

struct Case {
    const char* name;
    int width, height;
    int box[4];
    void (*set)(kx2::BeautyZoneConfig& z);
};

// Larger rectangles first: the kept buffers then hold an earlier case's
// values wherever a later, smaller case could wrongly read them.
const Case kCases[] = {
    {"defaults_inside", 211, 157, {61, 47, 140, 110}, [](kx2::BeautyZoneConfig& z) {
         keyed(z), z.smoothing = 5.f, z.skin_detail = 80.f, z.keyer_blur = 3.f, z.grain_preserve = 30.f;
         z.grain_size = 1.5f, z.mask_blur = 5.f;
     }},
    {"contrast_shine_choke_at_top_left", 173, 131, {0, 0, 70, 52}, [](kx2::BeautyZoneConfig& z) {
         keyed(z), z.smoothing = 4.f, z.contrast = 40.f, z.shine = 50.f, z.mask_choke = -30.f, z.mask_blur = 2.5f;
     }},
    {"colour_and_remove_at_bottom_right", 149, 97, {90, 60, 148, 96}, [](kx2::BeautyZoneConfig& z) {
         keyed(z), z.smoothing = 3.f, z.hue_shift = 10.f, z.light_shift = -5.f, z.remove1 = {200, 120, 100};
         z.remove1_hue_tol = z.remove1_sat_tol = z.remove1_light_tol = 20.f, z.keyer_blur = 2.f;
     }},
    {"thin_zone_rows", 127, 95, {20, 44, 100, 47}, [](kx2::BeautyZoneConfig& z) {
         keyed(z), z.smoothing = 6.f, z.skin_detail = 60.f, z.grain_preserve = 50.f, z.grain_size = 2.f;
     }},
    {"mask_shown", 97, 61, {30, 20, 60, 40}, [](kx2::BeautyZoneConfig& z) {
         keyed(z), z.smoothing = 4.f, z.mask_blur = 3.f, z.mask_shown = true;
     }},
    {"one_row", 65, 33, {10, 16, 50, 16}, [](kx2::BeautyZoneConfig& z) {
         keyed(z), z.smoothing = 2.f, z.keyer_blur = 1.f;
     }},
};

TEST(ZoneCropRows, SameBytesAsTheWholeCutCopiedBack) {
    kx2::BeautyGlobalConfig global;
    global.enable = true;
    kx2::ZoneCropScratch kept;
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            kx2::BeautyZoneConfig zones[kx2::kBeautyZoneCount];
            kx2::set_skin_scale(zones, c.width, c.height, 1.f);
            kx2::BeautyZoneConfig& zone = zones[0];
            c.set(zone);
            const kx2::ZoneMask mask = ellipse(c.width, c.height, c.box);
            int box[4];
            ASSERT_TRUE(kx2::mask_box(mask, box));
            const kx2::ZoneMask exclusion = band(c.width, c.height, 0.5f), post = band(c.width, c.height, 0.25f);
            const std::vector<float> source = kx2test::noisy_skin(c.width, c.height, 0.05f, 5);
            std::vector<float> expect = source, got = source;
            reference_zone(expect, mask, box, &exclusion, zone, c.width, c.height, global, &post);
            hostweave::SetParallelRangeLimit(threads);
            kx2::process_zone_cropped(got.data(), mask, box, &exclusion, zone, c.width, c.height, global, kept, &post);
            hostweave::SetParallelRangeLimit(0);
            ASSERT_EQ(got.size(), expect.size());
            size_t differ = 0, changed = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                if (std::memcmp(&got[i], &expect[i], sizeof(float)) != 0) ++differ;
                if (expect[i] != source[i]) ++changed;
            }
            EXPECT_EQ(differ, 0u);
            EXPECT_GT(changed, 0u);  // the case retouches something
        }
    }
}

// A zone's mask read from the window it was drawn into against the same
// mask copied into a frame-sized plane first: the frame must come out with
// the same bytes. The window reaches past the box on every side the frame
// allows and holds other values there, which the mask does not have; the
// box is the tight one and also one a few empty rows and columns wider, as
// the drawing's box of a triangle's pixels can be.
TEST(ZoneCropRows, SameBytesFromTheZoneWindowAsFromAFrameMask) {
    kx2::BeautyGlobalConfig global;
    global.enable = true;
    kx2::ZoneCropScratch kept, reference_kept;
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        for (const Case& c : kCases) {
            for (int loose : {0, 3}) {
                SCOPED_TRACE(std::string(c.name) + ", box grown by " + std::to_string(loose) + ", " +
                             std::to_string(threads) + " threads");
                kx2::BeautyZoneConfig zones[kx2::kBeautyZoneCount];
                kx2::set_skin_scale(zones, c.width, c.height, 1.f);
                kx2::BeautyZoneConfig& zone = zones[0];
                c.set(zone);
                const kx2::ZoneMask drawn = ellipse(c.width, c.height, c.box);
                int tight[4];
                ASSERT_TRUE(kx2::mask_box(drawn, tight));
                const int box[4] = {std::max(0, tight[0] - loose), std::max(0, tight[1] - loose),
                                    std::min(c.width - 1, tight[2] + loose), std::min(c.height - 1, tight[3] + loose)};
                // The window: the box grown by 5 where the frame allows, its
                // values outside the box set to 0.75.
                const int win[4] = {std::max(0, box[0] - 5), std::max(0, box[1] - 5), std::min(c.width - 1, box[2] + 5),
                                    std::min(c.height - 1, box[3] + 5)};
                const int stride = win[2] - win[0] + 1 + 7;
                std::vector<float> plane(static_cast<size_t>(stride) * (win[3] - win[1] + 1), 0.75f);
                kx2::ZoneMask frame_mask;
                frame_mask.width = c.width;
                frame_mask.height = c.height;
                frame_mask.data.assign(static_cast<size_t>(c.width) * c.height, 0.f);
                for (int y = box[1]; y <= box[3]; ++y)
                    for (int x = box[0]; x <= box[2]; ++x) {
                        const float v = drawn.data[static_cast<size_t>(y) * c.width + x];
                        plane[static_cast<size_t>(y - win[1]) * stride + (x - win[0])] = v;
                        frame_mask.data[static_cast<size_t>(y) * c.width + x] = v;
                    }
                kx2::ZoneMaskWindow window;
                window.data = plane.data();
                window.stride = static_cast<size_t>(stride);
                std::copy(win, win + 4, window.window);
                const kx2::ZoneMask exclusion = band(c.width, c.height, 0.5f), post = band(c.width, c.height, 0.25f);
                const std::vector<float> source = kx2test::noisy_skin(c.width, c.height, 0.05f, 5);
                std::vector<float> expect = source, got = source;
                hostweave::SetParallelRangeLimit(threads);
                kx2::process_zone_cropped(expect.data(), frame_mask, box, &exclusion, zone, c.width, c.height, global,
                                          reference_kept, &post);
                kx2::process_zone_cropped(got.data(), window, box, &exclusion, zone, c.width, c.height, global, kept,
                                          &post);
                hostweave::SetParallelRangeLimit(0);
                size_t differ = 0, changed = 0;
                for (size_t i = 0; i < got.size(); ++i) {
                    if (std::memcmp(&got[i], &expect[i], sizeof(float)) != 0) ++differ;
                    if (expect[i] != source[i]) ++changed;
                }
                EXPECT_EQ(differ, 0u);
                EXPECT_GT(changed, 0u);
            }
        }
    }
}

}  // namespace
}  // namespace zone_crop_rows
