// GPU paths: the host's own GPU worlds for effects listing a host framework,
// CPU buffers for effects that drive their own GPU, nothing for CPU effects.
#include <stdexcept>
#include <type_traits>

#include "src/ae/ae_gpu.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;
using hostweave::GPURenderContext;
using hostweave::Pixel;

// SetUp does not call start(), so a test can first choose the GPU settings in config() and then
// start the effect with them.
class GpuTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        config().describe = [](hostweave::ParamList& p) {
            // The last numbers are the defaults, gain 2 and choice index 1, which the render
            // callback later expects to find under these names.
            p.add_float("gain", "Gain", 0, 4, 2);
            p.add_choice("mode", "Mode", {"a", "b"}, 1);
        };
        // Both worlds are 2 by 2 pixels in 32-bit float, so every pixel is four floats.
        host.input_world = World(2, 2, 32);
        host.output_world = World(2, 2, 32);
    }
    // Sends the device setup command for one framework code. The extra record lives on the stack,
    // which is enough because run() is finished with the command when it returns.
    PF_Err device_setup(int code) {
        PF_GPUDeviceSetupExtra x{code, 0};
        return host.run(ae::kCmdGpuDeviceSetup, &x);
    }
};

TEST_F(GpuTest, CpuEffectsNeverAcceptADevice) {
    start();
    // Clearing the flags after start() makes the later check speak for the device setup alone.
    host.out.out_flags2 = 0;
    ASSERT_EQ(device_setup(1), 0);
    EXPECT_EQ(host.out.out_flags2, 0);
    EXPECT_EQ(ae::g_cached_gpu_framework, 0);
}

// With gpu set but no host framework listed, the effect drives its own GPU. Device setup then
// succeeds without setting any flag, and the ordinary smart render command calls gpu_render with
// buffers that the CPU can write.
TEST_F(GpuTest, OwnGpuEffectsGetCpuBuffersInTheSmartRender) {
    config().gpu = true;
    int calls = 0;
    config().gpu_render = [&](GPURenderContext& ctx) {
        ++calls;
        EXPECT_EQ(ctx.framework, hostweave::kGpuVulkan);
        EXPECT_EQ(ctx.float_params.at("gain"), 2.0);
        EXPECT_EQ(ctx.int_params.at("mode"), 1);
        EXPECT_EQ(ctx.width, 2);
        // Index 3 in a 2 by 2 image is x = 1, y = 1, the last pixel, which assumes rows with no
        // padding in the effect's buffer.
        static_cast<Pixel*>(ctx.output_pixels)[3] = Pixel{0.25f, 0.5f, 0.75f, 1.f};
    };
    start();
    host.out.out_flags2 = 0;
    ASSERT_EQ(device_setup(hostweave::kGpuVulkan), 0);
    EXPECT_EQ(host.out.out_flags2, 0);
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);
    EXPECT_EQ(calls, 1);
    // Skipping rowbytes reaches row 1, where floats 4 to 7 are the pixel at x = 1. The effect
    // wrote 0.25, 0.5, 0.75, 1, and the host world holds the 1 first and the 0.25 second, so the
    // copy back also puts alpha in front.
    const float* px = reinterpret_cast<const float*>(host.output_world.bytes.data() + host.output_world.def.rowbytes);
    EXPECT_EQ(px[4], 1.f);
    EXPECT_EQ(px[5], 0.25f);

    // Declined: the CPU render runs.
    config().use_gpu = false;
    // The second render must reach the CPU callback while calls stays at 1, which shows that
    // gpu_render was not tried first.
    bool cpu = false;
    config().render = [&](hostweave::RenderContext&) { cpu = true; };
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);
    EXPECT_TRUE(cpu);
    EXPECT_EQ(calls, 1);
}

TEST_F(GpuTest, HostFrameworkEffectsRenderIntoHostGpuWorlds) {
    config().gpu = true;
    config().gpu_frameworks = {1};
    void* seen_out = nullptr;
    int framework = -1;
    config().gpu_render = [&](GPURenderContext& ctx) {
        seen_out = ctx.output_pixels;
        framework = ctx.framework;
        EXPECT_EQ(ctx.device, reinterpret_cast<void*>(0xD0));
    };
    start();
    ASSERT_EQ(host.run(ae::kCmdQueryDynamicFlags), 0);
    EXPECT_NE(host.out.out_flags2 & ae::kOutFlag2SupportsGpuRenderF32, 0);
    // Framework 4 is not in the effect's list. The command still returns 0, but nothing is cached,
    // and only the listed framework 1 is remembered.
    ASSERT_EQ(device_setup(4), 0);
    EXPECT_EQ(ae::g_cached_gpu_framework, 0);
    ASSERT_EQ(device_setup(1), 0);
    EXPECT_EQ(ae::g_cached_gpu_framework, 1);
    host.checkout_result.result_rect = PF_Rect{0, 0, 2, 2};
    ASSERT_EQ(host.run(ae::kCmdSmartPreRender, host.prerender_extra(PF_Rect{0, 0, 2, 2})), 0);
    EXPECT_NE(host.pre_out.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE, 0);
    // The render below is given a null pre-render pointer and so never sees this data, which
    // leaves the test to free it.
    ae::DeleteAEPreRenderData(host.pre_out.pre_render_data);
    ASSERT_EQ(host.run(ae::kCmdSmartRenderGPU, host.render_extra(nullptr)), 0);
    // Equal addresses show that the effect drew straight into the host's world, with no buffer in
    // between.
    EXPECT_EQ(seen_out, host.output_world.def.data);
    EXPECT_EQ(framework, 1);
    ASSERT_EQ(host.run(ae::kCmdGpuDeviceSetdown), 0);
    EXPECT_EQ(ae::g_cached_gpu_framework, 0);
    EXPECT_EQ(ae::g_active_renders.load(), 0);
}

TEST_F(GpuTest, AThrowingGpuRenderStillChecksTheInputIn) {
    config().gpu = true;
    config().gpu_frameworks = {1};
    config().gpu_render = [](GPURenderContext&) { throw std::runtime_error("device lost"); };
    start();
    ASSERT_EQ(device_setup(1), 0);
    // Emptying the list first means that the single 0 expected below, the input's checkout id, can
    // only come from the render that threw.
    host.pixel_checkins.clear();
    EXPECT_NE(host.run(ae::kCmdSmartRenderGPU, host.render_extra(nullptr)), 0);
    EXPECT_EQ(host.pixel_checkins, (std::vector<int32_t>{0}));
    // The count of active renders must fall back to 0 on the error path too, not only after a
    // normal return.
    EXPECT_EQ(ae::g_active_renders.load(), 0);
    // Render threads read the shut-down flag while the main thread sets it.
    static_assert(std::is_same<decltype(ae::g_shutting_down), std::atomic<bool>>::value, "atomic flag");
    static_assert(std::is_same<decltype(ae::g_analysis_running), std::atomic<bool>>::value, "atomic flag");
}

}  // namespace
}  // namespace fakeae
