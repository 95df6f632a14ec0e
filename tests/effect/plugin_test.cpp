// The effect object: identity, factory, instance blocks and their clean-up,
// parameter-change dispatch and the idle warm-up.
#include <gtest/gtest.h>

#include <cmath>

#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "effect/kadrix2_plugin.h"
#include "effect/actions/pending_precomp.h"
#include "inference/engine.h"
#include "pins/view_store.h"
#include "zerirora/analyze_frame_cache.h"
#include "zerirora/fold_frame_index.h"
#include "zerirora/zerirora_globals.h"

namespace {

using kx2::HostBuild;

// The record is fetched twice and compared, so info() has to give the same answer on repeated
// calls. The vendor is compared only between the two calls; its text is not pinned here.
TEST(Plugin, IdentityIsStable) {
    Kadrix2Plugin p(HostBuild::OpenFX);
    const hostweave::PluginInfo a = p.info();
    const hostweave::PluginInfo b = p.info();
    EXPECT_EQ(a.name, "Kadrix 2");
    EXPECT_EQ(a.identifier, "com.orwick.kadrix2");
    EXPECT_TRUE(a.category.empty());
    EXPECT_TRUE(a.match_name.empty());
    EXPECT_TRUE(a.support_url.empty());
    EXPECT_EQ(a.version_major, 1);
    EXPECT_EQ(a.version_minor, 0);
    EXPECT_EQ(a.version_patch, 0);
    EXPECT_EQ(a.year, 2026);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. Text
    // after the prefix may change without failing it.
    EXPECT_EQ(a.description.rfind("AI head tracking with VEZ v3 17,821-vertex", 0), 0u);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.vendor, b.vendor);
}

// The factory is reached through a global function pointer and hands back an owning base pointer,
// which unique_ptr deletes. The dynamic_cast is asserted first because the static_cast on the next
// line is valid only for a real Kadrix2Plugin.
TEST(Plugin, FactoryMakesTheEffect) {
    ASSERT_NE(g_hostweave_plugin_factory, nullptr);
    std::unique_ptr<hostweave::Plugin> p(g_hostweave_plugin_factory());
    ASSERT_NE(dynamic_cast<Kadrix2Plugin*>(p.get()), nullptr);
    EXPECT_EQ(static_cast<Kadrix2Plugin*>(p.get())->host_build(), kx2::current_host_build());
}

// Of the answers checked here, only wants_aegp_idle differs between the two builds. The loop holds
// both objects to the same values for the rest.
TEST(Plugin, AnswersPerBuild) {
    Kadrix2Plugin ae(HostBuild::AfterEffects);
    Kadrix2Plugin ofx(HostBuild::OpenFX);
    EXPECT_TRUE(ae.wants_aegp_idle());
    EXPECT_FALSE(ofx.wants_aegp_idle());
    EXPECT_TRUE(ae.has_overlay());
    EXPECT_TRUE(ofx.has_overlay());  // the OpenFX interact draws the same overlay
    for (Kadrix2Plugin* p : {&ae, &ofx}) {
        EXPECT_EQ(p->full_frame_cpu_render_param(), "reshape_enable");
        ASSERT_EQ(p->full_frame_output_params().size(), 1u);
        EXPECT_EQ(p->full_frame_output_params()[0], std::make_pair(std::string("uvproj_mode"), 1));
        EXPECT_TRUE(p->wants_cache_key_mixin());
        ASSERT_EQ(p->bridge_dlls().size(), 1u);
        EXPECT_EQ(p->bridge_dlls()[0].first, "onnxruntime");
        EXPECT_EQ(p->bridge_dlls()[0].third, "DirectML");
        EXPECT_FALSE(p->beauty_regrain());
        EXPECT_FALSE(p->wants_deferred_analysis_teardown());
        // Running the teardown with no request pending must not raise one, hence the same check
        // before and after.
        p->on_analysis_idle_teardown();
        EXPECT_FALSE(p->wants_deferred_analysis_teardown());
        const auto ids = p->analysis_button_ids();
        // ASSERT rather than EXPECT: front() and back() on an empty vector are undefined, so the
        // test has to stop here if the list is wrong.
        ASSERT_EQ(ids.size(), 15u);
        EXPECT_EQ(ids.front(), "analyze");
        EXPECT_EQ(ids.back(), "script_load_track");
        EXPECT_EQ(p->analysis_edit_ids(), (std::vector<std::string>{"smoothing", "smooth_expressions"}));
        EXPECT_EQ(p->render_safety(), 0);
    }
}

// Several fields start at -1 rather than 0, so a block that was merely zero-filled would fail. The
// block travels as void*, and callers cast it back to InstanceData themselves.
TEST(Plugin, NewInstanceBlockHasItsInitialValues) {
    Kadrix2Plugin p(HostBuild::AfterEffects);
    auto* inst = static_cast<Kadrix2Plugin::InstanceData*>(p.create_instance_data());
    ASSERT_NE(inst, nullptr);
    EXPECT_FALSE(inst->pick_pending);
    EXPECT_EQ(inst->pick_hover, -1);
    EXPECT_EQ(inst->lock_point_x, -1.f);
    EXPECT_EQ(inst->lock_point_y, -1.f);
    EXPECT_TRUE(inst->pick_candidates.empty());
    EXPECT_FALSE(inst->frame_cache);
    EXPECT_EQ(inst->instance_id, 0u);
    p.destroy_instance_data(inst);
}

// Puts a view in the global store that carries nothing but an owner. The tests then look it up by
// that pointer alone, so any distinct address will do as an owner.
void publish(const void* owner) {
    auto f = std::make_shared<kx2::pins::ViewFrame>();
    f->owner = owner;
    kx2::pins::g_pin_views.publish(f);
}

// Block a is registered under two instance ids and b under one. Clean-up therefore has to search
// the owner map by value and remove each match, not stop at the first, while b's entries stay
// untouched.
TEST(Plugin, DestroyForgetsTheBlockEverywhere) {
    Kadrix2Plugin p(HostBuild::AfterEffects);
    void* a = p.create_instance_data();
    void* b = p.create_instance_data();
    {
        // The guard lives in its own scope so that the mutex is free again before
        // destroy_instance_data runs. That call has to change the same map, and std::mutex cannot
        // be locked twice by one thread.
        std::lock_guard<std::mutex> lock(kx2::g_at_mtx);
        kx2::g_at_instance_owners[101] = a;
        kx2::g_at_instance_owners[102] = a;
        kx2::g_at_instance_owners[103] = b;
    }
    publish(a);
    publish(b);
    // pin_ui_for and face_ui_for create the entry when the block has none yet, which is what gives
    // the count checks below something to find.
    p.pin_ui_for(a).editing = true;
    p.face_ui_for(a).editing = true;
    p.pin_ui_for(b).editing = true;

    p.destroy_instance_data(a);
    {
        std::lock_guard<std::mutex> lock(kx2::g_at_mtx);
        EXPECT_EQ(kx2::g_at_instance_owners.count(101), 0u);
        EXPECT_EQ(kx2::g_at_instance_owners.count(102), 0u);
        EXPECT_EQ(kx2::g_at_instance_owners.count(103), 1u);
    }
    // From here on a is only a lookup key; its block is gone and must not be dereferenced.
    EXPECT_EQ(kx2::pins::g_pin_views.count(a), 0u);
    EXPECT_EQ(kx2::pins::g_pin_views.count(b), 1u);
    EXPECT_EQ(p.pin_ui().count(a), 0u);
    EXPECT_EQ(p.face_ui().count(a), 0u);
    EXPECT_EQ(p.pin_ui().count(b), 1u);
    p.destroy_instance_data(b);
    EXPECT_EQ(kx2::pins::g_pin_views.count(b), 0u);
}

// Null counts as an owner key of its own: destroying null drops the views published with a null
// owner and no others. The variable other is never read; only its address matters.
TEST(Plugin, DestroyNullForgetsOnlyOwnerlessViews) {
    Kadrix2Plugin p(HostBuild::AfterEffects);
    int other;
    publish(nullptr);
    publish(&other);
    p.destroy_instance_data(nullptr);
    EXPECT_EQ(kx2::pins::g_pin_views.count(nullptr), 0u);
    EXPECT_EQ(kx2::pins::g_pin_views.count(&other), 1u);
    // The view store outlives the test, so the entry keyed by a local variable's address is
    // removed before that variable goes out of scope.
    kx2::pins::g_pin_views.forget(&other);
}

// The flags that render threads read while analysis or the viewer writes
// them are atomic, and lock-free so a render never waits on them.
using Inst = Kadrix2Plugin::InstanceData;
// These checks compare the declared type itself, so turning one of the fields back into a plain
// bool stops the build instead of showing up as an occasional failure at run time.
static_assert(std::is_same<decltype(Inst::pick_pending), kx2::InstanceFlag>::value, "pick_pending is atomic");
static_assert(std::is_same<decltype(Inst::head_locked), kx2::InstanceFlag>::value, "head_locked is atomic");
static_assert(std::is_same<decltype(Inst::has_reference_embedding), kx2::InstanceFlag>::value,
              "has_reference_embedding is atomic");
static_assert(std::is_same<decltype(Inst::has_last_subject), kx2::InstanceFlag>::value, "has_last_subject is atomic");
static_assert(std::is_same<decltype(Inst::zerirora_cache_loaded), kx2::InstanceFlag>::value,
              "zerirora_cache_loaded is atomic");
static_assert(std::atomic<bool>::is_always_lock_free, "flags never lock");

// One writer flips the flags while three threads read them. A reader loads the two flags one after
// the other, so its pair may mix two rounds of the writer; the total in seen_on depends on
// scheduling and is not asserted.
TEST(Plugin, InstanceFlagsAreSharedSafelyBetweenAWriterAndReaders) {
    Kadrix2Plugin p(HostBuild::AfterEffects);
    auto* inst = static_cast<Inst*>(p.create_instance_data());
    std::atomic<bool> stop{false};
    std::atomic<long> seen_on{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) seen_on += (inst->pick_pending && inst->head_locked) ? 1 : 0;
        });
    // The count is even, so the last round is i = 19999, which is odd and leaves the flags on.
    for (int i = 0; i < 20000; ++i) {
        const bool on = (i & 1) != 0;
        inst->pick_pending = on;
        inst->head_locked = inst->zerirora_cache_loaded = on;
    }
    // The stop flag must be set before the joins, or the readers would loop for ever. The joins
    // must come before the copy, the reset and the destroy, since the readers use inst through a
    // captured reference.
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_TRUE(inst->head_locked && inst->zerirora_cache_loaded);  // the last write (i odd) holds
    // std::atomic cannot be copied, so this compiles only as long as InstanceFlag supplies copying
    // of its own.
    const Inst copy = *inst;  // a block still copies and resets by assignment
    EXPECT_TRUE(copy.pick_pending);
    *inst = Inst();
    EXPECT_FALSE(inst->pick_pending || inst->head_locked || inst->zerirora_cache_loaded);
    p.destroy_instance_data(inst);
}

// Each field checked later is first moved off its initial value, and the block is also registered
// in the owner map, the view store and the pin UI state. Reset has to undo both kinds of change
// while the block stays at the same address.
TEST(Plugin, ResetRestoresInitialValuesAndForgetsTheBlock) {
    Kadrix2Plugin p(HostBuild::AfterEffects);
    auto* inst = static_cast<Kadrix2Plugin::InstanceData*>(p.create_instance_data());
    inst->pick_pending = true;
    inst->pick_hover = 3;
    inst->lock_point_x = 10;
    inst->lock_point_y = 20;
    inst->pick_candidates.resize(2);
    inst->reference_embedding.assign(8, 1.f);
    inst->head_locked = inst->has_last_subject = inst->has_reference_embedding = inst->zerirora_cache_loaded = true;
    inst->instance_id = 77;
    inst->frame_cache = std::make_shared<kx2::AnalyzeFrameCache>();
    // A weak_ptr does not keep the cache alive. If it has expired after the reset, the block held
    // the last reference and really let it go, rather than leaving it owned elsewhere.
    std::weak_ptr<kx2::AnalyzeFrameCache> cache = inst->frame_cache;
    {
        std::lock_guard<std::mutex> lock(kx2::g_at_mtx);
        kx2::g_at_instance_owners[77] = inst;
    }
    publish(inst);
    p.pin_ui_for(inst).editing = true;

    p.reset_instance_data(inst);
    EXPECT_EQ(inst->pick_hover, -1);
    EXPECT_EQ(inst->lock_point_x, -1.f);
    EXPECT_EQ(inst->lock_point_y, -1.f);
    EXPECT_TRUE(inst->pick_candidates.empty());
    EXPECT_TRUE(inst->reference_embedding.empty());
    EXPECT_FALSE(inst->pick_pending || inst->head_locked || inst->has_last_subject ||
                 inst->has_reference_embedding || inst->zerirora_cache_loaded);
    EXPECT_EQ(inst->instance_id, 0u);
    EXPECT_FALSE(inst->frame_cache);
    EXPECT_TRUE(cache.expired());
    {
        std::lock_guard<std::mutex> lock(kx2::g_at_mtx);
        EXPECT_EQ(kx2::g_at_instance_owners.count(77), 0u);
    }
    EXPECT_EQ(kx2::pins::g_pin_views.count(inst), 0u);
    EXPECT_EQ(p.pin_ui().count(inst), 0u);
    // Null must be accepted. The block itself is still allocated after a reset, so it needs the
    // destroy call as well.
    p.reset_instance_data(nullptr);
    p.destroy_instance_data(inst);
}

// The parameter already reads 1 when the two near-miss ids arrive, so a prefix match or a
// comparison that ignores case would create a UI entry and fail the zero count.
TEST(Plugin, PinChangesReachTheHandlerOnlyForExactIds) {
    Kadrix2Plugin p(HostBuild::AfterEffects);
    Kadrix2Plugin::InstanceData inst;
    p.current_instance = &inst;
    p.current_params["pin_edit"] = 1;
    p.param_changed("pin_edit_extra");
    p.param_changed("Pin_Edit");
    EXPECT_EQ(p.pin_ui().count(&inst), 0u);
    p.param_changed("pin_edit");
    ASSERT_EQ(p.pin_ui().count(&inst), 1u);
    EXPECT_TRUE(p.pin_ui().at(&inst).editing);
    p.current_params["fc_edit"] = 1;
    p.param_changed("fc_edit");
    EXPECT_TRUE(p.face_ui().at(&inst).editing);
    // Switching face editing on switches pin editing off, although pin_edit still reads 1 in
    // current_params. The pin entry stays in the map; only its flag is cleared.
    EXPECT_FALSE(p.pin_ui().at(&inst).editing);

    Kadrix2Plugin ofx(HostBuild::OpenFX);
    ofx.current_instance = &inst;
    ofx.current_params["pin_edit"] = 1;
    ofx.param_changed("pin_edit");  // the OpenFX viewer edits pins too
    ASSERT_EQ(ofx.pin_ui().count(&inst), 1u);
    EXPECT_TRUE(ofx.pin_ui().at(&inst).editing);
}

std::atomic<int> g_launches{0};
// Stands in for the real launcher, so the test counts starts without loading an engine. The
// argument is ignored.
void count_launch(bool) { ++g_launches; }

// The launcher and both engine flags are global, so they are set before the first idle call.
// OpenFX must not launch at all; After Effects launches on the first idle call and not on the
// second.
TEST(Plugin, IdleStartsTheWarmUpOnce) {
    kx2::set_warm_up_launcher(&count_launch);
    kx2::g_engine_warm_started.store(false);
    kx2::g_engine_ready.store(false);
    g_launches = 0;
    Kadrix2Plugin ofx(HostBuild::OpenFX);
    ofx.on_effect_idle();
    EXPECT_EQ(g_launches.load(), 0);
    Kadrix2Plugin ae(HostBuild::AfterEffects);
    ae.on_effect_idle();
    ae.on_effect_idle();
    EXPECT_EQ(g_launches.load(), 1);

    // Clearing the started flag leaves the ready flag as the only reason not to launch, so this
    // part tests that condition by itself.
    kx2::g_engine_warm_started.store(false);
    kx2::g_engine_ready.store(true);
    {
        std::lock_guard<std::mutex> lock(kx2::g_pending_precomp_mtx);
        kx2::g_pending_precomp_script = "left by the precomp action";
    }
    ae.on_effect_idle();
    EXPECT_EQ(g_launches.load(), 1);
    {
        std::lock_guard<std::mutex> lock(kx2::g_pending_precomp_mtx);
        EXPECT_TRUE(kx2::g_pending_precomp_script.empty());  // taken even when no warm-up starts
    }
    EXPECT_FALSE(kx2::g_engine_warm_started.load());
    // The globals are set back to false and null so that later tests do not run with a ready
    // engine or this counter.
    kx2::g_engine_ready.store(false);
    kx2::set_warm_up_launcher(nullptr);
}

// The fallback argument is used only when the parameter is absent. A stored 0 is a real value and
// is returned; a stored infinity or NaN gives the entry's own default, or 0 when no such entry
// exists, never the 9 passed in.
TEST(Plugin, ParamOrTreatsMissingAndNonFiniteValues) {
    Kadrix2Plugin p(HostBuild::AfterEffects);
    EXPECT_EQ(p.param_or("use_gpu", 7), 7);
    p.current_params["use_gpu"] = 0;
    EXPECT_EQ(p.param_or("use_gpu", 7), 0);
    p.current_params["corr_source"] = INFINITY;
    EXPECT_EQ(p.param_or("corr_source", 0), 4);   // the entry's default
    p.current_params["beauty_dark_color_r"] = NAN;
    EXPECT_FLOAT_EQ(static_cast<float>(p.param_or("beauty_dark_color_r", 9)), 0.3f);
    p.current_params["no_such_param"] = NAN;
    EXPECT_EQ(p.param_or("no_such_param", 9), 0);
}

// The index is (time - first_frame_time) / duration, rounded: 12.4 gives 2.4 and so 2, 12.6 gives
// 3, and 11 at duration 0.5 gives 2. With duration 1e-310 the quotient overflows to infinity, and
// 1e300 fits no int, so both return -1 like the other unusable inputs.
TEST(FoldFrameIndex, RoundsAndRejects) {
    at::FoldRenderer f;
    f.first_frame_time = 10;
    EXPECT_EQ(f.frame_index(10, 1), 0);
    EXPECT_EQ(f.frame_index(12.4, 1), 2);
    EXPECT_EQ(f.frame_index(12.6, 1), 3);
    EXPECT_EQ(f.frame_index(11, 0.5), 2);
    EXPECT_EQ(f.frame_index(NAN, 1), -1);
    EXPECT_EQ(f.frame_index(1, 0), -1);
    EXPECT_EQ(f.frame_index(1, -1), -1);
    EXPECT_EQ(f.frame_index(1, 1e-310), -1);
    EXPECT_EQ(f.frame_index(1e300, 1), -1);
}

}  // namespace
