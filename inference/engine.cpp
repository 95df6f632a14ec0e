#include "inference/engine.h"

#include "src/file_lookup.h"
#include "src/log.h"
#include "src/usage_events.h"

namespace kx2 {

Kx2Engine g_engine;
std::mutex g_engine_mtx;
std::atomic<bool> g_engine_ready{false};

namespace {
// The head key-point network; the half-precision twin wins when installed.
constexpr const char* kHeadKeypointModel = "pose_0.4b_fp32_768x576_ts.onnx";
constexpr const char* kNoNetworks = "the inference engine has no network support in this build";
}

// Network loading arrives with the inference subsystem; until then every
// load reports why it failed instead of pretending to succeed.
bool Kx2Engine::init(const std::string& detector_path, const std::string& keypoint_path, bool use_gpu) {
    (void)detector_path;
    (void)keypoint_path;
    (void)use_gpu;
    last_error_ = kNoNetworks;
    return false;
}

bool Kx2Engine::init_dense(const std::string& dense_path, bool use_gpu) {
    (void)dense_path;
    (void)use_gpu;
    last_error_ = kNoNetworks;
    return false;
}

void warm_load_engine_async(bool use_gpu) {
    hostweave::diag::write(hostweave::LogLevel::Info, "Kadrix 2: warm-loading ONNX models in background");
    std::lock_guard<std::mutex> lock(g_engine_mtx);
    const std::string detector = kx2_find_file("rtmdet_m.onnx");
    const std::string keypoints = kx2_find_model_prefer_fp16(kHeadKeypointModel);
    if (!g_engine_ready.load()) {
        if (!detector.empty() && !keypoints.empty() && g_engine.init(detector, keypoints, use_gpu)) {
            g_engine_ready.store(true);
            hostweave::diag::write(hostweave::LogLevel::Info,
                                   "Kadrix 2: RTMDet+Sapiens warm-loaded, ready for Analyze");
        } else {
            hostweave::diag::write(hostweave::LogLevel::Warn, "Kadrix 2: warm-load failed");
        }
    }
    const std::string dense = kx2_find_file("a1_sapiens2_segaug_full_518_ts.onnx");
    if (!dense.empty() && !g_engine.dense_loaded()) g_engine.init_dense(dense, use_gpu);
    hostweave::crash::capture_event("kadrix2_engine", {{"use_gpu", use_gpu ? "1" : "0"},
                                                       {"ready", g_engine_ready.load() ? "1" : "0"},
                                                       {"rtmdet_found", detector.empty() ? "0" : "1"},
                                                       {"sapiens_found", keypoints.empty() ? "0" : "1"},
                                                       {"a1_found", dense.empty() ? "0" : "1"},
                                                       {"a1_ready", g_engine.dense_loaded() ? "1" : "0"}});
}

}  // namespace kx2
