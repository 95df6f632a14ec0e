// The After Effects build of the effect loads, exports exactly its entry
// points, registers the effect and survives global set-up and set-down.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "src/ae/ae_types.h"
#include "src/plugin.h"

namespace {

// Holds copies of what the plugin passes to the registration callback. The strings are
// std::string, so the checks do not depend on how long the plugin keeps its own character buffers.
struct Registration {
    std::string name, match, category, entry, url;
    int32_t kind = 0;
};

// Plays the host's side of registration. The test hands reg the address of a Registration as the
// opaque first argument, and it comes back here as ptr, so the cast is valid only for that
// pairing. Returning 0 reports success.
PF_Err capture(PF_PluginDataPtr ptr, const char* name, const char* match_name, const char* category,
               const char* entry_point_name, int32_t kind, int32_t, int32_t, int32_t, const char* support_url) {
    auto* r = static_cast<Registration*>(ptr);
    r->name = name;
    r->match = match_name;
    r->category = category;
    r->entry = entry_point_name;
    r->kind = kind;
    r->url = support_url;
    return 0;
}

TEST(AePlugin, LoadsRegistersAndSetsUp) {
    const std::string path = std::string(KX2_EFFECT_TEST_BINARY_DIR) + "/ae/Kadrix2.so";
    // RTLD_NOW resolves undefined functions at load time, so a missing one fails here with the
    // dlerror text and not at some later call. RTLD_LOCAL keeps the library's symbols out of the
    // global scope, so they are reached through lib.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using RegFn = PF_Err (*)(PF_PluginDataPtr, PF_PluginDataCB2, SPBasicSuite*, const char*, const char*);
    using MainFn = PF_Err (*)(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef**, PF_LayerDef*, void*);
    auto reg = reinterpret_cast<RegFn>(dlsym(lib, "PluginDataEntryFunction2"));
    auto main_fn = reinterpret_cast<MainFn>(dlsym(lib, "EffectMain"));
    auto factory = static_cast<hostweave::PluginFactoryFn*>(dlsym(lib, "g_hostweave_plugin_factory"));
    ASSERT_NE(reg, nullptr);
    ASSERT_NE(main_fn, nullptr);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(dlsym(lib, "OfxGetPlugin"), nullptr);
    EXPECT_EQ(dlsym(lib, "_ZN13Kadrix2Plugin4infoEv"), nullptr);  // nothing else leaks out

    Registration r;
    EXPECT_EQ(reg(&r, &capture, nullptr, "test", "1"), 0);
    EXPECT_EQ(r.name, "Kadrix 2");
    EXPECT_EQ(r.match, "ADBE Kadrix 2");
    EXPECT_EQ(r.entry, "EffectMain");
    EXPECT_EQ(r.kind, hostweave::ae::kKindEffect);
    EXPECT_FALSE(r.url.empty());

    EXPECT_EQ(main_fn(hostweave::ae::kCmdGlobalSetup, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // Without the host's records there is nothing to register into: refused, never a crash.
    EXPECT_NE(main_fn(hostweave::ae::kCmdParamsSetup, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(main_fn(hostweave::ae::kCmdGlobalSetdown, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // Has to come last, since reg, main_fn and factory all point into the library.
    dlclose(lib);
}

}  // namespace
