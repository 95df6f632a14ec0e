// Instance blocks, the idle hook and the global set-down.
#include "src/ae/ae_progress_dialog.h"
#include "src/filters_scratch.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;

// Makes an effect reference from a plain number. The tests use these as keys for instance blocks,
// and their numeric order matters where the lowest one is chosen.
PF_ProgPtr ref(uintptr_t v) { return reinterpret_cast<PF_ProgPtr>(v); }

using InstancesTest = AdapterTest;

// Follows three blocks, for 0x10, 0x30 and 0x40, from creation to global set-down, and checks
// which block the adapter treats as the recent one.
TEST_F(InstancesTest, FallbackAndRecentBlock) {
    ASSERT_EQ(host.run(ae::kCmdGlobalSetup), 0);
    bool fallback = true;
    void* first = ae::ResolveInstanceData(ref(0x10), &fallback);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(fallback);
    // A block already exists, so an unknown reference borrows it and the flag says so. The
    // reference is not entered in the map, and no second block is made.
    EXPECT_EQ(ae::ResolveInstanceData(ref(0x20), &fallback), first);
    EXPECT_TRUE(fallback);
    EXPECT_EQ(ae::g_instance_data.count(ref(0x20)), 0u);
    EXPECT_EQ(config().blocks_made, 1);

    host.in.effect_ref = ref(0x30);
    ASSERT_EQ(host.run(ae::kCmdSequenceSetup), 0);
    host.in.effect_ref = ref(0x40);
    ASSERT_EQ(host.run(ae::kCmdSequenceSetup), 0);
    void* b40 = ae::g_instance_data.at(ref(0x40));
    EXPECT_EQ(ae::g_recent_setup_instance, b40);
    ASSERT_EQ(host.run(ae::kCmdSequenceSetdown), 0);
    EXPECT_EQ(config().destroyed, std::vector<void*>{b40});
    // 0x10 and 0x30 remain, so the pointer moves to the block of 0x10 and does not keep pointing
    // at the destroyed one.
    EXPECT_EQ(ae::g_recent_setup_instance, first);  // the lowest remaining reference

    host.in.effect_ref = ref(0x30);
    void* b30 = ae::g_instance_data.at(ref(0x30));
    // Resetup works on the block that 0x30 already has: it is reset in place and the total stays
    // at three.
    ASSERT_EQ(host.run(ae::kCmdSequenceResetup), 0);
    EXPECT_EQ(config().reset, std::vector<void*>{b30});
    EXPECT_EQ(config().blocks_made, 3);

    // Clearing the list leaves only what the global set-down destroys, the blocks of 0x10 and
    // 0x30. The block of 0x40 is already gone and must not be destroyed twice.
    config().destroyed.clear();
    ASSERT_EQ(host.run(ae::kCmdGlobalSetdown), 0);
    EXPECT_EQ(config().destroyed.size(), 2u);
    EXPECT_TRUE(ae::g_instance_data.empty());
    EXPECT_EQ(ae::g_recent_setup_instance, nullptr);
    EXPECT_EQ(ae::g_plugin, nullptr);
}

// Unloading gives the filters' pooled scratch memory back.
TEST_F(InstancesTest, GlobalSetdownEmptiesTheScratchPools) {
    ASSERT_EQ(host.run(ae::kCmdGlobalSetup), 0);
    { hostweave::filters_detail::Scratch block(1 << 20); }
    { hostweave::filters_detail::ScratchFloats plane(1 << 18); }
    // Both blocks have left their scopes by now, yet the pools still hold memory. Without this
    // check the final 0 would prove nothing.
    EXPECT_GT(hostweave::filters_detail::ScratchPoolBytes(), 0u);
    ASSERT_EQ(host.run(ae::kCmdGlobalSetdown), 0);
    EXPECT_EQ(hostweave::filters_detail::ScratchPoolBytes(), 0u);
}

TEST_F(InstancesTest, IdleHookWaitsForARecordThenCountsTeardownDown) {
    ASSERT_EQ(host.run(ae::kCmdGlobalSetup), 0);
    ASSERT_NE(host.idle_hook, nullptr);
    int32_t sleep = 5;
    // No host record has been cached yet, so the hook must return without calling the effect.
    host.idle_hook(nullptr, nullptr, &sleep);
    EXPECT_EQ(config().idle_calls, 0);

    ae::g_cached_in_data = host.in;
    ae::g_have_cached_in_data = true;
    ae::g_analysis_teardown_delay = 2;
    ae::g_post_analysis_idle_trace = 20;
    static const auto title = orw::utf16("Processing...");
    ae::g_pending_progress_dispose = std::make_unique<orw::AEProgressDialog>(&host.in, title.data(), true);
    ASSERT_TRUE(ae::g_pending_progress_dispose->active());
    // With a delay of 2, three passes are needed. The tick that sees 0 still finds the dialog
    // pending, and by the end of the third pass the teardown and the disposal have each happened
    // once.
    for (int pass = 0; pass < 3; ++pass) host.idle_hook(nullptr, nullptr, &sleep);
    EXPECT_EQ(config().idle_calls, 3);
    EXPECT_EQ(config().teardowns, 1);
    EXPECT_EQ(host.dialog.disposed, 1);
    EXPECT_EQ(sleep, 5);
    EXPECT_TRUE(log_has("S_EffectIdleHook: tick (teardown_delay=2 pending_dispose=yes)"));
    EXPECT_TRUE(log_has("S_EffectIdleHook: tick (teardown_delay=0 pending_dispose=yes)"));
    EXPECT_TRUE(log_has("RunAnalysis: disposed deferred progress dialog err=0 threw=0"));
    // The effect has the host record only during the hook call. Leaving the pointer set would let
    // later code use a record that is no longer current.
    EXPECT_EQ(ae::g_plugin->host_in, nullptr);
}

}  // namespace
}  // namespace fakeae
