// One effect instance in an OpenFX host: its clips, the effect's instance
// data, the result cache and the 8-bit sample copy for the overlay.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/plugin.h"
#include "src/result_cache.h"
#include "src/ofx/support/ofxs_effect.h"

namespace hostweave {
namespace ofx {

// The instance's cache of computed results, shared by its renders.
using OFXEffectCache = ResultCache;

class HostweaveOFXEffect : public OFX::ImageEffect {
 public:
  class OFXAnalysisContext;

  explicit HostweaveOFXEffect(OfxImageEffectHandle handle);
  ~HostweaveOFXEffect() override;

  void render(const OFX::RenderArguments& args) override;
  bool isIdentity(const OFX::IsIdentityArguments& args, OFX::Clip*& identityClip, double& identityTime) override;
  bool getRegionOfDefinition(const OFX::RegionOfDefinitionArguments& args, OfxRectD& rod) override;
  void getRegionsOfInterest(const OFX::RegionsOfInterestArguments& args, OFX::RegionOfInterestSetter& setter) override;
  void getFramesNeeded(const OFX::FramesNeededArguments& args, OFX::FramesNeededSetter& setter) override;
  void getClipPreferences(OFX::ClipPreferencesSetter& setter) override;
  void changedParam(const OFX::InstanceChangedArgs& args, const std::string& name) override;
  void purgeCaches() override;

  void* instance_data() const { return instance_data_; }
  OFX::Clip* source_clip() const { return source_clip_; }
  OFXEffectCache& cache() { return cache_; }

  void populateCurrentParams();
  void applyParamEnabledState();
  void populateGpuParams(GPURenderContext& ctx, double time, bool at_time);

  void captureSampleCache(const ImageBuf& pixels, const OfxRectI& bounds, OfxPointD scale, double time);
  bool sampleSourcePixel(float x, float y, float out[4]);

  // Frame length in host time: one frame.
  double frame_duration() const { return 1.0; }

 private:
  void renderVulkan(const OFX::RenderArguments& args, int depth, int src_premult);
  void reportFailure(const std::string& text);

  OFX::Clip* source_clip_ = nullptr;
  OFX::Clip* output_clip_ = nullptr;
  std::map<std::string, OFX::Clip*> layer_clips_;
  OFXEffectCache cache_;
  void* instance_data_ = nullptr;

  std::mutex sample_mutex_;
  std::vector<uint8_t> sample_pixels_;
  int sample_width_ = 0, sample_height_ = 0;
  int sample_origin_x_ = 0, sample_origin_y_ = 0;
  double sample_scale_x_ = 1, sample_scale_y_ = 1;
  double sample_frame_height_ = 0;
};

}  // namespace ofx
}  // namespace hostweave
