#include "inference/engine.h"

#include <atomic>
#include <condition_variable>

#include "src/error_report.h"
#include "src/file_lookup.h"
#include "src/log.h"
#include "src/process_objects.h"
#include "src/usage_events.h"

namespace kx2 {

Kx2Engine g_engine;
std::mutex g_engine_mtx;
std::atomic<bool> g_engine_ready{false};

namespace {

struct LogHookSlot {
    std::mutex mu;
    EngineLogHook hook;
};
// Released with the binary's other process objects when the host unloads it;
// kept through exit, so that a warm-up body logging during exit still finds it.
hostweave::ProcessObject<LogHookSlot> g_log_hook_slot;
LogHookSlot& log_hook_slot() { return g_log_hook_slot.get(); }

// Running warm-up bodies. Kept on the heap, never freed at exit, so a body
// that starts during exit still finds it; the guard below makes exit wait
// for bodies already inside and turns later ones away. The host's unload
// waits for them the same way, before the other process objects go, then
// frees the tracker; a later load builds it again.
struct WarmUpTracker {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool closing = false;
};

void close_and_wait(WarmUpTracker& t) {
    std::unique_lock<std::mutex> lock(t.mu);
    t.closing = true;
    t.cv.wait(lock, [&] { return t.running == 0; });
}

bool close_for_release(WarmUpTracker& t) {
    close_and_wait(t);
    return true;
}
hostweave::ProcessObject<WarmUpTracker> g_tracker(&close_for_release, true);
WarmUpTracker& warm_tracker() { return g_tracker.get(); }

// Set once the binary's static destruction has begun (exit or unmapping):
// no body starts after it.
std::atomic<bool> g_warm_up_closed{false};

// Defined after g_engine in this file, so it is destroyed before it.
struct WarmUpExitGuard {
    ~WarmUpExitGuard() {
        g_warm_up_closed = true;
        // No tracker: no body ever ran (or the unload waited for them all).
        if (WarmUpTracker* t = g_tracker.peek()) close_and_wait(*t);
    }
} g_warm_up_exit_guard;

const char* cpu_suffix(const hostweave::OnnxSession& s) { return s.gpu_active ? "" : ", CPU"; }

}  // namespace

void set_engine_log_hook(EngineLogHook hook) {
    LogHookSlot& slot = log_hook_slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.hook = std::move(hook);
}

void engine_log(int level, const std::string& text) {
    {
        LogHookSlot& slot = log_hook_slot();
        std::lock_guard<std::mutex> lock(slot.mu);
        if (slot.hook) slot.hook(level, text);
    }
    hostweave::diag::write(static_cast<hostweave::LogLevel>(level), text);
}

namespace {

std::atomic<bool> g_sessions_release_registered{false};

// The shared engine's sessions go back at the host's unload, while the binary
// is still mapped: letting a session go makes the runtime join its own
// threads, which must not happen inside the unmapping, where the loader's
// lock is held and those threads may need it on their way out. Registered
// behind the warm-up tracker, whose release first waits for running bodies.
void release_shared_engine_sessions(void*) {
    g_engine.release_sessions();
    g_engine_ready = false;
    g_sessions_release_registered = false;
}

}  // namespace

Kx2Engine::Kx2Engine() = default;

void Kx2Engine::release_sessions() {
    for (int i = kEngineSessionCount - 1; i >= 0; --i) sessions[i].shutdown();
    for (std::atomic<bool>* flag :
         {&pipeline_ready, &pointmap_loaded, &facerec_loaded, &facerec_failed, &a1_loaded, &sam2_loaded, &da3_loaded,
          &da3_failed, &lipseg_loaded, &lipseg_failed, &scrfd_loaded, &pin_heatmap_loaded, &pin_heatmap_failed,
          &redazadadu_loaded, &redazadadu_failed, &rtmpose_loaded, &rtmpose_failed})
        flag->store(false);
}

Kx2Engine::~Kx2Engine() {
    for (int i = kEngineSessionCount - 1; i >= 0; --i) sessions[i].shutdown();
}

void Kx2Engine::set_session_loader(SessionLoader loader) {
    std::lock_guard<std::mutex> lock(loader_mu_);
    loader_ = std::move(loader);
}

bool Kx2Engine::load_session(hostweave::OnnxSession& s, const std::string& path, bool use_gpu) {
    if (this == &g_engine && !g_sessions_release_registered.exchange(true))
        hostweave::register_process_release(&release_shared_engine_sessions, nullptr);
    SessionLoader loader;
    {
        std::lock_guard<std::mutex> lock(loader_mu_);
        loader = loader_;
    }
    if (loader) return loader(s, path, use_gpu);
    return s.load(path, use_gpu, std::string());
}

bool Kx2Engine::load_with_retry(hostweave::OnnxSession& s, const std::string& path, bool use_gpu,
                                const char* name, const char* loaded_message,
                                std::atomic<bool>& loaded, std::atomic<bool>* failed) {
    if (loaded.load()) return true;
    if (failed && failed->load()) return false;
    bool ok = load_session(s, path, use_gpu);
    if (!ok) {
        if (!use_gpu) {
            engine_log(2, std::string("Kx2Engine: ") + name + " failed to load: " + s.last_error);
        } else {
            engine_log(2, std::string("Kx2Engine: ") + name + " GPU load failed (" + s.last_error +
                              "), retrying on CPU");
            ok = load_session(s, path, false);
            if (!ok)
                engine_log(2, std::string("Kx2Engine: ") + name +
                                  " failed to load (CPU retry too): " + s.last_error);
        }
    }
    if (!ok) {
        if (failed) failed->store(true);
        return false;
    }
    loaded.store(true);
    if (loaded_message) engine_log(0, std::string(loaded_message) + cpu_suffix(s));
    return true;
}

bool Kx2Engine::init(const std::string& rtmdet_path, const std::string& sapiens_path,
                     bool use_gpu) {
    pipeline_ready.store(false);
    if (!load_session(rtmdet, rtmdet_path, use_gpu)) {
        engine_log(2, "Kx2Engine: RTMDet failed to load: " + rtmdet.last_error);
        return false;
    }
    engine_log(0, std::string("Kx2Engine: RTMDet loaded") + cpu_suffix(rtmdet));
    if (!load_session(sapiens, sapiens_path, use_gpu)) {
        engine_log(2, "Kx2Engine: Sapiens failed to load: " + sapiens.last_error);
        return false;
    }
    engine_log(0, std::string("Kx2Engine: Sapiens loaded") + cpu_suffix(sapiens));
    pipeline_ready.store(true);
    engine_log(0, "Kx2Engine: pipeline ready (RTMDet+Sapiens)");
    return true;
}

bool Kx2Engine::init_pointmap(const std::string& path, bool use_gpu) {
    return load_with_retry(pointmap, path, use_gpu, "pointmap",
                           "Kx2Engine: Sapiens2-pointmap loaded (Shelf Correction)",
                           pointmap_loaded, nullptr);
}

bool Kx2Engine::init_da3depth(const std::string& path, bool use_gpu) {
    return load_with_retry(da3, path, use_gpu, "DA3-depth",
                           "Kx2Engine: DA3-BASE depth loaded (DEPTH_SEED)", da3_loaded,
                           &da3_failed);
}

bool Kx2Engine::init_lip_seg(const std::string& path, bool use_gpu) {
    return load_with_retry(lipseg, path, use_gpu, "lip seg",
                           "Kx2Engine: Sapiens2-seg loaded (lip seam)", lipseg_loaded,
                           &lipseg_failed);
}

bool Kx2Engine::init_pin_heatmap(const std::string& path, bool use_gpu) {
    return load_with_retry(pin_heatmap, path, use_gpu, "DedUzarazeru pin-heatmap",
                           "Kx2Engine: DedUzarazeru pin-heatmap loaded", pin_heatmap_loaded,
                           &pin_heatmap_failed);
}

bool Kx2Engine::init_rtmpose_body(const std::string& path, bool use_gpu) {
    return load_with_retry(rtmpose, path, use_gpu, "RTMPose body",
                           "Kx2Engine: RTMPose body (rtmpose-x body7 384x288) loaded",
                           rtmpose_loaded, &rtmpose_failed);
}

bool Kx2Engine::init_redazadadu(const std::string& path, bool use_gpu) {
    return load_with_retry(redazadadu, path, use_gpu, "RedaZadadu (RF-DETR)",
                           "Kx2Engine: RedaZadadu (RF-DETR-Nano) loaded", redazadadu_loaded,
                           &redazadadu_failed);
}

bool Kx2Engine::init_scrfd(const std::string& path, bool use_gpu) {
    return load_with_retry(scrfd, path, use_gpu, "SCRFD",
                           "Kx2Engine: SCRFD loaded (SAM2 gate face detect)", scrfd_loaded,
                           nullptr);
}

bool Kx2Engine::init_facerec(const std::string& path, bool use_gpu) {
    return load_with_retry(facerec, path, use_gpu, "facerec",
                           "Kx2Engine: AuraFace-v1 loaded (lock recovery)", facerec_loaded,
                           &facerec_failed);
}

bool Kx2Engine::init_a1_sapiens2(const std::string& path, bool use_gpu) {
    return load_with_retry(a1, path, use_gpu, "A1(Sapiens2)",
                           "Kx2Engine: A1(Sapiens2) loaded (Use A1 Pose)", a1_loaded, nullptr);
}

bool Kx2Engine::init_sam2(const std::string& encoder_path, const std::string& decoder_path,
                          bool use_gpu) {
    if (sam2_loaded.load()) return true;
    // Per-session flags: a session already loaded by an earlier call is kept.
    std::atomic<bool> enc_ok{sam2_encoder.loaded()};
    std::atomic<bool> dec_ok{sam2_decoder.loaded()};
    if (!load_with_retry(sam2_encoder, encoder_path, use_gpu, "SAM2 encoder", nullptr, enc_ok,
                         nullptr))
        return false;
    if (!load_with_retry(sam2_decoder, decoder_path, use_gpu, "SAM2 decoder", nullptr, dec_ok,
                         nullptr))
        return false;
    sam2_loaded.store(true);
    engine_log(0, std::string("Kx2Engine: SAM2 loaded (overlap matting)") +
                      cpu_suffix(sam2_encoder));
    return true;
}

std::string Kx2Engine::model_placement() {
    std::string out = "model placement:";
    auto add = [&](const char* key, const hostweave::OnnxSession& s) {
        out += std::string(" ") + key + "=" + (s.gpu_active ? "GPU" : "CPU");
    };
    if (pipeline_ready.load()) {
        add("rtmdet", rtmdet);
        add("sapiens", sapiens);
    }
    if (scrfd_loaded.load()) add("scrfd", scrfd);
    if (facerec_loaded.load()) add("facerec", facerec);
    if (a1_loaded.load()) add("a1_sapiens2", a1);
    if (pointmap_loaded.load()) add("pointmap", pointmap);
    if (da3_loaded.load()) add("da3depth", da3);
    if (sam2_loaded.load()) add("sam2", sam2_encoder);
    return out;
}

void warm_load_engine(Kx2Engine& engine, std::atomic<bool>& ready, bool use_gpu) {
    engine_log(0, "Kadrix 2: warm-loading ONNX models in background");
    std::lock_guard<std::mutex> lock(g_engine_mtx);
    if (ready.load()) return;
    const std::string rtmdet_path = kx2_find_file("rtmdet_m.onnx");
    const std::string sapiens_path = kx2_find_model_prefer_fp16("pose_0.4b_fp32_768x576_ts.onnx");
    if (engine.init(rtmdet_path, sapiens_path, use_gpu)) {
        ready.store(true);
        engine_log(0, "Kadrix 2: RTMDet+Sapiens warm-loaded, ready for Analyze");
    } else {
        kx2_trace_err("Kadrix 2: warm-load failed");
    }
    const std::string a1_path = kx2_find_file("a1_sapiens2_segaug_full_518_ts.onnx");
    if (!engine.a1_loaded.load()) engine.init_a1_sapiens2(a1_path, use_gpu);
    hostweave::crash::capture_event(
        "kadrix2_engine", {{"use_gpu", use_gpu ? "1" : "0"},
                           {"ready", ready.load() ? "1" : "0"},
                           {"rtmdet_found", rtmdet_path.empty() ? "0" : "1"},
                           {"sapiens_found", sapiens_path.empty() ? "0" : "1"},
                           {"a1_found", a1_path.empty() ? "0" : "1"},
                           {"a1_ready", engine.a1_loaded.load() ? "1" : "0"}});
}

void warm_load_engine_async(bool use_gpu) {
    if (g_warm_up_closed) return;  // the process is exiting or unmapping the binary
    WarmUpTracker& t = warm_tracker();
    {
        std::lock_guard<std::mutex> lock(t.mu);
        if (t.closing) return;  // the process is unloading: leave the engine alone
        ++t.running;
    }
    struct Leave {
        WarmUpTracker& t;
        ~Leave() {
            std::lock_guard<std::mutex> lock(t.mu);
            --t.running;
            t.cv.notify_all();
        }
    } leave{t};
    try {
        warm_load_engine(g_engine, g_engine_ready, use_gpu);
    } catch (...) {
        // A detached thread must not let anything escape into terminate().
        engine_log(2, "Kadrix 2: warm-load failed");
    }
}

}  // namespace kx2
