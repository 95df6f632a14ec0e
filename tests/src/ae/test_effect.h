// A small effect for the adapter tests whose answers and behaviour each test
// sets through one configuration record.
#pragma once

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/plugin.h"

namespace fakeae {

// An empty function means the effect does nothing at that point. AdapterTest::SetUp assigns a new
// record, so these defaults are what each adapter test starts from, and the counters and pointer
// lists start at zero and empty with it.
struct TestConfig {
    hostweave::PluginInfo info;
    std::function<void(hostweave::ParamList&)> describe;
    std::function<void(hostweave::RenderContext&)> render;
    std::function<void(hostweave::AnalysisContext&, const std::string&)> analyze;
    std::function<void(const std::string&)> param_changed;
    std::function<void(hostweave::Plugin&)> update_ui;
    std::function<void(hostweave::PreRenderContext&)> pre_render;
    std::vector<std::string> buttons;
    std::vector<std::string> edits;
    std::string full_frame_param;
    std::vector<std::pair<std::string, int>> full_frame_outputs;
    hostweave::Margins border;
    std::pair<int, int> temporal{0, 0};
    bool overlay = false;
    bool varies = false;
    int render_safety = 0;
    bool wants_idle = true;
    bool deferred_teardown = false;
    int blocks_made = 0;
    // Addresses of blocks already freed, in the order of the calls. Compare them only; they must
    // not be read through.
    std::vector<void*> destroyed;
    std::vector<void*> reset;
    int idle_calls = 0;
    int teardowns = 0;
    // When false, the effect answers null for its instance data and blocks_made does not move.
    bool make_blocks = true;
    bool gpu = false;
    std::vector<int> gpu_frameworks{hostweave::kGpuVulkan};
    bool use_gpu = true;
    std::function<void(hostweave::GPURenderContext&)> gpu_render;
    bool camera_3d = false;
    std::function<void(hostweave::OverlayContext&)> draw;
    std::function<void(hostweave::OverlayContext&)> draw_ecw;
};

// One record shared by every TestPlugin, so the counters add up over all instances the adapter
// creates.
TestConfig& config();

// Keeps no state of its own: each override reads config() at the moment of the call. A test can
// therefore change an answer between two commands without making the effect again, and can read
// the counters afterwards without holding a pointer to the plugin.
class TestPlugin : public hostweave::Plugin {
public:
    hostweave::PluginInfo info() override { return config().info; }
    void describe_params(hostweave::ParamList& p) override {
        // Calling an empty std::function throws std::bad_function_call, so this hook and the
        // others like it are tested before use.
        if (config().describe) config().describe(p);
    }
    void render(hostweave::RenderContext& ctx) override {
        if (config().render) config().render(ctx);
    }
    void* create_instance_data() override {
        if (!config().make_blocks) return nullptr;
        ++config().blocks_made;
        // The block holds its running number, 1 for the first and 2 for the second, so a test can
        // tell by content which block a call received.
        return new int(config().blocks_made);
    }
    void destroy_instance_data(void* d) override {
        // The address is noted before the delete. Blocks come from `new int` above, so the cast
        // back to int must match that type.
        config().destroyed.push_back(d);
        delete static_cast<int*>(d);
    }
    // Only records the address; the block is neither freed nor changed and keeps its number.
    void reset_instance_data(void* d) override { config().reset.push_back(d); }
    void pre_render(hostweave::PreRenderContext& ctx) override {
        if (config().pre_render) config().pre_render(ctx);
    }
    std::string full_frame_cpu_render_param() const override { return config().full_frame_param; }
    std::vector<std::pair<std::string, int>> full_frame_output_params() const override {
        return config().full_frame_outputs;
    }
    std::pair<int, int> temporal_range() override { return config().temporal; }
    void param_changed(const std::string& id) override {
        if (config().param_changed) config().param_changed(id);
    }
    void on_effect_idle() override { ++config().idle_calls; }
    bool wants_aegp_idle() const override { return config().wants_idle; }
    std::vector<std::string> analysis_button_ids() override { return config().buttons; }
    std::vector<std::string> analysis_edit_ids() override { return config().edits; }
    void analyze(hostweave::AnalysisContext& ctx, const std::string& id) override {
        if (config().analyze) config().analyze(ctx, id);
    }
    void on_analysis_idle_teardown() override { ++config().teardowns; }
    bool wants_deferred_analysis_teardown() const override { return config().deferred_teardown; }
    bool has_overlay() override { return config().overlay; }
    void update_param_ui() override {
        // The plugin passes itself along so that the test's hook can call its methods.
        if (config().update_ui) config().update_ui(*this);
    }
    hostweave::Margins border_expansion() override { return config().border; }
    bool varies_without_params() override { return config().varies; }
    int render_safety() override { return config().render_safety; }
    bool supports_gpu() override { return config().gpu; }
    std::vector<int> supported_gpu_frameworks() override { return config().gpu_frameworks; }
    // The context is ignored: one setting answers for every render until the test changes it.
    bool use_gpu_for_current_render(const hostweave::GPURenderContext&) override { return config().use_gpu; }
    void gpu_render(hostweave::GPURenderContext& ctx) override {
        if (config().gpu_render) config().gpu_render(ctx);
    }
    bool uses_3d_camera() override { return config().camera_3d; }
    void draw_overlay(hostweave::OverlayContext& ctx) override {
        if (config().draw) config().draw(ctx);
    }
    void draw_ecw(hostweave::OverlayContext& ctx) override {
        if (config().draw_ecw) config().draw_ecw(ctx);
    }
};

}  // namespace fakeae
