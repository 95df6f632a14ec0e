#include "inference/engine.h"

#include "src/log.h"

namespace kx2 {

Kx2Engine g_engine;
std::mutex g_engine_mtx;
std::atomic<bool> g_engine_ready{false};

namespace {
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
    if (!g_engine_ready.load()) {
        if (g_engine.init("rtmdet_m.onnx", std::string(), use_gpu)) {
            g_engine_ready.store(true);
            hostweave::diag::write(hostweave::LogLevel::Info,
                                   "Kadrix 2: RTMDet+Sapiens warm-loaded, ready for Analyze");
        } else {
            hostweave::diag::write(hostweave::LogLevel::Warn,
                                   "Kadrix 2: warm-load failed: " + g_engine.last_error());
        }
    }
    if (!g_engine.dense_loaded()) g_engine.init_dense("a1_sapiens2_segaug_full_518_ts.onnx", use_gpu);
}

}  // namespace kx2
