/*
 * Follows a drag from a grabbed vertex to new control values. face::zones sorts the vertices into
 * areas, zone_handles offers vertices to grab, zone_controls lists the controls of an area, and
 * drag_follow solves those for a movement in pixels. Most drag tests are round trips: they pose
 * the head with known values, measure how far the vertex moves on the screen, and expect the solve
 * to return those values. The zone and neck tables are shared by the process, so the threading
 * test has to run before the others.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <tuple>
#include <cmath>
#include <cstring>
#include <vector>

#include "pins/face_drag.h"
#include "pins/face_groups.h"
#include "pins/face_zones.h"
#include "pins_b_model.h"
#include "model/rotation.h"

namespace face = kx2::face;
using kx2::pins::PoseState;
using kx2::pins::Projector;

namespace {

face::Values zero() {
    face::Values v{};
    return v;
}

// One pose and camera with both directions of the problem: screen goes from values to a pixel,
// drag from a pixel movement back to values.
struct Scene {
    PoseState state;
    Eigen::VectorXd identity = Eigen::VectorXd::Zero(253);
    Projector projector;
    Scene() {
        state.t = Eigen::Vector3d(0.0, -0.15, 0.6);
        projector.ortho = false;
        // At depth 0.6 a shift of 1 mm across the view moves the vertex by 1500 * 0.001 / 0.6 =
        // 2.5 pixels.
        projector.fx = projector.fy = 1500.0;
        projector.cx = 960.0;
        projector.cy = 540.0;
        projector.aspect = 1.0;
    }
    // Where the vertex lands for these values, posing the whole mesh the
    // plain way (apply, then neck offsets, then camera vertices).
    Eigen::Vector2d screen(const face::Values& v, int vertex, const Eigen::MatrixXd* given = nullptr) const {
        // face::apply edits its arguments, so it works on copies; repeated calls then start from
        // the same pose.
        PoseState s = state;
        Eigen::VectorXd id = identity;
        face::apply(v, s, id);
        Eigen::MatrixXd off;
        // The given offsets are copied first because apply_geometry adds the neck push on top of
        // them.
        if (given != nullptr) off = *given;
        face::apply_geometry(pinsb::head(), v, off);
        // One vertex is posed, but the offset matrix is still indexed by mesh vertex. It stays
        // empty when no offsets were given and no neck control is set, and null is passed then.
        const auto cam = kx2::pins::camera_verts_at(pinsb::head(), id, s, projector.ortho, {vertex},
                                                    off.size() ? &off : nullptr);
        const auto uv = projector.project(Eigen::Vector3d(cam(0, 0), cam(0, 1), cam(0, 2)), s.t);
        return Eigen::Vector2d(uv[0], uv[1]);
    }
    face::Values drag(const face::Values& start, int zone, int vertex, const Eigen::Vector2d& delta) const {
        // The null argument means no offsets; tests with offsets call drag_follow themselves.
        return face::drag_follow(pinsb::head(), state, identity, projector, nullptr, start, zone, vertex, delta);
    }
};

int handle_of(int zone, bool positive_x = false) {
    const kx2::VezModel& m = pinsb::head();
    // These three zones use one zone number for both sides of the head, so the sign of x must tell
    // their handles apart. The eyes have separate numbers and need no such test.
    const bool sided = zone == face::kZoneNeck || zone == face::kZoneMouthCorner || zone == face::kZoneCheek;
    for (const face::ZoneHandle& h : face::zone_handles(m)) {
        // A vertex at exactly x = 0 counts as the negative side. For zones without sides
        // positive_x has no effect.
        if (h.zone == zone && (!sided || (m.template_verts(h.vertex, 0) > 0) == positive_x)) return h.vertex;
    }
    // No handle gives -1, which callers check before they use it as a vertex index.
    return -1;
}

void expect_only_changed(const face::Values& start, const face::Values& got, std::vector<int> allowed) {
    for (int i = 0; i < face::kCount; ++i) {
        // Controls outside the list must be equal to the bit, so the solve has to copy them and
        // not recompute them.
        if (std::find(allowed.begin(), allowed.end(), i) == allowed.end()) {
            EXPECT_EQ(got[i], start[i]) << i;
        }
    }
}

}  // namespace

// First in this executable, so the process-wide tables are built here while
// several threads ask for them at once.
TEST(FaceZones, FirstUseFromSeveralThreadsBuildsOneTable) {
    // The model is loaded here, before the threads start, so they compete for the tables and not
    // for the file.
    const kx2::VezModel& m = pinsb::head();
    ASSERT_TRUE(m.loaded);
    // The vectors have their final size up front; each thread writes its own slot k and needs no
    // lock.
    std::vector<const void*> handles(4), fields(4);
    std::vector<size_t> counts(4);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            const auto& h = face::zone_handles(m);
            handles[k] = &h;
            counts[k] = h.size();
            fields[k] = &face::neck_field(m);
        });
    // The slots are read only after all threads have finished.
    for (auto& t : threads) t.join();
    for (int k = 1; k < 4; ++k) {
        // Equal addresses mean that the four threads received the same list, not four equal
        // copies.
        EXPECT_EQ(handles[k], handles[0]);
        EXPECT_EQ(fields[k], fields[0]);
        EXPECT_EQ(counts[k], counts[0]);
    }
    EXPECT_GE(counts[0], 10u);
}

TEST(FaceZones, LabelsAndControls) {
    EXPECT_STREQ(face::zone_label(0), "Head: drag to turn / nod");
    EXPECT_STREQ(face::zone_label(2), "Eye: drag up/down to open/close, sideways to glance");
    EXPECT_STREQ(face::zone_label(7), "Mouth corner: pull out to smile, in to pucker");
    EXPECT_STREQ(face::zone_label(10), "Neck: drag the side of the neck out to thicken it");
    // Zone numbers run from 0 to 10. Numbers outside give an empty text and no controls, so a
    // caller can use the result without a range check.
    for (int z : {255, -1, 11}) {
        EXPECT_STREQ(face::zone_label(z), "") << z;
        EXPECT_EQ(face::zone_controls(z).count, 0) << z;
    }
    EXPECT_EQ(face::zone_controls(1).count, 2);
    // The first eye has two controls: 2 opens and closes it, 5 turns the gaze sideways.
    EXPECT_EQ(face::zone_controls(1).index[0], 2);
    EXPECT_EQ(face::zone_controls(1).index[1], 5);
    EXPECT_EQ(face::zone_controls(8).index[0], 17);
    EXPECT_EQ(face::zone_controls(9).index[0], 16);
}

TEST(FaceZones, ZonesOfTheSyntheticHead) {
    const kx2::VezModel& m = pinsb::head();
    ASSERT_TRUE(m.loaded);
    const std::vector<uint8_t> z = face::zones(m);
    ASSERT_EQ(z.size(), static_cast<size_t>(kx2::kVezVerts));
    auto mask = [&m](const char* g) { return face::group_mask(m, g); };
    const auto eye_l = mask("left_eye"), eye_r = mask("right_eye"), tongue = mask("tongue"),
               chin = mask("chin_region"), cheek = mask("left_cheek_region"), orbit = mask("right_orbital_region");
    for (int i = 0; i < kx2::kVezVerts; ++i) {
        // Eyes and tongue must keep their zone at every vertex of their group, whatever other
        // regions overlap them. Chin and cheek are looser and may lose vertices to the mouth
        // corners.
        if (eye_l[i]) {
            ASSERT_EQ(z[i], face::kZoneEyeL) << i;
        }
        if (eye_r[i]) {
            ASSERT_EQ(z[i], face::kZoneEyeR) << i;
        }
        if (tongue[i]) {
            ASSERT_EQ(z[i], face::kZoneTongue) << i;
        }
        if (chin[i]) {
            ASSERT_TRUE(z[i] == face::kZoneJaw || z[i] == face::kZoneMouthCorner) << i;
        }
        if (cheek[i]) {  // the lip regions reach into the cheek: corners win
            ASSERT_TRUE(z[i] == face::kZoneCheek || z[i] == face::kZoneMouthCorner) << i;
        }
    }
    // The orbital region becomes the eye region except where later groups
    // claim it.
    int orbit_r = 0;
    for (int i = 0; i < kx2::kVezVerts; ++i) orbit_r += orbit[i] && z[i] == face::kZoneEyeRegionR;
    EXPECT_GT(orbit_r, 0);
    EXPECT_EQ(z[0], face::kZoneNone);        // bottom ring, below the face
    // Ring 36, column 0 is vertex 9036.
    EXPECT_EQ(z[36 * 251], face::kZoneJaw);  // lip centre
    Eigen::Index neck = 0;
    // The vertex with the strongest neck weight has to fall in the neck zone, which ties the zones
    // to the field that moves the neck.
    face::neck_field(m).weight.maxCoeff(&neck);
    EXPECT_EQ(z[neck], face::kZoneNeck);
    // Mouth corners: the outer part of the lips.
    int corners = 0;
    for (int i = 0; i < kx2::kVezVerts; ++i) corners += z[i] == face::kZoneMouthCorner;
    EXPECT_GT(corners, 0);
    EXPECT_EQ(z[37 * 251 + 15], face::kZoneMouthCorner);  // lower lip, about 21 degrees out
}

TEST(FaceZones, HandlesOnePerZoneAndSide) {
    const kx2::VezModel& m = pinsb::head();
    ASSERT_TRUE(m.loaded);
    const auto& h = face::zone_handles(m);
    // The same address on a second call shows that the list is kept and not built again.
    EXPECT_EQ(&h, &face::zone_handles(m));
    ASSERT_LE(h.size(), 14u);
    const std::vector<uint8_t> z = face::zones(m);
    for (const face::ZoneHandle& x : h) {
        ASSERT_TRUE(m.on_mesh(x.vertex));
        // A handle must lie in the zone it stands for, or grabbing it would drive the controls of
        // another area.
        EXPECT_EQ(z[x.vertex], x.zone);
        // The tongue has a zone but gets no handle.
        EXPECT_NE(x.zone, face::kZoneTongue);
    }
    ASSERT_FALSE(h.empty());
    // The head handle comes first, and the tests below read entry 0 for that reason.
    EXPECT_EQ(h[0].zone, face::kZoneHead);
    EXPECT_GT(m.template_verts(h[0].vertex, 2), 0.0);  // the synthetic face looks down +z
    EXPECT_LT(std::fabs(m.template_verts(h[0].vertex, 0)), 0.01);
    const int jaw = handle_of(face::kZoneJaw);
    ASSERT_GE(jaw, 0);
    EXPECT_TRUE(face::group_mask(m, "chin_region")[jaw]);
    const int neck_l = handle_of(face::kZoneNeck, false), neck_r = handle_of(face::kZoneNeck, true);
    ASSERT_GE(neck_l, 0);
    ASSERT_GE(neck_r, 0);
    EXPECT_GT(face::neck_field(m).weight(neck_r), 0.9);
    EXPECT_LE(m.template_verts(neck_l, 0), 0.0);
}

TEST(FaceZones, ModelWithoutHockeyMaskHasNoNoneZoneAndMirroredFrontFollowsTheMask) {
    const kx2::VezModel& m = pinsb::head();
    ASSERT_TRUE(m.loaded);
    kx2::VezModel copy;
    copy.template_verts = m.template_verts;
    copy.triangles = m.triangles;
    copy.group_names = m.group_names;
    copy.group_weights = m.group_weights;
    for (auto& n : copy.group_names)
        if (n == "hockey_mask") n = "no_mask";
    const std::vector<uint8_t> z = face::zones(copy);
    // The hockey mask decides what lies off the face. Without it no vertex is left out.
    EXPECT_EQ(std::count(z.begin(), z.end(), uint8_t(face::kZoneNone)), 0);
    EXPECT_GT(copy.template_verts(face::zone_handles(copy)[0].vertex, 2), 0.0);

    // With the mask back and the head mirrored in z, the face looks down -z.
    kx2::VezModel mirrored;
    mirrored.template_verts = m.template_verts;
    // Only the positions are flipped; groups and triangles stay as they were. The head handle must
    // move to -z with the mask.
    mirrored.template_verts.col(2) *= -1.0;
    mirrored.triangles = m.triangles;
    mirrored.group_names = m.group_names;
    mirrored.group_weights = m.group_weights;
    const auto& h = face::zone_handles(mirrored);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h[0].zone, face::kZoneHead);
    EXPECT_LT(mirrored.template_verts(h[0].vertex, 2), 0.0);
    // Asking for the real model again rebuilds its own list.
    EXPECT_GT(m.template_verts(face::zone_handles(m)[0].vertex, 2), 0.0);
}

TEST(FaceDrag, OffTheFaceOrOffTheMeshChangesNothing) {
    const Scene sc;
    // Starting values that are not zero tell "returned unchanged" from "reset to zero".
    face::Values start = zero();
    start[0] = 0.4;
    start[20] = 3;
    // The movement is large, so the early return comes from the zone or the vertex and not from a
    // short drag.
    const Eigen::Vector2d far(40, 80);
    const std::vector<uint8_t> z = face::zones(pinsb::head());
    ASSERT_EQ(z[0], face::kZoneNone);
    EXPECT_EQ(sc.drag(start, z[0], 0, far), start);
    EXPECT_EQ(sc.drag(start, -1, 100, far), start);
    EXPECT_EQ(sc.drag(start, face::kZoneJaw, -1, far), start);
    // kVezVerts is one past the last vertex, the first index that must be refused.
    EXPECT_EQ(sc.drag(start, face::kZoneJaw, kx2::kVezVerts, far), start);
    // A delta below the stop distance returns the start values.
    const int jaw = handle_of(face::kZoneJaw);
    // This movement is about 0.036 pixels long.
    EXPECT_EQ(sc.drag(start, face::kZoneJaw, jaw, Eigen::Vector2d(0.02, -0.03)), start);
}

TEST(FaceDrag, KnownDragsAreRecovered) {
    const Scene sc;
    struct Case {
        int zone;
        bool positive_x;
        std::vector<std::pair<int, double>> truth;
        // The tolerance is in the units of the control. It is wider for the neck in millimetres
        // and the head in degrees, where values are larger.
        double tol;
    } cases[] = {
        {face::kZoneJaw, false, {{0, 0.8}}, 5e-3},
        {face::kZoneNeck, false, {{20, 12.0}}, 2e-2},
        {face::kZoneNeck, true, {{20, -6.0}}, 2e-2},
        {face::kZoneEyeRegionL, false, {{2, 0.6}}, 5e-3},
        {face::kZoneHead, false, {{7, 4.0}, {8, -3.0}}, 2e-2},
        {face::kZoneMouthCorner, true, {{1, -0.7}}, 5e-3},
        {face::kZoneCheek, false, {{16, 1.1}}, 5e-3},
    };
    for (const Case& c : cases) {
        const int v = handle_of(c.zone, c.positive_x);
        ASSERT_GE(v, 0) << c.zone;
        face::Values start = zero();
        start[13] = 0.25;  // a control outside every zone stays as it was
        face::Values goal = start;
        for (auto& t : c.truth) goal[t.first] = t.second;
        // The drag is relative to where the vertex stands with the starting values, just as
        // drag_follow measures it.
        const Eigen::Vector2d delta = sc.screen(goal, v) - sc.screen(start, v);
        // A control that barely moves its handle would give a drag too short to solve, and the
        // case would prove nothing.
        ASSERT_GT(delta.norm(), 0.2) << c.zone;
        const face::Values got = sc.drag(start, c.zone, v, delta);
        std::vector<int> solved;
        const face::ZoneControls ctl = face::zone_controls(c.zone);
        // The solve may change every control of the zone, including ones not listed in truth, so
        // all of them are allowed to differ.
        for (int k = 0; k < ctl.count; ++k) solved.push_back(ctl.index[k]);
        expect_only_changed(start, got, solved);
        for (auto& t : c.truth) EXPECT_NEAR(got[t.first], t.second, c.tol) << "zone " << c.zone;
        // The vertex must also end within 0.06 pixels of the goal, which catches a wrong value in
        // a control that truth does not name.
        EXPECT_LT((sc.screen(got, v) - sc.screen(goal, v)).norm(), 0.06) << c.zone;
    }
}

TEST(FaceDrag, JawNeverLeavesItsRange) {
    const Scene sc;
    const int jaw = handle_of(face::kZoneJaw);
    face::Values open = zero();
    open[0] = 1.0;
    // This is the movement for one unit of jaw. Scaled by 10000 either way, it asks for far more
    // than the range of -3 to 3 allows.
    const Eigen::Vector2d dir = sc.screen(open, jaw) - sc.screen(zero(), jaw);
    for (double k : {1e4, -1e4}) {
        const face::Values got = sc.drag(zero(), face::kZoneJaw, jaw, k * dir);
        EXPECT_GE(got[0], -3.0);
        EXPECT_LE(got[0], 3.0);
        // The result sits exactly on the limit, so the value is clamped and does not just come
        // near it.
        EXPECT_EQ(std::fabs(got[0]), 3.0) << k;
        expect_only_changed(zero(), got, {0});
    }
}

TEST(FaceDrag, OffsetsAreHonoured) {
    // A constant model-space offset moves the vertex but not the solve.
    Scene sc;
    const int jaw = handle_of(face::kZoneJaw);
    face::Values goal = zero();
    goal[0] = -0.5;
    // The drag is measured without offsets while the solve below has them. The 4 mm shift changes
    // the depth of 0.6 by about 0.7 percent, or roughly 0.003 on a value of 0.5, which fits the
    // tolerance of 0.005.
    const Eigen::Vector2d delta = sc.screen(goal, jaw) - sc.screen(zero(), jaw);
    const Eigen::MatrixXd off = Eigen::MatrixXd::Constant(kx2::kVezVerts, 3, 0.004);
    const face::Values got =
        face::drag_follow(pinsb::head(), sc.state, sc.identity, sc.projector, &off, zero(), face::kZoneJaw, jaw, delta);
    EXPECT_NEAR(got[0], -0.5, 5e-3);
    // An empty matrix passed by pointer must act like no offsets at all.
    const Eigen::MatrixXd empty;
    const face::Values same =
        face::drag_follow(pinsb::head(), sc.state, sc.identity, sc.projector, &empty, zero(), face::kZoneJaw, jaw, delta);
    EXPECT_NEAR(same[0], -0.5, 2e-3);
}

TEST(FaceDrag, TurnedHeadWithOffsetsMatchesWholeMeshPosing) {
    // A turned, articulated head with per-vertex offsets, in perspective and
    // in weak perspective: the one-vertex solve lands where posing the whole
    // offset matrix puts the vertex.
    const kx2::VezModel& m = pinsb::head();
    Eigen::MatrixXd off = Eigen::MatrixXd::Zero(kx2::kVezVerts, 3);
    // The offsets reach 3 mm and change from vertex to vertex, so taking the wrong row would shift
    // the result.
    for (int i = 0; i < kx2::kVezVerts; ++i)
        for (int c = 0; c < 3; ++c) off(i, c) = 0.003 * std::sin(0.37 * i + 1.3 * c);
    for (bool ortho : {false, true}) {
        Scene sc;
        sc.state.R = kx2::rodrigues(Eigen::Vector3d(0.1, 0.4, -0.05));
        sc.state.joints(1, 0) = 0.08;
        sc.state.expr[7] = 0.5;
        sc.identity[3] = 0.7;
        if (ortho) {
            sc.projector.ortho = true;
            // In weak perspective t holds the image position and the scale. 2500 pixels per unit
            // again makes 1 mm equal 2.5 pixels, so the same limits suit both cameras.
            sc.state.t = Eigen::Vector3d(900.0, 500.0, 2500.0);
        }
        for (auto [zone, pos_x, ctl, val] : {std::tuple<int, bool, int, double>{face::kZoneNeck, true, 20, 15.0},
                                             {face::kZoneJaw, false, 0, -1.2},
                                             {face::kZoneHead, false, 8, 6.0}}) {
            const int v = handle_of(zone, pos_x);
            ASSERT_GE(v, 0);
            face::Values goal = zero();
            goal[ctl] = val;
            // Both positions include the offsets, unlike in the test above, so the goal can be
            // reached exactly.
            const Eigen::Vector2d delta = sc.screen(goal, v, &off) - sc.screen(zero(), v, &off);
            ASSERT_GT(delta.norm(), 0.2) << zone;
            const face::Values got =
                face::drag_follow(m, sc.state, sc.identity, sc.projector, &off, zero(), zone, v, delta);
            EXPECT_LT((sc.screen(got, v, &off) - sc.screen(goal, v, &off)).norm(), 0.06)
                << "zone " << zone << " ortho " << ortho;
            // The limit is 5 percent of the value: 0.75 for the neck at 15, 0.06 for the jaw at
            // -1.2.
            EXPECT_NEAR(got[ctl], val, 0.05 * std::fabs(val)) << "zone " << zone << " ortho " << ortho;
        }
    }
}
