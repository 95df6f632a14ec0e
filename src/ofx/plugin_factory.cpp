#include "src/ofx/plugin_factory.h"

#include "src/log.h"
#include "src/ofx/adapter_state.h"
#include "src/ofx/effect_instance.h"
#include "src/ofx/ofx_reporting.h"
#include "src/ofx/overlay.h"
#include "src/process_objects.h"

namespace hostweave {
namespace ofx {

std::string describe_text(const PluginInfo& info) {
  std::string d = info.name + " by " + info.vendor;
  if (info.year > 0) d += " " + std::to_string(info.year);
  if (!info.support_email.empty()) d += "\nFor support contact " + info.support_email;
  if (!info.website_url.empty()) d += "\n" + info.website_url;
  if (!info.description.empty()) d += "\n\n" + info.description;
  return d;
}

void HostweaveOFXPluginFactory::report_ofx_host_once() {
  static bool done = false;
  if (done) return;
  done = true;
  const OFX::ImageEffectHostDescription* h = OFX::getImageEffectHostDescription();
  if (!h) return;
  const std::string version = std::to_string(h->versionMajor) + "." + std::to_string(h->versionMinor) + "." +
                              std::to_string(h->versionMicro);
  const char* s = h->supportsStringAnimation ? "1" : "0";
  const char* c = h->supportsCustomAnimation ? "1" : "0";
  diag::write(LogLevel::Info, "OFX host " + h->hostName + " (" + h->hostLabel + ") v" + version +
                                  " string_anim=" + s + " custom_anim=" + c);
  report_tag("ofx_host", h->hostName);
  report_tag("ofx_host_version", version);
  report_tag("ofx_string_anim", s);
  report_event("ofx_host", {{"host_name", h->hostName},
                            {"host_label", h->hostLabel},
                            {"host_version", version},
                            {"string_anim", s},
                            {"custom_anim", c},
                            {"overlays", h->supportsOverlays ? "1" : "0"},
                            {"multi_res", h->supportsMultiResolution ? "1" : "0"}});
}

void HostweaveOFXPluginFactory::describe(OFX::ImageEffectDescriptor& desc) {
  ScanPhase phase("describe");
  EnsureParamsCached();
  Plugin* plugin = GetPlugin();
  const PluginInfo info = plugin->info();
  scan_log("describe: %s (adapter built %s %s)", info.name.c_str(), build_date(), build_time());
  report_ofx_host_once();

  desc.setLabels(info.name, info.name, info.name);
  desc.setPluginGrouping(info.category);
  desc.setPluginDescription(describe_text(info));
  desc.addSupportedContext(OFX::eContextFilter);
  desc.addSupportedContext(OFX::eContextGeneral);
  desc.addSupportedBitDepth(OFX::eBitDepthUByte);
  desc.addSupportedBitDepth(OFX::eBitDepthUShort);
  desc.addSupportedBitDepth(OFX::eBitDepthFloat);
  desc.setSingleInstance(false);
  desc.setHostFrameThreading(false);
  desc.setSupportsMultiResolution(true);
  desc.setSupportsTiles(false);
  desc.setTemporalClipAccess(g_has_temporal);
  desc.setRenderTwiceAlways(false);
  desc.setSupportsMultipleClipPARs(false);
  switch (plugin->render_safety()) {
    case 0: desc.setRenderThreadSafety(OFX::eRenderFullySafe); break;
    case 1: desc.setRenderThreadSafety(OFX::eRenderInstanceSafe); break;
    case 2: desc.setRenderThreadSafety(OFX::eRenderUnsafe); break;
    default: break;
  }
  if (plugin->has_overlay()) desc.setOverlayInteractDescriptor(new HostweaveOFXOverlayDescriptor());
  phase.ok();
}

OFX::ImageEffect* HostweaveOFXPluginFactory::createInstance(OfxImageEffectHandle handle, OFX::ContextEnum) {
  static bool traced = false;
  if (traced) return new HostweaveOFXEffect(handle);
  traced = true;
  ScanPhase phase("createInstance(first)");
  OFX::ImageEffect* e = new HostweaveOFXEffect(handle);
  phase.ok();
  return e;
}

namespace {
// Every instance is gone: the effect object, the pools, the watchdog, the
// reporter's state and the other process-wide objects go too (their threads
// joined first), and a later Load builds them again.
void give_back_process_objects() {
  if (Plugin* plugin = PluginIfCreated()) plugin->on_unload();
  if (g_crash_reporting_initialized) {
    report_shutdown();
    g_crash_reporting_initialized = false;
  }
  ReleasePlugin();
  release_process_objects();
}

// A host that lists the plug-ins and unmaps the binary without loading it (a
// plug-in scan) sends no Unload, so what the listing built is given back when
// the image goes. A loaded binary keeps its objects to the end of the process:
// its threads may still use them then.
struct GiveBackWhenNeverLoaded {
  ~GiveBackWhenNeverLoaded() {
    if (!OFX::Private::loaded()) give_back_process_objects();
  }
} g_give_back_when_never_loaded;
}  // namespace

void HostweaveOFXPluginFactory::unload() { give_back_process_objects(); }

}  // namespace ofx
}  // namespace hostweave

namespace OFX {
namespace Plugin {
void getPluginIDs(PluginFactoryArray& ids) {
  using namespace hostweave::ofx;
  EnsureParamsCached();
  const hostweave::PluginInfo info = GetPlugin()->info();
  static HostweaveOFXPluginFactory factory(info.identifier, static_cast<unsigned>(info.version_major),
                                           static_cast<unsigned>(info.version_minor));
  Private::registerFactory(&factory);
  ids.push_back(&factory);
}
}  // namespace Plugin
}  // namespace OFX
