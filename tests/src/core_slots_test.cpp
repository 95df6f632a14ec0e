// The virtual operations keep their published slot order. On the Itanium C++
// ABI a pointer to a virtual member holds 1 + the byte offset of its slot.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "src/plugin.h"

namespace hostweave {
namespace {

// Reads the member pointer's bytes instead of calling anything, so no object is needed. With
// 8-byte pointers slot 3 is stored as 25, and (25 - 1) / 8 gives 3 back. A member that is not
// virtual yields -1, which matches no expected slot, so an operation that loses its virtual fails
// its check.
template <class M>
long slot_of(M member) {
    // The copy below takes exactly two words out of member, so a platform with member pointers of
    // another size has to stop at compile time. The second word is copied but not used.
    static_assert(sizeof(M) == 2 * sizeof(std::ptrdiff_t), "Itanium member pointer expected");
    std::ptrdiff_t raw[2];
    // C++ has no cast from a member pointer to an integer; copying the bytes is the defined way to
    // look at them.
    std::memcpy(raw, &member, sizeof(raw));
    if ((raw[0] & 1) == 0) return -1;  // not virtual
    return static_cast<long>((raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

// Works only for names with a single overload, because &cls::fn must have one type for slot_of to
// deduce. EXPECT rather than ASSERT lets one run report every operation that moved.
#define SLOT(cls, fn, n) EXPECT_EQ(slot_of(&cls::fn), n) << #fn

// Covers slots 0 to 38 without a gap: inserting, removing or swapping a virtual among them fails
// here, while one appended after the last does not.
TEST(CoreSlots, PluginOperations) {
    SLOT(Plugin, info, 0);
    SLOT(Plugin, describe_params, 1);
    SLOT(Plugin, render, 2);
    SLOT(Plugin, create_instance_data, 3);
    SLOT(Plugin, destroy_instance_data, 4);
    SLOT(Plugin, reset_instance_data, 5);
    SLOT(Plugin, supports_gpu, 6);
    SLOT(Plugin, supported_gpu_frameworks, 7);
    SLOT(Plugin, gpu_render, 8);
    SLOT(Plugin, use_gpu_for_current_render, 9);
    SLOT(Plugin, gpu_aux_layers, 10);
    SLOT(Plugin, pre_render, 11);
    SLOT(Plugin, full_frame_cpu_render_param, 12);
    SLOT(Plugin, full_frame_output_params, 13);
    SLOT(Plugin, wants_cache_key_mixin, 14);
    SLOT(Plugin, bridge_dlls, 15);
    SLOT(Plugin, on_unload, 16);
    SLOT(Plugin, is_identity, 17);
    SLOT(Plugin, temporal_range, 18);
    SLOT(Plugin, param_changed, 19);
    SLOT(Plugin, on_effect_idle, 20);
    SLOT(Plugin, wants_aegp_idle, 21);
    SLOT(Plugin, analysis_button_ids, 22);
    SLOT(Plugin, analysis_edit_ids, 23);
    SLOT(Plugin, analyze, 24);
    SLOT(Plugin, on_analysis_idle_teardown, 25);
    SLOT(Plugin, wants_deferred_analysis_teardown, 26);
    SLOT(Plugin, has_overlay, 27);
    SLOT(Plugin, draw_overlay, 28);
    SLOT(Plugin, on_overlay_mouse, 29);
    SLOT(Plugin, wants_viewer_sample_cache, 30);
    SLOT(Plugin, on_overlay_key, 31);
    SLOT(Plugin, draw_ecw, 32);
    SLOT(Plugin, on_ecw_mouse, 33);
    SLOT(Plugin, update_param_ui, 34);
    SLOT(Plugin, border_expansion, 35);
    SLOT(Plugin, uses_3d_camera, 36);
    SLOT(Plugin, varies_without_params, 37);
    SLOT(Plugin, render_safety, 38);
}

// The list has gaps, such as 4 to 9. An insertion or removal inside a gap still shifts the next
// slot listed, but a swap within it does not show.
TEST(CoreSlots, RenderContextOperations) {
    using R = RenderContext;
    using Over3 = void (R::*)(const ImageBuf&, const ImageBuf&, ImageBuf&);
    using Over4 = void (R::*)(const ImageBuf&, const ImageBuf&, ImageBuf&, float);
    using Blend3 = void (R::*)(const ImageBuf&, ImageBuf&, BlendMode);
    using Blend4 = void (R::*)(const ImageBuf&, ImageBuf&, BlendMode, float);
    SLOT(R, input, 0);
    SLOT(R, input_unmasked, 1);
    SLOT(R, output, 2);
    SLOT(R, get_layer, 3);
    SLOT(R, get_layer_text_paths, 10);
    SLOT(R, alloc_image, 11);
    SLOT(R, width, 12);
    SLOT(R, output_origin_y, 21);
    SLOT(R, get_float, 22);
    SLOT(R, get_arbitrary_raw, 31);
    SLOT(R, set_arbitrary_raw, 33);
    SLOT(R, param_schema, 34);
    SLOT(R, get_frame_at_time, 35);
    SLOT(R, current_time, 36);
    SLOT(R, host_bit_depth, 42);
    SLOT(R, progress, 43);
    SLOT(R, output_y_up, 47);
    SLOT(R, host_type, 48);
    SLOT(R, instance_data_raw, 52);
    SLOT(R, log, 55);
    // The cast picks the overload; the bare name would be ambiguous. Both overloads are pinned
    // because their relative order matters too.
    EXPECT_EQ(slot_of(static_cast<Over3>(&R::composite_over)), 56);
    EXPECT_EQ(slot_of(static_cast<Over4>(&R::composite_over)), 57);
    SLOT(R, composite_behind, 58);
    SLOT(R, clear_transparent_rgb, 64);
    EXPECT_EQ(slot_of(static_cast<Blend3>(&R::blend)), 65);
    EXPECT_EQ(slot_of(static_cast<Blend4>(&R::blend)), 66);
    SLOT(R, camera_info, 67);
    SLOT(R, scene_meshes, 72);
    SLOT(R, compute_cached_impl, 75);
}

// Only some slots of each context are pinned, so the limit on gaps applies here as well.
TEST(CoreSlots, OtherContexts) {
    SLOT(PreRenderContext, current_time, 2);
    SLOT(PreRenderContext, mix_in_cache_key, 6);
    SLOT(PreRenderContext, set_request_state, 10);
    SLOT(AnalysisContext, frame_count, 0);
    SLOT(AnalysisContext, get_source_frame, 6);
    SLOT(AnalysisContext, write_float, 9);
    SLOT(AnalysisContext, current_frame_index, 16);
    SLOT(AnalysisContext, source_code_bits, 19);
    SLOT(OverlayContext, line, 0);
    SLOT(OverlayContext, lines, 1);
    SLOT(OverlayContext, text, 5);
    SLOT(OverlayContext, comp_height, 7);
}

}  // namespace
}  // namespace hostweave
