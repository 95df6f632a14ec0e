// One ONNX model over ONNX Runtime, opened at run time from beside the
// plug-in. Runs of one session on the CPU proceed concurrently (the runtime's
// Run is safe to call from several threads on one session); the session's
// mutex guards loading, the name cache and last_error, and loading or
// shutting down waits for the runs in flight. Failures return false and leave
// a readable text in last_error (read it through error_text() where other
// threads may run the session); nothing here logs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "src/onnx_api.h"

namespace hostweave {

// A library opened with the dynamic loader.
struct BridgeLibrary {
    void* handle = nullptr;
    std::string path;  // kept only after a successful open

    bool load(const std::string& name);
    void close();
    void* symbol(const char* name) const;
    std::string last_load_error;  // loader's text of the last failed open
};

namespace ml {
// Folder of the loaded image that holds the framework's code; empty when the
// loader cannot tell.
std::string get_plugin_directory();

// A runtime library to use instead of the one beside the plug-in when a
// session is loaded without an explicit library path (tests, tools).
void set_runtime_library_override(const std::string& path);
std::string runtime_library_override();
}  // namespace ml

// The process's time in network runs so far: how many, the wall time with
// at least one run in flight, and the runs' own times summed (runs on
// several threads at once count each).
struct NetworkTime {
    uint64_t runs = 0;
    double busy_ms = 0.0;
    double summed_ms = 0.0;
};
NetworkTime network_time();

class OnnxSession {
public:
    struct OnnxInput {
        std::string name;
        std::vector<int64_t> shape;
        const float* data = nullptr;
    };
    struct OnnxOutput {
        std::vector<int64_t> shape;
        std::vector<float> data;
        int32_t type = 0;
    };

    OnnxSession() = default;
    ~OnnxSession();
    OnnxSession(const OnnxSession&) = delete;
    OnnxSession& operator=(const OnnxSession&) = delete;

    bool load(const std::string& path, bool use_gpu, const std::string& dll_path = std::string());
    bool load_from_buffer(const void* bytes, size_t size, bool use_gpu,
                          const std::string& dll_path = std::string());
    bool run_multi(const float* input, const std::vector<int64_t>& shape,
                   std::vector<OnnxOutput>& outputs);
    bool run_named(const std::vector<OnnxInput>& inputs, std::vector<OnnxOutput>& outputs);
    void shutdown();

    // Called with mu held (or before any concurrent use).
    bool init_runtime(const std::string& dll_path);
    bool try_gpu_provider(OrtSessionOptions* options);
    void detect_model_metadata();
    std::string get_error(OrtStatus* status);
    void release_session();
    void ensure_io_names_cached();

    // The conversion table of outputs to float; false (dst zero-filled) for a
    // type without a conversion. A null src zero-fills too.
    static bool copy_output_as_float(const void* src, int32_t type, size_t count, float* dst);

    // Float buffers handed back by the callers of a network run frame after
    // frame (the dense network in Pass 1), for later runs' inputs and
    // outputs to be written into pages already mapped rather than into
    // fresh memory. Off until keep_buffers() turns it on with a byte limit;
    // keep_buffers(0) turns it off and frees what is kept. A buffer handed
    // back while it is off, or past the limit, is freed.
    void keep_buffers(size_t max_bytes);
    void give_back_buffer(std::vector<float>&& buffer);
    // An empty vector with room for count floats: the smallest kept one
    // with that room and not much more, else one with no room at all.
    std::vector<float> take_buffer(size_t count);
    size_t kept_buffer_bytes();
    // Makes `sets` buffers for every output of fixed shape and for the first
    // input of fixed shape, each as a run would make it and touched, and
    // hands them back: what later runs then take is already mapped. Nothing
    // while keeping is off, on a GPU provider, or past the byte limit.
    void make_buffers(size_t sets);

    bool loaded() const { return session != nullptr; }
    // last_error, read under the session's mutex.
    std::string error_text();

    BridgeLibrary library;
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    OrtSession* session = nullptr;
    int32_t tile_w = 512;
    int32_t tile_h = 512;
    int32_t input_type = 1;
    std::string model_path;
    bool use_gpu = false;
    bool gpu_active = false;
    std::string last_error;
    std::mutex mu;
    bool names_cached = false;
    // Read-only for callers: the runs hand the runtime pointers into them.
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;

    // The API version the runtime granted (0 while unbound) and its calls.
    uint32_t api_version = 0;
    ort::Calls calls;

private:
    // take_buffer's kept buffer at the size it was handed back with (an
    // output of that size then needs no zero fill), else an empty one.
    std::vector<float> take_kept_buffer(size_t count);
    struct InputDesc {
        bool is_tensor = false;
        int32_t type = ort::kFloat;
        std::vector<int64_t> dims;
    };
    // An output the CPU runs hand the runtime a buffer for (a float tensor
    // whose every dimension the model fixes), so that the network writes it
    // straight into the caller's vector; count is 0 for the others.
    struct OutputDesc {
        std::vector<int64_t> dims;
        size_t count = 0;
    };
    bool create_session_locked(const std::string& path, const void* bytes, size_t size,
                               bool from_buffer, bool use_gpu_flag, const std::string& dll_path);
    bool read_input_desc(size_t index, InputDesc& desc);
    bool read_output_desc(size_t index, OutputDesc& desc);
    bool read_type_info(OrtTypeInfo* info, InputDesc& desc);
    // Sizes outputs for the outputs with fixed shapes and wraps their
    // buffers as the run's output values; false when none was made.
    bool make_output_tensors(void* scope, std::vector<OnnxOutput>& outputs);
    // scope is the run's private record of created values (see the .cpp).
    bool make_input_tensor(void* scope, const std::string& name, int32_t type, const float* data,
                           size_t count, const std::vector<int64_t>& shape, bool zeros);
    // Called with `lock` (on mu) held; CPU sessions let it go for the run
    // itself, failures take it again to set last_error.
    bool run_prepared(void* scope, std::unique_lock<std::mutex>& lock, std::vector<OnnxOutput>& outputs,
                      bool set_type);
    bool collect_outputs(void* scope, std::vector<OnnxOutput>& outputs, bool set_type, std::string& error);

    // Runs hold it shared; loading and shutting down hold it alone, so a
    // session never goes away under a run.
    std::shared_mutex run_gate_;

    std::vector<InputDesc> input_descs_;  // filled with the name cache
    std::vector<OutputDesc> output_descs_;
    // Cleared for good when a run into the made outputs fails and the same
    // run succeeds with outputs the runtime sizes itself (a model whose
    // outputs do not have the shapes it declares).
    std::atomic<bool> outputs_made_{true};
    std::vector<const char*> input_name_ptrs_, output_name_ptrs_;

    std::mutex shelf_mu_;
    std::vector<std::vector<float>> shelf_;
    size_t shelf_bytes_ = 0;
    size_t shelf_max_bytes_ = 0;
};

}  // namespace hostweave
