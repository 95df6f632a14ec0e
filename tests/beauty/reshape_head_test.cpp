// The face reshape on the full-size synthetic head: anatomy, the per-frame
// hand-off, the warp field and its application, with the head posed facing a
// pinhole camera in a small frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "beauty/reshape_apply.h"
#include "beauty/reshape_field.h"
#include "beauty/reshape_handoff.h"
#include "model/vez_model.h"
#include "src/parallel_range.h"
#include "tests/beauty/reshape_head_setup.h"

using namespace kx2;

namespace {

using namespace kx2test::reshape_head;

// Every fixed coordinate in the tests counts on this size: the centre of the picture is at 96, and
// a mirrored pair of points has x values that add up to 192.
constexpr int kSize = 192;  // output frame, square
// The camera stands 0.7 from the model origin, so a length of 0.1 at that depth covers 400 * 0.1 /
// 0.7, about 57 pixels. Displacement thresholds in pixels depend on this value and on kSize
// together.
constexpr double kFocal = 400.0;

// The directory comes from the environment, and the current directory is used when the variable is
// unset, since getenv then returns null and a string must not be built from it.
std::string fixture(const char* name) {
    const char* dir = std::getenv("KX2_FIXTURE_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

// Puts the principal point at the centre of the frame, so an unturned head is symmetric about x =
// 96. Tests that move or resize the head call the four-argument version by its full name instead.
Camera facing_camera(double yaw = 0.0) { return kx2test::reshape_head::facing_camera(yaw, kFocal, kSize / 2.0, kSize / 2.0); }

// The model and its anatomy are loaded once and shared by every test of the suite. Tests must
// treat them as read-only: one that needs a changed anatomy or changed vertices works on its own
// copy, or it would alter the input of the tests that run after it.
class ReshapeHead : public ::testing::Test {
protected:
    // When the load fails, model_ is set but anatomy_ stays null, and that null is what SetUp
    // checks. The error text is kept because it is reported later, once per test.
    static void SetUpTestSuite() {
        model_ = new VezModel;
        std::string err;
        if (!model_->load(fixture("vez_head.npz"), &err)) {
            load_error_ = err;
            return;
        }
        anatomy_ = new ReshapeAnatomy(build_reshape_anatomy(*model_));
    }
    // Deleting a null anatomy_ after a failed load is harmless. The pointers are cleared so that a
    // repeated run of the suite in the same process starts from the same state as the first.
    static void TearDownTestSuite() {
        delete anatomy_;
        delete model_;
        anatomy_ = nullptr;
        model_ = nullptr;
    }
    // A fatal failure here keeps the test body from running, so the tests can dereference anatomy_
    // and model_ without checking them.
    void SetUp() override {
        ASSERT_NE(anatomy_, nullptr) << "synthetic head not loaded: " << load_error_;
    }

    // Poses the head for one camera and builds the frame from it. With y_up the projector returns
    // rows counted from the bottom, as a bottom-up host would, and make_reshape_frame is told so
    // through the same flag. Both must agree: with kSize 192 a point at y = 50 is handed over as
    // 142 and has to come back as 50.
    static ReshapeFrame frame_for(const Camera& c, bool y_up = false) {
        const Eigen::MatrixXd v = camera_verts(*model_, c);
        auto proj = [&](const Eigen::Vector3d& p) {
            Eigen::Vector2d q = c.project(p);
            if (y_up) q.y() = kSize - q.y();
            return q;
        };
        return make_reshape_frame(*anatomy_, v, c.R, model_->triangles, proj, kSize, y_up);
    }

    // Owned by the suite; created in SetUpTestSuite and freed in TearDownTestSuite.
    static VezModel* model_;
    // Built from model_ after a successful load; null means that the load failed.
    static ReshapeAnatomy* anatomy_;
    static std::string load_error_;
};

VezModel* ReshapeHead::model_ = nullptr;
ReshapeAnatomy* ReshapeHead::anatomy_ = nullptr;
std::string ReshapeHead::load_error_;

ReshapeField field_of(const ReshapeAnatomy& a, const ReshapeFrame& f, const ReshapeSettings& s, int w = kSize,
                      int h = kSize) {
    return build_reshape_field(a, f, s, w, h);
}

bool all_zero(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.f; });
}

// An empty vector gives 0, because max_element would return the end iterator, which must not be
// dereferenced.
float max_of(const std::vector<float>& v) { return v.empty() ? 0.f : *std::max_element(v.begin(), v.end()); }

// Cuts the coordinates down to whole pixels, so (2.7, 1.9) reads column 2 of row 1. Nothing is
// checked against the frame size; callers pass points that lie inside the picture.
uint8_t mask_at(const ReshapeField& f, const std::vector<uint8_t>& m, double x, double y) {
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    return m[static_cast<size_t>(iy * f.width + ix)];
}

// Smallest Jacobian determinant of x -> x + D(x) over interior pixels.
double min_jacobian(const ReshapeField& f) {
    // Start value for the minimum. A frame with fewer than three rows or columns has no interior
    // pixel and returns it unchanged.
    double worst = 1e9;
    const int w = f.width;
    // Offsets are interleaved, two floats a pixel: k = 0 is the x part and k = 1 the y part.
    auto d = [&](int x, int y, int k) { return f.offsets[static_cast<size_t>(y * w + x) * 2 + static_cast<size_t>(k)]; };
    for (int y = 1; y < f.height - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            // Central differences: a and b are the x offset's change along x and along y, c and e
            // the same for the y offset. They read one neighbour on each side, which is why the
            // loops leave out the border pixels.
            const double a = (d(x + 1, y, 0) - d(x - 1, y, 0)) / 2, b = (d(x, y + 1, 0) - d(x, y - 1, 0)) / 2;
            const double c = (d(x + 1, y, 1) - d(x - 1, y, 1)) / 2, e = (d(x, y + 1, 1) - d(x, y - 1, 1)) / 2;
            // Determinant of the identity plus the offset gradient. Where x offsets fall by 0.5 a
            // pixel and nothing else changes, it is 0.5 and the picture is stretched; where they
            // fall by 1.5 it is -0.5, so the order of neighbouring samples is reversed and the
            // picture folds.
            worst = std::min(worst, (1 + a) * (1 + e) - b * c);
        }
    return worst;
}

// Mean landing displacement of the contour points that moved.
double mean_move(const ReshapeField& f, double* inward = nullptr, double cx = kSize / 2.0) {
    // Both contours hold x, y pairs at matching indices, so entry i of one is compared with entry
    // i of the other. The inward sum takes the horizontal part only, with the sign chosen by the
    // side of cx: at x = 130 with cx = 96 a move of -2 counts as +2, and at x = 60 a move of +2
    // does too.
    double sum = 0.0, in = 0.0;
    int n = 0;
    for (size_t i = 0; i + 1 < f.source_contour.size(); i += 2) {
        const double dx = f.achieved_contour[i] - f.source_contour[i];
        const double dy = f.achieved_contour[i + 1] - f.source_contour[i + 1];
        const double len = std::hypot(dx, dy);
        // Points that stay put are left out of both means. Otherwise the result would depend on
        // how much of the contour lies outside the moving part.
        if (len < 1e-3) continue;
        sum += len;
        in += (f.source_contour[i] > cx ? -dx : dx);
        ++n;
    }
    // With no moved point both results are 0 instead of a division by zero. A negative inward mean
    // says that the contour spread outward.
    if (inward) *inward = n ? in / n : 0.0;
    return n ? sum / n : 0.0;
}

}  // namespace

// Checks rules that hold for every vertex first, then a few vertices whose place on the head is
// known. The sizes are asserted up front because the loop indexes the per-vertex arrays up to
// kVezVerts.
TEST_F(ReshapeHead, AnatomyOfTheSyntheticHead) {
    const ReshapeAnatomy& a = *anatomy_;
    ASSERT_EQ(a.slim_weight.size(), static_cast<size_t>(kVezVerts));
    ASSERT_EQ(a.slim_direction.rows(), kVezVerts);
    float best = 0.f;
    for (int v = 0; v < kVezVerts; ++v) {
        const size_t k = static_cast<size_t>(v);
        ASSERT_GE(a.slim_weight[k], 0.f);
        ASSERT_LE(a.slim_weight[k], 1.f);
        // The masks exclude weights: a feature vertex may not slim, a hockey vertex may not lift,
        // and the midline lies wholly within the hockey mask. Breaking one of these would let two
        // parts of the reshape act on the same skin.
        if (a.feature_mask[k]) {
            ASSERT_EQ(a.slim_weight[k], 0.f);
        }
        if (a.hockey_mask[k]) {
            ASSERT_EQ(a.chin_weight[k], 0.f);
        }
        if (a.midline_mask[k]) {
            ASSERT_TRUE(a.hockey_mask[k]);
        }
        best = std::max(best, a.slim_weight[k]);
    }
    // The range check above would also pass for weights that are all zero; this asks for some real
    // slimming weight.
    EXPECT_GT(best, 0.2f);
    // Sideways cheek skin slims; the front of the nose never does.
    EXPECT_GT(a.slim_weight[static_cast<size_t>(vid(39, 35))], 0.f);
    EXPECT_EQ(a.slim_weight[static_cast<size_t>(vid(42, 0))], 0.f);
    // The underside of the jaw outside the face area lifts.
    float chin = 0.f;
    // Negative columns wrap round the grid, so c = -20 is column 231 and vertex 26 * 251 + 231 =
    // 6757. The strip thus spans 41 columns centred on column 0.
    for (int c = -20; c <= 20; ++c) chin = std::max(chin, a.chin_weight[static_cast<size_t>(vid(26, c))]);
    EXPECT_GT(chin, 0.f);
    EXPECT_TRUE(std::isfinite(a.jaw_distance[static_cast<size_t>(vid(30, 0))]));
    EXPECT_EQ(a.temple_distance[static_cast<size_t>(vid(46, 42))], 0.f);
}

TEST_F(ReshapeHead, FrameIsWhereTheProjectionPutsIt) {
    const Camera cam = facing_camera();
    const ReshapeFrame f = frame_for(cam);
    const Eigen::MatrixXd v = camera_verts(*model_, cam);
    // Two vertices at the front and side, one at a negative column and one far round the back:
    // positions are filled in for vertices that face away as well. The small tolerance covers the
    // rounding from double to float.
    for (int id : {vid(42, 0), vid(39, 35), vid(45, -20), vid(10, 120)}) {
        const Eigen::Vector2d q = cam.project(v.row(id).transpose());
        EXPECT_NEAR(f.points[static_cast<size_t>(2 * id)], q.x(), 1e-3);
        EXPECT_NEAR(f.points[static_cast<size_t>(2 * id + 1)], q.y(), 1e-3);
    }
    // The camera looks along +z, so a normal pointing back at it has a negative z. The field
    // relies on this sign to tell visible skin from hidden skin.
    EXPECT_LT(f.normal_z[static_cast<size_t>(vid(42, 0))], 0.f);    // front faces the camera
    EXPECT_GT(f.normal_z[static_cast<size_t>(vid(42, 125))], 0.f);  // back does not
    EXPECT_GT(f.slim_px[static_cast<size_t>(vid(39, 35))], 0.f);
    EXPECT_LT(f.up[1], 0.f);  // head up is screen up
    EXPECT_NEAR(f.up[0], 0.f, 1e-4);
    // The up vector is the mean screen step, in pixels, for moving 0.001 along the head's own y
    // axis. At a depth of about 0.61 that is 400 * 0.001 / 0.61, or 0.66 pixels, negative because
    // screen y runs downward. The tolerance allows for vertices at other depths.
    EXPECT_NEAR(f.up[1], -kFocal * 0.001 / 0.61, 0.1);
    // turn is the entry R(2, 0), which for this camera is the sine of the yaw: 0 for the unturned
    // head, about 0.199 for a yaw of 0.2.
    EXPECT_NEAR(f.turn, 0.f, 1e-9);
}

TEST_F(ReshapeHead, DriverScreenPointsAreFlippedLikeProjections) {
    const Camera cam = facing_camera();
    const Eigen::MatrixXd v = camera_verts(*model_, cam);
    std::vector<float> screen(static_cast<size_t>(2 * v.rows()));
    // Values unrelated to the projection, so a frame that fell back to projected positions could
    // not match them.
    for (size_t i = 0; i < screen.size(); ++i) screen[i] = static_cast<float>(i % 50);
    auto proj = [&](const Eigen::Vector3d& p) { return cam.project(p); };
    const ReshapeFrame down = make_reshape_frame(*anatomy_, v, cam.R, model_->triangles, proj, kSize, false, &screen);
    const ReshapeFrame up = make_reshape_frame(*anatomy_, v, cam.R, model_->triangles, proj, kSize, true, &screen);
    // Top-down points are passed through unchanged, hence the exact comparison. Bottom-up ones
    // keep x and have y mirrored: screen[1] is 1, so the frame must hold 192 - 1 = 191.
    EXPECT_EQ(down.points, screen);
    EXPECT_EQ(up.points[0], screen[0]);
    EXPECT_EQ(up.points[1], kSize - screen[1]);
}

// The frame as one pass over the vertices builds it, in vertex order.
ReshapeFrame one_pass_frame(const ReshapeAnatomy& anatomy, const Eigen::MatrixXd& v, const Eigen::Matrix3d& R,
                            const Eigen::MatrixXi& triangles, const ReshapeProjector& project, int height, bool y_up,
                            const std::vector<float>* screen_points) {
    // Serves as the expected result for make_reshape_frame, so the order of its steps and sums
    // matters: a rearrangement that is equal on paper can change the last bits and fail the byte
    // comparison.
    const Eigen::Index n = v.rows();
    ReshapeFrame f;
    f.points.assign(static_cast<size_t>(2 * n), NAN);
    // A normal of 1 faces away from the camera and a slim step of 0 moves nothing. A vertex that
    // the loop skips keeps these values and so counts as hidden and still.
    f.normal_z.assign(static_cast<size_t>(n), 1.f);
    f.slim_px.assign(static_cast<size_t>(n), 0.f);
    f.turn = static_cast<float>(R(2, 0));
    const Eigen::MatrixXd N = reshape_vertex_normals(v, triangles);
    // Brings bottom-up projections back to rows counted from the top. Every projected point goes
    // through here, so differences between two of them are in top-down pixels too.
    auto screen = [&](const Eigen::Vector3d& p) {
        Eigen::Vector2d q = project(p);
        if (y_up) q.y() = height - q.y();
        return q;
    };
    // The driver's points are used only when there is exactly one x, y pair per vertex; with any
    // other size the projected positions are used.
    const bool use_screen = screen_points && screen_points->size() == static_cast<size_t>(2 * n);
    double ux = 0.0, uy = 0.0;
    int count = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Vector3d p = v.row(i).transpose();
        const Eigen::Vector2d q0 = screen(p);
        const size_t k = static_cast<size_t>(2 * i);
        // Positions are written before the finiteness check below. A vertex that cannot be
        // projected therefore keeps its driver position if there is one, and otherwise a
        // non-finite one.
        if (use_screen) {
            f.points[k] = (*screen_points)[k];
            f.points[k + 1] = y_up ? static_cast<float>(height) - (*screen_points)[k + 1] : (*screen_points)[k + 1];
        } else {
            f.points[k] = static_cast<float>(q0.x());
            f.points[k + 1] = static_cast<float>(q0.y());
        }
        // A direction is only rotated into camera space; adding the translation would be wrong for
        // it. The slim step is then the pixel distance that a move of 0.001 along it makes: across
        // the view at depth 0.7 that is 400 * 0.001 / 0.7, about 0.57 pixels.
        const Eigen::Vector3d dir = R * anatomy.slim_direction.row(i).transpose();
        const Eigen::Vector2d q1 = screen(p + 0.001 * dir);
        // One bad projection, of the vertex or of its shifted copy, leaves both defaults in place,
        // so normal_z and slim_px are either both set or both untouched.
        if (!q0.allFinite() || !q1.allFinite()) continue;
        f.normal_z[static_cast<size_t>(i)] = static_cast<float>(N(i, 2));
        f.slim_px[static_cast<size_t>(i)] = static_cast<float>((q1 - q0).norm());
        // Only hockey vertices that face the camera vote for the up direction. The driver's points
        // play no part in it: it is measured between two projections.
        if (anatomy.hockey_mask[static_cast<size_t>(i)] && N(i, 2) < 0.0) {
            const Eigen::Vector2d qu = screen(p + R.col(1) * 0.001);
            // Skips just the vote for the up direction; the normal and the slim step of this
            // vertex are already stored.
            if (!qu.allFinite()) continue;
            // Summed in double and in vertex order. Floating-point addition depends on order, so a
            // build that works in parts has to add these terms in this same sequence to reach the
            // same bits.
            ux += qu.x() - q0.x();
            uy += qu.y() - q0.y();
            ++count;
        }
    }
    // When no vertex voted, up keeps the value it was constructed with.
    if (count > 0) {
        f.up[0] = static_cast<float>(ux / count);
        f.up[1] = static_cast<float>(uy / count);
    }
    return f;
}

// Compares bits, not values. A NaN is unequal to itself under ==, and the frames compared here
// contain non-finite positions; equal bits also tell 0 from -0.
bool same_bytes(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The vertices are projected in parts on the row workers: on 1, 2, 3 and 8
// threads the frame is, to the bit, the one-pass frame, with and without
// the driver's screen points, in either row order, for heads turned and
// partly off the frame, with vertices that cannot be projected.
TEST_F(ReshapeHead, FrameOnAnyThreadCountIsTheOnePassFrame) {
    for (const double yaw : {0.0, 0.6, -1.2}) {
        const Camera cam = facing_camera(yaw);
        // The posed vertices are a local copy, so the damage done to some of them below does not
        // reach the shared model.
        Eigen::MatrixXd v = camera_verts(*model_, cam);
        // Shifted so that the head crosses the frame's left and top edges.
        for (Eigen::Index i = 0; i < v.rows(); ++i) v.row(i) += Eigen::RowVector3d(-0.06, -0.05, 0.0);
        // A depth of zero makes the projection divide by zero. The chosen vertices are spread over
        // the grid, so bad ones turn up in different parts when the work is split.
        for (const int id : {vid(10, 3), vid(42, 0), vid(50, 125)}) v(id, 2) = 0.0;  // on the camera plane
        v(vid(30, 60), 0) = NAN;
        auto proj = [&](const Eigen::Vector3d& p) { return cam.project(p); };
        std::vector<float> screen(static_cast<size_t>(2 * v.rows()));
        for (Eigen::Index i = 0; i < v.rows(); ++i) {
            const Eigen::Vector2d q = cam.project(v.row(i).transpose());
            // Shifted by a quarter and half a pixel away from the projection, so that a frame
            // which ignored the driver's points would not compare equal.
            screen[static_cast<size_t>(2 * i)] = static_cast<float>(q.x()) + 0.25f;
            screen[static_cast<size_t>(2 * i + 1)] = static_cast<float>(q.y()) - 0.5f;
        }
        for (const bool y_up : {false, true})
            for (const std::vector<float>* pts : {static_cast<const std::vector<float>*>(nullptr),
                                                  static_cast<const std::vector<float>*>(&screen)}) {
                const ReshapeFrame want = one_pass_frame(*anatomy_, v, cam.R, model_->triangles, proj, kSize, y_up, pts);
                // Makes sure that some vertices voted for the up direction; with none, the
                // comparison of up would say nothing about the order of the sums.
                ASSERT_GT(std::abs(want.up[1]), 0.f);
                for (const unsigned threads : {1u, 2u, 3u, 8u}) {
                    SCOPED_TRACE(testing::Message() << "yaw " << yaw << " y_up " << y_up << " screen " << (pts != nullptr)
                                                    << " threads " << threads);
                    // The limit is set right before the build and put back to 0 right after it, so
                    // this round's thread count does not carry over into other work. The expected
                    // frame is built outside this pair, once for all thread counts.
                    hostweave::SetParallelRangeLimit(threads);
                    const ReshapeFrame got =
                        make_reshape_frame(*anatomy_, v, cam.R, model_->triangles, proj, kSize, y_up, pts);
                    hostweave::SetParallelRangeLimit(0);
                    EXPECT_TRUE(same_bytes(got.points, want.points));
                    EXPECT_TRUE(same_bytes(got.normal_z, want.normal_z));
                    EXPECT_TRUE(same_bytes(got.slim_px, want.slim_px));
                    EXPECT_EQ(0, std::memcmp(got.up, want.up, sizeof got.up));
                    EXPECT_EQ(got.turn, want.turn);
                }
            }
    }
}

// A single vertex at the front of the nose, where normal_z would be negative, is moved onto the
// camera plane. Getting exactly 1 and 0 shows that it kept the starting values and was not given a
// NaN.
TEST_F(ReshapeHead, UnprojectableVerticesCountAsBackFacing) {
    const Camera cam = facing_camera();
    Eigen::MatrixXd v = camera_verts(*model_, cam);
    const int id = vid(42, 0);
    v(id, 2) = 0.0;  // on the camera plane: no finite projection
    auto proj = [&](const Eigen::Vector3d& p) { return cam.project(p); };
    const ReshapeFrame f = make_reshape_frame(*anatomy_, v, cam.R, model_->triangles, proj, kSize, false);
    EXPECT_EQ(f.normal_z[static_cast<size_t>(id)], 1.f);
    EXPECT_EQ(f.slim_px[static_cast<size_t>(id)], 0.f);
}

TEST_F(ReshapeHead, ZeroStrengthIsTheIdentityWarp) {
    const Camera cam = facing_camera();
    const ReshapeFrame frame = frame_for(cam);
    // Default settings carry no slimming and no lift. The offsets must then be exactly zero and
    // not merely small, which is what lets the picture comparison at the end ask for equality.
    const ReshapeField f = field_of(*anatomy_, frame, ReshapeSettings{});
    ASSERT_EQ(f.offsets.size(), static_cast<size_t>(2 * kSize * kSize));
    EXPECT_TRUE(all_zero(f.offsets));
    EXPECT_EQ(f.scale, 1.f);
    // Masks, influences and guides are filled all the same.
    EXPECT_GT(max_of(f.slim_influence), 0.f);
    EXPECT_GT(max_of(f.lift_influence), 0.f);
    // Eight floats, read as x, y pairs: entries 2 and 3 are the centre of the lifted segment, and
    // entry 7 is the height of the arrow's tip.
    EXPECT_EQ(f.lift_guide.size(), 8u);
    EXPECT_FALSE(f.cheek_pins.empty());
    ASSERT_FALSE(f.source_contour.empty());
    ASSERT_EQ(f.source_contour.size(), f.achieved_contour.size());
    for (size_t i = 0; i < f.source_contour.size(); ++i)
        EXPECT_NEAR(f.achieved_contour[i], f.source_contour[i], 1e-3);
    // Applying it leaves a picture as it was.
    std::vector<hostweave::Pixel> px(static_cast<size_t>(kSize * kSize));
    // 97 does not divide the row length of 192, so neighbours differ along a row and from row to
    // row, and a shift in either direction would change the values.
    for (size_t i = 0; i < px.size(); ++i) px[i].r = static_cast<float>(i % 97) / 97.f;
    const std::vector<hostweave::Pixel> before = px;
    // The image works on the memory of px, which is why the results are read from px afterwards.
    // px must outlive the image and must not be resized while it is in use.
    hostweave::ImageBuf img = hostweave::ImageBuf::wrap(px.data(), kSize, kSize, kSize);
    apply_reshape_field(img, f, false);
    for (size_t i = 0; i < px.size(); ++i) ASSERT_EQ(px[i].r, before[i].r);
}

TEST_F(ReshapeHead, MasksAndPinsSitWhereTheHeadProjects) {
    const Camera cam = facing_camera();
    const ReshapeFrame frame = frame_for(cam);
    const ReshapeField f = field_of(*anatomy_, frame, ReshapeSettings{});
    auto at = [&](int id) {
        return Eigen::Vector2d(frame.points[static_cast<size_t>(2 * id)], frame.points[static_cast<size_t>(2 * id + 1)]);
    };
    // The nose and lips must be held still, while the cheek has to lie inside the face and outer
    // masks yet outside the hold mask; only there can slimming act without moving features.
    const Eigen::Vector2d nose = at(vid(42, 0)), lip = at(vid(37, 0)), cheek = at(vid(36, 35));
    EXPECT_EQ(mask_at(f, f.hold_mask, nose.x(), nose.y()), 255);
    EXPECT_EQ(mask_at(f, f.hold_mask, lip.x(), lip.y()), 255);
    EXPECT_EQ(mask_at(f, f.face_mask, cheek.x(), cheek.y()), 255);
    EXPECT_EQ(mask_at(f, f.hold_mask, cheek.x(), cheek.y()), 0);
    EXPECT_EQ(mask_at(f, f.face_mask, 2, 2), 0);
    EXPECT_EQ(mask_at(f, f.outer_mask, cheek.x(), cheek.y()), 255);
    // The face faces the camera squarely: the pins pair up across the midline.
    ASSERT_EQ(f.cheek_pins.size(), 8u);
    std::vector<std::pair<float, float>> pins;
    // Stored as (y, x) so that sorting goes by height: the first two are then the upper pair and
    // the last two the lower pair. In a mirrored pair the x values add up to twice the centre, for
    // example 60 + 132 = 192.
    for (size_t i = 0; i < 8; i += 2) pins.emplace_back(f.cheek_pins[i + 1], f.cheek_pins[i]);
    std::sort(pins.begin(), pins.end());
    for (size_t k = 0; k < 4; k += 2) {
        EXPECT_NEAR(pins[k].first, pins[k + 1].first, 3.0);                    // same level
        EXPECT_NEAR(pins[k].second + pins[k + 1].second, 2.0 * kSize / 2, 6.0);  // mirrored
    }
    // The lifted segment's centre is the lowest point of the face contour
    // (the synthetic face area ends in a flat row, so any point of it).
    float lowest = 0.f;
    // Odd entries are the y values, and y grows downward, so the largest one is the lowest point.
    for (size_t i = 1; i < f.source_contour.size(); i += 2) lowest = std::max(lowest, f.source_contour[i]);
    EXPECT_NEAR(f.lift_guide[3], lowest, 1.0);
    EXPECT_GT(f.lift_guide[3], lip.y());
}

TEST_F(ReshapeHead, SlimmingDrawsTheCheekContourInward) {
    const ReshapeFrame frame = frame_for(facing_camera());
    ReshapeSettings s;
    s.slim = 2.f;
    const ReshapeField f2 = field_of(*anatomy_, frame, s);
    s.slim = 4.f;
    const ReshapeField f4 = field_of(*anatomy_, frame, s);
    // The inward mean is checked as well as the length, because the length alone would be the same
    // for a face that widens.
    double in2 = 0.0, in4 = 0.0;
    const double m2 = mean_move(f2, &in2), m4 = mean_move(f4, &in4);
    EXPECT_GT(m2, 0.1);
    EXPECT_GT(in2, 0.0);
    EXPECT_GT(in4, 0.0);
    EXPECT_NEAR(m4 / m2, 2.0, 0.3);  // small moves scale with the strength
    // Content inside the feature hold stays put.
    const Eigen::Vector2d nose(frame.points[static_cast<size_t>(2 * vid(42, 0))],
                               frame.points[static_cast<size_t>(2 * vid(42, 0) + 1)]);
    // Index of the nose pixel times two, since each pixel has an x and a y offset. A nose at
    // (96.4, 100.8) gives (100 * 192 + 96) * 2 = 38592, with the y offset next to it.
    const size_t i = static_cast<size_t>(static_cast<int>(nose.y()) * kSize + static_cast<int>(nose.x())) * 2;
    EXPECT_NEAR(f4.offsets[i], 0.f, 1e-4);
    EXPECT_NEAR(f4.offsets[i + 1], 0.f, 1e-4);
    // Negative slimming widens.
    s.slim = -2.f;
    double out = 0.0;
    // The returned length is of no use here, being positive either way; only the signed inward
    // part can show widening.
    mean_move(field_of(*anatomy_, frame, s), &out);
    EXPECT_LT(out, 0.0);
}

TEST_F(ReshapeHead, WarpMovesAFeatureByTheFieldAmount) {
    // A dot placed on a source contour point lands where the field says.
    const ReshapeFrame frame = frame_for(facing_camera());
    ReshapeSettings s;
    s.slim = 4.f;
    const ReshapeField f = field_of(*anatomy_, frame, s);
    // Picks the contour point that moves farthest. The centroid is later allowed an error of half
    // a pixel, so the move must be larger than that, or an unwarped picture would pass too.
    size_t best = 0;
    double far = 0.0;
    for (size_t i = 0; i + 1 < f.source_contour.size(); i += 2) {
        const double d = std::hypot(f.achieved_contour[i] - f.source_contour[i],
                                    f.achieved_contour[i + 1] - f.source_contour[i + 1]);
        if (d > far) {
            far = d;
            best = i;
        }
    }
    ASSERT_GT(far, 0.5);
    // Picture: a bright Gaussian blob at the source point.
    const double sx = f.source_contour[best], sy = f.source_contour[best + 1];
    std::vector<hostweave::Pixel> px(static_cast<size_t>(kSize * kSize));
    // The blob has a spread of 2 pixels and its peak at a fractional position, so its weighted
    // centre can be measured to a fraction of a pixel.
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            px[static_cast<size_t>(y * kSize + x)].r =
                static_cast<float>(std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / (2 * 2.0 * 2.0)));
    hostweave::ImageBuf img = hostweave::ImageBuf::wrap(px.data(), kSize, kSize, kSize);
    apply_reshape_field(img, f, false);
    double wx = 0.0, wy = 0.0, wsum = 0.0;
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            // Negative values are raised to 0 before weighting, and pixels below 0.05 are dropped
            // so that faint values far away cannot pull the centre. In the unwarped blob the cut
            // falls about 4.9 pixels from the peak.
            const double v = std::max(0.f, px[static_cast<size_t>(y * kSize + x)].r);
            if (v < 0.05) continue;
            wx += v * x;
            wy += v * y;
            wsum += v;
        }
    ASSERT_GT(wsum, 0.0);
    EXPECT_NEAR(wx / wsum, f.achieved_contour[best], 0.5);
    EXPECT_NEAR(wy / wsum, f.achieved_contour[best + 1], 0.5);
}

TEST_F(ReshapeHead, ChinLiftSamplesFromBelowAtTheChin) {
    const ReshapeFrame frame = frame_for(facing_camera());
    ReshapeSettings s;
    s.chin = 6.f;
    const ReshapeField f = field_of(*anatomy_, frame, s);
    ASSERT_EQ(f.lift_guide.size(), 8u);
    const int cx = static_cast<int>(f.lift_guide[2]), cy = static_cast<int>(f.lift_guide[3]);
    const size_t i = static_cast<size_t>(cy * kSize + cx) * 2;
    // An offset says where an output pixel reads from. With y running downward, a positive y
    // offset reads from a lower row, so the content there moves up: an offset of 3 at row 150
    // shows what was at row 153.
    EXPECT_GT(f.offsets[i + 1], 0.5f);
    EXPECT_NEAR(f.offsets[i], 0.f, 0.3f);
    EXPECT_LT(f.lift_guide[7], f.lift_guide[3]);  // the arrow points up
    EXPECT_GT(max_of(f.lift_influence), 0.1f);
}

TEST_F(ReshapeHead, BottomUpHostGetsTheSameWarp) {
    const Camera cam = facing_camera(0.2);
    // The same pose reaches the frame once with rows from the top and once from the bottom. Both
    // frames end up in top-down coordinates, so the fields built from them must agree as well, up
    // to rounding.
    const ReshapeFrame down = frame_for(cam, false), up = frame_for(cam, true);
    for (size_t i = 0; i < down.points.size(); ++i) ASSERT_NEAR(down.points[i], up.points[i], 1e-3);
    EXPECT_NEAR(down.up[0], up.up[0], 1e-5);
    EXPECT_NEAR(down.up[1], up.up[1], 1e-5);
    ReshapeSettings s;
    s.slim = 3.f;
    s.chin = 4.f;
    const ReshapeField a = field_of(*anatomy_, down, s), b = field_of(*anatomy_, up, s);
    ASSERT_EQ(a.offsets.size(), b.offsets.size());
    for (size_t i = 0; i < a.offsets.size(); ++i) ASSERT_NEAR(a.offsets[i], b.offsets[i], 1e-3);
}

// Strengths this large would fold the picture if applied as they are. The field reports the shrink
// factor in scale, and the measured determinant shows that the result keeps its orientation at
// every interior pixel.
TEST_F(ReshapeHead, FoldingOffsetsShrinkByOneFactor) {
    const ReshapeFrame frame = frame_for(facing_camera());
    ReshapeSettings s;
    s.slim = 400.f;
    s.chin = 20.f;
    const ReshapeField f = field_of(*anatomy_, frame, s);
    EXPECT_LT(f.scale, 1.f);
    EXPECT_GT(f.scale, 0.f);
    EXPECT_GE(min_jacobian(f), 0.149);
    s.slim = 1.f;
    s.chin = 0.f;
    // A mild setting must leave the factor at exactly 1, so the shrinking does not weaken warps
    // that do not need it.
    EXPECT_EQ(field_of(*anatomy_, frame, s).scale, 1.f);
}

// A patterned frame warped by the field.
std::vector<hostweave::Pixel> warped(const ReshapeField& f, bool flip) {
    // Two channels vary with periods 97 and 13, which together repeat only after 1261 pixels; the
    // other two are constant. Samples taken from a wrong place thus show up in the bytes.
    std::vector<hostweave::Pixel> px(static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = hostweave::Pixel{1.f, static_cast<float>(i % 97) / 97.f, static_cast<float>(i % 13) / 13.f, 0.5f};
    hostweave::ImageBuf img = hostweave::ImageBuf::wrap(px.data(), f.width, f.height, f.width);
    apply_reshape_field(img, f, flip);
    return px;
}

// Every array of two fields, byte for byte.
void expect_same_field(const ReshapeField& a, const ReshapeField& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(std::memcmp(&a.scale, &b.scale, sizeof(float)), 0);
    // Takes float and byte vectors alike. The empty case is settled before memcmp, because an
    // empty vector may hand out a null pointer, which memcmp must not be given.
    auto same = [](const auto& x, const auto& y) {
        return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
    };
    EXPECT_TRUE(same(a.offsets, b.offsets));
    EXPECT_TRUE(same(a.hold_mask, b.hold_mask));
    EXPECT_TRUE(same(a.face_mask, b.face_mask));
    EXPECT_TRUE(same(a.outer_mask, b.outer_mask));
    EXPECT_TRUE(same(a.lift_guide, b.lift_guide));
    EXPECT_TRUE(same(a.cheek_pins, b.cheek_pins));
    EXPECT_TRUE(same(a.source_contour, b.source_contour));
    EXPECT_TRUE(same(a.achieved_contour, b.achieved_contour));
    EXPECT_TRUE(same(a.slim_influence, b.slim_influence));
    EXPECT_TRUE(same(a.lift_influence, b.lift_influence));
}

TEST_F(ReshapeHead, PlanesKeptBetweenFramesChangeNoByte) {
    const ReshapeFrame frame = frame_for(facing_camera(0.2));
    ReshapeSettings mild, folding;
    mild.slim = 3.f;
    mild.chin = 4.f;
    folding.slim = 400.f;
    folding.chin = 20.f;
    struct Case {
        const ReshapeSettings* settings;
        int w, h;
    };
    // Sizes change from call to call, so planes left by one frame are reused
    // for, or replaced by, the next one's.
    const Case cases[] = {{&mild, kSize, kSize}, {&folding, kSize + 40, kSize - 24}, {&mild, kSize + 40, kSize - 24},
                          {&folding, kSize, kSize}, {&mild, kSize, kSize}};
    // The warped image too, both row orders.
    bool flip = false;
    for (const Case& c : cases) {
        // Built on the test's own thread, so from the second case on it may work in planes left by
        // the case before, sometimes larger and sometimes smaller than needed.
        const ReshapeField reused = field_of(*anatomy_, frame, *c.settings, c.w, c.h);
        const std::vector<hostweave::Pixel> reused_px = warped(reused, flip);
        ReshapeField fresh;
        std::vector<hostweave::Pixel> fresh_px;
        // A new thread for each case has no planes of its own from earlier builds. It is joined
        // before anything is compared, since it writes to locals of this loop by reference.
        std::thread([&] {
            fresh = field_of(*anatomy_, frame, *c.settings, c.w, c.h);
            fresh_px = warped(fresh, flip);
        }).join();
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " slim " << c.settings->slim << " flip " << flip);
        expect_same_field(reused, fresh);
        ASSERT_EQ(reused_px.size(), fresh_px.size());
        EXPECT_EQ(std::memcmp(reused_px.data(), fresh_px.data(), reused_px.size() * sizeof(hostweave::Pixel)), 0);
        // Alternating the row order covers both without doubling the cases: the first, third and
        // fifth run top-down and the other two flipped.
        flip = !flip;
    }
}

// A head moving, turning and growing from frame to frame at one frame size:
// the boxes the field and the warp work in change size with it, and their
// planes, kept from the frames before, change no byte of the field or of
// the warped image against a thread that never built one, in both row
// orders.
TEST_F(ReshapeHead, HeadMovingBetweenFramesChangesNoByteOfTheKeptPlanes) {
    ReshapeSettings s;
    s.slim = 30.f;
    s.chin = 8.f;
    struct Pose {
        double yaw, focal, cx, cy;
    };
    // Size on screen follows the focal length: 400, 360, 520, 240, 720 and 400 make the head
    // shrink and grow between neighbouring poses, up to threefold. The last pose is centred at x =
    // 15, so the left edge of the frame cuts it.
    const Pose poses[] = {{0.0, kFocal, kSize / 2.0, kSize / 2.0},
                          {0.1, kFocal * 0.9, kSize / 2.0 + 7, kSize / 2.0 - 3},
                          {0.3, kFocal * 1.3, kSize / 2.0 - 11, kSize / 2.0 + 5},
                          {-0.2, kFocal * 0.6, kSize / 2.0 + 30, kSize / 2.0 + 20},
                          {0.0, kFocal * 1.8, kSize / 2.0, kSize / 2.0},
                          {0.2, kFocal, 15.0, kSize / 2.0}};
    // The second round begins with whatever the last pose of the first round left behind, so the
    // first pose is also tested on used planes.
    for (const bool flip : {false, true}) {
        for (const Pose& p : poses) {
            SCOPED_TRACE(testing::Message() << "yaw " << p.yaw << " focal " << p.focal << " at " << p.cx << ","
                                            << p.cy << " flip " << flip);
            const ReshapeFrame frame =
                frame_for(kx2test::reshape_head::facing_camera(p.yaw, p.focal, p.cx, p.cy));
            const ReshapeField kept = field_of(*anatomy_, frame, s, kSize, kSize);
            const std::vector<hostweave::Pixel> kept_px = warped(kept, flip);
            ReshapeField fresh;
            std::vector<hostweave::Pixel> fresh_px;
            std::thread([&] {
                fresh = field_of(*anatomy_, frame, s, kSize, kSize);
                fresh_px = warped(fresh, flip);
            }).join();
            expect_same_field(kept, fresh);
            ASSERT_EQ(kept_px.size(), fresh_px.size());
            EXPECT_EQ(std::memcmp(kept_px.data(), fresh_px.data(), kept_px.size() * sizeof(hostweave::Pixel)), 0);
        }
    }
}

// The field as rendered (the contour warp's spline on the outer mask's cells
// only, the first passes only when the warp cannot run) against the long way
// (both first passes and the spline on every cell): the same values, a zero
// possibly of the other sign, and the same warped image to the byte. Heads
// turned, off-centre and cut by the frame edge, large and small, mild and
// folding settings, the warp off.
TEST_F(ReshapeHead, FieldEqualsTheLongWay) {
    ReshapeSettings mild, folding, wide, first_only;
    mild.slim = 3.f;
    mild.chin = 4.f;
    folding.slim = 400.f;
    folding.chin = 20.f;
    wide.slim = 30.f;
    wide.chin = -10.f;
    wide.outer = 2.5f;
    wide.chin_reach = 0.6f;
    first_only = mild;
    // Same strengths as mild but without the contour warp, so the first passes supply the offsets
    // in both builds.
    first_only.contour_guided = false;
    // The settings are held by pointer to the locals above, which must stay unchanged while the
    // cases run.
    struct Case {
        double yaw, focal, cx, cy;
        const ReshapeSettings* settings;
        int w, h;
    };
    const Case cases[] = {
        {0.0, kFocal, kSize / 2.0, kSize / 2.0, &mild, kSize, kSize},
        {0.4, kFocal, kSize / 2.0, kSize / 2.0, &folding, kSize, kSize},
        {-0.6, kFocal, kSize / 2.0 + 20, kSize / 2.0 - 10, &wide, kSize + 40, kSize - 24},
        {0.2, kFocal, 12.0, kSize / 2.0, &wide, kSize, kSize},            // cut by the left edge
        {0.1, kFocal * 0.5, kSize - 30.0, 30.0, &mild, kSize, kSize},     // small, in a corner
        {0.0, kFocal * 2.2, kSize / 2.0, kSize / 2.0, &folding, kSize, kSize},  // larger than the frame
        {0.3, kFocal, kSize / 2.0, kSize / 2.0, &first_only, kSize, kSize},
    };
    int moved = 0;
    for (const Case& c : cases) {
        const ReshapeFrame frame = frame_for(kx2test::reshape_head::facing_camera(c.yaw, c.focal, c.cx, c.cy));
        const ReshapeField fast = field_of(*anatomy_, frame, *c.settings, c.w, c.h);
        const ReshapeField slow = build_reshape_field_reference(*anatomy_, frame, *c.settings, c.w, c.h);
        SCOPED_TRACE(testing::Message() << "yaw " << c.yaw << " focal " << c.focal << " at " << c.cx << "," << c.cy
                                        << " slim " << c.settings->slim);
        EXPECT_EQ(fast.offsets, slow.offsets);  // == : a zero of either sign
        EXPECT_EQ(fast.slim_influence, slow.slim_influence);
        EXPECT_EQ(fast.lift_influence, slow.lift_influence);
        EXPECT_EQ(fast.hold_mask, slow.hold_mask);
        EXPECT_EQ(fast.face_mask, slow.face_mask);
        EXPECT_EQ(fast.outer_mask, slow.outer_mask);
        EXPECT_EQ(std::memcmp(&fast.scale, &slow.scale, sizeof(float)), 0);
        EXPECT_EQ(fast.achieved_contour, slow.achieved_contour);
        EXPECT_EQ(fast.source_contour, slow.source_contour);
        EXPECT_EQ(fast.cheek_pins, slow.cheek_pins);
        EXPECT_EQ(fast.lift_guide, slow.lift_guide);
        // The offsets may differ in the sign of a zero; this shows that such a difference does not
        // reach the picture.
        for (bool flip : {false, true}) {
            const std::vector<hostweave::Pixel> a = warped(fast, flip), b = warped(slow, flip);
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(hostweave::Pixel)), 0) << flip;
        }
        // Equal fields prove little if they are all zero, so the cases with a real warp are
        // counted; at most one of the seven may have none.
        if (!all_zero(fast.offsets)) ++moved;
    }
    EXPECT_GE(moved, 6);  // the cases warp something
}

TEST_F(ReshapeHead, NoFrontFacingVertexLeavesTheFrameUnwarped) {
    ReshapeFrame frame = frame_for(facing_camera());
    // A positive normal_z faces away from the camera, so every vertex counts as hidden. The
    // strengths are set well above zero, which means the zero offsets must come from the missing
    // face.
    std::fill(frame.normal_z.begin(), frame.normal_z.end(), 0.5f);
    ReshapeSettings s;
    s.slim = 8.f;
    s.chin = 8.f;
    const ReshapeField f = field_of(*anatomy_, frame, s);
    EXPECT_TRUE(all_zero(f.offsets));
    EXPECT_TRUE(f.lift_guide.empty());
    EXPECT_TRUE(f.source_contour.empty());
    EXPECT_TRUE(std::none_of(f.outer_mask.begin(), f.outer_mask.end(), [](uint8_t b) { return b != 0; }));
    EXPECT_TRUE(std::none_of(f.hold_mask.begin(), f.hold_mask.end(), [](uint8_t b) { return b != 0; }));
}

TEST_F(ReshapeHead, BadSizesAreRefused) {
    const ReshapeFrame frame = frame_for(facing_camera());
    ReshapeFrame short_points = frame;
    // Two floats are one vertex. Each broken frame has a single array that is too short for the
    // anatomy while its others are intact, so each length has to be checked by itself.
    short_points.points.resize(short_points.points.size() - 2);
    ReshapeFrame short_slim = frame;
    short_slim.slim_px.pop_back();
    struct Case {
        const ReshapeFrame* frame;
        int w, h;
    } cases[] = {{&frame, 0, 10}, {&frame, 10, 0}, {&frame, -5, 10}, {&short_points, 10, 10}, {&short_slim, 10, 10}};
    for (const Case& c : cases) {
        // Caught by hand because the message is checked too, which EXPECT_THROW does not do. The
        // ADD_FAILURE line is reached only when the call returns normally.
        try {
            build_reshape_field(*anatomy_, *c.frame, ReshapeSettings{}, c.w, c.h);
            ADD_FAILURE() << "no error for " << c.w << "x" << c.h;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Reshape: invalid frame dimensions");
        }
    }
    // An empty anatomy does not match the frame's vertex count; only the type of the exception is
    // checked here.
    EXPECT_THROW(build_reshape_field(ReshapeAnatomy{}, frame, ReshapeSettings{}, 10, 10), std::invalid_argument);
}

TEST_F(ReshapeHead, TinyOutputs) {
    const ReshapeFrame frame = frame_for(facing_camera());
    ReshapeSettings s;
    s.slim = 5.f;
    s.chin = 5.f;
    for (const auto& wh : {std::make_pair(2, 2), std::make_pair(1, 40), std::make_pair(40, 1), std::make_pair(1, 1),
                           std::make_pair(3, 3)}) {
        const ReshapeField f = field_of(*anatomy_, frame, s, wh.first, wh.second);
        const size_t n = static_cast<size_t>(wh.first * wh.second);
        EXPECT_EQ(f.offsets.size(), 2 * n);
        EXPECT_EQ(f.hold_mask.size(), n);
        EXPECT_EQ(f.outer_mask.size(), n);
        EXPECT_EQ(f.slim_influence.size(), n);
        // Below three pixels in a direction there is no interior pixel with neighbours on both
        // sides, so no folding can be measured and the factor stays 1.
        if (wh.first < 3 || wh.second < 3) {
            EXPECT_EQ(f.scale, 1.f);
        }
        std::vector<hostweave::Pixel> px(n);
        hostweave::ImageBuf img = hostweave::ImageBuf::wrap(px.data(), wh.first, wh.second, wh.first);
        apply_reshape_field(img, f, true);
        // Nothing is asserted about the pixels: the warp and the overlays only have to run through
        // on images this small.
        for (int mode = 0; mode < 6; ++mode) draw_reshape_overlay(img, f, mode, false);
    }
}

TEST_F(ReshapeHead, NonFiniteInputsNeverPoisonTheField) {
    const ReshapeFrame good = frame_for(facing_camera());
    ReshapeSettings s;
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        s.slim = bad;
        s.chin = bad;
        s.chin_angle = bad;
        s.outer = bad;
        const ReshapeField f = field_of(*anatomy_, good, s);
        EXPECT_TRUE(all_zero(f.offsets));  // non-finite strengths fall back to zero
    }
    ReshapeFrame frame = good;
    // The strides reach different vertices, and because 13 is odd the bad positions fall on x and
    // y values in turn: entry 0 is an x, entry 13 the y of vertex 6.
    for (size_t i = 0; i < frame.slim_px.size(); i += 7) frame.slim_px[i] = NAN;
    for (size_t i = 0; i < frame.points.size(); i += 13) frame.points[i] = INFINITY;
    frame.up[0] = NAN;
    frame.turn = INFINITY;
    s = ReshapeSettings{};
    s.slim = 5.f;
    s.chin = 5.f;
    const ReshapeField f = field_of(*anatomy_, frame, s);
    for (float v : f.offsets) ASSERT_TRUE(std::isfinite(v));
    for (float v : f.achieved_contour) ASSERT_TRUE(std::isfinite(v));
    // Points far outside any frame.
    for (size_t i = 0; i < frame.points.size(); i += 2) frame.points[i] *= 1e6f;
    // The scaled x values go far past the integer range if converted to pixel indices directly,
    // and the infinite ones stay infinite. A different frame size is used for this build as well.
    const ReshapeField g = field_of(*anatomy_, frame, s, 64, 48);
    for (float v : g.offsets) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(ReshapeHead, SettingsComeFromTheParameters) {
    auto get = [](const std::string& id) -> double {
        if (id == "reshape_slim") return 10.0;
        if (id == "reshape_chin") return 3.0;
        if (id == "reshape_hold") return 106.0;
        if (id == "reshape_ear_height") return -5.0;
        if (id == "reshape_chin_angle") return 15.0;
        if (id == "reshape_outer") return 130.0;
        // Answers 50 for every other id. The lift width then reads 0.5, and a field that is meant
        // to be fixed would no longer show its own value if it were read from a parameter.
        return 50.0;
    };
    const ReshapeSettings s = reshape_settings_from(get);
    // Slimming is scaled by 2.5, so 10 becomes 25. Hold and outer are percentages, 106 becoming
    // 1.06, while the chin strength and the angle pass through unchanged.
    EXPECT_FLOAT_EQ(s.slim, 25.f);
    EXPECT_FLOAT_EQ(s.chin, 3.f);
    EXPECT_FLOAT_EQ(s.hold, 1.06f);
    EXPECT_FLOAT_EQ(s.outer, 1.3f);
    EXPECT_FLOAT_EQ(s.ear_height, -5.f);
    EXPECT_FLOAT_EQ(s.chin_angle, 15.f);
    EXPECT_FLOAT_EQ(s.lift_width, 0.5f);
    EXPECT_FLOAT_EQ(s.midline_width, 0.35f);  // fixed fields keep their values
    EXPECT_EQ(s.grid_step, 4);
    EXPECT_TRUE(s.contour_guided);
}

namespace {

// Rows of the upper cheek pins as a fraction of the face contour's height.
double upper_pin_fraction(const ReshapeField& f) {
    // y grows downward, so the top of the face is the smallest value and the upper pins are those
    // with the smallest y. With a contour from 40 to 140 and the upper pin at 90 the result is (90
    // - 40) / 100 = 0.5.
    float top = 1e9f, bottom = -1e9f;
    for (size_t i = 1; i < f.source_contour.size(); i += 2) {
        top = std::min(top, f.source_contour[i]);
        bottom = std::max(bottom, f.source_contour[i]);
    }
    float upper = 1e9f;
    for (size_t i = 1; i < f.cheek_pins.size(); i += 2) upper = std::min(upper, f.cheek_pins[i]);
    // The floor on the height avoids a division by zero for a contour that lies in a single row.
    return (upper - top) / std::max(1e-6f, bottom - top);
}

}  // namespace

TEST_F(ReshapeHead, UpperPinLevelFollowsTheEarsAndItsLimits) {
    const ReshapeFrame frame = frame_for(facing_camera());
    // A copy, so that clearing the ears does not touch the anatomy shared by the suite.
    ReshapeAnatomy no_ears = *anatomy_;
    std::fill(no_ears.ear_mask.begin(), no_ears.ear_mask.end(), 0);
    struct Case {
        const ReshapeAnatomy* anatomy;
        float ear_height;
        double expect;
    } cases[] = {
        {&no_ears, 0.f, 0.5},      // no ear visible: mid-face
        {&no_ears, 10.f, 0.4},     // raised by ten percent of the face length
        {&no_ears, -25.f, 0.75},   // lowest allowed level
        {anatomy_, 25.f, 0.2},     // highest allowed level
    };
    for (const Case& c : cases) {
        // Raising the level lowers the fraction, since it is measured from the top: 10 percent
        // takes 0.5 to 0.4, and -25 takes it to 0.75.
        ReshapeSettings s;
        s.ear_height = c.ear_height;
        const ReshapeField f = build_reshape_field(*c.anatomy, frame, s, kSize, kSize);
        ASSERT_GE(f.cheek_pins.size(), 4u);
        // Pins are placed on the grid (4 pixels a cell); allow a cell's share.
        EXPECT_NEAR(upper_pin_fraction(f), c.expect, 0.05) << c.ear_height;
    }
}

TEST_F(ReshapeHead, LiftSegmentSlidesAlongTheContour) {
    const ReshapeFrame frame = frame_for(facing_camera());
    // Returns the x of the segment's centre. at() throws when the guide is empty, so a missing
    // guide fails the test and is not read out of bounds.
    auto centre_x = [&](float lift_center) {
        ReshapeSettings s;
        s.lift_center = lift_center;
        return build_reshape_field(*anatomy_, frame, s, kSize, kSize).lift_guide.at(2);
    };
    const float mid = centre_x(0.f);
    EXPECT_GT(centre_x(1.f), mid + 5.f);  // toward screen right
    // The synthetic face's chin row is flat, so its tip sits at the row's
    // left end; -1 walks the other way round, up the left side.
    EXPECT_LT(centre_x(-1.f), kSize / 2.0f);
    EXPECT_NE(centre_x(-1.f), mid);
    EXPECT_EQ(centre_x(3.f), centre_x(1.f));  // clamped to the contour's range
    // Widths below the floor are the floor.
    ReshapeSettings narrow, floor_width;
    // 0.001 lies below the floor of 0.05, so both settings must give the very same guide; the
    // comparison is exact because the same width enters both builds.
    narrow.lift_width = 0.001f;
    floor_width.lift_width = 0.05f;
    EXPECT_EQ(build_reshape_field(*anatomy_, frame, narrow, kSize, kSize).lift_guide,
              build_reshape_field(*anatomy_, frame, floor_width, kSize, kSize).lift_guide);
}

TEST_F(ReshapeHead, FirstPassGridsAloneWhenTheContourWarpIsOff) {
    const ReshapeFrame frame = frame_for(facing_camera());
    ReshapeSettings s;
    s.contour_guided = false;
    s.slim = 4.f;
    s.chin = 4.f;
    const ReshapeField f = build_reshape_field(*anatomy_, frame, s, kSize, kSize);
    // The guide and the contours belong to the contour warp and stay empty without it, so code
    // that reads them has to allow for that.
    EXPECT_TRUE(f.lift_guide.empty());
    EXPECT_TRUE(f.source_contour.empty());
    EXPECT_EQ(f.scale, 1.f);
    float most = 0.f;
    for (float v : f.offsets) most = std::max(most, std::abs(v));
    EXPECT_GT(most, 0.1f);
    for (float v : f.offsets) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(ReshapeHead, ScrambledFramesNeverCrash) {
    // Random positions, normals and scales, with non-finite and far-off values
    // mixed in: the field stays finite and the image operations stay in bounds.
    uint32_t seed = 12345u;
    auto rnd = [&seed]() {
        // The fixed seed makes each run repeat the same inputs. Unsigned overflow wraps by
        // definition, and the top 24 bits divided by 2^24 fit a float exactly, giving values from
        // 0 up to but not including 1.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    };
    const float specials[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 0.f};
    const ReshapeFrame base = frame_for(facing_camera());
    for (int round = 0; round < 4; ++round) {
        ReshapeFrame f = base;
        for (size_t i = 0; i < f.points.size(); ++i) {
            const float r = rnd();
            // About 2 percent of the coordinates become a special value and 28 percent a random
            // position from -100 to 200, inside or outside the frame; the rest keep the real head,
            // so there is still a face to work on.
            if (r < 0.02f) f.points[i] = specials[i % 6];
            else if (r < 0.3f) f.points[i] = rnd() * 300.f - 100.f;
        }
        for (size_t i = 0; i < f.normal_z.size(); ++i) {
            if (rnd() < 0.3f) f.normal_z[i] = rnd() * 2.f - 1.f;
            if (rnd() < 0.05f) f.slim_px[i] = rnd() < 0.5f ? specials[i % 6] : rnd() * 50.f;
        }
        ReshapeSettings s;
        // The ranges go past what a user would set. lift_center, for one, runs from -2 to 2
        // although the contour's range ends at 1, so the clamping is exercised too.
        s.slim = rnd() * 200.f - 100.f;
        s.chin = rnd() * 40.f - 20.f;
        s.chin_angle = rnd() * 180.f - 90.f;
        s.lift_center = rnd() * 4.f - 2.f;
        s.hold = 0.5f + rnd();
        s.outer = 0.5f + 2.f * rnd();
        // Four sizes, none of them square: 40 x 30, 77 x 53, 114 x 76 and 151 x 99.
        const int w = 40 + round * 37, h = 30 + round * 23;
        const ReshapeField field = build_reshape_field(*anatomy_, f, s, w, h);
        for (float v : field.offsets) ASSERT_TRUE(std::isfinite(v));
        std::vector<hostweave::Pixel> px(static_cast<size_t>(w * h), hostweave::Pixel{0.2f, 0.3f, 0.4f, 1.f});
        hostweave::ImageBuf img = hostweave::ImageBuf::wrap(px.data(), w, h, w);
        apply_reshape_field(img, field, round % 2 == 1);
        for (int mode = 0; mode < 5; ++mode) draw_reshape_overlay(img, field, mode, round % 2 == 0);
    }
}

// A field kept between frames and rebuilt for another frame and other
// settings holds exactly what a fresh build gives, lists included.
TEST_F(ReshapeHead, FieldRebuiltInPlaceEqualsAFreshOne) {
    const ReshapeFrame frame = frame_for(facing_camera());
    ReshapeSettings first, second;
    // The first build is strong and lifts the chin, the second slims less and leaves the chin at
    // its default, so values or list entries left over from the first would show in the
    // comparison.
    first.slim = 60.f;
    first.chin = 30.f;
    second.slim = 20.f;
    second.contour_guided = true;
    ReshapeField kept;
    build_reshape_field_into(*anatomy_, frame, first, kSize, kSize, kept);
    // Only the address is kept, to be compared after the second build. Both builds have the same
    // size, so the vector has no need to allocate again.
    const float* planes = kept.offsets.data();
    build_reshape_field_into(*anatomy_, frame, second, kSize, kSize, kept);
    EXPECT_EQ(kept.offsets.data(), planes);  // same memory, rewritten
    const ReshapeField fresh = build_reshape_field(*anatomy_, frame, second, kSize, kSize);
    EXPECT_EQ(kept.width, fresh.width);
    EXPECT_EQ(kept.height, fresh.height);
    EXPECT_EQ(kept.scale, fresh.scale);
    EXPECT_EQ(kept.offsets, fresh.offsets);
    EXPECT_EQ(kept.hold_mask, fresh.hold_mask);
    EXPECT_EQ(kept.face_mask, fresh.face_mask);
    EXPECT_EQ(kept.outer_mask, fresh.outer_mask);
    EXPECT_EQ(kept.slim_influence, fresh.slim_influence);
    EXPECT_EQ(kept.lift_influence, fresh.lift_influence);
    EXPECT_EQ(kept.lift_guide, fresh.lift_guide);
    EXPECT_EQ(kept.cheek_pins, fresh.cheek_pins);
    EXPECT_EQ(kept.source_contour, fresh.source_contour);
    EXPECT_EQ(kept.achieved_contour, fresh.achieved_contour);
}
