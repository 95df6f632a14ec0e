// The overlay interact, the host bridge and the viewer sample copy, driven
// through the interact entry against a small in-process host.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "src/filters_scratch.h"
#include "src/ofx/adapter_state.h"
#include "src/ofx/bridge.h"
#include "src/ofx/effect_instance.h"
#include "src/ofx/overlay.h"
#include "src/plugin.h"
#include "tests/src/ofx/fake_host.h"

using namespace hostweave;

namespace {

// What the effect saw, kept in a global because the adapter creates the effect through the factory
// and the tests hold no pointer to it. SetUp replaces it with a fresh one for each test.
struct Seen {
  int draws = 0;
  int purges = 0;
  float comp_w = 0, comp_h = 0;
  // Starts at the same -1 that draw_overlay passes as its fallback, so -1 stands for no draw as
  // well as for a draw without a current instance.
  double gain_in_draw = -1;
  std::vector<OverlayMouseEvent> events;
};
Seen g_seen;
bool g_has_overlay = true;

class OverlayEffect : public Plugin {
 public:
  PluginInfo info() override {
    PluginInfo i;
    i.name = "Overlay Test";
    i.identifier = "com.orwick.hostweave.overlaytest";
    i.version_major = 1;
    return i;
  }
  void describe_params(ParamList& p) override {
    p.add_float("gain", "Gain", 0, 4, 1);
    p.add_int("count", "Count", -10, 10, 0);
    p.add_bool("flag", "Flag", false);
    p.add_choice("mode", "Mode", {"a", "b", "c", "d"}, 0);
    p.add_color("tint", "Tint", 1, 1, 1, 1);
  }
  void render(RenderContext&) override {}
  void* create_instance_data() override { return new int(7); }
  // The cast back to int matters, since deleting through a void pointer is undefined. It has to
  // match the type made in create_instance_data.
  void destroy_instance_data(void* d) override { delete static_cast<int*>(d); }
  void on_purge_caches() override { ++g_seen.purges; }
  bool has_overlay() override { return g_has_overlay; }
  void draw_overlay(OverlayContext& ctx) override {
    ++g_seen.draws;
    g_seen.comp_w = ctx.comp_width();
    g_seen.comp_h = ctx.comp_height();
    g_seen.gain_in_draw = ofx::get_effect_param_value("gain", -1);
    ctx.line(0, 0, 10, 10, 1, 1, 1, 1, 1);
  }
  bool on_overlay_mouse(const OverlayMouseEvent& ev) override {
    g_seen.events.push_back(ev);
    // True only while the instance data created above, the int 7, is current. The pen test thus
    // also checks that the adapter sets the instance before it passes an event on.
    return current_instance != nullptr && *static_cast<int*>(current_instance) == 7;
  }
};

Plugin* make_effect() { return new OverlayEffect(); }

}  // namespace

// Stands outside the unnamed namespace because it needs external linkage.
hostweave::PluginFactoryFn g_hostweave_plugin_factory = make_effect;

namespace {

// At namespace scope so that a lambda without captures can count into it. SetUp does not reset it,
// so a test that checks the count sets it to 0 first.
unsigned g_gl_begins = 0;

class OverlayBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::use_test_home();
    // Overlay support is declared before the host is handed over and loaded, so that it is already
    // there when the host is examined.
    fakehost::host_props().props[kOfxImageEffectPropSupportsOverlays].i = {1};
    OFX::Private::setHost(fakehost::host());
    OFX::Private::loadAction();
    ofx::EnsureParamsCached();
    fx_.props.props[kOfxImageEffectPropContext].s = {kOfxImageEffectContextFilter};
    fx_.props.props[kOfxImageEffectPropProjectExtent].d = {1920, 1080};
    fakehost::Clip& src = fx_.add_clip("Source");
    src.rod = OfxRectD{0, 0, 1920, 1080};
    fx_.add_clip("Output");
    // Names and kinds match describe_params. The value 2.5 differs from the declared default of 1,
    // so reading 2.5 proves that it came from this instance.
    fx_.params.add("gain", kOfxParamTypeDouble).d[0] = 2.5;
    fx_.params.add("count", kOfxParamTypeInteger);
    fx_.params.add("flag", kOfxParamTypeBoolean);
    fx_.params.add("mode", kOfxParamTypeChoice);
    fx_.params.add("tint", kOfxParamTypeRGB);
    effect_ = new ofx::HostweaveOFXEffect(fx_.handle());
    // The interact finds its effect through this property, so it has to be filled in before the
    // create action below.
    interact_.props.props[kOfxPropEffectInstance].p = {fx_.handle()};
    entry_ = ofx::HostweaveOFXOverlayDescriptor().getMainEntry();
    ASSERT_EQ(entry_(kOfxActionCreateInstance, interact_.handle(), nullptr, nullptr), kOfxStatOK);
    // Empty functions take the place of the GL calls, so drawing needs no GL context; begin alone
    // leaves a trace.
    ofx::GlCalls& gl = ofx::gl_calls();
    gl.color4f = [](float, float, float, float) {};
    gl.begin = [](unsigned) { ++g_gl_begins; };
    gl.end = [] {};
    gl.vertex2f = [](float, float) {};
    gl.line_width = [](float) {};
    g_seen = Seen{};
    g_has_overlay = true;
  }
  void TearDown() override {
    // The interact goes first because it refers to the effect that is deleted next.
    entry_(kOfxActionDestroyInstance, interact_.handle(), nullptr, nullptr);
    delete effect_;
    ofx::reset_gl_calls();
  }
  // Sends one interact action at time 0 with a pixel scale of 2 in both directions, which enters
  // into the expected pen positions.
  OfxStatus act(const char* action, double pen_x = 0, double pen_y = 0) {
    fakehost::PropSet in;
    in.props[kOfxPropTime].d = {0};
    in.props[kOfxInteractPropPixelScale].d = {2, 2};
    in.props[kOfxInteractPropPenPosition].d = {pen_x, pen_y};
    return entry_(action, interact_.handle(), in.handle(), nullptr);
  }
  fakehost::Effect fx_;
  fakehost::Interact interact_;
  ofx::HostweaveOFXEffect* effect_ = nullptr;
  OfxPluginEntryPoint* entry_ = nullptr;
};

}  // namespace

TEST_F(OverlayBridge, PurgeCachesReachesTheEffectAndEmptiesTheScratchPools) {
  { filters_detail::Scratch block(1 << 20); }
  { filters_detail::ScratchFloats plane(1 << 18); }
  // Both blocks above are out of scope here, so the bytes counted are memory the pools kept for
  // reuse.
  EXPECT_GT(filters_detail::ScratchPoolBytes(), 0u);
  effect_->purgeCaches();
  EXPECT_EQ(g_seen.purges, 1);
  EXPECT_EQ(filters_detail::ScratchPoolBytes(), 0u);
}

TEST_F(OverlayBridge, DrawReachesTheEffectWithItsInstance) {
  g_gl_begins = 0;
  EXPECT_EQ(act(kOfxInteractActionDraw), kOfxStatOK);
  EXPECT_EQ(g_seen.draws, 1);
  EXPECT_EQ(g_seen.comp_w, 1920.f);
  EXPECT_EQ(g_seen.comp_h, 1080.f);
  EXPECT_EQ(g_seen.gain_in_draw, 2.5);  // the bridge sees this instance during the draw
  // The effect draws a single line, which must come out as one begin.
  EXPECT_EQ(g_gl_begins, 1u);
  EXPECT_EQ(ofx::get_effect_param_value("gain", -1), -1);  // and nothing afterwards
  EXPECT_EQ(ofx::g_current_ofx_effect, nullptr);
}

TEST_F(OverlayBridge, PenEventsInFramePixels) {
  EXPECT_EQ(act(kOfxInteractActionPenDown, 100, 50), kOfxStatOK);
  EXPECT_EQ(act(kOfxInteractActionPenMotion, 100, 50), kOfxStatOK);
  EXPECT_EQ(act(kOfxInteractActionPenUp, 100, 50), kOfxStatOK);
  ASSERT_EQ(g_seen.events.size(), 3u);
  EXPECT_EQ(g_seen.events[0].type, OverlayMouseEvent::Type::Down);
  EXPECT_EQ(g_seen.events[1].type, OverlayMouseEvent::Type::Move);
  EXPECT_EQ(g_seen.events[2].type, OverlayMouseEvent::Type::Up);
  // The expected point is 100 / 2 = 50 across, and 1080 - 50 / 2 = 1055 down, since the frame
  // counts its rows from the top.
  EXPECT_FLOAT_EQ(g_seen.events[0].x, 50.f);
  EXPECT_FLOAT_EQ(g_seen.events[0].y, 1055.f);
}

TEST_F(OverlayBridge, WithoutOverlayNothingIsCalled) {
  g_has_overlay = false;
  EXPECT_EQ(act(kOfxInteractActionDraw), kOfxStatReplyDefault);
  EXPECT_EQ(act(kOfxInteractActionPenDown, 1, 1), kOfxStatReplyDefault);
  EXPECT_EQ(g_seen.draws, 0);
  EXPECT_TRUE(g_seen.events.empty());
}

TEST_F(OverlayBridge, FrameSizeFallsBackToTheProjectExtent) {
  fx_.clips["Source"]->rod = OfxRectD{0, 0, 0, 0};
  EXPECT_EQ(act(kOfxInteractActionDraw), kOfxStatOK);
  EXPECT_EQ(g_seen.comp_w, 1920.f);
  // With an empty source region and a project width of 0 no frame size is left. The action is
  // declined and the draw count stays at the 1 from before.
  fx_.props.props[kOfxImageEffectPropProjectExtent].d = {0, 1080};
  EXPECT_EQ(act(kOfxInteractActionDraw), kOfxStatReplyDefault);
  EXPECT_EQ(g_seen.draws, 1);
}

TEST_F(OverlayBridge, BridgeReadsAndWritesTheCurrentInstance) {
  // Outside an action no instance is current, so the test sets one by hand. It is cleared at the
  // end, because TearDown deletes the effect and the pointer would dangle.
  ofx::g_current_ofx_effect = effect_;
  // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3, where cutting off would give 2
  // and -2. A flag is not rounded: 0.2 is not zero and so counts as on.
  EXPECT_TRUE(ofx::set_effect_param_value("count", 2.5));
  EXPECT_EQ(fx_.params.params["count"]->i, 3);
  EXPECT_TRUE(ofx::set_effect_param_value("count", -2.5));
  EXPECT_EQ(fx_.params.params["count"]->i, -3);
  EXPECT_TRUE(ofx::set_effect_param_value("flag", 0.2));
  EXPECT_EQ(fx_.params.params["flag"]->i, 1);
  EXPECT_TRUE(ofx::set_effect_param_value("mode", 2.4));
  EXPECT_EQ(ofx::get_effect_param_value("mode", -1), 2);
  EXPECT_EQ(ofx::get_effect_param_value("tint", -1), -1);  // colours have no single value
  EXPECT_EQ(ofx::get_effect_param_value("nope", -4), -4);
  EXPECT_FALSE(ofx::set_effect_param_value("tint", 1));
  EXPECT_FALSE(ofx::set_effect_param_value("gain", NAN));
  EXPECT_TRUE(ofx::set_effect_param_color("tint", 0.1, 0.2, 0.3));
  EXPECT_DOUBLE_EQ(fx_.params.params["tint"]->d[2], 0.3);
  ofx::g_current_ofx_effect = nullptr;
}

TEST_F(OverlayBridge, SampleCopyGivesStraightColour) {
  float out[4];
  EXPECT_FALSE(effect_->sampleSourcePixel(0, 0, out));  // nothing captured yet
  std::vector<Pixel> px(4 * 2);
  // Colour is stored multiplied by alpha. Dividing gives 100/128 = 0.78125, 50/128 = 0.390625 and
  // 25/128 = 0.1953125. The next pixel has alpha 0, cannot be divided, and is expected back with
  // its colour as stored.
  px[1] = Pixel{100 / 255.f, 50 / 255.f, 25 / 255.f, 128 / 255.f};
  px[2] = Pixel{40 / 255.f, 80 / 255.f, 120 / 255.f, 0.f};
  // Bounds start at (10, 20); the source region is 1080 high.
  effect_->captureSampleCache(ImageBuf::wrap(px.data(), 4, 2, 4), OfxRectI{10, 20, 14, 22}, OfxPointD{1, 1}, 0);
  // Pixel (1, 0) of the copy is frame point x = 11, y = 1080 - 20 - 0.5.
  ASSERT_TRUE(effect_->sampleSourcePixel(11.5f, 1059.5f, out));
  EXPECT_NEAR(out[0], 0.78125f, 1e-5);
  EXPECT_NEAR(out[1], 0.390625f, 1e-5);
  EXPECT_NEAR(out[2], 0.1953125f, 1e-5);
  EXPECT_NEAR(out[3], 0.50196f, 1e-5);
  ASSERT_TRUE(effect_->sampleSourcePixel(12.5f, 1059.5f, out));
  EXPECT_NEAR(out[1], 80 / 255.f, 1e-6);
  EXPECT_EQ(out[3], 0.f);
  EXPECT_FALSE(effect_->sampleSourcePixel(5, 1059.5f, out));   // left of the copy
  EXPECT_FALSE(effect_->sampleSourcePixel(11.5f, 2000, out));  // below it
  // An empty capture leaves the copy alone.
  effect_->captureSampleCache(ImageBuf::wrap(px.data(), 4, 2, 4), OfxRectI{0, 0, 0, 0}, OfxPointD{1, 1}, 0);
  EXPECT_TRUE(effect_->sampleSourcePixel(11.5f, 1059.5f, out));
  // The host's own rows, a pixel of padding each, give the same copy.
  std::vector<Pixel> padded(5 * 2, Pixel{1, 1, 1, 1});
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) padded[static_cast<size_t>(y) * 5 + x] = px[static_cast<size_t>(y) * 4 + x];
  effect_->captureSampleCache(ImageBuf::wrap(padded.data(), 4, 2, 5), OfxRectI{10, 20, 14, 22}, OfxPointD{1, 1}, 0);
  ASSERT_TRUE(effect_->sampleSourcePixel(11.5f, 1059.5f, out));
  EXPECT_NEAR(out[0], 0.78125f, 1e-5);
  // y = 1058.5 lies 21.5 above the bottom, which is row 1 as the bounds start at 20. Its first
  // pixel is at index 5 of the padded rows; a stride of 4 would hit the padding at index 4, whose
  // alpha is 1.
  ASSERT_TRUE(effect_->sampleSourcePixel(10.5f, 1058.5f, out));  // row 1, padding not read
  EXPECT_EQ(out[3], 0.f);
  ofx::g_current_ofx_effect = effect_;
  EXPECT_TRUE(ofx::sample_source_pixel(11.5f, 1059.5f, out));
  ofx::g_current_ofx_effect = nullptr;
}
