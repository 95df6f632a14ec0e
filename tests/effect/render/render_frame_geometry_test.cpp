/*
 * Checks how a stored head record, the host's sliders and the track camera become camera-space
 * vertices and pixel positions. The fake context carries record bytes and slider values into
 * build_render_frame_geometry, and the results are compared with vertices posed directly from the
 * record and projected by hand. key_like_analyze sets the sliders so that the pose override
 * cancels out, which leaves any remaining difference to the control under test. The expression and
 * plate size tests call their functions directly and need no head model.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effect/params/record_interpolation.h"
#include "effect/render/render_frame_geometry.h"
#include "effect/records/vez_records.h"
#include "fake_render_context.h"
#include "pins/face_controls.h"
#include "render_test_head.h"

namespace {

using kx2::VezRecord;

// A 320 x 180 host frame in which input and output are one buffer. The defaults select
// pose_rebuild 1, and tests of the other way set it to 0 themselves.
class Ctx : public kx2test::FakeRenderContext {
public:
    std::pair<double, double> head_pos{50, 50};
    bool y_up = false;
    int ox = 0, oy = 0;
    std::vector<hostweave::Pixel> px = std::vector<hostweave::Pixel>(320 * 180);
    Ctx() {
        // The body may use px and choices although choices is declared further down, because all
        // members are constructed before the body runs.
        in_buf = out_buf = hostweave::ImageBuf::wrap(px.data(), 320, 180, 320);
        choices["facial_movement"] = 1;
        choices["pose_rebuild"] = 1;
        floats["pos_sensitivity"] = 15;
    }
    std::map<std::string, int> choices;
    std::pair<double, double> get_point2d(const std::string& id) override {
        // Position is in percent of the plate, so 50, 50 is its centre; any other point id reads
        // as the origin.
        return id == "head_pos" ? head_pos : std::pair<double, double>{0, 0};
    }
    int get_choice(const std::string& id) override {
        auto it = choices.find(id);
        return it == choices.end() ? 0 : it->second;
    }
    bool output_y_up() override { return y_up; }
    int input_offset_x() override { return ox; }
    int input_offset_y() override { return oy; }
};

// Builds a raw record: the tag in bytes 0 to 3, zeros in 4 to 7, then doubles from byte 8 on, so
// the second value starts at byte 16. The caller must pass a size with room for 8 bytes per value
// after the first 8.
std::vector<uint8_t> tagged(uint32_t tag, size_t bytes, std::initializer_list<double> values) {
    std::vector<uint8_t> b(bytes, 0);
    std::memcpy(b.data(), &tag, 4);
    int i = 1;
    for (double v : values) std::memcpy(b.data() + 8 * i++, &v, 8);
    return b;
}

// The keys Analyze writes for a record, so that the override gives it back.
void key_like_analyze(Ctx& ctx, const VezRecord& rec) {
    double p, y, r;
    kx2::pose_override_angles(rec.R.data(), p, y, r);
    ctx.floats["pitch"] = p;
    ctx.floats["yaw"] = y;
    ctx.floats["roll"] = r;
    ctx.floats["scale"] = rec.t[2];
    const kx2::CameraK K = kx2::default_track_camera(320, 180, 1.f);
    // Projects the translation and turns the pixel into percent. For sample_record, with f = 320,
    // x is 320 * 0.01 / 0.8 + 160 = 164, or 51.25 percent, and y is 90 - 8 = 82, or about 45.56
    // percent. The depth must not be zero.
    ctx.head_pos = {100.0 * (K.fx * rec.t[0] / rec.t[2] + K.cx) / 320, 100.0 * (K.fy * rec.t[1] / rec.t[2] + K.cy) / 180};
}

VezRecord sample_record() {
    VezRecord rec;
    const double c = std::cos(0.3), s = std::sin(0.3);
    // A turn of 0.3 radians about y, written row by row. The small, varied expression makes a
    // mix-up of coefficients visible in the vertices.
    rec.R = {c, 0, s, 0, 1, 0, -s, 0, c};
    rec.t = {0.01, -0.02, 0.8};
    for (size_t i = 0; i < rec.expression.size(); ++i) rec.expression[i] = 0.1 * std::sin(static_cast<double>(i));
    return rec;
}

TEST(RenderFrameGeometry, MissingRecordOrModelIsASkip) {
    KX2_REQUIRE_HEAD(m);
    Ctx ctx;
    kx2::RenderFrameGeometry g;
    std::string why;
    EXPECT_FALSE(kx2::build_render_frame_geometry(ctx, *m, false, g, &why));
    EXPECT_EQ(why, "skip: no vez_data (magic=0x00000000 scale=0.000)");
    // The bytes have the full record size but a foreign tag, so the record is refused and the tag
    // is echoed in the reason together with the scale slider.
    ctx.arb["vez_data"] = tagged(0x12345678u, kx2::kVezArbBytes, {});
    ctx.floats["scale"] = 2.5;
    EXPECT_FALSE(kx2::build_render_frame_geometry(ctx, *m, false, g, &why));
    EXPECT_EQ(why, "skip: no vez_data (magic=0x12345678 scale=2.500)");
    // The context still holds the foreign record, yet the reason names the model, so the model
    // check comes before the record check.
    EXPECT_FALSE(kx2::build_render_frame_geometry(ctx, kx2::VezModel{}, false, g, &why));
    EXPECT_EQ(why, "skip: vez not loaded");
}

TEST(RenderFrameGeometry, AnalyzeKeysReproduceTheStoredHeadOnScreen) {
    KX2_REQUIRE_HEAD(m);
    const VezRecord rec = sample_record();
    for (bool up : {false, true}) {
        Ctx ctx;
        ctx.arb["vez_data"] = kx2::encode_vez_record(rec);
        key_like_analyze(ctx, rec);
        ctx.y_up = up;
        // The input offset belongs to screen positions only. A point at plate column 160 has
        // screen x 163 and buffer x 160.
        ctx.ox = 3;
        kx2::RenderFrameGeometry g;
        ASSERT_TRUE(kx2::build_render_frame_geometry(ctx, *m, false, g, nullptr));
        EXPECT_EQ(g.pw, 320);
        EXPECT_EQ(g.ph, 180);
        const kx2::VezModel::MatX3d want =
            kx2::vez_camera_verts(*m, rec, std::vector<double>(253, 0.0), false, nullptr, nullptr);
        ASSERT_EQ(g.cam.rows(), want.rows());
        EXPECT_LT((g.cam - want).cwiseAbs().maxCoeff(), 1e-9);
        // Default camera, f = 320: screen = f X / Z + 160 + offset; rows flipped when they run bottom-up.
        for (int v : {0, 5000, 12000}) {
            const double x = 320 * want(v, 0) / want(v, 2) + 160 + 3;
            const double y = 320 * want(v, 1) / want(v, 2) + 90;
            EXPECT_NEAR(g.screen[2 * v], x, 1e-3);
            // With bottom-up rows the height is mirrored: row 82 becomes 180 - 82 = 98.
            EXPECT_NEAR(g.screen[2 * v + 1], up ? 180 - y : y, 1e-3);
            EXPECT_NEAR(g.buffer[2 * v], x - 3, 1e-3);
        }
    }
}

TEST(RenderFrameGeometry, OrthographicTrackProjectsWithTheRecordTranslation) {
    KX2_REQUIRE_HEAD(m);
    VezRecord rec = sample_record();
    rec.t = {150, 80, 400};  // plate pixels and pixels per model unit
    Ctx ctx;
    ctx.arb["vez_data"] = kx2::encode_vez_record(rec);
    ctx.arb["vez_track_k"] = tagged(kx2::kTrackCameraOrthoTag, kx2::kTrackCameraArbBytes, {});
    ctx.choices["pose_rebuild"] = 0;  // Old Way at rest, full gain on the keyed position
    // Equals the record's third translation value, which in an orthographic track is pixels per
    // model unit, so the size stays as stored.
    ctx.floats["scale"] = 400;
    ctx.floats["pos_sensitivity"] = 0;
    ctx.floats["pitch"] = ctx.floats["yaw"] = ctx.floats["roll"] = 0;
    kx2::RenderFrameGeometry g;
    ASSERT_TRUE(kx2::build_render_frame_geometry(ctx, *m, false, g, nullptr));
    EXPECT_TRUE(g.ortho);
    // Identity rotation from zero angles: x = 400 X + 150 in plate pixels.
    const kx2::VezModel::MatX3d bind = kx2::vez_bind_verts(*m, rec, std::vector<double>(253, 0.0));
    // There is no division by depth here: a vertex at X = 0.1 lands at 400 * 0.1 + 150 = 190.
    EXPECT_NEAR(g.buffer[2 * 100], 400 * bind(100, 0) + 150, 1e-3);
    EXPECT_NEAR(g.buffer[2 * 100 + 1], 400 * bind(100, 1) + 80, 1e-3);
}

TEST(RenderFrameGeometry, FaceControlsMoveTheHead) {
    KX2_REQUIRE_HEAD(m);
    const VezRecord rec = sample_record();
    Ctx base;
    base.arb["vez_data"] = kx2::encode_vez_record(rec);
    key_like_analyze(base, rec);
    kx2::RenderFrameGeometry g0;
    ASSERT_TRUE(kx2::build_render_frame_geometry(base, *m, false, g0, nullptr));
    // One control from the jaw and one from the neck, each pushed to half its maximum, must move
    // at least one vertex relative to g0.
    for (int control : {int(kx2::face::kJawOpen), int(kx2::face::kNeckThick)}) {
        Ctx ctx;
        ctx.arb["vez_data"] = kx2::encode_vez_record(rec);
        key_like_analyze(ctx, rec);
        ctx.floats[kx2::face::info(control).key] = 0.5 * (kx2::face::info(control).max);
        kx2::RenderFrameGeometry g;
        ASSERT_TRUE(kx2::build_render_frame_geometry(ctx, *m, false, g, nullptr));
        EXPECT_GT((g.cam - g0.cam).cwiseAbs().maxCoeff(), 1e-6) << kx2::face::info(control).key;
        // The pose itself is the override's.
        EXPECT_EQ(g.record.R, g0.record.R);
    }
    // A NaN slider counts as rest.
    Ctx nan_ctx;
    nan_ctx.arb["vez_data"] = kx2::encode_vez_record(rec);
    key_like_analyze(nan_ctx, rec);
    nan_ctx.floats[kx2::face::info(0).key] = std::nan("");
    kx2::RenderFrameGeometry gn;
    ASSERT_TRUE(kx2::build_render_frame_geometry(nan_ctx, *m, false, gn, nullptr));
    // Compared exactly, since a NaN that reached the sums would spread through them and could
    // never compare equal.
    EXPECT_EQ(gn.cam, g0.cam);
}

TEST(RenderFrameGeometry, ExpressionAdjustments) {
    VezRecord base;
    // With each coefficient at 1, a result shows directly the factor that was applied to it.
    base.expression.assign(383, 1.0);
    {
        Ctx ctx;
        ctx.bools["zero_expressions"] = true;
        ctx.floats["vez_mouth1"] = 0.5;
        VezRecord r = base;
        kx2::apply_expression_adjustments(ctx, r);
        EXPECT_EQ(r.expression[0], 0.0);
        // The slider's 0.5 survives, so zeroing clears the recorded expression first and the
        // slider is added afterwards.
        EXPECT_EQ(r.expression[200], 0.5);
    }
    {
        Ctx ctx;  // Normal movement, no subdue: untouched
        VezRecord r = base;
        kx2::apply_expression_adjustments(ctx, r);
        EXPECT_EQ(r.expression, base.expression);
    }
    {
        Ctx ctx;
        ctx.bools["zero_jaw"] = true;
        ctx.choices["facial_movement"] = 2;
        ctx.floats["expr_subdue"] = 50;
        // The trust record starts with a 4-byte tag, followed by the trust value as a float at
        // byte 4; the rest stays zero.
        std::vector<uint8_t> trust(20, 0);
        const uint32_t tag = 0x45585452u;
        const float tr = 0.2f;
        std::memcpy(trust.data(), &tag, 4);
        std::memcpy(trust.data() + 4, &tr, 4);
        ctx.arb["kx2_expr_trust"] = trust;
        VezRecord r = base;
        kx2::apply_expression_adjustments(ctx, r);
        // Trust 0.2 gives 0.65 * 0.8 + 0.35 = 0.87, and a subdue of 50 percent halves it to 0.435.
        // Movement choice 2 contributes the factor 0.45, so a coefficient of 1 ends at 0.45 *
        // 0.565 = 0.25425. Entry 203 is cleared by zero_jaw while 207 is only scaled.
        const double s = 0.5 * (0.65 * (1.0 - 0.2f) + 0.35);
        EXPECT_NEAR(r.expression[0], 0.45 * (1 - s), 1e-9);
        EXPECT_EQ(r.expression[203], 0.0);
        EXPECT_NEAR(r.expression[207], 0.45 * (1 - s), 1e-9);
    }
}

TEST(RenderFrameGeometry, AfterEffectsPlateSizeRules) {
    Ctx ctx;  // 320 x 180 output, composition the same in the fake
    int pw = 0, ph = 0;
    kx2::render_plate_size(ctx, true, pw, ph);
    EXPECT_EQ(pw, 320);
    EXPECT_EQ(ph, 180);
    ctx.choices["pose_rebuild"] = 0;
    kx2::render_plate_size(ctx, true, pw, ph);
    EXPECT_EQ(pw, 320);
    kx2::render_plate_size(ctx, false, pw, ph);
    EXPECT_EQ(ph, 180);
}

}  // namespace
