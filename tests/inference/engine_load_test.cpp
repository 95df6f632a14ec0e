// Engine loading: GPU first with CPU retry, failed-for-good flags, the log
// lines, the placement report and the warm-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "inference/engine.h"
#include "src/process_objects.h"
#include "inference_test_util.h"

using kx2test::LogListener;
using kx2test::net;

namespace {

// Fails every GPU request, as a broken GPU provider would.
bool fail_gpu(hostweave::OnnxSession& s, const std::string& path, bool use_gpu) {
    // The retry log line quotes this error text, so the tests can compare that line word for word.
    if (use_gpu) {
        s.last_error = "fake GPU failure";
        return false;
    }
    // The CPU request goes to the real load, so the retry after a fake failure gives a working
    // session.
    return s.load(path, false);
}

}  // namespace

TEST(EngineLoad, FreshEngine) {
    kx2::Kx2Engine e;
    EXPECT_EQ(e.model_placement(), "model placement:");
    EXPECT_TRUE(e.sam2_gate_on.load());
    EXPECT_FALSE(e.pipeline_ready.load());
    EXPECT_EQ(e.reid_ref_kind.load(), 0);
    EXPECT_EQ(e.detector_backend.load(), 0);
    for (const auto& s : e.sessions) EXPECT_FALSE(s.loaded());
    // The named members are elements of the sessions array, so a network can be reached by name or
    // by index. Reordering the array would break these pairs.
    EXPECT_EQ(&e.rtmpose, &e.sessions[14]);
    EXPECT_EQ(&e.a1, &e.sessions[5]);
}

TEST(EngineLoad, InitWithMissingDetectorLeavesThePoseNetworkAlone) {
    REQUIRE_RUNTIME();
    LogListener log;
    kx2::Kx2Engine e;
    // The detector comes first and its failure ends the call, so the pose network stays unloaded
    // although its path is valid. One line is logged, even with the GPU asked for.
    EXPECT_FALSE(e.init("/nonexistent/rtmdet_m.onnx", net("pose_0.4b_fp32_768x576_ts.onnx"), true));
    EXPECT_FALSE(e.pipeline_ready.load());
    EXPECT_FALSE(e.sapiens.loaded());
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 1u);
    // A search with rfind at position 0 tests for a prefix; the error text after it is not pinned
    // down.
    EXPECT_EQ(lines[0].rfind("Kx2Engine: RTMDet failed to load: ", 0), 0u);
}

TEST(EngineLoad, InitWithMissingPoseNetwork) {
    REQUIRE_RUNTIME();
    LogListener log;
    kx2::Kx2Engine e;
    // An empty path counts as a failed load. The detector is already in by then, so its success
    // line comes first, yet the pipeline is not ready.
    EXPECT_FALSE(e.init(net("rtmdet_m.onnx"), "", false));
    EXPECT_FALSE(e.pipeline_ready.load());
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Kx2Engine: RTMDet loaded, CPU");
    EXPECT_EQ(lines[1].rfind("Kx2Engine: Sapiens failed to load: ", 0), 0u);
}

TEST(EngineLoad, InitLoadsBothAndReportsCpuPlacement) {
    REQUIRE_RUNTIME();
    LogListener log;
    kx2::Kx2Engine e;
    ASSERT_TRUE(e.init(net("rtmdet_m.onnx"), net("pose_0.4b_fp32_768x576_ts.onnx"), true));
    EXPECT_TRUE(e.pipeline_ready.load());
    // The GPU is asked for, yet the lines and the placement say CPU: they report where the session
    // ended up, not what was requested.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Kx2Engine: RTMDet loaded, CPU",
                                                     "Kx2Engine: Sapiens loaded, CPU",
                                                     "Kx2Engine: pipeline ready (RTMDet+Sapiens)"}));
    EXPECT_EQ(e.model_placement(), "model placement: rtmdet=CPU sapiens=CPU");
    // A failing reload clears the ready flag first.
    EXPECT_FALSE(e.init("/nonexistent.onnx", net("pose_0.4b_fp32_768x576_ts.onnx"), false));
    EXPECT_FALSE(e.pipeline_ready.load());
}

TEST(EngineLoad, OneAttemptNetworksFailOnceSilentlyAfter) {
    REQUIRE_RUNTIME();
    LogListener log;
    kx2::Kx2Engine e;
    // A GPU failure and then a CPU failure make up the one attempt, which is why two lines are
    // expected before the failed flag is checked.
    EXPECT_FALSE(e.init_da3depth("/nonexistent/da3.onnx", true));
    auto lines = log.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Kx2Engine: DA3-depth GPU load failed (", 0), 0u);
    EXPECT_NE(lines[0].find("), retrying on CPU"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("Kx2Engine: DA3-depth failed to load (CPU retry too): ", 0), 0u);
    EXPECT_TRUE(e.da3_failed.load());
    log.clear();
    // The path is valid this time, so it is the flag that makes the call fail. The log was cleared
    // just before to show that the refusal is silent.
    EXPECT_FALSE(e.init_da3depth(net("da3base_depth_518.onnx"), true));  // never again
    EXPECT_TRUE(log.texts().empty());
    EXPECT_FALSE(e.da3.loaded());
}

TEST(EngineLoad, RetriedNetworksLogEveryFailure) {
    REQUIRE_RUNTIME();
    LogListener log;
    kx2::Kx2Engine e;
    EXPECT_FALSE(e.init_pointmap("/nonexistent/pm.onnx", false));
    EXPECT_FALSE(e.init_pointmap("/nonexistent/pm.onnx", false));
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("Kx2Engine: pointmap failed to load: ", 0), 0u);
    // The two failures left no lasting flag, so the same engine loads the network once the path is
    // right.
    ASSERT_TRUE(e.init_pointmap(net("sapiens2_pointmap_0.4b_ts.onnx"), false));
    EXPECT_EQ(log.texts().back(), "Kx2Engine: Sapiens2-pointmap loaded (Shelf Correction), CPU");
}

TEST(EngineLoad, GpuFailureFallsBackToCpuForEveryLoader) {
    REQUIRE_RUNTIME();
    LogListener log;
    kx2::Kx2Engine e;
    // Sends every load of this engine through the fake, so the fallback can be tested on a machine
    // with or without a GPU.
    e.set_session_loader(&fail_gpu);
    struct Case {
        const char* name;
        std::function<bool()> load;
        const char* loaded;
        std::atomic<bool>* failed;
    };
    const Case cases[] = {
        {"DA3-depth", [&] { return e.init_da3depth(net("da3base_depth_518.onnx"), true); },
         "Kx2Engine: DA3-BASE depth loaded (DEPTH_SEED), CPU", &e.da3_failed},
        {"lip seg", [&] { return e.init_lip_seg(net("sapiens2_seg_0.4b_dml16.onnx"), true); },
         "Kx2Engine: Sapiens2-seg loaded (lip seam), CPU", &e.lipseg_failed},
        {"DedUzarazeru pin-heatmap", [&] { return e.init_pin_heatmap(net("pin_h02_flipfix_518_ts.onnx"), true); },
         "Kx2Engine: DedUzarazeru pin-heatmap loaded, CPU", &e.pin_heatmap_failed},
        {"RTMPose body", [&] { return e.init_rtmpose_body(net("rtmpose-l_aic-coco_384x288.onnx"), true); },
         "Kx2Engine: RTMPose body (rtmpose-x body7 384x288) loaded, CPU", &e.rtmpose_failed},
        {"RedaZadadu (RF-DETR)", [&] { return e.init_redazadadu(net("rfdetr-nano.onnx"), true); },
         "Kx2Engine: RedaZadadu (RF-DETR-Nano) loaded, CPU", &e.redazadadu_failed},
        {"SCRFD", [&] { return e.init_scrfd(net("scrfd_10g_bnkps.onnx"), true); },
         "Kx2Engine: SCRFD loaded (SAM2 gate face detect), CPU", nullptr},
        {"facerec", [&] { return e.init_facerec(net("glintr100.onnx"), true); },
         "Kx2Engine: AuraFace-v1 loaded (lock recovery), CPU", &e.facerec_failed},
        {"A1(Sapiens2)", [&] { return e.init_a1_sapiens2(net("a1_sapiens2_segaug_full_518_ts.onnx"), true); },
         "Kx2Engine: A1(Sapiens2) loaded (Use A1 Pose), CPU", nullptr},
        {"pointmap", [&] { return e.init_pointmap(net("sapiens2_pointmap_0.4b_ts.onnx"), true); },
         "Kx2Engine: Sapiens2-pointmap loaded (Shelf Correction), CPU", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ASSERT_TRUE(c.load());
        const auto lines = log.texts();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::string("Kx2Engine: ") + c.name +
                                " GPU load failed (fake GPU failure), retrying on CPU");
        EXPECT_EQ(lines[1], c.loaded);
        // A GPU failure that the CPU retry makes good must not raise the flag, or the network
        // would count as failed for good.
        if (c.failed) {
            EXPECT_FALSE(c.failed->load());
        }
        log.clear();
        EXPECT_TRUE(c.load());  // loaded: at once, silently
        EXPECT_TRUE(log.texts().empty());
    }
    // The report has its own order: da3depth was loaded first and is listed last. The lip, pin,
    // RTMPose and RF-DETR sessions are loaded too but do not appear in it.
    EXPECT_EQ(e.model_placement(),
              "model placement: scrfd=CPU facerec=CPU a1_sapiens2=CPU pointmap=CPU da3depth=CPU");
}

TEST(EngineLoad, Sam2LoadsBothOrNeither) {
    REQUIRE_RUNTIME();
    LogListener log;
    kx2::Kx2Engine e;
    // The encoder goes first, and its failure keeps the decoder from loading although that path is
    // valid.
    EXPECT_FALSE(e.init_sam2("/nonexistent/enc.onnx", net("sam2.1_hiera_small_decoder_ts.onnx"), false));
    EXPECT_FALSE(e.sam2_decoder.loaded());
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.texts()[0].rfind("Kx2Engine: SAM2 encoder failed to load: ", 0), 0u);
    log.clear();
    // Set only now, so the first half of the test ran with the normal loader.
    e.set_session_loader(&fail_gpu);
    ASSERT_TRUE(e.init_sam2(net("sam2.1_hiera_small_encoder_1024_ts.onnx"),
                            net("sam2.1_hiera_small_decoder_ts.onnx"), true));
    EXPECT_EQ(log.texts().back(), "Kx2Engine: SAM2 loaded (overlap matting), CPU");
    EXPECT_TRUE(e.sam2_loaded.load());
    EXPECT_EQ(e.model_placement(), "model placement: sam2=CPU");
}

TEST(EngineLoad, WarmUpOnAReadyEngineOnlyAnnouncesItself) {
    LogListener log;
    kx2::Kx2Engine e;
    std::atomic<bool> ready{true};
    // The ready flag is already true, so the call stops after its first line and does not load the
    // dense network either. With nothing to load, the test needs no runtime.
    kx2::warm_load_engine(e, ready, true);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Kadrix 2: warm-loading ONNX models in background"}));
    EXPECT_FALSE(e.a1_loaded.load());
}

TEST(EngineLoad, WarmUpThreadLoadsThePipelineAndTheDenseNetwork) {
    REQUIRE_RUNTIME();
    // Set before the thread starts, because the warm-up finds its models through this variable.
    // The async form works on the shared g_engine, so the thread is joined before the checks read
    // it.
    setenv("KX2_ONNX_MODELS", kx2test::fixture_dir().c_str(), 1);
    LogListener log;
    std::thread t(kx2::warm_load_engine_async, true);
    t.join();
    EXPECT_TRUE(kx2::g_engine_ready.load());
    EXPECT_TRUE(kx2::g_engine.pipeline_ready.load());
    EXPECT_TRUE(kx2::g_engine.a1_loaded.load());
    EXPECT_TRUE(log.has("Kadrix 2: RTMDet+Sapiens warm-loaded, ready for Analyze"));
    EXPECT_TRUE(log.has("Kx2Engine: A1(Sapiens2) loaded (Use A1 Pose), CPU"));
    // Removed again so that later tests in this process do not pick up the fixture models.
    unsetenv("KX2_ONNX_MODELS");
}

TEST(EngineLoad, WarmUpWithoutModelsReportsTheFailure) {
    unsetenv("KX2_ONNX_MODELS");
    LogListener log;
    kx2::Kx2Engine e;
    std::atomic<bool> ready{false};
    // A failed detector does not stop the warm-up from trying the dense network, so both failure
    // lines appear while ready stays false.
    kx2::warm_load_engine(e, ready, false);
    EXPECT_FALSE(ready.load());
    EXPECT_TRUE(log.has("Kx2Engine: RTMDet failed to load: "));
    EXPECT_TRUE(log.has("Kx2Engine: A1(Sapiens2) failed to load: "));
}

namespace {
// The warm-up's first load has begun; exit has begun (set by an exit handler,
// which runs before static destruction).
std::atomic<bool> g_load_entered{false}, g_exit_begun{false};
// std::atexit takes a plain function without captures, so the flag it sets has to live at file
// scope.
void note_exit_begun() { g_exit_begun = true; }
}  // namespace

TEST(EngineLoadDeathTest, ProcessExitWaitsForARunningWarmUp) {
    // EXPECT_EXIT runs its block in a child process whose memory the test cannot see, so the loads
    // are reported through a file.
    const std::string marker = std::string(std::getenv("KX2_BINARY_DIR") ? std::getenv("KX2_BINARY_DIR") : ".") +
                               "/warm_up_exit_marker.txt";
    // The loader appends to the file, so a leftover from an earlier run would add lines to the
    // count.
    std::remove(marker.c_str());
    EXPECT_EXIT(
        {
            // The first load is entered before exit is called and lasts until
            // exit has begun, so exit meets a running warm-up whatever the
            // machine's load.
            kx2::g_engine.set_session_loader([marker](hostweave::OnnxSession&, const std::string&, bool) {
                g_load_entered = true;
                while (!g_exit_begun) std::this_thread::yield();
                // Written only once exit has begun, so a line in the file proves that the process
                // waited for the warm-up to get this far.
                std::ofstream(marker, std::ios::app) << "load\n";
                // The failure sends the warm-up on to the next network with no session made. The
                // second call finds the exit flag already set and does not wait.
                return false;
            });
            std::thread(kx2::warm_load_engine_async, false).detach();
            while (!g_load_entered) std::this_thread::yield();
            // Registered after the warm-up's exit guard (a static object): runs before it.
            std::atexit(note_exit_begun);
            std::exit(0);  // static destruction must wait for the body
        },
        testing::ExitedWithCode(0), "");
    std::ifstream in(marker);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "load\nload\n");  // the person detector, then the dense network
    std::remove(marker.c_str());
}

// The host's unload gives back the log hook's slot with the binary's other
// process objects: a hook set before it is no longer called after it.
TEST(EngineLoad, UnloadGivesBackTheLogHook) {
    int calls = 0;
    // The hook holds a reference to this local, so it must be out of the slot before the function
    // returns. The last line of the test clears the slot whether or not the release did.
    kx2::set_engine_log_hook([&calls](int, const std::string&) { ++calls; });
    kx2::engine_log(1, "Kadrix 2: before the unload");
    EXPECT_EQ(calls, 1);
    hostweave::release_process_objects();
    kx2::engine_log(1, "Kadrix 2: after the unload");
    EXPECT_EQ(calls, 1);
    kx2::set_engine_log_hook(nullptr);
}

// The host's unload lets the shared engine's sessions go while the binary is
// still mapped (their runtime joins its threads then), and a later use loads
// the network again.
TEST(EngineLoad, UnloadLetsTheSharedSessionsGoAndTheNextUseLoadsAgain) {
    REQUIRE_RUNTIME();
    // The second round shows that a release leaves nothing behind that blocks a new load.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(kx2::g_engine.init_scrfd(net("scrfd_10g_bnkps.onnx"), false));
        EXPECT_TRUE(kx2::g_engine.scrfd_loaded.load());
        EXPECT_TRUE(kx2::g_engine.scrfd.loaded());
        // Set by hand, as no warm-up runs here. The release has to lower it, or a later caller
        // would take the emptied engine for a loaded one.
        kx2::g_engine_ready = true;
        hostweave::release_process_objects();
        EXPECT_FALSE(kx2::g_engine.scrfd_loaded.load());
        EXPECT_FALSE(kx2::g_engine.scrfd.loaded());
        EXPECT_FALSE(kx2::g_engine_ready.load());
    }
}
