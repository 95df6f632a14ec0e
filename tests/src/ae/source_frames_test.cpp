// Layer frames and footage paths of the analysis context, and the text
// conversions behind the paths.
#include "src/ae/ae_analysis_context.h"
#include "src/ae/ae_text.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;
using hostweave::AnalysisContext;
using hostweave::SourceColorTransform;

// Gives the test effect a single button, "analyze", whose press carries the test body into a real
// analysis context of the adapter.
class SourceFramesTest : public AdapterTest {
protected:
    void SetUp() override {
        // The base set-up must come first because it replaces the whole configuration record. The
        // description and the button list must then be in place before start() sends the set-up
        // commands.
        AdapterTest::SetUp();
        config().describe = [](hostweave::ParamList& p) { p.add_button("analyze", "Analyze"); };
        config().buttons = {"analyze"};
        start();
    }
    // Runs one analysis whose body is `body`.
    void run(std::function<void(AnalysisContext&)> body) {
        // The lambda holds `body` by reference, so it is good only while this call runs; each run
        // installs a new one.
        config().analyze = [&](AnalysisContext& ctx, const std::string&) { body(ctx); };
        PF_UserChangedParamExtra extra{index_of("analyze")};
        ASSERT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 0);
        // Receipts, render options and memory handles must all be back at zero after the command,
        // so every run also checks that the analysis returned what it took from the host.
        EXPECT_EQ(host.receipts_out, 0);
        EXPECT_EQ(host.options_out, 0);
        EXPECT_EQ(host.mem_handles_out, 0);
    }
};

TEST_F(SourceFramesTest, EightBitFramesWithAndWithoutTheLogTable) {
    host.source_world = World(3, 2, 8, 4);
    for (size_t i = 0; i < host.source_world.bytes.size(); ++i) host.source_world.bytes[i] = 128;
    run([&](AnalysisContext& ctx) {
        // A downsample of 0 must reach the host as 1, which the render_downsample check below
        // confirms.
        ctx.source_downsample = 0;
        const auto auto_frame = ctx.get_source_frame(24, SourceColorTransform::DisplayReferred);
        ASSERT_TRUE(auto_frame.ok);
        EXPECT_EQ(auto_frame.width, 3);
        // Pixels come back as 3 x 2 x 4 = 24 bytes, alpha first, with no row padding.
        EXPECT_EQ(auto_frame.pixels.size(), 24u);
        EXPECT_EQ(auto_frame.pixels[5], 128);
        EXPECT_EQ(host.render_downsample, 1);
        EXPECT_EQ(host.render_world_type, AEGP_WorldType_8);
        EXPECT_EQ(host.render_time.value, 24);
        const auto log = ctx.get_source_frame(0, SourceColorTransform::LogC3);
        ASSERT_TRUE(log.ok);
        EXPECT_EQ(log.pixels[0], 128);  // alpha untouched
        EXPECT_EQ(log.pixels[1], 192);
    });
}

TEST_F(SourceFramesTest, LinearFramesReadFloatsThroughTheDisplayStep) {
    host.source_world = World(4, 1, 32);
    host.source_is_float = true;
    float* px = reinterpret_cast<float*>(host.source_world.bytes.data());
    const float values[4] = {0.01f, 0.18f, 0.5f, 1.0f};
    for (int x = 0; x < 4; ++x) {
        // Alpha 1.5, green -1 and blue 7 lie outside 0..1 and must end as 255, 0 and 255 instead
        // of wrapping. Only red carries the values that test the curve.
        px[x * 4] = 1.5f;
        px[x * 4 + 1] = values[x];
        px[x * 4 + 2] = -1.f;
        px[x * 4 + 3] = 7.f;
    }
    run([&](AnalysisContext& ctx) {
        const auto f = ctx.get_source_frame(0, SourceColorTransform::SceneLinear);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(host.render_world_type, AEGP_WorldType_32);
        const uint8_t want[4] = {17, 117, 188, 255};
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(f.pixels[x * 4], 255);
            EXPECT_EQ(f.pixels[x * 4 + 1], want[x]) << values[x];
            EXPECT_EQ(f.pixels[x * 4 + 2], 0);
            EXPECT_EQ(f.pixels[x * 4 + 3], 255);
        }
    });
}

TEST_F(SourceFramesTest, FootagePathsClampToTheFilesThereAre) {
    // With one file the valid range is 0..0, so index 5 falls back to 0. With the three files
    // below, index 9 falls back to the last, number 2.
    host.footage_files = {"/shots/clip.mov"};
    run([&](AnalysisContext& ctx) {
        EXPECT_EQ(ctx.resolve_source_path(0), "/shots/clip.mov");
        EXPECT_EQ(ctx.resolve_source_path(5), "/shots/clip.mov");
    });
    EXPECT_TRUE(log_has("resolve_source_path: idx=5 estimated frame_num=5 outside footage's 0..0 -- clamped to 0"));
    host.footage_files = {"/seq/f.0000.exr", "/seq/f.0001.exr", "/seq/f.0002.exr"};
    run([&](AnalysisContext& ctx) {
        EXPECT_EQ(ctx.resolve_source_path(1), "/seq/f.0001.exr");
        EXPECT_EQ(ctx.resolve_source_path(9), "/seq/f.0002.exr");
    });
    host.source_is_footage = false;
    run([&](AnalysisContext& ctx) {
        EXPECT_EQ(ctx.resolve_source_path(7), "");
        // The plain call answers an empty path for a source that is not footage, while the debug
        // form gives a readable text with the index.
        EXPECT_EQ(ctx.debug_resolve_source_path(7), "<resolve failed> [idx=7]");
    });
}

TEST(AeText, RoundTripsAndReplacesBadSequences) {
    const std::string text = "Kadrix \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAC";
    const auto units = ae_utf8_to_utf16(text);
    EXPECT_EQ(units.back(), 0);
    EXPECT_EQ(units.size(), 14u);  // 11 BMP units, one surrogate pair, the final 0
    // The length passed includes the final 0, yet the text that comes back must not contain it.
    EXPECT_EQ(ae_utf16_to_utf8(units.data(), units.size()), text);
    EXPECT_EQ(ae_utf8_to_utf16("\xFF").at(0), 0xFFFD);
    const uint16_t lone[] = {0xD800, 'a'};
    // The high surrogate without a partner becomes U+FFFD and the letter after it survives. The
    // literal is split because "a" is a hex digit and would otherwise be read as part of the \xBD
    // escape.
    EXPECT_EQ(ae_utf16_to_utf8(lone, 2), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(ae_utf16_to_utf8(nullptr, 4), "");
}

}  // namespace
}  // namespace fakeae
