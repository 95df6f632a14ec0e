// The render operation end to end on the synthetic head: its own process,
// because it loads the shared head model.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effect/kadrix2_plugin.h"
#include "effect/render/pin_weights.h"
#include "effect/records/vez_records.h"
#include "fake_render_context.h"
#include "model/vez_globals.h"
#include "model/vez_model_hooks.h"
#include "render_test_head.h"

namespace {

// Fake host whose plate and output have their own sizes and their own storage, so a small plate
// can be placed inside a larger frame through ox and oy. Both image buffers wrap the vectors'
// memory, which lets a test read the rendered result straight from out_px. A test must therefore
// not make either vector reallocate after construction.
class Ctx : public kx2test::FakeRenderContext {
public:
    std::vector<hostweave::Pixel> in_px, out_px;
    std::map<std::string, int> choices;
    int ox = 0, oy = 0;
    // The vectors are filled in the initialiser list because the body takes their data pointers;
    // wrapping them earlier would capture storage that does not exist yet.
    Ctx(int w, int h, int ow, int oh) : in_px(static_cast<size_t>(w * h), hostweave::Pixel{0.25f, 0.25f, 0.25f, 1}),
                                        out_px(static_cast<size_t>(ow * oh)) {
        in_buf = hostweave::ImageBuf::wrap(in_px.data(), w, h, w);
        out_buf = hostweave::ImageBuf::wrap(out_px.data(), ow, oh, ow);
        bools["show_mesh"] = true;
        bools["mesh_hide_backfaces"] = true;
        bools["texture_render_backplate"] = true;
        floats["mesh_opacity"] = 100;
        floats["mesh_wire_thickness"] = 1;
        colors["mesh_color"] = {1, 0, 1, 1};
    }
    int get_choice(const std::string& id) override {
        auto it = choices.find(id);
        // An id that no test has set reads as choice 0, so a test names only the choices it
        // changes.
        return it == choices.end() ? 0 : it->second;
    }
    int input_offset_x() override { return ox; }
    int input_offset_y() override { return oy; }
};

class RenderDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The hook is process-wide state, so a test that swaps it has to put this lookup back for
        // the tests that follow.
        kx2::vez_load_hooks().find_file = [](const char* name) { return kx2test::render_fixture(name); };
    }
};

TEST_F(RenderDriver, WithoutARecordThePlatePassesThroughAtItsOffset) {
    Ctx ctx(4, 3, 6, 5);
    // A 4 x 3 plate at (1, 2) covers columns 1 to 4 and rows 2 to 4 of the 6 x 5 output. The four
    // checks take its first and last covered pixels, then one pixel just above it and one just
    // right of it.
    ctx.ox = 1, ctx.oy = 2;
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    p.render(ctx);
    EXPECT_EQ(ctx.out_px[2 * 6 + 1].r, 0.25f);
    EXPECT_EQ(ctx.out_px[4 * 6 + 4].r, 0.25f);
    EXPECT_EQ(ctx.out_px[1 * 6 + 1].a, 0.f);
    EXPECT_EQ(ctx.out_px[2 * 6 + 5].a, 0.f);
    // Texture without backplate starts from a transparent frame.
    Ctx tex(4, 3, 4, 3);
    tex.choices["display_mode"] = 6;
    tex.bools["texture_render_backplate"] = false;
    // Opaque white beforehand means that alpha 0 afterwards can only come from the render clearing
    // the frame. The 12 pixels equal the vector's size of 4 x 3, so assign keeps the storage that
    // out_buf wraps.
    tex.out_px.assign(12, hostweave::Pixel{1, 1, 1, 1});
    p.render(tex);
    for (const auto& px : tex.out_px) EXPECT_EQ(px.a, 0.f);
}

TEST_F(RenderDriver, ARecordedFrameShowsTheMesh) {
    Ctx ctx(160, 120, 160, 120);
    kx2::VezRecord rec;
    // This matrix is a half turn about x. The pitch of 180 and the scale of 0.9 below repeat the
    // record's rotation and depth, so the sliders leave the head in view.
    rec.R = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    rec.t = {0, 0.25, 0.9};
    ctx.arb["vez_data"] = kx2::encode_vez_record(rec);
    ctx.floats["scale"] = 0.9;
    ctx.floats["pitch"] = 180;
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    p.render(ctx);
    ASSERT_TRUE(kx2::g_vez_model_ready.load());
    int wire = 0;
    // The plate is 0.25 grey and the mesh colour is magenta, so a drawn line moves red and blue
    // away from 0.25.
    for (const auto& px : ctx.out_px) wire += px.r != 0.25f || px.b != 0.25f ? 1 : 0;
    EXPECT_GT(wire, 100);
    // A damaged pin record with pins on changes nothing and never crashes.
    std::vector<hostweave::Pixel> before = ctx.out_px;
    ctx.bools["pin_enable"] = true;
    ctx.arb["pin_data"] = std::vector<uint8_t>(98696, 0xFF);
    p.render(ctx);
    ctx.arb["pin_data"] = std::vector<uint8_t>(7, 0x01);
    p.render(ctx);
    int same = 0;
    for (size_t i = 0; i < before.size(); ++i) same += before[i].r == ctx.out_px[i].r ? 1 : 0;
    EXPECT_EQ(same, static_cast<int>(before.size()));
    // Mesh off: the plate alone.
    ctx.bools["show_mesh"] = false;
    p.render(ctx);
    for (const auto& px : ctx.out_px) ASSERT_EQ(px.r, 0.25f);
}

// A one-dimensional little-endian int32 NPY file.
void write_npy_i32(const std::string& path, const std::vector<int32_t>& v) {
    std::string header = "{'descr': '<i4', 'fortran_order': False, 'shape': (" + std::to_string(v.size()) + ",), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::ofstream f(path, std::ios::binary);
    // The count is explicit because the last version byte is zero, and writing this as a C string
    // would drop it.
    f.write("\x93NUMPY\x01\x00", 8);
    // Taken after padding and newline, since the stored length covers both. The two bytes go out
    // in the machine's own order, as do the values, so the result is little-endian only on a
    // little-endian host.
    const uint16_t len = static_cast<uint16_t>(header.size());
    f.write(reinterpret_cast<const char*>(&len), 2);
    f << header;
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(4 * v.size()));
}

// The shared skinning weights change only while the model loads: a render
// whose record moves the neck, with other renders reading the model, never
// rewrites them.
TEST_F(RenderDriver, BodyPinWeightsArePreparedBeforeTheModelIsPublished) {
    const std::string dir = std::string(std::getenv("KX2_BINARY_DIR") ? std::getenv("KX2_BINARY_DIR") : ".");
    const std::string sil = dir + "/render_driver_sil_head_vertices.npy";
    // A list left by an earlier run would be found by the first load and spoil the half of the
    // test that needs it absent.
    std::remove(sil.c_str());
    // The path is captured by value because the hook keeps the lambda after this statement ends.
    kx2::vez_load_hooks().find_file = [sil](const char* name) {
        return std::string(name) == "sil_head_vertices.npy" ? sil : kx2test::render_fixture(name);
    };
    Ctx ctx(64, 48, 64, 48);
    kx2::VezRecord rec;
    rec.R = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    rec.t = {0, 0.25, 0.9};
    rec.neck_t = {0.0, 0.002, 0.0};
    ctx.arb["vez_data"] = kx2::encode_vez_record(rec);
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);

    // Published without the vertex list: renders leave the weights as loaded.
    kx2::vez_model_reset_for_tests();
    kx2::pin_weights_reset_for_tests();
    p.render(ctx);
    ASSERT_TRUE(kx2::g_vez_model_ready.load());
    EXPECT_FALSE(kx2::pin_weights_ready());
    std::vector<int32_t> head;
    // Vertices 10040 to 13804, which is 3765 entries. The list appears on disk only now, while the
    // model is already published, so the next render has the chance to pick it up and must not.
    for (int v = 40 * 251; v < 55 * 251; ++v) head.push_back(v);
    write_npy_i32(sil, head);
    // A full copy catches changed values, while the raw pointer also catches a matrix that was
    // reallocated and refilled with the same numbers.
    const Eigen::MatrixXf loaded = kx2::g_vez_model.skin_weights;
    const float* data = kx2::g_vez_model.skin_weights.data();
    p.render(ctx);
    EXPECT_FALSE(kx2::g_vez_model.head_weights_overridden);
    EXPECT_EQ(kx2::g_vez_model.skin_weights.data(), data);
    EXPECT_TRUE(kx2::g_vez_model.skin_weights == loaded);

    // Loaded with the list present: prepared before publication, once.
    kx2::vez_model_reset_for_tests();
    kx2::pin_weights_reset_for_tests();
    kx2::ensure_vez_model_loaded();
    ASSERT_TRUE(kx2::g_vez_model_ready.load());
    EXPECT_TRUE(kx2::pin_weights_ready());
    EXPECT_TRUE(kx2::g_vez_model.head_weights_overridden);
    const Eigen::MatrixXf prepared = kx2::g_vez_model.skin_weights;
    p.render(ctx);
    EXPECT_TRUE(kx2::g_vez_model.skin_weights == prepared);
    std::remove(sil.c_str());
    // The previous hook still points at the list just deleted, so the suite's own lookup is put
    // back.
    kx2::vez_load_hooks().find_file = [](const char* name) { return kx2test::render_fixture(name); };
}

}  // namespace
