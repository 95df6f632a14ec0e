// The compute twin of the beauty pass on the runtime's CPU-thread back end:
// kernel lookups and sources, single kernels with known answers, and whole
// passes against the processor path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "beauty/beauty_config.h"
#include "beauty/beauty_gpu/kx2_beauty_gpu.h"
#include "beauty/beauty_gpu/kx2beauty_msl.h"
#include "beauty/beauty_zones.h"
#include "beauty/kx2_beauty.h"
#include "beauty/kx2beauty_kernels.h"
#include "beauty_test_head.h"
#include "src/gpu/compute_device.h"
#include "src/gpu/kernel_source.h"
#include "src/gpu/metal_runtime.h"
#include "src/image_filters.h"

namespace {

namespace ks = hostweave::gpu_kernels::kx2beauty;

// Before anything touches the runtime: kernels run on CPU threads here,
// chosen the way a user would (ctest sets it too).
const bool g_backend = [] {
    const char* bin = std::getenv("KX2_BINARY_DIR");
    setenv("XDG_DATA_HOME", (std::string(bin ? bin : "/tmp") + "/beauty_gpu_data").c_str(), 1);
    setenv("HOSTWEAVE_COMPUTE", "cpu", 0);
    const char* mode = std::getenv("HOSTWEAVE_COMPUTE");
    return mode != nullptr && std::string(mode) == "cpu";
}();

kx2::gpu::Device& device() {
    ks::register_bodies();
    return kx2::gpu::Device::get(ks::registry());
}

TEST(BeautyKernels, LookupByName) {
    const char* src = nullptr;
    size_t len = 0;
    uint32_t w = 0, h = 0, d = 0;
    EXPECT_FALSE(ks::get_metal(nullptr, &src, &len, &w, &h, &d));
    EXPECT_FALSE(ks::get_metal("", &src, &len, &w, &h, &d));
    EXPECT_FALSE(ks::get_metal("Blur", &src, &len, &w, &h, &d));
    ASSERT_TRUE(ks::get_metal("MaskRaster", &src, &len, &w, &h, &d));
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(d, 1u);
    EXPECT_EQ(std::strlen(src), len);
    EXPECT_TRUE(ks::get_metal("BoxH", nullptr, nullptr, nullptr, nullptr, nullptr));
    const uint8_t* bytes = nullptr;
    EXPECT_FALSE(ks::get("MaskRaster", &bytes, &len));
    EXPECT_STREQ(ks::registry().name, "kx2beauty");
    EXPECT_TRUE(g_backend);
}

TEST(BeautyKernels, EverySourceDeclaresExactlyItsKernel) {
    std::vector<std::string> names;
    for (const ks::MetalEntry& e : ks::metal_entries) {
        const hostweave::metal::SourceScan scan = hostweave::metal::ScanKernelSource(e.source, e.length);
        ASSERT_TRUE(scan.ok) << e.name << ": " << scan.error;
        ASSERT_EQ(scan.kernels, std::vector<std::string>{e.name});
        EXPECT_TRUE(e.tg_width * e.tg_height == 256 || (e.tg_width == 64 && e.tg_height == 1)) << e.name;
        names.push_back(e.name);
    }
    EXPECT_EQ(names.size(), 31u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// Runs one kernel over host arrays copied into device slots 60.. and back.
struct Launch {
    kx2::gpu::Device& dev = device();
    std::vector<kx2::gpu::Buf*> bufs;
    std::string err;
    kx2::gpu::Buf* put(const std::vector<float>& v) {
        kx2::gpu::Buf* b = dev.buffer(60 + static_cast<int>(bufs.size()), 4 * v.size(), &err);
        EXPECT_NE(b, nullptr) << err;
        EXPECT_TRUE(dev.upload(b, v.data(), 4 * v.size(), &err)) << err;
        bufs.push_back(b);
        return b;
    }
    std::vector<float> get(kx2::gpu::Buf* b, size_t n) {
        std::vector<float> v(n);
        EXPECT_TRUE(dev.download(b, v.data(), 4 * n, &err)) << err;
        return v;
    }
};

std::vector<uint32_t> words(std::initializer_list<float> f) {
    std::vector<uint32_t> w;
    for (float v : f) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        w.push_back(u);
    }
    return w;
}

TEST(BeautyKernels, KnownAnswers) {
    std::lock_guard<std::mutex> lock(device().mtx);
    ASSERT_TRUE(device().ready());
    Launch L;
    // BoxH radius 0 copies; radius 1 repeats the edge pixel.
    const std::vector<float> row{1, 2, 4, 8};
    kx2::gpu::Buf* src = L.put(row);
    kx2::gpu::Buf* dst = L.put(std::vector<float>(4, 0.f));
    const int32_t p0[3] = {4, 1, 0}, p1[3] = {4, 1, 1};
    ASSERT_TRUE(L.dev.dispatch("BoxH", 4, 1, p0, sizeof p0, {src, dst}, &L.err)) << L.err;
    EXPECT_EQ(L.get(dst, 4), row);
    ASSERT_TRUE(L.dev.dispatch("BoxH", 4, 1, p1, sizeof p1, {src, dst}, &L.err)) << L.err;
    const std::vector<float> box = L.get(dst, 4);
    EXPECT_FLOAT_EQ(box[0], 4.f / 3.f);
    EXPECT_FLOAT_EQ(box[3], 20.f / 3.f);
    // Shift by (0.5, 0): the mean with the left neighbour, half at column 0.
    struct {
        int32_t w, h;
        float dx, dy;
    } sp{4, 1, 0.5f, 0.f};
    ASSERT_TRUE(L.dev.dispatch("Shift", 4, 1, &sp, sizeof sp, {src, dst}, &L.err)) << L.err;
    EXPECT_EQ(L.get(dst, 4), (std::vector<float>{0.5f, 1.5f, 3.f, 6.f}));
    // MeanFill with a total weight below 1 copies the source.
    kx2::gpu::Buf* m = L.put({0.2f, 0.2f, 0.2f, 0.2f});
    kx2::gpu::Buf* sums = L.put({1.f, 1.f, 1.f, 0.8f});
    kx2::gpu::Buf* o[3] = {L.put(std::vector<float>(4)), L.put(std::vector<float>(4)), L.put(std::vector<float>(4))};
    const uint32_t n4 = 4;
    ASSERT_TRUE(L.dev.dispatch("MeanFill", 256, 1, &n4, 4, {src, src, src, m, sums, o[0], o[1], o[2]}, &L.err));
    EXPECT_EQ(L.get(o[1], 4), row);
    // ColorCorrect with no shift keeps the colour (HSL round trip).
    kx2::gpu::Buf* r = L.put({0.8f, 0.1f, 0.5f, 0.3f});
    kx2::gpu::Buf* g = L.put({0.6f, 0.2f, 0.5f, 0.9f});
    kx2::gpu::Buf* b = L.put({0.5f, 0.3f, 0.5f, 0.1f});
    const std::vector<uint32_t> cc = words({0.f, 0.f, 0.f});
    std::vector<uint32_t> ccp{4};
    ccp.insert(ccp.end(), cc.begin(), cc.end());
    ASSERT_TRUE(L.dev.dispatch("ColorCorrect", 256, 1, ccp.data(), 16, {r, g, b}, &L.err));
    const std::vector<float> rr = L.get(r, 4);
    EXPECT_NEAR(rr[0], 0.8f, 1e-6f);
    EXPECT_NEAR(rr[3], 0.3f, 1e-6f);
    EXPECT_TRUE(L.dev.finish(&L.err)) << L.err;
}

TEST(BeautyKernels, RasterKernels) {
    std::lock_guard<std::mutex> lock(device().mtx);
    ASSERT_TRUE(device().ready());
    Launch L;
    // A front-facing triangle (negative area) and the same listed backwards.
    const std::vector<float> v2{0.2f, 0.3f, 0.2f, 7.7f, 7.9f, 0.3f}, v3{0, 0, 1, 0, 0, 1, 0, 0, 1};
    const std::vector<int32_t> front{0, 1, 2}, back{0, 2, 1};
    std::vector<float> tri_f(3), tri_b(3);
    std::memcpy(tri_f.data(), front.data(), 12);
    std::memcpy(tri_b.data(), back.data(), 12);
    kx2::gpu::Buf* p2 = L.put(v2);
    kx2::gpu::Buf* p3 = L.put(v3);
    kx2::gpu::Buf* tf = L.put(tri_f);
    kx2::gpu::Buf* tb = L.put(tri_b);
    kx2::gpu::Buf* depth = L.put(std::vector<float>(64));
    const uint32_t fill[2] = {64, 0xFF7FFFFFu};
    const int32_t dp[4] = {1, 3, 8, 8};
    ASSERT_TRUE(L.dev.dispatch("FillU", 256, 1, fill, 8, {depth}, &L.err));
    ASSERT_TRUE(L.dev.dispatch("DepthRaster", 1, 1, dp, 16, {p2, p3, tb, depth}, &L.err));
    std::vector<float> dk = L.get(depth, 64);
    uint32_t key;
    std::memcpy(&key, &dk[9], 4);
    EXPECT_EQ(key, 0xFF7FFFFFu);  // the opposite winding draws nothing
    ASSERT_TRUE(L.dev.dispatch("DepthRaster", 1, 1, dp, 16, {p2, p3, tf, depth}, &L.err));
    dk = L.get(depth, 64);
    std::memcpy(&key, &dk[9], 4);
    EXPECT_NE(key, 0xFF7FFFFFu);
    // Uniform weight 0.8: every touched pixel gets 0.8; zero weights nothing.
    kx2::gpu::Buf* w = L.put({0.8f, 0.8f, 0.8f, 0.f, 0.f, 0.f});
    kx2::gpu::Buf* out = L.put(std::vector<float>(64, 0.f));
    const int32_t mp0[6] = {1, 3, 8, 8, 3, 1}, mp1[6] = {1, 3, 8, 8, 0, 1};
    ASSERT_TRUE(L.dev.dispatch("MaskRaster", 1, 1, mp0, 24, {p2, p3, tf, w, depth, out}, &L.err));
    for (float v : L.get(out, 64)) EXPECT_EQ(v, 0.f);
    ASSERT_TRUE(L.dev.dispatch("MaskRaster", 1, 1, mp1, 24, {p2, p3, tf, w, depth, out}, &L.err));
    int touched = 0;
    for (float v : L.get(out, 64)) {
        if (v != 0.f) {
            EXPECT_NEAR(v, 0.8f, 1e-6f);
            ++touched;
        }
    }
    EXPECT_GT(touched, 20);
}

// ---- whole passes ------------------------------------------------------

constexpr int kW = 80, kH = 80;

class BeautyTwin : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = kx2test::head_model();
        if (model_ == nullptr) GTEST_SKIP() << "no head fixture";
        ASSERT_FALSE(device().failed) << device().last_error;
        head_ = kx2test::project_head(*model_, kW, kH);
        frame_ = kx2test::noisy_skin(kW, kH, 0.04f);
        global_.enable = true;
        for (auto& z : zones_) {
            z.keyer_dark = {150, 100, 80};
            z.keyer_light = {255, 200, 170};
            z.hue_tol = z.sat_tol = z.light_tol = 60.f;
            z.keyer_blur = 1.f;
        }
    }
    bool gpu(std::vector<float>& f, std::string* why = nullptr, int vertex_count = kx2::kBeautyVertexCount,
             int tri_count = -1, bool depth = true) {
        return kx2::beauty_gpu::process_all_zones(
            f.data(), global_, zones_, head_.v2.data(), depth ? head_.v3.data() : nullptr, vertex_count,
            head_.tris.data(), tri_count < 0 ? static_cast<int>(head_.tris.size() / 3) : tri_count, kW, kH, *model_, why);
    }
    std::vector<float> cpu(bool depth = true) {
        // Distinct in and out buffers keep the pass on the processor path.
        std::vector<float> out = frame_, in = frame_;
        kx2::process_all_zones(out.data(), in.data(), global_, zones_, head_.v2.data(), depth ? head_.v3.data() : nullptr,
                               kx2::kBeautyVertexCount, head_.tris.data(), static_cast<int>(head_.tris.size() / 3), kW,
                               kH, *model_, false, nullptr);
        return out;
    }
    const kx2::VezModel* model_ = nullptr;
    kx2test::ProjectedHead head_;
    std::vector<float> frame_;
    kx2::BeautyGlobalConfig global_;
    kx2::BeautyZoneConfig zones_[kx2::kBeautyZoneCount];
};

TEST_F(BeautyTwin, MatchesTheProcessorPath) {
    struct Case {
        const char* name;
        void (*set)(kx2::BeautyZoneConfig* z);
    };
    const Case cases[] = {
        {"face smoothing", [](kx2::BeautyZoneConfig* z) { z[0].enabled = true, z[0].smoothing = 6, z[0].skin_detail = 70; }},
        {"contrast and shine",
         [](kx2::BeautyZoneConfig* z) {
             z[0].enabled = true, z[0].smoothing = 5, z[0].contrast = 60, z[0].shine = 80, z[0].skin_detail = -50;
         }},
        {"shine only", [](kx2::BeautyZoneConfig* z) { z[0].enabled = true, z[0].shine = 100; }},
        {"choke, blur, grain, colour",
         [](kx2::BeautyZoneConfig* z) {
             z[0].enabled = true, z[0].smoothing = 4, z[0].mask_choke = -30, z[0].mask_blur = 2, z[0].grain_preserve = 60,
             z[0].grain_size = 1.5f, z[0].hue_shift = 15, z[0].sat_shift = -10, z[0].light_shift = 5;
         }},
        {"remove colour and offset chin",
         [](kx2::BeautyZoneConfig* z) {
             z[7].enabled = true, z[7].smoothing = 8, z[7].offset_x = 1.5f, z[7].offset_y = -2.f;
             z[7].remove1 = {204, 153, 128}, z[7].remove1_hue_tol = 10, z[7].remove1_sat_tol = 20, z[7].remove1_light_tol = 20;
         }},
        {"show mask then neck",
         [](kx2::BeautyZoneConfig* z) {
             z[0].enabled = true, z[0].mask_shown = true, z[5].enabled = true, z[5].smoothing = 6, z[5].mask_choke = 40;
         }},
        {"eyes, nasolabial, lips, custom",
         [](kx2::BeautyZoneConfig* z) {
             z[1].enabled = true, z[1].smoothing = 3, z[2].enabled = true, z[2].smoothing = 3, z[10].enabled = true;
             z[10].hue_shift = -20, z[11].enabled = true, z[11].smoothing = 4;
             z[11].painted_weights.assign(kx2::kBeautyVertexCount, 0.5f);
         }},
    };
    for (const Case& c : cases) {
        for (auto& z : zones_) {
            z.enabled = false;
            z.mask_shown = false;
        }
        c.set(zones_);
        const std::vector<float> ref = cpu();
        std::vector<float> f = frame_;
        std::string why = "unset";
        ASSERT_TRUE(gpu(f, &why)) << c.name << ": " << why;
        EXPECT_EQ(why, "");
        float worst = 0.f;
        bool changed = false;
        for (size_t i = 0; i < f.size(); ++i) {
            if (i % 4 == 0) {
                ASSERT_EQ(std::memcmp(&f[i], &frame_[i], 4), 0) << "alpha changed";
                continue;
            }
            worst = std::max(worst, std::fabs(f[i] - ref[i]));
            changed |= f[i] != frame_[i];
        }
        EXPECT_LT(worst, 2e-3f) << c.name;
        EXPECT_TRUE(changed) << c.name;
    }
    EXPECT_EQ(kx2::beauty_gpu::last_status(), "Beauty on the GPU: Metal");
}

TEST_F(BeautyTwin, ServesEmptyWorkAndDeclinesBadRequests) {
    std::vector<float> f = frame_;
    std::string why;
    ASSERT_TRUE(gpu(f, &why)) << why;  // no zone enabled
    EXPECT_EQ(f, frame_);
    zones_[0].enabled = true;
    zones_[0].smoothing = 8.f;
    ASSERT_TRUE(gpu(f, &why, kx2::kBeautyVertexCount, 0)) << why;  // no triangles: empty masks
    EXPECT_EQ(f, frame_);
    EXPECT_FALSE(gpu(f, &why, kx2::kBeautyVertexCount - 1));
    EXPECT_EQ(why, "mesh is not the VEZ head");
    EXPECT_EQ(kx2::beauty_gpu::last_status(), "Beauty on the CPU: mesh is not the VEZ head");
    EXPECT_EQ(f, frame_);
    EXPECT_FALSE(kx2::beauty_gpu::process_all_zones(f.data(), global_, zones_, head_.v2.data(), nullptr,
                                                    kx2::kBeautyVertexCount, head_.tris.data(), 1, 0, kH, *model_, &why));
    EXPECT_EQ(why, "empty frame");
    // The processor pass takes over when the twin declines.
    std::vector<float> out = frame_;
    kx2::process_all_zones(out.data(), out.data(), global_, zones_, head_.v2.data(), head_.v3.data(),
                           kx2::kBeautyVertexCount - 1, head_.tris.data(), static_cast<int>(head_.tris.size() / 3), kW,
                           kH, *model_, false, nullptr);
    EXPECT_NE(out, frame_);
    // Without 3-D positions the twin still matches the processor path.
    f = frame_;
    ASSERT_TRUE(gpu(f, &why, kx2::kBeautyVertexCount, -1, false)) << why;
    const std::vector<float> ref = cpu(false);
    for (size_t i = 0; i < f.size(); ++i) ASSERT_NEAR(f[i], ref[i], 2e-3f);
}

TEST_F(BeautyTwin, BadMeshInputNeverCrashes) {
    zones_[0].enabled = true;
    zones_[0].smoothing = 5.f;
    zones_[0].offset_x = std::numeric_limits<float>::quiet_NaN();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t v = 0; v < head_.v2.size(); v += 37) head_.v2[v] = nan;
    for (size_t v = 1; v < head_.v2.size(); v += 53) head_.v2[v] = -1e30f;
    for (size_t v = 2; v < head_.v3.size(); v += 41) head_.v3[v] = nan;
    for (size_t t = 0; t < head_.tris.size(); t += 29) head_.tris[t] = (t % 2) ? -7 : 1 << 30;
    std::vector<float> f = frame_;
    std::string why;
    EXPECT_TRUE(gpu(f, &why)) << why;
    const std::vector<float> ref = cpu();
    for (size_t i = 0; i < f.size(); ++i) ASSERT_NEAR(f[i], ref[i], 2e-3f);
}

// Last: a failed command buffer switches the device off for the process.
TEST(BeautyKernelsLast, OutOfRangeDispatchFailsInsteadOfReadingPastABuffer) {
    std::unique_lock<std::mutex> lock(device().mtx);
    ASSERT_TRUE(device().ready());
    Launch L;
    const std::vector<float> v2{0.2f, 0.3f, 0.2f, 7.7f, 7.9f, 0.3f}, v3(9, 1.f);
    std::vector<float> tri(3);
    const int32_t idx[3] = {0, 1, 2};
    std::memcpy(tri.data(), idx, 12);
    kx2::gpu::Buf* p2 = L.put(v2);
    kx2::gpu::Buf* p3 = L.put(v3);
    kx2::gpu::Buf* t = L.put(tri);
    kx2::gpu::Buf* w = L.put({1.f, 1.f, 1.f});
    kx2::gpu::Buf* depth = L.put(std::vector<float>(64));
    kx2::gpu::Buf* out = L.put(std::vector<float>(64));
    const int32_t bad[6] = {1, 3, 8, 8, 1000, 0};
    ASSERT_TRUE(L.dev.dispatch("MaskRaster", 1, 1, bad, 24, {p2, p3, t, w, depth, out}, &L.err));
    std::string why;
    EXPECT_FALSE(L.dev.finish(&why));
    EXPECT_NE(why.find("MaskRaster: buffer 4 is too small"), std::string::npos) << why;
    lock.unlock();
    // From now on the twin declines and says why.
    std::vector<float> frame(4 * 16, 0.5f);
    kx2::BeautyGlobalConfig global;
    kx2::BeautyZoneConfig zones[kx2::kBeautyZoneCount];
    const kx2::VezModel bare;
    EXPECT_FALSE(kx2::beauty_gpu::process_all_zones(frame.data(), global, zones, v2.data(), nullptr, 3, idx, 1, 4, 4,
                                                    bare, &why));
    EXPECT_EQ(why.rfind("GPU off after an earlier failure: ", 0), 0u) << why;
}

}  // namespace
