// Vulkan renderer (on whatever device the loader offers, lavapipe in CI)
// against the CPU kernels, and the dispatch glue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/uv/uv_test_mesh.h"
#include "uv/UVProjection.h"
#include "uv/gpu/VulkanRenderer.h"
#include "uv/kx2_uv_gpu.h"

using uvtest::Mesh;

namespace {

// The function-local static is built on the first call and kept until the process ends, so the
// tests share one device. A failed start is remembered as null and not tried again.
VulkanRenderer* shared_renderer() {
    static std::unique_ptr<VulkanRenderer> r = [] {
        std::unique_ptr<VulkanRenderer> p(new VulkanRenderer());
        // Initialize returns 0 on success. Dropping the object here turns a failure into the null
        // pointer that REQUIRE_VULKAN tests for.
        if (p->Initialize() != 0) p.reset();
        return p;
    }();
    return r.get();
}

// It has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test run on. It also declares the local gpu, so it can be
// used once per scope.
#define REQUIRE_VULKAN()                                                                   \
    VulkanRenderer* gpu = shared_renderer();                                               \
    if (!gpu) GTEST_SKIP() << "no Vulkan device could be created (loader, driver or build)"

// The mesh in the renderer's buffer layouts. The unwrap takes v2 (plate x, y) and the rewrap v3
// (with depth). Entry i of t and entry i of uv describe the same triangle, so both lists must keep
// the same order and length.
struct Packed {
    std::vector<KadrixGPUVertex> v2;
    std::vector<KadrixPhongVertex> v3;
    std::vector<KadrixGPUTriangle> t;
    std::vector<KadrixTriangleUV> uv;
};

// Copies vertices and triangles in mesh order, so the triangle indices stay valid without
// remapping. The mesh's flags are not carried over; the CPU kernels get them separately through
// flag_ptr().
Packed pack(const Mesh& m) {
    Packed p;
    for (int i = 0; i < m.verts(); ++i) {
        p.v2.push_back({m.xy[2 * i], m.xy[2 * i + 1]});
        // Position comes from the plate coordinates in xy and only the depth from xyz. The other
        // three fields are left at zero.
        p.v3.push_back({m.xy[2 * i], m.xy[2 * i + 1], m.xyz[3 * i + 2], 0, 0, 0});
    }
    for (int t = 0; t < m.count(); ++t) {
        // The indices must be non-negative here: -1 would become 4294967295 in the unsigned cast.
        p.t.push_back({static_cast<uint32_t>(m.tris[3 * t]), static_cast<uint32_t>(m.tris[3 * t + 1]),
                       static_cast<uint32_t>(m.tris[3 * t + 2]), 0});
        const float* s = &m.uvs[6 * t];
        p.uv.push_back({s[0], s[1], s[2], s[3], s[4], s[5], 0, 0});
    }
    return p;
}

// Largest absolute difference over the elements of a, so b must be at least as long. Empty input
// gives 0.
float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    float d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

}  // namespace

// Runs one unwrap through the renderer and through the CPU kernel, from the same mesh and plate,
// and compares every atlas float.
TEST(UvGpu, UnwrapMatchesCpu) {
    REQUIRE_VULKAN();
    const int pw = 80, ph = 60, aw = 48, ah = 40;
    auto plate = uvtest::affine_image(pw, ph);
    // The index steps by 4 floats a pixel, so the phase moves 4 x 0.37 = 1.48 radians from one
    // pixel to the next. A sampling position that is slightly off then shows up in channel 1.
    for (size_t i = 0; i < plate.size(); i += 4) plate[i + 1] += 0.3f * std::sin(0.37f * i);  // texture
    // 9 x 9 cells = 162 triangles: not a multiple of the work-group size.
    const Mesh m = uvtest::grid(9, 5, 4, 75, 57, 0.02f, 0.03f, 0.97f, 0.95f);
    // The GPU buffer starts at 5 and the CPU one at 0. A texel the GPU left unwritten would keep
    // its 5 and fail the comparison, unless the CPU result there were 5 too.
    std::vector<float> cpu(aw * ah * 4), g(aw * ah * 4, 5.0f);
    UVProjectUnwrap(cpu.data(), aw, ah, plate.data(), pw, ph, m.tris.data(), m.count(), m.uvs.data(),
                    m.xy.data(), m.verts(), m.flag_ptr());
    const Packed p = pack(m);
    ASSERT_EQ(gpu->RenderUvUnwrap(plate.data(), pw, ph, g.data(), aw, ah, p.v2, p.t, p.uv), 0);
    EXPECT_LT(max_diff(cpu, g), 1e-4f);
}

// Compares the two rewraps with replace on and off. The GPU side takes two steps, drawing and then
// coverage shaping, to reach the stage the CPU kernel delivers in one call.
TEST(UvGpu, RewrapMatchesCpuInBothModes) {
    REQUIRE_VULKAN();
    const int aw = 40, ah = 40, ow = 70, oh = 50;
    auto atlas = uvtest::affine_image(aw, ah);
    Mesh m = uvtest::grid(7, 6.3f, 4.7f, 61.2f, 44.9f, 0.05f, 0.05f, 0.95f, 0.95f);
    uvtest::tilt(m);
    const Packed p = pack(m);
    for (bool replace : {true, false}) {
        // With replace on, the old contents must not show through, so the GPU buffer starts at 9.
        // With replace off the output is also the backdrop, so both buffers must start equal, here
        // at zero.
        std::vector<float> cpu(ow * oh * 4, 0.0f), g(ow * oh * 4, replace ? 9.0f : 0.0f);
        const float on = 1.0f;
        UVProjectRewrap(cpu.data(), ow, oh, atlas.data(), aw, ah, m.tris.data(), m.count(), m.uvs.data(),
                        m.xy.data(), m.verts(), m.flag_ptr(), &on, m.xyz.data(), 0, 0, false, replace);
        std::vector<uint16_t> cov(ow * oh);
        std::vector<uint8_t> wr(ow * oh);
        ASSERT_EQ(gpu->RenderUvRewrap(g.data(), ow, oh, atlas.data(), aw, ah, p.v3, p.t, p.uv,
                                      cov.data(), wr.data(), replace), 0);
        // RenderUvRewrap hands back the drawn plate with its coverage and written flags. Shaping
        // must follow with the same 0, 0, false, replace arguments as the CPU call, or the two
        // plates are not comparable.
        ApplyRewrapCoverageShaping(g.data(), ow, oh, cov.data(), wr.data(), 0, 0, false, replace, nullptr);
        EXPECT_LT(max_diff(cpu, g), 2e-4f) << replace;
        // The mesh starts at x = 6.3, y = 4.7, so pixel (0, 0) is outside it, while pixel (30, 20)
        // is well inside and has all 16 sub-samples set.
        EXPECT_EQ(cov[0], 0);
        EXPECT_EQ(wr[0], 0);
        EXPECT_EQ(cov[20 * ow + 30], 0xFFFF);
    }
}

// Checks the coverage mask bit by bit on a small rectangle, then which of two overlapping quads is
// kept.
TEST(UvGpu, CoverageBitsDepthOrderAndEmptyPixels) {
    REQUIRE_VULKAN();
    const int ow = 8, oh = 8;
    auto atlas = std::vector<float>(4 * 4 * 4, 1.0f);
    Mesh m;
    // Edge through pixel (2, 2): x < 2.3 inside, so columns 0 and 1 (x = 2.125, 2.375?) -> only 2.125.
    m.add_vertex(0.0f, 0.0f);
    m.add_vertex(2.3f, 0.0f);
    m.add_vertex(2.3f, 2.8f);
    m.add_vertex(0.0f, 2.8f);
    // The two triangles share the diagonal from vertex 0 to vertex 2 and together fill the
    // rectangle 2.3 wide and 2.8 high.
    m.add_tri(0, 1, 2, 0, 1, 1, 1, 1, 0);
    m.add_tri(0, 2, 3, 0, 1, 1, 0, 0, 0);
    const Packed p = pack(m);
    std::vector<float> img(ow * oh * 4, 3.0f);
    // Each mask holds 4 x 4 sub-samples, four bits a row with the leftmost column in the lowest
    // bit. The 0x0111 expected at pixel (2, 2) is column 0 of rows 0 to 2: x = 2.375 is past the
    // edge at 2.3 and y = 2.875 past the one at 2.8.
    std::vector<uint16_t> cov(ow * oh);
    std::vector<uint8_t> wr(ow * oh);
    ASSERT_EQ(gpu->RenderUvRewrap(img.data(), ow, oh, atlas.data(), 4, 4, p.v3, p.t, p.uv, cov.data(),
                                  wr.data(), true), 0);
    // Pixel (2, 2): sub-sample columns at 2.125 (inside), rows 2.125, 2.375, 2.625 inside (< 2.8).
    EXPECT_EQ(cov[2 * ow + 2], 0x0111);
    EXPECT_EQ(cov[1 * ow + 1], 0xFFFF);
    EXPECT_EQ(cov[6 * ow + 6], 0);
    EXPECT_EQ(wr[6 * ow + 6], 0);
    // The buffer started at 3, so zeros here show that replace mode clears pixels no triangle
    // covers.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(img[(6 * ow + 6) * 4 + c], 0.0f);

    // Both output pointers null: same plate.
    std::vector<float> img2(ow * oh * 4, 3.0f);
    ASSERT_EQ(gpu->RenderUvRewrap(img2.data(), ow, oh, atlas.data(), 4, 4, p.v3, p.t, p.uv, nullptr,
                                  nullptr, true), 0);
    EXPECT_EQ(img, img2);

    // Two quads at different depths (one negative) over the same pixels.
    std::vector<float> two(16 * 16 * 4, 1.0f);
    // Channel 1 marks the source: it is 1 in the left half of the atlas and 0 in the right. The
    // quad with u from 0.1 to 0.4 reads 1 and the one from 0.6 to 0.9 reads 0, each far enough
    // from the middle that filtering does not mix them.
    for (int y = 0; y < 16; ++y)
        for (int x = 8; x < 16; ++x) two[(y * 16 + x) * 4 + 1] = 0.0f;
    // Both drawing orders must give the same winner, so depth decides and not the place in the
    // triangle list.
    for (bool near_first : {true, false}) {
        Mesh q;
        auto quad = [&](float u0, float u1, float z) {
            // Taken before the vertices are added, so b is the index of this quad's first corner.
            const int b = q.verts();
            q.add_vertex(1, 1, z);
            q.add_vertex(7, 1, z);
            q.add_vertex(7, 7, z);
            q.add_vertex(1, 7, z);
            q.add_tri(b, b + 1, b + 2, u0, 0.9f, u1, 0.9f, u1, 0.1f);
            q.add_tri(b, b + 2, b + 3, u0, 0.9f, u1, 0.1f, u0, 0.1f);
        };
        if (near_first) {
            // The smaller z is the nearer one. Using -0.5 against 0.5 makes the order hold across
            // zero as well.
            quad(0.1f, 0.4f, -0.5f);
            quad(0.6f, 0.9f, 0.5f);
        } else {
            quad(0.6f, 0.9f, 0.5f);
            quad(0.1f, 0.4f, -0.5f);
        }
        const Packed pq = pack(q);
        std::vector<float> out(ow * oh * 4, 0.0f);
        ASSERT_EQ(gpu->RenderUvRewrap(out.data(), ow, oh, two.data(), 16, 16, pq.v3, pq.t, pq.uv, nullptr,
                                      nullptr, false), 0);
        EXPECT_EQ(out[(4 * ow + 4) * 4 + 1], 1.0f) << near_first;
    }
}

// Covers requests the renderer turns down, a triangle it accepts but does not draw, and image
// storage that grows and is then reused.
TEST(UvGpu, RefusalsAndPersistentImageGrowth) {
    REQUIRE_VULKAN();
    const Mesh m = uvtest::grid(1, 0, 0, 4, 4);
    Packed p = pack(m);
    std::vector<float> img(16 * 4, 2.0f), atlas(16 * 4, 1.0f);
    const auto before = img;
    // Empty triangle lists are refused with 1 instead of producing a blank atlas.
    EXPECT_EQ(gpu->RenderUvUnwrap(img.data(), 4, 4, atlas.data(), 4, 4, p.v2, {}, {}), 1);
    auto short_uv = p.uv;
    // One UV record fewer than there are triangles breaks the pairing by index, so the job is
    // refused with 1.
    short_uv.pop_back();
    EXPECT_EQ(gpu->RenderUvRewrap(img.data(), 4, 4, atlas.data(), 4, 4, p.v3, p.t, short_uv, nullptr,
                                  nullptr, true), 1);
    EXPECT_EQ(img, before);

    // A triangle taller than 2,001 rows draws nothing.
    Mesh tall;
    tall.add_vertex(0, 0);
    tall.add_vertex(3, 0);
    tall.add_vertex(0, 2002.5f);
    tall.add_tri(0, 1, 2, 0, 1, 1, 1, 0, 0);
    const Packed pt = pack(tall);
    std::vector<float> big(4 * 2100 * 4, 0.0f);
    // Pixel 0 lies in the corner of the triangle and would be covered if it were drawn. Starting
    // the mask at 7 shows that the 0 was written by the job, which itself still reports success.
    std::vector<uint16_t> cov(4 * 2100, 7);
    ASSERT_EQ(gpu->RenderUvRewrap(big.data(), 4, 2100, atlas.data(), 4, 4, pt.v3, pt.t, pt.uv, cov.data(),
                                  nullptr, true), 0);
    EXPECT_EQ(cov[0], 0);

    // A plate wider than any device image: refused, the caller's atlas untouched.
    const int wide = 1 << 20;
    // 1,048,576 pixels in a single row: 16 MiB of floats, little for the host but too wide for a
    // device image.
    std::vector<float> wide_plate(static_cast<size_t>(wide) * 4, 0.5f);
    std::vector<float> untouched(16 * 4, 2.0f);
    EXPECT_NE(gpu->RenderUvUnwrap(wide_plate.data(), wide, 1, untouched.data(), 4, 4, p.v2, p.t, p.uv), 0);
    for (float v : untouched) EXPECT_EQ(v, 2.0f);

    // A renderer of its own, so the sizes below start from nothing and do not depend on what other
    // tests asked of the shared one.
    VulkanRenderer local;
    ASSERT_EQ(local.Initialize(), 0);
    int w, h;
    ASSERT_EQ(local.EnsureUvPersistentImage(0, 3840, 720), 0);
    // Each axis grows on its own to the largest size asked for: 3840 x 720 followed by 1920 x 1080
    // gives 3840 x 1080, which is neither request.
    ASSERT_EQ(local.EnsureUvPersistentImage(0, 1920, 1080), 0);
    local.UvPersistentImageSize(0, w, h);
    EXPECT_EQ(w, 3840);
    EXPECT_EQ(h, 1080);
    ASSERT_EQ(local.EnsureUvPersistentImage(0, 1280, 720), 0);
    local.UvPersistentImageSize(0, w, h);
    EXPECT_EQ(w, 3840);
    EXPECT_EQ(h, 1080);
    EXPECT_EQ(local.EnsureUvPersistentImage(0, 0, 720), 1);
    // A larger plate grows the plate image; a smaller one reuses it.
    const auto plate = uvtest::affine_image(64, 64);
    std::vector<float> a1(16 * 16 * 4), a2(16 * 16 * 4), ref(16 * 16 * 4);
    const Mesh g = uvtest::grid(2, 1, 1, 9, 9, 0.1f, 0.1f, 0.9f, 0.9f);
    const Packed pg = pack(g);
    // This first job only makes the plate image 64 x 64; its atlas is not compared.
    ASSERT_EQ(local.RenderUvUnwrap(plate.data(), 64, 64, a1.data(), 16, 16, pg.v2, pg.t, pg.uv), 0);
    const auto small = uvtest::affine_image(10, 10);
    // The 10 x 10 plate now sits in a larger image that held other pixels. Coordinates scaled by
    // the image's size instead of the plate's would miss the CPU reference.
    ASSERT_EQ(local.RenderUvUnwrap(small.data(), 10, 10, a2.data(), 16, 16, pg.v2, pg.t, pg.uv), 0);
    UVProjectUnwrap(ref.data(), 16, 16, small.data(), 10, 10, g.tris.data(), g.count(), g.uvs.data(),
                    g.xy.data(), g.verts(), g.flag_ptr());
    EXPECT_LT(max_diff(a2, ref), 1e-4f);
}

// Follows the counter up and down, then feeds the glue bad indices and a short plate. It needs the
// counter at zero on entry and must leave it there.
TEST(UvGpuGlue, AnalysisCounterAndRefusals) {
    EXPECT_FALSE(kx2::analyze_blocks_heavy_render());
    kx2::analyze_render_block(1);
    kx2::analyze_render_block(1);
    // Two starts and one end leave a count of 1, so rendering is still blocked. A plain on/off
    // flag would already have been cleared.
    kx2::analyze_render_block(-1);
    EXPECT_TRUE(kx2::analyze_blocks_heavy_render());

    const Mesh m = uvtest::grid(2, 1, 1, 9, 9, 0.1f, 0.1f, 0.9f, 0.9f);
    const auto plate = uvtest::affine_image(12, 12);
    std::vector<float> atlas(16 * 16 * 4, 0.0f);
    // Refused while an analysis runs (the rewrap always, the unwrap unless allowed).
    EXPECT_FALSE(kx2_run_uv_unwrap_gpu(plate, 12, 12, atlas, 16, 16, m.tris.data(), m.count(), m.uvs,
                                       m.xy, m.verts(), nullptr, false));
    std::vector<float> dst(12 * 12 * 4, 0.0f);
    EXPECT_FALSE(kx2_run_uv_rewrap_gpu(dst, 12, 12, atlas, 16, 16, m.tris.data(), m.count(), m.uvs, m.xy,
                                       m.xyz.data(), m.verts(), 0, 0, false, true, nullptr, nullptr,
                                       nullptr, nullptr));
    // The last argument lets the unwrap run despite the analysis. Whether it succeeds then depends
    // on the machine, so the result is kept and compared with the renderer's state below.
    const bool allowed = kx2_run_uv_unwrap_gpu(plate, 12, 12, atlas, 16, 16, m.tris.data(), m.count(),
                                               m.uvs, m.xy, m.verts(), nullptr, true);
    // Balances the remaining start. Without it, later glue tests in this process would be refused.
    kx2::analyze_render_block(-1);
    EXPECT_FALSE(kx2::analyze_blocks_heavy_render());
    {
        // The _locked query is made with the mutex held. The inner scope lets go of it before the
        // next calls into the glue.
        std::lock_guard<std::mutex> lk(g_kx2_vulkan_uv_mtx);
        EXPECT_EQ(allowed, kx2_vulkan_ready_locked());
    }

    auto bad = m.tris;
    // Element 4 is the second corner of the second triangle, so checking the first triangle alone
    // would not find it. Valid indices run from 0 to verts() - 1, which makes verts() the first
    // one too large.
    bad[4] = m.verts();
    EXPECT_FALSE(kx2_run_uv_unwrap_gpu(plate, 12, 12, atlas, 16, 16, bad.data(), m.count(), m.uvs, m.xy,
                                       m.verts(), nullptr, false));
    bad[4] = -1;
    EXPECT_FALSE(kx2_run_uv_rewrap_gpu(dst, 12, 12, atlas, 16, 16, bad.data(), m.count(), m.uvs, m.xy,
                                       m.xyz.data(), m.verts(), 0, 0, false, true, nullptr, nullptr,
                                       nullptr, nullptr));
    // One float short: 575 where 12 x 12 x 4 = 576 are needed.
    std::vector<float> short_plate(plate.begin(), plate.end() - 1);
    EXPECT_FALSE(kx2_run_uv_unwrap_gpu(short_plate, 12, 12, atlas, 16, 16, m.tris.data(), m.count(), m.uvs,
                                       m.xy, m.verts(), nullptr, false));
}

// The glue packs the mesh and shapes the coverage itself, so one call with 2.0 and 1.0 is set
// directly against the CPU kernel given the same values.
TEST(UvGpuGlue, RewrapThroughTheGlueMatchesCpu) {
    REQUIRE_VULKAN();
    const int aw = 32, ah = 32, ow = 40, oh = 40;
    const auto atlas = uvtest::affine_image(aw, ah);
    Mesh m = uvtest::grid(5, 3.3f, 2.6f, 36.1f, 37.4f, 0.05f, 0.05f, 0.95f, 0.95f);
    uvtest::tilt(m);
    std::vector<float> g(ow * oh * 4, 0.0f), cpu(ow * oh * 4, 0.0f), matte;
    // The two timings checked below start at -1, so a value of 0 or more shows that the glue
    // filled them in.
    double render_ms = -1, shape_ms = -1, wait_ms = 0;
    ASSERT_TRUE(kx2_run_uv_rewrap_gpu(g, ow, oh, atlas, aw, ah, m.tris.data(), m.count(), m.uvs, m.xy,
                                      m.xyz.data(), m.verts(), 2.0f, 1.0f, false, false, &render_ms,
                                      &shape_ms, &wait_ms, &matte));
    const float on = 1;
    UVProjectRewrap(cpu.data(), ow, oh, atlas.data(), aw, ah, m.tris.data(), m.count(), m.uvs.data(),
                    m.xy.data(), m.verts(), m.flag_ptr(), &on, m.xyz.data(), 2.0f, 1.0f, false, false);
    EXPECT_LT(max_diff(cpu, g), 2e-4f);
    // The matte has one float a pixel, 1600 here, not four. It is 1 in the middle of the mesh and
    // 0 at the plate corner outside it.
    ASSERT_EQ(matte.size(), static_cast<size_t>(ow * oh));
    EXPECT_EQ(matte[20 * ow + 20], 1.0f);
    EXPECT_EQ(matte[0], 0.0f);
    EXPECT_GE(render_ms, 0.0);
    EXPECT_GE(shape_ms, 0.0);
}

// Released (as the plug-in does when the host unloads it), the renderer is
// gone; the next request starts a new one that renders the same.
TEST(UvGpuGlue, ReleaseDestroysTheRendererAndTheNextRequestStartsANewOne) {
    REQUIRE_VULKAN();
    const int aw = 32, ah = 32, ow = 40, oh = 40;
    const auto atlas = uvtest::affine_image(aw, ah);
    Mesh m = uvtest::grid(5, 3.3f, 2.6f, 36.1f, 37.4f, 0.05f, 0.05f, 0.95f, 0.95f);
    uvtest::tilt(m);
    // Replace is off, so the buffers are backdrops too. Each run gets its own zeroed one, and the
    // second does not draw over the first.
    std::vector<float> first(ow * oh * 4, 0.0f), again(ow * oh * 4, 0.0f);
    ASSERT_TRUE(kx2_run_uv_rewrap_gpu(first, ow, oh, atlas, aw, ah, m.tris.data(), m.count(), m.uvs, m.xy,
                                      m.xyz.data(), m.verts(), 0.0f, 0.0f, false, false, nullptr, nullptr, nullptr,
                                      nullptr));
    kx2_vulkan_release();
    kx2_vulkan_release();  // twice is harmless
    EXPECT_STREQ(kx2_vulkan_unavailable_reason(), "");  // not tried since
    ASSERT_TRUE(kx2_run_uv_rewrap_gpu(again, ow, oh, atlas, aw, ah, m.tris.data(), m.count(), m.uvs, m.xy,
                                      m.xyz.data(), m.verts(), 0.0f, 0.0f, false, false, nullptr, nullptr, nullptr,
                                      nullptr));
    // Both renderers against the CPU kernels (the GPU's depth test may break
    // ties differently from run to run, so not bit for bit with each other).
    std::vector<float> cpu(ow * oh * 4, 0.0f);
    const float on = 1;
    UVProjectRewrap(cpu.data(), ow, oh, atlas.data(), aw, ah, m.tris.data(), m.count(), m.uvs.data(), m.xy.data(),
                    m.verts(), m.flag_ptr(), &on, m.xyz.data(), 0.0f, 0.0f, false, false);
    EXPECT_LT(max_diff(cpu, first), 2e-4f);
    EXPECT_LT(max_diff(cpu, again), 2e-4f);
    kx2_vulkan_release();
}

// Run with the Vulkan driver hidden (see CMakeLists.txt): the renderer says
// why it cannot start, the glue refuses, and the CPU kernels serve.
TEST(UvGpuNoDevice, CpuPathServesWithoutVulkan) {
    // The variable has to be set by whoever hides the driver. On an ordinary run a device may
    // exist and the expectations below would not hold.
    if (!std::getenv("KX2_EXPECT_NO_VULKAN")) GTEST_SKIP() << "only run with the Vulkan driver hidden";
    VulkanRenderer r;
    EXPECT_NE(r.Initialize(), 0);
    EXPECT_FALSE(r.IsReady());
    EXPECT_STRNE(r.InitFailure(), "");
    const Mesh m = uvtest::grid(2, 1, 1, 9, 9, 0.1f, 0.1f, 0.9f, 0.9f);
    const auto plate = uvtest::affine_image(12, 12);
    std::vector<float> atlas(16 * 16 * 4, 0.0f);
    EXPECT_FALSE(kx2_run_uv_unwrap_gpu(plate, 12, 12, atlas, 16, 16, m.tris.data(), m.count(), m.uvs, m.xy,
                                       m.verts(), nullptr, false));
    // The reason stays set after a failed start, unlike after a release, where it is empty.
    EXPECT_STRNE(kx2_vulkan_unavailable_reason(), "");
    // A second request does not retry.
    EXPECT_FALSE(kx2_run_uv_unwrap_gpu(plate, 12, 12, atlas, 16, 16, m.tris.data(), m.count(), m.uvs, m.xy,
                                       m.verts(), nullptr, false));
    UVProjectUnwrap(atlas.data(), 16, 16, plate.data(), 12, 12, m.tris.data(), m.count(), m.uvs.data(),
                    m.xy.data(), m.verts(), m.flag_ptr());
    // The atlas was zero and the refused GPU calls came first, so the 1 in the middle texel was
    // written by the CPU kernel.
    EXPECT_EQ(atlas[(8 * 16 + 8) * 4], 1.0f);
}

// Triangles that share edges write the same pixels from different work
// groups; the result must not depend on which group the device runs first.
TEST(UvGpu, RepeatedJobsGiveTheSameBytes) {
    REQUIRE_VULKAN();
    const int pw = 160, ph = 120, aw = 96, ah = 80, ow = 150, oh = 110;
    auto plate = uvtest::affine_image(pw, ph);
    for (size_t i = 0; i < plate.size(); i += 4) plate[i + 1] += 0.3f * std::sin(0.37f * i);
    // 30 x 30 cells = 1800 triangles, several work groups in both kernels;
    // flat depth so that neighbours tie at shared edges.
    const Mesh m = uvtest::grid(30, 3.3f, 2.7f, 147.1f, 106.9f, 0.02f, 0.03f, 0.97f, 0.95f);
    const Packed p = pack(m);
    const int runs = 40;
    // A second copy of the mesh over the same UVs, shifted on the plate: every
    // texel is drawn by two triangles from work groups far apart, and the
    // later one must win, as on the CPU.
    Mesh twice = m;
    // The loop reads m while twice grows, so c and s stay valid. The new indices are offset by
    // m.verts() and point at vertices that are added just below, in the same order.
    for (int t = 0; t < m.count(); ++t) {
        const int* c = &m.tris[3 * t];
        const float* s = &m.uvs[6 * t];
        twice.add_tri(c[0] + m.verts(), c[1] + m.verts(), c[2] + m.verts(), s[0], s[1], s[2], s[3], s[4], s[5]);
    }
    // The shift keeps the copy on the plate: 147.1 + 7 = 154.1 of 160 across and 106.9 + 5 = 111.9
    // of 120 down.
    for (int v = 0; v < m.verts(); ++v) twice.add_vertex(m.xy[2 * v] + 7.0f, m.xy[2 * v + 1] + 5.0f);
    const Packed q = pack(twice);
    std::vector<float> cpu_twice(aw * ah * 4);
    UVProjectUnwrap(cpu_twice.data(), aw, ah, plate.data(), pw, ph, twice.tris.data(), twice.count(),
                    twice.uvs.data(), twice.xy.data(), twice.verts(), twice.flag_ptr());
    std::vector<float> atlas0, out0[2];
    int unwrap_diff = 0, overlap_diff = 0, rewrap_diff[2] = {0, 0};
    for (int r = 0; r < runs; ++r) {
        std::vector<float> atlas(aw * ah * 4, 0.0f);
        ASSERT_EQ(gpu->RenderUvUnwrap(plate.data(), pw, ph, atlas.data(), aw, ah, p.v2, p.t, p.uv), 0);
        // The first run is the reference for the other 39. Differences are counted, not asserted,
        // so a failure tells how often the result varied.
        if (r == 0) atlas0 = atlas;
        else if (atlas != atlas0) ++unwrap_diff;
        std::vector<float> overlapped(aw * ah * 4, 0.0f);
        ASSERT_EQ(gpu->RenderUvUnwrap(plate.data(), pw, ph, overlapped.data(), aw, ah, q.v2, q.t, q.uv), 0);
        // Checked against the CPU in all 40 runs, so a wrong but steady winner is caught as well.
        // The tolerance allows for rounding between the two kernels.
        if (max_diff(cpu_twice, overlapped) > 1e-4f) ++overlap_diff;
        for (int mode = 0; mode < 2; ++mode) {
            // Made afresh each time because the composite mode blends over it; a buffer reused
            // from the last run would change the result by itself.
            std::vector<float> out = uvtest::affine_image(ow, oh, 0.5f);
            std::vector<uint16_t> cov(ow * oh);
            std::vector<uint8_t> wr(ow * oh);
            // Reads atlas0 and not this run's atlas, so an unwrap that varied is not counted again
            // as a rewrap difference.
            ASSERT_EQ(gpu->RenderUvRewrap(out.data(), ow, oh, atlas0.data(), aw, ah, p.v3, p.t, p.uv,
                                          cov.data(), wr.data(), mode == 1), 0);
            if (r == 0) out0[mode] = out;
            else if (out != out0[mode]) ++rewrap_diff[mode];
        }
    }
    EXPECT_EQ(unwrap_diff, 0) << "of " << runs - 1;
    EXPECT_EQ(overlap_diff, 0) << "overlapping footprints unlike the CPU's, of " << runs;
    EXPECT_EQ(rewrap_diff[0], 0) << "composite, of " << runs - 1;
    EXPECT_EQ(rewrap_diff[1], 0) << "replace, of " << runs - 1;
}
