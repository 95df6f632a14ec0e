// A small After Effects stand-in for the adapter tests: command records with
// their callbacks, host memory handles, parameters added by the effect, the
// suites the adapter asks for, keyframe streams and smart-render worlds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/ae/ae_types.h"

namespace fakeae {

struct Key {
    A_Time time;
    AEGP_StreamValue2 value;
};

// One host pixel world with its own storage.
struct World {
    PF_LayerDef def{};
    std::vector<uint8_t> bytes;
    World() = default;
    World(int w, int h, int depth, int pad_bytes = 0);
};

struct ProgressDialog {
    int created = 0;
    int disposed = 0;
    std::vector<std::pair<int, int>> updates;
    bool cancel = false;
};

class Host {
public:
    Host();
    ~Host();

    // The one host that the C callbacks reach.
    static Host* current();

    PF_InData in{};
    PF_OutData out{};
    PF_UtilCallbacks utils{};
    SPBasicSuite basic{};

    // Parameters in host order; index 0 is the input layer.
    std::vector<PF_ParamDef> params;
    std::vector<std::unique_ptr<std::string>> strings;  // copies of texts handed to add_param
    int add_param_fail_at = -1;                          // index whose add_param fails
    int checkouts = 0;
    int checkins = 0;
    std::set<int> failing_checkouts;
    PF_CustomUIInfo registered_ui{};
    int register_ui_calls = 0;
    std::vector<int> update_param_ui_calls;
    std::map<int, uint32_t> dyn_flags;
    int progress_calls = 0;

    // Handles.
    PF_Handle new_handle(uint64_t size);
    static uint64_t handle_size(PF_Handle h);
    static void* handle_data(PF_Handle h);
    bool fail_alloc = false;
    int live_handles = 0;

    // Suites: name -> available.
    std::set<std::string> missing_suites;
    std::map<std::string, int> acquired;  // currently held, per name
    AEGP_IdleHook idle_hook = nullptr;
    int register_with_aegp_calls = 0;
    int register_idle_calls = 0;
    std::vector<std::string> undo_groups;

    // Streams: keyframes per host parameter index.
    std::map<int, std::vector<Key>> keys;
    std::map<int, AEGP_StreamValue2> static_values;
    int effect_refs_made = 0;
    int effect_refs_disposed = 0;
    A_Time layer_duration{240, 24};
    A_Time layer_in_point{0, 24};
    A_Time comp_time{0, 24};
    int32_t item_w = 1920, item_h = 1080;

    ProgressDialog dialog;
    int32_t current_tool = 0;
    // Host compositing.
    std::map<void*, std::unique_ptr<World>> host_worlds;
    bool fail_new_world = false;
    int transfers = 0;
    int invalidations = 0;

    // Layer frames rendered upstream of the effect, and the footage behind the layer.
    World source_world;
    bool source_is_float = false;
    A_Time render_time{0, 0};
    int32_t render_world_type = 0;
    int16_t render_downsample = 0;
    int receipts_out = 0;
    int options_out = 0;
    bool source_is_footage = true;
    std::vector<std::string> footage_files;
    int32_t asked_file = -1;
    int mem_handles_out = 0;

    // Smart render.
    World input_world;
    World output_world;
    std::map<int32_t, World*> layer_worlds;  // checkout id -> world (besides 0)
    std::vector<std::pair<int32_t, int32_t>> layer_checkouts;  // (index, checkout id)
    std::vector<int32_t> pixel_checkins;
    PF_CheckoutResult checkout_result{};
    std::vector<uint8_t> mixed_key;
    int mix_calls = 0;

    // Runs the command through the exported-entry dispatcher.
    PF_Err run(PF_Cmd cmd, void* extra = nullptr);

    // Extras built against this host's worlds.
    PF_PreRenderInput pre_in{};
    PF_PreRenderOutput pre_out{};
    PF_PreRenderCallbacks pre_cb{};
    PF_PreRenderExtra pre_extra{};
    PF_SmartRenderInput sr_in{};
    PF_SmartRenderCallbacks sr_cb{};
    PF_SmartRenderExtra sr_extra{};
    PF_PreRenderExtra* prerender_extra(PF_Rect request);
    PF_SmartRenderExtra* render_extra(void* pre_render_data);

    int index_of_id(int32_t host_id) const;
};

// The lines that the diagnostic log holds now.
std::string log_text();

}  // namespace fakeae
