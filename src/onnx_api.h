// Our own declarations of the part of ONNX Runtime's C API that we call. The
// runtime is opened at run time; its API is a table of C function pointers
// whose slot numbers never change between versions (slots are only appended),
// so we read the slots we need by index into typed pointers.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
struct OrtApi;
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

struct OrtApiBase {
    const OrtApi* (*GetApi)(uint32_t version);
    const char* (*GetVersionString)();
};

typedef const OrtApiBase* (*OrtGetApiBaseFn)();
typedef OrtStatus* (*OrtAppendCoreMLFn)(OrtSessionOptions* options, uint32_t flags);
}

namespace hostweave {
namespace ort {

// ONNXTensorElementDataType codes.
enum ElementType : int32_t {
    kUndefined = 0,
    kFloat = 1,
    kUInt8 = 2,
    kInt8 = 3,
    kUInt16 = 4,
    kInt16 = 5,
    kInt32 = 6,
    kInt64 = 7,
    kString = 8,
    kBool = 9,
    kFloat16 = 10,
    kDouble = 11,
    kUInt32 = 12,
    kUInt64 = 13,
};

constexpr int kLoggingWarning = 2;       // OrtLoggingLevel
constexpr int kEnableAll = 99;           // GraphOptimizationLevel
constexpr int kOnnxTypeTensor = 1;       // ONNXType
constexpr int kArenaAllocator = 1;       // OrtAllocatorType
constexpr int kMemTypeCpuInput = -2;     // OrtMemType
constexpr int kMemTypeDefault = 0;       // OrtMemType

// Slot numbers in the OrtApi table (all present since API version 1, unless
// marked; the runtime is bound at version 14 or later).
enum Slot : size_t {
    kSlotGetErrorMessage = 2,
    kSlotCreateEnv = 3,
    kSlotCreateSession = 7,
    kSlotCreateSessionFromArray = 8,
    kSlotRun = 9,
    kSlotCreateSessionOptions = 10,
    kSlotSetSessionGraphOptimizationLevel = 23,
    kSlotSetIntraOpNumThreads = 24,
    kSlotSessionGetInputCount = 30,
    kSlotSessionGetOutputCount = 31,
    kSlotSessionGetInputTypeInfo = 33,
    kSlotSessionGetOutputTypeInfo = 34,
    kSlotSessionGetInputName = 36,
    kSlotSessionGetOutputName = 37,
    kSlotCreateTensorWithDataAsOrtValue = 49,
    kSlotGetTensorMutableData = 51,
    kSlotCastTypeInfoToTensorInfo = 55,
    kSlotGetOnnxTypeFromTypeInfo = 56,
    kSlotGetTensorElementType = 60,
    kSlotGetDimensionsCount = 61,
    kSlotGetDimensions = 62,
    kSlotGetTensorShapeElementCount = 64,
    kSlotGetTensorTypeAndShape = 65,
    kSlotCreateCpuMemoryInfo = 69,
    kSlotAllocatorFree = 76,
    kSlotGetAllocatorWithDefaultOptions = 78,
    kSlotReleaseEnv = 92,
    kSlotReleaseStatus = 93,
    kSlotReleaseMemoryInfo = 94,
    kSlotReleaseSession = 95,
    kSlotReleaseValue = 96,
    kSlotReleaseTypeInfo = 98,
    kSlotReleaseTensorTypeAndShapeInfo = 99,
    kSlotReleaseSessionOptions = 100,
    kSlotAddSessionConfigEntry = 130,  // since version 5
};

// The calls we use, typed, read once from the table when the runtime is bound.
struct Calls {
    const char* (*GetErrorMessage)(const OrtStatus*) = nullptr;
    OrtStatus* (*CreateEnv)(int level, const char* logid, OrtEnv** out) = nullptr;
    OrtStatus* (*CreateSession)(const OrtEnv*, const char* path, const OrtSessionOptions*,
                                OrtSession** out) = nullptr;
    OrtStatus* (*CreateSessionFromArray)(const OrtEnv*, const void* bytes, size_t size,
                                         const OrtSessionOptions*, OrtSession** out) = nullptr;
    OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                      const OrtValue* const* inputs, size_t input_count,
                      const char* const* output_names, size_t output_count,
                      OrtValue** outputs) = nullptr;
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out) = nullptr;
    OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level) = nullptr;
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int threads) = nullptr;
    OrtStatus* (*SessionGetInputCount)(const OrtSession*, size_t* out) = nullptr;
    OrtStatus* (*SessionGetOutputCount)(const OrtSession*, size_t* out) = nullptr;
    OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession*, size_t index,
                                          OrtTypeInfo** out) = nullptr;
    OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession*, size_t index,
                                           OrtTypeInfo** out) = nullptr;
    OrtStatus* (*SessionGetInputName)(const OrtSession*, size_t index, OrtAllocator*,
                                      char** out) = nullptr;
    OrtStatus* (*SessionGetOutputName)(const OrtSession*, size_t index, OrtAllocator*,
                                       char** out) = nullptr;
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, size_t bytes,
                                                 const int64_t* shape, size_t rank, int type,
                                                 OrtValue** out) = nullptr;
    OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out) = nullptr;
    OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo*,
                                           const OrtTensorTypeAndShapeInfo** out) = nullptr;
    OrtStatus* (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo*, int* out) = nullptr;
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out) = nullptr;
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, size_t* out) = nullptr;
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, int64_t* dims,
                                size_t capacity) = nullptr;
    OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*,
                                             size_t* out) = nullptr;
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*,
                                        OrtTensorTypeAndShapeInfo** out) = nullptr;
    OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type,
                                      OrtMemoryInfo** out) = nullptr;
    OrtStatus* (*AllocatorFree)(OrtAllocator*, void* block) = nullptr;
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) = nullptr;
    void (*ReleaseEnv)(OrtEnv*) = nullptr;
    void (*ReleaseStatus)(OrtStatus*) = nullptr;
    void (*ReleaseMemoryInfo)(OrtMemoryInfo*) = nullptr;
    void (*ReleaseSession)(OrtSession*) = nullptr;
    void (*ReleaseValue)(OrtValue*) = nullptr;
    void (*ReleaseTypeInfo)(OrtTypeInfo*) = nullptr;
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*) = nullptr;
    void (*ReleaseSessionOptions)(OrtSessionOptions*) = nullptr;
    OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions*, const char* key, const char* value) = nullptr;
};

// Reads every slot above from the table. A slot the runtime leaves empty stays
// null; callers check the ones that may legitimately be missing.
Calls bind_calls(const OrtApi* api);

// Bytes per element of a flat tensor type; 0 for types without a flat layout.
size_t element_size(int32_t type);

}  // namespace ort
}  // namespace hostweave
