/*
 * Builds the process's single effect object on demand, caches what it describes and writes the
 * load trace. EnsureParamsCached drives the set-up: it gets the effect from GetPlugin, copies its
 * parameters into the shared lists, derives the layer clip names and the temporal flag, then
 * starts logging and reporting. Lookups such as find_param give nothing useful before that has
 * run. ReleasePlugin clears the ready flag, so a later call goes through the set-up again.
 */
#include "src/ofx/adapter_state.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "src/log.h"
#include "src/ofx/ofx_reporting.h"
#include "src/ofx/support/ofxs_core.h"

namespace hostweave {
namespace ofx {

// Recursive because EnsureParamsCached holds it while calling GetPlugin, which may lock it again;
// a plain mutex would deadlock there.
std::recursive_mutex g_init_mutex;
ParamList g_param_list;
std::vector<ParamDef> g_params;
std::vector<std::string> g_layer_clip_names;
bool g_has_temporal = false;
bool g_crash_reporting_initialized = false;
bool g_ofx_color_rgba_fallback = false;
thread_local HostweaveOFXEffect* g_current_ofx_effect = nullptr;

namespace {
Plugin* g_plugin = nullptr;
bool g_initialized = false;
}  // namespace

const char* build_date() { return __DATE__; }
const char* build_time() { return __TIME__; }

std::string version_text(const PluginInfo& info) {
  return std::to_string(info.version_major) + "." + std::to_string(info.version_minor) + "." +
         std::to_string(info.version_patch);
}

double display_bound(double slider, double range_bound) { return slider == -1.0 ? range_bound : slider; }

// Returns null when there is no factory or the factory yields nothing; a later call then tries
// again.
Plugin* GetPlugin() {
  if (g_plugin) return g_plugin;
  std::lock_guard<std::recursive_mutex> lock(g_init_mutex);
  if (!g_plugin && g_hostweave_plugin_factory) g_plugin = g_hostweave_plugin_factory();
  return g_plugin;
}

Plugin* PluginIfCreated() {
  std::lock_guard<std::recursive_mutex> lock(g_init_mutex);
  return g_plugin;
}

void ReleasePlugin() {
  std::lock_guard<std::recursive_mutex> lock(g_init_mutex);
  delete g_plugin;
  g_plugin = nullptr;
  g_initialized = false;
}

void EnsureParamsCached() {
  if (g_initialized) return;
  std::lock_guard<std::recursive_mutex> lock(g_init_mutex);
  // Another thread may have finished the set-up while this one waited for the lock.
  if (g_initialized) return;
  Plugin* plugin = GetPlugin();
  if (!plugin) throw std::runtime_error("the effect factory returned no effect");

  // Set-up can run again after ReleasePlugin or a throw, so entries from the earlier run must go
  // first.
  g_param_list.params.clear();
  plugin->describe_params(g_param_list);
  g_params = g_param_list.params;

  g_layer_clip_names.clear();
  for (const ParamDef& p : g_params)
    if (p.type == ParamType::Layer) g_layer_clip_names.push_back(p.id);

  const auto range = plugin->temporal_range();
  // An effect with a range of 0 and 0 still counts as temporal if it has an analysis button.
  if (range.first > 0 || range.second > 0)
    g_has_temporal = true;
  else
    g_has_temporal = !plugin->analysis_button_ids().empty();

  const PluginInfo info = plugin->info();
  const std::string version = version_text(info);
  diag::set_context(info.name, "ofx");
  diag::write(LogLevel::Info,
              "LOADED " + info.name + " v" + version + " built " + build_date() + " " + build_time());

  g_crash_reporting_initialized = report_init(info.name, version, "ofx");
  scan_log("crash reporting init: %s", g_crash_reporting_initialized ? "ok" : "disabled");
  // Set last, so a throw above leaves it false and the next call starts over.
  g_initialized = true;
}

// The pointer leads into g_params and is invalid once the set-up refills that list.
const ParamDef* find_param(const std::string& id) {
  for (const ParamDef& p : g_params)
    if (p.id == id) return &p;
  return nullptr;
}

bool host_animates_strings() {
  static const bool animates = [] {
    const OFX::ImageEffectHostDescription* d = OFX::getImageEffectHostDescription();
    // Without a host description, string animation is assumed.
    return d ? d->supportsStringAnimation : true;
  }();
  return animates;
}

void scan_log(const char* format, ...) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // Longer messages are cut to 1023 characters.
  char msg[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof(msg), format, ap);
  va_end(ap);
  const std::string root = diag::detail::root_dir();
  if (root.empty()) return;
  const std::string path = root + "/ofx_scan.log";
  // Opened and closed for each line, so the trace so far survives a crash later in loading.
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return;
  std::time_t now = std::time(nullptr);
  std::tm tm_local{};
  localtime_r(&now, &tm_local);
  char stamp[16];
  std::strftime(stamp, sizeof(stamp), "%H:%M:%S", &tm_local);
  std::fprintf(f, "%s %s\n", stamp, msg);
  std::fclose(f);
}

// Keeps only the pointer, so the name must outlive the object; a literal does.
ScanPhase::ScanPhase(const char* name) : name_(name) { scan_log("%s: begin", name_); }
ScanPhase::~ScanPhase() {
  if (ok_)
    scan_log("%s: ok", name_);
  else
    scan_log("%s: FAILED (exception thrown)", name_);
}

}  // namespace ofx
}  // namespace hostweave
