// The bundle loads as a host loads it and offers exactly one plug-in record.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/ofx/abi/ofx_abi.h"

#ifndef HW_TEST_BUNDLE_BINARY
#error "HW_TEST_BUNDLE_BINARY must name the test bundle's binary"
#endif

TEST(OfxBundleEntry, OffersOnePluginRecord) {
  void* lib = dlopen(HW_TEST_BUNDLE_BINARY, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto count = reinterpret_cast<OfxGetNumberOfPluginsFn*>(dlsym(lib, kOfxGetNumberOfPluginsSymbol));
  auto get = reinterpret_cast<OfxGetPluginFn*>(dlsym(lib, kOfxGetPluginSymbol));
  ASSERT_NE(count, nullptr);
  ASSERT_NE(get, nullptr);
  EXPECT_NE(dlsym(lib, "g_hostweave_plugin_factory"), nullptr);
  // Nothing of the adapter leaks out as a symbol.
  EXPECT_EQ(dlsym(lib, "_ZN9hostweave3ofx17EnsureParamsCachedEv"), nullptr);

  ASSERT_EQ(count(), 1);
  OfxPlugin* p = get(0);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->pluginApi, "OfxImageEffectPluginAPI");
  EXPECT_EQ(p->apiVersion, 1);
  EXPECT_STREQ(p->pluginIdentifier, "com.orwick.hostweave.testeffect");
  EXPECT_EQ(p->pluginVersionMajor, 1u);
  EXPECT_EQ(p->pluginVersionMinor, 2u);
  EXPECT_NE(p->setHost, nullptr);
  EXPECT_NE(p->mainEntry, nullptr);
  // Hosts ask again; the record stays the same.
  EXPECT_EQ(get(0), p);
  EXPECT_EQ(get(1), nullptr);
  EXPECT_EQ(get(-1), nullptr);
  // An action before any host was set fails cleanly instead of crashing.
  EXPECT_NE(p->mainEntry(kOfxActionLoad, nullptr, nullptr, nullptr), kOfxStatOK);
  EXPECT_NE(p->mainEntry(nullptr, nullptr, nullptr, nullptr), kOfxStatOK);
  dlclose(lib);
}
