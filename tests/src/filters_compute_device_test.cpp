/*
 * Takes Device through its life on the CPU-thread back end: get by name, ready, buffer, upload,
 * dispatch, download and finish. Each test kernel has two halves, a source text that GetMetal
 * hands out to be compiled and a C++ body registered under the same set name that does the work. A
 * Device is kept per name and remembers its readiness, failures, slots and compiled kernels, so
 * most tests use a name of their own. Failures come back as false or null with a message, and the
 * tests fix both the wording and the order of the checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "src/gpu/compute_device.h"
#include "src/gpu/metal_runtime.h"
#include "src/process_objects.h"

namespace metal = hostweave::metal;
using kx2::gpu::Buf;
using kx2::gpu::Device;
using kx2::gpu::Registry;

namespace {

// Runs during static initialisation, so the back end is chosen before a test first uses the
// runtime.
const bool kCpuSelected = metal::SelectBackend(metal::Backend::kCpuThreads);

// Kernels of the test set "devtest": Scale multiplies n floats in place by
// a factor; Nop does nothing; Boom fails on execution; Broken does not compile.
void ScaleBody(const metal::ThreadGroup& g) {
  // Parameters are numbered by 4-byte scalar, and arguments count the parameter block as 0, so the
  // first buffer is argument 1. This matches the buffer indices in kScaleSrc.
  const uint32_t n = g.param<uint32_t>(0);
  const float f = g.param<float>(1);
  float* d = g.arg<float>(1);
  metal::ForEachThread(g, [&](uint32_t x, uint32_t) {
    // The grid is rounded up to whole thread groups, so some threads have an index past the data
    // and must not touch it.
    if (x < n) d[x] *= f;
  });
}
void NopBody(const metal::ThreadGroup&) {}
void BoomBody(const metal::ThreadGroup& g) { metal::Fail(g, "device lost"); }

// The text has to compile, but ScaleBody does the arithmetic: the pass test expects its factor of
// 0.5 and not the 2.0 written here.
const char kScaleSrc[] =
    "kernel void Scale(constant uint& n [[buffer(0)]], device float* d [[buffer(1)]],\n"
    "                  uint i [[thread_position_in_grid]]) { if (i < n) d[i] *= 2.0f; }\n";
const char kNopSrc[] = "kernel void Nop() {}\n";
const char kBoomSrc[] = "kernel void Boom() {}\n";
// The unclosed bracket is wanted: it produces the compile error that CompileFailureKeepsDeviceOn
// expects.
const char kBrokenSrc[] = "kernel void Broken( {\n";

// Each output may be null and is then skipped. Returning false for an unknown name is what
// dispatch reports as "no MSL for" that name.
bool GetMetal(const char* name, const char** src, size_t* len, uint32_t* tw, uint32_t* th, uint32_t* td) {
  struct Entry {
    const char* name;
    const char* src;
    uint32_t tw, th;
  };
  static const Entry kTable[] = {
      {"Scale", kScaleSrc, 256, 1}, {"Nop", kNopSrc, 16, 16}, {"Boom", kBoomSrc, 1, 1}, {"Broken", kBrokenSrc, 1, 1}};
  for (const Entry& e : kTable) {
    if (std::strcmp(name, e.name) != 0) continue;
    if (src) *src = e.src;
    if (len) *len = std::strlen(e.src);
    if (tw) *tw = e.tw;
    if (th) *th = e.th;
    if (td) *td = 1;
    return true;
  }
  return false;
}

// The constructor of the static kBodies registers the bodies before main runs. A set name must
// equal the Registry name of the device that dispatches the kernel, so a new device name needs an
// entry here or its own RegisterKernel call.
struct Bodies {
  Bodies() {
    for (const char* set : {"devtest", "devtest_fail", "devtest_launch", "devtest_many", "devtest_compile",
                            "devtest_pass", "devtest_grow"}) {
      metal::RegisterKernel(set, "Scale", ScaleBody);
      metal::RegisterKernel(set, "Nop", NopBody);
      metal::RegisterKernel(set, "Boom", BoomBody);
      // Broken gets a working body, so a failure can come only from its text.
      metal::RegisterKernel(set, "Broken", NopBody);
    }
  }
} kBodies;

Registry Reg(const char* name) {
  Registry r;
  r.name = name;
  r.get_metal = GetMetal;
  return r;
}

Device& ReadyDevice(const char* name) {
  Device& d = Device::get(Reg(name));
  std::string err;
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this function has
  // to return a reference.
  EXPECT_TRUE(d.ready(&err)) << err;
  return d;
}

TEST(ComputeDevice, OneDevicePerName) {
  ASSERT_TRUE(kCpuSelected);
  Device& a = Device::get(Reg("devtest"));
  Device& b = Device::get(Reg("devtest"));
  Device& c = Device::get(Reg("devtest_other"));
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
  EXPECT_FALSE(a.reserved_flag);
}

// The host's unload gives the devices back with their buffers; the next use
// builds a fresh one.
TEST(ComputeDevice, UnloadGivesTheDevicesBack) {
  ASSERT_TRUE(kCpuSelected);
  Device& d = ReadyDevice("devtest_unload");
  ASSERT_NE(d.buffer(0, 64), nullptr);
  d.reserved_flag = true;  // marks this device: a fresh one starts without it
  hostweave::release_process_objects();
  // From here on d refers to a device that has been given back and must not be used. The flag is
  // tested and not the address, since a new object may land in the same place.
  Device& again = Device::get(Reg("devtest_unload"));
  EXPECT_FALSE(again.reserved_flag);
  EXPECT_FALSE(again.decided);
}

TEST(ComputeDevice, ReadyFillsNameAndLimit) {
  Device& d = Device::get(Reg("devtest_ready"));
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.max_storage_buffer, 0u);
  std::string err;
  ASSERT_TRUE(d.ready(&err)) << err;
  EXPECT_EQ(d.name, "Metal");
  EXPECT_EQ(d.max_storage_buffer, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(d.kind, kx2::gpu::BackendKind::kMetal);
  EXPECT_TRUE(d.ready(&err));
}

TEST(ComputeDevice, EnvironmentSwitchIsReadOnce) {
  setenv("KX2_BEAUTY_GPU", "cpu", 1);
  Device& d = Device::get(Reg("devtest_env_cpu"));
  std::string err;
  // The first ready() call reads the variable and fixes the verdict together with its reason;
  // removing the variable afterwards changes nothing for this device.
  EXPECT_FALSE(d.ready(&err));
  EXPECT_EQ(err, "off (KX2_BEAUTY_GPU)");
  unsetenv("KX2_BEAUTY_GPU");
  err.clear();
  EXPECT_FALSE(d.ready(&err));
  EXPECT_EQ(err, "off (KX2_BEAUTY_GPU)");

  for (const char* v : {"off", "0"}) {
    setenv("KX2_BEAUTY_GPU", v, 1);
    // Each value needs a new device name, as an earlier device would only repeat its stored
    // verdict.
    Device& o = Device::get(Reg((std::string("devtest_env_") + v).c_str()));
    EXPECT_FALSE(o.ready(&err));
    EXPECT_EQ(err, "off (KX2_BEAUTY_GPU)");
  }
  // The match is exact and case-sensitive, so these values leave the device on.
  for (const char* v : {"CPU", "no", "Off", ""}) {
    setenv("KX2_BEAUTY_GPU", v, 1);
    Device& o = Device::get(Reg((std::string("devtest_envx_") + v).c_str()));
    EXPECT_TRUE(o.ready(&err)) << v << ": " << err;
  }
  // The variable belongs to the whole process; left set, it could decide for devices that later
  // tests create.
  unsetenv("KX2_BEAUTY_GPU");
}

TEST(ComputeDevice, BufferSlotsGrowOnDemand) {
  Device& fresh = Device::get(Reg("devtest_grow"));
  std::string err;
  // Before ready() the limit is 0, so even 16 bytes exceed it, and the message speaks of the
  // limit, not of readiness.
  EXPECT_EQ(fresh.buffer(0, 16, &err), nullptr);
  EXPECT_EQ(err, "buffer exceeds the device's storage-buffer limit");

  Device& d = ReadyDevice("devtest_grow");
  Buf* b = d.buffer(0, 1, &err);
  ASSERT_NE(b, nullptr) << err;
  // One byte is raised to a minimum of 4. It is a floor and not rounding to a multiple, as the
  // request for 5 below yields exactly 5.
  EXPECT_EQ(b->size, 4u);
  const uint32_t marker = 0xABCD1234u;
  ASSERT_TRUE(d.upload(b, &marker, 4, &err)) << err;
  void* first = b->ptr;
  // A request that fits returns the same Buf, pointer and content; only a larger one makes the
  // slot grow.
  Buf* same = d.buffer(0, 4, &err);
  EXPECT_EQ(same, b);
  EXPECT_EQ(same->ptr, first);
  uint32_t back = 0;
  ASSERT_TRUE(d.download(same, &back, 4, &err));
  EXPECT_EQ(back, marker);  // content kept
  Buf* grown = d.buffer(0, 5, &err);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown->size, 5u);

  EXPECT_EQ(d.buffer(-1, 4, &err), nullptr);
  EXPECT_EQ(err, "bad buffer slot");
}

TEST(ComputeDevice, FreshSlotSevenCreatesEightSlots) {
  Device& d = ReadyDevice("devtest_slot7");
  std::string err;
  ASSERT_NE(d.buffer(7, 64, &err), nullptr) << err;
  ASSERT_EQ(d.slots.size(), 8u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(d.slots[i], nullptr);
  EXPECT_NE(d.slots[7], nullptr);
}

TEST(ComputeDevice, CopiesStayInsideTheBuffer) {
  Device& d = ReadyDevice("devtest_copy");
  std::string err;
  Buf* b = d.buffer(0, 32, &err);
  ASSERT_NE(b, nullptr);
  // The host side has 33 bytes, so the oversized copies below exceed only the device buffer.
  std::vector<unsigned char> host(33, 1);
  EXPECT_TRUE(d.upload(b, host.data(), 32, &err));
  EXPECT_FALSE(d.upload(b, host.data(), 33, &err));
  EXPECT_EQ(err, "upload past the buffer");
  EXPECT_FALSE(d.download(b, host.data(), 33, &err));
  EXPECT_EQ(err, "download past the buffer");
  EXPECT_FALSE(d.upload(nullptr, host.data(), 1, &err));
  EXPECT_EQ(err, "upload past the buffer");
  EXPECT_FALSE(d.download(nullptr, host.data(), 1, &err));
  EXPECT_EQ(err, "download past the buffer");

  // The stray buffer claims 8 bytes, so a copy of 4 is within bounds and the refusal can only come
  // from the device not being ready.
  Buf stray;
  stray.size = 8;
  Device& not_ready = Device::get(Reg("devtest_copy_nr"));
  EXPECT_FALSE(not_ready.upload(&stray, host.data(), 4, &err));
  EXPECT_EQ(err, "GPU not ready");
  EXPECT_FALSE(not_ready.finish(&err));
  EXPECT_EQ(err, "GPU not ready");
}

TEST(ComputeDevice, DispatchChecksInOrder) {
  // The kernels.empty() check below holds only while no other test dispatches a kernel on this
  // shared device name.
  Device& d = ReadyDevice("devtest");
  std::string err;
  Buf* a = d.buffer(0, 64, &err);
  ASSERT_NE(a, nullptr);
  const float six[2] = {1.f, 2.f};
  // Six bytes are not a multiple of 4. The grid is empty, yet the call fails, so parameters are
  // checked before the grid.
  EXPECT_FALSE(d.dispatch("Scale", 0, 0, six, 6, {a}, &err));
  EXPECT_EQ(err, "params must be 4-byte scalars");

  Buf empty;
  // Buffers are checked before the empty grid as well, and a Buf without memory is treated like a
  // null pointer.
  EXPECT_FALSE(d.dispatch("Scale", 0, 1, nullptr, 0, {a, &empty}, &err));
  EXPECT_EQ(err, "Scale: unallocated buffer");
  EXPECT_FALSE(d.dispatch("Scale", 0, 1, nullptr, 0, {nullptr}, &err));
  EXPECT_EQ(err, "Scale: unallocated buffer");
  err = "untouched";
  EXPECT_TRUE(d.dispatch("Scale", 0, 1, nullptr, 0, {a}, &err));
  // An empty grid succeeds before the kernel name is looked up, so even an unknown name passes and
  // err stays as it was.
  EXPECT_TRUE(d.dispatch("Unknown", 5, 0, nullptr, 0, {a}, &err));
  EXPECT_EQ(err, "untouched");
  EXPECT_TRUE(d.kernels.empty());  // nothing compiled for an empty grid

  EXPECT_FALSE(d.dispatch("Unknown", 1, 1, nullptr, 0, {a}, &err));
  EXPECT_EQ(err, "no MSL for Unknown");

  Device& not_ready = Device::get(Reg("devtest_dispatch_nr"));
  EXPECT_FALSE(not_ready.dispatch("Scale", 1, 1, nullptr, 0, {}, &err));
  EXPECT_EQ(err, "GPU not ready");

  // A device without a source getter can become ready, but then finds no text for a kernel.
  Registry no_getter;
  no_getter.name = "devtest_nogetter";
  Device& bare = Device::get(no_getter);
  ASSERT_TRUE(bare.ready(&err)) << err;
  EXPECT_FALSE(bare.dispatch("Scale", 1, 1, nullptr, 0, {}, &err));
  EXPECT_EQ(err, "no MSL for Scale");
  EXPECT_TRUE(d.finish(&err)) << err;
}

TEST(ComputeDevice, CompileFailureKeepsDeviceOn) {
  Device& d = ReadyDevice("devtest_compile");
  std::string err;
  EXPECT_FALSE(d.dispatch("Broken", 1, 1, nullptr, 0, {}, &err));
  EXPECT_EQ(err, "Metal kernel Broken: devtest_compile:Broken:precise: MSL failed to compile: line 1: '{' is never closed");
  // A compile error concerns one kernel only; other kernels still run, unlike after a failed
  // launch, which turns the device off.
  EXPECT_TRUE(d.ready(&err));
  EXPECT_TRUE(d.dispatch("Nop", 1, 1, nullptr, 0, {}, &err)) << err;
  EXPECT_TRUE(d.finish(&err)) << err;
}

TEST(ComputeDevice, SixteenBuffersRunSeventeenDoNot) {
  Device& d = ReadyDevice("devtest_many");
  std::string err;
  std::vector<Buf*> b;
  for (int i = 0; i < 17; ++i) {
    b.push_back(d.buffer(i, 16, &err));
    ASSERT_NE(b.back(), nullptr) << err;
  }
  EXPECT_TRUE(d.dispatch("Nop", 4, 4, nullptr, 0,
                         {b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]},
                         &err))
      << err;
  Device& d2 = ReadyDevice("devtest_many17");
  std::vector<Buf*> c;
  for (int i = 0; i < 17; ++i) c.push_back(d2.buffer(i, 16, &err));
  // This set is not in the list of Bodies, so Nop has to be registered here before the dispatch.
  metal::RegisterKernel("devtest_many17", "Nop", NopBody);
  EXPECT_FALSE(d2.dispatch("Nop", 4, 4, nullptr, 0,
                           {c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14],
                            c[15], c[16]},
                           &err));
  EXPECT_EQ(err, "too many buffers");
  EXPECT_EQ(d2.kernels.count("Nop"), 1u);  // compiled and stored before the count check
  EXPECT_TRUE(d2.ready(&err));
  EXPECT_TRUE(d.finish(&err)) << err;
}

TEST(ComputeDevice, FailedLaunchSwitchesDeviceOffForGood) {
  Device& d = ReadyDevice("devtest_launch");
  std::string err;
  Buf* b = d.buffer(0, 64, &err);
  ASSERT_NE(b, nullptr);
  metal::Free(b->ptr);  // the runtime no longer knows this pointer
  EXPECT_FALSE(d.dispatch("Nop", 1, 1, nullptr, 0, {b}, &err));
  const std::string text = "Metal dispatch Nop: kernel argument 1 is not a hostweave::metal::Alloc() pointer";
  EXPECT_EQ(err, text);
  // Only ready() repeats the stored reason; dispatch and buffer just answer "GPU not ready".
  EXPECT_FALSE(d.ready(&err));
  EXPECT_EQ(err, "GPU off after an earlier failure: " + text);
  EXPECT_FALSE(d.dispatch("Nop", 1, 1, nullptr, 0, {}, &err));
  EXPECT_EQ(err, "GPU not ready");
  EXPECT_EQ(d.buffer(1, 8, &err), nullptr);
  EXPECT_EQ(err, "GPU not ready");
}

TEST(ComputeDevice, GpuErrorSurfacesAtFinish) {
  Device& d = ReadyDevice("devtest_fail");
  std::string err;
  // The launch itself succeeds, because Boom fails while running. The error appears at finish(),
  // which then turns the device off for good.
  ASSERT_TRUE(d.dispatch("Boom", 1, 1, nullptr, 0, {}, &err)) << err;
  EXPECT_FALSE(d.finish(&err));
  const std::string text = "Metal: Metal command buffer failed: device lost";
  EXPECT_EQ(err, text);
  EXPECT_FALSE(d.ready(&err));
  EXPECT_EQ(err, "GPU off after an earlier failure: " + text);
  EXPECT_FALSE(d.finish(&err));
  EXPECT_EQ(err, "GPU not ready");
}

TEST(ComputeDevice, WholePassComputesOnTheDevice) {
  Device& d = Device::get(Reg("devtest_pass"));
  // Callers using the same name share one device and its slots, so the lock is held from upload to
  // download to keep slot 3 unchanged by others.
  std::lock_guard<std::mutex> lock(d.mtx);
  std::string err;
  ASSERT_TRUE(d.ready(&err)) << err;
  const uint32_t n = 1000;
  std::vector<float> host(n);
  for (uint32_t i = 0; i < n; ++i) host[i] = static_cast<float>(i);
  Buf* b = d.buffer(3, n * 4, &err);
  ASSERT_NE(b, nullptr) << err;
  ASSERT_TRUE(d.upload(b, host.data(), n * 4, &err)) << err;
  // The field order has to match the parameter indices in ScaleBody: n is scalar 0 and factor is
  // scalar 1, 8 bytes in all.
  struct {
    uint32_t n;
    float factor;
  } params{n, 0.5f};
  // 1000 becomes 4 * 256 = 1024, whole groups of Scale's width of 256; the last 24 threads do
  // nothing.
  const uint32_t grid = (n + 255) / 256 * 256;
  ASSERT_TRUE(d.dispatch("Scale", grid, 1, &params, sizeof params, {b}, &err)) << err;
  // The second run continues on the first one's result: 999 becomes 499.5 and then 249.75. Halving
  // is exact for these floats, so the check can ask for equality.
  ASSERT_TRUE(d.dispatch("Scale", grid, 1, &params, sizeof params, {b}, &err)) << err;
  std::vector<float> out(n);
  ASSERT_TRUE(d.download(b, out.data(), n * 4, &err)) << err;  // waits for the work itself
  ASSERT_TRUE(d.finish(&err)) << err;
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], static_cast<float>(i) * 0.25f);
  // Both dispatches share one compiled kernel.
  EXPECT_EQ(d.kernels.size(), 1u);
}

}  // namespace
