/*
 * Opens ONNX Runtime at run time, builds a session from a model file or from bytes, and runs it
 * with float data in and float data out. Loading goes from opening the library, through its API
 * table and an environment, to a session whose input and output descriptions are then cached for
 * the runs. Both run entry points check their arguments, wrap the inputs as tensors and meet in
 * run_prepared, which runs the network and gathers the results. The run gate is held shared by
 * runs and exclusively by loading and shutdown, and is taken before the session mutex. A separate
 * mutex guards a shelf of reusable output buffers, and a process-wide clock sums the time spent in
 * the network.
 */
#include "src/onnx_session.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "src/file_lookup.h"
#include "src/half_float.h"
#include "src/huge_pages.h"

namespace hostweave {

namespace {

// Shapes whose element count passes this are refused before any allocation.
constexpr uint64_t kMaxElements = uint64_t(1) << 36;
// Ranks reported by the runtime are cut to this before a dimension array is sized from them.
constexpr size_t kMaxRank = 64;
// Applied to CPU sessions; when the GPU provider is accepted, the runtime's own default thread
// count stays in place.
constexpr int kCpuIntraOpThreads = 4;
constexpr const char* kIntraOpSpinningKey = "session.intra_op.allow_spinning";

// Guards g_runtime_override. Readers get a copy, so no reference to the string leaves the lock.
std::mutex g_override_mu;
std::string g_runtime_override;

using SteadyClock = std::chrono::steady_clock;

// The network clock: runs in flight and since when the first of them ran.
struct NetworkClock {
    std::mutex mu;
    // Runs started and not yet finished. The change from 0 to 1 opens a busy period and the change
    // back to 0 closes it.
    int in_flight = 0;
    // Holds a meaning only while in_flight is above 0.
    SteadyClock::time_point busy_since;
    // busy_ms here covers closed busy periods; network_time adds the one still open. Two runs at 0
    // to 10 ms and 5 to 15 ms give summed_ms 20 but busy_ms 15.
    NetworkTime total;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe, so the clock does not depend on the order in which globals are initialised.
NetworkClock& network_clock() {
    static NetworkClock clock;
    return clock;
}

// One run on the network clock, from construction to destruction.
struct NetworkRunTimer {
    // Read before the constructor body takes the clock's mutex. The first run in flight passes
    // this same value on as busy_since.
    SteadyClock::time_point started = SteadyClock::now();
    NetworkRunTimer() {
        NetworkClock& c = network_clock();
        std::lock_guard<std::mutex> lock(c.mu);
        if (c.in_flight++ == 0) c.busy_since = started;
    }
    ~NetworkRunTimer() {
        // Read before locking, so that waiting for the mutex is not charged to the run.
        const SteadyClock::time_point now = SteadyClock::now();
        NetworkClock& c = network_clock();
        std::lock_guard<std::mutex> lock(c.mu);
        ++c.total.runs;
        c.total.summed_ms += std::chrono::duration<double, std::milli>(now - started).count();
        if (--c.in_flight == 0) c.total.busy_ms += std::chrono::duration<double, std::milli>(now - c.busy_since).count();
    }
};

// True for whatever stat can reach, a directory included. It only decides whether a load is tried;
// dlopen still has the last word.
bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Product of the dimensions; false when a dimension is below 1 or the count
// would exceed kMaxElements.
bool element_count(const std::vector<int64_t>& shape, uint64_t& count) {
    // An empty shape leaves this at 1, the count of a scalar. {1, 3, 512, 512} goes 1, 3, 1536,
    // 786432.
    count = 1;
    for (int64_t d : shape) {
        if (d < 1) return false;
        // Dividing the limit instead of multiplying the count means the product is known to fit
        // before it is formed. count is at least 1 here, since dimensions below 1 have already
        // returned.
        if (static_cast<uint64_t>(d) > kMaxElements / count) return false;
        count *= static_cast<uint64_t>(d);
    }
    return true;
}

// A float to an integer type without ever converting NaN or an out-of-range
// value: NaN becomes 0, values beyond the type's range its nearest limit.
template <class T>
T float_to_int(float v) {
    if (std::isnan(v)) return T(0);
    const double d = static_cast<double>(v);
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    // For 64-bit types the maximum has no exact double and rounds up to the next power of two,
    // 2^63 for int64_t. The >= test below therefore catches the one value that would pass a plain
    // > and then overflow in the cast.
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (d <= lo) return std::numeric_limits<T>::min();
    if (d >= hi) return std::numeric_limits<T>::max();
    // Rounds in the current rounding mode, by default to the nearest even on ties. For uint8_t,
    // 2.5 gives 2 and 3.5 gives 4, while 300 and -3 have already become 255 and 0.
    return static_cast<T>(std::nearbyint(d));
}

// Sizes buf in bytes and fills it as an array of T. Memory from the default allocator is aligned
// for each of the integer types used here.
template <class T>
void convert_ints(const float* src, size_t count, std::vector<uint8_t>& buf) {
    buf.resize(count * sizeof(T));
    T* dst = reinterpret_cast<T*>(buf.data());
    for (size_t i = 0; i < count; ++i) dst[i] = float_to_int<T>(src[i]);
}

// Converts count floats into the storage of a tensor of the given element
// type. False for types without a flat layout.
bool convert_input(const float* src, size_t count, int32_t type, std::vector<uint8_t>& buf) {
    switch (type) {
        case ort::kFloat16: {
            buf.resize(count * 2);
            float_to_half_truncate(src, reinterpret_cast<uint16_t*>(buf.data()), count);
            return true;
        }
        case ort::kDouble: {
            buf.resize(count * 8);
            double* dst = reinterpret_cast<double*>(buf.data());
            for (size_t i = 0; i < count; ++i) dst[i] = src[i];
            return true;
        }
        case ort::kBool: {
            buf.resize(count);
            // NaN compares unequal to 0, so without the explicit test it would come out as true.
            for (size_t i = 0; i < count; ++i)
                buf[i] = (!std::isnan(src[i]) && src[i] != 0.0f) ? 1 : 0;
            return true;
        }
        case ort::kUInt8: convert_ints<uint8_t>(src, count, buf); return true;
        case ort::kInt8: convert_ints<int8_t>(src, count, buf); return true;
        case ort::kUInt16: convert_ints<uint16_t>(src, count, buf); return true;
        case ort::kInt16: convert_ints<int16_t>(src, count, buf); return true;
        case ort::kInt32: convert_ints<int32_t>(src, count, buf); return true;
        case ort::kInt64: convert_ints<int64_t>(src, count, buf); return true;
        case ort::kUInt32: convert_ints<uint32_t>(src, count, buf); return true;
        case ort::kUInt64: convert_ints<uint64_t>(src, count, buf); return true;
        default: return false;
    }
}

// Converting a double beyond float's range is undefined in C++, so such values are mapped to
// infinity by hand: 1e39 becomes +inf and -1e39 becomes -inf. NaN is passed through before the
// comparisons, which it would fail anyway.
float double_to_float(double d) {
    if (std::isnan(d)) return static_cast<float>(d);
    if (d > static_cast<double>(std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::infinity();
    if (d < -static_cast<double>(std::numeric_limits<float>::max()))
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Integers above 2^24 can lose their low bits in a float: 16777217 becomes 16777216.
template <class T>
void widen(const void* src, size_t count, float* dst) {
    const T* s = static_cast<const T*>(src);
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(s[i]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Library handle

bool BridgeLibrary::load(const std::string& name) {
    // The earlier library is let go before the new one is tried, so a failed load leaves no handle
    // and an empty path.
    close();
    std::string file = name;
    // A bare name gets the suffix, and a versioned one such as libonnxruntime.so.1 already
    // contains ".so" and is left as it is.
    if (file.find(".so") == std::string::npos && file.find(".dylib") == std::string::npos)
        file += ".so";
    // RTLD_NODELETE: the runtime keeps worker threads and static state that
    // must not vanish under a late caller when the last session lets go.
    void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!h) {
        // dlerror clears its message as it returns it and may return null, so it is called once
        // and its result tested.
        const char* err = ::dlerror();
        last_load_error = err ? err : "";
        return false;
    }
    handle = h;
    path = file;
    last_load_error.clear();
    return true;
}

// May be called repeatedly; without a handle it just clears the path. Pointers obtained from
// symbol should be dropped before this call.
void BridgeLibrary::close() {
    if (handle) ::dlclose(handle);
    handle = nullptr;
    path.clear();
}

void* BridgeLibrary::symbol(const char* name) const {
    // On platforms where RTLD_DEFAULT is a null pointer, dlsym with a null handle would search the
    // whole process and could return a symbol from another library.
    if (!handle) return nullptr;
    return ::dlsym(handle, name);
}

namespace ml {

std::string get_plugin_directory() {
    // Its own address identifies the binary image this code was linked into, which in a plug-in
    // differs from the host program's executable.
    return lookup::image_dir_of(reinterpret_cast<const void*>(&get_plugin_directory));
}

// Read when a session first opens the runtime. A session whose API is already bound keeps its
// library until shutdown, so a later change does not reach it. An empty path means no override.
void set_runtime_library_override(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_override_mu);
    g_runtime_override = path;
}

std::string runtime_library_override() {
    std::lock_guard<std::mutex> lock(g_override_mu);
    return g_runtime_override;
}

}  // namespace ml

// ---------------------------------------------------------------------------
// Binding and loading

OnnxSession::~OnnxSession() {
    // Waits for runs in flight and releases everything. The close after it then finds no handle
    // and does nothing.
    shutdown();
    library.close();
}

// Takes ownership of status: the text is copied and the status released, so a status must be
// passed here once and not used again. Call it while api is still set, because with a null api it
// returns early without releasing anything.
std::string OnnxSession::get_error(OrtStatus* status) {
    if (!status || !api) return "unknown";
    std::string text = "unknown";
    if (calls.GetErrorMessage) {
        // The message belongs to the status, hence the copy into text before ReleaseStatus.
        const char* msg = calls.GetErrorMessage(status);
        if (msg) text = msg;
    }
    if (calls.ReleaseStatus) calls.ReleaseStatus(status);
    return text;
}

// Opens the library, picks an API version, binds the calls and creates the environment. An
// explicit path, or else the override, is tried alone with no fallback; the search runs only when
// both are empty. Each failure undoes what was done before it, leaving api null so that the next
// load starts afresh.
bool OnnxSession::init_runtime(const std::string& dll_path) {
    bool opened = false;
    std::string first_error;
    if (!dll_path.empty()) {
        opened = library.load(dll_path);
        first_error = library.last_load_error;
    } else {
        const std::string override_path = ml::runtime_library_override();
        if (!override_path.empty()) {
            opened = library.load(override_path);
            first_error = library.last_load_error;
        } else {
            // Beside the plug-in first; then whatever the loader finds on its
            // own search path.
            const std::string dir = ml::get_plugin_directory();
            if (!dir.empty()) {
                const std::string beside = dir + "/libonnxruntime.so";
                if (file_exists(beside)) {
                    opened = library.load(beside);
                    first_error = library.last_load_error;
                }
            }
            // The first failure's text is kept, since the reason a library beside the plug-in did
            // not load says more than a later "not found" from the search path.
            for (const char* name : {"libonnxruntime.so", "libonnxruntime.so.1"}) {
                if (opened) break;
                opened = library.load(name);
                if (first_error.empty()) first_error = library.last_load_error;
            }
        }
    }
    if (!opened) {
        last_error = "Failed to load ONNX Runtime: " + first_error;
        return false;
    }

    auto get_base = reinterpret_cast<OrtGetApiBaseFn>(library.symbol("OrtGetApiBase"));
    if (!get_base) {
        last_error = "OrtGetApiBase not found in ONNX Runtime DLL";
        library.close();
        return false;
    }
    const OrtApiBase* base = get_base();
    if (!base) {
        last_error = "OrtGetApiBase returned null";
        library.close();
        return false;
    }
    api = nullptr;
    api_version = 0;
    if (base->GetApi) {
        // GetApi returns null for versions the library does not know, so the newest common one
        // wins. A library that ends at version 17 answers null for 21 to 18, and api_version
        // becomes 17.
        for (uint32_t v = 21; v >= 14; --v) {
            const OrtApi* table = base->GetApi(v);
            if (table) {
                api = table;
                api_version = v;
                break;
            }
        }
    }
    if (!api) {
        last_error = "No compatible ORT API version found (tried down to v14)";
        library.close();
        return false;
    }
    calls = ort::bind_calls(api);
    // Without an environment no session can be made, so a table lacking this call counts as a
    // failed start.
    if (!calls.CreateEnv) {
        last_error = "CreateEnv failed: unknown";
        api = nullptr;
        api_version = 0;
        calls = ort::Calls();
        library.close();
        return false;
    }
    OrtStatus* st = calls.CreateEnv(ort::kLoggingWarning, "Hostweave", &env);
    if (st) {
        // The text has to be fetched before api and calls are reset below, as get_error needs both
        // to read and release the status.
        last_error = "CreateEnv failed: " + get_error(st);
        env = nullptr;
        api = nullptr;
        api_version = 0;
        calls = ort::Calls();
        library.close();
        return false;
    }
    return true;
}

// Looks the provider's entry point up as an exported symbol, since a library may be built without
// it. False means that the caller goes on with the CPU; the error text is dropped and last_error
// is not touched.
bool OnnxSession::try_gpu_provider(OrtSessionOptions* options) {
    if (!library.handle) return false;
    auto append = reinterpret_cast<OrtAppendCoreMLFn>(
        library.symbol("OrtSessionOptionsAppendExecutionProvider_CoreML"));
    if (!append) return false;
    OrtStatus* st = append(options, 0);
    if (!st) return true;
    (void)get_error(st);
    return false;
}

// Drops the session and what was read from it, but keeps the library, API and environment for the
// next load. Callers hold the run gate exclusively as well as mu, since a run uses the session and
// the name pointers without mu.
void OnnxSession::release_session() {
    if (session && api && calls.ReleaseSession) calls.ReleaseSession(session);
    session = nullptr;
    model_path.clear();
    names_cached = false;
    input_names.clear();
    output_names.clear();
    input_descs_.clear();
    output_descs_.clear();
    // A new model gets its outputs written in place again, even if the previous one had refused
    // the buffers made for it.
    outputs_made_.store(true);
    // These point into the name strings cleared above, so the two must go together.
    input_name_ptrs_.clear();
    output_name_ptrs_.clear();
}

// Returns a copy, because another thread may replace last_error as soon as the mutex is released.
std::string OnnxSession::error_text() {
    std::lock_guard<std::mutex> lock(mu);
    return last_error;
}

void OnnxSession::shutdown() {
    // Blocks until the runs holding the gate shared have ended, and keeps new ones out while
    // things are torn down.
    std::unique_lock<std::shared_mutex> gate(run_gate_);
    std::lock_guard<std::mutex> lock(mu);
    release_session();
    // The order matters: the session goes before the environment it was created in, and both
    // before calls is reset and the library closed, as the release functions live there.
    if (env && api && calls.ReleaseEnv) calls.ReleaseEnv(env);
    env = nullptr;
    api = nullptr;
    api_version = 0;
    calls = ort::Calls();
    library.close();
}

// The caller holds the run gate exclusively and mu, and has already released the earlier session,
// so a failure here leaves none. With from_buffer the model comes from bytes and size, otherwise
// from path.
bool OnnxSession::create_session_locked(const std::string& path, const void* bytes, size_t size,
                                        bool from_buffer, bool use_gpu_flag,
                                        const std::string& dll_path) {
    // dll_path counts only while no runtime is bound; later loads on the same session object reuse
    // the first library.
    if (!api && !init_runtime(dll_path)) return false;
    if (from_buffer && !calls.CreateSessionFromArray) {
        last_error = "CreateSessionFromArray unavailable";
        return false;
    }
    if (!calls.CreateSessionOptions) {
        last_error = "CreateSessionOptions failed: unknown";
        return false;
    }
    auto release_options = [this](OrtSessionOptions* o) {
        if (o && calls.ReleaseSessionOptions) calls.ReleaseSessionOptions(o);
    };
    // For settings that are not essential: a refusal is released and ignored, and the load goes on
    // with the runtime's default.
    auto apply = [this](OrtStatus* st) {
        if (st) (void)get_error(st);
    };

    OrtSessionOptions* options = nullptr;
    OrtStatus* st = calls.CreateSessionOptions(&options);
    if (st) {
        last_error = "CreateSessionOptions failed: " + get_error(st);
        return false;
    }
    if (calls.SetSessionGraphOptimizationLevel)
        apply(calls.SetSessionGraphOptimizationLevel(options, ort::kEnableAll));

    bool gpu = false;
    if (use_gpu_flag && try_gpu_provider(options)) {
        gpu = true;
    } else {
        // The CPU path starts from new options, so nothing that a refused provider may have
        // changed carries over. That is why the optimisation level is set a second time below.
        release_options(options);
        options = nullptr;
        st = calls.CreateSessionOptions(&options);
        if (st) {
            last_error = "CreateSessionOptions failed: " + get_error(st);
            return false;
        }
        if (calls.SetIntraOpNumThreads)
            apply(calls.SetIntraOpNumThreads(options, kCpuIntraOpThreads));
        // The intra-op threads sleep between their shares of a run instead of
        // spinning: Analyze runs a session from every worker at once, and
        // spinning threads take the cores those workers need for their own
        // work beside the networks. The work and its split are unchanged.
        if (calls.AddSessionConfigEntry)
            apply(calls.AddSessionConfigEntry(options, kIntraOpSpinningKey, "0"));
        if (calls.SetSessionGraphOptimizationLevel)
            apply(calls.SetSessionGraphOptimizationLevel(options, ort::kEnableAll));
    }

    OrtSession* created = nullptr;
    if (from_buffer) {
        st = calls.CreateSessionFromArray(env, bytes, size, options, &created);
    } else if (calls.CreateSession) {
        st = calls.CreateSession(env, path.c_str(), options, &created);
    } else {
        // With no create call bound, created stays null and the check below reports the failure as
        // "unknown".
        st = nullptr;
    }
    // Released on success and failure alike; the runtime does not need the options object once the
    // create call has returned.
    release_options(options);
    if (st || !created) {
        const std::string what = from_buffer ? "CreateSessionFromArray failed: " : "CreateSession failed: ";
        last_error = what + (st ? get_error(st) : std::string("unknown"));
        session = nullptr;
        return false;
    }
    session = created;
    detect_model_metadata();
    model_path = from_buffer ? std::string("<buffer>") : path;
    // use_gpu records what was asked for and gpu_active what was obtained. load compares against
    // the request, so a model that fell back to the CPU is not loaded again on each call that asks
    // for the GPU.
    use_gpu = use_gpu_flag;
    gpu_active = gpu;
    // Done while the gate is held exclusively, so that runs normally find the names and shapes
    // ready.
    ensure_io_names_cached();
    return true;
}

bool OnnxSession::load(const std::string& path, bool use_gpu_flag, const std::string& dll_path) {
    std::unique_lock<std::shared_mutex> gate(run_gate_);
    std::lock_guard<std::mutex> lock(mu);
    // The same path with the same GPU choice keeps the current session: the file is not read again
    // and dll_path is not looked at.
    if (session && model_path == path && use_gpu == use_gpu_flag) return true;
    release_session();
    last_error.clear();
    return create_session_locked(path, nullptr, 0, false, use_gpu_flag, dll_path);
}

bool OnnxSession::load_from_buffer(const void* bytes, size_t size, bool use_gpu_flag,
                                   const std::string& dll_path) {
    std::unique_lock<std::shared_mutex> gate(run_gate_);
    std::lock_guard<std::mutex> lock(mu);
    // Checked before release_session, so an empty buffer is refused with the current session left
    // in place. Otherwise each call builds a new session; there is no comparison with the bytes
    // loaded before.
    if (!bytes || size == 0) {
        last_error = "empty model buffer";
        return false;
    }
    release_session();
    last_error.clear();
    return create_session_locked(std::string(), bytes, size, true, use_gpu_flag, dll_path);
}

// Takes the element type and tile size from input 0. The tile is set only for a rank 4 input, with
// height read from dimension 2 and width from dimension 3; otherwise both stay as they were.
void OnnxSession::detect_model_metadata() {
    if (!session || !api) return;
    InputDesc desc;
    if (!read_input_desc(0, desc) || !desc.is_tensor) return;
    input_type = desc.type;
    if (desc.dims.size() != 4) return;
    auto side = [](int64_t d) -> int32_t {
        // A free dimension is reported as zero or below and stands for 512, so {1, 3, -1, -1}
        // gives a 512 by 512 tile.
        if (d <= 0) return 512;
        if (d > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        return static_cast<int32_t>(d);
    };
    tile_h = side(desc.dims[2]);
    tile_w = side(desc.dims[3]);
    // Tiles are kept square by taking the smaller side: 640 by 384 becomes 384 by 384.
    if (tile_w != tile_h) tile_w = tile_h = std::min(tile_w, tile_h);
}

// desc is reset first, so after a failure it reads as a non-tensor instead of holding old values.
// The type info obtained here is released by read_type_info.
bool OnnxSession::read_input_desc(size_t index, InputDesc& desc) {
    desc = InputDesc();
    if (!calls.SessionGetInputTypeInfo) return false;
    OrtTypeInfo* info = nullptr;
    OrtStatus* st = calls.SessionGetInputTypeInfo(session, index, &info);
    if (st) {
        (void)get_error(st);
        return false;
    }
    return read_type_info(info, desc);
}

// Fills dims and count only for a float tensor whose dimensions are all fixed, and count 0 tells
// the buffer-making code to leave the output to the runtime. {1, 3, 512, 512} gives 786432; {-1,
// 3, 512, 512} gives 0, still with a true return.
bool OnnxSession::read_output_desc(size_t index, OutputDesc& desc) {
    desc = OutputDesc();
    if (!calls.SessionGetOutputTypeInfo) return false;
    OrtTypeInfo* info = nullptr;
    OrtStatus* st = calls.SessionGetOutputTypeInfo(session, index, &info);
    if (st) {
        (void)get_error(st);
        return false;
    }
    InputDesc tensor;
    if (!read_type_info(info, tensor)) return false;
    if (!tensor.is_tensor || tensor.type != ort::kFloat) return true;
    uint64_t count = 0;
    if (!element_count(tensor.dims, count)) return true;  // a free or empty dimension
    desc.dims = std::move(tensor.dims);
    desc.count = static_cast<size_t>(count);
    return true;
}

// Reads and releases info.
bool OnnxSession::read_type_info(OrtTypeInfo* info, InputDesc& desc) {
    desc = InputDesc();
    OrtStatus* st = nullptr;
    int onnx_type = 0;
    st = calls.GetOnnxTypeFromTypeInfo ? calls.GetOnnxTypeFromTypeInfo(info, &onnx_type) : nullptr;
    if (st) (void)get_error(st);
    // A view into info, not an object of its own: it is not released separately and must not be
    // used after ReleaseTypeInfo.
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    if (!st && onnx_type == ort::kOnnxTypeTensor && calls.CastTypeInfoToTensorInfo) {
        st = calls.CastTypeInfoToTensorInfo(info, &tensor);
        if (st) {
            (void)get_error(st);
            tensor = nullptr;
        }
    }
    if (tensor) {
        desc.is_tensor = true;
        int type = 0;
        st = calls.GetTensorElementType(tensor, &type);
        if (st) (void)get_error(st);
        // An unreadable or undefined element type is treated as float.
        desc.type = (st || type == 0) ? ort::kFloat : type;
        size_t rank = 0;
        st = calls.GetDimensionsCount(tensor, &rank);
        if (st) {
            (void)get_error(st);
            rank = 0;
        }
        if (rank > kMaxRank) rank = kMaxRank;
        // Filled with -1 beforehand, so that if GetDimensions fails the dimensions read as free
        // ones.
        desc.dims.assign(rank, -1);
        if (rank > 0) {
            st = calls.GetDimensions(tensor, desc.dims.data(), rank);
            if (st) (void)get_error(st);
        }
    }
    if (calls.ReleaseTypeInfo) calls.ReleaseTypeInfo(info);
    return true;
}

// Callers hold mu. Reads names and descriptions once per session; an early return leaves
// names_cached false, so the next call tries again. A count that cannot be read becomes 0, which
// the run methods then report as a model without inputs or outputs.
void OnnxSession::ensure_io_names_cached() {
    if (names_cached || !session || !api) return;
    if (!calls.GetAllocatorWithDefaultOptions || !calls.SessionGetInputCount ||
        !calls.SessionGetOutputCount)
        return;
    OrtAllocator* alloc = nullptr;
    OrtStatus* st = calls.GetAllocatorWithDefaultOptions(&alloc);
    if (st) {
        (void)get_error(st);
        return;
    }
    size_t n_in = 0, n_out = 0;
    st = calls.SessionGetInputCount(session, &n_in);
    if (st) {
        (void)get_error(st);
        n_in = 0;
    }
    st = calls.SessionGetOutputCount(session, &n_out);
    if (st) {
        (void)get_error(st);
        n_out = 0;
    }
    auto read_names = [&](size_t n, auto getter, std::vector<std::string>& names) {
        // A name that cannot be read keeps its slot as an empty string, so index i goes on meaning
        // the same graph input or output in the names, descriptions and pointers.
        names.assign(n, std::string());
        for (size_t i = 0; i < n; ++i) {
            char* name = nullptr;
            OrtStatus* s = getter(session, i, alloc, &name);
            if (s) {
                (void)get_error(s);
                continue;
            }
            if (name) {
                names[i] = name;
                // The runtime allocated the string with alloc, so it goes back to that allocator
                // once copied.
                if (calls.AllocatorFree) {
                    OrtStatus* fs = calls.AllocatorFree(alloc, name);
                    if (fs) (void)get_error(fs);
                }
            }
        }
    };
    read_names(n_in, calls.SessionGetInputName, input_names);
    read_names(n_out, calls.SessionGetOutputName, output_names);
    input_descs_.assign(n_in, InputDesc());
    for (size_t i = 0; i < n_in; ++i) read_input_desc(i, input_descs_[i]);
    output_descs_.assign(n_out, OutputDesc());
    for (size_t i = 0; i < n_out; ++i) read_output_desc(i, output_descs_[i]);
    input_name_ptrs_.clear();
    output_name_ptrs_.clear();
    // Taken only now that both name vectors have their final contents: changing or moving the
    // strings afterwards could leave these pointers dangling.
    for (const std::string& n : input_names) input_name_ptrs_.push_back(n.c_str());
    for (const std::string& n : output_names) output_name_ptrs_.push_back(n.c_str());
    names_cached = true;
}

// ---------------------------------------------------------------------------
// Inference

bool OnnxSession::copy_output_as_float(const void* src, int32_t type, size_t count, float* dst) {
    // dst must have room for count floats. A null source or an element type not listed below gives
    // zeros and false, so the caller does not read unset memory.
    if (!dst) return false;
    if (!src) {
        std::memset(dst, 0, count * sizeof(float));
        return false;
    }
    switch (type) {
        case ort::kFloat: std::memcpy(dst, src, count * sizeof(float)); return true;
        case ort::kUInt8: widen<uint8_t>(src, count, dst); return true;
        case ort::kInt8: widen<int8_t>(src, count, dst); return true;
        case ort::kInt32: widen<int32_t>(src, count, dst); return true;
        case ort::kInt64: widen<int64_t>(src, count, dst); return true;
        // Bools are stored one per byte, so they are read as uint8_t and give 0 or 1.
        case ort::kBool: widen<uint8_t>(src, count, dst); return true;
        case ort::kFloat16: half_to_float(static_cast<const uint16_t*>(src), dst, count); return true;
        case ort::kDouble: {
            const double* s = static_cast<const double*>(src);
            for (size_t i = 0; i < count; ++i) dst[i] = double_to_float(s[i]);
            return true;
        }
        default: std::memset(dst, 0, count * sizeof(float)); return false;
    }
}

namespace {

// Values and buffers a run creates; everything is released on every way out.
struct RunScope {
    // Held by reference, so a scope must end before the session's calls are reset. The run methods
    // declare it after taking the gate, which makes it go first.
    const ort::Calls& calls;
    OrtMemoryInfo* memory = nullptr;
    OrtMemoryInfo* output_memory = nullptr;
    std::vector<OrtValue*> inputs;
    std::vector<OrtValue*> outputs;
    // Storage that input tensors point into. The destructor body releases the values before this
    // member is destroyed. Growing the outer vector moves the inner ones without changing their
    // data addresses, so tensors made earlier stay valid.
    std::vector<std::vector<uint8_t>> buffers;

    explicit RunScope(const ort::Calls& c) : calls(c) {}
    ~RunScope() {
        if (calls.ReleaseValue) {
            for (OrtValue* v : outputs)
                if (v) calls.ReleaseValue(v);
            for (OrtValue* v : inputs)
                if (v) calls.ReleaseValue(v);
        }
        if (memory && calls.ReleaseMemoryInfo) calls.ReleaseMemoryInfo(memory);
        if (output_memory && calls.ReleaseMemoryInfo) calls.ReleaseMemoryInfo(output_memory);
    }

    // Leaves the vector at its size with null slots, the form Run expects when it is to allocate
    // the outputs itself.
    void release_outputs() {
        for (OrtValue*& v : outputs) {
            if (v && calls.ReleaseValue) calls.ReleaseValue(v);
            v = nullptr;
        }
    }
};

}  // namespace

// Wraps one input as a tensor and appends it to scope.inputs, so calls must follow the order of
// the graph's inputs. mu must be held, as failures write last_error. The scope comes as void*
// because its type is private to this source file.
bool OnnxSession::make_input_tensor(void* scope_ptr, const std::string& name, int32_t type,
                                    const float* data, size_t count,
                                    const std::vector<int64_t>& shape, bool zeros) {
    RunScope& scope = *static_cast<RunScope*>(scope_ptr);
    const size_t elem = ort::element_size(type);
    if (elem == 0) {
        last_error = "unsupported element type " + std::to_string(type) + " for input '" + name + "'";
        return false;
    }
    void* storage = nullptr;
    size_t bytes = count * elem;
    if (zeros) {
        // At least one byte is allocated so that storage is a real address even for an empty
        // tensor; the byte count passed to the runtime stays 0.
        scope.buffers.emplace_back(bytes == 0 ? 1 : bytes, uint8_t(0));
        storage = scope.buffers.back().data();
    } else if (type == ort::kFloat) {
        storage = const_cast<float*>(data);  // read only: the runtime does not write inputs
    } else {
        scope.buffers.emplace_back();
        // Other element types need a converted copy, kept in the scope until the run is over.
        convert_input(data, count, type, scope.buffers.back());
        storage = scope.buffers.back().data();
    }
    OrtValue* value = nullptr;
    // The tensor refers to storage without copying or owning it, so the caller's float data must
    // stay unchanged until the run ends.
    OrtStatus* st = calls.CreateTensorWithDataAsOrtValue(scope.memory, storage, bytes, shape.data(),
                                                         shape.size(), type, &value);
    if (st || !value) {
        last_error = "CreateTensor failed for '" + name + "': " +
                     (st ? get_error(st) : std::string("unknown"));
        return false;
    }
    scope.inputs.push_back(value);
    return true;
}

// Turns each output value into a shape and a float vector. It may run without mu, so failure text
// goes into error and the caller stores it.
bool OnnxSession::collect_outputs(void* scope_ptr, std::vector<OnnxOutput>& outputs,
                                  bool set_type, std::string& error) {
    RunScope& scope = *static_cast<RunScope*>(scope_ptr);
    // When buffers were made for the outputs the size already matches, so those vectors stay where
    // the network wrote.
    outputs.resize(scope.outputs.size());
    for (size_t i = 0; i < scope.outputs.size(); ++i) {
        OrtValue* value = scope.outputs[i];
        if (!value) return false;
        OrtTensorTypeAndShapeInfo* info = nullptr;
        OrtStatus* st = calls.GetTensorTypeAndShape(value, &info);
        if (st || !info) {
            error = "output '" + (i < output_names.size() ? output_names[i] : std::string()) +
                         "' is not a tensor: " + (st ? get_error(st) : std::string("unknown"));
            return false;
        }
        int type = 0;
        st = calls.GetTensorElementType(info, &type);
        if (st) (void)get_error(st);
        size_t rank = 0;
        st = calls.GetDimensionsCount(info, &rank);
        if (st) {
            (void)get_error(st);
            rank = 0;
        }
        if (rank > kMaxRank) rank = kMaxRank;
        OnnxOutput& out = outputs[i];
        out.shape.assign(rank, 0);
        if (rank > 0) {
            st = calls.GetDimensions(info, out.shape.data(), rank);
            if (st) (void)get_error(st);
        }
        if (calls.ReleaseTensorTypeAndShapeInfo) calls.ReleaseTensorTypeAndShapeInfo(info);
        // A rank 0 output counts as one element. A dimension of zero or below makes the output
        // empty; that is not an error.
        uint64_t count = 1;
        for (int64_t d : out.shape) {
            if (d <= 0) {
                count = 0;
                break;
            }
            if (static_cast<uint64_t>(d) > kMaxElements / count) {
                error = "output too large";
                return false;
            }
            count *= static_cast<uint64_t>(d);
        }
        // run_multi asks for the element type, while run_named leaves the field alone. The values
        // are converted to float either way.
        if (set_type) out.type = type;
        void* src = nullptr;
        if (count > 0 && ort::element_size(type) != 0 && type != ort::kString) {
            st = calls.GetTensorMutableData(value, &src);
            if (st) {
                (void)get_error(st);
                src = nullptr;
            }
        }
        // The network wrote this output straight into the buffer it was
        // given (see make_output_tensors).
        if (src && type == ort::kFloat && src == static_cast<void*>(out.data.data()) &&
            out.data.size() == count)
            continue;
        // Fresh outputs of a frame-sized map (the dense network's label
        // stacks) go on huge pages; float outputs are copied in one pass (no
        // zero fill first).
        reserve_on_huge_pages(out.data, static_cast<size_t>(count));
        if (src && type == ort::kFloat) {
            const float* f = static_cast<const float*>(src);
            out.data.assign(f, f + count);
            continue;
        }
        // Zeros are what remains when the values could not be fetched or converted.
        out.data.assign(static_cast<size_t>(count), 0.0f);
        if (count == 0) continue;
        copy_output_as_float(src, type, static_cast<size_t>(count), out.data.data());
    }
    return true;
}

void OnnxSession::keep_buffers(size_t max_bytes) {
    // Declared outside the locked block, so the buffers are freed after the mutex is released and
    // other threads do not wait for it.
    std::vector<std::vector<float>> gone;
    {
        std::lock_guard<std::mutex> lock(shelf_mu_);
        // A lower limit above zero does not evict what is already held; it only keeps further
        // buffers out until enough have been taken.
        shelf_max_bytes_ = max_bytes;
        if (max_bytes == 0) {
            gone.swap(shelf_);
            shelf_bytes_ = 0;
        }
    }
}

void OnnxSession::give_back_buffer(std::vector<float>&& buffer) {
    // Kept at its size: an output sized the same again is not zero-filled
    // before the network writes every value of it.
    std::vector<float> held = std::move(buffer);
    // Counted by capacity, the memory really held. take_kept_buffer subtracts the capacity as
    // well, so the sum stays balanced whatever the vector's size is.
    const size_t bytes = held.capacity() * sizeof(float);
    if (bytes == 0) return;
    std::lock_guard<std::mutex> lock(shelf_mu_);
    // The min keeps the unsigned subtraction from wrapping when the limit has been lowered below
    // what is held. With a limit of 100 and 80 held, up to 20 more fit; with a limit of 50 and 80
    // held, none do. A refused buffer is freed after the lock is gone, as held was declared before
    // it.
    if (shelf_max_bytes_ == 0 || bytes > shelf_max_bytes_ - std::min(shelf_bytes_, shelf_max_bytes_)) return;
    shelf_.push_back(std::move(held));
    shelf_bytes_ += bytes;
}

// Hands out an empty vector that keeps its capacity, for callers that append or assign. Its
// capacity may be 0 when nothing on the shelf fits.
std::vector<float> OnnxSession::take_buffer(size_t count) {
    std::vector<float> out = take_kept_buffer(count);
    out.clear();
    return out;
}

// Best fit: the smallest buffer with room for count, or an empty vector if there is none. The
// result keeps its old size and old values, so the caller must size it and overwrite everything.
std::vector<float> OnnxSession::take_kept_buffer(size_t count) {
    std::vector<float> out;
    // A buffer much larger than asked for is not handed out: what takes it
    // may keep it (the debug caches keep the dense maps), and it would hold
    // the difference for nothing. A huge page and an eighth more is the room
    // a run's own buffer of that size would have.
    const size_t most = count + count / 8 + kHugePageBytes / sizeof(float);
    std::lock_guard<std::mutex> lock(shelf_mu_);
    // An index equal to the shelf's size means that nothing has been found yet.
    size_t best = shelf_.size();
    for (size_t i = 0; i < shelf_.size(); ++i) {
        const size_t room = shelf_[i].capacity();
        if (room >= count && room <= most && (best == shelf_.size() || room < shelf_[best].capacity())) best = i;
    }
    if (best == shelf_.size()) return out;
    out.swap(shelf_[best]);
    // Moving the emptied slot to the end lets it be popped without shifting the others; the order
    // on the shelf carries no meaning.
    shelf_[best].swap(shelf_.back());
    shelf_.pop_back();
    shelf_bytes_ -= out.capacity() * sizeof(float);
    return out;
}

// Fills the shelf ahead of the runs with sets copies of the buffers one run needs. With an input
// and an output of 786432 floats each, two sets make four buffers of 3 MiB, 12 MiB in all, if the
// limit allows.
void OnnxSession::make_buffers(size_t sets) {
    std::shared_lock<std::shared_mutex> gate(run_gate_);
    std::vector<size_t> counts;
    {
        std::lock_guard<std::mutex> lock(mu);
        // In these cases make_output_tensors would not use the buffers, so none are made.
        if (!session || !api || gpu_active || !outputs_made_.load(std::memory_order_relaxed)) return;
        ensure_io_names_cached();
        for (const InputDesc& in : input_descs_) {
            if (!in.is_tensor || in.type != ort::kFloat) continue;
            uint64_t count = 0;
            if (element_count(in.dims, count)) counts.push_back(static_cast<size_t>(count));
            // Only the first float tensor input is considered, whether or not its shape turns out
            // to be fixed.
            break;
        }
        for (const OutputDesc& out : output_descs_)
            if (out.count > 0) counts.push_back(out.count);
    }
    for (size_t k = 0; k < sets; ++k)
        for (size_t count : counts) {
            {
                std::lock_guard<std::mutex> lock(shelf_mu_);
                // Tested before allocating, so no pages are touched for a buffer the shelf would
                // refuse. The lock is not held while allocating, so give_back_buffer checks again
                // in case another thread has filled the shelf.
                if (shelf_max_bytes_ == 0 || shelf_bytes_ + count * sizeof(float) > shelf_max_bytes_) return;
            }
            std::vector<float> v;
            reserve_on_huge_pages(v, count, kHugePageBytes);
            // Writes zeros through the whole buffer, which brings its pages in now and not during
            // a run.
            v.resize(count);
            give_back_buffer(std::move(v));
        }
}

size_t OnnxSession::kept_buffer_bytes() {
    std::lock_guard<std::mutex> lock(shelf_mu_);
    return shelf_bytes_;
}

NetworkTime network_time() {
    NetworkClock& c = network_clock();
    std::lock_guard<std::mutex> lock(c.mu);
    NetworkTime t = c.total;
    // Adds the open busy period up to this moment. runs and summed_ms cover finished runs only.
    if (c.in_flight > 0) t.busy_ms += std::chrono::duration<double, std::milli>(SteadyClock::now() - c.busy_since).count();
    return t;
}

// Returns true if at least one output got a buffer. Slots left null are allocated by the runtime,
// so a partial result is usable. It can run without mu, hence errors are released and not written
// to last_error.
bool OnnxSession::make_output_tensors(void* scope_ptr, std::vector<OnnxOutput>& outputs) {
    RunScope& scope = *static_cast<RunScope*>(scope_ptr);
    if (gpu_active || !outputs_made_.load(std::memory_order_relaxed)) return false;
    if (output_descs_.size() != scope.outputs.size() || !calls.CreateTensorWithDataAsOrtValue) return false;
    bool made = false;
    for (size_t i = 0; i < output_descs_.size(); ++i) {
        const OutputDesc& desc = output_descs_[i];
        if (desc.count == 0) continue;
        if (!scope.output_memory) {
            OrtStatus* st = calls.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault, &scope.output_memory);
            if (st) {
                (void)get_error(st);
                scope.output_memory = nullptr;
                break;
            }
        }
        // Gives outputs without a fixed shape an empty entry too, so that index i matches the
        // graph's output i.
        if (outputs.size() != output_descs_.size()) outputs.resize(output_descs_.size());
        OnnxOutput& out = outputs[i];
        if (out.data.capacity() < desc.count) {
            std::vector<float> kept = take_kept_buffer(desc.count);
            // An empty vector comes back when the shelf has no fit, so the capacity is tested
            // before the swap.
            if (kept.capacity() >= desc.count) out.data.swap(kept);
        }
        // A fresh buffer of a huge page or more (the dense network's maps of
        // three planes and up) goes on huge pages: the sizing below is its
        // first touch, a few faults instead of one per 4 KiB page, and the
        // network's own writes land on pages already there.
        reserve_on_huge_pages(out.data, desc.count, kHugePageBytes);
        // collect_outputs recognises an output written in place by this exact size together with
        // the data address.
        out.data.resize(desc.count);
        out.shape = desc.dims;
        OrtStatus* st = calls.CreateTensorWithDataAsOrtValue(
            scope.output_memory, out.data.data(), desc.count * sizeof(float), desc.dims.data(), desc.dims.size(),
            ort::kFloat, &scope.outputs[i]);
        if (st) {
            (void)get_error(st);
            // The slot must be null for the runtime to allocate this output; collect_outputs then
            // copies it into the vector sized above.
            scope.outputs[i] = nullptr;
            continue;
        }
        made = true;
    }
    return made;
}

// Entered with the run gate held shared and lock owning mu. On success a CPU run returns with mu
// released; on failure outputs is emptied and mu is held again.
bool OnnxSession::run_prepared(void* scope_ptr, std::unique_lock<std::mutex>& lock,
                               std::vector<OnnxOutput>& outputs, bool set_type) {
    RunScope& scope = *static_cast<RunScope*>(scope_ptr);
    scope.outputs.assign(output_name_ptrs_.size(), nullptr);
    // The session, its names, its output shapes and its calls stay as they
    // are while the run gate is held; only last_error needs the mutex from
    // here on. A GPU provider's runs stay one at a time.
    if (!gpu_active) lock.unlock();
    // Outputs of fixed shape are written by the network into buffers made
    // here rather than into the runtime's memory and copied out afterwards.
    // Sizing them is their first touch, tens of milliseconds for the dense
    // network's maps: done outside the mutex, so that workers running the
    // same network do not queue behind each other's page faults.
    const bool made = make_output_tensors(scope_ptr, outputs);
    // The timer lives just as long as the Run call, so buffer making and copying are not counted.
    // A repeated run counts as a second one.
    auto run = [&]() {
        NetworkRunTimer timer;
        return calls.Run(session, nullptr, input_name_ptrs_.data(), scope.inputs.data(), scope.inputs.size(),
                         output_name_ptrs_.data(), output_name_ptrs_.size(), scope.outputs.data());
    };
    OrtStatus* st = run();
    if (st && made) {
        // A model whose outputs are not the shapes it declares refuses the
        // buffers made for them: the run is made again with outputs the
        // runtime sizes, and if that works, so are all its later runs.
        (void)get_error(st);
        // The slots go back to null and the runtime allocates. The vectors made earlier stay in
        // outputs and receive copies.
        scope.release_outputs();
        st = run();
        // Relaxed order is enough: a thread that still sees the old value merely has one more
        // attempt refused and repeats it.
        if (!st) outputs_made_.store(false, std::memory_order_relaxed);
    }
    std::string error;
    if (st) {
        error = "Run failed: " + get_error(st);
        scope.release_outputs();
    } else if (collect_outputs(scope_ptr, outputs, set_type, error)) {
        return true;
    }
    outputs.clear();
    // Taking mu with the gate held shared cannot deadlock with load or shutdown, as they wait for
    // the gate before they take mu.
    if (!lock.owns_lock()) lock.lock();
    if (!error.empty()) last_error = error;
    return false;
}

// Runs the model on one caller-supplied tensor and feeds zeros to the remaining inputs. The input
// must hold as many floats as shape describes and is converted if the model wants another element
// type.
bool OnnxSession::run_multi(const float* input, const std::vector<int64_t>& shape,
                            std::vector<OnnxOutput>& outputs) {
    std::shared_lock<std::shared_mutex> gate(run_gate_);
    std::unique_lock<std::mutex> lock(mu);
    if (!session || !api) return false;
    outputs.clear();
    uint64_t count = 0;
    if (!element_count(shape, count)) {
        last_error = "invalid input shape";
        return false;
    }
    if (!input) {
        last_error = "no input data";
        return false;
    }
    ensure_io_names_cached();
    if (input_names.empty()) {
        last_error = "model has no inputs";
        return false;
    }
    // The data goes to the first tensor input of the same rank, or to input 0 if none matches.
    // With a rank 2 input followed by a rank 4 one, a rank 4 shape selects index 1.
    size_t primary = 0;
    for (size_t i = 0; i < input_descs_.size(); ++i) {
        if (input_descs_[i].is_tensor && input_descs_[i].dims.size() == shape.size()) {
            primary = i;
            break;
        }
    }
    if (output_names.empty()) {
        last_error = "model has no outputs";
        return false;
    }
    // Declared after gate and lock and so destroyed before them: the tensors are released while
    // the session is still held in place.
    RunScope scope(calls);
    OrtStatus* st = calls.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeCpuInput, &scope.memory);
    if (st) {
        last_error = "CreateCpuMemoryInfo failed: " + get_error(st);
        return false;
    }
    for (size_t i = 0; i < input_names.size(); ++i) {
        const InputDesc& desc = input_descs_[i];
        if (!desc.is_tensor) {
            last_error = "input '" + input_names[i] + "' is not a tensor";
            return false;
        }
        if (i == primary) {
            if (!make_input_tensor(&scope, input_names[i], desc.type, input,
                                   static_cast<size_t>(count), shape, false))
                return false;
            continue;
        }
        std::vector<int64_t> dims = desc.dims;
        // Free dimensions of the other inputs become 1, so {-1, 77} is fed as {1, 77} with 77
        // zeros.
        for (int64_t& d : dims)
            if (d < 0) d = 1;
        uint64_t side_count = 1;
        bool empty = false;
        for (int64_t d : dims) {
            if (d == 0) {
                // A zero dimension is only noted here. Multiplying it in would make the next limit
                // check divide by zero.
                empty = true;
                continue;
            }
            if (static_cast<uint64_t>(d) > kMaxElements / side_count) {
                last_error = "input '" + input_names[i] + "' is too large";
                return false;
            }
            side_count *= static_cast<uint64_t>(d);
        }
        if (empty) side_count = 0;
        if (!make_input_tensor(&scope, input_names[i], desc.type, nullptr,
                               static_cast<size_t>(side_count), dims, true))
            return false;
    }
    return run_prepared(&scope, lock, outputs, true);
}

// Runs the model with a tensor for each graph input, matched by name. The order supplied does not
// matter, extra tensors are ignored, and of two with the same name the first is used.
bool OnnxSession::run_named(const std::vector<OnnxInput>& inputs, std::vector<OnnxOutput>& outputs) {
    std::shared_lock<std::shared_mutex> gate(run_gate_);
    std::unique_lock<std::mutex> lock(mu);
    if (!session || !api) {
        last_error = "no session";
        return false;
    }
    outputs.clear();
    ensure_io_names_cached();
    if (input_names.empty() || output_names.empty()) {
        last_error = "model has no inputs/outputs";
        return false;
    }
    // Points into the caller's vector, in graph order. A missing input is therefore reported
    // before any tensor is created.
    std::vector<const OnnxInput*> bound(input_names.size(), nullptr);
    for (size_t i = 0; i < input_names.size(); ++i) {
        for (const OnnxInput& in : inputs) {
            if (in.name == input_names[i]) {
                bound[i] = &in;
                break;
            }
        }
        if (!bound[i]) {
            last_error = "run_named: no tensor supplied for graph input '" + input_names[i] + "'";
            return false;
        }
    }
    RunScope scope(calls);
    OrtStatus* st = calls.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeCpuInput, &scope.memory);
    if (st) {
        last_error = "CreateCpuMemoryInfo failed: " + get_error(st);
        return false;
    }
    for (size_t i = 0; i < input_names.size(); ++i) {
        const OnnxInput& in = *bound[i];
        uint64_t count = 0;
        // A shape that element_count refuses, too large or with a dimension below 1, is reported
        // as an empty tensor.
        if (!element_count(in.shape, count)) count = 0;
        if (!in.data || count == 0) {
            last_error = "run_named: empty tensor for '" + input_names[i] + "'";
            return false;
        }
        const InputDesc& desc = input_descs_[i];
        const int32_t type = desc.is_tensor ? desc.type : ort::kFloat;
        if (!make_input_tensor(&scope, input_names[i], type, in.data, static_cast<size_t>(count),
                               in.shape, false))
            return false;
    }
    return run_prepared(&scope, lock, outputs, false);
}

}  // namespace hostweave
