// The render context over host images held by a small in-process host.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "src/ofx/adapter_state.h"
#include "src/ofx/render_context.h"
#include "src/plugin.h"
#include "tests/src/ofx/fake_host.h"

using namespace hostweave;

namespace {

// Shared by the effect and the tests: border_expansion() returns it on every call, so a test can
// change the margins after the effect exists. A test that sets it has to put it back to Margins{}
// before it ends, or later tests would see their regions grow.
Margins g_margins;

// The smallest effect the adapter can wrap. Its render() is empty because the tests build a render
// context themselves and call that directly, so only the declarations matter here.
class RenderEffect : public Plugin {
 public:
  Margins border_expansion() override { return g_margins; }
  std::pair<int, int> temporal_range() override { return {1, 2}; }
  PluginInfo info() override {
    PluginInfo i;
    i.name = "Render Test";
    i.identifier = "com.orwick.hostweave.rendertest";
    return i;
  }
  // These ids have to match the clip and parameters that SetUp() adds to the fake host, since the
  // context looks them up by name. The record size of 4 is the length the record tests write and
  // read.
  void describe_params(ParamList& p) override {
    p.add_float("gain", "Gain", 0, 4, 1);
    p.add_layer("matte", "Matte", true, true);
    p.add_arbitrary("rec", "Record", 4);
  }
  void render(RenderContext&) override {}
};
Plugin* make_effect() { return new RenderEffect(); }

}  // namespace

// Defined outside the unnamed namespace so that it has external linkage and other source files can
// refer to it.
hostweave::PluginFactoryFn g_hostweave_plugin_factory = make_effect;

namespace {

// An image property set over caller memory.
std::unique_ptr<fakehost::PropSet> image(void* data, int w, int h, long row_bytes, const char* depth,
                                         const char* premult = kOfxImagePreMultiplied) {
  // The set holds only the pointer, so the caller's memory has to outlive every image made from
  // it. Bounds start at (0, 0), and row_bytes may be negative, with data then pointing at the
  // bottom row, the last one in memory.
  auto p = std::make_unique<fakehost::PropSet>();
  p->props[kOfxImagePropData].p = {data};
  p->props[kOfxImagePropBounds].i = {0, 0, w, h};
  p->props[kOfxImagePropRowBytes].i = {static_cast<int>(row_bytes)};
  p->props[kOfxImageEffectPropPixelDepth].s = {depth};
  p->props[kOfxImageEffectPropComponents].s = {kOfxImageComponentRGBA};
  p->props[kOfxImageEffectPropPreMultiplication].s = {premult};
  return p;
}

class RenderCtx : public ::testing::Test {
 protected:
  // The fake effect gets its clips and parameters before the adapter effect is constructed from
  // its handle. Messages and the abort flag are shared by the whole process, so they are reset
  // last, which also drops anything logged during construction.
  void SetUp() override {
    fakehost::use_test_home();
    // Records are kept in a string parameter ("rec" below), so keying them needs a host that can
    // animate strings.
    fakehost::host_props().props[kOfxParamHostPropSupportsStringAnimation].i = {1};
    OFX::Private::setHost(fakehost::host());
    OFX::Private::loadAction();
    ofx::EnsureParamsCached();
    fx_.props.props[kOfxImageEffectPropContext].s = {kOfxImageEffectContextFilter};
    fakehost::Clip& src = fx_.add_clip("Source");
    src.rod = OfxRectD{0, 0, 2, 1};
    src.props.props[kOfxImageEffectPropPixelDepth].s = {kOfxBitDepthByte};
    src.props.props[kOfxImageEffectPropPreMultiplication].s = {kOfxImageUnPreMultiplied};
    // A rate of 0 is passed on unchanged by frame_rate(), while time_step() still has to answer 1.
    src.props.props[kOfxImageEffectPropFrameRate].d = {0};
    fx_.add_clip("Output");
    // The clip exists but is not connected, which is a different case from a name the effect never
    // declared.
    fx_.add_clip("matte").props.props[kOfxImageClipPropConnected].i = {0};
    // Differs from the declared default of 1, so an answer of 1.5 can only have come from the
    // host's parameter.
    fx_.params.add("gain", kOfxParamTypeDouble).d[0] = 1.5;
    fx_.params.add("rec", kOfxParamTypeString);
    effect_.reset(new ofx::HostweaveOFXEffect(fx_.handle()));
    fakehost::messages().clear();
    fakehost::abort_flag() = false;
  }

  // Builds a 2 x 1 byte source with straight colour and a float output with the given pitch. The
  // output starts as -1 everywhere, so a cleared pixel can be told from an untouched one. Each
  // call replaces the buffers and images in the fixture, so a context from an earlier call must
  // not be used afterwards.
  std::unique_ptr<ofx::OFXRenderContext> make(long out_row_bytes) {
    src_bytes_ = {255, 128, 0, 128, 10, 20, 30, 0};
    out_.assign(static_cast<size_t>(out_row_bytes) / 4 + 8, -1.f);
    src_img_ = image(src_bytes_.data(), 2, 1, 8, kOfxBitDepthByte, kOfxImageUnPreMultiplied);
    out_img_ = image(out_.data(), 2, 1, out_row_bytes, kOfxBitDepthFloat);
    src_.reset(new OFX::Image(src_img_->handle()));
    dst_.reset(new OFX::Image(out_img_->handle()));
    return std::make_unique<ofx::OFXRenderContext>(effect_.get(), effect_->source_clip(), src_.get(), dst_.get(),
                                                   ofx::kDepthByte, ofx::kUnpremultiplied, 7.0, effect_->cache(),
                                                   0.5, 0.5);
  }

  // The order of these members matters, because they are destroyed from last to first: the images
  // go before their property sets, those before the pixel memory, and the effect before the fake
  // host object it was built on.
  fakehost::Effect fx_;
  std::unique_ptr<ofx::HostweaveOFXEffect> effect_;
  std::vector<uint8_t> src_bytes_;
  std::vector<float> out_;
  std::unique_ptr<fakehost::PropSet> src_img_, out_img_;
  std::unique_ptr<OFX::Image> src_, dst_;
};

}  // namespace

TEST_F(RenderCtx, InputIsPremultipliedAndTimeCountsFrames) {
  auto ctx = make(32);
  const ImageBuf in = ctx->input();
  ASSERT_TRUE(in.valid);
  // Green is stored as 128 with alpha 128, so it reads as 128/255 * 128/255 = 0.25196. The second
  // pixel has alpha 0, so its red of 10 becomes 0.
  EXPECT_NEAR(in.at(0, 0).g, 0.25196f, 1e-4);
  EXPECT_EQ(in.at(1, 0).r, 0.f);
  EXPECT_EQ(ctx->current_time(), 7.0);
  EXPECT_EQ(ctx->time_step(), 1.0);
  EXPECT_EQ(ctx->frame_rate(), 0.0);  // the clip's rate as it is
  EXPECT_TRUE(ctx->output_y_up());
  EXPECT_EQ(ctx->host_type(), 2);
  // The depth reported is that of the source, although the output image is float.
  EXPECT_EQ(ctx->host_bit_depth(), 8);
  EXPECT_EQ(ctx->comp_width(), 2);
  EXPECT_EQ(ctx->get_float("gain"), 1.5);
}

TEST_F(RenderCtx, FloatOutputRowsAreTheHostsAndClearedOnce) {
  // Two float RGBA pixels take 2 * 16 = 32 bytes, so the row has no padding and can be used as it
  // is.
  auto ctx = make(32);
  ImageBuf out = ctx->output();
  ASSERT_TRUE(out.valid);
  EXPECT_EQ(static_cast<void*>(out.data), static_cast<void*>(out_.data()));
  EXPECT_EQ(out.at(1, 0).a, 0.f);  // cleared
  out.at(1, 0).a = 0.75f;
  ImageBuf again = ctx->output();
  EXPECT_EQ(again.data, out.data);
  EXPECT_EQ(again.at(1, 0).a, 0.75f);  // not cleared a second time
  EXPECT_TRUE(ctx->output_is_host_buffer());
}

TEST_F(RenderCtx, PaddedFloatRowsGetAnOwnBuffer) {
  // 36 bytes is 2.25 pixels, which no stride counted in pixels can express. The effect therefore
  // draws into a separate buffer of 2 * 1 pixels without padding.
  auto ctx = make(36);  // not a whole number of pixels
  ImageBuf out = ctx->output();
  ASSERT_TRUE(out.valid);
  EXPECT_NE(static_cast<void*>(out.data), static_cast<void*>(out_.data()));
  EXPECT_FALSE(ctx->output_is_host_buffer());
  EXPECT_EQ(ctx->own_output().size(), 2u);
}

// A 2 x 2 float source: 32-bit float RGBA read in place when its rows go up
// a whole number of pixels apart and its colour is premultiplied; converted
// (and premultiplied) when the memory runs top-down, the padding is part of
// a pixel or the colour is straight.
TEST_F(RenderCtx, FloatInputIsTheHostsRowsWhenTheLayoutAllows) {
  struct Case {
    // Counted in floats: 4 is one whole RGBA pixel and still allows reading in place, while 2 is
    // half a pixel and does not.
    long pad_floats;
    bool top_down;
    const char* premult;
    bool in_place;
  } cases[] = {
      {0, false, kOfxImagePreMultiplied, true},
      {4, false, kOfxImageOpaque, true},
      {2, false, kOfxImagePreMultiplied, false},
      {0, true, kOfxImagePreMultiplied, false},
      {4, true, kOfxImagePreMultiplied, false},
      {0, false, kOfxImageUnPreMultiplied, false},
  };
  for (const Case& c : cases) {
    const long pitch = 8 + c.pad_floats;  // floats a row
    // The filler of -9 stays in the padding, so a read with the wrong stride shows up as a wrong
    // value.
    std::vector<float> mem(static_cast<size_t>(pitch) * 2, -9.f);
    // Bottom row (r = 0) then top row, as the picture has them.
    const float px[2][2][4] = {{{0.1f, 0.2f, 0.3f, 0.5f}, {0.4f, 0.5f, 0.6f, 1.f}},
                               {{0.7f, 0.8f, 0.9f, 0.25f}, {1.5f, -0.5f, 0.f, 1.f}}};
    for (int r = 0; r < 2; ++r) {
      const long at = (c.top_down ? 1 - r : r) * pitch;
      std::memcpy(&mem[static_cast<size_t>(at)], px[r], sizeof px[r]);
    }
    // For top-down memory the bottom row is the second one, so the pointer starts one pitch in and
    // the negative row bytes lead back to the top row.
    void* data = c.top_down ? static_cast<void*>(&mem[static_cast<size_t>(pitch)]) : mem.data();
    const long row_bytes = (c.top_down ? -pitch : pitch) * static_cast<long>(sizeof(float));
    auto props = image(data, 2, 2, row_bytes, kOfxBitDepthFloat, c.premult);
    OFX::Image src(props->handle());
    // The context takes this state as an argument, so it has to agree with the string put in the
    // property set.
    const int premult = std::strcmp(c.premult, kOfxImageUnPreMultiplied) == 0 ? ofx::kUnpremultiplied
                        : std::strcmp(c.premult, kOfxImageOpaque) == 0     ? ofx::kOpaque
                                                                           : ofx::kPremultiplied;
    ofx::OFXRenderContext ctx(effect_.get(), effect_->source_clip(), &src, nullptr, ofx::kDepthFloat, premult, 0.0,
                              effect_->cache(), 1.0, 1.0);
    const ImageBuf in = ctx.input();
    ASSERT_TRUE(in.valid);
    EXPECT_EQ(in.data == static_cast<Pixel*>(data), c.in_place) << c.pad_floats << c.top_down << c.premult;
    EXPECT_EQ(in.width, 2);
    EXPECT_EQ(in.height, 2);
    const bool straight = premult == ofx::kUnpremultiplied;
    for (int r = 0; r < 2; ++r)
      for (int x = 0; x < 2; ++x) {
        const float* want = px[r][x];
        // Only straight colour is scaled by its alpha: 0.1 with alpha 0.5 reads as 0.05. The
        // values 1.5 and -0.5 have alpha 1 and must come through without clamping.
        const float k = straight && want[3] < 1.f ? want[3] : 1.f;
        EXPECT_EQ(in.at(x, r).r, want[0] * k) << x << "," << r;
        EXPECT_EQ(in.at(x, r).g, want[1] * k);
        EXPECT_EQ(in.at(x, r).b, want[2] * k);
        EXPECT_EQ(in.at(x, r).a, want[3]);
      }
  }
}

TEST_F(RenderCtx, NeutralAnswersForWhatIsMissing) {
  auto ctx = make(32);
  // An unknown colour reads as opaque black, not as transparent.
  const Pixel c = ctx->get_color("nope");
  EXPECT_EQ(c.a, 1.f);
  EXPECT_EQ(c.r, 0.f);
  EXPECT_EQ(ctx->get_choice("nope"), 0);
  EXPECT_EQ(ctx->get_string("nope"), "");
  EXPECT_FALSE(ctx->get_layer("matte").valid);  // not connected
  EXPECT_FALSE(ctx->get_layer("nope").valid);
  EXPECT_FALSE(ctx->get_frame_at_time(3).valid);
  EXPECT_FALSE(ctx->alloc_image(0, 10).valid);
  EXPECT_TRUE(ctx->alloc_image(3, 2).valid);
}

TEST_F(RenderCtx, RecordsRoundTripAndShortOnesAreMissing) {
  auto ctx = make(32);
  const uint8_t rec[4] = {1, 2, 3, 4};
  ASSERT_TRUE(ctx->set_arbitrary_raw("rec", rec, 4));
  uint8_t back[4] = {0, 0, 0, 0};
  ASSERT_TRUE(ctx->get_arbitrary_raw("rec", back, 4));
  EXPECT_EQ(std::memcmp(back, rec, 4), 0);
  uint8_t two[2] = {0, 0};
  EXPECT_TRUE(ctx->get_arbitrary_raw("rec", two, 2));  // a prefix is fine
  EXPECT_EQ(two[1], 2);
  // The stored record is now 3 bytes long. A request for 4 fails as a whole and leaves the
  // caller's buffer as it was, so the 9s survive.
  ASSERT_TRUE(ctx->set_arbitrary_raw("rec", rec, 3));
  uint8_t stale[4] = {9, 9, 9, 9};
  EXPECT_FALSE(ctx->get_arbitrary_raw("rec", stale, 4));
  EXPECT_EQ(stale[3], 9);
  EXPECT_FALSE(ctx->set_arbitrary_raw("nope", rec, 4));
  EXPECT_FALSE(ctx->get_arbitrary_raw("nope", back, 4));
}

// A record keyed at the render time is what another time reads before it.
TEST_F(RenderCtx, RecordsAtAnotherTime) {
  auto ctx = make(32);
  // The starting byte shows that a failed read empties the vector instead of leaving old data in
  // it.
  std::vector<uint8_t> got{7};
  EXPECT_FALSE(ctx->get_arbitrary_data_at_time("rec", 0.0, got));
  EXPECT_TRUE(got.empty());
  const uint8_t rec[4] = {1, 2, 3, 4};
  ASSERT_TRUE(ctx->set_arbitrary_raw("rec", rec, 4));
  // The only key is at the context's time, 7, so a read at time 0 gets that record.
  ASSERT_TRUE(ctx->get_arbitrary_data_at_time("rec", 0.0, got));
  EXPECT_EQ(got, std::vector<uint8_t>(rec, rec + 4));
  EXPECT_FALSE(ctx->get_arbitrary_data_at_time("rec", std::nan(""), got));
  EXPECT_FALSE(ctx->get_arbitrary_data_at_time("nope", 0.0, got));
}

TEST_F(RenderCtx, ProgressNeverStopsAndLogReachesTheHost) {
  auto ctx = make(32);
  fakehost::abort_flag() = true;
  // A raised abort flag is reported by is_cancelled() alone; progress() keeps returning true.
  EXPECT_TRUE(ctx->progress(0.5));
  EXPECT_TRUE(ctx->is_cancelled());
  // The percent sign has to arrive unchanged, so the text must not be taken as a format string.
  ctx->log(LogLevel::Info, "plain 100%");
  ctx->log(LogLevel::Error, "bad");
  ASSERT_EQ(fakehost::messages().size(), 2u);
  EXPECT_EQ(fakehost::messages()[0], std::string(kOfxMessageMessage) + ": plain 100%");
  EXPECT_EQ(fakehost::messages()[1], std::string(kOfxMessageError) + ": bad");
}

TEST_F(RenderCtx, CacheIsPerInstanceAndKeyedByTime) {
  int made = 0;
  auto factory = [&made] {
    ++made;
    return std::make_shared<int>(made);
  };
  auto ctx = make(32);
  auto a = ctx->compute_cached<int>("x", 1, factory);
  auto b = ctx->compute_cached<int>("x", 1, factory);
  EXPECT_EQ(a, b);
  EXPECT_EQ(made, 1);
  // The name is the same and only the number differs, yet the factory has to run again.
  ctx->compute_cached<int>("x", 2, factory);
  EXPECT_EQ(made, 2);
}

TEST_F(RenderCtx, ConcurrentRendersShareTheInstanceSafely) {
  // Several renders of one instance read parameters and records at once.
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the check is made once after all of them have been
  // joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, &wrong] {
      for (int k = 0; k < 200; ++k) {
        if (effect_->fetchDoubleParam("gain")->getValueAtTime(1) != 1.5) ++wrong;
        if (effect_->fetchStringParam("rec") == nullptr) ++wrong;
        if (effect_->fetchClip("Source") == nullptr) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RenderCtx, RegionsGrowOnlyWhenAMarginIsPositive) {
  OfxRectD rod{0, 0, 0, 0};
  OFX::RegionOfDefinitionArguments args;
  fakehost::PropSet out;
  OFX::RegionOfInterestSetter roi(out.handle());
  OFX::RegionsOfInterestArguments roi_args;
  roi_args.regionOfInterest = OfxRectD{10, 10, 20, 20};
  g_margins = Margins{};
  EXPECT_FALSE(effect_->getRegionOfDefinition(args, rod));
  effect_->getRegionsOfInterest(roi_args, roi);
  EXPECT_FALSE(roi.anySet());
  // Each margin pushes its edge outwards, so a negative one pulls it in. With the 2 x 1 source, x1
  // = 0 + 2 and y1 = 0 - 1, which leaves a region of no width that is still returned. The
  // requested region 10..20 becomes 12, 9, 20, 20 in the same way.
  g_margins = Margins{-2, 0, 0, 1};
  ASSERT_TRUE(effect_->getRegionOfDefinition(args, rod));
  EXPECT_EQ(rod.x1, 2);   // the left edge moves inwards
  EXPECT_EQ(rod.y1, -1);  // the bottom edge outwards
  EXPECT_EQ(rod.x2, 2);
  EXPECT_EQ(rod.y2, 1);
  effect_->getRegionsOfInterest(roi_args, roi);
  EXPECT_TRUE(roi.anySet());
  EXPECT_EQ(out.props["OfxImageClipPropRoI_Source"].d, (std::vector<double>{12, 9, 20, 20}));
  g_margins = Margins{};
}

TEST_F(RenderCtx, FramesNeededCountInFrames) {
  ASSERT_TRUE(ofx::g_has_temporal);
  fakehost::PropSet out;
  OFX::FramesNeededSetter setter(out.handle());
  OFX::FramesNeededArguments args;
  args.time = 10;
  effect_->getFramesNeeded(args, setter);
  // The effect's temporal range {1, 2} around time 10 gives 10 - 1 and 10 + 2.
  EXPECT_EQ(out.props["OfxImageClipPropFrameRange_Source"].d, (std::vector<double>{9, 12}));
  fakehost::PropSet prefs;
  OFX::ClipPreferencesSetter cp(prefs.handle());
  effect_->getClipPreferences(cp);
  EXPECT_EQ(prefs.props[kOfxImageEffectPropPreMultiplication].s.at(0), kOfxImagePreMultiplied);
  // Tested with count() because indexing the map would create the entry.
  EXPECT_EQ(prefs.props.count(kOfxImageEffectFrameVarying), 0u);
  OFX::Clip* clip = nullptr;
  double t = 0;
  EXPECT_FALSE(effect_->isIdentity(OFX::IsIdentityArguments{}, clip, t));
}
