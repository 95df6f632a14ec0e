// Known answers on the full-size synthetic head: a plate rendered from a
// known atlas unwraps back to that atlas where visible, and a plate
// unwrapped and rewrapped comes back inside the coverage matte. Also the
// GPU jobs against the CPU kernels on the head.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/vez_model.h"
#include "src/parallel_range.h"
#include "tests/uv/uv_reference_kernels.h"
#include <cstdint>
#include "tests/uv/uv_test_mesh.h"
#include "uv/UVProjection.h"
#include "uv/kx2_half_atlas.h"
#include "uv/kx2_uv.h"
#include "uv/kx2_uv_gpu.h"
#include "src/filters_scratch.h"
#include "uv/uv_rewrap_plan.h"
#include "uv/uv_row_span.h"

namespace {

constexpr int kPlateW = 160, kPlateH = 150, kAtlas = 256;
const float kDepthOn = 1.0f;

struct Head {
    std::string error;
    std::vector<int> tris;
    std::vector<float> uvs;
    std::vector<float> xy, xyz, rest;
    std::vector<uint8_t> flags;
    int verts = 0;
    int count() const { return static_cast<int>(tris.size() / 3); }
    const bool* flag_ptr() const { return reinterpret_cast<const bool*>(flags.data()); }
};

// Loaded and posed once per executable.
const Head& head() {
    static const std::unique_ptr<Head> h = [] {
        std::unique_ptr<Head> out(new Head);
        const char* dir = std::getenv("KX2_FIXTURE_DIR");
        kx2::VezModel model;
        if (!model.load(std::string(dir ? dir : "fixtures") + "/vez_head.npz", &out->error)) return out;
        kx2::pack_vez_uv_mesh(model, out->tris, out->uvs);
        Eigen::MatrixXd rot = Eigen::MatrixXd::Zero(4, 3);
        rot(0, 1) = 3.14159265358979;  // turn the layout's seam column to the back
        const auto V = model.forward(Eigen::VectorXd::Zero(kx2::kVezIdentity),
                                     Eigen::VectorXd::Zero(kx2::kVezExpression), rot,
                                     Eigen::Vector3d(0, -0.17, 0));
        out->verts = static_cast<int>(V.rows());
        const double f = 280.0, D = 1.0;
        for (int i = 0; i < out->verts; ++i) {
            const double X = V(i, 0), Y = -V(i, 1), Z = D - V(i, 2);
            out->xyz.insert(out->xyz.end(), {float(X), float(Y), float(Z)});
            out->xy.push_back(float(f * X / Z + kPlateW / 2.0));
            out->xy.push_back(float(f * Y / Z + kPlateH / 2.0));
            for (int c = 0; c < 3; ++c) out->rest.push_back(float(model.template_verts(i, c)));
        }
        out->flags.assign(out->verts, 1);
        return out;
    }();
    return *h;
}

#define REQUIRE_HEAD() \
    const Head& H = head(); \
    ASSERT_GT(H.verts, 0) << "synthetic head did not load: " << H.error

TEST(UvHead, NoTriangleWrapsAcrossTheAtlas) {
    REQUIRE_HEAD();
    ASSERT_GT(H.count(), 0);
    float widest = 0.f;
    for (int t = 0; t < H.count(); ++t) {
        const float* u = &H.uvs[6 * t];
        widest = std::max(widest, std::max({u[0], u[2], u[4]}) - std::min({u[0], u[2], u[4]}));
    }
    EXPECT_LT(widest, 0.01f);
}

uint64_t fnv1a(const void* data, size_t bytes, uint64_t h = 1469598103934665603ull) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The static falloff table of the head's layout (built over the row workers
// in bands and tiles) holds the bytes the one-thread build gave, on any
// thread count.
TEST(UvHead, FalloffTableBytesOnAnyThreadCount) {
    REQUIRE_HEAD();
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        hostweave::SetParallelRangeLimit(threads);
        UVFalloffStatic table;
        UVBuildFalloffStatic(table, 640, 360, H.tris.data(), H.count(), H.uvs.data(), H.rest.data(), H.verts);
        hostweave::SetParallelRangeLimit(0);
        ASSERT_TRUE(table.built);
        ASSERT_EQ(table.boundary_distance.size(), 640u * 360u);
        const uint64_t b = fnv1a(table.boundary_distance.data(), table.boundary_distance.size() * sizeof(float));
        const uint64_t a = fnv1a(table.aperture_distance.data(), table.aperture_distance.size() * sizeof(float));
        // The hashes of the tables the one-thread build gave.
        EXPECT_TRUE(table.has_aperture);
        EXPECT_EQ(b, 7095742721394867913ull);
        EXPECT_EQ(a, 7319892284674362918ull);
    }
}

void atlas_value(float x, float y, float* out) {
    out[0] = 1.0f;
    out[1] = 0.2f + 0.6f * x / kAtlas;
    out[2] = 0.8f - 0.5f * y / kAtlas;
    out[3] = 0.3f + 0.2f * (x + y) / kAtlas;
}

std::vector<float> known_atlas() {
    std::vector<float> a(kAtlas * kAtlas * 4);
    for (int y = 0; y < kAtlas; ++y)
        for (int x = 0; x < kAtlas; ++x) atlas_value(x + 0.5f, y + 0.5f, &a[(y * kAtlas + x) * 4]);
    return a;
}

std::vector<float> known_plate() {
    std::vector<float> p(kPlateW * kPlateH * 4);
    for (int y = 0; y < kPlateH; ++y)
        for (int x = 0; x < kPlateW; ++x) {
            float* q = &p[(y * kPlateW + x) * 4];
            q[0] = 1.0f;
            q[1] = 0.1f + 0.8f * x / kPlateW;
            q[2] = 0.9f - 0.7f * y / kPlateH;
            q[3] = 0.5f + 0.3f * std::sin(0.05f * x) * std::cos(0.04f * y);
        }
    return p;
}

}  // namespace

TEST(UvHead, PlateRenderedFromAnAtlasUnwrapsBackWhereVisible) {
    REQUIRE_HEAD();
    const auto atlas = known_atlas();
    std::vector<float> plate(kPlateW * kPlateH * 4, 0.0f);
    UVProjectRewrap(plate.data(), kPlateW, kPlateH, atlas.data(), kAtlas, kAtlas, H.tris.data(), H.count(),
                    H.uvs.data(), H.xy.data(), H.verts, H.flag_ptr(), &kDepthOn, H.xyz.data(), 0, 0,
                    false, false);
    std::vector<float> back(kAtlas * kAtlas * 4);
    UVProjectUnwrap(back.data(), kAtlas, kAtlas, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(),
                    H.uvs.data(), H.xy.data(), H.verts, H.flag_ptr());
    // Visible texels: facing the camera and not hidden (falloff weight 1 with
    // no boundary ramp) whose plate neighbourhood is fully covered.
    UVFalloffStatic table;
    UVBuildFalloffStatic(table, kAtlas, kAtlas, H.tris.data(), H.count(), H.uvs.data(), H.rest.data(), H.verts);
    ASSERT_TRUE(table.built);
    std::vector<float> weight(kAtlas * kAtlas);
    UVBuildFalloffAtlas(weight.data(), table, H.tris.data(), H.count(), H.uvs.data(), H.xy.data(),
                        H.xyz.data(), H.verts, H.flag_ptr(), kPlateW, kPlateH, 0.0f, 0.0f, 0.4f, -1.0f);
    // Where each texel lands on the plate: unwrap an image of pixel positions.
    std::vector<float> coords(kPlateW * kPlateH * 4), where(kAtlas * kAtlas * 4);
    for (int y = 0; y < kPlateH; ++y)
        for (int x = 0; x < kPlateW; ++x) {
            float* q = &coords[(y * kPlateW + x) * 4];
            q[0] = 1.0f;
            q[1] = x + 0.5f;
            q[2] = y + 0.5f;
        }
    UVProjectUnwrap(where.data(), kAtlas, kAtlas, coords.data(), kPlateW, kPlateH, H.tris.data(), H.count(),
                    H.uvs.data(), H.xy.data(), H.verts, H.flag_ptr());
    int checked = 0;
    double worst = 0;
    for (int y = 0; y < kAtlas; ++y)
        for (int x = 0; x < kAtlas; ++x) {
            const size_t i = static_cast<size_t>(y) * kAtlas + x;
            if (weight[i] < 0.999f || where[i * 4] < 0.5f) continue;
            const int px = static_cast<int>(where[i * 4 + 1]), py = static_cast<int>(where[i * 4 + 2]);
            bool solid = px >= 2 && py >= 2 && px < kPlateW - 2 && py < kPlateH - 2;
            for (int dy = -2; solid && dy <= 2; ++dy)
                for (int dx = -2; solid && dx <= 2; ++dx)
                    solid = plate[((py + dy) * kPlateW + px + dx) * 4] > 0.999f;
            if (!solid) continue;
            ++checked;
            for (int c = 1; c < 4; ++c) worst = std::max(worst, double(std::fabs(back[i * 4 + c] - atlas[i * 4 + c])));
        }
    EXPECT_GT(checked, 2000);
    EXPECT_LT(worst, 0.01);
}

TEST(UvHead, UnwrappedPlateRewrapsToThePlateInsideTheMatte) {
    REQUIRE_HEAD();
    const auto plate = known_plate();
    std::vector<float> atlas(kAtlas * kAtlas * 4);
    UVProjectUnwrap(atlas.data(), kAtlas, kAtlas, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(),
                    H.uvs.data(), H.xy.data(), H.verts, H.flag_ptr());
    UVPadAtlasIslands(atlas.data(), kAtlas, kAtlas);
    std::vector<float> out(kPlateW * kPlateH * 4, 0.0f);
    UVProjectRewrap(out.data(), kPlateW, kPlateH, atlas.data(), kAtlas, kAtlas, H.tris.data(), H.count(),
                    H.uvs.data(), H.xy.data(), H.verts, H.flag_ptr(), &kDepthOn, H.xyz.data(), 0, 0, false,
                    false);
    int inside = 0;
    double worst = 0, sum = 0;
    for (int i = 0; i < kPlateW * kPlateH; ++i) {
        if (out[i * 4] < 0.999f) continue;  // matte below 1: edges and gaps
        ++inside;
        for (int c = 1; c < 4; ++c) {
            const double d = std::fabs(out[i * 4 + c] - plate[i * 4 + c]);
            worst = std::max(worst, d);
            sum += d;
        }
    }
    EXPECT_GT(inside, 4000);
    EXPECT_LT(sum / (3.0 * inside), 0.01);
    EXPECT_LT(worst, 0.15);
}

TEST(UvHead, HalfAtlasAgreesWithTheFullUnwrapInside) {
    REQUIRE_HEAD();
    const auto plate = known_plate();
    auto map = kx2::half_atlas_map(kAtlas, kAtlas, H.tris, H.uvs, H.verts);
    std::vector<float> half(kAtlas * kAtlas * 4), full(kAtlas * kAtlas * 4);
    kx2::render_half_atlas(*map, plate.data(), kPlateW, kPlateH, H.xy.data(), half.data());
    UVProjectUnwrap(full.data(), kAtlas, kAtlas, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(),
                    H.uvs.data(), H.xy.data(), H.verts, H.flag_ptr());
    double sum = 0;
    int n = 0;
    for (int i = 0; i < kAtlas * kAtlas; ++i) {
        if (full[i * 4] < 0.5f) continue;
        ++n;
        for (int c = 1; c < 4; ++c) sum += std::fabs(half[i * 4 + c] - full[i * 4 + c]);
    }
    ASSERT_GT(n, 10000);
    EXPECT_LT(sum / (3.0 * n), 0.02);
}

TEST(UvHead, GpuJobsMatchTheCpuKernels) {
    REQUIRE_HEAD();
    {
        std::lock_guard<std::mutex> lk(g_kx2_vulkan_uv_mtx);
        if (!kx2_vulkan_ready_locked()) GTEST_SKIP() << "no Vulkan device could be created";
    }
    const auto plate = known_plate();
    std::vector<float> cpu(kAtlas * kAtlas * 4), gpu(kAtlas * kAtlas * 4, 0.0f);
    UVProjectUnwrap(cpu.data(), kAtlas, kAtlas, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(),
                    H.uvs.data(), H.xy.data(), H.verts, H.flag_ptr());
    ASSERT_TRUE(kx2_run_uv_unwrap_gpu(plate, kPlateW, kPlateH, gpu, kAtlas, kAtlas, H.tris.data(), H.count(),
                                      H.uvs, H.xy, H.verts, nullptr, false));
    // Footprints of the head's UV layout do not overlap, so the unwrap is
    // order-free: the two agree up to float rounding.
    int differ = 0;
    for (size_t i = 0; i < cpu.size(); ++i)
        if (std::fabs(cpu[i] - gpu[i]) > 1e-3f) ++differ;
    EXPECT_EQ(differ, 0);

    const auto atlas = known_atlas();
    std::vector<float> rc(kPlateW * kPlateH * 4, 0.0f), rg(kPlateW * kPlateH * 4, 0.0f);
    UVProjectRewrap(rc.data(), kPlateW, kPlateH, atlas.data(), kAtlas, kAtlas, H.tris.data(), H.count(),
                    H.uvs.data(), H.xy.data(), H.verts, H.flag_ptr(), &kDepthOn, H.xyz.data(), 1.5f, 0.5f,
                    false, false);
    ASSERT_TRUE(kx2_run_uv_rewrap_gpu(rg, kPlateW, kPlateH, atlas, kAtlas, kAtlas, H.tris.data(), H.count(),
                                      H.uvs, H.xy, H.xyz.data(), H.verts, 1.5f, 0.5f, false, false, nullptr,
                                      nullptr, nullptr, nullptr));
    // Depth ties between neighbouring triangles may pick either, whose
    // colours agree to interpolation error.
    int far_off = 0;
    for (size_t i = 0; i < rc.size(); ++i)
        if (std::fabs(rc[i] - rg[i]) > 0.01f) ++far_off;
    EXPECT_LE(far_off, 20);
}

// Rows rewrapped on several threads come out byte for byte as on one: each
// pixel meets the head's triangles in the same order either way.
TEST(UvHead, RewrapOnManyThreadsMatchesOneThread) {
    REQUIRE_HEAD();
    const auto atlas = known_atlas();
    std::vector<float> one(kPlateW * kPlateH * 4, 0.0f), many(one.size(), 0.0f);
    for (unsigned threads : {1u, 0u}) {
        hostweave::SetParallelRangeLimit(threads);
        UVProjectRewrap(threads == 1 ? one.data() : many.data(), kPlateW, kPlateH, atlas.data(), kAtlas, kAtlas,
                        H.tris.data(), H.count(), H.uvs.data(), H.xy.data(), H.verts, H.flag_ptr(), &kDepthOn,
                        H.xyz.data(), 1.5f, 0.5f, false, false);
    }
    hostweave::SetParallelRangeLimit(0);
    int covered = 0;
    for (int i = 0; i < kPlateW * kPlateH; ++i) covered += one[4 * i] > 0.f;
    EXPECT_GT(covered, 1000);
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0);
}

// The binned kernels against the one-pass reference, byte for byte: the same
// head at its own size and three times larger (triangles over many bands),
// content-weighted and plain taps, with and without the edge shaping, an
// atlas with empty holes, and one vertex switched off.
TEST(UvHead, BinnedKernelsMatchTheOnePassReference) {
    REQUIRE_HEAD();
    auto atlas = known_atlas();
    for (int y = 0; y < kAtlas; ++y)
        for (int x = 0; x < kAtlas; ++x)
            if ((x / 9 + y / 13) % 5 == 0) atlas[(y * kAtlas + x) * 4] = 0.0f;
    const auto plate0 = known_plate();
    struct Case {
        int scale;
        bool replace, premul, depth;
        float soften, choke;
    };
    const Case cases[] = {{1, false, false, true, 0, 0},  {1, true, false, true, 0, 0},
                          {1, false, true, true, 1.5f, 0.5f}, {1, true, false, false, 0, 0},
                          {3, false, false, true, 0, 0},  {3, true, true, true, 0, 0},
                          {3, true, false, true, 2.0f, 0}, {3, false, false, false, 0, 1.0f}};
    for (const Case& k : cases) {
        const int w = kPlateW * k.scale, h = kPlateH * k.scale;
        std::vector<float> xy = H.xy;
        for (float& v : xy) v *= static_cast<float>(k.scale);
        std::vector<uint8_t> flags = H.flags;
        flags[H.tris[3 * 100]] = 0;
        const bool* fp = reinterpret_cast<const bool*>(flags.data());
        std::vector<float> fast(static_cast<size_t>(w) * h * 4, 0.25f), ref(fast);
        UVProjectRewrap(fast.data(), w, h, atlas.data(), kAtlas, kAtlas, H.tris.data(), H.count(), H.uvs.data(),
                        xy.data(), H.verts, fp, k.depth ? &kDepthOn : nullptr, H.xyz.data(), k.soften, k.choke,
                        k.premul, k.replace);
        uvref::rewrap(ref.data(), w, h, atlas.data(), kAtlas, kAtlas, H.tris.data(), H.count(), H.uvs.data(),
                      xy.data(), H.verts, fp, k.depth ? &kDepthOn : nullptr, H.xyz.data(), k.soften, k.choke,
                      k.premul, k.replace);
        EXPECT_EQ(std::memcmp(fast.data(), ref.data(), fast.size() * sizeof(float)), 0)
            << "rewrap scale " << k.scale << " replace " << k.replace << " soften " << k.soften;

        std::vector<float> plate(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                std::memcpy(&plate[(static_cast<size_t>(y) * w + x) * 4],
                            &plate0[((y / k.scale) * kPlateW + x / k.scale) * 4], 4 * sizeof(float));
        const int aw = kAtlas * k.scale, ah = kAtlas * k.scale - 7;
        std::vector<float> ua(static_cast<size_t>(aw) * ah * 4, 0.5f), ub(ua.size(), -1.0f);
        UVProjectUnwrap(ua.data(), aw, ah, plate.data(), w, h, H.tris.data(), H.count(), H.uvs.data(), xy.data(),
                        H.verts, fp);
        uvref::unwrap(ub.data(), aw, ah, plate.data(), w, h, H.tris.data(), H.count(), H.uvs.data(), xy.data(),
                      H.verts, fp);
        EXPECT_EQ(std::memcmp(ua.data(), ub.data(), ua.size() * sizeof(float)), 0) << "unwrap scale " << k.scale;
        UVPadAtlasIslands(ua.data(), aw, ah);
        uvref::pad_islands(ub.data(), aw, ah);
        EXPECT_EQ(std::memcmp(ua.data(), ub.data(), ua.size() * sizeof(float)), 0) << "padding scale " << k.scale;
    }
}

// Edges through sub-sample positions, slivers and a corner far off the
// image: the binned rewrap still agrees with the one-pass one byte for byte.
TEST(UvHead, BinnedRewrapMatchesTheReferenceOnAwkwardTriangles) {
    uvtest::Mesh m = uvtest::grid(8, 3.125f, 2.375f, 35.125f, 34.375f);
    uvtest::tilt(m);
    const int base = m.verts();
    m.add_vertex(10.125f, 5.375f, 0.5f);
    m.add_vertex(30.875f, 5.5f, 0.5f);
    m.add_vertex(20.0f, 5.3751f, 0.5f);  // a sliver along row 5
    m.add_vertex(-5000.0f, 20.0f, 0.7f);
    m.add_vertex(12.0f, 40.0f, 0.7f);
    m.add_tri(base, base + 1, base + 2, 0.1f, 0.1f, 0.9f, 0.1f, 0.5f, 0.2f);
    m.add_tri(base + 3, base + 4, base, 0.2f, 0.8f, 0.4f, 0.3f, 0.1f, 0.1f);
    m.add_tri(base + 2, base + 1, base + 4, 0.5f, 0.5f, 0.9f, 0.9f, 0.3f, 0.6f);
    const int aw = 37, ah = 29;
    auto atlas = uvtest::affine_image(aw, ah);
    for (int i = 0; i < aw * ah; i += 3) atlas[4 * i] = 0.0f;
    for (const bool replace : {false, true})
        for (const bool depth : {false, true}) {
            const int w = 45, h = 43;
            std::vector<float> fast(static_cast<size_t>(w) * h * 4, 0.25f), ref(fast);
            UVProjectRewrap(fast.data(), w, h, atlas.data(), aw, ah, m.tris.data(), m.count(), m.uvs.data(),
                            m.xy.data(), m.verts(), m.flag_ptr(), depth ? &kDepthOn : nullptr, m.xyz.data(), 0, 0,
                            false, replace);
            uvref::rewrap(ref.data(), w, h, atlas.data(), aw, ah, m.tris.data(), m.count(), m.uvs.data(),
                          m.xy.data(), m.verts(), m.flag_ptr(), depth ? &kDepthOn : nullptr, m.xyz.data(), 0, 0,
                          false, replace);
            EXPECT_EQ(std::memcmp(fast.data(), ref.data(), fast.size() * sizeof(float)), 0)
                << "replace " << replace << " depth " << depth;
        }
}

namespace {

// The head moved across the plate: by (dx, dy) pixels and scaled about the
// plate's centre.
std::vector<float> moved(const std::vector<float>& xy, float dx, float dy, float scale) {
    std::vector<float> out(xy.size());
    for (size_t i = 0; i < xy.size(); i += 2) {
        out[i] = (xy[i] - kPlateW / 2.0f) * scale + kPlateW / 2.0f + dx;
        out[i + 1] = (xy[i + 1] - kPlateH / 2.0f) * scale + kPlateH / 2.0f + dy;
    }
    return out;
}

struct Placement {
    const char* name;
    float dx, dy, scale;
};

// Whole on the plate, cut by the left and by the bottom edge, and larger
// than the plate.
const Placement kPlacements[] = {{"centred", 0, 0, 1},
                                 {"cut left", -70, 0, 1},
                                 {"cut bottom", 10, 60, 1.2f},
                                 {"over the plate", 0, 0, 2.5f}};

}  // namespace

// The texels a planned rewrap marks as read are all it reads: an atlas whose
// other texels hold NaN rewraps to the same bytes as the intact one, and as
// UVProjectRewrap. The head's atlas reaches the atlas border (its seam
// column), and the head is placed whole, cut by the plate's edges and
// larger than the plate; the atlas is the plate's size and smaller.
TEST(UvHead, PlannedRewrapReadsOnlyTheTexelsItMarks) {
    REQUIRE_HEAD();
    for (const int aw : {kAtlas, 97}) {
        const int ah = aw == kAtlas ? kAtlas : 61;
        std::vector<float> atlas(static_cast<size_t>(aw) * ah * 4);
        for (int y = 0; y < ah; ++y)
            for (int x = 0; x < aw; ++x)
                atlas_value((x + 0.5f) * kAtlas / aw, (y + 0.5f) * kAtlas / ah, &atlas[(static_cast<size_t>(y) * aw + x) * 4]);
        for (const Placement& at : kPlacements) {
            for (const float soften : {0.0f, 1.5f}) {
                SCOPED_TRACE(testing::Message() << at.name << " atlas " << aw << " soften " << soften);
                const std::vector<float> xy = moved(H.xy, at.dx, at.dy, at.scale);
                kx2::uvr::RewrapPlan plan;
                ASSERT_TRUE(kx2::uvr::plan_rewrap(plan, kPlateW, kPlateH, nullptr, aw, ah, H.tris.data(), H.count(),
                                                  H.uvs.data(), xy.data(), H.verts, H.flag_ptr(), &kDepthOn,
                                                  H.xyz.data(), soften, 0.0f, true));
                kx2::uvr::mark_rewrap_reads(plan);
                ASSERT_EQ(plan.texels.size(), static_cast<size_t>(aw) * ah);
                std::vector<float> poisoned = atlas;
                size_t read = 0, beside = 0;
                for (size_t i = 0; i < plan.texels.size(); ++i) {
                    read += plan.texels[i] >= kx2::uvr::kTexelRead;
                    beside += plan.texels[i] >= kx2::uvr::kTexelBeside;
                    if (plan.texels[i] < kx2::uvr::kTexelRead)
                        for (int c = 0; c < 4; ++c) poisoned[4 * i + c] = NAN;
                }
                EXPECT_GT(read, 0u);
                EXPECT_LT(read, plan.texels.size());
                EXPECT_GT(beside, read);
                std::vector<float> planned(static_cast<size_t>(kPlateW) * kPlateH * 4, 0.25f), whole(planned);
                kx2::uvr::finish_rewrap(plan, planned.data(), poisoned.data(), false);
                UVProjectRewrap(whole.data(), kPlateW, kPlateH, atlas.data(), aw, ah, H.tris.data(), H.count(),
                                H.uvs.data(), xy.data(), H.verts, H.flag_ptr(), &kDepthOn, H.xyz.data(), soften, 0.0f,
                                false, true);
                int drawn = 0;
                for (size_t i = 0; i < whole.size(); i += 4) drawn += whole[i + 1] != 0.25f;
                EXPECT_GT(drawn, 500);
                EXPECT_EQ(std::memcmp(planned.data(), whole.data(), whole.size() * sizeof(float)), 0);
            }
        }
    }
}

// The unwrap, the padding and the falloff atlas over marked texels alone
// give there the bytes of the whole atlas, for the marks of a planned rewrap
// (the unwrap over the texels beside the read ones, the rest over the read
// ones), scattered marks, none and every texel. (The padding of a texel
// reads its neighbours, so every read texel's neighbours are marked at
// least beside.)
TEST(UvHead, TexelLimitedAtlasPassesMatchTheWholeAtlas) {
    REQUIRE_HEAD();
    const auto plate = known_plate();
    const int aw = kAtlas, ah = kAtlas - 5;
    UVFalloffStatic table;
    UVBuildFalloffStatic(table, aw, ah, H.tris.data(), H.count(), H.uvs.data(), H.rest.data(), H.verts);
    ASSERT_TRUE(table.built);
    const size_t n = static_cast<size_t>(aw) * ah;
    for (const Placement& at : kPlacements) {
        const std::vector<float> xy = moved(H.xy, at.dx, at.dy, at.scale);
        kx2::uvr::RewrapPlan plan;
        kx2::uvr::plan_rewrap(plan, kPlateW, kPlateH, nullptr, aw, ah, H.tris.data(), H.count(), H.uvs.data(),
                              xy.data(), H.verts, H.flag_ptr(), &kDepthOn, H.xyz.data(), 0.0f, 0.0f, true);
        kx2::uvr::mark_rewrap_reads(plan);
        // Scattered read texels, each with the texels around it marked as
        // beside (as the padding needs them unwrapped).
        std::vector<uint8_t> scattered(n, 0);
        for (int y = 0; y < ah; ++y)
            for (int x = 0; x < aw; ++x) {
                if ((static_cast<uint32_t>(y * aw + x) * 2654435761u >> 7) % 5 != 0) continue;
                for (int j = std::max(0, y - 1); j <= std::min(ah - 1, y + 1); ++j)
                    for (int i = std::max(0, x - 1); i <= std::min(aw - 1, x + 1); ++i)
                        scattered[static_cast<size_t>(j) * aw + i] =
                            std::max<uint8_t>(scattered[static_cast<size_t>(j) * aw + i], kx2::uvr::kTexelBeside);
                scattered[static_cast<size_t>(y) * aw + x] = kx2::uvr::kTexelRead;
            }
        const std::pair<const char*, std::vector<uint8_t>> marks[] = {
            {"planned", plan.texels}, {"scattered", scattered}, {"none", std::vector<uint8_t>(n, 0)},
            {"all", std::vector<uint8_t>(n, kx2::uvr::kTexelRead)}};
        std::vector<float> whole(n * 4), fo_whole(n);
        UVProjectUnwrap(whole.data(), aw, ah, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(), H.uvs.data(),
                        xy.data(), H.verts, H.flag_ptr());
        UVPadAtlasIslands(whole.data(), aw, ah);
        UVBuildFalloffAtlas(fo_whole.data(), table, H.tris.data(), H.count(), H.uvs.data(), xy.data(), H.xyz.data(),
                            H.verts, H.flag_ptr(), kPlateW, kPlateH, 0.3f, 20.0f, 0.2f, -1.0f);
        for (const auto& mark : marks) {
            SCOPED_TRACE(testing::Message() << at.name << ", marks " << mark.first);
            const uint8_t* only = mark.second.data();
            std::vector<float> part(n * 4, -7.0f), fo_part(n, -7.0f);
            UVProjectUnwrapWhere(part.data(), aw, ah, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(),
                                 H.uvs.data(), xy.data(), H.verts, H.flag_ptr(), only, kx2::uvr::kTexelBeside);
            UVPadAtlasIslands(part.data(), aw, ah, only, kx2::uvr::kTexelRead);
            UVBuildFalloffAtlas(fo_part.data(), table, H.tris.data(), H.count(), H.uvs.data(), xy.data(),
                                H.xyz.data(), H.verts, H.flag_ptr(), kPlateW, kPlateH, 0.3f, 20.0f, 0.2f, -1.0f, only,
                                kx2::uvr::kTexelRead);
            size_t differ = 0, filled = 0, kept_clear = 0;
            for (size_t i = 0; i < n; ++i) {
                if (only[i] >= kx2::uvr::kTexelRead) {
                    differ += std::memcmp(&part[4 * i], &whole[4 * i], 4 * sizeof(float)) != 0;
                    differ += std::memcmp(&fo_part[i], &fo_whole[i], sizeof(float)) != 0;
                    filled += whole[4 * i] > 0.01f;
                } else if (only[i] == 0) {
                    kept_clear += part[4 * i] == 0.0f && fo_part[i] == 0.0f;
                }
            }
            EXPECT_EQ(differ, 0u);
            if (mark.first[0] == 'p' || mark.first[0] == 'a') {
                EXPECT_GT(filled, 1000u);
            }
            // Texels outside the marks are cleared like the whole passes clear
            // them, only never drawn (the padding leaves them alone).
            size_t unmarked = 0;
            for (size_t i = 0; i < n; ++i) unmarked += only[i] == 0;
            EXPECT_EQ(kept_clear, unmarked);
        }
    }
}

namespace {

// Hashes of the falloff atlas (256 x 251, falloff width 0.3, contrast 20,
// grazing 0.2, aperture -1) of the head at the four placements, as the
// one-pass build gave them.
const uint64_t kFalloffHashes[] = {14824935189323949429ull, 6256185879576183094ull, 5091189555085292625ull,
                                   13834743356643799376ull};

}  // namespace

// The falloff atlas of the head, whole and cut by the plate's edge, has the
// bytes its build has always given (hashes of the one-pass build's output).
TEST(UvHead, FalloffAtlasBytesAreKnown) {
    REQUIRE_HEAD();
    const int aw = kAtlas, ah = kAtlas - 5;
    UVFalloffStatic table;
    UVBuildFalloffStatic(table, aw, ah, H.tris.data(), H.count(), H.uvs.data(), H.rest.data(), H.verts);
    ASSERT_TRUE(table.built);
    const uint64_t* known = kFalloffHashes;
    for (size_t k = 0; k < 4; ++k) {
        const Placement& at = kPlacements[k];
        SCOPED_TRACE(at.name);
        const std::vector<float> xy = moved(H.xy, at.dx, at.dy, at.scale);
        std::vector<float> fo(static_cast<size_t>(aw) * ah, -1.0f);
        UVBuildFalloffAtlas(fo.data(), table, H.tris.data(), H.count(), H.uvs.data(), xy.data(), H.xyz.data(),
                            H.verts, H.flag_ptr(), kPlateW, kPlateH, 0.3f, 20.0f, 0.2f, -1.0f);
        size_t partly = 0;
        for (float v : fo) partly += v > 0.0f && v < 1.0f;
        EXPECT_GT(partly, 1000u);
        EXPECT_EQ(fnv1a(fo.data(), fo.size() * sizeof(float)), known[k]);
    }
}

namespace {

// Hashes of the falloff atlas (256 x 251) of the head at the four placements
// over a table of its settings (width, contrast, grazing, aperture), as the
// one-texel-at-a-time weights gave them.
struct FalloffSettings {
    float width, contrast, grazing, aperture;
};
const FalloffSettings kFalloffSettings[] = {{0.1f, 15.0f, 0.5f, 0.0f},  {0.0f, 0.0f, 0.0f, -1.0f},
                                            {1.0f, 100.0f, 1.0f, 0.05f}, {0.05f, 0.0f, 0.001f, 0.2f},
                                            {0.3f, 250.0f, 0.9f, -1.0f}};
const uint64_t kFalloffSettingHashes[5][4] = {
    {14989201484199314834ull, 7852455553478436130ull, 15337408608830211582ull, 8391136606676801525ull},
    {11160496441704766561ull, 7056110422824705540ull, 3564045962473411777ull, 8881625625516922437ull},
    {10103892613469338014ull, 4948530770281270657ull, 209016658519955818ull, 14556903382270234310ull},
    {12870959106052053018ull, 4983429361272437077ull, 2518118704680494058ull, 10433347313938381762ull},
    {1521470800183240419ull, 4433557473782725319ull, 2415875721994994812ull, 14575912044049529401ull}};

}  // namespace

// The falloff atlas keeps its bytes over the range of its settings (the
// defaults; no ramp, no grazing and no mouth falloff; the widest ramps at
// full contrast; a grazing limit of 0.001; contrast past its clamp), for the
// head whole, cut by the plate's edges and larger than it, on 1, 2, 3 and 8
// threads.
TEST(UvHead, FalloffAtlasBytesAreKnownOverItsSettings) {
    REQUIRE_HEAD();
    const int aw = kAtlas, ah = kAtlas - 5;
    UVFalloffStatic table;
    UVBuildFalloffStatic(table, aw, ah, H.tris.data(), H.count(), H.uvs.data(), H.rest.data(), H.verts);
    ASSERT_TRUE(table.built);
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        hostweave::SetParallelRangeLimit(threads);
        for (size_t s = 0; s < 5; ++s) {
            const FalloffSettings& f = kFalloffSettings[s];
            for (size_t k = 0; k < 4; ++k) {
                const Placement& at = kPlacements[k];
                SCOPED_TRACE(testing::Message() << "settings " << s << ", " << at.name << ", " << threads << " threads");
                const std::vector<float> xy = moved(H.xy, at.dx, at.dy, at.scale);
                std::vector<float> fo(static_cast<size_t>(aw) * ah, -1.0f);
                UVBuildFalloffAtlas(fo.data(), table, H.tris.data(), H.count(), H.uvs.data(), xy.data(), H.xyz.data(),
                                    H.verts, H.flag_ptr(), kPlateW, kPlateH, f.width, f.contrast, f.grazing, f.aperture);
                EXPECT_EQ(fnv1a(fo.data(), fo.size() * sizeof(float)), kFalloffSettingHashes[s][k]);
            }
        }
    }
    hostweave::SetParallelRangeLimit(0);
}

// The falloff atlas keeps those bytes on 1, 2, 3 and 8 threads, and when
// its pooled plate depth plane comes back holding depths in front of every
// surface: the depth starts far only over the mesh's reach, and no plate
// point outside that is read.
TEST(UvHead, FalloffAtlasBytesOnAnyThreadCountOverAStaleDepthPlane) {
    REQUIRE_HEAD();
    const int aw = kAtlas, ah = kAtlas - 5;
    UVFalloffStatic table;
    UVBuildFalloffStatic(table, aw, ah, H.tris.data(), H.count(), H.uvs.data(), H.rest.data(), H.verts);
    ASSERT_TRUE(table.built);
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        hostweave::SetParallelRangeLimit(threads);
        for (size_t k = 0; k < 4; ++k) {
            const Placement& at = kPlacements[k];
            SCOPED_TRACE(testing::Message() << at.name << ", " << threads << " threads");
            const std::vector<float> xy = moved(H.xy, at.dx, at.dy, at.scale);
            hostweave::filters_detail::ReleaseScratchPool();
            {
                hostweave::filters_detail::ScratchFloats stale(static_cast<size_t>(kPlateW) * kPlateH);
                std::fill(stale.vec().begin(), stale.vec().end(), -1e30f);
            }
            std::vector<float> fo(static_cast<size_t>(aw) * ah, -1.0f);
            UVBuildFalloffAtlas(fo.data(), table, H.tris.data(), H.count(), H.uvs.data(), xy.data(), H.xyz.data(),
                                H.verts, H.flag_ptr(), kPlateW, kPlateH, 0.3f, 20.0f, 0.2f, -1.0f);
            EXPECT_EQ(fnv1a(fo.data(), fo.size() * sizeof(float)), kFalloffHashes[k]);
        }
    }
    hostweave::SetParallelRangeLimit(0);
}

// The rewrap draws each band's triangles nearest first; its bytes stay
// those of the one-pass reference, which draws them in mesh order, for the
// head whole, cut by the plate's edges and larger than the plate, on 1, 2,
// 3 and 8 threads, planned or not, with plain and content-only taps.
TEST(UvHead, NearestFirstRewrapMatchesTheOnePassReference) {
    REQUIRE_HEAD();
    auto atlas = known_atlas();
    for (int y = 0; y < kAtlas; ++y)
        for (int x = 0; x < kAtlas; ++x)
            if ((x / 7 + y / 11) % 6 == 0) atlas[(static_cast<size_t>(y) * kAtlas + x) * 4] = 0.0f;
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        hostweave::SetParallelRangeLimit(threads);
        for (const Placement& at : kPlacements)
            for (const bool replace : {false, true}) {
                SCOPED_TRACE(testing::Message() << at.name << ", " << threads << " threads, replace " << replace);
                const std::vector<float> xy = moved(H.xy, at.dx, at.dy, at.scale);
                std::vector<float> fast(static_cast<size_t>(kPlateW) * kPlateH * 4, 0.25f), ref(fast), planned(fast);
                UVProjectRewrap(fast.data(), kPlateW, kPlateH, atlas.data(), kAtlas, kAtlas, H.tris.data(), H.count(),
                                H.uvs.data(), xy.data(), H.verts, H.flag_ptr(), &kDepthOn, H.xyz.data(), 0.0f, 0.0f,
                                false, replace);
                uvref::rewrap(ref.data(), kPlateW, kPlateH, atlas.data(), kAtlas, kAtlas, H.tris.data(), H.count(),
                              H.uvs.data(), xy.data(), H.verts, H.flag_ptr(), &kDepthOn, H.xyz.data(), 0.0f, 0.0f,
                              false, replace);
                int drawn = 0;
                for (size_t i = 0; i < ref.size(); i += 4) drawn += ref[i + 1] != 0.25f;
                EXPECT_GT(drawn, 500);
                EXPECT_EQ(std::memcmp(fast.data(), ref.data(), ref.size() * sizeof(float)), 0);
                if (!replace) continue;
                kx2::uvr::RewrapPlan plan;
                ASSERT_TRUE(kx2::uvr::plan_rewrap(plan, kPlateW, kPlateH, nullptr, kAtlas, kAtlas, H.tris.data(),
                                                  H.count(), H.uvs.data(), xy.data(), H.verts, H.flag_ptr(),
                                                  &kDepthOn, H.xyz.data(), 0.0f, 0.0f, true));
                kx2::uvr::finish_rewrap(plan, planned.data(), atlas.data(), false);
                EXPECT_EQ(std::memcmp(planned.data(), ref.data(), ref.size() * sizeof(float)), 0);
            }
    }
    hostweave::SetParallelRangeLimit(0);
}

// The stage's texel-limited unwrap and falloff may leave the texels it
// never reads as they were: the marked ones get the whole passes' bytes,
// the unmarked ones are never drawn (cleared where they lie between marked
// texels of their row, else keeping what the planes held), on 1, 2, 3 and
// 8 threads.
TEST(UvHead, TexelLimitedPassesCanLeaveUnmarkedTexelsAlone) {
    REQUIRE_HEAD();
    const auto plate = known_plate();
    const int aw = kAtlas, ah = kAtlas - 5;
    UVFalloffStatic table;
    UVBuildFalloffStatic(table, aw, ah, H.tris.data(), H.count(), H.uvs.data(), H.rest.data(), H.verts);
    ASSERT_TRUE(table.built);
    const size_t n = static_cast<size_t>(aw) * ah;
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        hostweave::SetParallelRangeLimit(threads);
        for (const Placement& at : kPlacements) {
            SCOPED_TRACE(testing::Message() << at.name << ", " << threads << " threads");
            const std::vector<float> xy = moved(H.xy, at.dx, at.dy, at.scale);
            kx2::uvr::RewrapPlan plan;
            kx2::uvr::plan_rewrap(plan, kPlateW, kPlateH, nullptr, aw, ah, H.tris.data(), H.count(), H.uvs.data(),
                                  xy.data(), H.verts, H.flag_ptr(), &kDepthOn, H.xyz.data(), 0.0f, 0.0f, true);
            kx2::uvr::mark_rewrap_reads(plan);
            const uint8_t* only = plan.texels.data();
            std::vector<float> whole(n * 4), fo_whole(n);
            UVProjectUnwrap(whole.data(), aw, ah, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(),
                            H.uvs.data(), xy.data(), H.verts, H.flag_ptr());
            UVPadAtlasIslands(whole.data(), aw, ah);
            UVBuildFalloffAtlas(fo_whole.data(), table, H.tris.data(), H.count(), H.uvs.data(), xy.data(),
                                H.xyz.data(), H.verts, H.flag_ptr(), kPlateW, kPlateH, 0.3f, 20.0f, 0.2f, -1.0f);
            std::vector<float> part(n * 4, -7.0f), fo_part(n, -7.0f);
            UVProjectUnwrapWhere(part.data(), aw, ah, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(),
                                 H.uvs.data(), xy.data(), H.verts, H.flag_ptr(), only, kx2::uvr::kTexelBeside, false);
            UVPadAtlasIslands(part.data(), aw, ah, only, kx2::uvr::kTexelRead);
            UVBuildFalloffAtlas(fo_part.data(), table, H.tris.data(), H.count(), H.uvs.data(), xy.data(),
                                H.xyz.data(), H.verts, H.flag_ptr(), kPlateW, kPlateH, 0.3f, 20.0f, 0.2f, -1.0f, only,
                                kx2::uvr::kTexelRead, false);
            size_t differ = 0, read = 0, filled = 0, kept = 0, undrawn = 0, unmarked = 0;
            for (size_t i = 0; i < n; ++i) {
                if (only[i] >= kx2::uvr::kTexelRead) {
                    ++read;
                    differ += std::memcmp(&part[4 * i], &whole[4 * i], 4 * sizeof(float)) != 0;
                    differ += std::memcmp(&fo_part[i], &fo_whole[i], sizeof(float)) != 0;
                    filled += whole[4 * i] > 0.01f;
                } else if (only[i] == 0) {
                    ++unmarked;
                    kept += part[4 * i] == -7.0f && fo_part[i] == -7.0f;
                    undrawn += (part[4 * i] == -7.0f || part[4 * i] == 0.0f) &&
                               (fo_part[i] == -7.0f || fo_part[i] == 0.0f);
                }
            }
            EXPECT_GT(filled, 1000u);
            EXPECT_GT(unmarked, 0u);
            EXPECT_EQ(differ, 0u) << "of " << read << " read texels";
            EXPECT_EQ(undrawn, unmarked);
            EXPECT_GT(kept, unmarked / 2);
        }
    }
    hostweave::SetParallelRangeLimit(0);
}

// The unwrap, eight texels of a row at a time, against the one-pass
// reference byte for byte: the plate of the head whole, cut by the plate's
// edges and larger than it, into an atlas of odd size, on 1, 2, 3 and 8
// threads; over marked texels only, the marked ones get the reference's
// bytes.
TEST(UvHead, UnwrapMatchesTheOnePassReferenceWhereverTheHeadLies) {
    REQUIRE_HEAD();
    const auto plate = known_plate();
    const int aw = kAtlas - 3, ah = kAtlas - 7;
    std::vector<uint8_t> marks(static_cast<size_t>(aw) * ah);
    for (size_t i = 0; i < marks.size(); ++i) marks[i] = ((i * 2654435761u) >> 27) < 20 ? 2 : 0;
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        hostweave::SetParallelRangeLimit(threads);
        for (const Placement& at : kPlacements) {
            SCOPED_TRACE(testing::Message() << at.name << ", " << threads << " threads");
            const std::vector<float> xy = moved(H.xy, at.dx, at.dy, at.scale);
            std::vector<float> fast(static_cast<size_t>(aw) * ah * 4, 0.5f), ref(fast.size(), -1.0f);
            UVProjectUnwrap(fast.data(), aw, ah, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(),
                            H.uvs.data(), xy.data(), H.verts, H.flag_ptr());
            uvref::unwrap(ref.data(), aw, ah, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(), H.uvs.data(),
                          xy.data(), H.verts, H.flag_ptr());
            size_t drawn = 0;
            for (size_t i = 0; i < ref.size(); i += 4) drawn += ref[i] != 0.0f;
            EXPECT_GT(drawn, 2000u);
            EXPECT_EQ(std::memcmp(fast.data(), ref.data(), ref.size() * sizeof(float)), 0);
            std::vector<float> some(fast.size(), 0.5f);
            UVProjectUnwrapWhere(some.data(), aw, ah, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(),
                                 H.uvs.data(), xy.data(), H.verts, H.flag_ptr(), marks.data(), 2, false);
            size_t differ = 0;
            for (size_t i = 0; i < marks.size(); ++i)
                if (marks[i] == 2) differ += std::memcmp(&some[4 * i], &ref[4 * i], 4 * sizeof(float)) != 0;
            EXPECT_EQ(differ, 0u);
        }
    }
    hostweave::SetParallelRangeLimit(0);
}

namespace {

struct SpanTri {
    float x0, y0, x1, y1, x2, y2;
};

// Slivers, tiny and large triangles, edges through pixel corners,
// sub-samples and centres, and corners far off the frame, either winding,
// then 300 at random over a 46 x 45 frame.
std::vector<SpanTri> span_triangles() {
    std::vector<SpanTri> tris = {{2.0f, 2.0f, 30.0f, 2.0f, 2.0f, 30.0f},        {2.0f, 2.0f, 2.0f, 30.0f, 30.0f, 2.0f},
                                 {0.5f, 0.5f, 40.25f, 3.0f, 7.75f, 39.5f},       {10.0f, 5.0f, 30.0f, 5.0001f, 20.0f, 5.0002f},
                                 {-5000.0f, 20.0f, 12.0f, 40.0f, 10.125f, 5.375f}, {3.0f, 3.0f, 5.0f, 3.0f, 3.0f, 5.0f},
                                 {1.0f, 1.0f, 45.0f, 44.0f, 2.0f, 44.0f},        {20.0f, 0.0f, 44.0f, 22.0f, 0.0f, 22.0f},
                                 {7.125f, 7.875f, 8.875f, 7.125f, 8.0f, 8.875f},  {11.9f, 3.1f, 12.1f, 3.1f, 12.0f, 3.3f},
                                 // Edges through pixel corners, sub-samples and centres at slopes.
                                 {0.125f, 0.125f, 40.125f, 20.125f, 0.125f, 40.125f}, {3.5f, 0.5f, 43.5f, 40.5f, 3.5f, 40.5f},
                                 {0.0f, 0.0f, 44.0f, 11.0f, 11.0f, 44.0f},       {44.0f, 0.0f, 0.0f, 11.0f, 33.0f, 44.0f},
                                 {1.375f, 2.625f, 41.625f, 12.375f, 9.875f, 42.125f}};
    uint32_t seed = 12345u;
    auto rnd = [&]() {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f * 48.0f - 2.0f;
    };
    for (int k = 0; k < 300; ++k) tris.push_back({rnd(), rnd(), rnd(), rnd(), rnd(), rnd()});
    return tris;
}

}  // namespace

// The rasterisers visit the columns of a row that their points may reach:
// every pixel one of whose 4 x 4 sub-samples or whose four corners pass the
// rewrap's float test (each weight at least 0) lies in the row's span for
// the sub-samples, and every pixel whose centre passes the unwrap's and the
// falloff's test (each weight at least the edge tolerance) in its span for
// the centre; both spans are narrower than the whole pixel's.
TEST(UvHead, RowSpansKeepEveryPixelWhosePointsTestInside) {
    const std::vector<SpanTri> tris = span_triangles();
    const int w = 46, h = 45;
    const float kOff[4] = {0.125f, 0.375f, 0.625f, 0.875f};
    size_t sampled = 0, centred = 0, dropped_samples = 0, dropped_centres = 0;
    for (size_t t = 0; t < tris.size(); ++t) {
        const SpanTri& T = tris[t];
        const float F = (T.x1 - T.x0) * (T.y2 - T.y0) - (T.y1 - T.y0) * (T.x2 - T.x0);
        if (!(std::fabs(F) >= 1e-6f)) continue;
        kx2::uvr::Box b;
        if (!kx2::uvr::clamp_box(T.x0, T.x1, T.x2, T.y0, T.y1, T.y2, w, h, true, b)) continue;
        const kx2::uvr::RowSpan span = kx2::uvr::row_span_setup(T.x0, T.y0, T.x1, T.y1, T.x2, T.y2, F, b);
        const kx2::uvr::RowSpan tolerant =
            kx2::uvr::row_span_setup(T.x0, T.y0, T.x1, T.y1, T.x2, T.y2, F, b, kx2::uvr::kEdgeTolerance);
        auto passes = [&](float px, float py, float bound) {
            const float w0 = ((T.y2 - py) * (T.x1 - px) - (T.y1 - py) * (T.x2 - px)) / F;
            const float w1 = ((T.y0 - py) * (T.x2 - px) - (T.y2 - py) * (T.x0 - px)) / F;
            const float w2 = 1.0f - w0 - w1;
            return w0 >= bound && w1 >= bound && w2 >= bound;
        };
        for (int r = b.y0; r <= b.y1; ++r) {
            int a0 = b.x0, a1 = b.x1, s0 = b.x0, s1 = b.x1, t0 = b.x0, t1 = b.x1, c0 = b.x0, c1 = b.x1;
            kx2::uvr::row_span(span, r, a0, a1);
            kx2::uvr::row_span(span, r, s0, s1, kx2::uvr::kSubSamples);
            kx2::uvr::row_span(tolerant, r, t0, t1);
            kx2::uvr::row_span(tolerant, r, c0, c1, kx2::uvr::kPixelCentre);
            for (int c = b.x0; c <= b.x1; ++c) {
                const float fc = static_cast<float>(c), fr = static_cast<float>(r);
                bool hit = passes(fc, fr, 0.0f) && passes(fc + 1.0f, fr, 0.0f) && passes(fc, fr + 1.0f, 0.0f) &&
                           passes(fc + 1.0f, fr + 1.0f, 0.0f);
                for (int k = 0; k < 16 && !hit; ++k) hit = passes(fc + kOff[k & 3], fr + kOff[k >> 2], 0.0f);
                if (hit) {
                    ++sampled;
                    EXPECT_TRUE(c >= s0 && c <= s1) << "samples: triangle " << t << " row " << r << " column " << c;
                }
                if (passes(fc + 0.5f, fr + 0.5f, kx2::uvr::kEdgeTolerance)) {
                    ++centred;
                    EXPECT_TRUE(c >= c0 && c <= c1) << "centre: triangle " << t << " row " << r << " column " << c;
                }
                dropped_samples += c >= a0 && c <= a1 && !(c >= s0 && c <= s1);
                dropped_centres += c >= t0 && c <= t1 && !(c >= c0 && c <= c1);
                EXPECT_FALSE((c >= s0 && c <= s1) && !(c >= a0 && c <= a1));
                EXPECT_FALSE((c >= c0 && c <= c1) && !(c >= t0 && c <= t1));
            }
        }
    }
    EXPECT_GT(sampled, 20000u);
    EXPECT_GT(centred, 20000u);
    EXPECT_GT(dropped_samples, 500u);
    EXPECT_GT(dropped_centres, 500u);
}

// The rewrap passes over the corner test of pixels outside a row's interior
// span: every pixel whose four corners pass the float test (each weight at
// least 0, computed as the rewrap computes it) lies inside that span, for
// the same triangles.
TEST(UvHead, InteriorSpanKeepsEveryPixelWhoseCornersTestInside) {
    const std::vector<SpanTri> tris = span_triangles();
    const int w = 46, h = 45;
    size_t interior = 0;
    for (size_t t = 0; t < tris.size(); ++t) {
        const SpanTri& T = tris[t];
        const float F = (T.x1 - T.x0) * (T.y2 - T.y0) - (T.y1 - T.y0) * (T.x2 - T.x0);
        if (!(std::fabs(F) >= 1e-6f)) continue;
        kx2::uvr::Box b;
        if (!kx2::uvr::clamp_box(T.x0, T.x1, T.x2, T.y0, T.y1, T.y2, w, h, true, b)) continue;
        const kx2::uvr::RowSpan span = kx2::uvr::row_span_setup(T.x0, T.y0, T.x1, T.y1, T.x2, T.y2, F, b);
        auto inside = [&](float px, float py) {
            const float w0 = ((T.y2 - py) * (T.x1 - px) - (T.y1 - py) * (T.x2 - px)) / F;
            const float w1 = ((T.y0 - py) * (T.x2 - px) - (T.y2 - py) * (T.x0 - px)) / F;
            const float w2 = 1.0f - w0 - w1;
            return w0 >= 0.0f && w1 >= 0.0f && w2 >= 0.0f;
        };
        for (int r = b.y0; r <= b.y1; ++r) {
            int c0 = b.x0, c1 = b.x1;
            kx2::uvr::row_span(span, r, c0, c1);
            int i0 = c0, i1 = c1;
            kx2::uvr::interior_span(span, r, i0, i1);
            for (int c = b.x0; c <= b.x1; ++c) {
                const float fc = static_cast<float>(c), fr = static_cast<float>(r);
                if (!(inside(fc, fr) && inside(fc + 1.0f, fr) && inside(fc, fr + 1.0f) && inside(fc + 1.0f, fr + 1.0f)))
                    continue;
                ++interior;
                EXPECT_TRUE(c >= i0 && c <= i1) << "triangle " << t << " row " << r << " column " << c;
            }
        }
    }
    EXPECT_GT(interior, 2000u);
}

// The projection mesh of a loaded model is made once and kept: the same
// tables as packing the model afresh (a copy of generation 0, which is
// never kept), handed out again for the same load, made anew when the model
// loads again (a new generation), its tables change under a new generation
// or are swapped for others under the same one, and made again after a
// release while the mesh held by a caller stays as it was.
TEST(UvHead, ProjectionMeshIsKeptForOneLoadOfOneModel) {
    const char* dir = std::getenv("KX2_FIXTURE_DIR");
    const std::string path = std::string(dir ? dir : "fixtures") + "/vez_head.npz";
    kx2::VezModel model;
    std::string error;
    ASSERT_TRUE(model.load(path, &error)) << error;
    auto fresh = [](const kx2::VezModel& m) {
        kx2::VezModel by_hand = m;
        by_hand.generation = 0;
        const auto a = kx2::projection_mesh(by_hand), b = kx2::projection_mesh(by_hand);
        EXPECT_NE(a.get(), b.get());  // packed afresh every call
        return a;
    };
    auto same = [](const kx2::ProjectionMesh& a, const kx2::ProjectionMesh& b) {
        return a.tris == b.tris && a.uvs.size() == b.uvs.size() &&
               std::memcmp(a.uvs.data(), b.uvs.data(), a.uvs.size() * sizeof(float)) == 0;
    };
    const auto kept = kx2::projection_mesh(model);
    ASSERT_TRUE(kept);
    ASSERT_GT(kept->tris.size(), 3000u);
    ASSERT_EQ(kept->uvs.size(), kept->tris.size() / 3 * 6);
    std::vector<int> all;
    std::vector<float> all_uvs;
    kx2::pack_vez_uv_mesh(model, all, all_uvs);
    EXPECT_LT(kept->tris.size(), all.size());  // the eyes and the mouth are left out
    EXPECT_TRUE(same(*kept, *fresh(model)));
    EXPECT_EQ(kx2::projection_mesh(model).get(), kept.get());

    // Loaded again (a new generation, the same tables): a mesh of its own.
    model.generation += 1000;
    const auto reloaded = kx2::projection_mesh(model);
    EXPECT_NE(reloaded.get(), kept.get());
    EXPECT_TRUE(same(*reloaded, *kept));

    // A corner UV changed under a new generation is seen.
    const float u0 = kept->uvs[0];
    int first = -1;
    for (long t = 0; t < model.triangles.rows() && first < 0; ++t)
        if (model.triangles(t, 0) == kept->tris[0] && model.triangles(t, 1) == kept->tris[1] &&
            model.triangles(t, 2) == kept->tris[2] && model.triangle_uvs(3 * t, 0) == u0)
            first = static_cast<int>(t);
    ASSERT_GE(first, 0);
    model.triangle_uvs(3 * first, 0) = u0 + 0.125f;
    model.generation += 1000;
    const auto changed = kx2::projection_mesh(model);
    EXPECT_EQ(changed->uvs[0], u0 + 0.125f);
    EXPECT_TRUE(same(*changed, *fresh(model)));

    // Tables swapped for changed ones under the same generation (a copy of
    // the model whose tables were changed, or tables set anew) are seen.
    Eigen::MatrixXf swapped = model.triangle_uvs;
    swapped(3 * first, 0) = u0 + 0.25f;
    model.triangle_uvs.swap(swapped);
    const auto reset = kx2::projection_mesh(model);
    EXPECT_EQ(reset->uvs[0], u0 + 0.25f);
    model.triangle_uvs.swap(swapped);
    const auto back = kx2::projection_mesh(model);
    EXPECT_EQ(back->uvs[0], u0 + 0.125f);
    EXPECT_TRUE(same(*back, *changed));

    // Another model (a copy elsewhere) gets its own.
    const kx2::VezModel other = model;
    const auto copied = kx2::projection_mesh(other);
    EXPECT_NE(copied.get(), changed.get());
    EXPECT_TRUE(same(*copied, *changed));

    kx2::release_kept_projection_mesh();
    const auto after = kx2::projection_mesh(other);
    EXPECT_NE(after.get(), copied.get());
    EXPECT_TRUE(same(*after, *copied));
    EXPECT_EQ(copied->uvs[0], u0 + 0.125f);
}

// The padding keeps its write lists from call to call: atlases of the head
// unwrapped at each placement (whole, cut by the plate's edges, larger than
// it), padded in turn at three sizes, large, small, large again, give the
// one-pass padding's bytes each time, whole and over marked texels, on 1, 2,
// 3 and 8 threads.
TEST(UvHead, PaddingWithKeptListsMatchesTheOnePassReferenceCallAfterCall) {
    REQUIRE_HEAD();
    const auto plate = known_plate();
    const int sizes[][2] = {{kAtlas + 9, kAtlas - 3}, {kAtlas / 2 + 1, kAtlas / 3}, {kAtlas + 9, kAtlas - 3}};
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        hostweave::SetParallelRangeLimit(threads);
        for (const Placement& at : kPlacements) {
            const std::vector<float> xy = moved(H.xy, at.dx, at.dy, at.scale);
            for (const auto& size : sizes) {
                const int aw = size[0], ah = size[1];
                SCOPED_TRACE(testing::Message() << at.name << ", " << aw << " x " << ah << ", " << threads
                                                << " threads");
                std::vector<float> atlas(static_cast<size_t>(aw) * ah * 4);
                UVProjectUnwrap(atlas.data(), aw, ah, plate.data(), kPlateW, kPlateH, H.tris.data(), H.count(),
                                H.uvs.data(), xy.data(), H.verts, H.flag_ptr());
                std::vector<float> fast = atlas, ref = atlas;
                UVPadAtlasIslands(fast.data(), aw, ah);
                uvref::pad_islands(ref.data(), aw, ah);
                size_t grown = 0;
                for (size_t i = 0; i < atlas.size(); i += 4) grown += (ref[i] > 0.01f) != (atlas[i] > 0.01f);
                EXPECT_GT(grown, 50u);
                EXPECT_EQ(std::memcmp(fast.data(), ref.data(), ref.size() * sizeof(float)), 0);
                // Over every other row's texels alone: those take the
                // reference's bytes, the rest keep the unpadded ones.
                std::vector<uint8_t> only(static_cast<size_t>(aw) * ah);
                for (int y = 0; y < ah; ++y)
                    std::fill_n(only.begin() + static_cast<std::ptrdiff_t>(y) * aw, aw, static_cast<uint8_t>(y % 2 ? 2 : 0));
                std::vector<float> part = atlas;
                UVPadAtlasIslands(part.data(), aw, ah, only.data(), 2);
                size_t differ = 0;
                for (size_t i = 0; i < only.size(); ++i)
                    differ += std::memcmp(&part[4 * i], only[i] ? &ref[4 * i] : &atlas[4 * i], 4 * sizeof(float)) != 0;
                EXPECT_EQ(differ, 0u);
            }
        }
    }
    hostweave::SetParallelRangeLimit(0);
}
