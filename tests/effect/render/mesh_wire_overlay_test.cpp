#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "beauty/beauty_zones.h"
#include "beauty/zone_mask.h"
#include "effect/render/mesh_wire_overlay.h"
#include "effect/render/plate_projection.h"
#include "model/region_wire_cache.h"
#include "effect/render/render_pose.h"
#include "model/vez_model.h"
#include "src/parallel_range.h"
#include "render_test_head.h"

namespace {

using kx2::VezModel;

struct Scene {
    VezModel model;
    std::vector<float> screen, cam;
    kx2::MeshDepth depth;
    kx2::RegionWireCache cache;  // empty: fallback colour
    kx2::MeshWireLayer layer;
};

// Vertices given as x, y, z (screen x, y; camera z); quads as given; each
// quad also gives two triangles.
Scene scene(const std::vector<std::array<float, 3>>& v, const std::vector<std::array<int, 4>>& quads, int w = 20,
            int h = 12) {
    Scene s;
    const int n = static_cast<int>(v.size());
    s.model.template_verts = VezModel::MatX3d::Zero(n, 3);
    s.model.quads.resize(static_cast<Eigen::Index>(quads.size()), 4);
    s.model.triangles.resize(static_cast<Eigen::Index>(quads.size() * 2), 3);
    for (size_t q = 0; q < quads.size(); ++q) {
        for (int k = 0; k < 4; ++k) s.model.quads(static_cast<Eigen::Index>(q), k) = quads[q][k];
        s.model.triangles.row(static_cast<Eigen::Index>(2 * q)) << quads[q][0], quads[q][1], quads[q][2];
        s.model.triangles.row(static_cast<Eigen::Index>(2 * q + 1)) << quads[q][0], quads[q][2], quads[q][3];
    }
    for (const auto& p : v) {
        s.screen.push_back(p[0]);
        s.screen.push_back(p[1]);
        s.cam.insert(s.cam.end(), {0.f, 0.f, p[2]});
    }
    s.depth.width = w;
    s.depth.height = h;
    s.depth.tolerance = 0.5f;
    s.depth.depth.assign(static_cast<size_t>(w * h), FLT_MAX);
    return s;
}

void add_group(VezModel& m, const char* name, std::vector<float> w) {
    m.group_names.push_back(name);
    m.group_weights.insert(m.group_weights.end(), w.begin(), w.end());
}

float cov(const Scene& s, int x, int y) { return s.layer.coverage[static_cast<size_t>(y * s.layer.width + x)]; }

void draw(Scene& s, float width, bool hide) {
    kx2::draw_mesh_wire(s.model, s.cache, s.screen, s.cam, s.depth, width, hide, 1.f, 0.5f, 0.f, s.layer);
}

TEST(MeshWire, LineWidthsGiveTheirCoverage) {
    // A quad folded onto one segment: its edges are the segment and two dots.
    Scene thin = scene({{2, 5, 1}, {12, 5, 1}}, {{0, 1, 1, 0}});
    draw(thin, 0.2f, false);
    EXPECT_FLOAT_EQ(cov(thin, 7, 5), 1.f);
    EXPECT_FLOAT_EQ(cov(thin, 7, 4), 0.f);
    EXPECT_FLOAT_EQ(cov(thin, 7, 6), 0.f);
    EXPECT_EQ(thin.layer.colour[5 * 20 + 7], 0x0080FFu);
    EXPECT_EQ(thin.layer.min_x, 2);
    EXPECT_EQ(thin.layer.max_x, 12);
    // The later edges find every pixel already at full coverage.
    EXPECT_EQ(thin.layer.edges_drawn, 1);

    Scene wide = scene({{2, 5.5f, 1}, {12, 5.5f, 1}}, {{0, 1, 1, 0}});
    draw(wide, 3.f, false);
    EXPECT_FLOAT_EQ(cov(wide, 7, 5), 1.f);
    EXPECT_FLOAT_EQ(cov(wide, 7, 4), 0.5f);
    EXPECT_FLOAT_EQ(cov(wide, 7, 7), 0.5f);
    EXPECT_FLOAT_EQ(cov(wide, 7, 8), 0.f);
}

TEST(MeshWire, ZeroLengthEdgeIsADisc) {
    Scene s = scene({{10, 6, 1}}, {{0, 0, 0, 0}});
    draw(s, 3.f, false);  // radius h + 0.5 = 2
    EXPECT_FLOAT_EQ(cov(s, 10, 6), 1.f);
    EXPECT_FLOAT_EQ(cov(s, 11, 6), 1.f);
    EXPECT_FLOAT_EQ(cov(s, 12, 6), 0.f);
    EXPECT_GT(cov(s, 11, 7), 0.5f);
    EXPECT_EQ(s.layer.min_x, 9);
    EXPECT_EQ(s.layer.max_y, 7);
}

// Quad 0 faces the camera and is nearer; quad 1 winds the other way.
Scene two_quads() {
    return scene({{1, 1, 1}, {8, 1, 1}, {8, 8, 1}, {1, 8, 1},
                  {11, 1, 2}, {18, 1, 2}, {18, 8, 2}, {11, 8, 2}},
                 {{0, 1, 2, 3}, {4, 7, 6, 5}});
}

TEST(MeshWire, HideBackfacesDropsQuadsFacingAway) {
    Scene s = two_quads();
    draw(s, 1.f, false);
    EXPECT_GT(cov(s, 14, 1), 0.f);
    EXPECT_GT(cov(s, 4, 1), 0.f);
    s = two_quads();
    draw(s, 1.f, true);
    EXPECT_FLOAT_EQ(cov(s, 14, 1), 0.f);
    EXPECT_GT(cov(s, 4, 1), 0.f);
    // On the mouth's rim it stays, with no depth test, even behind the raster.
    s = two_quads();
    add_group(s.model, "upper_lip_region", {0, 0, 0, 0, 1, 1, 0, 0});
    for (int y = 0; y < 12; ++y)
        for (int x = 10; x < 20; ++x) s.depth.depth[static_cast<size_t>(y * 20 + x)] = 0.1f;
    draw(s, 1.f, true);
    EXPECT_GT(cov(s, 14, 1), 0.f);
}

TEST(MeshWire, DepthTestIsStrict) {
    for (float z : {1.5f, 1.75f}) {
        Scene s = scene({{2, 5, z}, {12, 5, z}, {12, 9, z}, {2, 9, z}}, {{0, 1, 2, 3}});
        std::fill(s.depth.depth.begin(), s.depth.depth.end(), 1.0f);
        draw(s, 1.f, true);
        // Raster 1.0 + tolerance 0.5: an edge at 1.5 is drawn, one at 1.75 hidden.
        EXPECT_EQ(cov(s, 7, 5) > 0.f, z == 1.5f) << z;
    }
}

TEST(MeshWire, CompositeByOpacity) {
    Scene s = scene({{2, 5, 1}, {12, 5, 1}}, {{0, 1, 1, 0}});
    draw(s, 0.2f, false);
    std::vector<hostweave::Pixel> px(20 * 12, hostweave::Pixel{0.2f, 0.2f, 0.2f, 0.25f});
    hostweave::ImageBuf img = hostweave::ImageBuf::wrap(px.data(), 20, 12, 20);
    kx2::composite_mesh_wire(img, s.layer, 0.f);
    EXPECT_FLOAT_EQ(px[5 * 20 + 7].r, 0.2f);
    kx2::composite_mesh_wire(img, s.layer, 1.f);
    EXPECT_FLOAT_EQ(px[5 * 20 + 7].r, 1.f);
    EXPECT_NEAR(px[5 * 20 + 7].g, 128.f / 255.f, 1e-6);
    EXPECT_FLOAT_EQ(px[5 * 20 + 7].b, 0.f);
    EXPECT_FLOAT_EQ(px[5 * 20 + 7].a, 1.f);
    EXPECT_FLOAT_EQ(px[4 * 20 + 7].r, 0.2f);
    // A layer larger than the image stays inside the image.
    std::vector<hostweave::Pixel> small(5 * 5);
    kx2::composite_mesh_wire(hostweave::ImageBuf::wrap(small.data(), 5, 5, 5), s.layer, 1.f);
    EXPECT_FLOAT_EQ(small[0].a, 0.f);
}

TEST(MeshWire, DepthBiasAndFrontSign) {
    const std::vector<float> cam = {0, 0, 1.0f, 0, 0, 1.2f, 0, 0, std::nanf("")};
    EXPECT_NEAR(kx2::vez_mesh_depth_bias_m(cam.data(), 3), 0.0024f, 1e-7);
    const std::vector<float> flat = {0, 0, 1.0f};
    EXPECT_FLOAT_EQ(kx2::vez_mesh_depth_bias_m(flat.data(), 1), 9.6e-4f);
    Scene s = two_quads();
    EXPECT_EQ(kx2::vez_mesh_front_sign(s.screen.data(), s.cam.data(), s.model.triangles, 8, nullptr, nullptr, 0), 1.f);
    // Excluding the near quad leaves the far one, wound the other way.
    std::vector<float> ex = {1, 1, 1, 1, 0, 0, 0, 0};
    const float* list[1] = {ex.data()};
    EXPECT_EQ(kx2::vez_mesh_front_sign(s.screen.data(), s.cam.data(), s.model.triangles, 8, nullptr, list, 1), -1.f);
    // Skin on no triangle: the skin condition is dropped.
    std::vector<float> skin(8, 0.f);
    EXPECT_EQ(kx2::vez_mesh_front_sign(s.screen.data(), s.cam.data(), s.model.triangles, 8, skin.data(), nullptr, 0), 1.f);
}

// The one-pass choice of the nearest passing triangle, as a reference.
float front_sign_one_pass(const float* screen, const float* cam, const Eigen::MatrixXi& tris, int count,
                          const float* skin, const float* const* excl, int excl_count) {
    auto in = [](const float* w, int v) { return w != nullptr && w[v] >= 0.5f; };
    auto pick = [&](bool use_skin) {
        Eigen::Index best = -1;
        float best_z = std::numeric_limits<float>::infinity();
        for (Eigen::Index t = 0; t < tris.rows(); ++t) {
            const int v[3] = {tris(t, 0), tris(t, 1), tris(t, 2)};
            if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[0] >= count || v[1] >= count || v[2] >= count) continue;
            bool excluded = false;
            for (int k = 0; k < excl_count && !excluded; ++k) excluded = in(excl[k], v[0]) && in(excl[k], v[1]) && in(excl[k], v[2]);
            if (excluded || (use_skin && !(in(skin, v[0]) && in(skin, v[1]) && in(skin, v[2])))) continue;
            const float z = (cam[3 * v[0] + 2] + cam[3 * v[1] + 2] + cam[3 * v[2] + 2]) / 3.f;
            if (z < best_z) best_z = z, best = t;
        }
        return best;
    };
    Eigen::Index t = pick(skin != nullptr);
    if (t < 0 && skin != nullptr) t = pick(false);
    if (t < 0) return 1.f;
    const int a = tris(t, 0), b = tris(t, 1), c = tris(t, 2);
    const double ux = screen[2 * b] - screen[2 * a], uy = screen[2 * b + 1] - screen[2 * a + 1];
    const double vx = screen[2 * c] - screen[2 * a], vy = screen[2 * c + 1] - screen[2 * a + 1];
    return ux * vy - uy * vx >= 0.0 ? 1.f : -1.f;
}

// A head-sized mesh whose nearest depth is shared by several triangles of
// opposite windings far apart in the list (in different parts of the row
// loop), some with a vertex out of range, not a number or excluded, with and
// without skin: the sign is the one pass's (the first nearest triangle's),
// on 1, 2, 3 and 8 threads.
TEST(MeshWire, FrontSignIsTheFirstNearestTrianglesOnAnyThreadCount) {
    const int n = 9000, T = 30000;
    std::vector<float> screen(2 * n), cam(3 * n);
    for (int v = 0; v < n; ++v) {
        screen[2 * v] = static_cast<float>((v * 37) % 1901);
        screen[2 * v + 1] = static_cast<float>((v * 53) % 1061);
        cam[3 * v + 2] = 2.f + static_cast<float>((v * 7919) % 1000) * 1e-3f;
    }
    Eigen::MatrixXi tris(T, 3);
    for (int t = 0; t < T; ++t) tris.row(t) << (t * 3) % n, (t * 3 + 1) % n, (t * 5 + 2) % n;
    // Three vertex triples as near as each other, two wound one way, one the other.
    auto nearest = [&](int t, int a, int b, int c, bool ccw) {
        tris.row(t) << a, b, c;
        for (int v : {a, b, c}) cam[3 * v + 2] = 0.5f;
        screen[2 * a] = 10, screen[2 * a + 1] = 10;
        screen[2 * b] = ccw ? 20.f : 10.f, screen[2 * b + 1] = ccw ? 10.f : 20.f;
        screen[2 * c] = ccw ? 10.f : 20.f, screen[2 * c + 1] = ccw ? 20.f : 10.f;
    };
    nearest(26000, 8000, 8001, 8002, true);
    nearest(17000, 8100, 8101, 8102, false);
    nearest(29000, 8200, 8201, 8202, true);
    // Nearer still but not counted: a vertex out of range, one not a number.
    tris.row(3000) << 1, 2, n + 4;
    cam[3 * 8300 + 2] = std::nanf("");
    tris.row(500) << 8300, 8301, 8302;
    cam[3 * 8301 + 2] = cam[3 * 8302 + 2] = 0.1f;
    std::vector<float> excluded(n, 0.f), skin(n, 1.f);
    for (int v : {8100, 8101, 8102}) excluded[static_cast<size_t>(v)] = 1.f;
    for (int v : {8000, 8001, 8002}) skin[static_cast<size_t>(v)] = 0.f;
    const float* excl[1] = {excluded.data()};
    struct Case {
        const float* skin;
        int excl_count;
        float sign;
    };
    // The first nearest: 17000 (cw); without it 26000 (ccw); without skin there 29000 (ccw).
    const Case cases[] = {{nullptr, 0, -1.f}, {nullptr, 1, 1.f}, {skin.data(), 0, -1.f}, {skin.data(), 1, 1.f}};
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        hostweave::SetParallelRangeLimit(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << threads << " threads, skin " << (c.skin != nullptr) << ", excl " << c.excl_count);
            const float ref = front_sign_one_pass(screen.data(), cam.data(), tris, n, c.skin, excl, c.excl_count);
            EXPECT_EQ(ref, c.sign);
            EXPECT_EQ(kx2::vez_mesh_front_sign(screen.data(), cam.data(), tris, n, c.skin, excl, c.excl_count), ref);
        }
    }
    hostweave::SetParallelRangeLimit(0);
}

TEST(MeshWire, OpeningBorder) {
    Eigen::MatrixXi q(1, 4);
    q << 0, 1, 2, 3;
    const std::vector<float> one = {1, 0, 0, 0}, all = {1, 1, 1, 1}, two = {1, 1, 0, 0};
    EXPECT_TRUE(kx2::vez_quad_opening_border_exempt(q, 0, one.data(), nullptr, nullptr));
    EXPECT_FALSE(kx2::vez_quad_opening_border_exempt(q, 0, all.data(), nullptr, nullptr));
    EXPECT_TRUE(kx2::vez_quad_opening_border_exempt(q, 0, nullptr, nullptr, two.data()));
    EXPECT_FALSE(kx2::vez_quad_opening_border_exempt(q, 0, nullptr, one.data(), one.data()));
    EXPECT_FALSE(kx2::vez_quad_opening_border_exempt(q, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(kx2::vez_quad_opening_border_exempt(q, 3, one.data(), nullptr, nullptr));
}

TEST(MeshWire, BadPointsDrawNothingAndNeverCrash) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Scene s = scene({{nan, 5, 1}, {12, 5, 1}, {1e30f, -1e30f, 1}, {5, 5, nan}}, {{0, 1, 2, 3}, {-1, 99, 2, 1}});
    draw(s, nan, true);
    draw(s, 1e9f, false);
    s.screen.resize(3);  // shorter than the mesh
    draw(s, 1.f, true);
    EXPECT_EQ(s.layer.edges_drawn, 0);
}

// The synthetic head facing the camera on a w x h plate: overlay screen
// points, camera points, its depth raster and region wires.
struct PosedHead {
    std::vector<float> screen, cam;
    kx2::MeshDepth depth;
    kx2::RegionWireCache cache;
};

// The overlay's screen and camera points of the synthetic head facing the
// camera on a w x h plate.
void facing_head_points(const VezModel& m, int w, int h, std::vector<float>& screen, std::vector<float>& cam_out) {
    kx2::VezRecord rec;
    rec.R = {1, 0, 0, 0, -1, 0, 0, 0, -1};  // y down on the screen, facing the camera
    rec.t = {0, 0.25, 0.9};
    const VezModel::MatX3d cam = kx2::vez_camera_verts(m, rec, std::vector<double>(253, 0.0), false, nullptr, nullptr);
    std::vector<float> p640, buf, camf(static_cast<size_t>(cam.rows()) * 3);
    for (Eigen::Index i = 0; i < cam.rows(); ++i)
        for (int c = 0; c < 3; ++c) camf[3 * i + c] = static_cast<float>(cam(i, c));
    kx2::vez_project_640(cam, w, h, 1.f, p640, nullptr, nullptr);
    kx2::vez_640_to_buffer(p640, w, h, 1.f, 1.f, 1.f, buf);
    double push = 0;
    kx2::vez_overlay_screen_verts(cam, buf, camf, false, w, h, 1.f, nullptr, 1.f, 1.f, 0.f, 0.f, screen, cam_out,
                                  push, 0);
    EXPECT_EQ(push, 0.0);
}

PosedHead posed_head(const VezModel& m, int w, int h) {
    PosedHead head;
    std::vector<float>& screen = head.screen;
    std::vector<float>& cam_out = head.cam;
    facing_head_points(m, w, h, screen, cam_out);
    kx2::build_mesh_depth(m, screen, cam_out, w, h, head.depth);
    kx2::build_region_wire_cache(m, head.cache);
    return head;
}

TEST(MeshWire, SyntheticHeadInRegionColours) {
    KX2_REQUIRE_HEAD(m);
    const PosedHead head = posed_head(*m, 160, 120);
    const std::vector<float>& screen = head.screen;
    const std::vector<float>& cam_out = head.cam;
    const kx2::MeshDepth& depth = head.depth;
    const kx2::RegionWireCache& cache = head.cache;
    EXPECT_GE(depth.tolerance, 0.012f);
    size_t covered = 0;
    for (float d : depth.depth) covered += d < FLT_MAX ? 1 : 0;
    EXPECT_GT(covered, 100u);
    kx2::MeshWireLayer all, front;
    kx2::draw_mesh_wire(*m, cache, screen, cam_out, depth, 1.f, false, 1, 1, 1, all);
    kx2::draw_mesh_wire(*m, cache, screen, cam_out, depth, 1.f, true, 1, 1, 1, front);
    size_t n_all = 0, n_front = 0;
    bool eyes_colour = false;
    const uint32_t eyes = 180u | (200u << 8) | (255u << 16);
    for (size_t i = 0; i < all.coverage.size(); ++i) {
        n_all += all.coverage[i] > 0 ? 1 : 0;
        n_front += front.coverage[i] > 0 ? 1 : 0;
        eyes_colour = eyes_colour || (front.coverage[i] > 0 && front.colour[i] == eyes);
    }
    EXPECT_GT(n_front, 50u);
    EXPECT_LE(n_front, n_all);
    EXPECT_LT(front.edges_drawn, all.edges_drawn);
    EXPECT_TRUE(eyes_colour);
}

// The wire is drawn in bands of rows on the row workers; one band over
// every row is the plain serial drawing. Both give the same layer, bit for
// bit, with and without the depth test, and reused layers are cleared.
// The layer as the definition reads: every centre along every edge visits
// its whole window, edges in quad order.
// Quads whose four corners are all in `skip` (when given) are left out.
std::vector<float> every_window_coverage(const VezModel& model, const std::vector<float>& screen, int w, int h,
                                         float line_width, const std::vector<float>* skip = nullptr) {
    std::vector<float> cover(static_cast<size_t>(w * h), 0.f);
    const float half = std::max(line_width, 1.f) / 2.f;
    const int R = static_cast<int>(std::ceil(half + 0.5f));
    auto skipped = [&](Eigen::Index q) {
        if (skip == nullptr) return false;
        for (int k = 0; k < 4; ++k)
            if (!((*skip)[static_cast<size_t>(model.quads(q, k))] >= 0.5f)) return false;
        return true;
    };
    for (Eigen::Index q = 0; q < model.quads.rows(); ++q)
        for (int k = 0; k < 4 && !skipped(q); ++k) {
            const int ia = model.quads(q, k), ib = model.quads(q, (k + 1) % 4);
            const float ax = screen[2 * ia], ay = screen[2 * ia + 1];
            const float bx = screen[2 * ib], by = screen[2 * ib + 1];
            if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) continue;
            if (std::max(ax, bx) < -R || std::min(ax, bx) >= w + R || std::max(ay, by) < -R ||
                std::min(ay, by) >= h + R)
                continue;
            const double dx = static_cast<double>(bx) - ax, dy = static_cast<double>(by) - ay;
            const double len2 = dx * dx + dy * dy;
            const int n = std::max(1, static_cast<int>(std::min(std::max(std::fabs(dx), std::fabs(dy)),
                                                                2.0 * w + 2.0 * h)));
            for (int j = 0; j <= n; ++j) {
                const long cx = std::lround(std::clamp(ax + dx * j / n, -1e9, 1e9));
                const long cy = std::lround(std::clamp(ay + dy * j / n, -1e9, 1e9));
                for (long py = std::max(0L, cy - R); py <= std::min<long>(h - 1, cy + R); ++py)
                    for (long px = std::max(0L, cx - R); px <= std::min<long>(w - 1, cx + R); ++px) {
                        double t = len2 <= 1e-12 ? 0.0 : ((px - ax) * dx + (py - ay) * dy) / len2;
                        t = std::clamp(t, 0.0, 1.0);
                        const double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
                        const float a = static_cast<float>(std::clamp(half + 0.5 - std::sqrt(ex * ex + ey * ey), 0.0, 1.0));
                        float& c = cover[static_cast<size_t>(py * w + px)];
                        if (a > c) c = a;
                    }
            }
        }
    return cover;
}

// Edges of every direction and length (steps of one to two pixels, points
// on a pixel, zero length), partly or wholly off the frame, in several
// widths: the layer holds what visiting every centre's whole window gives.
TEST(MeshWire, EachPixelOnceGivesEveryWindowsLayer) {
    uint32_t seed = 977u;
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    };
    std::vector<std::array<float, 3>> v;
    std::vector<std::array<int, 4>> quads;
    for (int q = 0; q < 60; ++q) {
        const int base = static_cast<int>(v.size());
        const float cx = rnd() * 56.f - 8.f, cy = rnd() * 44.f - 7.f;
        for (int k = 0; k < 4; ++k) {
            const float reach = q % 5 == 0 ? 1.9f : (q % 7 == 0 ? 0.f : rnd() * 14.f);
            float x = cx + (rnd() * 2.f - 1.f) * reach, y = cy + (rnd() * 2.f - 1.f) * reach;
            if (q % 4 == 1) x = std::round(x), y = std::round(y);
            if (q % 9 == 2) y = cy;  // level edges
            v.push_back({x, y, 1.f});
        }
        quads.push_back({base, base + 1, base + 2, base + 3});
    }
    for (const float width : {0.5f, 1.f, 2.5f, 6.f}) {
        Scene s = scene(v, quads, 40, 30);
        draw(s, width, false);
        const std::vector<float> want = every_window_coverage(s.model, s.screen, 40, 30, width);
        ASSERT_EQ(s.layer.coverage.size(), want.size());
        EXPECT_EQ(0, std::memcmp(s.layer.coverage.data(), want.data(), want.size() * sizeof(float))) << width;
        EXPECT_GT(s.layer.edges_drawn, 60) << width;  // most of the 240 edges reach the frame
    }
}

// The posed head's whole wire (every quad, no depth test), edges crossing
// the drawing's bands of rows everywhere, in widths up to several bands'
// reach: what visiting every centre's whole window gives, on 1, 2, 3 and 8
// threads.
TEST(MeshWire, HeadWireIsEveryWindowsLayer) {
    KX2_REQUIRE_HEAD(m);
    const PosedHead head = posed_head(*m, 640, 480);
    const kx2::RegionWireCache plain;  // one colour, quads in model order
    for (const float width : {1.f, 3.f, 14.f}) {
        const std::vector<float> want = every_window_coverage(*m, head.screen, 640, 480, width, &head.depth.cavity);
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            kx2::MeshWireLayer layer;
            hostweave::SetParallelRangeLimit(threads);
            kx2::draw_mesh_wire(*m, plain, head.screen, head.cam, head.depth, width, false, 1, 1, 1, layer);
            hostweave::SetParallelRangeLimit(0);
            ASSERT_EQ(layer.coverage.size(), want.size());
            EXPECT_EQ(0, std::memcmp(layer.coverage.data(), want.data(), want.size() * sizeof(float)))
                << "width " << width << " threads " << threads;
            EXPECT_GT(layer.edges_drawn, 1000);
        }
    }
}

// A layer kept from drawings of other meshes and other sizes holds, after
// the next drawing, exactly what a fresh layer does.
TEST(MeshWire, KeptLayerEqualsAFreshOne) {
    Scene wide = scene({{2, 2, 1}, {30, 3, 1}, {28, 20, 1}, {3, 18, 1}}, {{0, 1, 2, 3}}, 40, 24);
    Scene small = scene({{5, 5, 1}, {12, 5, 1}, {12, 9, 1}, {5, 9, 1}}, {{0, 1, 2, 3}}, 20, 12);
    Scene other = scene({{1, 1, 1}, {18, 2, 1}, {17, 10, 1}, {2, 11, 1}}, {{0, 1, 2, 3}}, 20, 12);
    kx2::MeshWireLayer kept;
    for (Scene* s : {&wide, &small, &other, &small, &wide, &small}) {
        kx2::draw_mesh_wire(s->model, s->cache, s->screen, s->cam, s->depth, 2.f, false, 1.f, 0.5f, 0.f, kept);
        kx2::MeshWireLayer fresh;
        kx2::draw_mesh_wire(s->model, s->cache, s->screen, s->cam, s->depth, 2.f, false, 1.f, 0.5f, 0.f, fresh);
        ASSERT_EQ(kept.coverage.size(), fresh.coverage.size());
        EXPECT_EQ(0, std::memcmp(kept.coverage.data(), fresh.coverage.data(), fresh.coverage.size() * sizeof(float)));
        EXPECT_TRUE(kept.colour == fresh.colour);
        EXPECT_EQ(std::vector<int>({kept.min_x, kept.min_y, kept.max_x, kept.max_y}),
                  std::vector<int>({fresh.min_x, fresh.min_y, fresh.max_x, fresh.max_y}));
    }
}

TEST(MeshWire, RowBandsDrawWhatOnePassDraws) {
    KX2_REQUIRE_HEAD(m);
    const PosedHead head = posed_head(*m, 640, 480);
    for (const bool hide : {false, true}) {
        for (const float width : {1.f, 3.f, 12.f}) {
          for (const unsigned threads : {2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << "hide " << hide << " width " << width << " threads " << threads);
            kx2::MeshWireLayer one, bands;
            hostweave::SetParallelRangeLimit(1);
            kx2::draw_mesh_wire(*m, head.cache, head.screen, head.cam, head.depth, width, hide, 1, 1, 1, one);
            hostweave::SetParallelRangeLimit(threads);
            // Drawn once the other way first: a reused layer.
            kx2::draw_mesh_wire(*m, head.cache, head.screen, head.cam, head.depth, width, !hide, 1, 1, 1, bands);
            kx2::draw_mesh_wire(*m, head.cache, head.screen, head.cam, head.depth, width, hide, 1, 1, 1, bands);
            hostweave::SetParallelRangeLimit(0);
            ASSERT_GT(one.edges_drawn, 100);
            EXPECT_EQ(bands.edges_drawn, one.edges_drawn);
            EXPECT_EQ(std::vector<int>({bands.min_x, bands.min_y, bands.max_x, bands.max_y}),
                      std::vector<int>({one.min_x, one.min_y, one.max_x, one.max_y}));
            ASSERT_EQ(bands.coverage.size(), one.coverage.size());
            EXPECT_EQ(0, std::memcmp(bands.coverage.data(), one.coverage.data(), one.coverage.size() * sizeof(float)));
            EXPECT_TRUE(bands.colour == one.colour);
          }
        }
    }
}

// The mesh's depth as build_depth_buffer draws it (no culling, the oral
// cavity left out at 0.5): the plain drawing of every triangle.
std::vector<float> plain_depth(const VezModel& m, const std::vector<float>& screen, const std::vector<float>& cam,
                               int w, int h) {
    const int n = static_cast<int>(std::min({static_cast<size_t>(m.template_verts.rows()), screen.size() / 2,
                                             cam.size() / 3}));
    std::vector<int> tris(static_cast<size_t>(m.triangles.rows()) * 3);
    for (Eigen::Index t = 0; t < m.triangles.rows(); ++t)
        for (int k = 0; k < 3; ++k) tris[static_cast<size_t>(3 * t + k)] = m.triangles(t, k);
    const std::vector<float> cavity = kx2::build_oral_cavity_weights(m);
    std::vector<float> depth(static_cast<size_t>(w) * static_cast<size_t>(h));
    kx2::build_depth_buffer(depth.data(), w, h, screen.data(), cam.data(), n, tris.data(),
                            static_cast<int>(m.triangles.rows()), false,
                            cavity.size() >= static_cast<size_t>(n) ? cavity.data() : nullptr, 0.5f);
    return depth;
}

bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The posed head in several poses (facing, turned, seen from behind and from
// below into the neck, where far-facing triangles are the nearest surface),
// mirrored, cut by each edge of the frame, in odd sizes: the mesh depth is
// the plain drawing of every triangle to the bit, on 1, 2, 3 and 8 threads,
// fresh and in one buffer kept through every case.
TEST(MeshDepth, HeadDepthIsThePlainDrawingOfEveryTriangle) {
    KX2_REQUIRE_HEAD(m);
    struct Pose {
        std::array<double, 9> R;
        double ty;
    };
    const double c = std::cos(1.1), s = std::sin(1.1);
    const Pose poses[] = {
        {{1, 0, 0, 0, -1, 0, 0, 0, -1}, 0.25},             // facing
        {{c, 0, -s, 0, -1, 0, -s, 0, -c}, 0.25},           // turned
        {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, 0.25},             // from behind
        {{1, 0, 0, 0, -c, s, 0, -s, -c}, -0.05},           // from below, into the neck
    };
    kx2::MeshDepth kept;
    int cases = 0;
    for (const Pose& pose : poses)
        for (const std::array<int, 2> size : {std::array<int, 2>{640, 480}, std::array<int, 2>{333, 251}})
            for (const std::array<float, 3> shift :
                 {std::array<float, 3>{0, 0, 1}, std::array<float, 3>{-0.45f, -0.4f, 1},
                  std::array<float, 3>{0.4f, 0.45f, 1}, std::array<float, 3>{0.1f, 0, -1}}) {
                const int w = size[0], h = size[1];
                kx2::VezRecord rec;
                for (int k = 0; k < 9; ++k) rec.R[k] = pose.R[k];
                rec.t = {0, pose.ty, 0.9};
                const VezModel::MatX3d cam =
                    kx2::vez_camera_verts(*m, rec, std::vector<double>(253, 0.0), false, nullptr, nullptr);
                std::vector<float> p640, buf, camf(static_cast<size_t>(cam.rows()) * 3), screen, cam_out;
                for (Eigen::Index i = 0; i < cam.rows(); ++i)
                    for (int k = 0; k < 3; ++k) camf[3 * i + k] = static_cast<float>(cam(i, k));
                kx2::vez_project_640(cam, w, h, 1.f, p640, nullptr, nullptr);
                kx2::vez_640_to_buffer(p640, w, h, 1.f, 1.f, 1.f, buf);
                double push = 0;
                kx2::vez_overlay_screen_verts(cam, buf, camf, false, w, h, 1.f, nullptr, 1.f, 1.f, 0.f, 0.f, screen,
                                              cam_out, push, 0);
                // Moved by a part of the frame and mirrored (shift[2] -1): the far-facing
                // triangles change their sign of area.
                for (size_t i = 0; i + 1 < screen.size(); i += 2) {
                    screen[i] = shift[2] > 0 ? screen[i] + shift[0] * w : w - screen[i] + shift[0] * w;
                    screen[i + 1] += shift[1] * h;
                }
                const std::vector<float> want = plain_depth(*m, screen, cam_out, w, h);
                size_t covered = 0;
                for (float d : want) covered += d < FLT_MAX ? 1 : 0;
                ASSERT_GT(covered, 100u);
                for (const unsigned threads : {1u, 2u, 3u, 8u}) {
                    SCOPED_TRACE(testing::Message() << "case " << cases << " size " << w << "x" << h << " threads "
                                                    << threads);
                    hostweave::SetParallelRangeLimit(threads);
                    kx2::MeshDepth fresh;
                    kx2::build_mesh_depth(*m, screen, cam_out, w, h, fresh);
                    kx2::build_mesh_depth(*m, screen, cam_out, w, h, kept);
                    hostweave::SetParallelRangeLimit(0);
                    EXPECT_TRUE(same_floats(fresh.depth, want));
                    EXPECT_TRUE(same_floats(kept.depth, want));
                }
                ++cases;
            }
}

// Overlapping triangles of both windings at random depths, some nearer,
// some farther, some crossing, a few with corners at infinite or
// not-a-number depth, and sheets with holes through which triangles of the
// other winding are the nearest: the same depth as the plain drawing, on
// 1, 2, 3 and 8 threads.
TEST(MeshDepth, TrianglesOfBothFacingsGiveThePlainDrawing) {
    uint32_t seed = 4242u;
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    };
    for (int trial = 0; trial < 12; ++trial) {
        const int w = 37 + trial, h = 29 + 2 * trial;
        VezModel model;
        std::vector<float> screen, cam;
        std::vector<std::array<int, 3>> tris;
        auto vertex = [&](float x, float y, float z) {
            screen.push_back(x);
            screen.push_back(y);
            cam.insert(cam.end(), {0.f, 0.f, z});
            return static_cast<int>(screen.size() / 2 - 1);
        };
        // A near sheet of small triangles of one winding, with holes.
        const float sheet_z = 1.f + rnd() * 0.1f;
        for (int gy = 0; gy < 8; ++gy)
            for (int gx = 0; gx < 10; ++gx) {
                if ((gx * 7 + gy * 3 + trial) % 5 == 0) continue;  // a hole
                const float x = gx * w / 10.f, y = gy * h / 8.f, dx = w / 10.f, dy = h / 8.f;
                const float z = sheet_z + 0.01f * rnd();
                const int a = vertex(x, y, z), b = vertex(x + dx, y, z), c = vertex(x + dx, y + dy, z),
                          d = vertex(x, y + dy, z);
                tris.push_back({a, c, b});
                tris.push_back({a, d, c});
            }
        // Triangles of either winding, behind, in front of and through the sheet.
        for (int k = 0; k < 150; ++k) {
            const float cx = rnd() * (w + 10) - 5, cy = rnd() * (h + 10) - 5, r = 1 + rnd() * (k % 10 == 0 ? 20 : 5);
            float z[3];
            for (float& v : z) v = sheet_z + (rnd() - 0.7f) * 0.5f;
            if (k % 37 == 3) z[k % 3] = std::numeric_limits<float>::infinity();
            if (k % 41 == 5) z[k % 3] = std::numeric_limits<float>::quiet_NaN();
            if (k % 43 == 7) z[0] = z[1] = z[2] = sheet_z;  // on the sheet
            const int a = vertex(cx + r * (rnd() - 0.5f), cy + r * (rnd() - 0.5f), z[0]);
            const int b = vertex(cx + r * (rnd() - 0.5f), cy + r * (rnd() - 0.5f), z[1]);
            const int c = vertex(cx + r * (rnd() - 0.5f), cy + r * (rnd() - 0.5f), z[2]);
            tris.push_back({a, b, c});
        }
        const int n = static_cast<int>(screen.size() / 2);
        model.template_verts = VezModel::MatX3d::Zero(n, 3);
        model.triangles.resize(static_cast<Eigen::Index>(tris.size()), 3);
        for (size_t t = 0; t < tris.size(); ++t)
            model.triangles.row(static_cast<Eigen::Index>(t)) << tris[t][0], tris[t][1], tris[t][2];
        const std::vector<float> want = plain_depth(model, screen, cam, w, h);
        kx2::MeshDepth kept;
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " threads " << threads);
            hostweave::SetParallelRangeLimit(threads);
            kx2::build_mesh_depth(model, screen, cam, w, h, kept);
            hostweave::SetParallelRangeLimit(0);
            EXPECT_TRUE(same_floats(kept.depth, want));
        }
    }
}

// A depth kept between frames builds the model's triangle list and cavity
// weights once per loaded model. The same model object reloaded (a new load
// generation) with other triangles and no cavity groups, and a model built
// by hand and changed in place, still give a fresh build's depth and
// cavity, in an odd size with the head cut by the frame's top left corner,
// on 1, 2, 3 and 8 threads.
TEST(MeshDepth, KeptDepthFollowsAReloadedOrChangedModel) {
    KX2_REQUIRE_HEAD(m);
    const int w = 333, h = 251;
    std::vector<float> screen, cam_out;
    facing_head_points(*m, w, h, screen, cam_out);
    for (size_t i = 0; i + 1 < screen.size(); i += 2) screen[i] -= 0.3f * w, screen[i + 1] -= 0.3f * h;

    VezModel model = *m;
    const Eigen::MatrixXi all = model.triangles;
    Eigen::MatrixXi half(all.rows() / 2, 3);
    for (Eigen::Index t = 0; t < half.rows(); ++t) half.row(t) = all.row(2 * t + 1);
    kx2::MeshDepth kept;
    auto expect_fresh = [&](const char* what) {
        const std::vector<float> want = plain_depth(model, screen, cam_out, w, h);
        size_t covered = 0;
        for (float d : want) covered += d < FLT_MAX ? 1 : 0;
        EXPECT_GT(covered, 100u) << what;
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << what << " threads " << threads);
            hostweave::SetParallelRangeLimit(threads);
            kx2::build_mesh_depth(model, screen, cam_out, w, h, kept);
            hostweave::SetParallelRangeLimit(0);
            EXPECT_TRUE(same_floats(kept.depth, want));
            EXPECT_TRUE(kept.cavity == kx2::build_oral_cavity_weights(model));
        }
        return want;
    };
    const std::vector<float> whole = expect_fresh("loaded");
    // Reloaded in place: every other triangle, no oral cavity.
    model.triangles = half;
    for (size_t g = 0; g < model.group_names.size(); ++g)
        std::fill(model.group_weights.begin() + static_cast<std::ptrdiff_t>(g * kx2::kVezVerts),
                  model.group_weights.begin() + static_cast<std::ptrdiff_t>((g + 1) * kx2::kVezVerts), 0.f);
    model.generation = m->generation + 1000;
    const std::vector<float> reloaded = expect_fresh("reloaded");
    EXPECT_FALSE(same_floats(reloaded, whole));
    // Built by hand and changed without a new generation.
    model.loaded = false;
    model.triangles = all;
    EXPECT_TRUE(same_floats(expect_fresh("by hand"), whole));
    model.triangles = half;
    expect_fresh("by hand, changed");
}

}  // namespace
