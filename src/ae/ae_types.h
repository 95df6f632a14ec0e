// Our own declarations of the After Effects effect API that the adapter uses:
// result codes, commands, the command records, parameter definitions, pixel
// worlds, the smart-render records and the host suites, each reduced to the
// fields and functions the adapter touches. Nothing here comes from the SDK;
// the layouts are ours and the test host is written against them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int32_t PF_Err;
typedef int32_t PF_Cmd;
typedef int32_t PF_Fixed;  // 16.16
typedef void** PF_Handle;
typedef struct PF_ProgressInfo* PF_ProgPtr;  // the host's effect reference
typedef void* PF_PluginDataPtr;

struct A_Time {
    int32_t value;
    uint32_t scale;
};

struct A_Ratio {
    int32_t num;
    uint32_t den;
};

typedef A_Ratio PF_RationalScale;

struct PF_Rect {
    int32_t left, top, right, bottom;
};

struct PF_Pixel {
    uint8_t alpha, red, green, blue;
};

// A pixel world: ARGB, 8 bits (4 x u8), 16 bits (4 x u16, full scale 32768)
// or 32-bit float, told apart by rowbytes / width.
struct PF_LayerDef {
    void* data;
    int32_t rowbytes;
    int32_t width;
    int32_t height;
    PF_Rect extent_hint;
    int32_t origin_x;
    int32_t origin_y;
    int32_t dephault;  // layer parameters: default layer
};
typedef PF_LayerDef PF_EffectWorld;

// ---- parameter definitions -------------------------------------------------

enum {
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

struct PF_SliderDef {
    int32_t value;
    char value_str[32];
    char value_desc[32];
    int32_t valid_min, valid_max;
    int32_t slider_min, slider_max;
    int32_t dephault;
};

struct PF_CheckBoxDef {
    int32_t value;
    int32_t dephault;
    const char* nameptr;
};

struct PF_PopupDef {
    int32_t value;
    int16_t num_choices;
    int16_t dephault;
    const char* namesptr;
};

struct PF_ColorDef {
    PF_Pixel value;
    PF_Pixel dephault;
};

struct PF_PointDef {
    PF_Fixed x_value, y_value;
    uint8_t restrict_bounds;
    PF_Fixed x_dephault, y_dephault;
};

struct PF_Point3DDef {
    double x_value, y_value, z_value;
    double x_dephault, y_dephault, z_dephault;
};

struct PF_AngleDef {
    PF_Fixed value;
    PF_Fixed dephault;
};

struct PF_ButtonDef {
    int32_t value;
    const char* namesptr;
};

struct PF_ArbitraryDef {
    int16_t id;
    PF_Handle dephault;
    PF_Handle value;
    void* refconPV;
};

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
    union {
        int32_t id;
        int32_t change_flag;
    } uu;
    int32_t ui_flags;
    int16_t ui_width;
    int16_t ui_height;
    int32_t param_type;
    char name[32];
    int32_t flags;
    PF_ParamDefUnion u;
};

enum {
    PF_ParamFlag_COLLAPSE_TWIRLY = 0x20,
    PF_ParamFlag_SUPERVISE = 0x40,
    PF_ParamFlag_USE_VALUE_FOR_OLD_PROJECTS = 0x80,
};

enum {
    PF_PUI_CONTROL = 0x2,
    PF_PUI_NO_ECW_UI = 0x8,
    PF_PUI_DISABLED = 0x20,
};

enum { PF_ChangeFlag_CHANGED_VALUE = 1 };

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

enum {
    PF_CustomEFlag_COMP = 1,
    PF_CustomEFlag_LAYER = 2,
    PF_CustomEFlag_EFFECT = 4,
};

// ---- command records ------------------------------------------------------

struct PF_InteractCallbacks {
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, int32_t index, int32_t what_time, int32_t time_step,
                             uint32_t time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    PF_Err (*add_param)(PF_ProgPtr effect_ref, int32_t index, PF_ParamDef* def);
    PF_Err (*abort)(PF_ProgPtr effect_ref);
    PF_Err (*progress)(PF_ProgPtr effect_ref, int32_t current, int32_t total);
    PF_Err (*register_ui)(PF_ProgPtr effect_ref, PF_CustomUIInfo* info);
};

struct PF_UtilCallbacks {
    PF_Handle (*host_new_handle)(uint64_t size);
    void* (*host_lock_handle)(PF_Handle h);
    void (*host_unlock_handle)(PF_Handle h);
    void (*host_dispose_handle)(PF_Handle h);
    uint64_t (*host_get_handle_size)(PF_Handle h);
    PF_Err (*ansi_sprintf)(char* buffer, const char* format, ...);
};

struct SPBasicSuite {
    int32_t (*AcquireSuite)(const char* name, int32_t version, const void** suite);
    int32_t (*ReleaseSuite)(const char* name, int32_t version);
};

struct PF_InData {
    PF_InteractCallbacks inter;
    PF_UtilCallbacks* utils;
    PF_ProgPtr effect_ref;
    int32_t appl_id;
    int32_t current_time;
    int32_t time_step;
    int32_t total_time;
    uint32_t time_scale;
    int32_t width;
    int32_t height;
    PF_Rect extent_hint;
    int32_t output_origin_x;
    int32_t output_origin_y;
    PF_RationalScale downsample_x;
    PF_RationalScale downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    void* sequence_data;
    SPBasicSuite* pica_basicP;
    int32_t pre_effect_source_origin_x;
    int32_t pre_effect_source_origin_y;
};

struct PF_OutData {
    uint32_t my_version;
    int32_t num_params;
    int32_t out_flags;
    int32_t out_flags2;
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
    int32_t param_index;
};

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

enum { PF_Window_COMP = 0, PF_Window_LAYER = 1, PF_Window_EFFECT = 2 };
enum { PF_EA_NONE = 0, PF_EA_PARAM_TITLE = 1, PF_EA_CONTROL = 2 };
enum { PF_EO_HANDLED_EVENT = 1, PF_EO_ALWAYS_UPDATE = 2, PF_EO_UPDATE_NOW = 4 };
enum { PF_Cursor_NONE = 0, PF_Cursor_CROSSHAIRS = 8 };
enum { PF_Mod_CMD_CTRL_KEY = 0x100, PF_Mod_SHIFT_KEY = 0x200, PF_Mod_OPT_ALT_KEY = 0x800 };
enum { PF_SuiteTool_HAND = 7 };

struct PF_Point {
    int32_t h, v;
};

struct PF_FixedPoint {
    PF_Fixed x, y;
};

struct PF_ContextRecord {
    int32_t w_type;
};
typedef PF_ContextRecord* PF_ContextH;

struct PF_DoClickEventInfo {
    uint32_t when;
    PF_Point screen_point;
    int32_t num_clicks;
    int32_t modifiers;
    uint8_t send_drag;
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
    int32_t set_cursor;
};

union PF_EventUnion {
    PF_DoClickEventInfo do_click;
    PF_DoClickEventInfo drag;
    PF_KeyDownEvent key_down;
    PF_AdjustCursorEventInfo adjust_cursor;
};

struct PF_EffectWindowInfo {
    int32_t index;
    int32_t area;
    PF_Rect current_frame;
};

struct PF_EventCallbacks {
    void* refcon;
    PF_Err (*source_to_frame)(void* refcon, PF_FixedPoint* point);
    PF_Err (*frame_to_source)(void* refcon, PF_FixedPoint* point);
};

struct PF_EventExtra {
    PF_ContextH contextH;
    int32_t e_type;
    PF_EventUnion u;
    PF_EffectWindowInfo effect_win;
    PF_EventCallbacks cbs;
    int32_t evt_out_flags;
};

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

enum {
    PF_ArbCompare_EQUAL = 0,
    PF_ArbCompare_NOT_EQUAL = 3,
};

struct PF_ArbParamsExtra {
    int32_t which_function;
    int16_t id;
    void* refconPV;
    union {
        struct { PF_Handle* arbPH; } new_func_params;
        struct { PF_Handle arbH; } dispose_func_params;
        struct { PF_Handle src_arbH; PF_Handle* dst_arbPH; } copy_func_params;
        struct { PF_Handle arbH; uint32_t* flat_data_sizePLu; } flat_size_func_params;
        struct { PF_Handle arbH; uint32_t buf_sizeLu; void* flat_dataPV; } flatten_func_params;
        struct { uint32_t buf_sizeLu; const void* flat_dataPV; PF_Handle* arbPH; } unflatten_func_params;
        struct { PF_Handle left_arbH; PF_Handle right_arbH; double tF; PF_Handle* interpPH; } interp_func_params;
        struct { PF_Handle a_arbH; PF_Handle b_arbH; int32_t* compareP; } compare_func_params;
    } u;
};

// ---- smart pre-render and render -----------------------------------------

struct PF_RenderRequest {
    PF_Rect rect;
    int32_t field;
    int32_t channel_mask;
    uint8_t preserve_rgb_of_zero_alpha;
};

enum {
    PF_ChannelMask_ALPHA = 1,
    PF_ChannelMask_RED = 2,
    PF_ChannelMask_GREEN = 4,
    PF_ChannelMask_BLUE = 8,
};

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

struct PF_PreRenderOutput {
    PF_Rect result_rect;
    PF_Rect max_result_rect;
    uint8_t solid;
    int16_t flags;
    void* pre_render_data;
    void (*delete_pre_render_data_func)(void* data);
};

enum {
    PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 1,
    PF_RenderOutputFlag_GPU_RENDER_POSSIBLE = 2,
};

struct PF_PreRenderCallbacks {
    PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, int32_t index, int32_t checkout_id,
                             const PF_RenderRequest* request, int32_t what_time, int32_t time_step,
                             uint32_t time_scale, PF_CheckoutResult* result);
    PF_Err (*GuidMixInPtr)(PF_ProgPtr effect_ref, uint32_t buf_size, const void* buf);
};

struct PF_PreRenderExtra {
    PF_PreRenderInput* input;
    PF_PreRenderOutput* output;
    PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
    PF_RenderRequest output_request;
    int16_t bitdepth;
    void* pre_render_data;
    int32_t what_gpu;
    uint32_t device_index;
};

struct PF_SmartRenderCallbacks {
    PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, int32_t checkout_id, PF_EffectWorld** pixels);
    PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, int32_t checkout_id);
    PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
    PF_SmartRenderInput* input;
    PF_SmartRenderCallbacks* cb;
};

// ---- AEGP suites (only the functions the adapter calls) --------------------

typedef int32_t AEGP_PluginID;
typedef struct AEGP_LayerOpaque* AEGP_LayerH;
typedef struct AEGP_EffectRefOpaque* AEGP_EffectRefH;
typedef struct AEGP_StreamRefOpaque* AEGP_StreamRefH;
typedef struct AEGP_ItemOpaque* AEGP_ItemH;
typedef struct AEGP_CompOpaque* AEGP_CompH;
typedef struct AEGP_AddKeyframesInfoOpaque* AEGP_AddKeyframesInfoH;
typedef void* AEGP_GlobalRefcon;
typedef void* AEGP_IdleRefcon;
typedef PF_Err (*AEGP_IdleHook)(AEGP_GlobalRefcon global_refcon, AEGP_IdleRefcon refcon, int32_t* max_sleep);

enum { AEGP_LTimeMode_LayerTime = 0, AEGP_LTimeMode_CompTime = 1 };
enum { AEGP_DynStreamFlag_HIDDEN = 2 };
enum { AEGP_ItemType_FOOTAGE = 4 };

struct AEGP_ColorVal {
    double alpha, red, green, blue;
};

struct AEGP_StreamValue2 {
    AEGP_StreamRefH streamH;
    union {
        double one_d;
        struct { double x, y; } two_d;
        struct { double x, y, z; } three_d;
        AEGP_ColorVal color;
        PF_Handle arbH;
        int32_t layer_id;
    } val;
};

struct AEGP_UtilitySuite6 {
    PF_Err (*AEGP_RegisterWithAEGP)(AEGP_GlobalRefcon refcon, const char* name, AEGP_PluginID* id);
    PF_Err (*AEGP_StartUndoGroup)(const char* name);
    PF_Err (*AEGP_EndUndoGroup)();
};

struct AEGP_RegisterSuite5 {
    PF_Err (*AEGP_RegisterIdleHook)(AEGP_PluginID id, AEGP_IdleHook hook, AEGP_IdleRefcon refcon);
};

struct AEGP_PFInterfaceSuite1 {
    PF_Err (*AEGP_GetEffectLayer)(PF_ProgPtr effect_ref, AEGP_LayerH* layer);
    PF_Err (*AEGP_GetNewEffectForEffect)(AEGP_PluginID id, PF_ProgPtr effect_ref, AEGP_EffectRefH* effect);
};

struct AEGP_EffectSuite4 {
    PF_Err (*AEGP_DisposeEffect)(AEGP_EffectRefH effect);
};

struct AEGP_StreamSuite5 {
    PF_Err (*AEGP_GetNewEffectStreamByIndex)(AEGP_PluginID id, AEGP_EffectRefH effect, int32_t index,
                                             AEGP_StreamRefH* stream);
    PF_Err (*AEGP_DisposeStream)(AEGP_StreamRefH stream);
    PF_Err (*AEGP_GetNewStreamValue)(AEGP_PluginID id, AEGP_StreamRefH stream, int32_t time_mode,
                                     const A_Time* time, uint8_t pre_expression, AEGP_StreamValue2* value);
    PF_Err (*AEGP_DisposeStreamValue)(AEGP_StreamValue2* value);
    PF_Err (*AEGP_SetStreamValue)(AEGP_PluginID id, AEGP_StreamRefH stream, AEGP_StreamValue2* value);
};

struct AEGP_KeyframeSuite4 {
    PF_Err (*AEGP_GetStreamNumKFs)(AEGP_StreamRefH stream, int32_t* count);
    PF_Err (*AEGP_GetKeyframeTime)(AEGP_StreamRefH stream, int32_t index, int32_t time_mode, A_Time* time);
    PF_Err (*AEGP_DeleteKeyframe)(AEGP_StreamRefH stream, int32_t index);
    PF_Err (*AEGP_StartAddKeyframes)(AEGP_StreamRefH stream, AEGP_AddKeyframesInfoH* info);
    PF_Err (*AEGP_AddKeyframes)(AEGP_AddKeyframesInfoH info, int32_t time_mode, const A_Time* time,
                                int32_t* index);
    PF_Err (*AEGP_SetAddKeyframe)(AEGP_AddKeyframesInfoH info, int32_t index, const AEGP_StreamValue2* value);
    PF_Err (*AEGP_EndAddKeyframes)(uint8_t add, AEGP_AddKeyframesInfoH info);
};

struct AEGP_DynamicStreamSuite4 {
    PF_Err (*AEGP_GetDynamicStreamFlags)(AEGP_StreamRefH stream, uint32_t* flags);
    PF_Err (*AEGP_SetDynamicStreamFlag)(AEGP_StreamRefH stream, uint32_t flag, uint8_t undoable, uint8_t set);
};

struct AEGP_LayerSuite8 {
    PF_Err (*AEGP_GetLayerDuration)(AEGP_LayerH layer, int32_t time_mode, A_Time* duration);
    PF_Err (*AEGP_GetLayerInPoint)(AEGP_LayerH layer, int32_t time_mode, A_Time* in_point);
    PF_Err (*AEGP_GetLayerSourceItem)(AEGP_LayerH layer, AEGP_ItemH* item);
    PF_Err (*AEGP_GetLayerParentComp)(AEGP_LayerH layer, AEGP_CompH* comp);
    PF_Err (*AEGP_ConvertCompToLayerTime)(AEGP_LayerH layer, const A_Time* comp_time, A_Time* layer_time);
    PF_Err (*AEGP_GetLayerFromLayerID)(AEGP_CompH comp, int32_t id, AEGP_LayerH* layer);
};

struct AEGP_ItemSuite9 {
    PF_Err (*AEGP_GetItemPixelAspectRatio)(AEGP_ItemH item, A_Ratio* par);
    PF_Err (*AEGP_GetItemDimensions)(AEGP_ItemH item, int32_t* width, int32_t* height);
    PF_Err (*AEGP_GetItemCurrentTime)(AEGP_ItemH item, A_Time* time);
    PF_Err (*AEGP_GetItemType)(AEGP_ItemH item, int32_t* type);
};

struct AEGP_CompSuite11 {
    PF_Err (*AEGP_GetItemFromComp)(AEGP_CompH comp, AEGP_ItemH* item);
};

typedef struct AEGP_LayerRenderOptionsOpaque* AEGP_LayerRenderOptionsH;
typedef struct AEGP_FrameReceiptOpaque* AEGP_FrameReceiptH;
typedef struct AEGP_WorldOpaque* AEGP_WorldH;
typedef struct AEGP_FootageOpaque* AEGP_FootageH;
typedef struct AEGP_MemHandleOpaque* AEGP_MemHandle;

enum { AEGP_WorldType_8 = 2, AEGP_WorldType_32 = 4 };

struct AEGP_LayerRenderOptionsSuite1 {
    PF_Err (*AEGP_NewFromUpstreamOfEffect)(AEGP_PluginID id, AEGP_EffectRefH effect, AEGP_LayerRenderOptionsH* opts);
    PF_Err (*AEGP_SetTime)(AEGP_LayerRenderOptionsH opts, A_Time time);
    PF_Err (*AEGP_SetWorldType)(AEGP_LayerRenderOptionsH opts, int32_t type);
    PF_Err (*AEGP_SetDownsampleFactor)(AEGP_LayerRenderOptionsH opts, int16_t x, int16_t y);
    PF_Err (*AEGP_Dispose)(AEGP_LayerRenderOptionsH opts);
};

struct AEGP_RenderSuite4 {
    PF_Err (*AEGP_RenderAndCheckoutLayerFrame)(AEGP_LayerRenderOptionsH opts, void* cancel_fn, void* cancel_refcon,
                                               AEGP_FrameReceiptH* receipt);
    PF_Err (*AEGP_GetReceiptWorld)(AEGP_FrameReceiptH receipt, AEGP_WorldH* world);
    PF_Err (*AEGP_CheckinFrame)(AEGP_FrameReceiptH receipt);
};

struct AEGP_WorldSuite3 {
    PF_Err (*AEGP_GetSize)(AEGP_WorldH world, int32_t* width, int32_t* height);
    PF_Err (*AEGP_GetRowBytes)(AEGP_WorldH world, uint64_t* row_bytes);
    PF_Err (*AEGP_GetBaseAddr8)(AEGP_WorldH world, PF_Pixel** base);
    PF_Err (*AEGP_GetBaseAddr32)(AEGP_WorldH world, float** base);
};

struct AEGP_FootageSuite5 {
    PF_Err (*AEGP_GetMainFootageFromItem)(AEGP_ItemH item, AEGP_FootageH* footage);
    PF_Err (*AEGP_GetFootageNumFiles)(AEGP_FootageH footage, int32_t* num_files, int32_t* files_per_frame);
    PF_Err (*AEGP_GetFootagePath)(AEGP_PluginID id, AEGP_FootageH footage, int32_t frame, int32_t file_index,
                                  AEGP_MemHandle* path);
};

struct AEGP_MemorySuite1 {
    PF_Err (*AEGP_LockMemHandle)(AEGP_MemHandle mem, void** data);
    PF_Err (*AEGP_UnlockMemHandle)(AEGP_MemHandle mem);
    PF_Err (*AEGP_FreeMemHandle)(AEGP_MemHandle mem);
    PF_Err (*AEGP_GetMemHandleSize)(AEGP_MemHandle mem, uint64_t* size);
};

struct PF_ParamUtilsSuite3 {
    PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, int32_t index, const PF_ParamDef* def);
};

struct PF_AppProgressDialogOpaque;
typedef PF_AppProgressDialogOpaque* PF_AppProgressDialogP;

struct PF_AppSuite4 {
    PF_Err (*PF_CreateNewAppProgressDialog)(const uint16_t* title, const uint16_t* cancel, uint8_t indeterminate,
                                            PF_AppProgressDialogP* dialog);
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
    PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, int32_t width, int32_t height, uint8_t clear, uint32_t pixel_format,
                          PF_EffectWorld* world);
    PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
};

struct PF_WorldTransformSuite1 {
    PF_Err (*transfer_rect)(PF_ProgPtr effect_ref, int32_t quality, int32_t flags, int32_t field, const PF_Rect* src_rect,
                            const PF_EffectWorld* src, const PF_CompositeMode* mode, const void* mask, int32_t dest_x,
                            int32_t dest_y, PF_EffectWorld* dst);
};

struct PF_GPUDeviceInfo {
    int32_t device_framework;
    void* platformPV;
    void* devicePV;
    void* contextPV;
    void* command_queuePV;
};

struct PF_GPUDeviceSuite1 {
    PF_Err (*GetDeviceInfo)(PF_ProgPtr effect_ref, uint32_t device_index, PF_GPUDeviceInfo* info);
    PF_Err (*GetGPUWorldData)(PF_ProgPtr effect_ref, PF_EffectWorld* world, void** pixels);
};

struct PF_GPUDeviceSetupExtra {
    int32_t what_gpu;
    uint32_t device_index;
};

struct PF_HelperSuite1 {
    PF_Err (*PF_GetCurrentTool)(int32_t* tool);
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

constexpr PF_Err kErrNone = 0;
constexpr PF_Err kErrOutOfMemory = 4;
constexpr PF_Err kErrMissingSuite = 13;
constexpr PF_Err kErrInternalStructDamaged = 512;
constexpr PF_Err kErrBadCallbackParam = 516;
constexpr PF_Err kInterruptCancel = 517;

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
constexpr int32_t kOutFlagForceRerender = 1 << 0;
constexpr int32_t kOutFlagRefreshUI = 1 << 11;
constexpr int32_t kOutFlagCustomUI = 1 << 15;
constexpr int32_t kOutFlagSendUpdateParamsUI = 1 << 26;
constexpr int32_t kOutFlag2AutomaticWideTimeInput = 1 << 17;
constexpr int32_t kOutFlag2SupportsGpuRenderF32 = 1 << 25;
constexpr int32_t kOutFlag2SupportsThreadedRendering = 1 << 27;
constexpr int32_t kOutFlag2SupportsDirectXRendering = 1 << 29;
constexpr int32_t kGlobalOutFlags = 0x06008406;
constexpr int32_t kGlobalOutFlags2 = 0x2A221509;

// Suite names and the versions requested.
constexpr const char* kSuiteUtility = "AEGP Utility Suite";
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

}  // namespace ae
}  // namespace hostweave
