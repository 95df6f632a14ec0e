// The one plug-in factory of the OpenFX build.
#pragma once

#include "src/plugin.h"
#include "src/ofx/support/ofxs_effect.h"

namespace hostweave {
namespace ofx {

class HostweaveOFXPluginFactory : public OFX::PluginFactoryHelper<HostweaveOFXPluginFactory> {
 public:
  HostweaveOFXPluginFactory(const std::string& id, unsigned int major, unsigned int minor)
      : OFX::PluginFactoryHelper<HostweaveOFXPluginFactory>(id, major, minor) {}
  void unload() override;
  void describe(OFX::ImageEffectDescriptor& desc) override;
  void describeInContext(OFX::ImageEffectDescriptor& desc, OFX::ContextEnum context) override;
  OFX::ImageEffect* createInstance(OfxImageEffectHandle handle, OFX::ContextEnum context) override;

  static void report_ofx_host_once();
};

// The effect's description text as hosts show it.
std::string describe_text(const PluginInfo& info);

}  // namespace ofx
}  // namespace hostweave
