// The landmark networks that read the synthetic head clip, run through the
// engine on the clip's first and last frames (the head turned one way, then
// the other): a key point or pin whose vertex faces the camera is found, one
// whose vertex faces away is not, because its colour is nowhere in the frame.
// Through the whole chain (crop, network, decode, rows, plate) the found
// points land on their vertex's true projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "inference/engine.h"
#include "inference/head_crop.h"
#include "inference/mapping_npy.h"
#include "inference/pin_lm.h"
#include "inference/sapiens_lm.h"
#include "inference_test_util.h"
#include "model/vez_model.h"
#include "tests/effect/analysis/analyze_e2e_util.h"
#include "tools/ofxhost/image_io.h"

namespace {

const std::string kClip = std::string(std::getenv("KX2_FIXTURE_DIR") ? std::getenv("KX2_FIXTURE_DIR") : ".") +
                          "/synthetic_clip/ortho";
const std::string kNets = std::string(std::getenv("KX2_FIXTURE_DIR") ? std::getenv("KX2_FIXTURE_DIR") : ".") +
                          "/clip_landmarks";
const std::string kHead = std::string(std::getenv("KX2_FIXTURE_DIR") ? std::getenv("KX2_FIXTURE_DIR") : ".") +
                          "/vez_head.npz";
constexpr int kClipFrames = 48;

// The synthetic head's skin is a 251-column grid around the vertical axis,
// column 0 facing +z, so a skin vertex's outward normal points along
// (sin a, 0, cos a) for its column angle a (up to the profile's slope).
// The camera looks along +z: a normal with camera z below -0.4 clearly faces
// it, one above 0.25 clearly faces away.
enum class Facing { toward, away, unclear };

Facing facing(int32_t vertex, const std::array<double, 9>& R) {
    const double a = 2.0 * M_PI * (vertex % 251) / 251.0;
    const double z = R[6] * std::sin(a) + R[8] * std::cos(a);
    return z < -0.4 ? Facing::toward : (z > 0.25 ? Facing::away : Facing::unclear);
}

std::vector<int32_t> vertices_of(const std::string& archive) {
    kx2::Npz npz;
    if (npz.open(archive) != kx2::NpzStatus::ok) return {};
    return kx2::mapping_npy::ints(kx2::mapping_npy::find(npz, "vertex", false));
}

struct ClipFrame {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> bgr;
    kx2::HeadCrop crop;
};

// The frame as BGR bytes and a head crop around its head-coloured pixels
// (the background's blue stays below the head colours' range).
ClipFrame load_frame(int index) {
    ClipFrame f;
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%04d.png", index);
    ofxhost::FloatImage img;
    std::string err;
    if (!ofxhost::read_image(kClip + name, img, err)) {
        ADD_FAILURE() << err;
        return f;
    }
    f.w = img.width;
    f.h = img.height;
    f.bgr.resize(static_cast<size_t>(f.w) * f.h * 3);
    kx2::HeadBox box{1e9f, 1e9f, -1e9f, -1e9f, 1.f, 0};
    for (int32_t y = 0; y < f.h; ++y)
        for (int32_t x = 0; x < f.w; ++x) {
            const float* p = &img.rgba[(static_cast<size_t>(y) * f.w + x) * 4];
            uint8_t* q = &f.bgr[(static_cast<size_t>(y) * f.w + x) * 3];
            for (int c = 0; c < 3; ++c) q[2 - c] = static_cast<uint8_t>(std::lround(p[c] * 255.f));
            if (q[0] >= 12 && q[0] <= 243 && q[1] >= 12 && q[1] <= 243 && q[2] >= 12 && q[2] <= 243) {
                box.x0 = std::min(box.x0, float(x));
                box.y0 = std::min(box.y0, float(y));
                box.x1 = std::max(box.x1, float(x + 1));
                box.y1 = std::max(box.y1, float(y + 1));
            }
        }
    f.crop = kx2::compute_head_crop(box, f.w, f.h, 1.f);
    return f;
}

// Found and not found points by the side their vertex faces.
struct Tally {
    int toward = 0, toward_found = 0, away = 0, away_found = 0;
    void add(Facing side, bool found) {
        if (side == Facing::toward) toward_found += found, ++toward;
        if (side == Facing::away) away_found += found, ++away;
    }
    // Nine in ten facing points found, none of those turned away.
    void check(const char* what, int frame, int min_toward, int min_away) const {
        std::printf("frame %d: %d/%d facing %s found, %d/%d turned away\n", frame, toward_found, toward, what,
                    away_found, away);
        EXPECT_GT(toward, min_toward) << frame;
        EXPECT_GT(away, min_away) << frame;
        EXPECT_GE(toward_found, toward * 9 / 10) << frame;
        EXPECT_EQ(away_found, 0) << frame;
    }
};

class ClipLandmarks : public testing::Test {
protected:
    void SetUp() override {
        if (!kx2test::have_runtime()) GTEST_SKIP() << "no ONNX Runtime configured";
        hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
        truth_ = e2etest::read_truth(kClip);
        ASSERT_EQ(truth_.size(), 48u);
    }
    std::vector<e2etest::TruthFrame> truth_;
};

TEST_F(ClipLandmarks, PoseKeyPointsFireOnlyWhereTheirVertexFacesTheCamera) {
    kx2::Kx2Engine e;
    ASSERT_TRUE(e.init(kx2test::net("rtmdet_m.onnx"), kNets + "/pose_0.4b_fp32_768x576_ts.onnx", false));
    const std::vector<int32_t> vertex = vertices_of(kNets + "/sapiens308_to_vez.npz");
    ASSERT_EQ(vertex.size(), 308u);
    for (int index : {0, 47}) {
        const ClipFrame f = load_frame(index);
        const int32_t s = std::min(1536, std::max(768, int32_t(std::lround(f.crop.y1 - f.crop.y0))));
        std::vector<uint8_t> img;
        kx2::extract_head_crop_rgb518(f.bgr.data(), f.w, f.h, f.crop, img, s, nullptr);
        std::vector<float> input, heat;
        double ox = 0, oy = 0, scale = 1;
        std::string err;
        ASSERT_TRUE(kx2::sapiens_lm_frame_518(img.data(), s, 576, 768, input, ox, oy, scale, err)) << err;
        int32_t k = 0, mh = 0, mw = 0;
        ASSERT_TRUE(e.run_sapiens_heatmap(input.data(), 768, 576, heat, k, mh, mw));
        ASSERT_EQ(k, 308);
        std::vector<double> pts, conf;
        kx2::sapiens_lm_decode(heat.data(), k, mh, mw, 576, 768, pts, conf);
        Tally t;
        for (size_t j = 0; j < vertex.size(); ++j) {
            if (vertex[j] < 0) {
                EXPECT_LT(conf[j], 0.3) << j;
                continue;
            }
            // The rows' confidence cut.
            t.add(facing(vertex[j], truth_[size_t(index)].R), conf[j] > 0.3);
        }
        t.check("key points", index, 100, 20);
    }
}

TEST_F(ClipLandmarks, PinsAreConfidentOnlyWhereTheirVertexFacesTheCamera) {
    kx2::Kx2Engine e;
    ASSERT_TRUE(e.init_pin_heatmap(kNets + "/pin_h02_flipfix_518_ts.onnx", false));
    const std::vector<int32_t> vertex = vertices_of(kNets + "/pin_vertex_map.npz");
    ASSERT_GT(vertex.size(), 40u);
    for (int index : {0, 47}) {
        const ClipFrame f = load_frame(index);
        std::vector<uint8_t> img;
        kx2::extract_head_crop_rgb518(f.bgr.data(), f.w, f.h, f.crop, img, 518, nullptr);
        std::vector<float> coords, log_sigma, visibility;
        int32_t count = 0;
        ASSERT_TRUE(e.run_pin_heatmap(img, coords, log_sigma, visibility, count));
        ASSERT_EQ(size_t(count), vertex.size());
        ASSERT_EQ(visibility.size(), vertex.size());
        Tally t;
        for (size_t j = 0; j < vertex.size(); ++j) {
            const Facing side = facing(vertex[j], truth_[size_t(index)].R);
            t.add(side, visibility[j] > 0.f);
            // Hidden pins are uncertain enough to weigh almost nothing.
            if (side == Facing::away) {
                EXPECT_GT(log_sigma[j], 2.0f) << j;
            }
            EXPECT_TRUE(std::isfinite(coords[2 * j]) && std::isfinite(coords[2 * j + 1])) << j;
        }
        t.check("pins", index, 20, 5);
    }
}

// The clip's expression at frame k (make_synthetic_clip.py's trajectory).
Eigen::VectorXd clip_expression(int k) {
    const double a = double(k) / (kClipFrames - 1);
    Eigen::VectorXd e = Eigen::VectorXd::Zero(383);
    e[0] = 2.0 * std::sin(2 * M_PI * a);
    e[1] = 1.5 * std::sin(4 * M_PI * a);
    e[2] = 1.0 * std::cos(2 * M_PI * a);
    return e;
}

// Frame pixels (pixel i spans [i, i + 1)) where vertex v of the posed head
// lands: the clip's orthographic camera s R X + (tx, ty).
std::array<double, 2> true_projection(const kx2::VezModel& model, const e2etest::TruthFrame& t, int k, int32_t v) {
    const Eigen::Vector3d x = model.template_verts.row(v).transpose() + model.expression_offset(v, clip_expression(k));
    const auto& R = t.R;
    return {t.t[2] * (R[0] * x[0] + R[1] * x[1] + R[2] * x[2]) + t.t[0],
            t.t[2] * (R[3] * x[0] + R[4] * x[1] + R[5] * x[2]) + t.t[1]};
}

// Plate rows against the true projections of their vertices, over the rows
// whose vertex clearly faces the camera. The networks read the skin's
// colours, which follow the surface around a vertex; the clip's expression
// moves each vertex on its own by 1-2 mm (1-2 px), which they do not follow,
// so single points scatter by about 2 px RMS while their mean stays on the
// truth (on a clip rendered without the expression, 0.6 px RMS: 0.3 px
// facing the camera, 1.0 px at 60-75 degrees from it, where the colour
// match's peak is narrow and slanted for the decode's parabola; where a
// vertex moved, neighbours moved over it often hide its own colour, and the
// colours found lie 85 % of the way back to where the vertex would be without
// the expression), and on average neither outward nor inward from the head's middle
// (the figures by angle from the view direction show where they lean). Where
// the skin turns from the camera the expression folds it; the clip shows
// each fold as one surface, as the networks would read a real face.
struct Offsets {
    double sx = 0, sy = 0, sxx = 0, syy = 0, sr = 0;
    int n = 0;
    void add(double dx, double dy, double radial = 0.0) {
        sx += dx, sy += dy, sxx += dx * dx, syy += dy * dy, sr += radial, ++n;
    }
    double mean_x() const { return n ? sx / n : 0.0; }
    double mean_y() const { return n ? sy / n : 0.0; }
    double mean_radial() const { return n ? sr / n : 0.0; }
    double rms() const { return n ? std::sqrt((sxx + syy) / n) : 0.0; }
    void print(const char* what) const {
        std::printf("%s: %d rows, mean offset (%.3f, %.3f) px, RMS %.3f px, mean outward %.3f px\n", what, n,
                    mean_x(), mean_y(), rms(), mean_radial());
    }
};

// Where a skin vertex's outward normal points in the image, and its angle
// from the view direction (degrees): an error along the former is outward
// (positive) or inward from the head's middle.
struct Outward {
    double ux = 0, uy = 0, angle = 0;
};

Outward outward_of(int32_t vertex, const std::array<double, 9>& R) {
    const double a = 2.0 * M_PI * (vertex % 251) / 251.0;
    const double nx = R[0] * std::sin(a) + R[2] * std::cos(a), ny = R[3] * std::sin(a) + R[5] * std::cos(a);
    const double nz = R[6] * std::sin(a) + R[8] * std::cos(a);
    const double len = std::hypot(nx, ny);
    Outward o;
    if (len > 1e-9) o.ux = nx / len, o.uy = ny / len;
    o.angle = std::acos(std::clamp(-nz, -1.0, 1.0)) * 180.0 / M_PI;
    return o;
}

// Outward error by the vertex's angle from the view direction, 15 degrees
// a band: a network that reads the surface well has none in any band.
struct OutwardByAngle {
    static constexpr int kBands = 5;
    Offsets band[kBands];
    void add(const Outward& o, double dx, double dy) {
        const int b = std::min(kBands - 1, int(o.angle / 15.0));
        band[b].add(dx, dy, dx * o.ux + dy * o.uy);
    }
    void print(const char* what) const {
        for (int b = 0; b < kBands; ++b)
            if (band[b].n)
                std::printf("%s %2d-%2d deg from view: %3d rows, mean outward %+.3f px, RMS %.3f px\n", what, 15 * b,
                            15 * b + 15, band[b].n, band[b].mean_radial(), band[b].rms());
    }
};

const int kOffsetFrames[] = {0, 9, 18, 27, 36, 47};

class ClipLandmarkOffsets : public ClipLandmarks {
protected:
    void SetUp() override {
        ClipLandmarks::SetUp();
        if (IsSkipped()) return;
        std::string err;
        ASSERT_TRUE(model_.load(kHead, &err)) << err;
    }
    // Plate rows of each measured frame (from rows_of) against the truth,
    // printed per frame and checked over all of them.
    using RowsOf = std::function<void(const ClipFrame&, std::vector<int32_t>&, std::vector<double>&)>;
    // max_outward: how far outward (or inward) the rows may lie on average.
    void expect_on_truth(const char* what, int min_rows, double max_outward, const RowsOf& rows_of) const {
        Offsets all;
        OutwardByAngle by_angle;
        for (int k : kOffsetFrames) {
            const ClipFrame f = load_frame(k);
            std::vector<int32_t> ids;
            std::vector<double> xy;
            rows_of(f, ids, xy);
            if (testing::Test::HasFatalFailure()) return;
            Offsets o;
            for (size_t r = 0; r < ids.size(); ++r) {
                if (facing(ids[r], truth_[size_t(k)].R) != Facing::toward) continue;
                const std::array<double, 2> p = true_projection(model_, truth_[size_t(k)], k, ids[r]);
                const double dx = xy[2 * r] - p[0], dy = xy[2 * r + 1] - p[1];
                const Outward out = outward_of(ids[r], truth_[size_t(k)].R);
                const double radial = dx * out.ux + dy * out.uy;
                o.add(dx, dy, radial);
                all.add(dx, dy, radial);
                by_angle.add(out, dx, dy);
            }
            std::printf("frame %d (crop %.1f frame px): ", k, double(f.crop.height));
            o.print(what);
        }
        all.print(what);
        by_angle.print(what);
        ASSERT_GT(all.n, min_rows);
        EXPECT_LT(std::abs(all.mean_x()), 0.15);
        EXPECT_LT(std::abs(all.mean_y()), 0.15);
        EXPECT_LT(all.rms(), 2.3);
        EXPECT_LT(std::abs(all.mean_radial()), max_outward);
    }
    kx2::VezModel model_;
};

// The crop side and calls of the landmark-led Analyze for the pose network.
TEST_F(ClipLandmarkOffsets, PoseKeyPointsLandOnTheirTrueProjection) {
    kx2::Kx2Engine e;
    ASSERT_TRUE(e.init(kx2test::net("rtmdet_m.onnx"), kNets + "/pose_0.4b_fp32_768x576_ts.onnx", false));
    std::string err;
    ASSERT_TRUE(kx2::load_sapiens_lm_mapping(kNets + "/sapiens308_to_vez.npz", model_, err)) << err;
    expect_on_truth("key points", 300, 0.1, [&](const ClipFrame& f, std::vector<int32_t>& ids, std::vector<double>& xy) {
        const int32_t s = std::min(1536, std::max(768, int32_t(std::lround(f.crop.height))));
        std::vector<uint8_t> img;
        kx2::extract_head_crop_rgb518(f.bgr.data(), f.w, f.h, f.crop, img, s, nullptr);
        std::vector<float> input, heat;
        double ox = 0, oy = 0, scale = 1;
        ASSERT_TRUE(kx2::sapiens_lm_frame_518(img.data(), s, 576, 768, input, ox, oy, scale, err)) << err;
        int32_t kp = 0, mh = 0, mw = 0;
        ASSERT_TRUE(e.run_sapiens_heatmap(input.data(), 768, 576, heat, kp, mh, mw));
        std::vector<double> pts, conf, w;
        kx2::sapiens_lm_decode(heat.data(), kp, mh, mw, 576, 768, pts, conf);
        kx2::SapiensLMRows rows;
        ASSERT_TRUE(kx2::sapiens_lm_rows(pts, conf, ox, oy, scale, s, rows, false));
        const double box[4] = {f.crop.x0, f.crop.y0, f.crop.x1, f.crop.y1};
        kx2::sapiens_lm_to_plate(ids, xy, w, rows, box, s);
    });
}

// The colour the clip paints at a template position, on the byte scale
// before rounding: each coordinate across the head's colour box, the
// standard box grown to whole centimetres 1 cm beyond the template
// (canonical_colours.py).
std::array<double, 3> colour_code(const kx2::VezModel& model, int32_t v) {
    const double lo0[3] = {-0.17, 0.0, -0.17}, hi0[3] = {0.17, 0.33, 0.17};
    std::array<double, 3> code{};
    for (int a = 0; a < 3; ++a) {
        const double mn = model.template_verts.col(a).minCoeff(), mx = model.template_verts.col(a).maxCoeff();
        const double lo = std::min(lo0[a], std::floor(std::round((mn - 0.01) * 1e8) / 1e6) / 100.0);
        const double hi = std::max(hi0[a], std::ceil(std::round((mx + 0.01) * 1e8) / 1e6) / 100.0);
        const double t = std::clamp((model.template_verts(v, a) - lo) / (hi - lo), 0.0, 1.0);
        code[size_t(a)] = 16.0 + 223.0 * t;
    }
    return code;
}

// Known answer: a crop whose colour changes evenly (x and y of the code
// along the crop's x and y, z fixed, as on a face seen from the front), with
// a key point's exact colour at a point the heatmap has a cell on. The key
// point lands there, whatever fraction of a byte its code holds.
TEST_F(ClipLandmarkOffsets, PoseKeyPointsLandWhereTheirExactColourIs) {
    kx2::Kx2Engine e;
    ASSERT_TRUE(e.init(kx2test::net("rtmdet_m.onnx"), kNets + "/pose_0.4b_fp32_768x576_ts.onnx", false));
    const std::vector<int32_t> vertex = vertices_of(kNets + "/sapiens308_to_vez.npz");
    ASSERT_EQ(vertex.size(), 308u);
    constexpr int32_t kSide = 768;
    constexpr double kBytesPerPixel = 0.5;  // about a frontal face's on the clip
    std::vector<uint8_t> crop(size_t(kSide) * kSide * 3, 128);
    std::vector<float> input;
    double ox = 0, oy = 0, scale = 1;
    std::string err;
    ASSERT_TRUE(kx2::sapiens_lm_frame_518(crop.data(), kSide, 576, 768, input, ox, oy, scale, err)) << err;
    // Heatmap cell (72, 96) is input point (288, 384).
    const double x0 = (288.0 - ox) / scale, y0 = (384.0 - oy) / scale;
    int tried = 0;
    double worst = 0.0;
    for (size_t j = 0; j < vertex.size() && tried < 6; ++j) {
        if (vertex[j] < 0) continue;
        const std::array<double, 3> code = colour_code(model_, vertex[j]);
        // Key points whose code lies well between two bytes in x or y.
        const double fx = std::abs(code[0] - std::round(code[0])), fy = std::abs(code[1] - std::round(code[1]));
        if (std::max(fx, fy) < 0.3) continue;
        ++tried;
        for (int32_t y = 0; y < kSide; ++y)
            for (int32_t x = 0; x < kSide; ++x) {
                const double c[3] = {code[0] + kBytesPerPixel * (x + 0.5 - x0), code[1] - kBytesPerPixel * (y + 0.5 - y0),
                                     code[2]};
                for (int a = 0; a < 3; ++a)
                    crop[(size_t(y) * kSide + x) * 3 + a] = uint8_t(std::lround(std::clamp(c[a], 20.0, 235.0)));
            }
        ASSERT_TRUE(kx2::sapiens_lm_frame_518(crop.data(), kSide, 576, 768, input, ox, oy, scale, err)) << err;
        std::vector<float> heat;
        int32_t kp = 0, mh = 0, mw = 0;
        ASSERT_TRUE(e.run_sapiens_heatmap(input.data(), 768, 576, heat, kp, mh, mw));
        std::vector<double> pts, conf;
        kx2::sapiens_lm_decode(heat.data(), kp, mh, mw, 576, 768, pts, conf);
        const double dx = (pts[2 * j] - ox) / scale - x0, dy = (pts[2 * j + 1] - oy) / scale - y0;
        std::printf("key point %zu (code %.2f %.2f %.2f): off by (%.3f, %.3f) crop px, confidence %.2f\n", j, code[0],
                    code[1], code[2], dx, dy, conf[j]);
        EXPECT_GT(conf[j], 0.9) << j;
        worst = std::max(worst, std::hypot(dx, dy));
    }
    ASSERT_EQ(tried, 6);
    // A byte is 2 crop pixels here: a code rounded to the byte lands up to a
    // pixel off. What remains (0.3 px) is the cells' reading of the colour
    // and the parabola on the colour match's narrow peak.
    EXPECT_LT(worst, 0.5);
}

// The pin network sees the 518 crop; its rows come in units of the crop's
// height in frame pixels, as the landmark-led Analyze makes them.
TEST_F(ClipLandmarkOffsets, PinsLandOnTheirTrueProjection) {
    kx2::Kx2Engine e;
    ASSERT_TRUE(e.init_pin_heatmap(kNets + "/pin_h02_flipfix_518_ts.onnx", false));
    std::string err;
    ASSERT_TRUE(kx2::load_pin_lm_mapping(kNets + "/pin_vertex_map.npz", err)) << err;
    expect_on_truth("pins", 60, 0.2, [&](const ClipFrame& f, std::vector<int32_t>& ids, std::vector<double>& xy) {
        std::vector<uint8_t> img;
        kx2::extract_head_crop_rgb518(f.bgr.data(), f.w, f.h, f.crop, img, 518, nullptr);
        std::vector<float> coords, log_sigma, visibility;
        int32_t count = 0;
        ASSERT_TRUE(e.run_pin_heatmap(img, coords, log_sigma, visibility, count));
        const int32_t s = int32_t(std::lround(f.crop.height));
        kx2::PinLMRows rows;
        kx2::pin_lm_rows(coords, log_sigma, s, true, rows, &visibility);
        const double box[4] = {f.crop.x0, f.crop.y0, f.crop.x1, f.crop.y1};
        std::vector<double> w;
        kx2::pin_lm_to_plate(ids, xy, w, rows, box, s);
    });
}

}  // namespace

