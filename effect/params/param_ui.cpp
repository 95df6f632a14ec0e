// Which parameters the host shows and which it greys out, from the current
// values. Every call starts from empty sets.
#include "effect/params/param_ui.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "beauty/beauty_zones.h"
#include "src/ae_host_services.h"
#include "effect/analysis/analysis_debug_caches.h"
#include "effect/kadrix2_plugin.h"
#include "effect/params/param_values.h"

namespace kx2 {

// The size test comes first so that the decoder is not handed fewer than 16 bytes; an empty or
// short state is simply no match. Only a state that decodes is then compared with the cache bytes.
bool zerirora_cache_matches(const std::vector<uint8_t>& state, const std::vector<uint8_t>& cache) {
    // A state longer than its 16 bytes still counts: only its head is read.
    at::ZeriroraStateArb parsed;
    if (state.size() < kZeriroraStateBytes ||
        !at::DecodeZeriroraState(state.data(), kZeriroraStateBytes, parsed))
        return false;
    return at::ZeriroraStateMatches(parsed, cache.data(), cache.size());
}

namespace {

using IdSet = std::set<std::string>;

void add_all(IdSet& set, std::initializer_list<const char*> ids) {
    for (const char* id : ids) set.insert(id);
}

// Names the group headers as well as their members, so the members are hidden by their own ids
// too. The array behind a namespace-scope initializer_list lasts as long as the list itself, which
// lets add_all walk it on later calls.
const std::initializer_list<const char*> kGrainSynthRolldown = {
    "grp_uvproj_sg", "uvproj_sg_intensity", "uvproj_sg_size", "uvproj_sg_softness", "uvproj_sg_saturation",
    "grp_uvproj_sg_amp", "uvproj_sg_amp_r", "uvproj_sg_amp_g", "uvproj_sg_amp_b", "grp_uvproj_sg_size",
    "uvproj_sg_size_r", "uvproj_sg_size_g", "uvproj_sg_size_b", "grp_uvproj_sg_resp",
    "uvproj_sg_resp_colorspace", "uvproj_sg_resp_shadow", "uvproj_sg_resp_mid", "uvproj_sg_resp_hi",
    "uvproj_sg_resp_midpoint", "uvproj_sg_resp_dark_rolloff", "uvproj_sg_seed", "uvproj_sg_mix",
    "uvproj_sg_aspect"};

}  // namespace

}  // namespace kx2

// Rebuilds hidden_params and disabled_params from the current values, the host build and the
// current instance. The rules only insert, so no block can undo another, and an id may land in
// both sets: raw_box is hidden in both builds and also disabled when corr_source is 0.
void Kadrix2Plugin::update_param_ui() {
    using kx2::add_all;
    std::set<std::string>& hidden = hidden_params;
    std::set<std::string>& disabled = disabled_params;
    hidden.clear();
    disabled.clear();
    const bool ae = build_ == kx2::HostBuild::AfterEffects;

    // The two lists share most ids. Only After Effects hides the cleanup controls and head_select;
    // only the other build hides half_paint_comp.
    if (ae) {
        add_all(hidden, {"grp_occl", "grp_zerirora_status", "kx2_expr_trust", "reg_expr", "grp_expr_solve",
                         "raw_box", "uvproj_managed_clean", "grp_cleanup", "wipe_current", "cleanup_in",
                         "cleanup_out", "wipe_range", "head_select", "grp_track_scale", "track_ref_width",
                         "track_ref_height", "confidence"});
    } else {
        add_all(hidden, {"grp_occl", "grp_zerirora_status", "kx2_expr_trust", "reg_expr", "grp_expr_solve",
                         "raw_box", "uvproj_managed_clean", "half_paint_comp", "grp_track_scale",
                         "track_ref_width", "track_ref_height", "confidence"});
    }

    // These ids are composed from the zone key, so a zone added to the table is covered without a
    // change here.
    for (int z = 0; z < kx2::kBeautyZoneCount; ++z) {
        const std::string key = kx2::beauty_zone_def(z).key;
        hidden.insert(key + "_blur");
        hidden.insert(key + "_amount");
    }

    add_all(disabled, {"left_eye_pos", "right_eye_pos", "nose_pos", "left_mouth_pos", "right_mouth_pos",
                       "lips_pos", "zerirora_not_loaded", "zerirora_is_loaded"});

    // Zero and non-zero sources grey different controls, and source 3 greys two more. For source 0
    // the segmentation controls also depend on whether g_a1_has_seg_heads is set at the time of
    // this call.
    const int source = kx2::round_choice(param_or("corr_source", 0));
    if (source != 0) {
        add_all(disabled, {"camera_model", "solver", "occl_drop", "hair_drop", "off_face_weight"});
        if (source == 3) add_all(disabled, {"detector_backend", "sam2_masking"});
    } else {
        add_all(disabled, {"use_a1_identity", "shelf_correction", "raw_box"});
        if (kx2::g_a1_has_seg_heads.load() == 0)
            add_all(disabled, {"occl_drop", "hair_drop", "seg_type", "seg_solo"});
    }

    auto* inst = static_cast<InstanceData*>(current_instance);
    if (inst == nullptr) {
        hidden.insert("zerirora_is_loaded");
    } else {
        // Only After Effects with a host_in re-tests the embedded cache; otherwise the flag
        // already held by the instance decides. If the state cannot be read, the cache is not
        // fetched and the flag becomes false.
        if (ae && host_in != nullptr) {
            std::vector<uint8_t> state;
            std::vector<uint8_t> cache;
            const bool ok = hostweave::ae::effect_arb_data(host_in, "zerirora_state", state) &&
                            hostweave::ae::effect_arb_data(host_in, "zerirora_cache", cache);
            inst->zerirora_cache_loaded = ok && kx2::zerirora_cache_matches(state, cache);
        }
        // Hides one of the two status entries, leaving the other as the visible one.
        hidden.insert(inst->zerirora_cache_loaded ? "zerirora_not_loaded" : "zerirora_is_loaded");
    }

    const int uv_mode = kx2::round_choice(param_or("uvproj_mode", 0));
    if (uv_mode == 2) {
        // Mode 1 keeps the synthetic controls and hides size and preserve. Mode 2 hides the
        // synthetic controls and keeps both. Mode 0 keeps preserve alone.
        const int grain = kx2::round_choice(param_or("uvproj_grain_mode", 1));
        if (grain != 1) add_all(hidden, kx2::kGrainSynthRolldown);
        if (grain != 2) {
            hidden.insert("uvproj_grain_size");
            if (grain == 1) hidden.insert("uvproj_grain_preserve");
        }
    } else {
        disabled.insert("uvproj_layer");
        add_all(hidden, {"uvproj_rewrap_blend", "uvproj_punch_alpha", "grp_uvproj_grain"});
    }

    if (!ae) {
        add_all(hidden, {"copy_grain_settings", "paste_grain_settings", "grp_pin_adjust", "pin_enable", "pin_edit",
                         "pin_delete_key", "pin_reset"});
    }

    add_all(hidden, {"pin_falloff_mm", "pin_overlay", "fc_overlay"});

    // Mode 1 keeps the edge and falloff controls and drops the hair choke only when hair hiding is
    // exactly 0. Mode 0 hides them all, and other modes hide just the hair pair.
    if (uv_mode == 1) {
        if (param_or("uvproj_hide_hair", 1) == 0.0) hidden.insert("uvproj_hair_choke");
    } else if (uv_mode == 0) {
        add_all(hidden, {"uvproj_edge_soften", "uvproj_edge_choke", "uvproj_falloff_width", "uvproj_falloff_contrast",
                         "uvproj_grazing", "uvproj_aperture_width", "uvproj_show_falloff", "uvproj_show_occlusion",
                         "uvproj_hide_hair", "uvproj_hair_choke"});
    } else {
        add_all(hidden, {"uvproj_hide_hair", "uvproj_hair_choke"});
    }

    add_all(hidden, {"grp_mesh_draw", "grp_track_sidecar"});

    // The numbers are positions in the display_mode labels: 0 Wireframe, 1 Vertices, 6 Texture, 8
    // Zerirora. With 1 selected, the vertex controls stay active while the wire and backplate ones
    // are greyed.
    const int display = kx2::round_choice(param_or("display_mode", 0));
    if (display != 1 && display != 8) add_all(disabled, {"mesh_vertex_size", "mesh_vertex_every_n"});
    if (display != 0) add_all(disabled, {"mesh_wire_thickness", "mesh_hide_backfaces"});
    if (display != 6) disabled.insert("texture_render_backplate");
}
