// The analysis context on a host that cannot animate strings: held record
// writes, reads that see them, the merge at the end, key deletion, the
// straight-line fallback and failures that must not pass silently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "src/ofx/adapter_state.h"
#include "src/ofx/analysis_context.h"
#include "src/ofx/arb_frames.h"
#include "src/plugin.h"
#include "src/spent_buffers.h"
#include "tests/src/ofx/fake_host.h"

using namespace hostweave;
namespace af = hostweave::ofx_arb_frames;

namespace {

// The smallest effect these tests need: one float that can carry keys and two record parameters of
// 8 bytes. It renders nothing because no test here asks for a picture.
class RecordEffect : public Plugin {
 public:
  PluginInfo info() override {
    PluginInfo i;
    i.name = "Record Test";
    i.identifier = "com.orwick.hostweave.recordtest";
    return i;
  }
  void describe_params(ParamList& p) override {
    p.add_float("pitch", "Pitch", -180, 180, 0);
    p.add_arbitrary("vez_data", "Pose", 8);
    p.add_arbitrary("lost_data", "Lost", 8);
  }
  void render(RenderContext&) override {}
};
Plugin* make_effect() { return new RecordEffect(); }

}  // namespace

hostweave::PluginFactoryFn g_hostweave_plugin_factory = make_effect;

namespace {

using Ctx = ofx::HostweaveOFXEffect::OFXAnalysisContext;

// Builds an effect on the fake host, in an order that matters: the host's properties are set
// before the host is handed over and loaded, and the clips and parameters exist before the effect
// is constructed on them. Analysis index 0 is time 10 throughout, so index n is time 10 + n.
class PackedAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::use_test_home();
    fakehost::host_props().props[kOfxParamHostPropSupportsStringAnimation].i = {0};
    fakehost::host_props().props[kOfxPropName].s = {"fake"};
    OFX::Private::setHost(fakehost::host());
    OFX::Private::loadAction();
    ofx::EnsureParamsCached();
    // The tests rely on records being packed into one string. If the host could animate strings
    // they would check something else, so the setup stops here.
    ASSERT_FALSE(ofx::host_animates_strings());
    fx_.props.props[kOfxImageEffectPropContext].s = {kOfxImageEffectContextFilter};
    fakehost::Clip& src = fx_.add_clip("Source");
    src.rod = OfxRectD{0, 0, 64, 48};
    src.props.props[kOfxImageEffectPropFrameRate].d = {24};
    // Both ends count, so 10 to 20 is 11 frames.
    src.props.props[kOfxImageEffectPropFrameRange].d = {10, 20};
    fx_.add_clip("Output");
    fx_.params.add("pitch", kOfxParamTypeDouble);
    fx_.params.add("vez_data", kOfxParamTypeString);
    // "lost_data" is described but the host lost it.
    effect_.reset(new ofx::HostweaveOFXEffect(fx_.handle()));
    // Drops whatever the setup reported, so a test can count its own messages from zero.
    fakehost::messages().clear();
  }
  // Reads the text straight from the fake host's parameter, past the context, so it shows what has
  // really been stored.
  std::string stored(const char* id) { return fx_.params.params[id]->s; }

  fakehost::Effect fx_;
  // Declared after fx_ and therefore destroyed before it, while the handle it was built on is
  // still valid.
  std::unique_ptr<ofx::HostweaveOFXEffect> effect_;
};

// A record filled with one tag value, so a test can tell which write it got back.
std::vector<uint8_t> rec(uint8_t tag) { return std::vector<uint8_t>(8, tag); }

}  // namespace

TEST_F(PackedAnalysis, RangeFromTheClipWhenTheEffectHasNone) {
  // Time 12.4 lies nearest to frame 12, which is index 2 when the range starts at 10.
  Ctx ctx(effect_.get(), effect_->source_clip(), 12.4);
  EXPECT_EQ(ctx.frame_count(), 11);
  EXPECT_EQ(ctx.frame_time(0), 10.0);
  EXPECT_EQ(ctx.frame_time(3), 13.0);  // frames, never seconds
  EXPECT_EQ(ctx.frame_rate(), 24.0);
  EXPECT_EQ(ctx.source_width(), 64);
  EXPECT_EQ(ctx.current_frame_index(), 2);
}

TEST_F(PackedAnalysis, WritesAreHeldReadBackAndMergedOnce) {
  fx_.params.params["vez_data"]->s = af::pack({{10.0, ofx::arb_base64_encode(rec(1).data(), 8)}});
  {
    // The inner scope matters: the held record is merged when the context is destroyed, and the
    // checks below the block read the parameter after that.
    Ctx ctx(effect_.get(), effect_->source_clip(), 10);
    const auto r3 = rec(3);
    ctx.write_arbitrary("vez_data", 3, r3.data(), r3.size());
    std::vector<uint8_t> out;
    ASSERT_TRUE(ctx.read_arbitrary("vez_data", 3, out));
    EXPECT_EQ(out, r3);
    ASSERT_TRUE(ctx.read_arbitrary("vez_data", 1, out));  // the stored record before it
    EXPECT_EQ(out, rec(1));
    // Nothing reaches the parameter before the end of the analysis.
    EXPECT_EQ(af::unpack(stored("vez_data")).size(), 1u);
    // Index 5, time 15, has no record of its own. The held one at 13 is later than the stored one
    // at 10, so it wins: the search for an earlier record covers both.
    ASSERT_TRUE(ctx.read_arbitrary("vez_data", 5, out));
    EXPECT_EQ(out, r3);
  }
  const af::TimeMap m = af::unpack(stored("vez_data"));
  // The merge adds time 13 and keeps the record at 10 that was there before.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(ofx::arb_base64_decode(m.at(13.0)), rec(3));
}

TEST_F(PackedAnalysis, ShortRecordsAreMissing) {
  const uint8_t three[3] = {1, 2, 3};
  Ctx ctx(effect_.get(), effect_->source_clip(), 10);
  // The parameter's records are 8 bytes long, so 3 bytes do not make one.
  ctx.write_arbitrary("vez_data", 0, three, 3);
  // Starts non-empty to prove that a failed read clears the output and leaves no old bytes in it.
  std::vector<uint8_t> out{9};
  EXPECT_FALSE(ctx.read_arbitrary("vez_data", 0, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(PackedAnalysis, DeletingKeysRemovesTheSpanWidenedByHalfAFrame) {
  af::TimeMap m;
  for (int f = 11; f <= 17; ++f) m[f] = ofx::arb_base64_encode(rec(static_cast<uint8_t>(f)).data(), 8);
  // Lies just outside the widened span, which ends at 15.5, so it has to survive.
  m[15.6] = "QUFBQUFBQUE=";
  fx_.params.params["vez_data"]->s = af::pack(m);
  Ctx ctx(effect_.get(), effect_->source_clip(), 10);
  const auto pending = rec(42);
  ctx.write_arbitrary("vez_data", 4, pending.data(), 8);  // at 14: held, then removed with the span
  ctx.delete_keys("vez_data", 5, 3);                      // frames 13..15 -> 12.5 .. 15.5
  // Read while the context is still alive, so the deletion must reach the parameter at once and
  // not wait for the merge.
  const af::TimeMap after = af::unpack(stored("vez_data"));
  // Of the eight stored records, 11, 12, 15.6, 16 and 17 remain. The indices were given as 5 and
  // 3, so the order of the ends does not matter.
  EXPECT_EQ(after.size(), 5u);
  EXPECT_EQ(after.count(13.0) + after.count(14.0) + after.count(15.0), 0u);
  EXPECT_EQ(after.count(15.6), 1u);
  // Nothing to remove leaves the text exactly as it was.
  const std::string before = stored("vez_data");
  // Index 0 covers 9.5 to 10.5, where no record lies.
  ctx.delete_keys("vez_data", 0, 0);
  EXPECT_EQ(stored("vez_data"), before);
}

TEST_F(PackedAnalysis, RefusedKeyDeletionBakesAStraightLine) {
  fakehost::Param& pitch = *fx_.params.params["pitch"];
  Ctx ctx(effect_.get(), effect_->source_clip(), 10);
  // Leaves keys of 10 at time 12 and 50 at time 16, with an outlier of 999 at time 14 between
  // them.
  ctx.write_float("pitch", 2, 10.0);
  ctx.write_float("pitch", 6, 50.0);
  ctx.write_float("pitch", 4, 999.0);
  pitch.keys_fail = true;
  // The host refuses to delete, so the span is overwritten with a line between the keys on either
  // side. From 10 at 12 to 50 at 16 is 10 a frame, which gives 20, 30 and 40 at 13 to 15 and
  // removes the effect of the 999.
  ctx.delete_keys("pitch", 3, 5);
  EXPECT_DOUBLE_EQ(pitch.keys.at(13.0), 20.0);
  EXPECT_DOUBLE_EQ(pitch.keys.at(14.0), 30.0);
  EXPECT_DOUBLE_EQ(pitch.keys.at(15.0), 40.0);
  pitch.keys_fail = false;
  ctx.delete_keys("pitch", 3, 5);
  // Once deletion works, the baked keys go too and only those at 12 and 16 are left.
  EXPECT_EQ(pitch.keys.size(), 2u);
  // Non-finite values never become keys.
  ctx.write_float("pitch", 8, NAN);
  EXPECT_EQ(pitch.keys.count(18.0), 0u);
}

TEST_F(PackedAnalysis, AFailedMergeIsReportedNotDropped) {
  fx_.params.params["vez_data"]->set_fails = true;
  {
    Ctx ctx(effect_.get(), effect_->source_clip(), 10);
    const auto r = rec(5);
    ctx.write_arbitrary("vez_data", 0, r.data(), 8);
    ctx.write_arbitrary("vez_data", 1, r.data(), 8);
    // The host does not have this parameter, so its record fails for a different reason than the
    // refused writes above.
    ctx.write_arbitrary("lost_data", 0, r.data(), 8);
    // Flushing by hand gives the result a destructor could not return.
    EXPECT_FALSE(ctx.flush_pending_arbs());
  }
  // One message for each parameter, not for each record. The context has been destroyed by now, so
  // this also shows that its end did not report the same failures again.
  ASSERT_EQ(fakehost::messages().size(), 2u);
  // 'lost_data' is reported first although it was written last.
  EXPECT_NE(fakehost::messages()[0].find("could not store 1 per-frame records of 'lost_data'"), std::string::npos)
      << fakehost::messages()[0];
  EXPECT_NE(fakehost::messages()[1].find("could not store 2 per-frame records of 'vez_data'"), std::string::npos);
  // A match at position 0 means the text begins with the error type, so the message was sent as an
  // error.
  EXPECT_EQ(fakehost::messages()[1].rfind(kOfxMessageError, 0), 0u);
}

// A frame fetched with a pool of spent buffers is written into the pool's
// memory, and reads as the frame fetched without one.
TEST_F(PackedAnalysis, SourceFramesGoIntoSpentBuffers) {
  // The image below holds a pointer to this array and no copy, so it must outlive both fetches.
  // The values run from 0 to 1 in steps of 1/15.
  float px[2 * 2 * 4];
  for (int i = 0; i < 16; ++i) px[i] = static_cast<float>(i) / 15.f;
  auto img = std::make_unique<fakehost::PropSet>();
  img->props[kOfxImagePropData].p = {px};
  img->props[kOfxImagePropBounds].i = {0, 0, 2, 2};
  // Two pixels of four floats make 32 bytes a row, with no padding.
  img->props[kOfxImagePropRowBytes].i = {static_cast<int>(2 * 4 * sizeof(float))};
  img->props[kOfxImageEffectPropPixelDepth].s = {kOfxBitDepthFloat};
  img->props[kOfxImageEffectPropComponents].s = {kOfxImageComponentRGBA};
  img->props[kOfxImageEffectPropPreMultiplication].s = {kOfxImagePreMultiplied};
  fx_.clips["Source"]->image = std::move(img);

  Ctx ctx(effect_.get(), effect_->source_clip(), 12.0);
  const SourceFrame fresh = ctx.get_source_frame(0, SourceColorTransform::DisplayReferred);
  ASSERT_TRUE(fresh.ok);
  // One byte for each of the four channels of 2 x 2 pixels.
  ASSERT_EQ(fresh.pixels.size(), 16u);

  ctx.spent_frames = std::make_shared<SpentBuffers>(2);
  // 64 bytes are more than the 16 needed, so the frame fits without a new allocation, and the fill
  // value would show up in any byte left unwritten.
  std::vector<uint8_t> spent(64, 0xEE);
  // Taken before the move, which hands over the vector's memory without changing its address.
  const uint8_t* memory = spent.data();
  give_spent_buffer(ctx.spent_frames.get(), std::move(spent));
  const SourceFrame pooled = ctx.get_source_frame(0, SourceColorTransform::DisplayReferred);
  ASSERT_TRUE(pooled.ok);
  EXPECT_EQ(pooled.pixels, fresh.pixels);
  EXPECT_EQ(pooled.pixels.data(), memory);
  // The buffer has left the pool and now belongs to the returned frame, so a later fetch cannot
  // overwrite it.
  EXPECT_TRUE(ctx.spent_frames->kept.empty());
}
