// The effect interface and the parameter description: defaults of every
// operation an effect may leave alone, and the parameter handles.
#include <gtest/gtest.h>

#include <cstring>

#include "src/plugin.h"

namespace hostweave {
namespace {

// Derives bare classes from the plugin, overlay and analysis interfaces, overriding just enough to
// create objects, and checks what the inherited operations answer. The second half fills a
// ParamList through its add calls and reads the stored ParamDefs back by index, in the order they
// were added. An add call hands back a ParamRef for later changes, which has to stay usable while
// the list grows.
class MinimalEffect : public Plugin {
public:
    PluginInfo info() override {
        PluginInfo i;
        i.name = "Minimal";
        i.identifier = "com.example.minimal";
        return i;
    }
    void describe_params(ParamList& params) override { params.add_bool("on", "On", true); }
    void render(RenderContext&) override {}
};

// Leaves lines at its inherited version, which is expected to call line once per segment; last
// then holds the end points of the most recent one.
class CountingOverlay : public OverlayContext {
public:
    int lines_drawn = 0;
    float last[4] = {0, 0, 0, 0};
    void line(float x0, float y0, float x1, float y1, float, float, float, float, float) override {
        ++lines_drawn;
        last[0] = x0;
        last[1] = y0;
        last[2] = x1;
        last[3] = y1;
    }
    void circle(float, float, float, float, float, float, float, bool, float) override {}
    void rect(float, float, float, float, float, float, float, float, bool, float) override {}
    float comp_width() override { return 100.f; }
    float comp_height() override { return 50.f; }
};

// Answers the reads with fixed values and drops the writes, so the other calls in its test reach
// the inherited defaults.
class NoHostAnalysis : public AnalysisContext {
public:
    int frame_count() override { return 3; }
    double frame_time(int i) override { return i; }
    double frame_rate() override { return 24.0; }
    int source_width() override { return 4; }
    int source_height() override { return 2; }
    SourceFrame get_source_frame(int, SourceColorTransform) override { return SourceFrame{}; }
    void write_float(const std::string&, int, double) override {}
    void write_point2d(const std::string&, int, double, double) override {}
    void write_arbitrary(const std::string&, int, const void*, size_t) override {}
};

TEST(CorePluginDefaults, EffectWithOnlyThePureOperationsGetsNeutralAnswers) {
    MinimalEffect e;
    EXPECT_EQ(e.create_instance_data(), nullptr);
    EXPECT_FALSE(e.supports_gpu());
    EXPECT_EQ(e.supported_gpu_frameworks(), std::vector<int>{kGpuVulkan});
    GPURenderContext g;
    // True although supports_gpu is false: the two defaults are independent, so a caller can't
    // take this one alone as a sign of GPU support.
    EXPECT_TRUE(e.use_gpu_for_current_render(g));
    EXPECT_TRUE(e.gpu_aux_layers().empty());
    EXPECT_TRUE(e.full_frame_cpu_render_param().empty());
    EXPECT_TRUE(e.full_frame_output_params().empty());
    EXPECT_FALSE(e.wants_cache_key_mixin());
    EXPECT_TRUE(e.bridge_dlls().empty());
    EXPECT_FALSE(e.is_identity());
    EXPECT_EQ(e.temporal_range(), std::make_pair(0, 0));
    EXPECT_FALSE(e.wants_aegp_idle());
    EXPECT_TRUE(e.analysis_button_ids().empty());
    EXPECT_TRUE(e.analysis_edit_ids().empty());
    EXPECT_FALSE(e.wants_deferred_analysis_teardown());
    EXPECT_FALSE(e.has_overlay());
    EXPECT_FALSE(e.on_overlay_mouse(OverlayMouseEvent{}));
    EXPECT_FALSE(e.wants_viewer_sample_cache());
    EXPECT_FALSE(e.on_overlay_key(OverlayKeyEvent{}));
    EXPECT_FALSE(e.on_ecw_mouse(OverlayMouseEvent{}));
    const Margins m = e.border_expansion();
    EXPECT_EQ(m.left + m.top + m.right + m.bottom, 0);
    EXPECT_FALSE(e.uses_3d_camera());
    EXPECT_FALSE(e.varies_without_params());
    EXPECT_EQ(e.render_safety(), 0);
    EXPECT_TRUE(e.pending_analysis.empty());
    EXPECT_EQ(e.current_instance, nullptr);
    EXPECT_FALSE(static_cast<bool>(e.progress_hook));

    ParamList list;
    e.describe_params(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].bool_default);
}

TEST(CorePluginDefaults, PolymorphicDeleteThroughTheBase) {
    // Deleting through the base pointer is undefined behaviour unless the destructor of Plugin is
    // virtual.
    Plugin* p = new MinimalEffect();
    EXPECT_EQ(p->info().name, "Minimal");
    delete p;
}

TEST(CoreOverlayDefaults, LinesDrawsIndependentSegments) {
    CountingOverlay o;
    const float segs[12] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
    // A segment takes four floats: x0, y0, x1, y1. Three separate segments give three lines, where
    // a joined path through the six points would give five. The last begins at index 8, so last[0]
    // is 4 and last[3] is 5.
    o.lines(segs, 3, 1, 1, 1, 1, 1);
    EXPECT_EQ(o.lines_drawn, 3);
    EXPECT_FLOAT_EQ(o.last[0], 4.f);
    EXPECT_FLOAT_EQ(o.last[3], 5.f);
    // A zero or negative count and a null array must draw nothing, so the total stays 3.
    o.lines(segs, 0, 1, 1, 1, 1, 1);
    o.lines(segs, -2, 1, 1, 1, 1, 1);
    o.lines(nullptr, 3, 1, 1, 1, 1, 1);
    EXPECT_EQ(o.lines_drawn, 3);
}

TEST(CoreAnalysisDefaults, NeutralReadsAndProgress) {
    NoHostAnalysis a;
    EXPECT_EQ(a.current_frame_index(), -1);
    EXPECT_DOUBLE_EQ(a.pixel_aspect_ratio(), 1.0);
    EXPECT_TRUE(a.resolve_source_path(0).empty());
    std::vector<uint8_t> out{1, 2};
    EXPECT_FALSE(a.read_arbitrary("x", 0, out));
    double v = 0, x = 0, y = 0;
    EXPECT_FALSE(a.read_float("x", 0, v));
    EXPECT_FALSE(a.read_point2d("x", 0, x, y));
    EXPECT_EQ(a.source_downsample, 1);
    // Without a hook the answer is true; with one, the hook's own answer is passed on, here false
    // from 0.5 upward.
    EXPECT_TRUE(a.report_progress(0.5));
    a.progress_hook = [](double f) { return f < 0.5; };
    EXPECT_TRUE(a.report_progress(0.2));
    EXPECT_FALSE(a.report_progress(0.7));
}

TEST(CoreParamList, RefStaysValidAfterGrowth) {
    ParamList list;
    ParamRef first = list.add_float("gain", "Gain", 0.0, 2.0, 1.0);
    // Kept for the comparison only; once the vector has moved it dangles and must not be followed.
    const ParamDef* storage_before = list.params.data();
    for (int i = 0; i < 1000; ++i) list.add_bool("b" + std::to_string(i), "B", false);
    EXPECT_NE(storage_before, list.params.data());  // the vector did move
    // Growth moved the ParamDefs, so the handle can't work from an address taken when it was made.
    // Its setters can be chained, and -> reaches the stored entry itself, not a copy.
    first.host_id(77).keep_value_for_old_projects();
    EXPECT_EQ(first->id, "gain");
    EXPECT_EQ(list[0].host_id, 77);
    EXPECT_TRUE(list[0].keep_value_for_old_projects);
    first->float_step = 0.25;
    EXPECT_DOUBLE_EQ(list[0].float_step, 0.25);
}

TEST(CoreParamList, StartValuesAndArguments) {
    ParamList list;
    list.begin_group("grp", "Group", true);
    list.add_button("go", "Go", "press");
    list.add_choice("mode", "Mode", {"a", "b", "c"}, 2, "tip", true);
    list.add_float("f", "F", -1.0, 3.0, 0.5);
    list.add_float("g", "G", 0.0, 10.0, 1.0, -0.5, 0.5, 0.01, 2, "g tip", true);
    list.add_int("i", "I", -5, 5, 2);
    list.add_point2d("p", "P", 0.25, 0.75);
    list.add_angle("ang", "Angle", 30.0);
    list.add_color("c", "C", 0.1f, 0.2f, 0.3f, 0.4f);
    list.add_layer("lay", "Layer");
    list.add_arbitrary("arb", "Arb", 4096);
    list.end_group("grp");
    // The group takes two entries, its begin and its end, around ten others.
    ASSERT_EQ(list.size(), 12u);

    EXPECT_EQ(list[0].type, ParamType::GroupBegin);
    EXPECT_TRUE(list[0].collapsed);
    EXPECT_EQ(list[1].type, ParamType::Button);
    // A button is supervised without being asked to, while the choice below gets it from its last
    // argument.
    EXPECT_TRUE(list[1].supervised);
    EXPECT_EQ(list[1].tooltip, "press");
    EXPECT_EQ(list[2].choice.options.size(), 3u);
    EXPECT_EQ(list[2].choice.default_index, 2);
    EXPECT_TRUE(list[2].supervised);

    const ParamDef& f = list[3];
    // -1 stands for a slider bound that was not given and is not f's own minimum: the upper bound
    // is -1 too though f goes up to 3, and i below has -1 with a range from -5.
    EXPECT_DOUBLE_EQ(f.float_slider_min, -1.0);
    EXPECT_DOUBLE_EQ(f.float_slider_max, -1.0);
    EXPECT_DOUBLE_EQ(f.float_step, 0.1);
    EXPECT_EQ(f.float_precision, 1);
    EXPECT_FALSE(f.supervised);
    EXPECT_EQ(f.host_id, 0);
    EXPECT_FALSE(f.custom_ui);
    const ParamDef& g = list[4];
    EXPECT_DOUBLE_EQ(g.float_slider_min, -0.5);
    EXPECT_DOUBLE_EQ(g.float_step, 0.01);
    EXPECT_EQ(g.float_precision, 2);
    EXPECT_TRUE(g.supervised);
    EXPECT_EQ(list[5].int_slider_min, -1);
    EXPECT_EQ(list[5].int_default, 2);
    EXPECT_DOUBLE_EQ(list[6].point_y, 0.75);
    EXPECT_DOUBLE_EQ(list[7].angle_default, 30.0);
    EXPECT_FLOAT_EQ(list[8].color_a, 0.4f);
    EXPECT_TRUE(list[9].layer_optional);
    EXPECT_FALSE(list[9].layer_is_mask);
    EXPECT_EQ(list[10].arbitrary_size, 4096u);
    EXPECT_EQ(list[10].arbitrary_interp, nullptr);

    const ParamDef& end = list[11];
    EXPECT_EQ(end.type, ParamType::GroupEnd);
    EXPECT_EQ(end.id, "grp");
    EXPECT_TRUE(end.label.empty());
    EXPECT_TRUE(end.tooltip.empty());

    EXPECT_EQ(list.index_of("grp"), 0);  // the begin, not the end
    EXPECT_EQ(list.find("missing"), nullptr);
}

// Blends n bytes by the factor t, so despite the name it is not tied to 0.5. The bytes are
// promoted to int first, so pb[i] - pa[i] may be negative, and the cast back cuts instead of
// rounding. With t from 0 to 1 the result stays within a byte: 10 + (110 - 10) * 0.5 = 60.
void halfway(void* out, const void* a, const void* b, double t, size_t n) {
    const uint8_t* pa = static_cast<const uint8_t*>(a);
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    uint8_t* po = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) po[i] = static_cast<uint8_t>(pa[i] + (pb[i] - pa[i]) * t);
}

TEST(CoreParamList, ArbitraryInterpolationSetThroughTheHandle) {
    ParamList list;
    ParamRef r = list.add_arbitrary("rec", "Record", 4);
    // Another parameter is added in between, so the handle is used after the list has grown.
    list.add_float("x", "X", 0, 1, 0);
    r.interpolation(&halfway);
    ASSERT_NE(list[0].arbitrary_interp, nullptr);
    const uint8_t a[4] = {0, 10, 20, 30};
    const uint8_t b[4] = {100, 110, 120, 130};
    uint8_t out[4] = {0, 0, 0, 0};
    list[0].arbitrary_interp(out, a, b, 0.5, 4);
    const uint8_t want[4] = {50, 60, 70, 80};
    EXPECT_EQ(std::memcmp(out, want, 4), 0);
}

}  // namespace
}  // namespace hostweave
