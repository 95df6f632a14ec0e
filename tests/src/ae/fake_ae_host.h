// A small After Effects stand-in for the adapter tests: command records with
// their callbacks, host memory handles, parameters added by the effect, the
// suites the adapter asks for, keyframe streams and smart-render worlds.
#pragma once

#include <cstdint>
#include <deque>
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

// ---- the composition around the effect ----

struct Mask {
    int32_t mode = 1;
    bool invert = false;
    bool open = false;
    int32_t segments = -1;                 // -1: from the vertices (closed: n, open: n - 1)
    std::vector<AEGP_MaskVertex> vertices;  // a vertex index past the end fails
    std::map<int32_t, double> streams;      // 401 opacity, 402 feather, 403 expansion
    bool unreadable = false;                // the mask itself cannot be obtained
};

struct EffectParam {
    int32_t stream_type = AEGP_StreamType_OneD;
    AEGP_StreamValue2 value{};
    bool popup = false;
};

struct LayerEffect {
    std::string match_name;
    bool active = true;
    std::vector<EffectParam> params;  // by stream index; entry 0 is the input layer
};

struct TextPath {
    bool open = false;
    std::vector<PF_PathVertex> vertices;  // absolute tangent points, composition space
};

struct Marker {
    std::string comment;
};

struct Layer {
    int32_t id = 0;
    std::string name;
    std::string source_name;
    int32_t object_type = AEGP_ObjectType_AV;
    bool is_3d = false;
    bool video_active = true;
    int32_t light_type = -1;
    int32_t camera_type = AEGP_CameraType_PERSPECTIVE;
    A_Matrix4 world{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    std::map<int32_t, A_Matrix4> world_at;  // by composition time value, before `world`
    std::map<int32_t, AEGP_StreamValue2> streams;
    std::map<int32_t, std::vector<Key>> keys;
    std::map<int32_t, std::string> expressions;
    std::map<int32_t, bool> expression_on;
    std::deque<Marker> markers;
    std::vector<Mask> masks;
    std::vector<LayerEffect> effects;
    std::vector<TextPath> text;
    bool has_text = false;
    int32_t flags = 0;
    // The source item: footage with a file, a solid or a composition.
    bool has_source = true;
    int32_t source_type = AEGP_ItemType_FOOTAGE;
    std::string footage_path;
    int32_t source_w = 0, source_h = 0;
    int32_t track_matte = 0;  // id of the layer whose matte this one uses; 0 none
    World frame;  // rendered frame (32-bit float)
};

struct DrawLog {
    std::vector<std::string> ops;
    int live_objects = 0;
    float device_scale = 1.f;
    bool supports_text = true;
    float default_font_size = 0.f;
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
    std::map<std::pair<int32_t, int32_t>, PF_ParamDef> params_at;  // (index, host time): value there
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
    int live_handles = 0;              // handles made for the effect and not disposed
    std::set<PF_Handle> open_handles;  // freed with the host, as the host's own memory
    // The host's own copy of a handle (an arbitrary-data value it keeps):
    // not among live_handles, freed with the host.
    PF_Handle copy_handle(PF_Handle h);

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
    // When not empty: one upstream frame per frame of in.time_scale / in.time_step,
    // picked by the render time (clamped), in place of source_world.
    std::vector<std::unique_ptr<World>> source_frames;
    int frames_rendered = 0;  // layer frames handed out, in all
    bool source_is_float = false;
    A_Time render_time{0, 0};
    int32_t render_world_type = 0;
    int16_t render_downsample = 0;
    int receipts_out = 0;
    int options_out = 0;
    bool source_is_footage = true;
    std::vector<std::string> footage_files;
    int32_t footage_signature = 0x45585220;  // what made the layer's footage: 'Soli' a solid, 0 a missing file
    bool fail_matte_query = false;
    bool fail_signature_query = false;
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

    // The composition: layers[effect_layer] carries the effect; new layers
    // made by the adapter are appended.
    std::vector<std::unique_ptr<Layer>> layers;
    size_t effect_layer = 0;
    Layer& effect_layer_ref() { return *layers[effect_layer]; }
    Layer& add_layer(int32_t id, const std::string& name);
    Layer* layer_by_id(int32_t id);
    Layer* layer_of(AEGP_LayerH h) const;
    AEGP_LayerH handle_of(Layer& l) const { return reinterpret_cast<AEGP_LayerH>(&l); }
    std::string comp_name = "Main Comp";
    int32_t comp_time_offset = 0;  // comp time value = effect time value + offset
    bool has_camera = false;
    Layer* camera = nullptr;
    A_Matrix4 camera_matrix{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, -1000, 1}}};
    double camera_distance = 1000.0;
    int16_t camera_plane_w = 1920, camera_plane_h = 1080;
    std::vector<std::string> created;  // "null:Name", "camera:Name (x,y)", ...
    int live_streams = 0;
    std::set<const void*> open_streams;  // the stream references not yet disposed
    int values_after_stream = 0;  // stream values disposed after their stream was
    int live_markers = 0;
    int live_effects = 0;  // references to effects on layers
    int live_masks = 0;
    int live_outlines = 0;
    bool refuse_keys = false;      // AddKeyframes fails
    bool refuse_start_keys = false;  // StartAddKeyframes fails
    // Scripts.
    std::vector<std::string> scripts;
    std::string script_result = "OK:done";
    std::string script_error;
    PF_Err script_err = 0;
    bool script_result_unterminated = false;  // the result handle ends without its 0 byte
    int32_t last_registration_calls = 0;
    // Drawing.
    DrawLog draw;
    int refresh_calls = 0;
    int touch_calls = 0;
};

// A host memory handle holding these bytes (UTF-16 text with its 0 unit, or
// 8-bit text with its 0 byte).
AEGP_MemHandle make_mem_utf16(const std::string& utf8);
AEGP_MemHandle make_mem_text(const std::string& text);

// The lines that the diagnostic log holds now.
std::string log_text();

}  // namespace fakeae
