// The least of the After Effects effect API that the adapter skeleton needs:
// result codes, the command numbers it dispatches, the registration
// callback, and opaque host records. Our own declarations, written for the
// entry points' calling convention only; field layouts come with the adapter.
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t PF_Err;
typedef int32_t PF_Cmd;

struct PF_InData;
struct PF_OutData;
struct PF_ParamDef;
struct PF_LayerDef;
struct SPBasicSuite;
typedef void* PF_PluginDataPtr;

// Registration: the host hands this callback to PluginDataEntryFunction2.
typedef PF_Err (*PF_PluginDataCB2)(PF_PluginDataPtr ptr, const char* name, const char* match_name,
                                   const char* category, const char* entry_point_name, int32_t kind,
                                   int32_t api_major, int32_t api_minor, int32_t reserved_info,
                                   const char* support_url);

}  // extern "C"

namespace hostweave {
namespace ae {

constexpr PF_Err kErrNone = 0;
constexpr PF_Err kErrOutOfMemory = 4;
constexpr PF_Err kErrInternalStructDamaged = 512 + 1;

// Command numbers the skeleton acts on.
constexpr PF_Cmd kCmdAbout = 0;
constexpr PF_Cmd kCmdGlobalSetup = 1;
constexpr PF_Cmd kCmdGlobalSetdown = 3;
constexpr PF_Cmd kCmdParamsSetup = 4;

// Registration values of an effect plug-in.
constexpr int32_t kKindEffect = 0x65464B54;   // 'eFKT'
constexpr int32_t kApiMajor = 13;
constexpr int32_t kApiMinor = 28;

}  // namespace ae
}  // namespace hostweave
