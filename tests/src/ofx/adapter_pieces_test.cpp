// Pieces of the adapter that need no host: description text, slider bounds,
// analysis ranges, pen mapping and the OpenGL drawing of the overlay.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "src/ofx/adapter_state.h"
#include "src/ofx/analysis_context.h"
#include "src/ofx/bridge.h"
#include "src/ofx/overlay.h"
#include "src/ofx/plugin_factory.h"

using namespace hostweave;
using namespace hostweave::ofx;

// This program holds no effect.
hostweave::PluginFactoryFn g_hostweave_plugin_factory = nullptr;

TEST(OfxDescribe, DescriptionText) {
  PluginInfo info;
  info.name = "Kadrix 2";
  info.vendor = "Orwick";
  // Year, e-mail, site and description are still at their defaults here, and they leave no empty
  // lines or stray spaces behind.
  EXPECT_EQ(describe_text(info), "Kadrix 2 by Orwick");
  info.year = 2026;
  info.support_email = "help@x";
  info.website_url = "https://x";
  info.description = "Tracks heads.";
  EXPECT_EQ(describe_text(info), "Kadrix 2 by Orwick 2026\nFor support contact help@x\nhttps://x\n\nTracks heads.");
}

TEST(OfxDescribe, OnlyTheSentinelMeansNoSliderBound) {
  // Only exactly -1 yields the bound. Other negatives, such as -0.5 and -3, and also 0 are real
  // slider ends and come back unchanged.
  struct Case {
    double slider, bound, want;
  } cases[] = {{-1, 5, 5}, {-0.5, -2, -0.5}, {0.5, 2, 0.5}, {-3, -10, -3}, {0, 7, 0}};
  for (const auto& c : cases) EXPECT_EQ(display_bound(c.slider, c.bound), c.want) << c.slider;
}

TEST(OfxAnalysisRange, Choices) {
  // Ranges include both ends, so 0 to 24 is 25 frames and -3 to 2 is 6. Fractional ends are taken
  // down to whole frames: 1.5 to 4.2 gives frames 1 to 4. A range whose end lies before its start,
  // 0 to -1, counts as empty and leaves the choice to the other source.
  struct Case {
    const char* name;
    bool effect_valid;
    double es, ee;
    bool prefers_clip, clip_known;
    double cs, ce;
    double first;
    int count;
  } cases[] = {
      {"one-frame effect range falls back to the clip", false, 10, 10, false, true, 10, 10, 10, 1},
      {"fractional effect range", true, 1.5, 4.2, false, true, 0, 100, 1, 4},
      {"nuke takes the clip range", true, 0, 99, true, true, 10, 20, 10, 11},
      {"nuke with an empty clip range", true, 0, 99, true, true, 0, -1, 0, 100},
      {"nothing known", false, 0, 0, false, false, 0, -1, 0, 0},
      {"clip range when the effect has none", false, 0, 0, false, true, 0, 24, 0, 25},
      {"negative start", true, -3, 2, false, true, 0, 0, -3, 6},
  };
  for (const auto& c : cases) {
    const AnalysisRange r =
        choose_analysis_range(c.effect_valid, c.es, c.ee, c.prefers_clip, c.clip_known, c.cs, c.ce);
    EXPECT_EQ(r.frame_count, c.count) << c.name;
    // With no frames the first frame means nothing, so it is not compared.
    if (c.count > 0) {
      EXPECT_EQ(r.first_frame, c.first) << c.name;
    }
  }
  // Non-finite or absurd ranges never produce a walk over billions of frames.
  EXPECT_EQ(choose_analysis_range(true, 0, INFINITY, false, false, 0, -1).frame_count, 0);
  // Both ends are finite, but about two trillion frames would not fit the int count. The answer is
  // no frames at all, not a shortened range.
  EXPECT_EQ(choose_analysis_range(true, -1e12, 1e12, false, false, 0, -1).frame_count, 0);
}

TEST(OfxAnalysisRange, CurrentFrameIndex) {
  struct Case {
    double t;
    int want;
  } cases[] = {{12.4, 2}, {9.6, 0}, {9.4, -1}, {15, -1}, {14.4, 4}, {NAN, -1}};
  // The frames are 10 to 14 and the time goes to the nearest one: 9.6 becomes 10, index 0, while
  // 9.4 becomes 9 and falls outside. 14.4 is still the last frame, index 4, and 15 is one past it.
  for (const auto& c : cases) EXPECT_EQ(frame_index_of(c.t, 10, 5), c.want) << c.t;
  // With a count of 0 even the first frame's own time has no index.
  EXPECT_EQ(frame_index_of(10, 10, 0), -1);
}

TEST(OfxOverlay, PenMapsToFramePixels) {
  // The pen position is divided by the scale and y is flipped against the frame height: x = 100 /
  // 2 = 50 and y = 1080 - 50 / 2 = 1055.
  const OverlayMouseEvent ev = pen_to_event(OverlayMouseEvent::Type::Down, 100, 50, 2, 2, 1080);
  EXPECT_EQ(ev.type, OverlayMouseEvent::Type::Down);
  EXPECT_FLOAT_EQ(ev.x, 50.f);
  EXPECT_FLOAT_EQ(ev.y, 1055.f);
  EXPECT_EQ(ev.modifiers, 0);
}

namespace {
struct GlLog {
  std::vector<unsigned> begins;
  std::vector<std::pair<float, float>> vertices;
  std::vector<float> widths;
  int colours = 0, ends = 0;
};
// The recording functions capture nothing, so they reach the running test's log through this
// pointer. It is null outside a RecordGl test, when a recorder must not be called.
GlLog* g_log = nullptr;

// Replaces entries of the shared GL call table with recorders, so drawing can be checked without a
// GL context.
class RecordGl : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log;
    GlCalls& gl = gl_calls();
    gl.color4f = [](float, float, float, float) { ++g_log->colours; };
    gl.begin = [](unsigned m) { g_log->begins.push_back(m); };
    gl.end = [] { ++g_log->ends; };
    gl.vertex2f = [](float x, float y) { g_log->vertices.push_back({x, y}); };
    gl.line_width = [](float w) { g_log->widths.push_back(w); };
  }
  void TearDown() override {
    // The table is reset before the pointer is cleared, so no recorder stays installed that would
    // write through null.
    reset_gl_calls();
    g_log = nullptr;
  }
  GlLog log;
};
}  // namespace

TEST_F(RecordGl, CirclesSendTheirRim) {
  OFXOverlayContext ctx(1920, 1080, 2, 2);
  // The centre is flipped and scaled: x = 100 / 2 = 50 and y = (1080 - 80) / 2 = 500.
  ctx.circle(100, 80, 10, 1, 0, 0, 1, true, 5);
  ASSERT_EQ(log.begins, std::vector<unsigned>{kGlTriangleFan});
  // A filled circle is its centre followed by 37 rim points, the last back at the first to close
  // the fan.
  EXPECT_EQ(log.vertices.size(), 38u);
  EXPECT_FLOAT_EQ(log.vertices[0].first, 50.f);
  EXPECT_FLOAT_EQ(log.vertices[0].second, 500.f);
  EXPECT_FLOAT_EQ(log.vertices[1].first, log.vertices[37].first);
  log.vertices.clear();
  ctx.circle(100, 80, 10, 1, 0, 0, 1, false, 5);
  EXPECT_EQ(log.begins.back(), kGlLineLoop);
  // The outline sends the same 37 rim points without the centre.
  EXPECT_EQ(log.vertices.size(), 37u);
  EXPECT_TRUE(log.widths.empty());  // a circle ignores its width
}

TEST_F(RecordGl, RectanglesSetWidthOnlyForWideOutlines) {
  OFXOverlayContext ctx(100, 100, 1, 1);
  ctx.rect(10, 10, 20, 30, 1, 1, 1, 1, false, 3);
  // The width is set to 3 and then put back to 1, so later drawing does not inherit the wide line.
  EXPECT_EQ(log.widths, (std::vector<float>{3, 1}));
  EXPECT_EQ(log.begins.back(), kGlLineLoop);
  ASSERT_EQ(log.vertices.size(), 4u);
  // The third corner is the one opposite the start: x = 10 + 20 = 30 and y = 100 - (10 + 30) = 60.
  EXPECT_FLOAT_EQ(log.vertices[2].first, 30.f);
  EXPECT_FLOAT_EQ(log.vertices[2].second, 60.f);
  log.widths.clear();
  ctx.rect(10, 10, 20, 30, 1, 1, 1, 1, true, 3);
  ctx.rect(10, 10, 20, 30, 1, 1, 1, 1, false, 1);
  // Neither a filled rectangle nor an outline of width 1 touches the line width.
  EXPECT_TRUE(log.widths.empty());
  // The list of begins was not cleared, so index 1 is the filled rectangle, the second shape
  // drawn.
  EXPECT_EQ(log.begins[1], kGlQuads);
  ctx.line(0, 0, 10, 10, 1, 1, 1, 1, 8);
  EXPECT_EQ(log.begins.back(), kGlLines);
  EXPECT_TRUE(log.widths.empty());
  // lines() draws n separate segments.
  const float segs[] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  const size_t before = log.begins.size();
  // A segment takes four floats, x and y for both ends, so 12 floats make three segments.
  ctx.lines(segs, 3, 1, 1, 1, 1, 1);
  EXPECT_EQ(log.begins.size() - before, 3u);
  // Holds over the whole test: every begin was closed by an end.
  EXPECT_EQ(log.begins.size(), static_cast<size_t>(log.ends));
}

TEST(OfxBridge, NoCurrentInstanceGivesNeutralAnswers) {
  // The 9s show that a failed sample leaves the caller's buffer alone.
  float out[4] = {9, 9, 9, 9};
  // Without an instance the caller's own fallback value comes back.
  EXPECT_EQ(get_effect_param_value("gain", 7.5), 7.5);
  EXPECT_FALSE(set_effect_param_value("gain", 1));
  EXPECT_FALSE(set_effect_param_color("tint", 1, 1, 1));
  EXPECT_FALSE(sample_source_pixel(1, 1, out));
  EXPECT_EQ(out[0], 9);
}
