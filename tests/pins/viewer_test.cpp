// The viewer on the synthetic head: scripted mouse sequences through the pin
// editor and the face grab against snapshots built the way render builds
// them, and the overlay's drawing recorded call by call.
#include <gtest/gtest.h>

#include "tests/pins/global_head.h"

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "model/vez_model_hooks.h"
#include "pins/face_zones.h"
#include "pins/overlay_draw.h"
#include "pins/pin_deformer.h"
#include "pins/pin_pose_solve.h"
#include "pins/view_store.h"
#include "pins/viewer_edit.h"
#include "pins/viewer_geometry.h"

using namespace kx2::pins;
using Ev = hostweave::OverlayMouseEvent;

namespace {


// Records every drawing call of the overlay.
struct Recorder : hostweave::OverlayContext {
    // One recorded drawing call. The colour is the last four values of v, so its index depends on
    // the operation: red is v[2] for text, v[3] for a circle and v[4] for a rect.
    struct Call {
        std::string op;
        std::vector<float> v;  // coordinates, then r, g, b, a
        bool filled = false;
        float width = 0.f;
        std::string text;
        // Segments in a "lines" batch, 1 for the other operations.
        int count = 0;
    };
    std::vector<Call> calls;
    // Tests change these to draw at another scale than the plate, for example 1920 x 1080 over a
    // 960 x 540 snapshot.
    float w = 960.f, h = 540.f;
    void line(float x0, float y0, float x1, float y1, float r, float g, float b, float a, float width) override {
        calls.push_back({"line", {x0, y0, x1, y1, r, g, b, a}, false, width, "", 1});
    }
    // A batch stays one call with n in count, and v holds 4 * n coordinates before the colour. The
    // pointer is not read when the batch is empty.
    void lines(const float* s, int n, float r, float g, float b, float a, float width) override {
        Call c{"lines", {}, false, width, "", n};
        if (n > 0) c.v.assign(s, s + 4 * n);
        c.v.insert(c.v.end(), {r, g, b, a});
        calls.push_back(c);
    }
    void circle(float cx, float cy, float radius, float r, float g, float b, float a, bool filled,
                float width) override {
        calls.push_back({"circle", {cx, cy, radius, r, g, b, a}, filled, width, "", 1});
    }
    void rect(float x, float y, float rw, float rh, float r, float g, float b, float a, bool filled,
              float width) override {
        calls.push_back({"rect", {x, y, rw, rh, r, g, b, a}, filled, width, "", 1});
    }
    void text(float x, float y, const std::string& s, float r, float g, float b, float a) override {
        calls.push_back({"text", {x, y, r, g, b, a}, false, 0.f, s, 1});
    }
    float comp_width() override { return w; }
    float comp_height() override { return h; }
    // Counts calls, not segments: a batch of 500 lines adds one.
    int count(const std::string& op) const {
        int n = 0;
        for (const Call& c : calls) n += c.op == op ? 1 : 0;
        return n;
    }
};

// A solved head in front of a 960 x 540 pinhole camera.
struct Scene {
    PoseState pose;
    Projector projector;
    Eigen::VectorXd identity = Eigen::VectorXd::Zero(kx2::kVezIdentity);
    Scene() {
        // Filled row by row: a half turn about X, which flips y and z.
        pose.R << 1, 0, 0, 0, -1, 0, 0, 0, -1;
        pose.t = Eigen::Vector3d(0.0, 0.17, 0.7);
        projector = make_projector(960, 540, 1.0, nullptr, false);
    }
    // The snapshot render would publish with these pins applied.
    ViewFrame frame(const PinArb& arb, double time) const {
        const kx2::VezModel& m = kx2::g_vez_model;
        // Kept apart from the drawn vertices, because the snapshot takes both the pinned and the
        // unpinned positions.
        const kx2::VezModel::MatX3d unpinned = camera_verts(m, identity, pose, false, nullptr);
        kx2::VezModel::MatX3d drawn = unpinned;
        Eigen::Matrix<double, Eigen::Dynamic, 3> D;
        // If the deformer gives no displacement, the drawn head stays equal to the unpinned one.
        if (kx2_pin_deformer()->displacement(pin_constraints(arb, time, -1, Offset3{{0, 0, 0}}),
                                             DeformSettings{2, 0.006, 0.06}, D))
            drawn += D * pose.R.transpose();
        ViewFrame f;
        f.time = time;
        f.width = 960;
        f.height = 540;
        fill_view_vertices(f, drawn, unpinned, projector, pose);
        // Here the pose and identity equal their base versions, since this scene changes the head
        // with pins alone.
        f.pose = f.base_pose = pose;
        f.projector = projector;
        f.identity.assign(identity.data(), identity.data() + identity.size());
        f.base_identity = f.identity;
        f.show_wire = true;
        return f;
    }
};

// A host over an in-memory pin record and parameter table.
struct Host {
    std::unique_ptr<PinArb> arb = std::make_unique<PinArb>();
    std::map<std::string, double> params{{"pin_edit", 1.0}};
    // Separate from params, so a keyed value is recorded but does not come back through param.
    std::map<std::string, double> keyed;
    std::vector<std::string> actions, errors;
    std::vector<uint8_t> identity;
    // Only its address matters: it is the key of this host's snapshots in the global store.
    int marker = 0;
    double time = 0.0;
    Host() { arb_clear(*arb); }
    // The callbacks capture this, so the result must not outlive the Host. The time is copied, so
    // a viewer made earlier does not follow a later change; send makes a new one for each event.
    ViewerHost viewer() {
        ViewerHost h;
        h.key = &marker;
        h.time = time;
        h.model = kx2::g_vez_model_ready.load() ? &kx2::g_vez_model : nullptr;
        h.param = [this](const char* id) {
            auto it = params.find(id);
            // An unknown parameter reads as 0, which for an edit switch means off.
            return it == params.end() ? 0.0 : it->second;
        };
        h.key_param = [this](const char* id, double v) {
            keyed[id] = v;
            return true;
        };
        h.read_pins = [this](PinArb& out) { out = *arb; };
        // Replaces the whole record and logs the action name, so actions is the history of pin
        // writes in order.
        h.write_pins = [this](const PinArb& a, const std::string& action) {
            *arb = a;
            actions.push_back(action);
        };
        h.write_identity = [this](const uint8_t* b, size_t n) {
            identity.assign(b, b + n);
            return true;
        };
        h.error = [this](const std::string& t) { errors.push_back(t); };
        return h;
    }
    // Runs one mouse event through the pin editor and returns whether it was handled.
    bool send(PinUiState& ui, Ev::Type type, double x, double y, int mods = 0) {
        Ev e;
        e.type = type;
        e.x = static_cast<float>(x);
        e.y = static_cast<float>(y);
        e.modifiers = mods;
        return pin_mouse(viewer(), ui, e);
    }
};

// Front-most vertex drawn nearest to a plate point.
int front_vertex_near(const ViewFrame& f, double x, double y) { return pick_vertex(f, x, y, 40.0); }

// Joins one scene and one host to the global snapshot store. A test changes the pins, publishes a
// snapshot of them, sends mouse events, then asks drawn where a vertex ended up.
class Viewer : public ::testing::Test {
protected:
    void SetUp() override {
        pinstest::load_global_head();
        ASSERT_TRUE(kx2::g_vez_model_ready.load());
        // A host from an earlier test may have had the same marker address, so a snapshot left
        // under it must go first.
        g_pin_views.forget(&host.marker);
    }
    void TearDown() override { g_pin_views.forget(&host.marker); }
    // Must be called again after the pins change; otherwise the mouse code works on the previous
    // head.
    void publish() { g_pin_views.publish(&host.marker, scene.frame(*host.arb, host.time)); }
    // Builds a new frame from the current pins and does not read the store, so it shows what the
    // next render would draw even before publish.
    Eigen::Vector2d drawn(int v) {
        const ViewFrame f = scene.frame(*host.arb, host.time);
        return Eigen::Vector2d(f.xy[2 * v], f.xy[2 * v + 1]);
    }
    // Press on the vertex where it is drawn, drag in steps, release.
    void drag_vertex(PinUiState& ui, int v, const Eigen::Vector2d& to) {
        // The press needs a snapshot that matches the current pins, or it is not handled or starts
        // from an old position.
        publish();
        const Eigen::Vector2d from = drawn(v);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(host.send(ui, Ev::Type::Down, from.x(), from.y()));
        for (int k = 1; k <= 4; ++k) {
            // The steps stop at 1/4, 1/2, 3/4 and the full way, so the last move is already at the
            // release point.
            const Eigen::Vector2d p = from + (to - from) * (k / 4.0);
            ASSERT_TRUE(host.send(ui, Ev::Type::Move, p.x(), p.y()));
        }
        ASSERT_TRUE(host.send(ui, Ev::Type::Up, to.x(), to.y()));
    }
    Scene scene;
    Host host;
};

TEST_F(Viewer, DragsKeyPinsThatMoveTheRenderedVertexOntoTheReleasePoint) {
    PinUiState ui;
    // Both vertices are chosen on the head without pins, before any drag can move them.
    const ViewFrame f0 = scene.frame(*host.arb, 0.0);
    const int a = front_vertex_near(f0, 480, 300);
    const int b = front_vertex_near(f0, 420, 220);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // The goal is fixed before the drag, since drawn changes as soon as the pin has a key.
    const Eigen::Vector2d a_to = drawn(a) + Eigen::Vector2d(14.0, -9.0);
    drag_vertex(ui, a, a_to);
    ASSERT_EQ(host.arb->pin_count, 1);
    EXPECT_EQ(host.arb->pins[0].vertex, a);
    EXPECT_EQ(host.arb->pins[0].key_count, 1);
    // The press adds the pin and the release writes its key. The four moves between them write
    // nothing, which keeps one drag to two writes.
    EXPECT_EQ(host.actions, (std::vector<std::string>{"add", "key"}));
    EXPECT_LT((drawn(a) - a_to).norm(), 1.0) << drawn(a).transpose() << " vs " << a_to.transpose();

    // A second pin: both hold where they were released.
    const Eigen::Vector2d b_to = drawn(b) + Eigen::Vector2d(-8.0, 11.0);
    drag_vertex(ui, b, b_to);
    ASSERT_EQ(host.arb->pin_count, 2);
    EXPECT_LT((drawn(b) - b_to).norm(), 1.0);
    // The first vertex must not be pulled along by the second pin, although both act on the same
    // surface.
    EXPECT_LT((drawn(a) - a_to).norm(), 1.0);

    // Dragging the first pin again from its target adds to its key.
    const Eigen::Vector2d a_again = a_to + Eigen::Vector2d(0.0, 6.0);
    // The second pin changed the head since the last snapshot.
    publish();
    ASSERT_TRUE(host.send(ui, Ev::Type::Down, a_to.x(), a_to.y()));
    // The press finds pin 0 by its target and takes it up again, without adding a third pin.
    EXPECT_EQ(ui.dragging, 0);
    ASSERT_TRUE(host.send(ui, Ev::Type::Move, a_again.x(), a_again.y()));
    // The head is redrawn from a preview during the drag, since the record is written at the
    // release.
    EXPECT_FALSE(ui.preview_xy.empty());
    ASSERT_TRUE(host.send(ui, Ev::Type::Up, a_again.x(), a_again.y()));
    // Still one key: the time is the same, so the existing key is updated.
    EXPECT_EQ(host.arb->pins[0].key_count, 1);
    EXPECT_LT((drawn(a) - a_again).norm(), 1.0);
}

TEST_F(Viewer, SmallMovesWriteNothingAndMissingSnapshotsAreNotHandled) {
    PinUiState ui;
    const ViewFrame f0 = scene.frame(*host.arb, 0.0);
    const int v = front_vertex_near(f0, 480, 300);
    const Eigen::Vector2d p = drawn(v);
    // No snapshot for this time yet.
    EXPECT_FALSE(host.send(ui, Ev::Type::Down, p.x(), p.y()));
    publish();
    ASSERT_TRUE(host.send(ui, Ev::Type::Down, p.x(), p.y()));
    // Half a pixel stays under the drag threshold, so the release counts as a click.
    ASSERT_TRUE(host.send(ui, Ev::Type::Move, p.x() + 0.5, p.y()));
    ASSERT_TRUE(host.send(ui, Ev::Type::Up, p.x() + 0.5, p.y()));
    // The pin itself was added by the press, so it remains, with no key.
    EXPECT_EQ(host.actions, std::vector<std::string>{"add"});
    EXPECT_EQ(host.arb->pins[0].key_count, 0);
    // Up without a drag, and editing switched off, are not handled.
    EXPECT_FALSE(host.send(ui, Ev::Type::Up, p.x(), p.y()));
    // The snapshot is still published, so the refusal comes from the switch alone.
    host.params["pin_edit"] = 0;
    EXPECT_FALSE(host.send(ui, Ev::Type::Down, p.x(), p.y()));
}

TEST_F(Viewer, RemoveDeleteKeyAndThePinLimit) {
    PinUiState ui;
    const ViewFrame f0 = scene.frame(*host.arb, 0.0);
    const int user = front_vertex_near(f0, 480, 300);
    const int def = front_vertex_near(f0, 430, 240);
    // Added first, so this pin has index 0 and the dragged one below gets index 1.
    add_pin(*host.arb, def, 0, 0);
    drag_vertex(ui, user, drawn(user) + Eigen::Vector2d(5, 5));
    ASSERT_EQ(host.arb->pin_count, 2);
    publish();
    const Eigen::Vector2d at_user = drawn(user);
    // Alt-click deletes the key at this time and selects the pin.
    ASSERT_TRUE(host.send(ui, Ev::Type::Down, at_user.x(), at_user.y(), hostweave::kModOption));
    EXPECT_EQ(ui.selected, 1);
    EXPECT_EQ(host.arb->pins[1].key_count, 0);
    // Without its key the pin's target falls back to the undeformed place, so the snapshot has to
    // be renewed before the next click.
    publish();
    // Ctrl-click on the default pin changes nothing; on the user pin removes it.
    const Eigen::Vector2d at_def = drawn(def);
    ASSERT_TRUE(host.send(ui, Ev::Type::Down, at_def.x(), at_def.y(), hostweave::kModCommand));
    EXPECT_EQ(host.arb->pin_count, 2);
    ASSERT_TRUE(host.send(ui, Ev::Type::Down, drawn(user).x(), drawn(user).y(), hostweave::kModCommand));
    EXPECT_EQ(host.arb->pin_count, 1);
    // The selected pin is the one removed, so no index may stay behind that would point at a
    // missing pin.
    EXPECT_EQ(ui.selected, -1);
    // A full set reports the limit and adds nothing.
    for (int v = 0; host.arb->pin_count < kMaxPins; v += 7) add_pin(*host.arb, 100 + v, 1, -1);
    // One pin was left, so the loop added 31 to reach 32, on vertices 100, 107 and so on up to
    // 310.
    publish();
    const int free_v = front_vertex_near(f0, 500, 320);
    // The press counts as handled even though it only reports the limit.
    ASSERT_TRUE(host.send(ui, Ev::Type::Down, drawn(free_v).x(), drawn(free_v).y()));
    EXPECT_EQ(host.errors, std::vector<std::string>{"Pins: pin limit reached (32)"});
    EXPECT_EQ(host.arb->pin_count, kMaxPins);
}

TEST_F(Viewer, ShiftDragWritesTheReshapedIdentity) {
    PinUiState ui;
    const ViewFrame f0 = scene.frame(*host.arb, 0.0);
    const int v = front_vertex_near(f0, 480, 300);
    publish();
    const Eigen::Vector2d p = drawn(v);
    ASSERT_TRUE(host.send(ui, Ev::Type::Down, p.x(), p.y(), hostweave::kModShift));
    // With Shift the press starts a reshape of the head.
    EXPECT_EQ(ui.shape_drag, 1);
    ASSERT_TRUE(host.send(ui, Ev::Type::Move, p.x() + 6, p.y()));
    ASSERT_TRUE(host.send(ui, Ev::Type::Up, p.x() + 6, p.y()));
    // The blob is written at the end of the drag and has a fixed size.
    ASSERT_EQ(host.identity.size(), 2032u);
    // The reshape also goes through the pin write, under its own action name.
    EXPECT_EQ(host.actions.back(), "shape");
    uint32_t tag = 0;
    // Copied out because the bytes may not be aligned for a 32-bit read.
    std::memcpy(&tag, host.identity.data(), 4);
    EXPECT_EQ(tag, 0x49444E54u);
}

TEST_F(Viewer, FaceGrabOfTheJawKeysJawOpenAndMovesTheJaw) {
    // Replaces the whole table, so pin_edit is gone and reads as 0 while the face grab is on.
    host.params = {{"fc_edit", 1.0}};
    publish();
    const kx2::VezModel& m = kx2::g_vez_model;
    const std::vector<uint8_t>& zones = face_zone_table(&m);
    ASSERT_EQ(zones.size(), static_cast<size_t>(kx2::kVezVerts));
    // Stays -1 if the model has no jaw handle, which the assertion after the loop catches.
    int handle = -1;
    for (const kx2::face::ZoneHandle& h : kx2::face::zone_handles(m))
        if (h.zone == kx2::face::kZoneJaw) handle = h.vertex;
    ASSERT_GE(handle, 0);
    const ViewFrame f0 = scene.frame(*host.arb, 0.0);
    const Eigen::Vector2d p(f0.xy[2 * handle], f0.xy[2 * handle + 1]);
    FaceUiState ui;
    Ev e;
    e.type = Ev::Type::Down;
    e.x = static_cast<float>(p.x());
    e.y = static_cast<float>(p.y());
    ASSERT_TRUE(face_grab_mouse(host.viewer(), ui, e));
    // The press may take a neighbour of the handle, so the zone is compared with the table entry
    // of the vertex really taken.
    EXPECT_EQ(ui.zone, zones[static_cast<size_t>(ui.vertex)]);
    // Saved now, because the release ends the grab and resets the state.
    const int grabbed = ui.vertex;
    // Where the grabbed vertex goes with the jaw opened by a known amount.
    const auto at = [&](const kx2::face::Values& v) {
        // Copies, because apply changes the pose and identity it is given.
        PoseState s = scene.pose;
        Eigen::VectorXd id = scene.identity;
        kx2::face::apply(v, s, id);
        // Only the grabbed vertex is computed, so the result has a single row.
        const kx2::VezModel::MatX3d c = camera_verts_at(m, id, s, false, {grabbed}, nullptr);
        return Eigen::Vector2d(scene.projector.project(c.row(0).transpose(), s.t));
    };
    kx2::face::Values goal{};
    goal[kx2::face::kJawOpen] = 0.8;
    // The drag is built backwards: the screen path of the vertex from a neutral face to jaw open
    // 0.8. The solver then has a known answer to recover.
    const Eigen::Vector2d delta = at(goal) - at(kx2::face::Values{});
    // A path shorter than half a pixel would say little about the solver.
    ASSERT_GT(delta.norm(), 0.5);
    e.type = Ev::Type::Move;
    // Moves the pointer by the path from where it was pressed, since the grabbed vertex need not
    // lie exactly under it.
    e.x = static_cast<float>(p.x() + delta.x());
    e.y = static_cast<float>(p.y() + delta.y());
    ASSERT_TRUE(face_grab_mouse(host.viewer(), ui, e));
    EXPECT_FALSE(ui.preview_xy.empty());
    // The event keeps the position of the last move, so the release happens in the same place.
    e.type = Ev::Type::Up;
    ASSERT_TRUE(face_grab_mouse(host.viewer(), ui, e));
    EXPECT_EQ(ui.zone, -1);
    // A jaw grab must not spread into other face parameters.
    ASSERT_EQ(host.keyed.size(), 1u);
    EXPECT_EQ(host.keyed.begin()->first, "fc_jaw_open");
    EXPECT_NEAR(host.keyed.begin()->second, 0.8, 5e-3);
    // Posed with the keyed value, the grabbed vertex lands where it was dropped.
    kx2::face::Values keyed{};
    keyed[kx2::face::kJawOpen] = host.keyed.begin()->second;
    // Compares the path in pixels as well, because the parameter tolerance alone does not say how
    // far the vertex misses.
    EXPECT_LT((at(keyed) - at(kx2::face::Values{}) - delta).norm(), 0.1);
    // A Down on no face vertex is not handled.
    e.type = Ev::Type::Down;
    e.x = 5.f;
    e.y = 5.f;
    EXPECT_FALSE(face_grab_mouse(host.viewer(), ui, e));
}

TEST_F(Viewer, PinDisplayDrawsWirePinsAndBanners) {
    Recorder rec;
    PinUiState ui;
    // With no snapshot there is nowhere to draw the pins, so the banner is the only call.
    draw_pin_display(rec, &kx2::g_vez_model, nullptr, *host.arb, ui, 0.0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].text, "PIN EDIT - waiting for this frame to render");
    const ViewFrame f0 = scene.frame(*host.arb, 0.0);
    const int v = front_vertex_near(f0, 480, 300);
    const int s = add_pin(*host.arb, v, 1, -1);
    // Two pixels to the right, while f0 still shows the head without this pin. The vertex and its
    // target therefore differ and a connecting line is drawn.
    set_key(host.arb->pins[s], 0.0, drag_to_head_delta(f0, v, 2.0, 0.0), kPinKeyTolerance);
    ui.selected = s;
    rec.calls.clear();
    rec.w = 1920.f;  // drawn at twice the plate size
    rec.h = 1080.f;
    draw_pin_display(rec, &kx2::g_vez_model, &f0, *host.arb, ui, 0.0);
    EXPECT_GE(rec.count("lines"), 1);
    // Connecting line (2 px away), black disc, filled amber disc, white ring.
    ASSERT_EQ(rec.count("line"), 1);
    ASSERT_EQ(rec.count("circle"), 3);
    const Eigen::Vector2d target = pin_target(f0, host.arb->pins[s], 0.0);
    for (const auto& c : rec.calls) {
        if (c.op != "circle") continue;
        // The drawing is 1920 wide over a 960 plate, so plate coordinates are doubled.
        EXPECT_NEAR(c.v[0], 2 * target.x(), 1e-3);
        EXPECT_NEAR(c.v[1], 2 * target.y(), 1e-3);
    }
    // Counted from the end: banner, key count, white ring, then the amber disc.
    EXPECT_TRUE(rec.calls[rec.calls.size() - 4].filled);
    EXPECT_EQ(rec.calls.back().text.substr(0, 8), "PIN EDIT");
    EXPECT_EQ(rec.calls[rec.calls.size() - 2].text, "1 key");
    // Wire off: pins only.
    ViewFrame no_wire = f0;
    no_wire.show_wire = false;
    // Cleared so that the counts below cover the second drawing only.
    rec.calls.clear();
    draw_pin_display(rec, &kx2::g_vez_model, &no_wire, *host.arb, ui, 0.0);
    EXPECT_EQ(rec.count("lines"), 0);
    EXPECT_EQ(rec.count("circle"), 3);
}

TEST_F(Viewer, FaceGrabDisplayShowsHandles) {
    Recorder rec;
    FaceUiState ui;
    draw_face_grab_display(rec, &kx2::g_vez_model, nullptr, ui);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].text, "FACE GRAB - waiting for this frame to render");
    rec.calls.clear();
    const ViewFrame f0 = scene.frame(*host.arb, 0.0);
    draw_face_grab_display(rec, &kx2::g_vez_model, &f0, ui);
    EXPECT_GE(rec.count("circle"), 2);
    // The circles come in pairs, so an odd count means that part of a handle is missing.
    EXPECT_EQ(rec.count("circle") % 2, 0);
    EXPECT_EQ(rec.calls.back().text.substr(0, 12), "FACE GRAB   ");
}

TEST_F(Viewer, PreviewEdgesFaceTheCameraAndSkipTheMouth) {
    const ViewFrame f0 = scene.frame(*host.arb, 0.0);
    std::vector<int32_t> edges, remap, ids;
    // edges holds vertex numbers, ids lists the vertices to project, and remap turns a vertex
    // number into its place in ids. The loop checks that remap and ids undo each other for each
    // edge end.
    build_preview_edges(kx2::g_vez_model, f0, edges, remap, ids);
    ASSERT_FALSE(edges.empty());
    for (int32_t v : edges) {
        ASSERT_GE(remap[static_cast<size_t>(v)], 0);
        EXPECT_EQ(ids[static_cast<size_t>(remap[static_cast<size_t>(v)])], v);
        EXPECT_FALSE(v >= 17049 && v < 17500) << "tongue vertex " << v;
    }
    // Re-projected with the snapshot's own pose, the ids land where drawn.
    std::vector<float> xy;
    preview_xy(kx2::g_vez_model, f0, f0.pose, ids, xy, nullptr);
    // A sample of the ids, every 97th, is enough to show a wrong order or projection.
    for (size_t k = 0; k < ids.size(); k += 97) {
        EXPECT_NEAR(xy[2 * k], f0.xy[2 * ids[k]], 1e-2);
        EXPECT_NEAR(xy[2 * k + 1], f0.xy[2 * ids[k] + 1], 1e-2);
    }
    // An empty displacement stands for no deformation, so this route must give the same points as
    // the pose route.
    Eigen::Matrix<double, Eigen::Dynamic, 3> none;
    std::vector<float> xy2;
    preview_xy_deformed(f0, none, ids, xy2);
    EXPECT_NEAR(xy2[0], xy[0], 1e-2);
    // A snapshot that is not the whole head has no wire.
    ViewFrame part = f0;
    // 30 values are only ten vertices, too few for the edge indices of the full head.
    part.cam.resize(30);
    EXPECT_TRUE(preview_edges(kx2::g_vez_model, part, 1 << 30).empty());
}

}  // namespace

// Pieces that need no head.
TEST(ViewerPieces, PickVertexPrefersTheFrontAndDragDeltaInvertsTheJacobian) {
    ViewFrame f;
    f.width = 100;
    // Three vertices, at 10, 10, at 11, 10 and at 50, 50.
    f.xy = {10, 10, 11, 10, 50, 50};
    f.depth = {2.0f, 1.0f, 0.5f};
    // Vertex 0 is exactly under the pointer, but vertex 1 is also within 3 px and nearer to the
    // camera, 1.0 against 2.0. Vertex 2 has the smallest depth but is out of reach.
    EXPECT_EQ(pick_vertex(f, 10, 10, 3), 1);
    f.depth.clear();
    // Without depths the distance on the plate decides, so vertex 0 wins.
    EXPECT_EQ(pick_vertex(f, 10, 10, 3), 0);
    EXPECT_EQ(pick_vertex(f, 30, 30, 3), -1);
    // A zero width marks a snapshot that holds nothing to pick, although xy is still filled.
    f.width = 0;
    EXPECT_EQ(pick_vertex(f, 10, 10, 3), -1);
    // One 2 x 2 matrix per vertex. The first turns a camera move of 2, 2 into 4, 8 pixels. The
    // second has determinant 1 * 4 - 2 * 2 = 0 and cannot be inverted.
    f.jac = {2, 0, 0, 4, 1, 2, 2, 4};  // vertex 1 singular
    f.rot << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    const Offset3 d = drag_to_head_delta(f, 0, 4.0, 8.0);  // camera move (2, 2, 0)
    // The transposed rotation takes the camera move back to head space: 2, 2, 0 becomes 2, -2, 0.
    const Eigen::Vector3d m = f.rot.transpose() * Eigen::Vector3d(2, 2, 0);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(d[c], m[c], 1e-12);
    EXPECT_EQ(drag_to_head_delta(f, 1, 4.0, 8.0), (Offset3{{0, 0, 0}}));
    // The array ends after two matrices, so vertex 2 has none and gives a zero offset, as the
    // singular one does.
    EXPECT_EQ(drag_to_head_delta(f, 2, 4.0, 8.0), (Offset3{{0, 0, 0}}));
}

TEST(ViewerPieces, HitPinTargetTakesTheLaterOfTwoEqualPins) {
    ViewFrame f;
    // Vertices 0 and 1 share one position, so the pins put on them below have the same target.
    f.cam = {0, 0, 1, 0, 0, 1, 5, 5, 1};
    f.projector.fx = f.projector.fy = 1;
    auto arb = std::make_unique<PinArb>();
    arb_clear(*arb);
    add_pin(*arb, 0, 1, -1);
    add_pin(*arb, 1, 1, -1);
    // Both pins are equally far from the pointer, and the tie goes to the higher index.
    EXPECT_EQ(hit_pin_target(f, *arb, 0.0, 0.1, 0.0, 1.0), 1);
    // The pins are still in the record, but without its magic value it is treated as holding none.
    arb->magic = 0;
    EXPECT_EQ(hit_pin_target(f, *arb, 0.0, 0.1, 0.0, 1.0), -1);
}

TEST(ViewerPieces, PersonPickTakesTheSmallestBoxAndDrawsWithTheSameScale) {
    std::vector<PickBox> boxes = {{0, 0, 100, 100}, {40, 40, 60, 60}, {200, 0, 300, 50}};
    // The point is in the first box, area 10000, and in the second, area 400; the smaller one
    // wins.
    EXPECT_EQ(pick_box_at(boxes, 50, 50), 1);
    EXPECT_EQ(pick_box_at(boxes, 10, 10), 0);
    // Falls in the gap between x 100, where the first box ends, and x 200, where the third begins.
    EXPECT_EQ(pick_box_at(boxes, 150, 10), -1);
    // Three candidates, the second hovered: amber with wide outlines and badge "2".
    Recorder rec;
    rec.w = 640.f;
    rec.h = 360.f;
    draw_pick_screen(rec, boxes, 1, 320, 180);
    const PickScale s = pick_scale(rec.w, rec.h, 320, 180);
    EXPECT_EQ(s.sx, 2.0);
    std::vector<const Recorder::Call*> badge_texts;
    for (const auto& c : rec.calls)
        if (c.op == "text" && c.text.size() == 1) badge_texts.push_back(&c);
    // A badge is the only text one character long, so this is one badge per box.
    ASSERT_EQ(badge_texts.size(), 3u);
    // Badges count from 1, so the box with index 1 shows 2.
    EXPECT_EQ(badge_texts[1]->text, "2");
    EXPECT_FLOAT_EQ(badge_texts[1]->v[2], 1.0f);  // amber
    EXPECT_FLOAT_EQ(badge_texts[0]->v[2], 0.15f);  // cyan
    // The hovered box is drawn where the click test finds it.
    bool found = false;
    for (const auto& c : rec.calls)
        if (c.op == "rect" && !c.filled && c.width == 9.f) {
            found = true;
            // Left edge 40 * 2 = 80; the width below is (60 - 40) * 2 = 40.
            EXPECT_EQ(c.v[0], 80.f);
            EXPECT_EQ(c.v[2], 40.f);
            // One pixel inside the drawn corner is 81 / 2 = 40.5 on the plate, which the click
            // test must give to the same box.
            EXPECT_EQ(pick_box_at(boxes, (c.v[0] + 1) / s.sx, (c.v[1] + 1) / s.sy), 1);
        }
    EXPECT_TRUE(found);
    rec.calls.clear();
    // A frame width of 0 allows no scale, so the screen is not drawn at all.
    draw_pick_screen(rec, boxes, 1, 0, 180);
    EXPECT_TRUE(rec.calls.empty());
}

TEST(ViewerPieces, HugeFiniteCoordinatesAreClippedNearTheDrawing) {
    struct Case {
        double x0, y0, x1, y1;
        bool kept;
    };
    // Still finite as a float, whose limit is about 3.4e38, but the distance from -big to big
    // would overflow one.
    const double big = 3.0e38;
    const Case cases[] = {
        {10, 10, 20, 20, true},     {-big, 50, big, 50, true},  {big, big, big, -big, false},
        {-big, -big, big, big, true}, {5000, 5000, 6000, 6000, false},
    };
    for (const Case& c : cases) {
        double x0 = c.x0, y0 = c.y0, x1 = c.x1, y1 = c.y1;
        // The call shortens the endpoints in place, so it works on copies of the case. Long lines
        // that cross the drawing are kept; those that stay far outside are refused.
        ASSERT_EQ(clip_to_drawing(x0, y0, x1, y1, 100, 80), c.kept) << c.x0;
        if (!c.kept) continue;
        // The bounds are the 100 x 80 drawing plus 100 on each side: -100 to 200 across and -100
        // to 180 down.
        for (double v : {x0, x1}) EXPECT_TRUE(v >= -100 && v <= 200) << v;
        for (double v : {y0, y1}) EXPECT_TRUE(v >= -100 && v <= 180) << v;
    }
    // The wire hands the host only bounded segments.
    Recorder rec;
    rec.w = 100.f;
    rec.h = 80.f;
    const std::vector<float> xy = {1e30f, 1e30f, -1e30f, -1e30f, 10, 10, NAN, 0};
    // The edges are 0-1, 1-2, 2-3 and 0-9. The first two cross or reach the drawing; 2-3 ends in a
    // NaN and 0-9 names a point beyond the four given, so two segments remain.
    draw_mesh_wire(rec, {0, 1, 1, 2, 2, 3, 0, 9}, nullptr, xy, 1.0, 1.0, 1, 1, 1, 1, 1);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].count, 2);
    // Two segments of four coordinates; the values after them are the colour.
    for (int k = 0; k < 8; ++k) EXPECT_LE(std::fabs(rec.calls[0].v[static_cast<size_t>(k)]), 200.f);
}
