/*
 * Copies function pointers out of the ONNX Runtime API table into a typed struct, and gives
 * element sizes for tensor buffers. bind_calls runs first and passes each slot number to
 * read_slot, whose destination field supplies the function type. The result holds plain pointer
 * copies, so the runtime library must stay loaded while they are in use.
 */
#include "src/onnx_api.h"

#include <cstring>

namespace hostweave {
namespace ort {

namespace {
// Views the API struct as an array of pointers, so slot 3 is read at byte 24 on a 64-bit platform.
// There is no bounds check: the table must be long enough for the slot. F is deduced from the
// field, so the slot number and the field must name the same call.
template <class F>
void read_slot(const OrtApi* api, size_t slot, F& out) {
    void* const* table = reinterpret_cast<void* const*>(api);
    void* p = table[slot];
    static_assert(sizeof(F) == sizeof(void*), "slot holds one function pointer");
    // Copying the bytes avoids a direct cast from an object pointer to a function pointer, which
    // standard C++ supports only conditionally.
    std::memcpy(&out, &p, sizeof out);
}
}  // namespace

Calls bind_calls(const OrtApi* api) {
    Calls c;
    // With no table, the caller gets a struct whose pointers are all null.
    if (!api) return c;
    read_slot(api, kSlotGetErrorMessage, c.GetErrorMessage);
    read_slot(api, kSlotCreateEnv, c.CreateEnv);
    read_slot(api, kSlotCreateSession, c.CreateSession);
    read_slot(api, kSlotCreateSessionFromArray, c.CreateSessionFromArray);
    read_slot(api, kSlotRun, c.Run);
    read_slot(api, kSlotCreateSessionOptions, c.CreateSessionOptions);
    read_slot(api, kSlotSetSessionGraphOptimizationLevel, c.SetSessionGraphOptimizationLevel);
    read_slot(api, kSlotSetIntraOpNumThreads, c.SetIntraOpNumThreads);
    read_slot(api, kSlotSessionGetInputCount, c.SessionGetInputCount);
    read_slot(api, kSlotSessionGetOutputCount, c.SessionGetOutputCount);
    read_slot(api, kSlotSessionGetInputTypeInfo, c.SessionGetInputTypeInfo);
    read_slot(api, kSlotSessionGetOutputTypeInfo, c.SessionGetOutputTypeInfo);
    read_slot(api, kSlotSessionGetInputName, c.SessionGetInputName);
    read_slot(api, kSlotSessionGetOutputName, c.SessionGetOutputName);
    read_slot(api, kSlotCreateTensorWithDataAsOrtValue, c.CreateTensorWithDataAsOrtValue);
    read_slot(api, kSlotGetTensorMutableData, c.GetTensorMutableData);
    read_slot(api, kSlotCastTypeInfoToTensorInfo, c.CastTypeInfoToTensorInfo);
    read_slot(api, kSlotGetOnnxTypeFromTypeInfo, c.GetOnnxTypeFromTypeInfo);
    read_slot(api, kSlotGetTensorElementType, c.GetTensorElementType);
    read_slot(api, kSlotGetDimensionsCount, c.GetDimensionsCount);
    read_slot(api, kSlotGetDimensions, c.GetDimensions);
    read_slot(api, kSlotGetTensorShapeElementCount, c.GetTensorShapeElementCount);
    read_slot(api, kSlotGetTensorTypeAndShape, c.GetTensorTypeAndShape);
    read_slot(api, kSlotCreateCpuMemoryInfo, c.CreateCpuMemoryInfo);
    read_slot(api, kSlotAllocatorFree, c.AllocatorFree);
    read_slot(api, kSlotGetAllocatorWithDefaultOptions, c.GetAllocatorWithDefaultOptions);
    read_slot(api, kSlotReleaseEnv, c.ReleaseEnv);
    read_slot(api, kSlotReleaseStatus, c.ReleaseStatus);
    read_slot(api, kSlotReleaseMemoryInfo, c.ReleaseMemoryInfo);
    read_slot(api, kSlotReleaseSession, c.ReleaseSession);
    read_slot(api, kSlotReleaseValue, c.ReleaseValue);
    read_slot(api, kSlotReleaseTypeInfo, c.ReleaseTypeInfo);
    read_slot(api, kSlotReleaseTensorTypeAndShapeInfo, c.ReleaseTensorTypeAndShapeInfo);
    read_slot(api, kSlotReleaseSessionOptions, c.ReleaseSessionOptions);
    // The highest slot read, so it sets the minimum table length: 131 entries.
    read_slot(api, kSlotAddSessionConfigEntry, c.AddSessionConfigEntry);
    return c;
}

// Used to size buffers: a kFloat tensor of shape 1x3x224x224 has 150528 elements, so it needs
// 150528 * 4 = 602112 bytes.
size_t element_size(int32_t type) {
    switch (type) {
        case kFloat: return 4;
        case kUInt8: return 1;
        case kInt8: return 1;
        case kUInt16: return 2;
        case kInt16: return 2;
        case kInt32: return 4;
        case kInt64: return 8;
        case kBool: return 1;
        case kFloat16: return 2;
        case kDouble: return 8;
        case kUInt32: return 4;
        case kUInt64: return 8;
        // Covers kString, kUndefined and unknown codes. Callers must test for 0 before
        // multiplying, or the buffer size silently becomes 0.
        default: return 0;
    }
}

}  // namespace ort
}  // namespace hostweave
