/*
 * Checks the runtime and Device with the back end that offers no device. Calls that need one fail
 * with a fixed reason, while work that is empty succeeds, and Device puts its own prefix before
 * the runtime's reason and stays off.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "src/gpu/compute_device.h"
#include "src/gpu/metal_runtime.h"

namespace metal = hostweave::metal;
using kx2::gpu::Device;
using kx2::gpu::Registry;

namespace {

// What a build without any compute device reports (the default back end).
const bool kNoneSelected = metal::SelectBackend(metal::Backend::kNone);
const std::string kNoDevice = "no Metal device (MTLCreateSystemDefaultDevice returned nil)";

// Answers for every name, so a missing source cannot be what makes a call fail; 18 is the length
// of the text.
bool GetMetal(const char*, const char** src, size_t* len, uint32_t*, uint32_t*, uint32_t*) {
  *src = "kernel void K() {}";
  *len = 18;
  return true;
}

TEST(NoComputeDevice, EmptyLaunchSucceedsWithoutStartingAnything) {
  ASSERT_TRUE(kNoneSelected);
  metal::Kernel k;
  // Zero width and a negative count both mean no work, which succeeds before the empty kernel or
  // the device is looked at.
  EXPECT_TRUE(metal::Launch2D(k, 0, 10, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(metal::Launch1D(k, -4, nullptr, 0, nullptr, 0));
}

TEST(NoComputeDevice, RuntimeReportsNoDevice) {
  std::string err;
  EXPECT_FALSE(metal::Available(&err));
  EXPECT_EQ(err, kNoDevice);
  err.clear();
  EXPECT_FALSE(metal::Available(&err));  // never retried, same reason
  EXPECT_EQ(err, kNoDevice);
  EXPECT_FALSE(metal::Available(nullptr));

  err.clear();
  EXPECT_EQ(metal::Alloc(64, &err), nullptr);
  EXPECT_EQ(err, kNoDevice);
  err = "untouched";
  // A null result alone is not a failure: zero bytes give null and leave err alone.
  EXPECT_EQ(metal::Alloc(0, &err), nullptr);
  EXPECT_EQ(err, "untouched");

  EXPECT_FALSE(metal::LoadKernel("x", "K", "kernel void K() {}", 18, 1, 1, 1, &err).pipeline);
  EXPECT_EQ(err, kNoDevice);
  // The null entry point is reported ahead of the missing device, so arguments are checked first.
  EXPECT_FALSE(metal::LoadKernel("x", nullptr, "kernel void K() {}", 18, 1, 1, 1, &err).pipeline);
  EXPECT_EQ(err, "LoadKernel: empty MSL for a null entry point");

  metal::Kernel k;
  EXPECT_FALSE(metal::Launch2D(k, 4, 4, nullptr, 0, nullptr, 0, &err));
  EXPECT_EQ(err, kNoDevice);
  err = "untouched";
  EXPECT_TRUE(metal::Sync(&err));
  EXPECT_EQ(err, "untouched");
  int host = 0;
  EXPECT_FALSE(metal::Upload(&host, &host, 4));
  // The back end can no longer be switched at this point, so the choice has to be made before
  // first use.
  EXPECT_FALSE(metal::SelectBackend(metal::Backend::kCpuThreads));
}

TEST(NoComputeDevice, DeviceStaysOffWithTheRuntimeReason) {
  // Clears the switch so that the reason can only be the missing device.
  unsetenv("KX2_BEAUTY_GPU");
  Registry r;
  r.name = "none_test";
  r.get_metal = GetMetal;
  Device& d = Device::get(r);
  std::string err;
  EXPECT_EQ(d.buffer(0, 4, &err), nullptr);
  EXPECT_EQ(err, "buffer exceeds the device's storage-buffer limit");
  EXPECT_FALSE(d.ready(&err));
  EXPECT_EQ(err, "no Metal device: " + kNoDevice);
  EXPECT_FALSE(d.ready(&err));
  EXPECT_EQ(err, "no Metal device: " + kNoDevice);
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.max_storage_buffer, 0u);
  // The failed ready() leaves the limit at 0, so the message about the limit stays the same.
  EXPECT_EQ(d.buffer(0, 4, &err), nullptr);
  EXPECT_EQ(err, "buffer exceeds the device's storage-buffer limit");
  EXPECT_FALSE(d.dispatch("K", 1, 1, nullptr, 0, {}, &err));
  EXPECT_EQ(err, "GPU not ready");
  EXPECT_FALSE(d.finish(&err));
  EXPECT_EQ(err, "GPU not ready");
}

bool NoBinary(const char*, const uint8_t**, size_t*) { return false; }

TEST(NoComputeDevice, RegistryTakesPlainGetters) {
  Registry r;
  r.name = "none_test_getters";
  r.get = NoBinary;
  r.get_metal = GetMetal;
  Device& d = Device::get(r);
  EXPECT_EQ(&Device::get(r), &d);
}

TEST(NoComputeDevice, EnvironmentSwitchWinsOverMissingDevice) {
  setenv("KX2_BEAUTY_GPU", "off", 1);
  Registry r;
  r.name = "none_test_env";
  Device& d = Device::get(r);
  std::string err;
  // The switch is consulted before a device is sought, so the message names the variable although
  // no device exists either.
  EXPECT_FALSE(d.ready(&err));
  EXPECT_EQ(err, "off (KX2_BEAUTY_GPU)");
  unsetenv("KX2_BEAUTY_GPU");
}

}  // namespace
