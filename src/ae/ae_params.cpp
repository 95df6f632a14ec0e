// The parameter cache and the parameter set-up and dynamic-flags commands:
// one host parameter per entry of the effect's list, after the branding rows.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "src/ae/ae_state.h"

namespace hostweave {
namespace ae {

namespace {

// A fixed id, not a counted one, so the version row keeps its identity when the list grows.
constexpr int32_t kVersionRowId = 32002;

void copy_name(PF_ParamDef& def, const std::string& label) {
    // One byte is kept for the terminator, so long labels are cut rather than overrun the host's
    // name field.
    const size_t n = std::min<size_t>(label.size(), sizeof(def.name) - 1);
    std::memcpy(def.name, label.data(), n);
    def.name[n] = '\0';
}

// Maps 0..1 to a byte with rounding: 0.5 gives 127.5 + 0.5 = 128. Values outside the range are
// clamped, and NaN fails the first test and gives 0.
uint8_t color_byte(float c) {
    const float v = c * 255.f + 0.5f;
    if (!(v > 0.f)) return 0;
    if (v >= 255.f) return 255;
    return static_cast<uint8_t>(v);
}

PF_Fixed to_fixed_whole(double v) {
    // The fraction is dropped toward zero before the range test, so 12.7 becomes 12 (786432 in
    // 16.16) and -3.9 becomes -3. Whole parts that don't fit 16.16, and NaN, give 0.
    const double w = std::trunc(v);
    if (!(w > -32768.0 && w < 32768.0)) return 0;
    return static_cast<PF_Fixed>(static_cast<int32_t>(w) * 65536);
}

bool any_custom_ui() {
    return std::any_of(g_params.begin(), g_params.end(), [](const ParamDef& d) { return d.custom_ui; });
}

// Fills the host definition of one entry. The strings it points at must live
// until add_param returns: `text` holds them.
void fill_definition(const ParamDef& d, PF_ParamDef& def, std::string& text) {
    // This flag makes the host use the set-up value, not the default, when a project saved before
    // the parameter existed is opened.
    const int32_t old = d.keep_value_for_old_projects ? PF_ParamFlag_USE_VALUE_FOR_OLD_PROJECTS : 0;
    const int32_t flags = PF_ParamFlag_COLLAPSE_TWIRLY | (d.supervised ? PF_ParamFlag_SUPERVISE : 0) | old;
    copy_name(def, d.label);
    switch (d.type) {
    case ParamType::Float: {
        def.param_type = PF_Param_FLOAT_SLIDER;
        def.flags = flags;
        auto& f = def.u.fs_d;
        f.valid_min = static_cast<float>(d.float_min);
        f.valid_max = static_cast<float>(d.float_max);
        // A negative slider end counts as not set and takes the valid limit instead: float_min 0
        // with float_slider_min -1 gives 0. The same holds for the upper end and for integers
        // below.
        f.slider_min = static_cast<float>(d.float_slider_min < 0 ? d.float_min : d.float_slider_min);
        f.slider_max = static_cast<float>(d.float_slider_max < 0 ? d.float_max : d.float_slider_max);
        f.dephault = static_cast<float>(d.float_default);
        // Read back from the narrowed default, so value and default are exactly equal.
        f.value = static_cast<double>(f.dephault);
        // Precision is held to 1..3 decimals: 0 becomes 1 and 5 becomes 3.
        f.precision = static_cast<int16_t>(std::clamp(d.float_precision, 1, 3));
        break;
    }
    case ParamType::Int: {
        def.param_type = PF_Param_SLIDER;
        def.flags = flags;
        auto& s = def.u.sd;
        s.valid_min = d.int_min;
        s.valid_max = d.int_max;
        s.slider_min = d.int_slider_min < 0 ? d.int_min : d.int_slider_min;
        s.slider_max = d.int_slider_max < 0 ? d.int_max : d.int_slider_max;
        s.value = s.dephault = d.int_default;
        break;
    }
    case ParamType::Bool:
        def.param_type = PF_Param_CHECKBOX;
        def.flags = flags;
        def.u.bd.nameptr = "";
        def.u.bd.value = def.u.bd.dephault = d.bool_default ? 1 : 0;
        break;
    case ParamType::Choice: {
        def.param_type = PF_Param_POPUP;
        def.flags = flags;
        text.clear();
        // The host takes one string with options split by bars: "Add" and "Mix" become "Add|Mix".
        // An option must therefore not contain a bar itself.
        for (size_t i = 0; i < d.choice.options.size(); ++i) {
            if (i > 0) text += "|";
            text += d.choice.options[i];
        }
        def.u.pd.namesptr = text.c_str();
        def.u.pd.num_choices = static_cast<int16_t>(d.choice.options.size());
        // Host popups count from 1, so default_index 1 is stored as 2; scalar_value takes the 1
        // off again.
        def.u.pd.dephault = static_cast<int16_t>(d.choice.default_index + 1);
        def.u.pd.value = def.u.pd.dephault;
        break;
    }
    case ParamType::Color: {
        def.param_type = PF_Param_COLOR;
        // Alpha comes first in the host's pixel, and the default colour is opaque.
        PF_Pixel px{255, color_byte(d.color_r), color_byte(d.color_g), color_byte(d.color_b)};
        def.u.cd.value = def.u.cd.dephault = px;
        if (d.custom_ui) {
            // A colour with its own control starts unfolded, so that the control is visible, and
            // reserves the size the effect asked for.
            def.flags = flags & ~PF_ParamFlag_COLLAPSE_TWIRLY;
            def.ui_flags = PF_PUI_CONTROL;
            def.ui_width = static_cast<int16_t>(d.custom_ui_width);
            def.ui_height = static_cast<int16_t>(d.custom_ui_height);
        } else {
            def.flags = flags;
        }
        break;
    }
    case ParamType::Point2D:
        def.param_type = PF_Param_POINT;
        def.flags = flags;
        def.u.td.restrict_bounds = 0;
        def.u.td.x_value = def.u.td.x_dephault = to_fixed_whole(d.point_x);
        def.u.td.y_value = def.u.td.y_dephault = to_fixed_whole(d.point_y);
        break;
    case ParamType::Point3D:
        def.param_type = PF_Param_POINT_3D;
        def.u.point3d_d.x_value = def.u.point3d_d.x_dephault = d.point3d_x;
        def.u.point3d_d.y_value = def.u.point3d_d.y_dephault = d.point3d_y;
        def.u.point3d_d.z_value = def.u.point3d_d.z_dephault = d.point3d_z;
        break;
    case ParamType::Angle:
        def.param_type = PF_Param_ANGLE;
        def.u.ad.value = def.u.ad.dephault = to_fixed_whole(d.angle_default);
        break;
    case ParamType::Text:
        // Text has no host control here, so a checkbox stands in. It still takes up a row, which
        // keeps entry k at host index k + 1 + b for everything after it.
        def.param_type = PF_Param_CHECKBOX;
        def.u.bd.nameptr = "(text N/A in AE)";
        break;
    case ParamType::FilePath:
        def.param_type = PF_Param_CHECKBOX;
        def.u.bd.nameptr = "(file path N/A in AE)";
        break;
    case ParamType::Button:
        def.param_type = PF_Param_BUTTON;
        // Always supervised, because a press reaches the effect only through the host's
        // changed-parameter command.
        def.flags = old | PF_ParamFlag_SUPERVISE;
        text = d.label;
        def.u.button_d.namesptr = text.c_str();
        break;
    case ParamType::Layer:
        def.param_type = PF_Param_LAYER;
        def.u.ld.dephault = 0;
        break;
    case ParamType::GroupBegin:
        def.param_type = PF_Param_GROUP_START;
        def.flags = (d.collapsed ? PF_ParamFlag_COLLAPSE_TWIRLY : 0) | old;
        break;
    case ParamType::GroupEnd:
        def.param_type = PF_Param_GROUP_END;
        // A group end shows no name, so the label copied above is cleared.
        def.name[0] = '\0';
        break;
    case ParamType::Arbitrary: {
        def.param_type = PF_Param_ARBITRARY_DATA;
        def.flags = old;
        def.ui_flags = PF_PUI_NO_ECW_UI;
        // The host's arbitrary-data id is 16 bits wide, so the low half is kept: 70000 becomes
        // 4464. Writing it to both fields keeps them equal, and HandleParamsSetup uses it as the
        // interpolator key, so ids must stay distinct after narrowing.
        const int16_t id16 = static_cast<int16_t>(static_cast<uint16_t>(def.uu.id & 0xFFFF));
        def.u.arb_d.id = id16;
        def.uu.id = id16;
        // The refcon carries the data size as a number. It is not an address and must not be
        // dereferenced.
        def.u.arb_d.refconPV = reinterpret_cast<void*>(static_cast<uintptr_t>(d.arbitrary_size));
        break;
    }
    }
}

}  // namespace

// Describes the parameters once and derives the index maps and feature flags that other commands
// read. If there is no plug-in yet, it returns with g_initialized unset, so a later call tries
// again.
void EnsureParamsCached() {
    if (g_initialized) return;
    std::lock_guard<std::mutex> lock(init_mutex());
    // Tested again under the lock, because another thread may have finished the work while this
    // one waited.
    if (g_initialized) return;
    Plugin* p = ensure_plugin();
    if (p == nullptr) return;
    g_param_list.params.clear();
    p->describe_params(g_param_list);
    g_params = g_param_list.params;
    g_disable_branding = false;  // the effect description has no branding switch; rows are always shown
    // A list described afresh must not keep ids of an earlier description.
    g_param_index.clear();
    g_layer_param_indices.clear();
    g_has_supervised = false;
    const int32_t b = branding_rows();
    for (size_t k = 0; k < g_params.size(); ++k) {
        const int32_t index = static_cast<int32_t>(k) + 1 + b;
        // Ids should be unique, since a repeated id keeps only the last index.
        g_param_index[g_params[k].id] = index;
        if (g_params[k].type == ParamType::Layer) g_layer_param_indices.push_back(index);
        if (g_params[k].supervised) g_has_supervised = true;
    }
    const auto range = p->temporal_range();
    // Reaching to either side of the current time is enough to count as temporal.
    g_has_temporal = range.first > 0 || range.second > 0;
    g_uses_ae_native_gpu = false;
    if (p->supports_gpu()) {
        for (int code : p->supported_gpu_frameworks()) {
            if (code >= 1 && code <= 3) g_uses_ae_native_gpu = true;
        }
    }
    // Set last, after everything it vouches for has been filled.
    g_initialized = true;
}

// Adds the rows in the order that the index arithmetic elsewhere relies on: branding, list
// entries, version. The first add that fails ends set-up with its error.
PF_Err HandleParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
    EnsureParamsCached();
    Plugin* p = ensure_plugin();
    if (p == nullptr || in_data == nullptr || in_data->inter.add_param == nullptr) return kErrInternalStructDamaged;
    // Index -1 appends, so the order of calls is the order of rows.
    auto add = [&](PF_ParamDef& def) { return in_data->inter.add_param(in_data->effect_ref, -1, &def); };

    const int32_t b = branding_rows();
    if (b > 0) {
        struct Row { int32_t id; int32_t type; const char* name; const char* button; int32_t flags; };
        const Row rows[] = {{1, PF_Param_GROUP_START, "About", nullptr, 0x20},
                            {2, PF_Param_BUTTON, "Check out more!", "Orwick", 0x40},
                            {3, PF_Param_BUTTON, "If You Enjoy This Plugin", "Tip Jar", 0x40},
                            {4, PF_Param_GROUP_END, "", nullptr, 0}};
        for (const Row& r : rows) {
            PF_ParamDef def{};
            def.uu.id = r.id;
            def.param_type = r.type;
            copy_name(def, r.name);
            def.flags = r.flags;
            if (r.button != nullptr) def.u.button_d.namesptr = r.button;
            if (PF_Err err = add(def)) return err;
        }
    }
    std::string text;
    for (size_t k = 0; k < g_params.size(); ++k) {
        const ParamDef& d = g_params[k];
        PF_ParamDef def{};
        // The host matches saved values by id. An entry without a host_id gets one from its
        // position, so moving it in the list changes its id; an explicit host_id survives
        // reordering.
        def.uu.id = d.host_id > 0 ? d.host_id : static_cast<int32_t>(k) + 1 + b;
        fill_definition(d, def, text);
        if (PF_Err err = add(def)) return err;
        if (d.type == ParamType::Arbitrary && d.arbitrary_interp != nullptr) {
            // Must follow fill_definition, which sets the narrowed id used as the key.
            g_arb_interpolators[def.u.arb_d.id] = d.arbitrary_interp;
        }
    }
    const PluginInfo info = p->info();
    char version[64];
    std::snprintf(version, sizeof(version), "v%d.%d.%d %s", info.version_major, info.version_minor,
                  info.version_patch, build_date());
    PF_ParamDef vdef{};
    vdef.uu.id = kVersionRowId;
    vdef.param_type = PF_Param_BUTTON;
    // Disabled because the button only displays the version text.
    vdef.ui_flags = PF_PUI_DISABLED;
    copy_name(vdef, "VERSION");
    vdef.u.button_d.namesptr = version;
    if (PF_Err err = add(vdef)) return err;

    // The count includes the input layer at index 0 and the version row: 4 branding rows and 10
    // entries give 1 + 4 + 10 + 1 = 16.
    if (out_data != nullptr) out_data->num_params = 1 + b + static_cast<int32_t>(g_params.size()) + 1;

    const bool overlay = p->has_overlay();
    const bool custom = any_custom_ui();
    if (overlay || custom) {
        PF_CustomUIInfo ui{};
        // Overlays need events from the composition and layer windows, custom controls from the
        // effect-controls window; an effect with both asks for all three.
        ui.events = (overlay ? (PF_CustomEFlag_COMP | PF_CustomEFlag_LAYER) : 0) | (custom ? PF_CustomEFlag_EFFECT : 0);
        if (in_data->inter.register_ui == nullptr) return kErrNone;
        return in_data->inter.register_ui(in_data->effect_ref, &ui);
    }
    return kErrNone;
}

// Only clears flags, so it can narrow what out_data already declares but never add to it. The g_
// values come from EnsureParamsCached, which is not called here and must have run before.
PF_Err HandleQueryDynamicFlags(PF_OutData* out_data) {
    Plugin* p = ensure_plugin();
    if (out_data == nullptr || p == nullptr) return kErrNone;
    if (!g_has_temporal) out_data->out_flags &= ~kOutFlagWideTimeInput;
    if (!p->varies_without_params()) out_data->out_flags &= ~kOutFlagNonParamVary;
    if (!g_has_supervised) out_data->out_flags &= ~kOutFlagSendUpdateParamsUI;
    if (!p->has_overlay() && !any_custom_ui()) out_data->out_flags &= ~kOutFlagCustomUI;
    out_data->out_flags &= ~kOutFlagIDoDialog;
    if (!g_has_temporal) out_data->out_flags2 &= ~kOutFlag2AutomaticWideTimeInput;
    // Only a render_safety of 0 keeps threaded rendering.
    if (p->render_safety() != 0) out_data->out_flags2 &= ~kOutFlag2SupportsThreadedRendering;
    // Both GPU flags go together when the effect lists no framework code from 1 to 3.
    if (!g_uses_ae_native_gpu) out_data->out_flags2 &= ~(kOutFlag2SupportsGpuRenderF32 | kOutFlag2SupportsDirectXRendering);
    return kErrNone;
}

}  // namespace ae
}  // namespace hostweave
