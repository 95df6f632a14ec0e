// The built plug-in loads, exports exactly its entry points and registers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "src/ae/ae_types.h"

namespace {

// Loads the built library with dlopen and uses it as a host would. The registration entry calls
// record(), which leaves the two names in these globals for the test to compare; EffectMain is
// then called directly.
std::string g_name, g_match;

PF_Err record(PF_PluginDataPtr, const char* name, const char* match, const char*, const char* entry, int32_t kind,
              int32_t, int32_t, int32_t, const char*) {
    g_name = name;
    g_match = match;
    EXPECT_STREQ(entry, "EffectMain");
    EXPECT_EQ(kind, 0x65464B54);
    return 0;
}

TEST(AePluginExports, LoadsAndRegistersKadrix2) {
    void* lib = dlopen(KX2_AE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Entry = PF_Err (*)(PF_PluginDataPtr, PF_PluginDataCB2, SPBasicSuite*, const char*, const char*);
    auto entry = reinterpret_cast<Entry>(dlsym(lib, "PluginDataEntryFunction2"));
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(dlsym(lib, "EffectMain"), nullptr);
    EXPECT_NE(dlsym(lib, "g_hostweave_plugin_factory"), nullptr);
    // The implementation behind EffectMain must stay hidden, so looking up its mangled name has to
    // fail.
    EXPECT_EQ(dlsym(lib, "_ZN9hostweave2ae15EffectMain_implEiP9PF_InDataP10PF_OutDataPP11PF_ParamDefPv"), nullptr);
    EXPECT_EQ(entry(nullptr, &record, nullptr, "test", "1"), 0);
    EXPECT_EQ(g_name, "Kadrix 2");
    EXPECT_EQ(g_match, "ADBE Kadrix 2");
    using Main = PF_Err (*)(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef**, PF_LayerDef*, void*);
    auto main_fn = reinterpret_cast<Main>(dlsym(lib, "EffectMain"));
    PF_OutData out{};
    // Command 0 needs only the output block, so the other pointers may be null here.
    EXPECT_EQ(main_fn(0, nullptr, &out, nullptr, nullptr, nullptr), 0);
    // rfind with start 0 matches only at the beginning, making this a prefix test.
    EXPECT_EQ(std::string(out.return_msg).rfind("Kadrix 2 by ", 0), 0u);
}

}  // namespace
