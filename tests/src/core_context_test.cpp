// Render context bodies of the interface, the memory context, and the
// per-instance result cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/memory_analysis_context.h"
#include "src/memory_render_context.h"
#include "src/result_cache.h"

namespace hostweave {
namespace {

// One parameter of each kind the getters are asked for, so a test can also use an id with the
// wrong getter. The record parameter is 8 bytes long. Contexts take a pointer to this list, so the
// caller keeps it in a local that outlives them.
ParamList schema() {
    ParamList p;
    p.add_float("gain", "Gain", 0, 2, 1);
    p.add_int("count", "Count", 0, 10, 3);
    p.add_bool("on", "On", false);
    p.add_choice("mode", "Mode", {"a", "b"}, 0);
    p.add_color("tint", "Tint", 1, 1, 1, 1);
    p.add_point2d("pt", "Point", 0, 0);
    p.add_angle("rot", "Rotation", 0);
    p.add_arbitrary("rec", "Record", 8);
    p.add_layer("matte", "Matte");
    return p;
}

TEST(CoreRenderContext, InterfaceBodiesAndNeutralValues) {
    const ParamList params = schema();
    std::vector<Pixel> src(6, Pixel{0.25f, 0.5f, 0.75f, 1.f});
    MemoryRenderContext ctx(&params, 3, 2, src.data(), 3);
    // The calls go through the base class, as an effect would make them.
    RenderContext& rc = ctx;

    const ImageBuf in = rc.input();
    const ImageBuf unmasked = rc.input_unmasked();
    // Without a mask both calls hand out the same pixels, not a copy.
    EXPECT_EQ(in.data, unmasked.data);
    EXPECT_TRUE(in.valid);
    EXPECT_FLOAT_EQ(in.at(2, 1).b, 0.75f);

    EXPECT_FALSE(rc.checkout_layer_pixels_by_id(3, 0, 0).valid);
    EXPECT_FALSE(rc.get_layer_at_time("matte", 1).valid);
    EXPECT_FALSE(rc.get_layer("matte").valid);  // unset
    EXPECT_TRUE(rc.layer_source_path_by_id(1).empty());
    EXPECT_TRUE(rc.get_layer_mask_paths(1, 0).empty());
    EXPECT_FALSE(rc.is_premiere());
    EXPECT_EQ(rc.ae_native_handle(), nullptr);
    EXPECT_EQ(rc.ae_layer_param_index("matte"), 0);
    EXPECT_FALSE(rc.photoshop_blend_mode());
    EXPECT_FALSE(rc.camera_info().valid);
    EXPECT_FALSE(rc.camera_info_at_time(3).valid);
    EXPECT_FALSE(rc.layer_transform_3d().valid);
    EXPECT_FALSE(rc.get_layer_position("x").found);
    EXPECT_TRUE(rc.lights().empty());
    EXPECT_TRUE(rc.scene_meshes().empty());
    EXPECT_FALSE(static_cast<bool>(rc.request_state()));

    // Missing ids and ids of another kind answer neutral values.
    EXPECT_EQ(rc.get_float("nope"), 0.0);
    // "count" exists with default 3, but it is an integer, so the float getter answers 0 and not
    // the default.
    EXPECT_EQ(rc.get_float("count"), 0.0);
    EXPECT_EQ(rc.get_int("nope"), 0);
    EXPECT_FALSE(rc.get_bool("nope"));
    EXPECT_EQ(rc.get_choice("nope"), 0);
    const Pixel c = rc.get_color("nope");
    EXPECT_EQ(c.r + c.g + c.b, 0.f);
    // A missing colour is opaque black: the three channels add up to 0 while alpha is 1.
    EXPECT_EQ(c.a, 1.f);
    EXPECT_EQ(rc.get_point2d("nope"), std::make_pair(0.0, 0.0));
    EXPECT_TRUE(rc.get_string("nope").empty());

    // The memory context keeps numbers of every kind as doubles in one map, and each getter
    // converts: 7 is read as the integer 7, and 1 as true or as choice 1.
    ctx.floats["gain"] = 1.5;
    ctx.floats["count"] = 7;
    ctx.floats["on"] = 1;
    ctx.floats["mode"] = 1;
    ctx.floats["rot"] = 45;
    ctx.points["pt"] = {3.0, 4.0};
    EXPECT_DOUBLE_EQ(rc.get_float("gain"), 1.5);
    EXPECT_EQ(rc.get_int("count"), 7);
    EXPECT_TRUE(rc.get_bool("on"));
    EXPECT_EQ(rc.get_choice("mode"), 1);
    EXPECT_DOUBLE_EQ(rc.get_angle("rot"), 45.0);
    EXPECT_EQ(rc.get_point2d("pt"), std::make_pair(3.0, 4.0));
    // Compares addresses: the schema is the caller's own list, not a copy.
    EXPECT_EQ(&rc.param_schema(), &params.params);
}

TEST(CoreRenderContext, OutputIsClearedOnceAndScratchImages) {
    // A null schema is accepted when the test reads no parameters.
    MemoryRenderContext ctx(nullptr, 4, 3);
    ImageBuf out = ctx.output();
    ASSERT_TRUE(out.valid);
    EXPECT_EQ(out.at(3, 2).a, 0.f);
    // A mark that would vanish if the second output() call cleared the buffer again or handed out
    // a new one.
    out.at(1, 1) = Pixel{1, 1, 1, 1};
    ImageBuf again = ctx.output();
    EXPECT_EQ(again.data, out.data);
    EXPECT_EQ(again.at(1, 1).a, 1.f);  // not cleared a second time

    // A width of zero or less gives an invalid image instead of an allocation, so callers must
    // look at `valid` before touching pixels.
    const ImageBuf none = ctx.alloc_image(0, 10);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_FALSE(none.valid);
    EXPECT_FALSE(ctx.alloc_image(-4, 4).valid);
    const ImageBuf s = ctx.alloc_image(5, 2);
    ASSERT_TRUE(s.valid);
    // The stride counts pixels, not bytes: 5 for a width of 5.
    EXPECT_EQ(s.stride, 5);
    EXPECT_EQ(s.at(4, 1).r, 0.f);
}

TEST(CoreRenderContext, ArbitraryRecords) {
    const ParamList params = schema();
    MemoryRenderContext ctx(&params, 1, 1);
    RenderContext& rc = ctx;
    // Starts with old bytes to show that a failed read empties the vector and leaves nothing stale
    // behind.
    std::vector<uint8_t> out{9, 9};
    EXPECT_FALSE(rc.get_arbitrary_data("rec", out));
    EXPECT_TRUE(out.empty());
    const uint8_t rec[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(rc.set_arbitrary_raw("rec", rec, 8));
    // "gain" is a float parameter, so writing a record to it is refused.
    EXPECT_FALSE(rc.set_arbitrary_raw("gain", rec, 8));
    uint8_t small[3] = {0, 0, 0};
    EXPECT_TRUE(rc.get_arbitrary_raw("rec", small, 3));  // only the destination's size
    EXPECT_EQ(small[2], 3);
    EXPECT_TRUE(rc.get_arbitrary_data("rec", out));
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(std::memcmp(out.data(), rec, 8), 0);
}

// Keys served at other times: the greatest key at or before the time, the
// first key before it; nothing for a context without keys or a non-record.
TEST(CoreRenderContext, ArbitraryRecordsAtOtherTimes) {
    const ParamList params = schema();
    MemoryRenderContext ctx(&params, 1, 1);
    RenderContext& rc = ctx;
    std::vector<uint8_t> out{9};
    EXPECT_FALSE(rc.get_arbitrary_data_at_time("rec", 0.0, out));
    EXPECT_TRUE(out.empty());
    // With keys at 3, 5 and 9, time 4.999 still gets the record of key 3, time 8 that of key 5,
    // and -100 that of the first key, 3. Each record holds its own key time, so one byte tells
    // which was served.
    ctx.keyed_records["rec"] = {{3.0, {3}}, {5.0, {5}}, {9.0, {9}}};
    // "gain" gets a key on purpose: the refusal below then comes from its kind and not from a lack
    // of keys.
    ctx.keyed_records["gain"] = {{0.0, {1}}};
    const struct {
        double t;
        uint8_t want;
    } cases[] = {{-100.0, 3}, {0.0, 3}, {3.0, 3}, {4.999, 3}, {5.0, 5}, {8.0, 5}, {9.0, 9}, {1e9, 9}};
    for (const auto& c : cases) {
        ASSERT_TRUE(rc.get_arbitrary_data_at_time("rec", c.t, out)) << c.t;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], c.want) << c.t;
    }
    EXPECT_FALSE(rc.get_arbitrary_data_at_time("gain", 0.0, out));
    // The qualified name skips virtual dispatch. The base body finds nothing even though a key
    // sits exactly at 3.0, and it empties the vector left over from earlier reads.
    EXPECT_FALSE(rc.RenderContext::get_arbitrary_data_at_time("rec", 3.0, out));  // the interface's body
    EXPECT_TRUE(out.empty());
}

TEST(CoreRenderContext, FramesAtOtherTimes) {
    MemoryRenderContext ctx(nullptr, 2, 2);
    ctx.time = 10;
    ctx.step = 1;
    // Asking for the current time returns the input buffer itself.
    EXPECT_EQ(ctx.get_frame_at_time(ctx.current_time()).data, ctx.input().data);
    EXPECT_FALSE(ctx.get_frame_at_time(11).valid);  // no temporal range declared
    // Opens the range one step forward, to time 11. Extra frames are keyed by their distance in
    // steps from the current time: (11 - 10) / 1 = 1.
    ctx.after = 1;
    ctx.frames[1] = std::vector<Pixel>(4, Pixel{1, 0, 0, 1});
    EXPECT_TRUE(ctx.get_frame_at_time(11).valid);
    EXPECT_FALSE(ctx.get_frame_at_time(12).valid);  // one beyond the range
    // One step back, which stays closed because only `after` was set.
    EXPECT_FALSE(ctx.get_frame_at_time(9).valid);
}

TEST(CoreRenderContext, CompositingSlotsUseTheSoftwareBodies) {
    MemoryRenderContext ctx(nullptr, 1, 1);
    RenderContext& rc = ctx;
    // Colours are premultiplied: `s` is full red at half cover, stored as 0.5, and `d` is opaque
    // blue.
    Pixel s{0.5f, 0, 0, 0.5f}, d{0, 0, 1, 1}, o{};
    ImageBuf sv = ImageBuf::wrap(&s, 1, 1, 1), dv = ImageBuf::wrap(&d, 1, 1, 1), ov = ImageBuf::wrap(&o, 1, 1, 1);
    rc.composite_over(sv, dv, ov);
    // Blue is 0 + 1 x (1 - 0.5) = 0.5. With opacity 0 in the next call the source drops out and
    // blue stays 1.
    EXPECT_FLOAT_EQ(o.b, 0.5f);
    rc.composite_over(sv, dv, ov, 0.f);
    EXPECT_FLOAT_EQ(o.b, 1.f);
    // blend() writes into its second image, so the result is read from `d`: red is 0.5 + 0 x (1 -
    // 0.5) = 0.5.
    rc.blend(sv, dv, BlendMode::Normal, 1.f);
    EXPECT_FLOAT_EQ(d.r, 0.5f);
}

TEST(CoreRenderContext, FrameIndexOfRenderTime) {
    struct Case {
        double time, step;
        int want;
    };
    // The index is time divided by step, rounded to nearest: 6.6 gives 7, and 0.5 / (1/24) gives
    // 12. A step of zero or less counts as one millionth, so 2.0 gives 2000000. NaN and a quotient
    // too large for an int give 0.
    const Case cases[] = {
        {0, 1, 0}, {7, 1, 7}, {6.6, 1, 7}, {6.4, 1, 6}, {0.5, 1.0 / 24, 12}, {2.0, 0, 2000000},
        {1.0, -3, 1000000}, {std::nan(""), 1, 0}, {1e300, 1, 0}, {-0.4, 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(frame_index_of(c.time, c.step), c.want) << c.time << " / " << c.step;
}

TEST(CoreResultCache, HitsMissesAndEviction) {
    ResultCache cache;
    int calls = 0;
    // Each factory counts its runs and returns its own number, so the value shows which factory
    // filled an entry and the count shows whether one ran at all.
    auto make = [&calls](int v) {
        return [&calls, v]() -> std::shared_ptr<void> {
            ++calls;
            return std::make_shared<int>(v);
        };
    };
    // Fills the cache to its limit of 32 entries; all keys differ in the hash alone.
    for (int i = 0; i < 32; ++i) cache.get_or_compute(0.0, "k", static_cast<uint64_t>(i), make(i));
    EXPECT_EQ(cache.size(), 32u);
    EXPECT_EQ(calls, 32);
    // A hit refreshes entry 0, so the 33rd key evicts entry 1.
    auto v0 = cache.get_or_compute(0.0, "k", 0, make(-1));
    // The value is 0 from the first fill, not the -1 this call's factory would have made.
    EXPECT_EQ(*std::static_pointer_cast<int>(v0), 0);
    EXPECT_EQ(calls, 32);
    // The 33rd key goes in and the size stays 32, so one entry had to leave.
    cache.get_or_compute(0.0, "k", 32, make(32));
    EXPECT_EQ(cache.size(), 32u);
    cache.get_or_compute(0.0, "k", 0, make(-1));
    EXPECT_EQ(calls, 33);  // still cached
    // Key 1 was the least recently used after key 0 had been refreshed, so it is gone and its
    // factory runs as call 34.
    auto v1 = cache.get_or_compute(0.0, "k", 1, make(101));
    EXPECT_EQ(*std::static_pointer_cast<int>(v1), 101);  // recomputed
    EXPECT_EQ(calls, 34);

    // The same name and hash at another time is another entry.
    auto other = cache.get_or_compute(1.0, "k", 0, make(500));
    EXPECT_EQ(*std::static_pointer_cast<int>(other), 500);
}

TEST(CoreResultCache, ThrowingFactoryLeavesTheCacheUnchanged) {
    ResultCache cache;
    cache.get_or_compute(0.0, "a", 1, [] { return std::make_shared<int>(1); });
    // The exception passes through to the caller and no entry for "b" is left, so a later request
    // could compute it again.
    EXPECT_THROW(cache.get_or_compute(0.0, "b", 1,
                                      []() -> std::shared_ptr<void> { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(CoreResultCache, TypedFrontThroughTheContext) {
    ResultCache cache;
    MemoryRenderContext ctx(nullptr, 1, 1);
    // The context only points to the cache, so the cache is declared first and outlives it.
    ctx.cache = &cache;
    int calls = 0;
    auto a = ctx.compute_cached<std::string>("s", 7, [&] {
        ++calls;
        return std::make_shared<std::string>("value");
    });
    auto b = ctx.compute_cached<std::string>("s", 7, [&] {
        ++calls;
        return std::make_shared<std::string>("other");
    });
    EXPECT_EQ(*a, "value");
    // Both calls share one object: the second factory never ran.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(calls, 1);
}

TEST(CoreAnalysisContext, FramesKeysAndCancellation) {
    // A frame needs 2 x 1 x 4 = 8 bytes. The second holds 4, so it still counts as a frame but
    // cannot be read.
    std::vector<std::vector<uint8_t>> frames = {
        {255, 0, 128, 255, 200, 10, 20, 30},  // 2 x 1, alpha first
        {255, 1, 2, 3},                       // wrong size: not ok
    };
    MemoryAnalysisContext ctx(2, 1, frames, 25.0);
    AnalysisContext& a = ctx;
    EXPECT_EQ(a.frame_count(), 2);
    // At 25 frames per second, frame 1 lies at 1 / 25 = 0.04 seconds.
    EXPECT_DOUBLE_EQ(a.frame_time(1), 0.04);
    EXPECT_EQ(a.current_frame_index(), -1);

    const SourceFrame same = a.get_source_frame(0, SourceColorTransform::DisplayReferred);
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(same.pixels, frames[0]);
    const SourceFrame lin = a.get_source_frame(0, SourceColorTransform::SceneLinear);
    ASSERT_TRUE(lin.ok);
    EXPECT_EQ(lin.pixels[0], 255);  // alpha untouched
    // Only 0 and 255 are checked among the colours, since black and white keep their values
    // through the display step. The second pixel's alpha, 200, shows that alpha is left out of the
    // conversion.
    EXPECT_EQ(lin.pixels[1], 0);
    EXPECT_EQ(lin.pixels[3], 255);
    EXPECT_EQ(lin.pixels[4], 200);
    EXPECT_FALSE(a.get_source_frame(1, SourceColorTransform::DisplayReferred).ok);
    // Valid indices are 0 and 1. A frame before or after them is answered with `ok` false.
    EXPECT_FALSE(a.get_source_frame(-1, SourceColorTransform::DisplayReferred).ok);
    EXPECT_FALSE(a.get_source_frame(2, SourceColorTransform::DisplayReferred).ok);

    a.write_float("yaw", 0, 1.5);
    a.write_float("yaw", 0, std::nan(""));  // dropped: the earlier key stays
    double v = 0;
    ASSERT_TRUE(a.read_float("yaw", 0, v));
    EXPECT_DOUBLE_EQ(v, 1.5);
    a.write_point2d("head_pos", 1, 3, 4);
    double x = 0, y = 0;
    EXPECT_TRUE(a.read_point2d("head_pos", 1, x, y));
    EXPECT_DOUBLE_EQ(y, 4);
    const uint8_t rec[3] = {7, 8, 9};
    a.write_arbitrary("vez_data", 1, rec, 3);
    std::vector<uint8_t> out;
    EXPECT_TRUE(a.read_arbitrary("vez_data", 1, out));
    EXPECT_EQ(out.size(), 3u);
    // The range 0 to 5 reaches past the last frame and still removes the key at frame 1.
    a.delete_keys("vez_data", 0, 5);
    EXPECT_FALSE(a.read_arbitrary("vez_data", 1, out));

    int reports = 0;
    // The hook's false is the request to stop, and report_progress hands it back to the analysis,
    // which has to end by itself.
    a.progress_hook = [&reports](double) {
        ++reports;
        return false;
    };
    a.write_float("pitch", 0, 2.0);
    EXPECT_FALSE(a.report_progress(0.1));
    // A stop does not undo anything: keys written before it can still be read.
    EXPECT_TRUE(a.read_float("pitch", 0, v));  // written before the stop stays
    EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace hostweave
