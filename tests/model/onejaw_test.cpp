// The mouth file reader and the one-jaw rig.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cstdio>
#include <fstream>

#include "model/onejaw_file.h"
#include "model/onejaw_rig.h"
#include "model/vez_model.h"
#include "tests/model/model_test_util.h"

using namespace kx2;

namespace {

std::string write_doc(const std::string& text) {
    static int counter = 0;
    std::string path = ::testing::TempDir() + "mouth_" + std::to_string(counter++) + "_onejaw.json";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a test reads it. The counter keeps the paths of one run apart.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

struct DocCase {
    const char* name;
    std::string text;
    bool ok;
    // The frame count and the offset are expected after the call for refused files too.
    size_t frames;
    double offset;
};

}  // namespace

TEST(MouthFile, PathForTrack) {
    EXPECT_EQ(onejaw_path_for_track("track.kxtrack"), "track_onejaw.json");
    // Only a dot in the last path component starts an extension, so take.final keeps its own; both
    // kinds of slash count as separators.
    EXPECT_EQ(onejaw_path_for_track("shots/take.final/track"), "shots/take.final/track_onejaw.json");
    EXPECT_EQ(onejaw_path_for_track(".kxtrack"), "_onejaw.json");
    EXPECT_EQ(onejaw_path_for_track("C:\\clips\\a.b\\t.kxtrack"), "C:\\clips\\a.b\\t_onejaw.json");
}

class MouthDocs : public ::testing::TestWithParam<DocCase> {};

TEST_P(MouthDocs, Outcome) {
    const DocCase& c = GetParam();
    const std::string path = write_doc(c.text);
    OneJawTrack t;
    // A stale value: the loader has to reset the track itself, because cases without an offset and
    // refused files both expect 0.
    t.offset_mm = 99;
    std::string err;
    EXPECT_EQ(load_onejaw_json(path, t, &err), c.ok) << c.text << " / " << err;
    EXPECT_EQ(t.frames.size(), c.frames);
    EXPECT_EQ(t.offset_mm, c.offset);
    if (!c.ok) {
        EXPECT_NE(err.find(path), std::string::npos);
    }
}

// Items without a usable expr or with a frame out of range are dropped and the load still
// succeeds, but a file with no items array fails. Failure leaves nothing behind: unterminated has
// a complete frame 1 before the broken string and still expects 0 frames. Two items arrays add up.
INSTANTIATE_TEST_SUITE_P(
    Table, MouthDocs,
    ::testing::Values(
        DocCase{"empty_items", R"({"items": []})", true, 0, 0},
        DocCase{"empty_object", "{}", false, 0, 0},
        DocCase{"offset_only", R"({"offset_mm": 2})", false, 0, 0},
        DocCase{"no_expr", R"({"items": [{"frame": 3, "jaw_deg": 12}]})", true, 0, 0},
        DocCase{"empty_expr", R"({"items": [{"frame": 3, "expr": []}]})", true, 0, 0},
        DocCase{"negative_frame", R"({"items": [{"frame": -1, "expr": [1]}]})", true, 0, 0},
        DocCase{"huge_frame", R"({"items": [{"frame": 3e12, "expr": [1]}]})", true, 0, 0},
        DocCase{"trailing_comma", R"({"items": [{"frame": 1, "expr": [1,]}]})", false, 0, 0},
        DocCase{"missing_close", "{\"offset_mm\": 1.5, \"items\": [{\"frame\": 1, \"expr\": [1]}]", true, 1, 1.5},
        DocCase{"trailing_text", R"({"items": [{"frame": 1, "expr": [1]}]} garbage)", true, 1, 0},
        DocCase{"skipped", R"({"meta": {"a": [1, true, null], "s": "x\"y"}, "flag": nope, "items": []})", true, 0, 0},
        DocCase{"bad_word", R"({"flag": yes, "items": []})", false, 0, 0},
        DocCase{"nan", R"({"items": [{"frame": 1, "expr": [nan]}]})", false, 0, 0},
        DocCase{"inf_offset", R"({"offset_mm": inf, "items": []})", false, 0, 0},
        DocCase{"two_items_arrays", R"({"items": [{"frame": 1, "expr": [1]}], "items": [{"frame": 2, "expr": [2]}]})",
                true, 2, 0},
        DocCase{"deep", std::string(R"({"x": )") + std::string(200, '[') + std::string(200, ']') + R"(, "items": []})",
                false, 0, 0},
        DocCase{"not_object", "  [1]", false, 0, 0},
        DocCase{"unterminated", R"({"items": [{"frame": 1, "expr": [1]}], "k": "abc)", false, 0, 0}),
    [](const ::testing::TestParamInfo<DocCase>& info) { return std::string(info.param.name); });

TEST(MouthFile, ValuesAndReplacement) {
    const std::string path = write_doc(R"({ "offset_mm" : 1.25, "items" : [
        {"frame": 7.9, "jaw_deg": 12.5, "bend_deg": -3, "teeth_back_mm": 0.5, "expr": [0.1, 0.2, 0.3]},
        {"frame": 5, "expr": [1]},
        {"frame": 5, "jaw_deg": 4, "expr": [2, 3], "extra": {"q": [1]}},
        {}
    ], "offset_mm": 2.5 })");
    OneJawTrack t;
    ASSERT_TRUE(load_onejaw_json(path, t));
    EXPECT_EQ(t.offset_mm, 2.5);
    // Four items leave two frames: 7.9 is cut to 7, the second item for 5 replaces the first, and
    // the empty item has no expr. The later offset_mm wins as well.
    ASSERT_EQ(t.frames.size(), 2u);
    const OneJawFrame& f7 = t.frames.at(7);
    EXPECT_EQ(f7.jaw_deg, 12.5);
    EXPECT_EQ(f7.bend_deg, -3);
    EXPECT_EQ(f7.teeth_back_mm, 0.5);
    EXPECT_EQ(f7.expr, (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_EQ(t.frames.at(5).expr, (std::vector<double>{2, 3}));
    EXPECT_EQ(t.frames.at(5).jaw_deg, 4);
}

TEST(MouthFile, ErrorTexts) {
    OneJawTrack t;
    std::string err;
    const std::string missing = ::testing::TempDir() + "absent_onejaw.json";
    EXPECT_FALSE(load_onejaw_json(missing, t, &err));
    EXPECT_EQ(err, "no " + missing);
    const std::string p1 = write_doc("  7");
    EXPECT_FALSE(load_onejaw_json(p1, t, &err));
    EXPECT_EQ(err, p1 + ": not a JSON object");
    const std::string p2 = write_doc("{}");
    EXPECT_FALSE(load_onejaw_json(p2, t, &err));
    // Byte 1 is the closing brace, the point where the object ends without items.
    EXPECT_EQ(err, p2 + ": malformed mouth json (at byte 1)");
    EXPECT_FALSE(load_onejaw_json(p2, t, nullptr));
}

// ---- rig ----

namespace {

using Verts = OneJawVerts;

const Eigen::Vector3d kAxis = Eigen::Vector3d(0.9994715554978553, 0.02340090020261094, -0.022561196873708892).normalized();
const Eigen::Vector3d kPivot(-0.003015880853169179, 0.2654503889045606, 0.03947521984564071);

// A rotation about the line through kPivot along kAxis: shift the pivot to the origin, turn, shift
// back. The pivot and axis have to match the rig's own for the comparisons below to hold.
Eigen::Vector3d turn(const Eigen::Vector3d& v, double angle) {
    return kPivot + Eigen::AngleAxisd(angle, kAxis) * (v - kPivot);
}

// Loads the head once for all tests of the suite and keeps just a copy of its rest vertices, which
// the tests read and do not change. A failed load is kept in ok_ and makes SetUp stop each test
// before it uses rest_.
class OneJaw : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        VezModel m;
        ok_ = m.load(kx2test::fixture("vez_variants/lite.npz"));
        rest_ = new Verts(m.template_verts);
    }
    static void TearDownTestSuite() { delete rest_; }
    void SetUp() override { ASSERT_TRUE(ok_); }
    static bool ok_;
    static Verts* rest_;
};
bool OneJaw::ok_ = false;
Verts* OneJaw::rest_ = nullptr;

}  // namespace

TEST_F(OneJaw, RejectsOtherShapes) {
    // Recognisable values: a call refused for its shape returns an empty matrix and leaves info as
    // it was.
    OneJawInfo info{42, 4.2};
    EXPECT_EQ(onejaw_posed(rest_->topRows(17820), 0.1, 0, 0, &info, 0).size(), 0);
    EXPECT_EQ(onejaw_posed(Verts::Zero(17821, 4), 0.1, 0, 0, &info, 0).size(), 0);
    EXPECT_EQ(info.pushed, 42);
    EXPECT_EQ(info.max_push_mm, 4.2);
    EXPECT_EQ(onejaw_vertex_count(), 17821);
}

TEST_F(OneJaw, TablesKeepTheirBounds) {
    const OneJawTables& t = onejaw_tables();
    EXPECT_EQ(t.upper.size(), 934u);
    EXPECT_EQ(t.upper_ref.rows(), 934);
    EXPECT_EQ(t.bend_idx.size(), 933u);
    EXPECT_EQ(t.moving.size(), 2373u);
    EXPECT_EQ(t.allteeth.size(), 3813u);
    EXPECT_EQ(t.skin_idx.size(), 3585u);
    EXPECT_EQ(t.sock_tris.rows(), 2014);
    EXPECT_EQ(t.sock_pts.size(), 406u);
    EXPECT_TRUE(std::is_sorted(t.upper.begin(), t.upper.end()));
    EXPECT_GE(t.upper.front(), 15621);
    EXPECT_LE(t.upper.back(), 17048);
    EXPECT_LE(t.skin_idx.back(), 12391);
    EXPECT_GE(t.sock_tris.minCoeff(), 684);
    EXPECT_LE(t.sock_tris.maxCoeff(), 12346);
    for (int32_t p : t.sock_pts) {
        // Binary search needs skin_idx in ascending order, as does reading its largest index from
        // back().
        EXPECT_TRUE(std::binary_search(t.skin_idx.begin(), t.skin_idx.end(), p));
        // No socket point is a corner of a socket triangle, so pushing a point cannot move the
        // surface that the points are tested against.
        EXPECT_FALSE((t.sock_tris.array() == p).any());
    }
    // The reference positions are where the head keeps its upper teeth.
    for (size_t i = 0; i < t.upper.size(); ++i)
        EXPECT_LT((rest_->row(t.upper[i]) - t.upper_ref.row(static_cast<Eigen::Index>(i))).norm(), 1e-6);
}

TEST_F(OneJaw, JawTeethAndSkin) {
    const OneJawTables& t = onejaw_tables();
    const double jaw = 0.2;
    Verts out = onejaw_posed(*rest_, jaw, 1.5, 0.0, nullptr, 2.0);
    ASSERT_EQ(out.rows(), 17821);
    // The offsets are given in millimetres and the mesh is in metres: 1.5 moves the teeth by
    // 0.0015 in y, 2.0 moves them by -0.002 in z.
    const Eigen::Vector3d delta(0, 0.0015, -0.002);
    // A rigid jaw vertex turns by the full angle, then takes the teeth offset.
    const int32_t jv = t.moving[100];
    EXPECT_LT((out.row(jv).transpose() - (turn(rest_->row(jv).transpose(), jaw) + delta)).norm(), 1e-6);
    // Upper teeth only take the offset.
    const int32_t uv = t.upper[10];
    EXPECT_LT((out.row(uv).transpose() - (rest_->row(uv).transpose() + delta)).norm(), 1e-6);
    // A skin vertex (not a socket point) turns by its share of the jaw.
    const size_t k = 1;
    // Socket points can be pushed again after the turn, so the plain formula below is checked on
    // another skin vertex.
    ASSERT_FALSE(std::binary_search(t.sock_pts.begin(), t.sock_pts.end(), t.skin_idx[k]));
    const int32_t sv = t.skin_idx[k];
    // The share scales the angle, and the teeth offset is not added to skin.
    EXPECT_LT((out.row(sv).transpose() - turn(rest_->row(sv).transpose(), jaw * t.skin_w[k])).norm(), 1e-9);
    // Vertices outside every set stay.
    EXPECT_EQ(out.row(100), rest_->row(100));
}

TEST_F(OneJaw, FollowsTheHeadRigidly) {
    // Moving the whole head moves the rig with it: the skull frame is measured
    // on the upper teeth before anything moves.
    const Eigen::Matrix3d G = Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
    const Eigen::Vector3d g(0.05, -0.1, 0.3);
    Verts moved = ((G * rest_->transpose()).colwise() + g).transpose();
    OneJawInfo a, b;
    Verts p0 = onejaw_posed(*rest_, 0.15, 20.0, 0.1, &a, 3.0);
    Verts p1 = onejaw_posed(moved, 0.15, 20.0, 0.1, &b, 3.0);
    // Posing and then moving the head must equal moving and then posing. This fails if an axis or
    // pivot is taken in fixed coordinates instead of the skull's.
    Verts want = ((G * p0.transpose()).colwise() + g).transpose();
    EXPECT_LT((p1 - want).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_EQ(a.pushed, b.pushed);
}

TEST_F(OneJaw, BendMovesBendVerticesThreeTimes) {
    const OneJawTables& t = onejaw_tables();
    const size_t i = t.bend_idx.size() - 1;  // weight 1
    ASSERT_EQ(t.bend_w[i], 1.0);
    const int32_t v = t.bend_idx[i];
    Verts out = onejaw_posed(*rest_, 0.1, 1.0, 0.3, nullptr, 0.0);
    const Eigen::Vector3d bp(0.0, 0.22823603557688849, 0.059856081753969184);
    // The order matters, as the two turns have different axes: bend about y at its own pivot, then
    // the jaw turn, then the 1 mm offset.
    Eigen::Vector3d x = bp + Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()) * (rest_->row(v).transpose() - bp);
    x = turn(x, 0.1) + Eigen::Vector3d(0, 0.001, 0);
    EXPECT_LT((out.row(v).transpose() - x).norm(), 1e-6);
}

TEST(OneJawSocket, PushesPointsBehindTheSurface) {
    // A hand-built rig: one socket triangle facing +z (towards vertex 12287),
    // and points in front of it.
    OneJawTables t;
    // All other tables are empty and the angles and offsets are 0, so the socket step is the one
    // thing that can move a vertex.
    Verts X = Verts::Zero(17821, 3);
    X.row(12287) << 0, 0, 1.0;  // the reference direction is +z
    X.row(1000) << -0.1, -0.1, 0.0;
    X.row(1001) << 0.1, -0.1, 0.0;
    X.row(1002) << 0.0, 0.1, 0.0;
    X.row(2000) << 0.0, 0.0, 0.010;  // 10 mm in front
    X.row(2001) << 0.01, 0.0, 0.020; // 20 mm in front
    X.row(2002) << 0.0, 0.01, -0.003;  // behind
    t.sock_tris.resize(1, 3);
    t.sock_tris << 1000, 1001, 1002;
    t.sock_pts = {2000, 2001, 2002};
    OneJawInfo info;
    Verts out = onejaw_posed_with(t, X, 0.0, 0.0, 0.0, &info, 0.0);
    // 10 mm: 6 mm (the cap), then 4.5 mm, leaving it 0.5 mm behind.
    EXPECT_NEAR(out(2000, 2), -0.0005, 1e-12);
    // 20 mm: three capped pushes and then the rig stops.
    EXPECT_NEAR(out(2001, 2), 0.002, 1e-12);
    // 3 mm behind is already past the 0.5 mm target, and points are not pulled forward to it.
    EXPECT_EQ(out(2002, 2), -0.003);
    // Counts pushes, not points: two for the first point and three for the second.
    EXPECT_EQ(info.pushed, 5);
    EXPECT_NEAR(info.max_push_mm, 6.0, 1e-9);
    Verts again = onejaw_posed_with(t, X, 0.0, 0.0, 0.0, nullptr, 0.0);
    EXPECT_TRUE(again == out);
}
