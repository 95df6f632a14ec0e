// Process-wide state of the OpenFX adapter: the one effect object, its cached
// parameter list, the load trace and the flags later actions read.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "src/param_list.h"
#include "src/plugin.h"

namespace hostweave {
namespace ofx {

class HostweaveOFXEffect;

extern std::recursive_mutex g_init_mutex;
extern ParamList g_param_list;
extern std::vector<ParamDef> g_params;
extern std::vector<std::string> g_layer_clip_names;
extern bool g_has_temporal;
extern bool g_crash_reporting_initialized;
extern bool g_ofx_color_rgba_fallback;
extern thread_local HostweaveOFXEffect* g_current_ofx_effect;

// The process's one effect object, created through g_hostweave_plugin_factory
// on first use and deleted when the host unloads the binary.
Plugin* GetPlugin();
// The effect object when it has been created, else null.
Plugin* PluginIfCreated();
// Deletes the effect object; the next GetPlugin() or EnsureParamsCached()
// builds and sets it up again.
void ReleasePlugin();

// One-time set-up: effect created, parameters described and cached, log
// context set, "LOADED" line written, reporter started.
void EnsureParamsCached();

// The cached entry of an id, or null.
const ParamDef* find_param(const std::string& id);

// Whether the host keeps one value per time in string parameters; asked once.
bool host_animates_strings();

// Appends one "%H:%M:%S message" line to "ofx_scan.log" in the data folder.
void scan_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Traces one phase of loading in the scan log: "begin", then "ok" or
// "FAILED (exception thrown)" when it ends unmarked.
class ScanPhase {
 public:
  explicit ScanPhase(const char* name);
  ~ScanPhase();
  void ok() { ok_ = true; }

 private:
  const char* name_;
  bool ok_ = false;
};

// Build stamp of this binary, as the compiler gives it.
const char* build_date();
const char* build_time();

// The version text "major.minor.patch".
std::string version_text(const PluginInfo& info);

// Display range of a slider bound: only the sentinel -1 means "no bound",
// any other value (negative included) is a real bound.
double display_bound(double slider, double range_bound);

}  // namespace ofx
}  // namespace hostweave
