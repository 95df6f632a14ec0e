// Our own declarations of the After Effects effect API that the adapter uses:
// result codes, commands, the command records, parameter definitions, pixel
// worlds, the smart-render records and the host suites, each reduced to the
// fields and functions the adapter touches. Nothing here comes from the SDK;
// the layouts are ours and the test host is written against them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Zero is success and any other value a failure or an interruption, so callers compare with
// kErrNone rather than with single codes.
typedef int32_t PF_Err;
typedef int32_t PF_Cmd;
// The low 16 bits are the fraction: 1.5 is stored as 98304. Whole values must stay below 32768 or
// the integer overflows.
typedef int32_t PF_Fixed;  // 16.16
// A pointer to the host's pointer to the block. Reach the bytes through the lock function and
// unlock afterwards; an address kept after the unlock may no longer be valid.
typedef void** PF_Handle;
typedef struct PF_ProgressInfo* PF_ProgPtr;  // the host's effect reference
typedef void* PF_PluginDataPtr;

// A time in seconds as value divided by scale, so 48 at scale 24 is two seconds. Since scale is
// unsigned, multiplying the two directly turns a negative value into a huge positive one; convert
// to double or to a signed 64-bit integer first.
struct A_Time {
    int32_t value;
    uint32_t scale;
};

// A plain fraction, not necessarily reduced: 2/4 and 1/2 are equal but differ field by field.
// Compare by cross-multiplying in 64 bits.
struct A_Ratio {
    int32_t num;
    uint32_t den;
};

typedef A_Ratio PF_RationalScale;

// Right and bottom are exclusive, so a rectangle from left 10 to right 110 is 100 pixels wide. It
// is empty when right <= left or bottom <= top.
struct PF_Rect {
    int32_t left, top, right, bottom;
};

// Alpha comes first in memory. Code that expects RGBA order has to move the channels and cannot
// just copy the four bytes.
struct PF_Pixel {
    uint8_t alpha, red, green, blue;
};

// A pixel world: ARGB, 8 bits (4 x u8), 16 bits (4 x u16, full scale 32768)
// or 32-bit float, as its depth field says (bits per channel; anything but 16
// or 32 is 8). Row bytes may hold padding and never decide the depth.
struct PF_LayerDef {
    // Start of the first row. The row at y begins y * rowbytes bytes further on, and a pixel takes
    // 4, 8 or 16 bytes at depth 8, 16 or 32. A 100-pixel row at 16 bits therefore uses 800 bytes,
    // and rowbytes may be larger.
    void* data;
    int32_t rowbytes;
    int32_t width;
    int32_t height;
    PF_Rect extent_hint;
    int32_t origin_x;
    int32_t origin_y;
    int32_t dephault;  // layer parameters: default layer
    int32_t depth;     // bits per channel: 8, 16 or 32
};
typedef PF_LayerDef PF_EffectWorld;

// ---- parameter definitions -------------------------------------------------

enum {
    // The value travels in PF_ParamDef::param_type and decides which union member is meant. It is
    // part of the interface, so the gaps in the numbering must stay and entries must not be
    // renumbered.
    PF_Param_LAYER = 0,
    PF_Param_SLIDER = 1,
    PF_Param_ANGLE = 3,
    PF_Param_CHECKBOX = 4,
    PF_Param_COLOR = 5,
    PF_Param_POINT = 6,
    PF_Param_POPUP = 7,
    PF_Param_FLOAT_SLIDER = 10,
    PF_Param_ARBITRARY_DATA = 11,
    PF_Param_GROUP_START = 13,
    PF_Param_GROUP_END = 14,
    PF_Param_BUTTON = 15,
    PF_Param_POINT_3D = 18,
};

// The valid range limits the value itself, while the slider range limits just what the slider
// control covers. The value is a double but the limits are floats, so a value of 0.1 compares as
// less than a limit of 0.1f, which is stored slightly above 0.1.
struct PF_FloatSliderDef {
    double value;
    float valid_min, valid_max;
    float slider_min, slider_max;
    float dephault;
    int16_t precision;
    int16_t display_flags;
    uint32_t fs_flags;
    float curve_tolerance;
};

// Whole-number slider with the same split into a valid and a slider range as PF_FloatSliderDef.
// The two text arrays are held inside the record and have room for 31 characters and a terminator.
struct PF_SliderDef {
    int32_t value;
    char value_str[32];
    char value_desc[32];
    int32_t valid_min, valid_max;
    int32_t slider_min, slider_max;
    int32_t dephault;
};

// nameptr is borrowed: the record does not own the text, so the string must outlive every use of
// the record.
struct PF_CheckBoxDef {
    int32_t value;
    int32_t dephault;
    const char* nameptr;
};

// Choices count from 1, not 0, so subtract 1 before using value as an array index. namesptr is one
// string with the choices separated by '|', as in "Low|Mid|High" with num_choices 3; a count that
// disagrees with the text describes a different menu.
struct PF_PopupDef {
    int32_t value;
    int16_t num_choices;
    int16_t dephault;
    const char* namesptr;
};

// Holds 8 bits per channel. AEGP_ColorVal carries the same kind of parameter as doubles, so
// passing a colour through this record rounds it to 256 steps.
struct PF_ColorDef {
    PF_Pixel value;
    PF_Pixel dephault;
};

// Coordinates are 16.16 fixed point: 100.5 is stored as 6586368. Divide by 65536.0 rather than
// shifting, or the fraction is lost.
struct PF_PointDef {
    PF_Fixed x_value, y_value;
    uint8_t restrict_bounds;
    PF_Fixed x_dephault, y_dephault;
};

// Unlike the 2D point, these are plain doubles. Applying the 16.16 conversion here would be wrong
// by a factor of 65536.
struct PF_Point3DDef {
    double x_value, y_value, z_value;
    double x_dephault, y_dephault, z_dephault;
};

// Degrees in 16.16, so 90 degrees is 5898240. The integer holds a little over 91 full turns in
// either direction.
struct PF_AngleDef {
    PF_Fixed value;
    PF_Fixed dephault;
};

// namesptr is borrowed in the same way as PF_CheckBoxDef::nameptr.
struct PF_ButtonDef {
    int32_t value;
    const char* namesptr;
};

// id tells one kind of arbitrary data from another and comes back in PF_ArbParamsExtra::id. The
// default and the current value are separate handles; if both named one block, editing the value
// would change the default as well.
struct PF_ArbitraryDef {
    int16_t id;
    PF_Handle dephault;
    PF_Handle value;
    void* refconPV;
};

// Which member is valid follows from PF_ParamDef::param_type. Nothing in the union records it, so
// check the type before reading.
union PF_ParamDefUnion {
    PF_LayerDef ld;
    PF_FloatSliderDef fs_d;
    PF_SliderDef sd;
    PF_CheckBoxDef bd;
    PF_PopupDef pd;
    PF_ColorDef cd;
    PF_PointDef td;
    PF_Point3DDef point3d_d;
    PF_AngleDef ad;
    PF_ButtonDef button_d;
    PF_ArbitraryDef arb_d;
};

struct PF_ParamDef {
    // Both names share the same four bytes: an identifier when a parameter is declared and change
    // bits when the host passes it back. Storing one overwrites the other.
    union {
        int32_t id;
        int32_t change_flag;
    } uu;
    // Takes PF_PUI_ bits, while flags below takes PF_ParamFlag_ bits. Both fields are plain
    // integers and 0x20 means something different in each, so a mix-up compiles without a warning.
    int32_t ui_flags;
    int16_t ui_width;
    int16_t ui_height;
    int32_t param_type;
    // Room for 31 bytes and the terminator; longer names have to be cut before they are copied in.
    char name[32];
    int32_t flags;
    PF_ParamDefUnion u;
};

// Bits to be ORed together for PF_ParamDef::flags. SUPERVISE is what makes the host send a command
// when the user changes the parameter; with COLLAPSE_TWIRLY it gives 0x60.
enum {
    PF_ParamFlag_COLLAPSE_TWIRLY = 0x20,
    PF_ParamFlag_SUPERVISE = 0x40,
    PF_ParamFlag_USE_VALUE_FOR_OLD_PROJECTS = 0x80,
};

// Bits for PF_ParamDef::ui_flags. They alter how the control is shown, not the value of the
// parameter.
enum {
    PF_PUI_CONTROL = 0x2,
    PF_PUI_NO_ECW_UI = 0x8,
    PF_PUI_DISABLED = 0x20,
};

// A bit to OR into uu.change_flag, so that changes already marked there are kept.
enum { PF_ChangeFlag_CHANGED_VALUE = 1 };

// Describes the custom interface and is handed to register_ui. events is a mask of PF_CustomEFlag_
// bits, for example 3 for the composition and layer windows together.
struct PF_CustomUIInfo {
    int32_t reserved;
    int32_t macro_flags;
    int32_t events;
    int32_t comp_ui_width, comp_ui_height;
    int32_t comp_ui_alignment;
    int32_t layer_ui_width, layer_ui_height;
    int32_t layer_ui_alignment;
    int32_t preview_ui_width, preview_ui_height;
    int32_t preview_ui_alignment;
};

// Each bit is 1 shifted left by the matching PF_Window_ number: window 2 is EFFECT, and its bit is
// 4. The two sets are not interchangeable.
enum {
    PF_CustomEFlag_COMP = 1,
    PF_CustomEFlag_LAYER = 2,
    PF_CustomEFlag_EFFECT = 4,
};

// ---- command records ------------------------------------------------------

struct PF_InteractCallbacks {
    // Each successful checkout has to be matched by a checkin_param call with the same record. The
    // time is given as two integers over time_scale, in the record's own units.
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, int32_t index, int32_t what_time, int32_t time_step,
                             uint32_t time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    PF_Err (*add_param)(PF_ProgPtr effect_ref, int32_t index, PF_ParamDef* def);
    // A non-zero result asks the effect to stop. Return that code to the host rather than
    // reporting an error of your own.
    PF_Err (*abort)(PF_ProgPtr effect_ref);
    // Works like abort as well: besides showing current out of total, its result can ask the
    // effect to stop.
    PF_Err (*progress)(PF_ProgPtr effect_ref, int32_t current, int32_t total);
    PF_Err (*register_ui)(PF_ProgPtr effect_ref, PF_CustomUIInfo* info);
};

// Older route to the handle functions, whose first five members match PF_HandleSuite1.
// handle_callbacks checks the pointers before it returns the table, so prefer it to reading utils
// directly.
struct PF_UtilCallbacks {
    PF_Handle (*host_new_handle)(uint64_t size);
    void* (*host_lock_handle)(PF_Handle h);
    void (*host_unlock_handle)(PF_Handle h);
    void (*host_dispose_handle)(PF_Handle h);
    uint64_t (*host_get_handle_size)(PF_Handle h);
    PF_Err (*ansi_sprintf)(char* buffer, const char* format, ...);
};

// Entry point to all the suites below. Each successful acquire needs a release with the same name
// and version, which SuiteRef does in its destructor.
struct SPBasicSuite {
    int32_t (*AcquireSuite)(const char* name, int32_t version, const void** suite);
    int32_t (*ReleaseSuite)(const char* name, int32_t version);
};

// Much of this record is pointers into host memory. Copying it, as into g_cached_in_data, copies
// the pointers and not what they refer to, so a copy does not extend the life of the effect
// reference or the sequence data.
struct PF_InData {
    PF_InteractCallbacks inter;
    // May be null; handle_callbacks tests it.
    PF_UtilCallbacks* utils;
    PF_ProgPtr effect_ref;
    // Four-character code of the running application, compared with kApplIdPremiere to leave out
    // services that After Effects alone provides.
    int32_t appl_id;
    // Counted in units of time_scale, as are time_step and total_time. The adapter reads a scale
    // of 0 as 1.
    int32_t current_time;
    int32_t time_step;
    int32_t total_time;
    uint32_t time_scale;
    int32_t width;
    int32_t height;
    PF_Rect extent_hint;
    int32_t output_origin_x;
    int32_t output_origin_y;
    // Fraction of full resolution per axis. At 1/2, a distance of 100 full-size pixels covers 50
    // pixels of the buffer, so sizes given in pixels must be scaled by it.
    PF_RationalScale downsample_x;
    PF_RationalScale downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    void* sequence_data;
    SPBasicSuite* pica_basicP;
    int32_t pre_effect_source_origin_x;
    int32_t pre_effect_source_origin_y;
};

// What a command reports back. The two flag words are separate bit spaces, so a kOutFlag2 constant
// stored in out_flags switches on an unrelated feature and the compiler does not notice.
struct PF_OutData {
    uint32_t my_version;
    // The count includes the input layer at index 0, so an effect that adds 10 parameters reports
    // 11.
    int32_t num_params;
    int32_t out_flags;
    int32_t out_flags2;
    // Holds 255 bytes of text and a terminator, so long messages must be cut.
    char return_msg[256];
    void* sequence_data;
};

// Registration: the host hands this callback to PluginDataEntryFunction2.
typedef PF_Err (*PF_PluginDataCB2)(PF_PluginDataPtr ptr, const char* name, const char* match_name,
                                   const char* category, const char* entry_point_name, int32_t kind,
                                   int32_t api_major, int32_t api_minor, int32_t reserved_info,
                                   const char* support_url);

// ---- extra records --------------------------------------------------------

struct PF_UserChangedParamExtra {
    // A host index: it counts the input layer and the branding rows. With four rows the effect's
    // first parameter is 5; param_at_host_index does the conversion.
    int32_t param_index;
};

// The value of PF_EventExtra::e_type, which also decides which member of PF_EventUnion holds data.
// The number 8 is unassigned here and is not to be reused.
enum {
    PF_Event_NEW_CONTEXT = 0,
    PF_Event_ACTIVATE = 1,
    PF_Event_DO_CLICK = 2,
    PF_Event_DRAG = 3,
    PF_Event_DRAW = 4,
    PF_Event_DEACTIVATE = 5,
    PF_Event_CLOSE_CONTEXT = 6,
    PF_Event_IDLE = 7,
    PF_Event_ADJUST_CURSOR = 9,
    PF_Event_KEYDOWN = 10,
    PF_Event_MOUSE_EXITED = 11,
};

// Window kinds as plain numbers, not bits; compare them with == and use the PF_CustomEFlag_ values
// for masks.
enum { PF_Window_COMP = 0, PF_Window_LAYER = 1, PF_Window_EFFECT = 2 };
enum { PF_EA_NONE = 0, PF_EA_PARAM_TITLE = 1, PF_EA_CONTROL = 2 };
// Bits for evt_out_flags. HANDLED_EVENT with UPDATE_NOW is 5, and a handler should OR them so that
// one does not erase another.
enum { PF_EO_HANDLED_EVENT = 1, PF_EO_ALWAYS_UPDATE = 2, PF_EO_UPDATE_NOW = 4 };
enum { PF_Cursor_NONE = 0, PF_Cursor_CROSSHAIRS = 8 };
// Bits of the modifiers fields. Test with &, since several keys can be held at once: the command
// or control key with shift gives 0x300.
enum { PF_Mod_CMD_CTRL_KEY = 0x100, PF_Mod_SHIFT_KEY = 0x200, PF_Mod_OPT_ALT_KEY = 0x800 };
enum { PF_SuiteTool_HAND = 7 };

// Horizontal comes first. These are whole pixels, unlike PF_FixedPoint.
struct PF_Point {
    int32_t h, v;
};

// The form the coordinate callbacks expect. A whole pixel position must be multiplied by 65536
// first, so 12 becomes 786432; without that it would be read as nearly 0.
struct PF_FixedPoint {
    PF_Fixed x, y;
};

struct PF_ContextRecord {
    int32_t w_type;
};
// A single pointer, unlike PF_Handle, so w_type is read with one dereference.
typedef PF_ContextRecord* PF_ContextH;

struct PF_DoClickEventInfo {
    uint32_t when;
    PF_Point screen_point;
    int32_t num_clicks;
    int32_t modifiers;
    // Set by the handler of a click to ask for the drag events that follow; without it the gesture
    // ends at the click.
    uint8_t send_drag;
    // Non-zero on the final event of a drag, which makes it the place to commit the result and
    // drop temporary state.
    uint8_t last_time;
};

struct PF_KeyDownEvent {
    uint32_t when;
    PF_Point screen_point;
    int32_t key_code;
    int32_t modifiers;
};

struct PF_AdjustCursorEventInfo {
    PF_Point screen_point;
    int32_t modifiers;
    // Output: the handler stores a PF_Cursor_ value here, while the other fields are input.
    int32_t set_cursor;
};

// Click and drag share one record type, but the members overlap. Read the one that
// PF_EventExtra::e_type names, as a key event's fields do not line up with a click's.
union PF_EventUnion {
    PF_DoClickEventInfo do_click;
    PF_DoClickEventInfo drag;
    PF_KeyDownEvent key_down;
    PF_AdjustCursorEventInfo adjust_cursor;
};

// Says which parameter's control the event belongs to. area tells the title from the control, and
// current_frame is the rectangle to draw in or test clicks against.
struct PF_EffectWindowInfo {
    int32_t index;
    int32_t area;
    PF_Rect current_frame;
};

// Both functions change the point in place, so keep a copy if the original is still needed. refcon
// has to be passed back unchanged as the first argument.
struct PF_EventCallbacks {
    void* refcon;
    PF_Err (*source_to_frame)(void* refcon, PF_FixedPoint* point);
    PF_Err (*frame_to_source)(void* refcon, PF_FixedPoint* point);
};

// Everything one interface event carries. e_type selects the member of u, and evt_out_flags is the
// field that carries the handler's answer back.
struct PF_EventExtra {
    PF_ContextH contextH;
    int32_t e_type;
    PF_EventUnion u;
    PF_EffectWindowInfo effect_win;
    PF_EventCallbacks cbs;
    int32_t evt_out_flags;
};

// The value of which_function, selecting the member of PF_ArbParamsExtra::u. PRINT_SIZE_FUNC has
// no member there, so its handling must not read the union.
enum {
    PF_Arbitrary_NEW_FUNC = 0,
    PF_Arbitrary_DISPOSE_FUNC = 1,
    PF_Arbitrary_COPY_FUNC = 2,
    PF_Arbitrary_FLAT_SIZE_FUNC = 3,
    PF_Arbitrary_FLATTEN_FUNC = 4,
    PF_Arbitrary_UNFLATTEN_FUNC = 5,
    PF_Arbitrary_INTERP_FUNC = 6,
    PF_Arbitrary_COMPARE_FUNC = 7,
    PF_Arbitrary_PRINT_SIZE_FUNC = 8,
};

// Not a boolean: equal is 0 and different is 3. Writing a C++ comparison result straight into
// compareP would give neither meaning.
enum {
    PF_ArbCompare_EQUAL = 0,
    PF_ArbCompare_NOT_EQUAL = 3,
};

// One request about a block of arbitrary data. Fields that are pointers to a handle are outputs,
// while plain handles are inputs that still belong to the host, apart from the one passed for
// disposal.
struct PF_ArbParamsExtra {
    int32_t which_function;
    int16_t id;
    void* refconPV;
    union {
        struct { PF_Handle* arbPH; } new_func_params;
        struct { PF_Handle arbH; } dispose_func_params;
        // The copy must be a new block with its own contents. Returning the source handle would
        // make two owners dispose of the same memory.
        struct { PF_Handle src_arbH; PF_Handle* dst_arbPH; } copy_func_params;
        struct { PF_Handle arbH; uint32_t* flat_data_sizePLu; } flat_size_func_params;
        // The buffer belongs to the host and has buf_sizeLu bytes. The size given by the flat-size
        // request and the amount written here must agree, so both should be computed in the same
        // way.
        struct { PF_Handle arbH; uint32_t buf_sizeLu; void* flat_dataPV; } flatten_func_params;
        // The bytes may come from a saved project, so check buf_sizeLu before reading any field
        // from them. The result goes into a new handle.
        struct { uint32_t buf_sizeLu; const void* flat_dataPV; PF_Handle* arbPH; } unflatten_func_params;
        // tF runs from the left key to the right one: 0 gives the left block and 1 the right. The
        // result is a new block, and neither input is to be changed.
        struct { PF_Handle left_arbH; PF_Handle right_arbH; double tF; PF_Handle* interpPH; } interp_func_params;
        struct { PF_Handle a_arbH; PF_Handle b_arbH; int32_t* compareP; } compare_func_params;
    } u;
};

// ---- smart pre-render and render -----------------------------------------

struct PF_RenderRequest {
    // The area wanted, in pixels at the current downsampling. It need not cover the whole layer.
    PF_Rect rect;
    int32_t field;
    int32_t channel_mask;
    uint8_t preserve_rgb_of_zero_alpha;
};

// Bits, with all four channels making 15. Alpha is the lowest bit, following the ARGB order of the
// pixels.
enum {
    PF_ChannelMask_ALPHA = 1,
    PF_ChannelMask_RED = 2,
    PF_ChannelMask_GREEN = 4,
    PF_ChannelMask_BLUE = 8,
};

// result_rect is what this checkout will deliver and max_result_rect the most the layer could
// deliver. An empty result_rect means there are no pixels to read.
struct PF_CheckoutResult {
    PF_Rect result_rect;
    PF_Rect max_result_rect;
    PF_RationalScale par;
    int32_t solid;
    int32_t ref_width;
    int32_t ref_height;
};

struct PF_PreRenderInput {
    PF_RenderRequest output_request;
    int16_t bitdepth;
};

// The pre-render answer. pre_render_data reaches the render call through PF_SmartRenderInput, and
// the host frees it through the delete function, so it must not point to the stack or be freed
// elsewhere as well.
struct PF_PreRenderOutput {
    PF_Rect result_rect;
    PF_Rect max_result_rect;
    uint8_t solid;
    int16_t flags;
    void* pre_render_data;
    void (*delete_pre_render_data_func)(void* data);
};

// Bits for PF_PreRenderOutput::flags. The GPU bit has to be set for a frame before the host will
// consider rendering that frame on the GPU.
enum {
    PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 1,
    PF_RenderOutputFlag_GPU_RENDER_POSSIBLE = 2,
};

struct PF_PreRenderCallbacks {
    // checkout_id is chosen by the effect and used again in checkout_layer_pixels. Each checkout
    // within a frame needs its own number, for instance when one layer is read at two times.
    PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, int32_t index, int32_t checkout_id,
                             const PF_RenderRequest* request, int32_t what_time, int32_t time_step,
                             uint32_t time_scale, PF_CheckoutResult* result);
    // Adds bytes to the key under which the host caches the frame. State that affects the picture
    // but is not a parameter belongs here, or a stale frame may be reused. Padding bytes in a
    // buffer would make equal states look different.
    PF_Err (*GuidMixInPtr)(PF_ProgPtr effect_ref, uint32_t buf_size, const void* buf);
};

struct PF_PreRenderExtra {
    PF_PreRenderInput* input;
    PF_PreRenderOutput* output;
    PF_PreRenderCallbacks* cb;
};

// Input to the render step. pre_render_data is the pointer stored during pre-render, and bitdepth
// is bits per channel.
struct PF_SmartRenderInput {
    PF_RenderRequest output_request;
    int16_t bitdepth;
    void* pre_render_data;
    int32_t what_gpu;
    uint32_t device_index;
};

struct PF_SmartRenderCallbacks {
    // The world belongs to the host and is valid until the checkin with the same checkout_id, so
    // no pixel pointer may be kept beyond that.
    PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, int32_t checkout_id, PF_EffectWorld** pixels);
    PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, int32_t checkout_id);
    // Has no matching checkin in this table, unlike the layer pixels.
    PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
    PF_SmartRenderInput* input;
    PF_SmartRenderCallbacks* cb;
};

// ---- AEGP suites (only the functions the adapter calls) --------------------

typedef int32_t AEGP_PluginID;
// The handle types point to structs that are not defined here, so the compiler rejects a layer
// passed as an effect and nothing can look inside them.
typedef struct AEGP_LayerOpaque* AEGP_LayerH;
typedef struct AEGP_EffectRefOpaque* AEGP_EffectRefH;
typedef struct AEGP_StreamRefOpaque* AEGP_StreamRefH;
typedef struct AEGP_ItemOpaque* AEGP_ItemH;
typedef struct AEGP_CompOpaque* AEGP_CompH;
typedef struct AEGP_AddKeyframesInfoOpaque* AEGP_AddKeyframesInfoH;
// Refcons are untyped: the receiver has to cast back to exactly the type that was registered.
typedef void* AEGP_GlobalRefcon;
typedef void* AEGP_IdleRefcon;
// S_EffectIdleHook has this signature. max_sleep is passed by pointer, so the hook can shorten the
// wait until its next call.
typedef PF_Err (*AEGP_IdleHook)(AEGP_GlobalRefcon global_refcon, AEGP_IdleRefcon refcon, int32_t* max_sleep);

// Says which clock an A_Time is measured on. The two differ as soon as a layer is shifted or
// stretched: a layer starting at 2 s has layer time 1 s at composition time 3 s.
enum { AEGP_LTimeMode_LayerTime = 0, AEGP_LTimeMode_CompTime = 1 };
enum { AEGP_DynStreamFlag_HIDDEN = 2 };
enum { AEGP_ItemType_FOOTAGE = 4 };

// Alpha comes first, so a brace initialiser lists alpha, red, green, blue. Channels are doubles
// with 1.0 as full scale.
struct AEGP_ColorVal {
    double alpha, red, green, blue;
};

// A value read from a stream or to be written to one. The union carries no tag; the stream's type
// decides which member counts. After a read, handles inside it stay valid until
// AEGP_DisposeStreamValue.
struct AEGP_StreamValue2 {
    // Must name the target stream before a write, which ParamStream::write and add_key_now take
    // care of.
    AEGP_StreamRefH streamH;
    union {
        double one_d;
        struct { double x, y; } two_d;
        struct { double x, y, z; } three_d;
        AEGP_ColorVal color;
        PF_Handle arbH;
        int32_t layer_id;
        struct AEGP_MaskOutlineOpaque* mask;
        struct AEGP_MarkerOpaque* markerP;
    } val;
};

typedef struct AEGP_MaskOutlineOpaque* AEGP_MaskOutlineValH;
typedef struct AEGP_MarkerOpaque* AEGP_MarkerValP;
typedef struct AEGP_MaskRefOpaque* AEGP_MaskRefH;
typedef struct AEGP_TextOutlinesOpaque* AEGP_TextOutlinesH;
typedef struct PF_PathOutlineOpaque* PF_PathOutlinePtr;
typedef struct AEGP_InstalledEffectOpaque* AEGP_InstalledEffectKey;

// Matrices are row-major with points as row vectors (translation in row 3).
struct A_Matrix4 {
    // With points as rows, x' is x*m[0][0] + y*m[1][0] + z*m[2][0] + m[3][0]. An identity matrix
    // with 5 in mat[3][0] moves (1, 2, 3) to (6, 2, 3). To apply A and then B, multiply A * B in
    // that order.
    double mat[4][4];
};

// Same six fields as PF_PathVertex, but a distinct type, because mask outlines and text paths come
// from different suites. Code shared by both has to convert or be a template.
struct AEGP_MaskVertex {
    double x, y;
    double tan_in_x, tan_in_y;
    double tan_out_x, tan_out_y;
};

struct PF_PathVertex {
    double x, y;
    double tan_in_x, tan_in_y;
    double tan_out_x, tan_out_y;
};

// Selectors for the which argument of AEGP_GetNewLayerStream. They are not contiguous, so do not
// loop over the range.
enum {
    AEGP_LayerStream_ANCHORPOINT = 0,
    AEGP_LayerStream_POSITION = 1,
    AEGP_LayerStream_SCALE = 2,
    AEGP_LayerStream_ROTATE_Z = 3,
    AEGP_LayerStream_OPACITY = 4,
    AEGP_LayerStream_MARKER = 6,
    AEGP_LayerStream_ROTATE_X = 8,
    AEGP_LayerStream_ROTATE_Y = 9,
    AEGP_LayerStream_ORIENTATION = 10,
    AEGP_LayerStream_ZOOM = 11,
    AEGP_LayerStream_LIGHT_INTENSITY = 16,
    AEGP_LayerStream_LIGHT_COLOR = 17,
    AEGP_LayerStream_CONE_ANGLE = 18,
    AEGP_LayerStream_CONE_FEATHER = 19,
    AEGP_LayerStream_CASTS_SHADOWS = 28,
    AEGP_LayerStream_LIGHT_FALLOFF_TYPE = 40,
    AEGP_LayerStream_LIGHT_FALLOFF_RADIUS = 41,
    AEGP_LayerStream_LIGHT_FALLOFF_DISTANCE = 42,
};

// Selectors for AEGP_GetNewMaskStream, in a number range apart from the layer streams.
enum {
    AEGP_MaskStream_OUTLINE = 400,
    AEGP_MaskStream_OPACITY = 401,
    AEGP_MaskStream_FEATHER = 402,
    AEGP_MaskStream_EXPANSION = 403,
};

// Maps a stream to its union member: both ThreeD kinds use three_d, both TwoD kinds two_d, OneD
// one_d, COLOR color, ARB arbH and LAYER_ID layer_id. Spatial and plain kinds store values alike.
enum {
    AEGP_StreamType_ThreeD_SPATIAL = 1,
    AEGP_StreamType_ThreeD = 2,
    AEGP_StreamType_TwoD_SPATIAL = 3,
    AEGP_StreamType_TwoD = 4,
    AEGP_StreamType_OneD = 5,
    AEGP_StreamType_COLOR = 6,
    AEGP_StreamType_ARB = 7,
    AEGP_StreamType_LAYER_ID = 9,
};

// Check this before using the camera, light or text suites on a layer. The number 4 is not
// declared here, so a switch needs a default case.
enum {
    AEGP_ObjectType_AV = 0,
    AEGP_ObjectType_LIGHT = 1,
    AEGP_ObjectType_CAMERA = 2,
    AEGP_ObjectType_TEXT = 3,
    AEGP_ObjectType_3D_MODEL = 5,
};

enum { AEGP_LightType_PARALLEL = 0, AEGP_LightType_SPOT = 1, AEGP_LightType_POINT = 2, AEGP_LightType_AMBIENT = 3 };
enum { AEGP_CameraType_PERSPECTIVE = 0, AEGP_CameraType_ORTHOGRAPHIC = 1 };
// Bits within one flag word, passed one at a time to AEGP_SetLayerFlag.
enum { AEGP_LayerFlag_LAYER_IS_3D = 0x800, AEGP_LayerFlag_LOOK_AT_POI = 0x2000 };
enum { AEGP_EffectFlags_ACTIVE = 1 };
enum { AEGP_MarkerString_COMMENT = 1 };

// Memory from the AEGP side, reached through AEGP_MemorySuite1. It is a different kind from
// PF_Handle, and the functions of the two must not be mixed.
typedef struct AEGP_MemHandleOpaque* AEGP_MemHandle;

// SuiteRef casts the host's function table to a struct like this one, so position and not name
// decides which function runs. Keep the order of the members as it is in all suite structs;
// inserting or removing one shifts the rest.
struct AEGP_UtilitySuite6 {
    PF_Err (*AEGP_RegisterWithAEGP)(AEGP_GlobalRefcon refcon, const char* name, AEGP_PluginID* id);
    // Each start needs one end. Edits made between the two are undone together under the given
    // name.
    PF_Err (*AEGP_StartUndoGroup)(const char* name);
    PF_Err (*AEGP_EndUndoGroup)();
    // Both result and error are handles that the caller must free through the memory suite when
    // they are set.
    PF_Err (*AEGP_ExecuteScript)(AEGP_PluginID id, const char* script, uint8_t platform_encoding,
                                 AEGP_MemHandle* result, AEGP_MemHandle* error);
};

struct AEGP_RegisterSuite5 {
    PF_Err (*AEGP_RegisterIdleHook)(AEGP_PluginID id, AEGP_IdleHook hook, AEGP_IdleRefcon refcon);
};

struct AEGP_PFInterfaceSuite1 {
    // The layer handle needs no dispose call, in contrast to the next function, whose effect
    // reference goes back through AEGP_DisposeEffect.
    PF_Err (*AEGP_GetEffectLayer)(PF_ProgPtr effect_ref, AEGP_LayerH* layer);
    PF_Err (*AEGP_GetNewEffectForEffect)(AEGP_PluginID id, PF_ProgPtr effect_ref, AEGP_EffectRefH* effect);
    // Turns the effect's own time, as in PF_InData, into composition time, which the camera
    // functions below expect.
    PF_Err (*AEGP_ConvertEffectToCompTime)(PF_ProgPtr effect_ref, int32_t what_time, uint32_t time_scale,
                                           A_Time* comp_time);
    PF_Err (*AEGP_GetEffectCamera)(PF_ProgPtr effect_ref, const A_Time* comp_time, AEGP_LayerH* camera);
    PF_Err (*AEGP_GetEffectCameraMatrix)(PF_ProgPtr effect_ref, const A_Time* comp_time, A_Matrix4* matrix,
                                         double* dist_to_image_plane, int16_t* plane_width, int16_t* plane_height);
};

struct AEGP_EffectSuite4 {
    PF_Err (*AEGP_DisposeEffect)(AEGP_EffectRefH effect);
    PF_Err (*AEGP_GetLayerNumEffects)(AEGP_LayerH layer, int32_t* count);
    // Indexes run from 0 to count - 1. Each reference obtained has to be disposed of, including in
    // loops that skip the effect.
    PF_Err (*AEGP_GetLayerEffectByIndex)(AEGP_PluginID id, AEGP_LayerH layer, int32_t index, AEGP_EffectRefH* effect);
    // First of two steps to a name: the key found here is then given to AEGP_GetEffectMatchName.
    // The match name identifies the kind of effect, even after the user renames an instance.
    PF_Err (*AEGP_GetInstalledKeyFromLayerEffect)(AEGP_EffectRefH effect, AEGP_InstalledEffectKey* key);
    PF_Err (*AEGP_GetEffectMatchName)(AEGP_InstalledEffectKey key, char* name);  // room for 49 bytes
    PF_Err (*AEGP_GetEffectFlags)(AEGP_EffectRefH effect, int32_t* flags);
    PF_Err (*AEGP_GetEffectParamUnionByIndex)(AEGP_PluginID id, AEGP_EffectRefH effect, int32_t index,
                                              int32_t* param_type, PF_ParamDefUnion* value);
};

// Access to parameter, layer and mask properties. Functions with New in their name hand out
// something that must be disposed of: streams through AEGP_DisposeStream, values through
// AEGP_DisposeStreamValue.
struct AEGP_StreamSuite5 {
    PF_Err (*AEGP_GetNewEffectStreamByIndex)(AEGP_PluginID id, AEGP_EffectRefH effect, int32_t index,
                                             AEGP_StreamRefH* stream);
    PF_Err (*AEGP_DisposeStream)(AEGP_StreamRefH stream);
    PF_Err (*AEGP_GetNewStreamValue)(AEGP_PluginID id, AEGP_StreamRefH stream, int32_t time_mode,
                                     const A_Time* time, uint8_t pre_expression, AEGP_StreamValue2* value);
    PF_Err (*AEGP_DisposeStreamValue)(AEGP_StreamValue2* value);
    // Sets a constant value. For a stream that already has keys, the keyframe suite is the route,
    // as set_effect_param_point2d_at_time shows.
    PF_Err (*AEGP_SetStreamValue)(AEGP_PluginID id, AEGP_StreamRefH stream, AEGP_StreamValue2* value);
    PF_Err (*AEGP_GetNewLayerStream)(AEGP_PluginID id, AEGP_LayerH layer, int32_t which, AEGP_StreamRefH* stream);
    PF_Err (*AEGP_GetNewMaskStream)(AEGP_PluginID id, AEGP_MaskRefH mask, int32_t which, AEGP_StreamRefH* stream);
    PF_Err (*AEGP_SetExpressionState)(AEGP_PluginID id, AEGP_StreamRefH stream, uint8_t enabled);
    // The text is UTF-16 ending in a 0 unit, which is what ae_utf8_to_utf16 produces.
    PF_Err (*AEGP_SetExpression)(AEGP_PluginID id, AEGP_StreamRefH stream, const uint16_t* expression);
    PF_Err (*AEGP_GetEffectNumParamStreams)(AEGP_EffectRefH effect, int32_t* count);
    PF_Err (*AEGP_GetStreamType)(AEGP_StreamRefH stream, int32_t* type);
};

struct AEGP_KeyframeSuite4 {
    PF_Err (*AEGP_GetStreamNumKFs)(AEGP_StreamRefH stream, int32_t* count);
    PF_Err (*AEGP_GetKeyframeTime)(AEGP_StreamRefH stream, int32_t index, int32_t time_mode, A_Time* time);
    // Removing a key moves the later ones down by one, so delete from the last index to the first
    // when clearing a stream.
    PF_Err (*AEGP_DeleteKeyframe)(AEGP_StreamRefH stream, int32_t index);
    // Opens a batch: start, add a time, set its value, end. The index from AEGP_AddKeyframes
    // belongs to this batch and is not an index into the stream.
    PF_Err (*AEGP_StartAddKeyframes)(AEGP_StreamRefH stream, AEGP_AddKeyframesInfoH* info);
    PF_Err (*AEGP_AddKeyframes)(AEGP_AddKeyframesInfoH info, int32_t time_mode, const A_Time* time,
                                int32_t* index);
    PF_Err (*AEGP_SetAddKeyframe)(AEGP_AddKeyframesInfoH info, int32_t index, const AEGP_StreamValue2* value);
    PF_Err (*AEGP_EndAddKeyframes)(uint8_t add, AEGP_AddKeyframesInfoH info);
    // The route without a batch. The returned index refers to the stream itself and goes to
    // AEGP_SetKeyframeValue.
    PF_Err (*AEGP_InsertKeyframe)(AEGP_StreamRefH stream, int32_t time_mode, const A_Time* time, int32_t* index);
    PF_Err (*AEGP_SetKeyframeValue)(AEGP_StreamRefH stream, int32_t index, const AEGP_StreamValue2* value);
    PF_Err (*AEGP_GetNewKeyframeValue)(AEGP_PluginID id, AEGP_StreamRefH stream, int32_t index,
                                       AEGP_StreamValue2* value);
};

struct AEGP_DynamicStreamSuite4 {
    PF_Err (*AEGP_GetDynamicStreamFlags)(AEGP_StreamRefH stream, uint32_t* flags);
    // Changes one flag, such as AEGP_DynStreamFlag_HIDDEN, and leaves the others alone. undoable
    // decides whether the change joins the user's undo history.
    PF_Err (*AEGP_SetDynamicStreamFlag)(AEGP_StreamRefH stream, uint32_t flag, uint8_t undoable, uint8_t set);
};

struct AEGP_LayerSuite8 {
    PF_Err (*AEGP_GetLayerDuration)(AEGP_LayerH layer, int32_t time_mode, A_Time* duration);
    PF_Err (*AEGP_GetLayerInPoint)(AEGP_LayerH layer, int32_t time_mode, A_Time* in_point);
    PF_Err (*AEGP_GetLayerSourceItem)(AEGP_LayerH layer, AEGP_ItemH* item);
    PF_Err (*AEGP_GetLayerParentComp)(AEGP_LayerH layer, AEGP_CompH* comp);
    PF_Err (*AEGP_ConvertCompToLayerTime)(AEGP_LayerH layer, const A_Time* comp_time, A_Time* layer_time);
    // The id stays with a layer when the stack is reordered, while an index from
    // AEGP_GetLayerIndex does not. Store ids, not indexes.
    PF_Err (*AEGP_GetLayerFromLayerID)(AEGP_CompH comp, int32_t id, AEGP_LayerH* layer);
    PF_Err (*AEGP_GetLayerToWorldXform)(AEGP_LayerH layer, const A_Time* comp_time, A_Matrix4* xform);
    PF_Err (*AEGP_GetCompNumLayers)(AEGP_CompH comp, int32_t* count);
    PF_Err (*AEGP_GetCompLayerByIndex)(AEGP_CompH comp, int32_t index, AEGP_LayerH* layer);
    PF_Err (*AEGP_GetLayerObjectType)(AEGP_LayerH layer, int32_t* type);
    PF_Err (*AEGP_IsLayer3D)(AEGP_LayerH layer, uint8_t* is_3d);
    PF_Err (*AEGP_IsVideoActive)(AEGP_LayerH layer, int32_t time_mode, const A_Time* time, uint8_t* active);
    PF_Err (*AEGP_GetLayerID)(AEGP_LayerH layer, int32_t* id);
    // Hands out two memory handles. Free both, even when just one name is wanted.
    PF_Err (*AEGP_GetLayerName)(AEGP_PluginID id, AEGP_LayerH layer, AEGP_MemHandle* layer_name,
                                AEGP_MemHandle* source_name);
    PF_Err (*AEGP_GetLayerIndex)(AEGP_LayerH layer, int32_t* index);
    PF_Err (*AEGP_SetLayerFlag)(AEGP_LayerH layer, int32_t flag, uint8_t value);
    // The layer whose matte this layer uses; null when it uses none.
    PF_Err (*AEGP_GetTrackMatteLayer)(AEGP_LayerH layer, AEGP_LayerH* matte);
};

struct AEGP_ItemSuite9 {
    PF_Err (*AEGP_GetItemPixelAspectRatio)(AEGP_ItemH item, A_Ratio* par);
    PF_Err (*AEGP_GetItemDimensions)(AEGP_ItemH item, int32_t* width, int32_t* height);
    PF_Err (*AEGP_GetItemCurrentTime)(AEGP_ItemH item, A_Time* time);
    PF_Err (*AEGP_GetItemType)(AEGP_ItemH item, int32_t* type);
    PF_Err (*AEGP_GetItemName)(AEGP_PluginID id, AEGP_ItemH item, AEGP_MemHandle* name);
};

struct A_FloatPoint {
    double x, y;
};

struct AEGP_CompSuite11 {
    PF_Err (*AEGP_GetItemFromComp)(AEGP_CompH comp, AEGP_ItemH* item);
    // The creation functions take a name in UTF-16 ending in a 0 unit and return the new layer
    // through the last argument. They change the project, so they belong inside an undo group.
    PF_Err (*AEGP_CreateNullInComp)(const uint16_t* name, AEGP_CompH comp, const A_Time* duration, AEGP_LayerH* layer);
    PF_Err (*AEGP_CreateCameraInComp)(const uint16_t* name, A_FloatPoint center, AEGP_CompH comp, AEGP_LayerH* layer);
    PF_Err (*AEGP_CreateLightInComp)(const uint16_t* name, A_FloatPoint center, AEGP_CompH comp, AEGP_LayerH* layer);
    PF_Err (*AEGP_CreateSolidInComp)(const uint16_t* name, int32_t width, int32_t height, const AEGP_ColorVal* color,
                                     AEGP_CompH comp, const A_Time* duration, AEGP_LayerH* layer);
};

struct AEGP_CameraSuite2 {
    PF_Err (*AEGP_GetCameraType)(AEGP_LayerH camera, int32_t* type);
};

struct AEGP_LightSuite3 {
    PF_Err (*AEGP_GetLightType)(AEGP_LayerH light, int32_t* type);
    PF_Err (*AEGP_SetLightType)(AEGP_LayerH light, int32_t type);
};

struct AEGP_MarkerSuite3 {
    // A marker made here belongs to the caller until AEGP_DisposeMarker, also after its text has
    // been set.
    PF_Err (*AEGP_NewMarker)(AEGP_MarkerValP* marker);
    PF_Err (*AEGP_DisposeMarker)(AEGP_MarkerValP marker);
    // The length is passed separately, so do not count the final 0 unit that ae_utf8_to_utf16
    // adds.
    PF_Err (*AEGP_SetMarkerString)(AEGP_MarkerValP marker, int32_t which, const uint16_t* text, int32_t length);
    PF_Err (*AEGP_GetMarkerString)(AEGP_PluginID id, AEGP_MarkerValP marker, int32_t which, AEGP_MemHandle* text);
};

struct AEGP_LayerMaskSuite6 {
    PF_Err (*AEGP_GetLayerNumMasks)(AEGP_LayerH layer, int32_t* count);
    // Gives a mask reference that must go back through AEGP_DisposeMask, in loops once per index.
    PF_Err (*AEGP_GetLayerMaskByIndex)(AEGP_LayerH layer, int32_t index, AEGP_MaskRefH* mask);
    PF_Err (*AEGP_DisposeMask)(AEGP_MaskRefH mask);
    PF_Err (*AEGP_GetMaskInvert)(AEGP_MaskRefH mask, uint8_t* inverted);
    PF_Err (*AEGP_GetMaskMode)(AEGP_MaskRefH mask, int32_t* mode);
};

// Works on the outline held in the mask member of a stream value, so finish reading vertices
// before that value is disposed of.
struct AEGP_MaskOutlineSuite3 {
    PF_Err (*AEGP_IsMaskOutlineOpen)(AEGP_MaskOutlineValH outline, uint8_t* open);
    PF_Err (*AEGP_GetMaskOutlineNumSegments)(AEGP_MaskOutlineValH outline, int32_t* segments);
    PF_Err (*AEGP_GetMaskOutlineVertexInfo)(AEGP_MaskOutlineValH outline, int32_t index, AEGP_MaskVertex* vertex);
};

struct AEGP_TextLayerSuite1 {
    // The outlines own the paths that AEGP_GetIndexedTextOutline returns. Read the paths through
    // PF_PathDataSuite1 before disposing of the outlines.
    PF_Err (*AEGP_GetNewTextOutlines)(AEGP_LayerH layer, const A_Time* time, AEGP_TextOutlinesH* outlines);
    PF_Err (*AEGP_DisposeTextOutlines)(AEGP_TextOutlinesH outlines);
    PF_Err (*AEGP_GetNumTextOutlines)(AEGP_TextOutlinesH outlines, int32_t* count);
    PF_Err (*AEGP_GetIndexedTextOutline)(AEGP_TextOutlinesH outlines, int32_t index, PF_PathOutlinePtr* path);
};

struct PF_PathDataSuite1 {
    PF_Err (*PF_PathIsOpen)(PF_ProgPtr effect_ref, PF_PathOutlinePtr path, uint8_t* open);
    PF_Err (*PF_PathNumSegments)(PF_ProgPtr effect_ref, PF_PathOutlinePtr path, int32_t* segments);
    PF_Err (*PF_PathVertexInfo)(PF_ProgPtr effect_ref, PF_PathOutlinePtr path, int32_t index, PF_PathVertex* vertex);
};

// The same five functions as at the start of PF_UtilCallbacks, but acquired as a suite. They
// return values and no error code, so failure shows as a null pointer.
struct PF_HandleSuite1 {
    PF_Handle (*host_new_handle)(uint64_t size);
    void* (*host_lock_handle)(PF_Handle h);
    void (*host_unlock_handle)(PF_Handle h);
    void (*host_dispose_handle)(PF_Handle h);
    uint64_t (*host_get_handle_size)(PF_Handle h);
};

typedef struct AEGP_LayerRenderOptionsOpaque* AEGP_LayerRenderOptionsH;
typedef struct AEGP_FrameReceiptOpaque* AEGP_FrameReceiptH;
typedef struct AEGP_WorldOpaque* AEGP_WorldH;
typedef struct AEGP_FootageOpaque* AEGP_FootageH;
// Codes, not bit counts: 8-bit worlds are 2 and float worlds 4. PF_LayerDef::depth holds the real
// number of bits.
enum { AEGP_WorldType_8 = 2, AEGP_WorldType_32 = 4 };

// Settings for rendering a layer outside the normal frame. Create them, set time, type and
// downsampling, render, then dispose; the settings must be in place before the render call.
struct AEGP_LayerRenderOptionsSuite1 {
    PF_Err (*AEGP_NewFromUpstreamOfEffect)(AEGP_PluginID id, AEGP_EffectRefH effect, AEGP_LayerRenderOptionsH* opts);
    PF_Err (*AEGP_SetTime)(AEGP_LayerRenderOptionsH opts, A_Time time);
    PF_Err (*AEGP_SetWorldType)(AEGP_LayerRenderOptionsH opts, int32_t type);
    PF_Err (*AEGP_SetDownsampleFactor)(AEGP_LayerRenderOptionsH opts, int16_t x, int16_t y);
    PF_Err (*AEGP_Dispose)(AEGP_LayerRenderOptionsH opts);
    PF_Err (*AEGP_NewFromLayer)(AEGP_PluginID id, AEGP_LayerH layer, AEGP_LayerRenderOptionsH* opts);
};

struct AEGP_RenderSuite4 {
    // The receipt keeps the rendered frame alive. The world and its pixel addresses come from it,
    // so copy what is needed before AEGP_CheckinFrame.
    PF_Err (*AEGP_RenderAndCheckoutLayerFrame)(AEGP_LayerRenderOptionsH opts, void* cancel_fn, void* cancel_refcon,
                                               AEGP_FrameReceiptH* receipt);
    PF_Err (*AEGP_GetReceiptWorld)(AEGP_FrameReceiptH receipt, AEGP_WorldH* world);
    PF_Err (*AEGP_CheckinFrame)(AEGP_FrameReceiptH receipt);
};

struct AEGP_WorldSuite3 {
    PF_Err (*AEGP_GetSize)(AEGP_WorldH world, int32_t* width, int32_t* height);
    // The row step is in bytes, while the base address is typed. Convert the pointer to bytes
    // before adding it, or the step is multiplied by the pixel size.
    PF_Err (*AEGP_GetRowBytes)(AEGP_WorldH world, uint64_t* row_bytes);
    PF_Err (*AEGP_GetBaseAddr8)(AEGP_WorldH world, PF_Pixel** base);
    PF_Err (*AEGP_GetBaseAddr32)(AEGP_WorldH world, float** base);
};

struct AEGP_FootageSuite5 {
    PF_Err (*AEGP_GetMainFootageFromItem)(AEGP_ItemH item, AEGP_FootageH* footage);
    // Gives two numbers: the number of files and the number per frame, since one frame may consist
    // of several files.
    PF_Err (*AEGP_GetFootageNumFiles)(AEGP_FootageH footage, int32_t* num_files, int32_t* files_per_frame);
    PF_Err (*AEGP_GetFootagePath)(AEGP_PluginID id, AEGP_FootageH footage, int32_t frame, int32_t file_index,
                                  AEGP_MemHandle* path);
    // What made the footage: a four-character code, 0 for a missing file.
    PF_Err (*AEGP_GetFootageSignature)(AEGP_FootageH footage, int32_t* signature);
};
enum { AEGP_FootageSignature_NONE = 0, AEGP_FootageSignature_SOLID = 0x536F6C69 /* 'Soli' */ };

// The order is lock, read, unlock, free. Copy the data before unlocking, as the address is no
// longer guaranteed after that.
struct AEGP_MemorySuite1 {
    PF_Err (*AEGP_LockMemHandle)(AEGP_MemHandle mem, void** data);
    PF_Err (*AEGP_UnlockMemHandle)(AEGP_MemHandle mem);
    PF_Err (*AEGP_FreeMemHandle)(AEGP_MemHandle mem);
    PF_Err (*AEGP_GetMemHandleSize)(AEGP_MemHandle mem, uint64_t* size);
};

struct PF_ParamUtilsSuite3 {
    // Updates the look of a control, such as its disabled state, from the definition that is
    // passed. Start from a copy of the current definition, so that fields you do not mean to
    // change keep their contents.
    PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, int32_t index, const PF_ParamDef* def);
};

struct PF_AppProgressDialogOpaque;
typedef PF_AppProgressDialogOpaque* PF_AppProgressDialogP;

struct PF_AppSuite4 {
    // Title and cancel text are UTF-16 ending in a 0 unit. A dialog that was created has to be
    // given to PF_DisposeAppProgressDialog once.
    PF_Err (*PF_CreateNewAppProgressDialog)(const uint16_t* title, const uint16_t* cancel, uint8_t indeterminate,
                                            PF_AppProgressDialogP* dialog);
    // A non-zero result can mean that the user pressed cancel, so it has to be checked and not
    // dropped.
    PF_Err (*PF_AppProgressDialogUpdate)(PF_AppProgressDialogP dialog, int32_t count, int32_t total);
    PF_Err (*PF_DisposeAppProgressDialog)(PF_AppProgressDialogP dialog);
    PF_Err (*PF_InvalidateRect)(PF_ContextH context, const PF_Rect* rect);
};

struct PF_CompositeMode {
    int32_t xfer;
    int32_t rand_seed;
    uint8_t opacity;
    uint8_t rgb_only;
    uint16_t opacitySu;
};

enum { PF_Xfer_BEHIND = 1, PF_Xfer_IN_FRONT = 2 };
constexpr uint32_t PF_PixelFormat_ARGB128 = 0x32336561;

struct PF_WorldSuite2 {
    // Fills in a record supplied by the caller. The same record has to go to PF_DisposeWorld,
    // which frees the pixels but not the record.
    PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, int32_t width, int32_t height, uint8_t clear, uint32_t pixel_format,
                          PF_EffectWorld* world);
    PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
};

struct PF_WorldTransformSuite1 {
    // Blends src into dst at dest_x, dest_y, so dst is both read and written. src_rect limits the
    // part of the source that is used.
    PF_Err (*transfer_rect)(PF_ProgPtr effect_ref, int32_t quality, int32_t flags, int32_t field, const PF_Rect* src_rect,
                            const PF_EffectWorld* src, const PF_CompositeMode* mode, const void* mask, int32_t dest_x,
                            int32_t dest_y, PF_EffectWorld* dst);
};

// device_framework says which GPU interface the untyped pointers belong to. Check it before
// casting any of them.
struct PF_GPUDeviceInfo {
    int32_t device_framework;
    void* platformPV;
    void* devicePV;
    void* contextPV;
    void* command_queuePV;
};

struct PF_GPUDeviceSuite1 {
    PF_Err (*GetDeviceInfo)(PF_ProgPtr effect_ref, uint32_t device_index, PF_GPUDeviceInfo* info);
    // The address is GPU memory: pass it to GPU code and do not read it from the CPU.
    PF_Err (*GetGPUWorldData)(PF_ProgPtr effect_ref, PF_EffectWorld* world, void** pixels);
};

struct PF_GPUDeviceSetupExtra {
    int32_t what_gpu;
    uint32_t device_index;
};

struct PF_HelperSuite1 {
    PF_Err (*PF_GetCurrentTool)(int32_t* tool);
};

// The viewer's drawing suites: one drawing reference per draw event, its
// supplier (pens, brushes, fonts, paths) and surface.
typedef struct DRAWBOT_DrawRefOpaque* DRAWBOT_DrawRef;
typedef struct DRAWBOT_SupplierOpaque* DRAWBOT_SupplierRef;
typedef struct DRAWBOT_SurfaceOpaque* DRAWBOT_SurfaceRef;
typedef struct DRAWBOT_PathOpaque* DRAWBOT_PathRef;
typedef struct DRAWBOT_PenOpaque* DRAWBOT_PenRef;
typedef struct DRAWBOT_BrushOpaque* DRAWBOT_BrushRef;
typedef struct DRAWBOT_FontOpaque* DRAWBOT_FontRef;
// Untyped, so any pen, brush, font or path converts to it for ReleaseObject. The compiler
// therefore cannot catch a wrong object being released.
typedef void* DRAWBOT_ObjectRef;

// Alpha is last here but first in PF_Pixel and AEGP_ColorVal, so assign by field name when
// converting.
struct DRAWBOT_ColorRGBA {
    float red, green, blue, alpha;
};
struct DRAWBOT_PointF32 {
    float x, y;
};
// Stores width and height, not right and bottom. The PF_Rect {10, 20, 110, 70} becomes {10, 20,
// 100, 50}.
struct DRAWBOT_RectF32 {
    float left, top, width, height;
};

enum { kDRAWBOT_TextAlignment_Left = 0 };
enum { kDRAWBOT_TextTruncation_None = 0 };
enum { kDRAWBOT_FillType_EvenOdd = 0 };

struct PF_EffectCustomUISuite1 {
    PF_Err (*PF_GetDrawingReference)(PF_ContextH context, DRAWBOT_DrawRef* draw);
};

struct DRAWBOT_DrawbotSuite1 {
    PF_Err (*GetSupplier)(DRAWBOT_DrawRef draw, DRAWBOT_SupplierRef* supplier);
    PF_Err (*GetSurface)(DRAWBOT_DrawRef draw, DRAWBOT_SurfaceRef* surface);
};

// Makes the drawing objects. Each one created has to be released through ReleaseObject, also when
// a later step of the drawing fails.
struct DRAWBOT_SupplierSuite1 {
    PF_Err (*NewPen)(DRAWBOT_SupplierRef s, const DRAWBOT_ColorRGBA* color, float size, DRAWBOT_PenRef* pen);
    PF_Err (*NewBrush)(DRAWBOT_SupplierRef s, const DRAWBOT_ColorRGBA* color, DRAWBOT_BrushRef* brush);
    // Ask this before creating a font or drawing text, since a supplier may not offer text at all.
    PF_Err (*SupportsText)(DRAWBOT_SupplierRef s, uint8_t* supported);
    PF_Err (*GetDefaultFontSize)(DRAWBOT_SupplierRef s, float* size);
    PF_Err (*NewDefaultFont)(DRAWBOT_SupplierRef s, float size, DRAWBOT_FontRef* font);
    PF_Err (*NewPath)(DRAWBOT_SupplierRef s, DRAWBOT_PathRef* path);
    PF_Err (*ReleaseObject)(DRAWBOT_ObjectRef object);
};

struct DRAWBOT_SurfaceSuite2 {
    PF_Err (*StrokePath)(DRAWBOT_SurfaceRef s, DRAWBOT_PenRef pen, DRAWBOT_PathRef path);
    PF_Err (*FillPath)(DRAWBOT_SurfaceRef s, DRAWBOT_BrushRef brush, DRAWBOT_PathRef path, int32_t fill_type);
    // Expects UTF-16 text ending in a 0 unit. The origin is a point of the surface, not of the
    // layer.
    PF_Err (*DrawString)(DRAWBOT_SurfaceRef s, DRAWBOT_BrushRef brush, DRAWBOT_FontRef font, const uint16_t* text,
                         const DRAWBOT_PointF32* origin, int32_t alignment, int32_t truncation, float truncation_width);
    PF_Err (*GetDeviceScaleFactor)(DRAWBOT_SurfaceRef s, float* scale);
};

// Builds a path step by step: MoveTo starts a figure, LineTo extends it and Close joins its end to
// its start. Nothing appears until the surface strokes or fills the path.
struct DRAWBOT_PathSuite1 {
    PF_Err (*MoveTo)(DRAWBOT_PathRef path, float x, float y);
    PF_Err (*LineTo)(DRAWBOT_PathRef path, float x, float y);
    PF_Err (*AddArc)(DRAWBOT_PathRef path, const DRAWBOT_PointF32* center, float radius, float start_angle,
                     float sweep);
    PF_Err (*AddRect)(DRAWBOT_PathRef path, const DRAWBOT_RectF32* rect);
    PF_Err (*Close)(DRAWBOT_PathRef path);
};

struct PF_AdvItemSuite1 {
    PF_Err (*PF_TouchActiveItem)();
};

struct PF_AdvAppSuite2 {
    PF_Err (*PF_RefreshAllWindows)();
};

}  // extern "C"

namespace hostweave {
namespace ae {

// The value every host call is compared with; all other codes here are non-zero.
constexpr PF_Err kErrNone = 0;
constexpr PF_Err kErrOutOfMemory = 4;
constexpr PF_Err kErrMissingSuite = 13;
constexpr PF_Err kErrInternalStructDamaged = 512;
constexpr PF_Err kErrBadCallbackParam = 516;
// Signals a stop requested by the user. It is non-zero, so a plain test against kErrNone treats it
// as a failure; code that shows error messages has to tell it apart.
constexpr PF_Err kInterruptCancel = 517;

// Command numbers are fixed by the host interface and have gaps, so a dispatcher needs a default
// for numbers not listed.
constexpr PF_Cmd kCmdAbout = 0;
constexpr PF_Cmd kCmdGlobalSetup = 1;
constexpr PF_Cmd kCmdGlobalSetdown = 3;
constexpr PF_Cmd kCmdParamsSetup = 4;
constexpr PF_Cmd kCmdSequenceSetup = 5;
constexpr PF_Cmd kCmdSequenceResetup = 6;
constexpr PF_Cmd kCmdSequenceSetdown = 8;
constexpr PF_Cmd kCmdUserChangedParam = 13;
constexpr PF_Cmd kCmdUpdateParamsUI = 14;
constexpr PF_Cmd kCmdEvent = 15;
constexpr PF_Cmd kCmdQueryDynamicFlags = 18;
constexpr PF_Cmd kCmdArbitraryCallback = 22;
constexpr PF_Cmd kCmdSmartPreRender = 23;
constexpr PF_Cmd kCmdSmartRender = 24;
// A command of its own, separate from the CPU render, though both work with the same kind of extra
// record.
constexpr PF_Cmd kCmdSmartRenderGPU = 31;
constexpr PF_Cmd kCmdGpuDeviceSetup = 32;
constexpr PF_Cmd kCmdGpuDeviceSetdown = 33;

// Registration values of an effect plug-in.
constexpr int32_t kKindEffect = 0x65464B54;  // 'eFKT'
constexpr int32_t kApiMajor = 13;
constexpr int32_t kApiMinor = 29;
constexpr int32_t kReservedInfo = 8;

constexpr int32_t kApplIdPremiere = 0x50724D72;  // 'PrMr'

// Global flags declared at global set-up.
constexpr int32_t kOutFlagWideTimeInput = 1 << 1;
constexpr int32_t kOutFlagNonParamVary = 1 << 2;
constexpr int32_t kOutFlagIDoDialog = 1 << 5;
constexpr int32_t kOutFlagDisplayErrorMessage = 1 << 9;
// This bit is not part of kGlobalOutFlags, and neither is kOutFlagRefreshUI.
constexpr int32_t kOutFlagForceRerender = 1 << 0;
constexpr int32_t kOutFlagRefreshUI = 1 << 11;
constexpr int32_t kOutFlagCustomUI = 1 << 15;
constexpr int32_t kOutFlagSendUpdateParamsUI = 1 << 26;
// From here on the bits belong to out_flags2 and not to out_flags.
constexpr int32_t kOutFlag2AutomaticWideTimeInput = 1 << 17;
constexpr int32_t kOutFlag2SupportsGpuRenderF32 = 1 << 25;
constexpr int32_t kOutFlag2SupportsThreadedRendering = 1 << 27;
constexpr int32_t kOutFlag2SupportsDirectXRendering = 1 << 29;
// Contains bits 1, 2, 15 and 26, which are named above, and also bits 10 and 25, which are not.
// Rebuilding the value from the named constants alone would drop those two.
constexpr int32_t kGlobalOutFlags = 0x06008406;
// Contains all four kOutFlag2 bits named above (17, 25, 27 and 29) together with bits 0, 3, 8, 10,
// 12 and 21, which have no constant here.
constexpr int32_t kGlobalOutFlags2 = 0x2A221509;

// Suite names and the versions requested.
constexpr const char* kSuiteUtility = "AEGP Utility Suite";
// The number to request is not the one in the struct's name: AEGP_UtilitySuite6 is asked for as
// 13, AEGP_StreamSuite5 as 11 and AEGP_RenderSuite4 as 8. Changing one asks for a different
// function table, so the struct must change with it.
constexpr int32_t kSuiteUtilityVersion = 13;
constexpr const char* kSuiteRegister = "AEGP Register Suite";
constexpr int32_t kSuiteRegisterVersion = 6;
constexpr const char* kSuitePFInterface = "AEGP PF Interface Suite";
constexpr int32_t kSuitePFInterfaceVersion = 1;
constexpr const char* kSuiteEffect = "AEGP Effect Suite";
constexpr int32_t kSuiteEffectVersion = 4;
constexpr const char* kSuiteStream = "AEGP Stream Suite";
constexpr int32_t kSuiteStreamVersion = 11;
constexpr const char* kSuiteKeyframe = "AEGP Keyframe Suite";
constexpr int32_t kSuiteKeyframeVersion = 5;
constexpr const char* kSuiteDynamicStream = "AEGP Dynamic Stream Suite";
constexpr int32_t kSuiteDynamicStreamVersion = 5;
constexpr const char* kSuiteLayer = "AEGP Layer Suite";
constexpr int32_t kSuiteLayerVersion = 14;
constexpr const char* kSuiteItem = "AEGP Item Suite";
constexpr int32_t kSuiteItemVersion = 14;
constexpr const char* kSuiteComp = "AEGP Comp Suite";
constexpr int32_t kSuiteCompVersion = 26;
constexpr int32_t kSuiteLayerSourceVersion = 15;
constexpr int32_t kSuiteLayerMatteVersion = 15;
constexpr const char* kSuiteLayerRenderOptions = "AEGP Layer Render Options Suite";
constexpr int32_t kSuiteLayerRenderOptionsVersion = 1;
constexpr const char* kSuiteRender = "AEGP Render Suite";
constexpr int32_t kSuiteRenderVersion = 8;
constexpr const char* kSuiteWorld = "AEGP World Suite";
constexpr int32_t kSuiteWorldVersion = 3;
constexpr const char* kSuiteFootage = "AEGP Footage Suite";
constexpr int32_t kSuiteFootageVersion = 11;
constexpr const char* kSuiteMemory = "AEGP Memory Suite";
constexpr int32_t kSuiteMemoryVersion = 1;
constexpr const char* kSuiteParamUtils = "PF Param Utils Suite";
constexpr int32_t kSuiteParamUtilsVersion = 3;
constexpr const char* kSuiteApp = "PF AE App Suite";
// Requested as 1 although the struct is PF_AppSuite4; the two numbers are unrelated.
constexpr int32_t kSuiteAppVersion = 1;
constexpr const char* kSuitePFWorld = "PF World Suite";
constexpr int32_t kSuitePFWorldVersion = 2;
constexpr const char* kSuiteWorldTransform = "PF World Transform Suite";
constexpr int32_t kSuiteWorldTransformVersion = 1;
constexpr const char* kSuiteGPUDevice = "PF GPU Device Suite";
constexpr int32_t kSuiteGPUDeviceVersion = 1;
constexpr const char* kSuiteHelper = "AE Plugin Helper Suite";
constexpr int32_t kSuiteHelperVersion = 1;
constexpr const char* kSuiteAdvItem = "PF AE Adv Item Suite";
constexpr int32_t kSuiteAdvItemVersion = 1;
constexpr const char* kSuiteAdvApp = "PF AE Adv App Suite";
constexpr int32_t kSuiteAdvAppVersion = 2;
constexpr int32_t kSuiteLayerServicesVersion = 15;
constexpr int32_t kSuiteLayerRenderOptionsByLayerVersion = 2;
constexpr const char* kSuiteCamera = "AEGP Camera Suite";
constexpr int32_t kSuiteCameraVersion = 2;
constexpr const char* kSuiteLight = "AEGP Light Suite";
constexpr int32_t kSuiteLightVersion = 3;
constexpr int32_t kSuiteLightReadVersion = 1;
constexpr const char* kSuiteMarker = "AEGP Marker Suite";
constexpr int32_t kSuiteMarkerVersion = 3;
constexpr const char* kSuiteLayerMask = "AEGP Layer Mask Suite";
constexpr int32_t kSuiteLayerMaskVersion = 7;
constexpr const char* kSuiteMaskOutline = "AEGP Mask Outline Suite";
constexpr int32_t kSuiteMaskOutlineVersion = 5;
constexpr const char* kSuiteTextLayer = "AEGP Text Layer Suite";
constexpr int32_t kSuiteTextLayerVersion = 1;
constexpr const char* kSuitePathData = "PF Path Data Suite";
constexpr int32_t kSuitePathDataVersion = 1;
constexpr const char* kSuiteHandle = "PF Handle Suite";
constexpr int32_t kSuiteHandleVersion = 2;
constexpr const char* kSuiteCustomUI = "PF Effect Custom UI Suite";
constexpr int32_t kSuiteCustomUIVersion = 1;
constexpr const char* kSuiteDrawbot = "DRAWBOT Draw Suite";
constexpr int32_t kSuiteDrawbotVersion = 1;
constexpr const char* kSuiteDrawbotSupplier = "DRAWBOT Supplier Suite";
constexpr int32_t kSuiteDrawbotSupplierVersion = 1;
constexpr const char* kSuiteDrawbotSurface = "DRAWBOT Surface Suite";
constexpr int32_t kSuiteDrawbotSurfaceVersion = 2;
constexpr const char* kSuiteDrawbotPath = "DRAWBOT Path Suite";
constexpr int32_t kSuiteDrawbotPathVersion = 1;

}  // namespace ae
}  // namespace hostweave
