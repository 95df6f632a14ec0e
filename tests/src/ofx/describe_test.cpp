// Describe-in-context against a small in-process host: clips per context, a
// host that refuses RGB colours, and what lands on the page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "src/ofx/adapter_state.h"
#include "src/ofx/plugin_factory.h"
#include "src/plugin.h"
#include "tests/src/ofx/fake_host.h"

using namespace hostweave;

namespace {

class ColourEffect : public Plugin {
 public:
  PluginInfo info() override {
    PluginInfo i;
    i.name = "Colour Test";
    i.identifier = "com.orwick.hostweave.colourtest";
    i.vendor = "Orwick";
    return i;
  }
  void describe_params(ParamList& p) override {
    p.add_layer("plate2", "Second Plate", false, false);
    p.begin_group("g", "Group");
    p.add_color("c1", "One", 1, 0, 0, 1);
    p.add_color("c2", "Two", 0, 1, 0, 0.5f);
    p.add_color("c3", "Three", 0, 0, 1, 1);
    p.end_group("g");
    p.add_arbitrary("rec", "Record", 4);
  }
  void render(RenderContext&) override {}
};
Plugin* make_effect() { return new ColourEffect(); }

}  // namespace

hostweave::PluginFactoryFn g_hostweave_plugin_factory = make_effect;

TEST(OfxDescribeInContext, RgbRefusalAndClipsPerContext) {
  const std::string home = std::string(std::getenv("KX2_BINARY_DIR") ? std::getenv("KX2_BINARY_DIR") : "/tmp") +
                           "/ofx_describe_home";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  fakehost::host_props().props[kOfxParamHostPropSupportsStringAnimation].i = {1};
  OFX::Private::setHost(fakehost::host());
  OFX::Private::loadAction();
  ofx::EnsureParamsCached();
  ofx::HostweaveOFXPluginFactory factory("com.orwick.hostweave.colourtest", 1, 0);

  fakehost::Effect filter;
  filter.params.reject_rgb = {"c2"};
  {
    OFX::ImageEffectDescriptor desc(filter.handle());
    factory.describeInContext(desc, OFX::eContextFilter);
  }
  EXPECT_EQ(filter.params.params["c1"]->type, kOfxParamTypeRGB);
  EXPECT_EQ(filter.params.params["c2"]->type, kOfxParamTypeRGBA);
  EXPECT_EQ(filter.params.params["c3"]->type, kOfxParamTypeRGBA);
  EXPECT_DOUBLE_EQ(filter.params.params["c2"]->props.props[kOfxParamPropDefault].d.at(3), 0.5);
  EXPECT_TRUE(ofx::g_ofx_color_rgba_fallback);
  // In Filter every extra input is optional; General keeps the entry's flag.
  EXPECT_EQ(filter.clips["plate2"]->props.props[kOfxImageClipPropOptional].i.at(0), 1);

  fakehost::Effect general;
  {
    OFX::ImageEffectDescriptor desc(general.handle());
    factory.describeInContext(desc, OFX::eContextGeneral);
  }
  EXPECT_EQ(general.clips["plate2"]->props.props[kOfxImageClipPropOptional].i.at(0), 0);
  EXPECT_EQ(general.params.params["c1"]->type, kOfxParamTypeRGBA);  // the fallback holds for the process

  // Definition order: the About rows, the effect's entries, the version last.
  const auto& order = filter.params.order;
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order[0], "Controls");
  EXPECT_EQ(order[1], "__hw_about");
  EXPECT_EQ(order.back(), "__hw_version");
  // The page lists plain parameters only; groups reach it through their children.
  const auto& children = filter.params.params["Controls"]->props.props[kOfxParamPropPageChild].s;
  const std::vector<std::string> want{"__hw_visit_website", "__hw_tipjar", "c1", "c2", "c3", "__hw_version"};
  EXPECT_EQ(children, want);
  EXPECT_EQ(filter.params.params["c2"]->props.props[kOfxParamPropParent].s.at(0), "g");
  // The record is a hidden string that animates on a host that animates strings.
  auto& rec = filter.params.params["rec"]->props.props;
  EXPECT_EQ(filter.params.params["rec"]->type, kOfxParamTypeString);
  EXPECT_EQ(rec[kOfxParamPropSecret].i.at(0), 1);
  EXPECT_EQ(rec[kOfxParamPropAnimates].i.at(0), 1);
  EXPECT_EQ(rec.count(kOfxParamPropParent), 0u);

  std::ifstream scan(home + "/.local/share/Orwick/Hostweave/ofx_scan.log");
  std::stringstream ss;
  ss << scan.rdbuf();
  EXPECT_NE(ss.str().find("defineRGBParam('c2') rejected by host ("), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find(") -> RGBA fallback for all colour params"), std::string::npos);
  EXPECT_NE(ss.str().find("describeInContext(filter): ok"), std::string::npos);
  EXPECT_NE(ss.str().find("describeInContext(general/other): ok"), std::string::npos);
}
