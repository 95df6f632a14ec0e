// Masks of host layers captured during pre-render, their hash, and the
// rasteriser with its feathering blur.
#include "src/ae/ae_layer_masks.h"
#include "src/ae/ae_render.h"
#include "tests/src/ae/test_support.h"
#include "uv/host_layer_masks.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;
using devedu::PerSourceMaskSet;

// A closed square from (0, 0) to (size, size). All tangents are zero, so the edges are straight
// until a test changes one.
Mask square(int mode, double size, bool invert = false) {
    Mask m;
    m.mode = mode;
    m.invert = invert;
    m.vertices = {AEGP_MaskVertex{0, 0, 0, 0, 0, 0}, AEGP_MaskVertex{size, 0, 0, 0, 0, 0},
                  AEGP_MaskVertex{size, size, 0, 0, 0, 0}, AEGP_MaskVertex{0, size, 0, 0, 0, 0}};
    return m;
}

// The effect has a single layer parameter, and the host is started with a 10 by 10 checkout result
// that matches the request made in capture().
class MasksTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        config().describe = [](hostweave::ParamList& p) { p.add_layer("zone_layer", "Zone layer"); };
        start();
        host.checkout_result.result_rect = PF_Rect{0, 0, 10, 10};
    }
    // One pre-render whose effect captures the masks of its own layer.
    bool capture(PerSourceMaskSet& set) {
        // The callback holds references to this local and to the caller's set, and it stays in
        // config() after the return. A later pre-render therefore has to go through capture()
        // again, which replaces it.
        bool got = false;
        config().pre_render = [&](hostweave::PreRenderContext& ctx) {
            got = devedu::AEExtractEffectLayerMasks(ctx.ae_native_handle(), ctx.current_time(), set);
        };
        EXPECT_EQ(host.run(ae::kCmdSmartPreRender, host.prerender_extra(PF_Rect{0, 0, 10, 10})), 0);
        // No render follows to take over the pre-render data, so it is freed here after each
        // capture.
        ae::DeleteAEPreRenderData(host.pre_out.pre_render_data);
        return got;
    }
};

// Of the four masks only the curved one is kept. The others are switched off, unreadable, or have
// a segment count that their vertices cannot back.
TEST_F(MasksTest, PreRenderCapturesTheActiveMasksOfTheEffectLayer) {
    Mask none = square(0, 10);
    Mask curved = square(1, 10);
    curved.vertices.pop_back();  // three segments, closed
    curved.vertices[0].tan_out_x = 3.0;
    curved.streams[AEGP_MaskStream_OPACITY] = 50.0;
    curved.streams[AEGP_MaskStream_FEATHER] = 2.0;
    Mask broken = square(2, 10);
    broken.unreadable = true;
    Mask damaged = square(1, 10);
    // The mask claims the largest 32-bit count but has four vertices. The capture has to drop it
    // without trusting the number for sizes or sums.
    damaged.segments = 2147483647;
    // The unreadable mask stands before the good one, so a failure must skip that mask and not end
    // the loop.
    host.effect_layer_ref().masks = {none, broken, curved, damaged};
    PerSourceMaskSet set;
    ASSERT_TRUE(capture(set));
    EXPECT_EQ(set.source_id, 0);
    EXPECT_EQ(set.width, 1920);
    ASSERT_EQ(set.masks.size(), 1u);
    const auto& m = set.masks[0];
    EXPECT_EQ(m.mode, 1);
    // Each segment gives eight points, so three segments make 24 and the second one starts at
    // index 8.
    EXPECT_EQ(m.count, 24);
    EXPECT_EQ(m.xs[0], 0.f);
    // On a cubic with x controls 0, 3, 10, 10, the point at t = 1/8 is 0.861 + 0.410 + 0.020 =
    // 1.291. With the tangent at zero the first term vanishes and 0.430 is left, below the limit
    // of 1.125.
    EXPECT_GT(m.xs[1], 1.25f * 0.9f);  // pulled out by the outgoing tangent
    EXPECT_EQ(m.xs[8], 10.f);          // the second segment starts at vertex 1
    EXPECT_FLOAT_EQ(m.opacity, 0.5f);
    EXPECT_EQ(m.feather, 2.f);
    EXPECT_EQ(m.expansion, 0.f);
    // The counts cover the skipped masks too: whatever was opened before a mask was given up has
    // to be closed.
    EXPECT_EQ(host.live_masks, 0);
    EXPECT_EQ(host.live_streams, 0);
    EXPECT_EQ(host.live_outlines, 0);

    const uint32_t h = devedu::hashPerSourceMaskSet(set);
    PerSourceMaskSet again;
    ASSERT_TRUE(capture(again));
    EXPECT_EQ(devedu::hashPerSourceMaskSet(again), h);
    // Entry 2 is the curved mask. Its second vertex moves from 10 to 10.0625, and even this
    // sixteenth of a pixel must change the hash, or a render cached for the old shape could be
    // reused.
    host.effect_layer_ref().masks[2].vertices[1].x += 1.0 / 16.0;
    ASSERT_TRUE(capture(again));
    EXPECT_NE(devedu::hashPerSourceMaskSet(again), h);
    EXPECT_EQ(devedu::hashPerSourceMaskSet(PerSourceMaskSet{}), 0u);

    // A layer whose masks are all off leaves the set as it was.
    host.effect_layer_ref().masks = {none};
    // The set still holds the mask from the earlier capture, so a caller must go by the return
    // value and not by whether the set is empty.
    EXPECT_FALSE(capture(set));
    EXPECT_EQ(set.masks.size(), 1u);
}

TEST_F(MasksTest, TheLayerOfALayerParameterAndTheOpenFxBuild) {
    Layer& zone = host.add_layer(8, "Zone");
    zone.source_w = 40;
    zone.source_h = 20;
    zone.masks = {square(1, 5)};
    host.static_values[index_of("zone_layer")] = AEGP_StreamValue2{};
    // The parameter refers to the layer by its id, 8, and not by its position in the composition.
    host.static_values[index_of("zone_layer")].val.layer_id = 8;
    PerSourceMaskSet set;
    // The 3 is simply carried into source_id. The size comes from the zone layer's own source, 40
    // wide, and four straight segments of eight points give the count of 32.
    EXPECT_TRUE(devedu::AEExtractLayerMasks(&host.in, index_of("zone_layer"), 3, 0.0, set));
    EXPECT_EQ(set.source_id, 3);
    EXPECT_EQ(set.width, 40);
    EXPECT_EQ(set.masks.at(0).count, 32);
    // Index 0 is the input layer and not a layer parameter, so the capture refuses it, and the
    // effect references must balance after the refusal too.
    EXPECT_FALSE(devedu::AEExtractLayerMasks(&host.in, 0, 3, 0.0, set));
    EXPECT_EQ(host.effect_refs_made, host.effect_refs_disposed);
    // Without an adapter's capture (the OpenFX build) nothing is captured.
    devedu::set_mask_capture_hooks(devedu::MaskCaptureHooks{});
    // The index and layer are the ones that worked above, so only the emptied hooks can cause this
    // failure. The hooks are shared by the whole process, which is why the adapter's own are
    // installed again before the test ends.
    EXPECT_FALSE(devedu::AEExtractLayerMasks(&host.in, index_of("zone_layer"), 3, 0.0, set));
    // ... and the cache-key snapshot mixes nothing.
    struct CountingPreRender : hostweave::PreRenderContext {
        int mixes = 0;
        double current_time() override { return 0.0; }
        int host_type() override { return 0; }
        void* ae_native_handle() override { return nullptr; }
        int ae_layer_param_index(const std::string&) override { return 0; }
        void mix_in_cache_key(const void*, size_t) override { ++mixes; }
        void log(hostweave::LogLevel, const std::string&) override {}
        std::string effect_layer_source_path() override { return {}; }
        std::string layer_param_source_path(const std::string&) override { return {}; }
        void set_request_state(std::shared_ptr<const void>) override {}
    } ofx_pre;
    kx2::snapshot_host_layer_masks(ofx_pre);
    EXPECT_EQ(ofx_pre.mixes, 0);
    ae::InstallMaskCapture();
}

// Builds an outline directly from its points, without a host. It spans x0 to x1 over the full
// height of 4, so only x decides whether a pixel is inside. Opacity is a fraction here, not a
// percentage.
devedu::MaskOutlineSnapshot flat_square(int mode, float x0, float x1, float opacity = 1.f, bool invert = false) {
    devedu::MaskOutlineSnapshot m;
    m.mode = mode;
    m.inverted = invert ? 1 : 0;
    m.opacity = opacity;
    m.xs = {x0, x1, x1, x0};
    m.ys = {0.f, 0.f, 4.f, 4.f};
    m.count = 4;
    return m;
}

// The first mask's mode also decides what it is applied to: a first subtract cuts from full
// coverage and leaves 255 outside, while a first intersect has nothing to meet and gives 0
// everywhere. Half opacity is 127.5, rounded up to 128. For difference, the inside is 255 against
// 255, so 0, and the outside is 255 against 0, so 255.
TEST(MaskRaster, ModesOpacityAndFeather) {
    struct Case {
        const char* what;
        std::vector<devedu::MaskOutlineSnapshot> masks;
        int inside, outside;  // pixel (0, 1) lies inside [0, 2] x [0, 4], pixel (3, 1) outside
    } cases[] = {
        {"add", {flat_square(1, 0, 2)}, 255, 0},
        {"half opacity", {flat_square(1, 0, 2, 0.5f)}, 128, 0},
        {"first subtract", {flat_square(2, 0, 2)}, 0, 255},
        {"first intersect", {flat_square(3, 0, 2)}, 0, 0},
        {"accumulate", {flat_square(7, 0, 2)}, 0, 0},
        {"inverted add", {flat_square(1, 0, 2, 1.f, true)}, 0, 255},
        {"add then subtract", {flat_square(1, 0, 4), flat_square(2, 0, 2)}, 0, 255},
        {"difference", {flat_square(1, 0, 4), flat_square(6, 0, 2)}, 0, 255},
    };
    for (const Case& c : cases) {
        PerSourceMaskSet set;
        // The set and the raster are both 4 by 4, so mask units equal pixels and pixel (x, 1) is
        // found at index 4 + x.
        set.width = 4;
        set.height = 4;
        set.masks = c.masks;
        devedu::PerSourceMaskRaster r;
        devedu::BuildPerSourceMaskRaster(set, 4, 4, r);
        ASSERT_EQ(r.alpha.size(), 16u) << c.what;
        EXPECT_EQ(r.alpha[4 + 0], c.inside) << c.what;
        EXPECT_EQ(r.alpha[4 + 3], c.outside) << c.what;
    }
    // Feather of half a pixel or less does not blur; more does.
    PerSourceMaskSet set;
    set.width = 8;
    set.height = 4;
    // The square's right edge is at x = 4, so pixel 3 is the last one inside and pixel 4 the first
    // one outside. A sharp edge leaves them at 255 and 0, and a blur has to change both.
    set.masks = {flat_square(1, 0, 4)};
    set.masks[0].ys = {0.f, 0.f, 4.f, 4.f};
    devedu::PerSourceMaskRaster sharp, soft;
    set.masks[0].feather = 0.5f;
    devedu::BuildPerSourceMaskRaster(set, 8, 4, sharp);
    EXPECT_EQ(sharp.alpha[3], 255);
    EXPECT_EQ(sharp.alpha[4], 0);
    set.masks[0].feather = 2.f;
    devedu::BuildPerSourceMaskRaster(set, 8, 4, soft);
    EXPECT_LT(soft.alpha[3], 255);
    EXPECT_GT(soft.alpha[4], 0);
}

TEST(MaskRaster, BoxBlurAveragesOverTheCutWindow) {
    // The two rows are equal, and there are two because an image one pixel high is left alone. At
    // the borders the window is cut and the sum is divided by the pixels that remain, two at an
    // end and three in the middle, so the ends do not darken.
    uint8_t row[2 * 4] = {0, 0, 255, 255, 0, 0, 255, 255};
    devedu::BoxBlurAlpha(row, 4, 2, 1, 0, 1);
    EXPECT_EQ(row[0], 0);    // (0 + 0) / 2
    EXPECT_EQ(row[1], 85);   // (0 + 0 + 255) / 3
    EXPECT_EQ(row[3], 255);  // (255 + 255) / 2
    uint8_t line[4] = {0, 255, 0, 255};
    // The values alternate, so any averaging would pull the 255 at index 1 down.
    devedu::BoxBlurAlpha(line, 4, 1, 2, 2, 3);  // one pixel high: nothing
    EXPECT_EQ(line[1], 255);
}

}  // namespace
}  // namespace fakeae
