// The process's one inference engine and its warm-up. The engine is built
// empty at load (no network); the warm-up thread or Analyze fills it under
// g_engine_mtx.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace kx2 {

class Kx2Engine {
public:
    Kx2Engine() = default;
    ~Kx2Engine() = default;
    Kx2Engine(const Kx2Engine&) = delete;
    Kx2Engine& operator=(const Kx2Engine&) = delete;

    // Loads the person detector and the head key-point network. Callers hold
    // g_engine_mtx. False with last_error() set when either cannot be loaded.
    bool init(const std::string& detector_path, const std::string& keypoint_path, bool use_gpu);
    // Loads the dense canonical network; same contract.
    bool init_dense(const std::string& dense_path, bool use_gpu);

    bool detector_loaded() const { return detector_loaded_; }
    bool keypoints_loaded() const { return keypoints_loaded_; }
    bool dense_loaded() const { return dense_loaded_; }
    const std::string& last_error() const { return last_error_; }

private:
    bool detector_loaded_ = false;
    bool keypoints_loaded_ = false;
    bool dense_loaded_ = false;
    std::string last_error_;
};

extern Kx2Engine g_engine;
extern std::mutex g_engine_mtx;
// Set once the detector and the key-point network are loaded; read without a lock.
extern std::atomic<bool> g_engine_ready;

// Body of the detached warm-up thread: loads the detector and key-point
// networks (then the dense one) into g_engine and sets g_engine_ready on success.
void warm_load_engine_async(bool use_gpu);

}  // namespace kx2
