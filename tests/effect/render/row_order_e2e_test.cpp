// Every render stage and display mode through the real bundle in
// kx2-ofxhost, after one real Analyze of the short synthetic head clip, in
// both row orders the host can hand images over in: bottom row first with
// padded rows, and top row first. The host writes both back top row first,
// so the two must give the same picture; stages with a known answer are
// checked against it (the canonical-position map against the clip's own
// colours, the detection view's boxes against the head's outline, Unwrap with
// Beauty against the unwrap's empty texels).
//
// One host process runs the Analyze and renders every row as a --pass, so
// the analysis caches the debug views read are the Analyze's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/effect/analysis/analyze_e2e_util.h"
#include "tests/src/ofx/host_run_util.h"
#include "tools/ofxhost/image_io.h"

namespace {

const std::string kBundle = KX2_KADRIX_BUNDLE;
const std::string kFixtures = KX2_FIXTURE_DIR;
constexpr int kFrame = 2;  // the frame every row renders

struct Row {
    const char* name;
    std::vector<std::string> sets;  // on top of the base settings
};

// The base every row starts from (the effect's defaults otherwise).
const std::vector<std::string> kBase = {
    "show_mesh=0",       "display_mode=0",       "seg_solo=0",        "seg_opacity=100",
    "uvproj_mode=0",     "uvproj_use_gpu=0",     "uvproj_hide_hair=0", "uvproj_show_occlusion=0",
    "beauty_enable=0",   "at_enable=0",          "stabilize_head=0",  "reshape_enable=0",
    "reshape_slim=0",    "reshape_visualize=0",  "uvproj_grain_mode=0"};

const std::vector<Row> kRows = {
    {"plate", {}},
    {"wireframe", {"show_mesh=1", "display_mode=0"}},
    {"vertices", {"show_mesh=1", "display_mode=1"}},
    {"seg_map", {"display_mode=2"}},
    {"seg_solo", {"seg_solo=1"}},
    {"confidence", {"display_mode=3"}},
    {"canonical", {"display_mode=4"}},
    {"gate", {"display_mode=5"}},
    {"texture", {"show_mesh=1", "display_mode=6"}},
    {"detection", {"display_mode=7"}},
    {"zerirora", {"display_mode=8", "at_enable=1"}},
    {"unwrap", {"uvproj_mode=1"}},
    {"unwrap_uv_mesh", {"uvproj_mode=1", "show_mesh=1"}},
    {"unwrap_hide_hair", {"uvproj_mode=1", "uvproj_hide_hair=1"}},
    {"unwrap_occlusion", {"uvproj_mode=1", "uvproj_show_occlusion=1"}},
    {"unwrap_tracks", {"uvproj_mode=1", "display_mode=8", "at_enable=1"}},
    {"unwrap_beauty", {"uvproj_mode=1", "beauty_enable=1", "face_smoothing=8"}},
    {"rewrap", {"uvproj_mode=2"}},
    {"rewrap_grain", {"uvproj_mode=2", "uvproj_grain_mode=1"}},
    {"beauty", {"beauty_enable=1", "face_smoothing=8"}},
    {"reshape", {"reshape_enable=1", "reshape_slim=60", "reshape_visualize=1"}},
    {"stabilise", {"stabilize_head=1"}},
};

// The two ways of handing images over: bottom row first with padded rows,
// and top row first.
const char* const kOrders[2] = {"up,pad=48", "down"};

using Rgba = std::vector<float>;  // RGBA floats, top row first

struct Analysed {
    int rc = -1;
    std::string out;
    int width = 0, height = 0;
    Rgba plate;
    std::map<std::string, Rgba> frames[2];  // by row name, per order
};

std::string frame_name(int f) {
    char s[32];
    std::snprintf(s, sizeof s, "/frame_%04d.png", f);
    return s;
}

// The clip's first frames only: Analyze's cost grows with the clip.
const Analysed& run() {
    static std::unique_ptr<Analysed> r = [] {
        auto run = std::make_unique<Analysed>();
        const std::string models = ofxtest::temp_dir("row_order_models");
        if (!e2etest::link_clip_models(kFixtures, models, false).empty()) return run;
        // The point tracker of Analyze Zerirora.
        for (const char* name : {"alltracker_fmaps.onnx", "alltracker_window.onnx"}) {
            const std::string to = models + "/" + name;
            unlink(to.c_str());
            if (symlink((kFixtures + "/alltracker_standin/" + name).c_str(), to.c_str()) != 0) return run;
        }
        setenv("KX2_ONNX_MODELS", models.c_str(), 1);
        const std::string clip = kFixtures + "/synthetic_clip/short", out = ofxtest::temp_dir("row_order");
        std::vector<std::string> args = {"render", kBundle, "--in", clip, "--out", out + "/last",
                                         "--frames", std::to_string(kFrame) + "-" + std::to_string(kFrame),
                                         "--clip", "uvproj_layer=" + clip + frame_name(kFrame)};
        for (const char* s : {"corr_source=0", "camera_model=1", "detector_backend=2", "footage_color=0",
                              "a1_use_sapiens_lm=0", "sam2_masking=0", "solver=0", "show_live_preview=0",
                              "zerirora_res=Half"})
            args.insert(args.end(), {"--set", s});
        args.insert(args.end(), {"--press", "analyze", "--press", "at_analyze"});
        for (const Row& row : kRows) {
            for (const std::string& s : kBase) args.insert(args.end(), {"--set", s});
            for (const std::string& s : row.sets) args.insert(args.end(), {"--set", s});
            for (int o = 0; o < 2; ++o)
                args.insert(args.end(), {"--pass", out + "/" + row.name + "_" + std::to_string(o) + "," + kOrders[o]});
        }
        const ofxtest::HostRun h = ofxtest::run_host(args, ofxtest::temp_dir("row_order_home"));
        run->rc = h.rc;
        run->out = h.out;
        if (h.rc != 0) return run;
        const ofxhost::FloatImage plate = ofxtest::frame(clip, kFrame);
        run->width = plate.width;
        run->height = plate.height;
        run->plate = plate.rgba;
        for (const Row& row : kRows)
            for (int o = 0; o < 2; ++o) {
                const ofxhost::FloatImage img = ofxtest::frame(out + "/" + row.name + "_" + std::to_string(o), kFrame);
                if (img.width == run->width && img.height == run->height) run->frames[o][row.name] = img.rgba;
            }
        return run;
    }();
    return *r;
}

const Rgba* frame_of(const std::string& name, int order) {
    const auto& m = run().frames[order];
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

float ch(const Rgba& img, size_t i, int c) { return img[4 * i + static_cast<size_t>(c)]; }

// Bounding box of the pixels that pass a test: x0, y0, x1, y1 (y from the top).
struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int n = 0;
    void add(int x, int y) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        ++n;
    }
};
template <class Test>
Box box_of(const Rgba& img, int w, int h, Test test) {
    Box b;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (test(img.data() + 4 * (static_cast<size_t>(y) * w + x))) b.add(x, y);
    return b;
}
bool near_colour(const float* p, float r, float g, float b) {
    return std::fabs(p[0] - r) < 1.5f / 255 && std::fabs(p[1] - g) < 1.5f / 255 && std::fabs(p[2] - b) < 1.5f / 255;
}

class RowOrderE2e : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        const Analysed& r = run();
        ASSERT_EQ(r.rc, 0) << r.out.substr(0, 6000);
    }
};

// The two row orders give the same picture.
TEST_P(RowOrderE2e, BothRowOrdersGiveTheSamePicture) {
    const Rgba* up = frame_of(GetParam().name, 0);
    const Rgba* down = frame_of(GetParam().name, 1);
    ASSERT_TRUE(up && down) << GetParam().name;
    int differ = 0;
    float worst = 0.f;
    for (size_t i = 0; i < up->size(); ++i) {
        const float d = std::fabs((*up)[i] - (*down)[i]);
        worst = std::max(worst, d);
        differ += d > 0.f;
    }
    std::printf("%s: %d values differ between the row orders, worst by %.0f/255\n", GetParam().name, differ,
                worst * 255);
    EXPECT_EQ(differ, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryStage, RowOrderE2e, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

class RowOrderKnownAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        const Analysed& r = run();
        ASSERT_EQ(r.rc, 0) << r.out.substr(0, 6000);
    }
};

// At full opacity the canonical-position view paints every head pixel with
// its canonical position, which is what the clip's own colours encode: green
// is the height on the head. Read back from either order, the view's green
// follows the plate's.
TEST_F(RowOrderKnownAnswer, CanonicalViewMatchesTheClipsOwnColours) {
    const Analysed& r = run();
    for (int o = 0; o < 2; ++o) {
        SCOPED_TRACE(kOrders[o]);
        const Rgba* view = frame_of("canonical", o);
        ASSERT_TRUE(view);
        // The clip: byte = 16 + 223 (y - 0) / 0.33 over the head; the view:
        // (y + 0.3) / 0.6.
        std::vector<double> err;
        for (int y = 2; y < r.height - 2; ++y)
            for (int x = 2; x < r.width - 2; ++x) {
                bool head = true;
                for (int dy = -2; dy <= 2 && head; ++dy)
                    for (int dx = -2; dx <= 2 && head; ++dx)
                        for (int c = 0; c < 3 && head; ++c) {
                            const float b = ch(r.plate, static_cast<size_t>(y + dy) * r.width + x + dx, c) * 255;
                            head = b >= 20 && b <= 235;
                        }
                if (!head) continue;
                const size_t i = static_cast<size_t>(y) * r.width + x;
                const double canon_y = (ch(r.plate, i, 1) * 255 - 16) / 223 * 0.33;
                err.push_back(std::fabs(ch(*view, i, 1) - (canon_y + 0.3) / 0.6));
            }
        ASSERT_GT(err.size(), 1000u);
        std::nth_element(err.begin(), err.begin() + static_cast<long>(err.size() / 2), err.end());
        const double median = err[err.size() / 2];
        std::printf("canonical view (%s): median green error %.4f over %zu head pixels\n", kOrders[o], median,
                    err.size());
        EXPECT_LT(median, 0.02);
    }
}

// The detection view outlines the head box the detector found around the
// clip's yellow outline, and the crop around it.
TEST_F(RowOrderKnownAnswer, DetectionBoxesSitOnTheHead) {
    const Analysed& r = run();
    const Box outline = box_of(r.plate, r.width, r.height, [](const float* p) { return near_colour(p, 1, 1, 0); });
    ASSERT_GT(outline.n, 100);
    for (int o = 0; o < 2; ++o) {
        SCOPED_TRACE(kOrders[o]);
        const Rgba* view = frame_of("detection", o);
        ASSERT_TRUE(view);
        const Box det = box_of(*view, r.width, r.height, [](const float* p) {
            return near_colour(p, 0.1f, 0.9f, 0.9f) || near_colour(p, 0.95f, 0.15f, 0.85f);
        });
        const Box crop = box_of(*view, r.width, r.height, [](const float* p) { return near_colour(p, 0.15f, 0.9f, 0.2f); });
        std::printf("detection view (%s): outline [%d,%d..%d,%d], head box [%d,%d..%d,%d], crop [%d,%d..%d,%d]\n",
                    kOrders[o], outline.x0, outline.y0, outline.x1, outline.y1, det.x0, det.y0, det.x1, det.y1,
                    crop.x0, crop.y0, crop.x1, crop.y1);
        ASSERT_GT(det.n, 100);
        ASSERT_GT(crop.n, 100);
        const int tol = 12;
        EXPECT_NEAR(det.x0, outline.x0, tol);
        EXPECT_NEAR(det.x1, outline.x1, tol);
        EXPECT_NEAR(det.y0, outline.y0, tol);
        EXPECT_NEAR(det.y1, outline.y1, tol);
        EXPECT_LE(crop.x0, det.x0);
        EXPECT_LE(crop.y0, det.y0);
        EXPECT_GE(crop.x1, det.x1);
        EXPECT_GE(crop.y1, det.y1);
    }
}

// Beauty over an unwrapped atlas keeps the unwrap's empty texels (the eye
// and mouth holes, and everything off the head's islands) empty and black.
TEST_F(RowOrderKnownAnswer, UnwrapWithBeautyLeavesEmptyTexelsBlack) {
    for (int o = 0; o < 2; ++o) {
        SCOPED_TRACE(kOrders[o]);
        const Rgba* unwrap = frame_of("unwrap", o);
        const Rgba* beauty = frame_of("unwrap_beauty", o);
        ASSERT_TRUE(unwrap && beauty);
        int empty = 0, coloured = 0, changed = 0;
        for (size_t i = 0; i < unwrap->size() / 4; ++i) {
            if (ch(*unwrap, i, 3) > 0.f) {
                changed += ch(*beauty, i, 1) != ch(*unwrap, i, 1);
                continue;
            }
            ++empty;
            coloured += ch(*beauty, i, 0) != 0.f || ch(*beauty, i, 1) != 0.f || ch(*beauty, i, 2) != 0.f ||
                        ch(*beauty, i, 3) != 0.f;
        }
        std::printf("unwrap with beauty (%s): %d of %d empty texels coloured, %d atlas texels changed\n", kOrders[o],
                    coloured, empty, changed);
        EXPECT_GT(empty, 1000);
        EXPECT_GT(changed, 100);
        EXPECT_EQ(coloured, 0);
    }
}

// Show Occlusion tints the atlas outside the texels Analyze Zerirora kept,
// its face region. The unwrap's eye holes lie inside that region: every
// nearest atlas texel around an eye hole, up, down, left and right, is kept.
// A mask read with its rows turned over would tint them.
TEST_F(RowOrderKnownAnswer, OcclusionKeepsTheFaceAroundTheEyeHoles) {
    const Analysed& r = run();
    const int w = r.width, h = r.height;
    for (int o = 0; o < 2; ++o) {
        SCOPED_TRACE(kOrders[o]);
        const Rgba* unwrap = frame_of("unwrap", o);
        const Rgba* occl = frame_of("unwrap_occlusion", o);
        ASSERT_TRUE(unwrap && occl);
        const auto full = [&](int x, int y) { return ch(*unwrap, static_cast<size_t>(y) * w + x, 3) > 0.f; };
        const auto tinted = [&](int x, int y) {
            const size_t i = static_cast<size_t>(y) * w + x;
            const float a = ch(*unwrap, i, 3);
            return std::fabs(ch(*occl, i, 0) - (0.5f * ch(*unwrap, i, 0) + 0.5f * a)) < 1.5f / 255 &&
                   std::fabs(ch(*occl, i, 1) - 0.5f * ch(*unwrap, i, 1)) < 1.5f / 255 &&
                   std::fabs(ch(*occl, i, 2) - 0.5f * ch(*unwrap, i, 2)) < 1.5f / 255 &&
                   (std::fabs(ch(*occl, i, 0) - ch(*unwrap, i, 0)) > 1.5f / 255 ||
                    std::fabs(ch(*occl, i, 1) - ch(*unwrap, i, 1)) > 1.5f / 255 ||
                    std::fabs(ch(*occl, i, 2) - ch(*unwrap, i, 2)) > 1.5f / 255);
        };
        int tinted_px = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) tinted_px += full(x, y) && tinted(x, y);
        // An eye hole: an empty texel with atlas close by on all four sides.
        int holes = 0, framed = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (full(x, y)) continue;
                int ends[4][2];
                const int step[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}}, reach[4] = {60, 60, 100, 100};
                bool hole = true;
                for (int k = 0; k < 4 && hole; ++k) {
                    int xx = x, yy = y, n = 0;
                    do {
                        xx += step[k][0], yy += step[k][1], ++n;
                    } while (xx >= 0 && yy >= 0 && xx < w && yy < h && n <= reach[k] && !full(xx, yy));
                    hole = xx >= 0 && yy >= 0 && xx < w && yy < h && n <= reach[k];
                    ends[k][0] = xx, ends[k][1] = yy;
                }
                if (!hole) continue;
                ++holes;
                bool kept = true;
                for (int k = 0; k < 4; ++k) kept = kept && !tinted(ends[k][0], ends[k][1]);
                framed += kept;
            }
        // The tracks the overlay draws were born on kept texels.
        const Rgba* tracks = frame_of("unwrap_tracks", o);
        ASSERT_TRUE(tracks);
        int marks = 0, marks_kept = 0;
        for (int y = 60; y < h; ++y)  // below the banner
            for (int x = 0; x < w; ++x) {
                if (!near_colour(tracks->data() + 4 * (static_cast<size_t>(y) * w + x), 1.f, 0.85f, 0.1f)) continue;
                ++marks;
                marks_kept += !tinted(x, y);  // over an eye hole too
            }
        std::printf("occlusion over the atlas (%s): %d texels tinted; %d eye-hole texels, %d framed by kept texels; "
                    "%d of %d track-mark pixels on kept texels\n",
                    kOrders[o], tinted_px, holes, framed, marks_kept, marks);
        EXPECT_GT(tinted_px, 10000);
        ASSERT_GT(holes, 2000);
        EXPECT_GT(framed, holes * 95 / 100);
        ASSERT_GT(marks, 500);
        EXPECT_GT(marks_kept, marks * 9 / 10);
    }
}

}  // namespace
