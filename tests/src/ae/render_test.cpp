// Smart pre-render, smart render over host worlds of 8, 16 and 32 bits, and
// the pixel conversions.
#include <algorithm>
#include <cstring>

#include "src/ae/ae_pixels.h"
#include "src/ae/ae_render.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;
using hostweave::Pixel;

// Runs smart pre-render and smart render against host worlds, and checks the pixel conversions on
// their own. Tests put their probes in the config's pre_render and render callbacks, prepare the
// input and output worlds, run the command, then compare what the callbacks saw with the host's
// pixels and counters. Pre-render produces a data block that the caller owns and that a render may
// receive; a null block is accepted too. Checkouts must be matched by check-ins, and the global
// shutdown and analysis flags are set back by the tests that raise them.
class RenderTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        config().describe = [](hostweave::ParamList& p) {
            p.add_bool("reshape_enable", "Reshape", false);
            p.add_choice("uvproj_mode", "UV", {"off", "on", "other"}, 0);
            p.add_float("gain", "Gain", 0, 4, 2);
            p.add_point2d("pt", "Pt", 0, 0);
            p.add_angle("ang", "Ang", 0);
            p.add_arbitrary("blob", "Blob", 40);
            p.add_layer("face_layer", "Face layer");
        };
        config().full_frame_param = "reshape_enable";
        // The output index is zero-based, so 1 means "on", which the host stores as popup value 2.
        config().full_frame_outputs = {{"uvproj_mode", 1}};
        host.in.width = 1920;
        host.in.height = 1080;
        start();
    }
    // Runs one pre-render and returns its data block, which is null when there is nothing to
    // render. The caller must delete a non-null block, because it counts as an active render until
    // then.
    void* prerender(PF_Rect request, PF_Err want = 0) {
        EXPECT_EQ(host.run(ae::kCmdSmartPreRender, host.prerender_extra(request)), want);
        return host.pre_out.pre_render_data;
    }
};

TEST_F(RenderTest, PreRenderFullFrameRules) {
    host.checkout_result.result_rect = PF_Rect{100, 50, 500, 350};
    host.checkout_result.max_result_rect = PF_Rect{0, 0, 1920, 1080};
    // popup is the host's one-based value. With reshape off, 2 gives choice 1 and asks for the
    // full frame, while 1 and 3 give choices 0 and 2 and do not. Reshape on is enough by itself.
    struct Case {
        int reshape, popup;
        bool full;
    } cases[] = {{0, 1, false}, {1, 1, true}, {0, 2, true}, {0, 3, false}};
    for (const Case& c : cases) {
        param("reshape_enable").u.bd.value = c.reshape;
        param("uvproj_mode").u.pd.value = c.popup;
        void* data = prerender(PF_Rect{100, 50, 500, 350});
        ASSERT_NE(data, nullptr);
        const auto* d = static_cast<ae::AEPreRenderData*>(data);
        EXPECT_EQ(d->full_frame, c.full ? 1 : 0);
        EXPECT_EQ(d->layer_width, 1920);
        // The origin is the top left corner of the checked-out rectangle, also when the full frame
        // is needed.
        EXPECT_EQ(d->origin_x, 100);
        EXPECT_EQ(d->origin_y, 50);
        EXPECT_EQ(host.pre_out.result_rect.right, 500);
        EXPECT_EQ(host.pre_out.max_result_rect.right, 1920);
        // The block is released through the function handed to the host, the same way a host would
        // do it.
        host.pre_out.delete_pre_render_data_func(data);
    }
    EXPECT_EQ(ae::g_active_renders.load(), 0);
    EXPECT_EQ(host.checkouts, host.checkins);
}

TEST_F(RenderTest, PreRenderChecksOutLayersAndFindsFootagePaths) {
    host.checkout_result.result_rect = PF_Rect{0, 0, 10, 10};
    host.footage_files = {"/shots/plate.mov"};
    AEGP_StreamValue2 v{};
    // The layer parameter's stream holds a layer id, from which the adapter finds the layer and
    // then its footage file.
    v.val.layer_id = 3;
    host.static_values[index_of("face_layer")] = v;
    std::string own, other, none;
    int layer_index = -1;
    config().pre_render = [&](hostweave::PreRenderContext& ctx) {
        own = ctx.effect_layer_source_path();
        other = ctx.layer_param_source_path("face_layer");
        // "gain" is not a layer parameter, so the path must be empty rather than an error.
        none = ctx.layer_param_source_path("gain");
        layer_index = ctx.ae_layer_param_index("face_layer");
    };
    ae::DeleteAEPreRenderData(prerender(PF_Rect{0, 0, 10, 10}));
    EXPECT_EQ(own, "/shots/plate.mov");
    EXPECT_EQ(other, "/shots/plate.mov");
    EXPECT_EQ(none, "");
    EXPECT_EQ(layer_index, index_of("face_layer"));
    // The layer parameter is checked out under its own row index as checkout id, which is how the
    // render asks for its pixels later.
    const std::pair<int32_t, int32_t> layer_checkout{index_of("face_layer"), index_of("face_layer")};
    EXPECT_NE(std::find(host.layer_checkouts.begin(), host.layer_checkouts.end(), layer_checkout),
              host.layer_checkouts.end());
    EXPECT_EQ(host.mem_handles_out, 0);
    EXPECT_EQ(host.effect_refs_made, host.effect_refs_disposed);
}

TEST_F(RenderTest, PreRenderBorderEmptyResultAndShutdown) {
    // The margins widen the rectangle on the left and right: 0 to 100 becomes -4 to 104, and the
    // largest right edge goes from 200 to 204. The extra-pixels flag must go along with it.
    config().border = hostweave::Margins{4, 0, 4, 0};
    host.checkout_result.result_rect = PF_Rect{0, 0, 100, 100};
    host.checkout_result.max_result_rect = PF_Rect{0, 0, 200, 200};
    config().pre_render = [](hostweave::PreRenderContext& ctx) {
        const char key[] = "abc";
        ctx.mix_in_cache_key(key, 3);
        // The shared state moves into the data block, so it outlives the pre-render context and is
        // there for the render.
        ctx.set_request_state(std::make_shared<int>(5));
    };
    void* data = prerender(PF_Rect{0, 0, 100, 100});
    EXPECT_EQ(host.pre_out.result_rect.left, -4);
    EXPECT_EQ(host.pre_out.result_rect.right, 104);
    EXPECT_EQ(host.pre_out.max_result_rect.right, 204);
    EXPECT_EQ(host.pre_out.flags, PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS);
    EXPECT_EQ(host.mixed_key, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(*std::static_pointer_cast<const int>(static_cast<ae::AEPreRenderData*>(data)->request_state), 5);
    ae::DeleteAEPreRenderData(data);

    bool called = false;
    config().pre_render = [&](hostweave::PreRenderContext&) { called = true; };
    // With an empty result there is nothing to draw, so the effect's callback is skipped and no
    // block is made.
    host.checkout_result.result_rect = PF_Rect{0, 0, 0, 0};
    EXPECT_EQ(prerender(PF_Rect{0, 0, 100, 100}), nullptr);
    EXPECT_FALSE(called);

    ae::g_shutting_down = true;
    host.mix_calls = 0;
    EXPECT_EQ(prerender(PF_Rect{0, 0, 100, 100}), nullptr);
    // During shutdown the host's mix is still called once, but no key bytes are left behind.
    EXPECT_EQ(host.mix_calls, 1);
    EXPECT_TRUE(host.mixed_key.empty());
    ae::g_shutting_down = false;
}

// Writes gain x input into the output, reads a point and the blob.
void gain_render(hostweave::RenderContext& ctx) {
    const double gain = ctx.get_float("gain");
    // The second read must come from the value already held; the checkout count in the test would
    // otherwise be one higher.
    ctx.get_float("gain");
    ctx.get_point2d("pt");
    uint8_t blob[8] = {};
    EXPECT_TRUE(ctx.get_arbitrary_raw("blob", blob, sizeof(blob)));
    EXPECT_EQ(blob[7], 7);
    uint8_t big[100];
    // The source is 100 bytes while the stored block has 40, so the write has to be limited to the
    // block; the test looks at its last byte, 39.
    std::memset(big, 0xAB, sizeof(big));
    EXPECT_TRUE(ctx.set_arbitrary_raw("blob", big, sizeof(big)));
    // An unknown colour reads as opaque instead of failing.
    EXPECT_EQ(ctx.get_color("missing").a, 1.f);
    hostweave::ImageBuf in = ctx.input();
    hostweave::ImageBuf out = ctx.output();
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            const Pixel p = in.at(x, y);
            out.at(x, y) = Pixel{static_cast<float>(p.r * gain), p.g, p.b, p.a};
        }
    }
}

TEST_F(RenderTest, SmartRenderOverHostWorldsOfEachDepth) {
    config().render = gain_render;
    param("gain").u.fs_d.value = 2.0;
    PF_Handle blob = host.new_handle(40);
    param("blob").u.arb_d.value = blob;
    for (int depth : {8, 16, 32}) {
        // The previous depth left 0xAB in the block, so it is refilled before gain_render looks
        // for the 7 at byte 7.
        std::memset(Host::handle_data(blob), 0, 40);
        static_cast<uint8_t*>(Host::handle_data(blob))[7] = 7;
        host.input_world = World(4, 3, depth);
        host.output_world = World(4, 3, depth);
        // Red 0.25 everywhere, opaque.
        for (int y = 0; y < 3; ++y) {
            uint8_t* row = host.input_world.bytes.data() + y * host.input_world.def.rowbytes;
            for (int x = 0; x < 4; ++x) {
                if (depth == 8) {
                    row[x * 4] = 255;
                    row[x * 4 + 1] = 64;
                } else if (depth == 16) {
                    // 16-bit channels run from 0 to 32768, so 8192 is 0.25. In 8 bits, 64 is the
                    // nearest step.
                    reinterpret_cast<uint16_t*>(row)[x * 4] = 32768;
                    reinterpret_cast<uint16_t*>(row)[x * 4 + 1] = 8192;
                } else {
                    reinterpret_cast<float*>(row)[x * 4] = 1.f;
                    reinterpret_cast<float*>(row)[x * 4 + 1] = 0.25f;
                }
            }
        }
        // The host's counters run on across the three depths, so differences are compared.
        const int checkouts = host.checkouts;
        const int checkins = host.checkins;
        host.pixel_checkins.clear();
        ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);
        EXPECT_EQ(host.checkouts - checkouts, 4);  // gain, pt, blob once each, the blob write once more
        EXPECT_EQ(host.checkins - checkins, 4);
        // The input's pixels are given back once, under checkout id 0.
        EXPECT_EQ(host.pixel_checkins, std::vector<int32_t>{0});
        // The last pixel of the last row is read, with red at channel 1, so a wrong row stride
        // would show. Doubling gives 64 to 128, 8192 to 16384 and 0.25 to 0.5.
        const uint8_t* row = host.output_world.bytes.data() + 2 * host.output_world.def.rowbytes;
        if (depth == 8) {
            EXPECT_EQ(row[3 * 4 + 1], 128);
            EXPECT_EQ(row[3 * 4], 255);
        } else if (depth == 16) {
            EXPECT_EQ(reinterpret_cast<const uint16_t*>(row)[3 * 4 + 1], 16384);
        } else {
            EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(row)[3 * 4 + 1], 0.5f);
        }
        EXPECT_EQ(static_cast<uint8_t*>(Host::handle_data(blob))[39], 0xAB);
    }
    EXPECT_EQ(ae::g_active_renders.load(), 0);
}

// An arbitrary value at another time is checked out at that time and given
// back; a missing parameter or an empty value reads as none.
TEST_F(RenderTest, ArbitraryDataAtAnotherTime) {
    // The two blocks differ in length as well as content, so a result of the right bytes but the
    // wrong size would fail too.
    PF_Handle now = host.new_handle(4), first = host.new_handle(6);
    std::memset(Host::handle_data(now), 1, 4);
    std::memset(Host::handle_data(first), 2, 6);
    param("blob").u.arb_d.value = now;
    PF_ParamDef at_zero = param("blob");
    at_zero.u.arb_d.value = first;
    // The host keeps values for other times under a pair of row index and time; here time 0 gets
    // the second block.
    host.params_at[{index_of("blob"), 0}] = at_zero;
    // The current time is 5 s, away from 0, so a read that ignored its time argument would return
    // the wrong block.
    host.in.current_time = 5 * static_cast<int32_t>(host.in.time_scale == 0 ? 1 : host.in.time_scale);
    std::vector<uint8_t> got, current, missing;
    bool found = true, found_missing = true;
    config().render = [&](hostweave::RenderContext& ctx) {
        found = ctx.get_arbitrary_data_at_time("blob", 0.0, got);
        ctx.get_arbitrary_data("blob", current);
        found_missing = ctx.get_arbitrary_data_at_time("missing", 0.0, missing);
    };
    host.input_world = World(2, 2, 8);
    host.output_world = World(2, 2, 8);
    const int checkouts = host.checkouts, checkins = host.checkins;
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(got, std::vector<uint8_t>(6, 2));
    EXPECT_EQ(current, std::vector<uint8_t>(4, 1));
    EXPECT_FALSE(found_missing);
    EXPECT_TRUE(missing.empty());
    EXPECT_EQ(host.checkouts - checkouts, host.checkins - checkins);
}

// Numbers, angles and points at another time: the host's value there, in
// the units the user sees; an unknown parameter or a refused checkout reads
// as none, and every checkout is checked back in.
TEST_F(RenderTest, ValuesAtAnotherTime) {
    param("gain").u.fs_d.value = 1.5;
    param("ang").u.ad.value = 10 * 65536;
    param("pt").u.td.x_value = 100 * 65536;
    param("pt").u.td.y_value = 50 * 65536;
    const int32_t scale = static_cast<int32_t>(host.in.time_scale == 0 ? 1 : host.in.time_scale);
    PF_ParamDef gain0 = param("gain"), ang0 = param("ang"), pt0 = param("pt");
    gain0.u.fs_d.value = 3.25;
    // -45 x 65536 / 2 is -22.5 degrees in 16.16 fixed point. The point below works alike: 7 x
    // 65536 + 32768 is 7.5.
    ang0.u.ad.value = -45 * 65536 / 2;
    pt0.u.td.x_value = 7 * 65536 + 32768;
    pt0.u.td.y_value = 9 * 65536;
    // 2 s is 2 x scale in host ticks, the form in which the request must arrive to find these
    // entries.
    host.params_at[{index_of("gain"), 2 * scale}] = gain0;
    host.params_at[{index_of("ang"), 2 * scale}] = ang0;
    host.params_at[{index_of("pt"), 2 * scale}] = pt0;
    host.in.current_time = 5 * scale;
    // The 42s show that a failed read leaves the caller's variable alone.
    double gain_then = 0, gain_now = 0, ang_then = 0, x = 0, y = 0, unknown = 42, refused = 42;
    bool got_gain = false, got_ang = false, got_pt = false, got_unknown = true, got_refused = true, got_now = false;
    config().render = [&](hostweave::RenderContext& ctx) {
        got_gain = ctx.get_float_at_time("gain", 2.0, gain_then);
        // 5.0 s is the current time, with no separate entry, so the ordinary value 1.5 is
        // returned.
        got_now = ctx.get_float_at_time("gain", 5.0, gain_now);
        got_ang = ctx.get_float_at_time("ang", 2.0, ang_then);
        got_pt = ctx.get_point2d_at_time("pt", 2.0, x, y);
        got_unknown = ctx.get_float_at_time("missing", 2.0, unknown);
        // The refusal starts only after the earlier reads, so it affects just the next call.
        host.failing_checkouts.insert(index_of("gain"));
        got_refused = ctx.get_float_at_time("gain", 2.0, refused);
        host.failing_checkouts.clear();
    };
    host.input_world = World(2, 2, 8);
    host.output_world = World(2, 2, 8);
    const int checkouts = host.checkouts, checkins = host.checkins;
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);
    EXPECT_TRUE(got_gain && got_now && got_ang && got_pt);
    EXPECT_DOUBLE_EQ(gain_then, 3.25);
    EXPECT_DOUBLE_EQ(gain_now, 1.5);
    EXPECT_DOUBLE_EQ(ang_then, -22.5);
    EXPECT_DOUBLE_EQ(x, 7.5);
    EXPECT_DOUBLE_EQ(y, 9.0);
    EXPECT_FALSE(got_unknown);
    EXPECT_FALSE(got_refused);
    EXPECT_EQ(unknown, 42);
    EXPECT_EQ(refused, 42);
    EXPECT_EQ(host.checkouts - checkouts, host.checkins - checkins);
}

// A 400 x 300 crop at (100, 50) is placed in a 1920 x 1080 canvas for the effect, and the same
// window of the canvas is copied back to the output world.
TEST_F(RenderTest, FullFramePlacesTheCropInALayerSizeCanvas) {
    host.input_world = World(400, 300, 8);
    host.input_world.def.origin_x = 100;
    host.input_world.def.origin_y = 50;
    std::memset(host.input_world.bytes.data(), 255, host.input_world.bytes.size());
    host.output_world = World(400, 300, 8);
    host.in.output_origin_x = 100;
    host.in.output_origin_y = 50;
    ae::AEPreRenderData pre;
    pre.layer_width = 1920;
    pre.layer_height = 1080;
    pre.full_frame = 1;
    int seen_w = 0, seen_origin = -1;
    float inside = 0.f, outside = 1.f;
    config().render = [&](hostweave::RenderContext& ctx) {
        seen_w = ctx.width();
        // The canvas covers the whole layer, so the effect sees origin 0 although the host's
        // output starts at 100.
        seen_origin = ctx.output_origin_x();
        // Canvas (150, 100) is crop pixel (50, 50), which is opaque; (10, 10) lies outside the
        // crop and must be empty.
        inside = ctx.input().at(150, 100).a;
        outside = ctx.input().at(10, 10).a;
        hostweave::ImageBuf out = ctx.output();
        EXPECT_EQ(out.width, 1920);
        out.at(100, 50) = Pixel{1.f, 0.f, 0.f, 1.f};
    };
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(&pre)), 0);
    EXPECT_EQ(seen_w, 1920);
    EXPECT_EQ(seen_origin, 0);
    EXPECT_EQ(inside, 1.f);
    EXPECT_EQ(outside, 0.f);
    EXPECT_EQ(host.output_world.bytes[1], 255);  // canvas (100, 50) lands at world (0, 0)
    // Byte 5 is the red of the next pixel, which the effect never drew.
    EXPECT_EQ(host.output_world.bytes[5], 0);
    EXPECT_TRUE(log_has("-> placed at (100,50) in 1920x1080"));
}

// A pattern that no small shift repeats.
uint8_t pattern(int x, int y) { return static_cast<uint8_t>((x * 7 + y * 13 + (x * y) % 5) % 97 * 2); }

TEST_F(RenderTest, PlacementCheckFindsAnOffsetCrop) {
    World layer(1920, 1080, 8);
    for (int y = 0; y < 1080; ++y) {
        for (int x = 0; x < 1920; ++x) {
            uint8_t* p = layer.bytes.data() + static_cast<size_t>(y) * layer.def.rowbytes + x * 4;
            p[0] = 255;
            p[1] = pattern(x, y);
        }
    }
    // Row 0 now holds the uncropped layer, against which the adapter compares the placed crop.
    host.params[0].u.ld = layer.def;
    ae::AEPreRenderData pre;
    pre.layer_width = 1920;
    pre.layer_height = 1080;
    pre.full_frame = 1;
    config().render = [](hostweave::RenderContext&) {};
    // The first pass gives a correctly placed crop. The second keeps the stated origin but takes
    // its pixels three columns further right, which the log must report as +3,+0.
    for (int shift : {0, 3}) {
        host.input_world = World(400, 300, 8);
        host.input_world.def.origin_x = 100;
        host.input_world.def.origin_y = 50;
        for (int y = 0; y < 300; ++y) {
            for (int x = 0; x < 400; ++x) {
                uint8_t* p = host.input_world.bytes.data() + static_cast<size_t>(y) * host.input_world.def.rowbytes + x * 4;
                p[0] = 255;
                // Crop column x holds the pattern of layer column x + 100 + shift, so at shift 3
                // the origin 100 and the content disagree.
                p[1] = pattern(x + 100 + shift, y + 50);
            }
        }
        host.output_world = World(400, 300, 8);
        ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(&pre)), 0);
    }
    EXPECT_TRUE(log_has("mask placement OK t=0 (err 0.00000 over 3350 px)"));
    EXPECT_TRUE(log_has("best +3,+0 err 0.00000 (3350 px) -> crop is offset"));
    // The definition points into the local layer's bytes, so it is cleared before they go away.
    host.params[0].u.ld = PF_LayerDef{};
}

TEST_F(RenderTest, AnalysisRunPassesTheInputThroughAndShutdownReturnsAtOnce) {
    bool rendered = false;
    config().render = [&](hostweave::RenderContext&) { rendered = true; };
    host.input_world = World(4, 2, 8);
    std::memset(host.input_world.bytes.data(), 9, host.input_world.bytes.size());
    // The output is one row taller than the input, to show what happens where there is nothing to
    // copy.
    host.output_world = World(4, 3, 8);
    ae::g_analysis_running = true;
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);
    ae::g_analysis_running = false;
    EXPECT_FALSE(rendered);
    EXPECT_EQ(host.output_world.bytes[0], 9);
    // A row of four 8-bit pixels is 16 bytes, so this is the start of the third row, which the
    // copy leaves at 0.
    EXPECT_EQ(host.output_world.bytes[2 * 16], 0);

    ae::g_shutting_down = true;
    // A new output world makes sure nothing of the copied frame remains for the shutdown run.
    host.output_world = World(4, 3, 8);
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);
    ae::g_shutting_down = false;
    EXPECT_FALSE(rendered);
}

TEST_F(RenderTest, CompositingGoesThroughTheHostTransferOrFallsBack) {
    host.input_world = World(2, 1, 32);
    host.output_world = World(2, 1, 32);
    hostweave::Pixel seen_over{}, seen_behind{};
    config().render = [&](hostweave::RenderContext& ctx) {
        hostweave::ImageBuf a = ctx.alloc_image(2, 1);
        hostweave::ImageBuf b = ctx.alloc_image(2, 1);
        hostweave::ImageBuf out = ctx.alloc_image(2, 1);
        // Colours are premultiplied: half-covered red over opaque green gives red 0.5, green 0.5 x
        // 1 = 0.5 and alpha 0.5 + 0.5 = 1.
        a.at(0, 0) = Pixel{0.5f, 0.f, 0.f, 0.5f};
        b.at(0, 0) = Pixel{0.f, 1.f, 0.f, 1.f};
        ctx.composite_over(a, b, out);
        seen_over = out.at(0, 0);
        ctx.composite_behind(a, b);
        seen_behind = b.at(0, 0);
    };
    // Both ways must give the same pixels. When the host cannot make a world, the adapter
    // composites by itself and the transfer count stays 0.
    for (bool host_worlds : {true, false}) {
        host.fail_new_world = !host_worlds;
        host.transfers = 0;
        ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);
        EXPECT_EQ(host.transfers, host_worlds ? 2 : 0);
        EXPECT_FLOAT_EQ(seen_over.r, 0.5f);
        EXPECT_FLOAT_EQ(seen_over.g, 0.5f);
        EXPECT_FLOAT_EQ(seen_over.a, 1.f);
        EXPECT_FLOAT_EQ(seen_behind.g, 1.f);  // an opaque destination stays
        EXPECT_FLOAT_EQ(seen_behind.r, 0.f);
        // The temporary host worlds must be disposed of once the render is over.
        EXPECT_TRUE(host.host_worlds.empty());
    }
    host.fail_new_world = false;
    host.missing_suites = {ae::kSuitePFWorld};
    // Without the world suite the render cannot go on and returns an error, but the active render
    // count must still come back to 0.
    EXPECT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 13);
    EXPECT_EQ(ae::g_active_renders.load(), 0);
}

TEST(AePixels, ConversionTables) {
    // Values are clamped to 0 to 1 before scaling. 0.5 x 255 = 127.5 gives 128 and 0.5 x 32768
    // gives 16384. For 0.99999, 8 bits round 254.997 to 255, while 16 bits turn 32767.67 into
    // 32767.
    struct Case {
        float in;
        uint8_t b8;
        uint16_t b16;
    } cases[] = {{0.5f, 128, 16384}, {1.0f, 255, 32768}, {1.2f, 255, 32768}, {-0.1f, 0, 0}, {0.99999f, 255, 32767}};
    for (const Case& c : cases) {
        World w8(1, 1, 8), w16(1, 1, 16);
        Pixel p{c.in, c.in, c.in, c.in};
        ae::PixelsToWorld(&p, 1, 1, 1, &w8.def);
        ae::PixelsToWorld(&p, 1, 1, 1, &w16.def);
        EXPECT_EQ(w8.bytes[1], c.b8) << c.in;
        EXPECT_EQ(reinterpret_cast<uint16_t*>(w16.bytes.data())[1], c.b16) << c.in;
    }
    World f(1, 1, 32);
    // 32-bit worlds are not clamped, so values above 1 and below 0 must survive the round trip.
    Pixel hdr{2.5f, -1.f, 0.f, 1.f};
    ae::PixelsToWorld(&hdr, 1, 1, 1, &f.def);
    const auto back = ae::WorldToPixels(&f.def);
    EXPECT_EQ(back[0].r, 2.5f);
    EXPECT_EQ(back[0].g, -1.f);
    World padded(100, 2, 8, 12);
    EXPECT_EQ(ae::world_depth(padded.def), 8);
    // Rows padded past 16 bytes a pixel stay 8-bit: the depth field decides.
    World wide_rows(4, 2, 8, 60);
    EXPECT_EQ(ae::world_depth(wide_rows.def), 8);
    wide_rows.bytes[1] = 255;
    EXPECT_EQ(ae::WorldToPixels(&wide_rows.def)[0].r, 1.f);
    // Padding must not change the answer for deeper worlds either.
    World deep(4, 2, 16), deep_padded(4, 2, 16, 100), flt(4, 2, 32, 4);
    EXPECT_EQ(ae::world_depth(deep.def), 16);
    EXPECT_EQ(ae::world_depth(deep_padded.def), 16);
    EXPECT_EQ(ae::world_depth(flt.def), 32);
    World small(50, 80, 8);
    // The source is larger than the world both ways, so the copy is limited to 50 x 80 and still
    // has to reach the world's last pixel.
    std::vector<Pixel> big(100 * 100, Pixel{1.f, 1.f, 1.f, 1.f});
    ae::PixelsToWorld(big.data(), 100, 100, 100, &small.def);
    EXPECT_EQ(small.bytes.back(), 255);
}

}  // namespace
}  // namespace fakeae

namespace fakeae {
namespace {

TEST(AePixels, DamagedWorldsAreNeverWalked) {
    World w(8, 2, 8);
    // Eight 8-bit pixels need 32 bytes a row. With 3, reading must give 16 empty pixels, the full
    // 8 x 2 count, so callers can index the result as usual; writing must leave the bytes alone.
    w.def.rowbytes = 3;  // shorter than one row of pixels
    const auto px = hostweave::ae::WorldToPixels(&w.def);
    ASSERT_EQ(px.size(), 16u);
    EXPECT_EQ(px[15].a, 0.f);
    std::vector<Pixel> full(16, Pixel{1.f, 1.f, 1.f, 1.f});
    hostweave::ae::PixelsToWorld(full.data(), 8, 2, 8, &w.def);
    EXPECT_EQ(w.bytes[0], 0);
    World neg(8, 2, 8);
    // A negative stride gets the same treatment: a result of full size, and a write that returns.
    neg.def.rowbytes = -32;
    EXPECT_EQ(hostweave::ae::WorldToPixels(&neg.def).size(), 16u);
    hostweave::ae::PixelsToWorld(full.data(), 8, 2, 8, &neg.def);
}

}  // namespace
}  // namespace fakeae

namespace fakeae {
namespace {

TEST_F(RenderTest, LayersByParameterAtTheRenderTimeAndAtOtherTimes) {
    World face(3, 2, 8);
    face.bytes[1] = 255;
    host.params[static_cast<size_t>(index_of("face_layer"))].u.ld = face.def;
    // The current frame is read as pixels under the layer's checkout id, while the timed read
    // checks out the parameter itself, so the same world is offered in both places.
    host.layer_worlds[index_of("face_layer")] = &face;
    host.footage_files = {"/shots/a.mov"};
    host.input_world = World(2, 2, 8);
    host.output_world = World(2, 2, 8);
    float now_red = 0.f, later_red = 0.f;
    int later_w = 0;
    bool bad_empty = false;
    std::string by_id;
    config().render = [&](hostweave::RenderContext& ctx) {
        now_red = ctx.get_layer("face_layer").at(0, 0).r;
        const hostweave::ImageBuf later = ctx.get_layer_at_time("face_layer", 1.0);
        later_red = later.at(0, 0).r;
        later_w = later.width;
        // "gain" is not a layer, so both calls return an invalid image rather than fail.
        bad_empty = !ctx.get_layer("gain").valid && !ctx.get_layer_at_time("gain", 1.0).valid;
        by_id = ctx.layer_source_path_by_id(4);
    };
    host.pixel_checkins.clear();
    const int checkins = host.checkins;
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);
    EXPECT_EQ(now_red, 1.f);
    EXPECT_EQ(later_red, 1.f);
    EXPECT_EQ(later_w, 3);
    EXPECT_TRUE(bad_empty);
    EXPECT_EQ(by_id, "/shots/a.mov");
    // The layer's pixels are given back before the input's, each once.
    EXPECT_EQ(host.pixel_checkins, (std::vector<int32_t>{index_of("face_layer"), 0}));
    EXPECT_EQ(host.checkins - checkins, 1);  // the timed checkout, at once
    // The row must not go on pointing at the local world's bytes.
    host.params[static_cast<size_t>(index_of("face_layer"))].u.ld = PF_LayerDef{};
}

}  // namespace
}  // namespace fakeae

namespace fakeae {
namespace {

// Asks for no earlier frame and one later frame, and adds a 3D point by filling in a ParamDef
// directly.
class TemporalRenderTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        config().temporal = {0, 1};
        config().describe = [](hostweave::ParamList& p) {
            hostweave::ParamDef d;
            d.type = hostweave::ParamType::Point3D;
            d.id = "p3";
            d.label = "P3";
            p.params.push_back(d);
        };
        start();
    }
};

TEST_F(TemporalRenderTest, NeighbourFramesTimeAndScale) {
    host.checkout_result.result_rect = PF_Rect{0, 0, 2, 2};
    host.in.current_time = 10;
    ASSERT_EQ(host.run(ae::kCmdSmartPreRender, host.prerender_extra(PF_Rect{0, 0, 2, 2})), 0);
    ae::DeleteAEPreRenderData(host.pre_out.pre_render_data);
    // The next frame was asked for under its own checkout id.
    const std::pair<int32_t, int32_t> next{0, 65536 + 0 + 1};
    EXPECT_NE(std::find(host.layer_checkouts.begin(), host.layer_checkouts.end(), next), host.layer_checkouts.end());

    World next_frame(2, 2, 8);
    next_frame.bytes[1] = 255;
    host.layer_worlds[65537] = &next_frame;
    host.input_world = World(2, 2, 8);
    host.output_world = World(2, 2, 8);
    param("p3").u.point3d_d = PF_Point3DDef{100.0, 50.0, 7.0, 0, 0, 0};
    // At half resolution x and y are halved, 100 to 50 and 50 to 25, while z stays 7.
    host.in.downsample_x = PF_RationalScale{1, 2};
    host.in.downsample_y = PF_RationalScale{1, 2};
    config().render = [&](hostweave::RenderContext& ctx) {
        const double now = ctx.current_time();
        const double step = ctx.time_step();
        EXPECT_DOUBLE_EQ(now, 10.0 / 24.0);
        // Times are matched to the nearest frame: 0.4 of a step is still the current frame and
        // returns the input's own buffer.
        EXPECT_EQ(ctx.get_frame_at_time(now + 0.4 * step).data, ctx.input().data);
        const hostweave::ImageBuf a = ctx.get_frame_at_time(now + step);
        // 1.2 steps round to the next frame, the same as 1.0, so the buffer already converted is
        // returned again.
        const hostweave::ImageBuf b = ctx.get_frame_at_time(now + 1.2 * step);
        ASSERT_TRUE(a.valid);
        EXPECT_EQ(a.data, b.data);  // converted once
        EXPECT_EQ(a.at(0, 0).r, 1.f);
        // 1.6 steps round to the second frame ahead, and the line below asks for one behind;
        // neither was requested at pre-render, so both are invalid.
        EXPECT_FALSE(ctx.get_frame_at_time(now + 1.6 * step).valid);
        EXPECT_FALSE(ctx.get_frame_at_time(now - step).valid);
        const auto p = ctx.get_point3d("p3");
        EXPECT_EQ(std::get<0>(p), 50.0);
        EXPECT_EQ(std::get<1>(p), 25.0);
        EXPECT_EQ(std::get<2>(p), 7.0);
    };
    host.pixel_checkins.clear();
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);
    EXPECT_EQ(host.pixel_checkins, (std::vector<int32_t>{65537, 0}));

    // A zero time scale would divide by zero, so time reads as 0 and the step falls back to 1/30
    // s.
    host.in.time_scale = 0;
    config().render = [](hostweave::RenderContext& ctx) {
        EXPECT_EQ(ctx.current_time(), 0.0);
        EXPECT_DOUBLE_EQ(ctx.time_step(), 1.0 / 30.0);
        EXPECT_DOUBLE_EQ(ctx.frame_rate(), 30.0);
    };
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);
}

}  // namespace
}  // namespace fakeae
