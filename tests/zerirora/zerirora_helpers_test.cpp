// Atlas masks, 640-space conversion, the render helpers, the crawl measure,
// the source reduction and the pipeline's early stops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/vez_model.h"
#include "src/image_buf.h"
#include "zerirora/at_address_table.h"
#include "zerirora/fast_analyze_gate.h"
#include "zerirora/zerirora_masks.h"
#include "zerirora/zerirora_pipeline.h"
#include "zerirora/zerirora_render_helpers.h"

namespace {

// The first pass clears the 12 border texels although nothing beside them was unset, which leaves
// the 2 x 2 centre. Each centre texel then touches a cleared one, so the second pass empties the
// mask.
TEST(ZeriroraMasks, ErosionClearsTheRingEachPass) {
    std::vector<uint8_t> m(16, 1);
    kx2::atlas_erode(m, 4, 1);
    const std::vector<uint8_t> inner = {0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(m, inner);
    kx2::atlas_erode(m, 4, 1);
    EXPECT_EQ(m, std::vector<uint8_t>(16, 0));
    // 15 values cannot be a 4 x 4 mask, so the call must leave the buffer as it was.
    std::vector<uint8_t> wrong(15, 1);
    kx2::atlas_erode(wrong, 4, 1);
    EXPECT_EQ(wrong, std::vector<uint8_t>(15, 1));
}

// One triangle over a 4 x 4 atlas on a three-vertex model with groups.
struct TinyModel {
    kx2::VezModel model;
    at::AddressTable table;
    std::vector<int32_t> tris = {0, 1, 2};
    TinyModel(float skin2, bool with_hockey) {
        model.template_verts.resize(3, 3);
        model.template_verts << 0, 0, 0, 1, 0, 0, 0, 1, 0;
        // Group rows lie a full head's vertex count apart.
        const size_t R = kx2::kVezVerts;
        // The position of a name here is its row in group_weights: the weight of vertex v in group
        // g sits at g * R + v. The writes below rely on this order, with hockey_mask last as row
        // 2.
        model.group_names = {"skin_exterior", "painted_cheeks"};
        if (with_hockey) model.group_names.push_back("hockey_mask");
        model.group_weights.assign(model.group_names.size() * R, 0.0f);
        const float skin[3] = {1, 1, skin2}, cheeks[3] = {0.25f, 0, 0};
        for (size_t v = 0; v < 3; ++v) {
            model.group_weights[v] = skin[v];
            model.group_weights[R + v] = cheeks[v];
            if (with_hockey) model.group_weights[2 * R + v] = 1.0f;
        }
        const int32_t uv_tris[3] = {0, 1, 2};
        const float uvs[6] = {0, 0, 1, 0, 0, 1};
        at::BuildAddressTable(table, 4, uv_tris, 1, uvs, 3);
    }
};

TEST(ZeriroraMasks, BirthAndPaintMasksFromGroups) {
    // The three models differ in one condition each: all weights full, vertex 2 at a skin weight
    // of 0.5, and no hockey_mask group.
    TinyModel ok(1.0f, true), half(0.5f, true), none(1.0f, false);
    std::vector<uint8_t> m;
    EXPECT_TRUE(kx2::face_atlas_birth_mask(ok.model, ok.table, ok.tris.data(), 1, m));
    EXPECT_EQ(m.size(), 16u);
    // A weight of exactly 0.5 does not qualify.
    EXPECT_FALSE(kx2::face_atlas_birth_mask(half.model, half.table, half.tris.data(), 1, m));
    EXPECT_FALSE(kx2::face_atlas_birth_mask(none.model, none.table, none.tris.data(), 1, m));
    // A refused birth mask still comes back at full atlas size and all zero, unlike the two
    // functions below, which leave their output alone when they return false.
    EXPECT_EQ(m, std::vector<uint8_t>(16, 0));
    // The single 7 is a marker: a resize or a clear of the output would show up in the comparison.
    std::vector<uint8_t> keep = {7};
    EXPECT_FALSE(kx2::soft_tissue_atlas_mask(none.model, none.table, none.tris.data(), 1, keep));
    EXPECT_EQ(keep, std::vector<uint8_t>{7});
    // Null and unknown names are skipped as long as one listed group exists. The cheek weight of
    // 0.25 at vertex 0 lies above the 0.2 threshold, so some texel can qualify.
    const char* names[] = {"painted_cheeks", nullptr, "absent"};
    EXPECT_TRUE(kx2::atlas_paint_group_union(ok.model, ok.table, ok.tris.data(), 1, names, 3, 0.2f, m));
    const char* absent[] = {"absent"};
    keep = {7};
    EXPECT_FALSE(kx2::atlas_paint_group_union(ok.model, ok.table, ok.tris.data(), 1, absent, 1, 0.2f, keep));
    EXPECT_EQ(keep, std::vector<uint8_t>{7});
}

TEST(ZeriroraMasks, PlateSpaceToBuffer) {
    // 1920 / 640 = 3, so (320, 180) becomes (960, 540). The NaN of the second point must come
    // through as NaN, not as a number that could be drawn.
    const float p[4] = {320, 180, std::nanf(""), 1};
    float out[4];
    kx2::verts_640_to_buffer(p, 2, 1920, 1080, 1.0, 1, 1, out);
    EXPECT_FLOAT_EQ(out[0], 960);
    EXPECT_FLOAT_EQ(out[1], 540);
    EXPECT_TRUE(std::isnan(out[2]));
    kx2::verts_640_to_buffer(p, 1, 1920, 1080, 1.0, 0.5, 0.5, out);
    EXPECT_FLOAT_EQ(out[0], 480);
    EXPECT_FLOAT_EQ(out[1], 270);
    // With 4:3 pixels the 1440 columns span 1920 square ones, so x = 320 * 3 / (4 / 3) = 720,
    // while y is still 180 * 3 = 540.
    kx2::verts_640_to_buffer(p, 1, 1440, 1080, 4.0 / 3.0, 1, 1, out);
    EXPECT_FLOAT_EQ(out[0], 720);
    EXPECT_FLOAT_EQ(out[1], 540);
}

TEST(ZeriroraHelpers, SkinMatteHairChokeAndHairTest) {
    // The 2 x 2 class plane is stretched over the 4 x 4 crop, so each cell covers 2 x 2 pixels:
    // class 1 (skin) at the top left, class 2 (hair) at the top right.
    const uint8_t plane[4] = {1, 2, 0, 1};
    const float crop[4] = {0, 0, 4, 4};
    std::vector<float> src(4 * 4 * 4, 0.5f), out;
    ASSERT_TRUE(kx2::build_zerirora_skin_argb(plane, 2, 2, crop, src.data(), src.size(), 4, 4, out));
    EXPECT_EQ(out[1], 1.0f);                      // pixel (0, 0): skin
    EXPECT_EQ(out[4 * 2 + 1], 0.0f);              // pixel (2, 0): hair
    EXPECT_EQ(out[0], 0.5f);
    // A crop one pixel wide is refused by both functions, even at a point that lies within it.
    const float thin[4] = {0, 0, 1, 4};
    EXPECT_FALSE(kx2::build_zerirora_skin_argb(plane, 2, 2, thin, src.data(), src.size(), 4, 4, out));
    EXPECT_FALSE(kx2::occseg_plate_is_hair(plane, 2, 2, thin, 4, 4, 1, 1, 4, 4));
    EXPECT_TRUE(kx2::occseg_plate_is_hair(plane, 2, 2, crop, 4, 4, 2.5f, 0.5f, 4, 4));
    EXPECT_FALSE(kx2::occseg_plate_is_hair(plane, 2, 2, crop, 4, 4, 0.5f, 0.5f, 4, 4));
    // A lone hair cell disappears; a corner cell with hair neighbours stays.
    std::vector<uint8_t> lone = {1, 1, 1, 1, 2, 1, 1, 1, 1};
    // The choked cell becomes 0, not the skin class 1 of its neighbours. In the second grid the
    // corner's neighbours 1, 3 and 4 are all hair, and cells beyond the edge do not count against
    // it.
    kx2::choke_occseg_hair(lone, 3, 3, 1);
    EXPECT_EQ(lone[4], 0);
    std::vector<uint8_t> corner = {2, 2, 1, 2, 2, 1, 1, 1, 1};
    kx2::choke_occseg_hair(corner, 3, 3, 1);
    EXPECT_EQ(corner[0], 2);
}

TEST(ZeriroraHelpers, BannerTexts) {
    kx2::ZeriroraViz v;
    EXPECT_EQ(kx2::zerirora_banner_text(v), "ZERIRORA OFF (ENABLE UNCHECKED)");
    v.state = 1;
    EXPECT_EQ(kx2::zerirora_banner_text(v), "ZERIRORA OFF (NO FOLD)");
    // The braces fill the fields by position, so reordering ZeriroraViz would change the text:
    // state, frame, frame count, maximum, chin offset, track count.
    v = {2, 12, 240, 1.5f, -0.25f, 418};
    EXPECT_EQ(kx2::zerirora_banner_text(v), "ZERIRORA ON  F 12/240  MAX 1.50  CHIN DY -0.25 n=418");
}

// The image draws straight into px and touched() reads the result from there. Do not copy a
// Canvas: the copy's img would still point at the first one's pixels.
struct Canvas {
    std::vector<hostweave::Pixel> px;
    hostweave::ImageBuf img;
    Canvas(int w, int h) : px(static_cast<size_t>(w) * h) { img = hostweave::ImageBuf::wrap(px.data(), w, h, w); }
    int touched() const {
        int n = 0;
        for (const auto& p : px) n += p.a > 0;
        return n;
    }
};

TEST(ZeriroraHelpers, SticksAndTracksStayBounded) {
    Canvas c(32, 32);
    // A zero-length stick blends its pixel once (and the right and lower
    // neighbours at 0.6 of the opacity), then the end disc is drawn.
    const float s[2] = {5, 5}, e[2] = {5, 5};
    kx2::draw_zerirora_sticks(c.img, s, e, 1, 1, nullptr);
    EXPECT_FLOAT_EQ(c.img.at(5, 5).a, 1.0f);
    // The stick alone covers (5, 5), (6, 5) and (5, 6), so the disc may add just two pixels.
    EXPECT_EQ(c.touched(), 5);
    // A NaN end draws nothing; huge finite ends are clipped, not walked.
    Canvas d(32, 32);
    const float nan_end[2] = {std::nanf(""), 3};
    kx2::draw_zerirora_sticks(d.img, s, nan_end, 1, 1, nullptr);
    EXPECT_EQ(d.touched(), 0);
    // 3e30 does not fit an int, so the end has to be clipped while it is still a float; stepping
    // pixel by pixel towards it would never finish.
    const float far_end[2] = {3e30f, -3e30f};
    kx2::draw_zerirora_sticks(d.img, s, far_end, 1, 1, nullptr);
    EXPECT_GT(d.touched(), 0);
    // Track overlay: every max(1, n / 800)-th track.
    Canvas t(64, 64);
    // 2000 / 800 = 2, so every second track is drawn. The births form two rows of 1000, at y = 0
    // and y = 500, all inside the 1024 atlas.
    std::vector<float> birth(2 * 2000), pos(2 * 2000, 0.0f);
    for (int j = 0; j < 2000; ++j) {
        birth[2 * j] = static_cast<float>(j % 1000);
        birth[2 * j + 1] = static_cast<float>(j / 1000) * 500;
    }
    kx2::draw_zerirora_tracks(t.img, birth.data(), pos.data(), 2000, 0, 1024);
    EXPECT_GT(t.touched(), 0);
    Canvas none(64, 64);
    // A negative frame index draws nothing, even with valid tracks.
    kx2::draw_zerirora_tracks(none.img, birth.data(), pos.data(), 2000, -1, 1024);
    EXPECT_EQ(none.touched(), 0);
}

// Over a bottom-up image the tracks land on the mirrored rows: the atlas
// reads upright whichever way the host's rows run.
TEST(ZeriroraHelpers, TracksFollowTheImagesRowOrder) {
    std::vector<float> birth, pos;
    // All births lie in the top 300 of 1024 atlas rows, so the picture is not symmetric top to
    // bottom and ignoring the flag would fail the comparison.
    for (int j = 0; j < 40; ++j) {
        birth.insert(birth.end(), {static_cast<float>(37 * j % 1000), static_cast<float>(53 * j % 300)});
        pos.insert(pos.end(), {static_cast<float>(j % 7) * 3.5f, static_cast<float>(j % 5) * -4.25f});
    }
    Canvas down(97, 61), up(97, 61);
    kx2::draw_zerirora_tracks(down.img, birth.data(), pos.data(), 40, 0, 1024, false);
    kx2::draw_zerirora_tracks(up.img, birth.data(), pos.data(), 40, 0, 1024, true);
    // Without this check two empty canvases would pass, as 0 equals 0 below.
    ASSERT_GT(down.touched(), 40);
    int mirrored = 0, total = 0;
    for (int y = 0; y < 61; ++y)
        for (int x = 0; x < 97; ++x) {
            const hostweave::Pixel& a = down.img.at(x, y);
            const hostweave::Pixel& b = up.img.at(x, 60 - y);
            total += a.a > 0;
            mirrored += a.a > 0 && a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
        }
    // Each pixel drawn in one image has its exact twin in the other; the equal counts then rule
    // out extra pixels in the flipped one.
    EXPECT_EQ(mirrored, total);
    EXPECT_EQ(up.touched(), down.touched());
}

TEST(ZeriroraPipeline, CrawlQuantilesAndRegion) {
    at::FoldCache c;
    c.frames = 2;
    c.tracks = 2;
    c.birth = {10, 10, 100, 100};
    // Offsets are stored frame by frame, two values a track. The steps are 1 and 3 texels, and the
    // quantiles interpolate between them: p50 = 2 and p98 = 1 + 0.98 * 2 = 2.96.
    c.offset = {0, 0, 0, 0, 1, 0, 3, 0};  // track 0 moves 1, track 1 moves 3
    kx2::ZeriroraPipelineConfig cfg;
    float p50, p98, r50, r98;
    kx2::compute_crawl_from_dA(c, cfg, p50, p98, r50, r98);
    EXPECT_FLOAT_EQ(p50, 2.0f);
    EXPECT_FLOAT_EQ(p98, 2.96f);
    EXPECT_EQ(r50, 0.0f);
    // Until a region is set its quantiles are 0. The square from 0 to 50 holds just the track born
    // at (10, 10), so r50 is that track's step of 1.
    cfg.roi_x0 = cfg.roi_y0 = 0;
    cfg.roi_x1 = cfg.roi_y1 = 50;
    kx2::compute_crawl_from_dA(c, cfg, p50, p98, r50, r98);
    EXPECT_FLOAT_EQ(r50, 1.0f);
    // One frame has no step to measure, so all four results must be reset to 0 rather than keep
    // the values of the call before.
    c.frames = 1;
    kx2::compute_crawl_from_dA(c, cfg, p50, p98, r50, r98);
    EXPECT_EQ(p50 + p98 + r50 + r98, 0.0f);
}

TEST(ZeriroraPipeline, SourceReduction) {
    struct Case { int res; double head; int n; const char* mode; };
    // Under Auto the head size decides: 2 sets in between 700 and 2100, 4 between 3000 and 5000,
    // and an unknown size of 0 gives 1. Settings 1 to 3 ignore the head size, and the out-of-range
    // 9 acts as Auto.
    const Case cases[] = {{0, 700, 1, "Auto"},   {0, 3000, 2, "Auto"}, {0, 5000, 4, "Auto"},
                          {0, 0, 1, "Auto"},     {3, 100, 4, "Quarter"}, {1, 5000, 1, "Full"},
                          {2, 10, 2, "Half"},    {9, 2100, 2, "Auto"}};
    for (const Case& c : cases) {
        const char* mode = nullptr;
        EXPECT_EQ(kx2::zerirora_source_reduction(c.res, c.head, &mode), c.n) << c.res << " " << c.head;
        EXPECT_STREQ(mode, c.mode);
    }
}

// Each call passes the checks before the one it names, so the messages also pin their order. The
// lambda holds cfg by reference, which lets the plate size set midway reach the later calls.
TEST(ZeriroraPipeline, ArgumentChecksStopFirst) {
    kx2::VezModel model;
    model.template_verts.resize(2, 3);
    // 8 floats are 2 frames x 2 vertices x 2 coordinates, which is right for T = 2 only.
    std::vector<float> all640(8, 0.0f);
    kx2::ZeriroraPipelineConfig cfg;
    const kx2::ZeriroraFetchFrame fetch = [](int32_t, std::vector<uint8_t>&, int32_t&, int32_t&) { return false; };
    auto run = [&](int T, const kx2::ZeriroraFetchFrame& f) {
        return kx2::run_zerirora_pipeline(model, T, all640, cfg, nullptr, f, nullptr, nullptr, nullptr).message;
    };
    EXPECT_EQ(run(0, fetch), "Zerirora: bad args");
    EXPECT_EQ(run(2, nullptr), "Zerirora: bad args");
    EXPECT_EQ(run(2, fetch), "Zerirora: plate dims unset");
    cfg.plate_width = cfg.plate_height = 100;
    EXPECT_EQ(run(3, fetch), "Zerirora: all640 size mismatch");  // 3 x 2 x 2 = 12 > 8
    EXPECT_EQ(run(2, fetch), "Zerirora: VEZ UV address table is empty");  // no triangles
}

}  // namespace

// Without an After Effects adapter nothing opens the direct-file path.
TEST(FastAnalyzeGate, WithoutTheAfterEffectsCheckTheAnswerIsNotAE) {
    // The check is shared by the whole process, so it is cleared first; one installed earlier
    // could otherwise answer here. A null and a non-null input must then give the same refusal.
    kx2::set_fast_analyze_gate_check(nullptr);
    int record = 0;
    for (void* in : {static_cast<void*>(nullptr), static_cast<void*>(&record)}) {
        const kx2::FastAnalyzeGate g = kx2::check_fast_analyze_gate(in);
        EXPECT_FALSE(g.ok);
        EXPECT_EQ(g.reason, "not AE");
        EXPECT_FALSE(g.alone_on_layer || g.no_track_matte || g.footage_path_ok);
        EXPECT_TRUE(g.footage_path.empty());
    }
}

// The extension must end the path and be all lower or all upper case. Paths shorter than its four
// characters, such as "exr" and the empty one, must give false without reading before their start.
TEST(FastAnalyzeGate, OnlyTheTwoPlainSpellingsOfTheExtensionCount) {
    const struct {
        const char* path;
        bool exr;
    } cases[] = {{"/clip/a.0001.exr", true}, {"/clip/A.0001.EXR", true}, {".exr", true},
                 {"/clip/a.0001.Exr", false}, {"/clip/a.0001.eXR", false}, {"/clip/a.exr.bak", false},
                 {"exr", false},              {"", false},                 {"/clip/a.0001.png", false}};
    for (const auto& c : cases) EXPECT_EQ(kx2::is_direct_exr_path(c.path), c.exr) << c.path;
}
