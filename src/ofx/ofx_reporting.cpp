/*
 * Forwards the adapter's reporting calls to the crash functions, turning its strings and property
 * pairs into the types they take; it keeps no state of its own, and report_init passes back the
 * result of crash::init.
 */
#include "src/ofx/ofx_reporting.h"

#include "src/usage_events.h"

namespace hostweave {
namespace ofx {

bool report_init(const std::string& plugin, const std::string& version, const std::string& host) {
  crash::InitParams p;
  p.plugin_name = plugin;
  p.plugin_version = version;
  p.host_name = host;
  return crash::init(p);
}

void report_tag(const std::string& key, const std::string& value) { crash::set_tag(key.c_str(), value.c_str()); }

void report_event(const std::string& name, const EventProps& props) {
  crash::capture_event(name.c_str(), crash::Properties(props.begin(), props.end()));
}

void report_shutdown() { crash::shutdown(); }

}  // namespace ofx
}  // namespace hostweave
