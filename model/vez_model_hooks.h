#pragma once
// The services the shared head-model loader reaches outside itself (file
// lookup, log, error reports, usage events). They default to the framework's;
// tests replace them to watch what the loader does.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kx2 {

struct VezLoadHooks {
    std::function<std::string(const char* name)> find_file;
    std::function<std::string()> plugin_dir;
    std::function<void(int level, const std::string& text)> log;  // 0 info, 1 warn, 2 error
    std::function<void(const std::string& text)> trace_err;
    std::function<void(const char* event, const std::vector<std::pair<std::string, std::string>>& props)> event;
};

struct VezModel;

// Called once per successful load, under the head-model mutex, after the
// derived data and before the model is published as ready: the last moment
// the shared model may change, since readers use it without a lock from then
// on. Layers above the model set it once, before any load.
using VezModelPrepare = void (*)(VezModel& model);
void set_vez_model_prepare(VezModelPrepare fn);

// Loads the companion data that sits above the model (landmark and pin
// mappings, lip-seam rig) right after the model itself has loaded. Installed
// by the layer that owns that data; none by default.
struct VezModel;
using VezCompanionLoader = void (*)(const VezModel& model, const VezLoadHooks& hooks);
void set_vez_companion_loader(VezCompanionLoader loader);

// The plug-in file users install, named by the missing-model message:
// ".ofx.bundle" unless the host adapter says otherwise (".aex").
void set_vez_plugin_file(const char* file_kind);
const char* vez_plugin_file();

// The hooks in use; change them only while no thread can be loading.
VezLoadHooks& vez_load_hooks();
// The framework's services.
VezLoadHooks vez_default_load_hooks();

// Returns the shared model and its derived data to the empty start state.
// For tests only: nothing else may be using the shared model.
void vez_model_reset_for_tests();

}  // namespace kx2
