// The one process-wide detection-core session: found in an "ONNX_models"
// folder beside the plug-in or above it, deciphered in memory, loaded once per
// process (success or failure stays), and run on a 640 x 640 letterbox.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostweave {
class OnnxSession;
}

namespace kadrix_engine {

// The one load attempt of the process; later calls return its outcome.
bool ensure_loaded(bool use_gpu);
// Empty, or why the attempt failed.
std::string load_error();

// Runs the core on a 3 x 640 x 640 planar input and sorts its outputs by
// their last dimension (4 boxes, 1 scores, 413 parameters). False when the
// session is not loaded, the run fails, or an output is missing.
bool run_inference(const std::vector<float>& input, std::vector<float>& boxes,
                   std::vector<int64_t>& boxes_shape, std::vector<float>& scores,
                   std::vector<int64_t>& scores_shape, std::vector<float>& params,
                   std::vector<int64_t>& params_shape);

namespace detail {

hostweave::OnnxSession& session();
std::string plugin_dir();
std::string find_model_named(const std::string& name);
std::string find_model(const std::string& ext);
std::string first_with_ext(const std::string& folder, const std::string& ext);
std::string find_pack();
bool read_model_bytes(const std::string& name, std::vector<uint8_t>& bytes, std::string& error);

// Outcome of one load attempt.
struct LoadState {
    bool ready = false;
    std::string load_error;
};
// The body of ensure_loaded on an explicit state and session (tests run it
// more than once per process).
void run_load(bool use_gpu, LoadState& state, hostweave::OnnxSession& session);

// Start folder of the folder walk instead of the plug-in's own (tests).
void set_search_start(const std::string& folder);
// Where the "[Kadrix] " lines go instead of standard error (tests); null
// restores standard error.
void set_line_sink(void (*sink)(const std::string& line));

}  // namespace detail
}  // namespace kadrix_engine
