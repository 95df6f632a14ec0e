// Analyze Zerirora through the effect's analysis entry on a synthetic clip:
// the synthetic head, solved with a still orthographic pose, wears a
// coordinate texture (every skin point shows its own atlas coordinate) that
// slides over the head by a known smooth field. The stand-in tracker reads
// the slide off the atlas; the fold must turn it into the plate motion of
// the skin at every face vertex, the embedded fold must render it back, and
// the state record must vouch for the embedded bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "effect/kadrix2_plugin.h"
#include "effect/records/vez_records.h"
#include "effect/render/plate_projection.h"
#include "effect/render/render_pose.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "model/vez_model_hooks.h"
#include "src/log.h"
#include "src/memory_analysis_context.h"
#include "src/onnx_session.h"
#include "uv/kx2_uv_gpu.h"
#include "zerirora/at_address_table.h"
#include "zerirora/at_fold_cache.h"
#include "zerirora/at_renderer_cache.h"
#include "zerirora/zerirora_masks.h"

namespace {

constexpr int kW = 640, kH = 480, kT = 10, kRef = 2;
constexpr int kS = 1024;
constexpr float kPeriod = 64.0f;

std::string fixture(const std::string& name) {
    const char* dir = std::getenv("KX2_FIXTURE_DIR");
    return std::string(dir ? dir : "fixtures") + "/" + name;
}

// The slide of the skin at atlas point (x, y) on frame t, in texels; frame
// kRef (the reference the pipeline picks for a still head) does not move.
void slide(int t, float x, float y, float& dx, float& dy) {
    const float a = 2.5f * std::sin(0.7f * (t - kRef)), b = 1.5f * std::sin(0.45f * (t - kRef));
    dx = a * (0.6f + 0.4f * std::sin(6.2831853f * y / kS));
    dy = b * (0.6f + 0.4f * std::cos(6.2831853f * x / kS));
}

float wrap_code(float m) { return 4.0f * (m - kPeriod * std::floor(m / kPeriod)); }

struct Scene {
    std::vector<int> tris;
    std::vector<float> uvs;
    std::vector<float> p640;  // V x 2 (the pose is the same on every frame)
    kx2::VezRecord rec;
    std::vector<std::vector<uint8_t>> frames;
    at::AddressTable table;
    std::vector<int32_t> corners;
};

// Plate frame t: every pixel shows the coordinate code of the material under
// it; z-buffered so the face (nearest the camera) wins.
std::vector<uint8_t> render_frame(const Scene& sc, const kx2::VezModel::MatX3d& cam, int t) {
    std::vector<uint8_t> argb(static_cast<size_t>(kW) * kH * 4, 0);
    std::vector<float> zbuf(static_cast<size_t>(kW) * kH, 1e30f);
    for (int px = 0; px < kW * kH; ++px) argb[4 * px] = 255;
    const int F = static_cast<int>(sc.tris.size() / 3);
    for (int f = 0; f < F; ++f) {
        const int v[3] = {sc.tris[3 * f], sc.tris[3 * f + 1], sc.tris[3 * f + 2]};
        float X[3], Y[3], Z[3], U[3], Vv[3];
        bool ok = true;
        for (int k = 0; k < 3; ++k) {
            X[k] = sc.p640[2 * v[k]];
            Y[k] = sc.p640[2 * v[k] + 1];
            Z[k] = static_cast<float>(cam(v[k], 2));
            U[k] = sc.uvs[6 * f + 2 * k] * (kS - 1);
            Vv[k] = (1.0f - sc.uvs[6 * f + 2 * k + 1]) * (kS - 1);
            ok = ok && std::isfinite(X[k]) && std::isfinite(Y[k]);
        }
        if (!ok) continue;
        const float det = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
        if (std::fabs(det) < 1e-9f) continue;
        const int x0 = std::max(0, static_cast<int>(std::floor(std::min({X[0], X[1], X[2]})))),
                  x1 = std::min(kW - 1, static_cast<int>(std::ceil(std::max({X[0], X[1], X[2]})))),
                  y0 = std::max(0, static_cast<int>(std::floor(std::min({Y[0], Y[1], Y[2]})))),
                  y1 = std::min(kH - 1, static_cast<int>(std::ceil(std::max({Y[0], Y[1], Y[2]}))));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                // Pixel (x, y) holds the image at (x + 0.5, y + 0.5) less the
                // unwrap's half-pixel shift, i.e. at (x, y).
                const float px = static_cast<float>(x), py = static_cast<float>(y);
                const float l1 = ((px - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (py - Y[0])) / det;
                const float l2 = ((X[1] - X[0]) * (py - Y[0]) - (px - X[0]) * (Y[1] - Y[0])) / det;
                const float l0 = 1 - l1 - l2;
                if (l0 < -1e-4f || l1 < -1e-4f || l2 < -1e-4f) continue;
                const float z = l0 * Z[0] + l1 * Z[1] + l2 * Z[2];
                const size_t i = static_cast<size_t>(y) * kW + x;
                if (z >= zbuf[i]) continue;
                zbuf[i] = z;
                // Corner-space atlas point under the pixel; the texel whose
                // centre it is sits half a texel lower.
                const float ax = l0 * U[0] + l1 * U[1] + l2 * U[2] + 0.5f;
                const float ay = l0 * Vv[0] + l1 * Vv[1] + l2 * Vv[2] + 0.5f;
                float dx, dy;
                slide(t, ax, ay, dx, dy);
                argb[4 * i + 1] = static_cast<uint8_t>(std::lround(wrap_code(ax - dx)) & 0xFF);
                argb[4 * i + 2] = static_cast<uint8_t>(std::lround(wrap_code(ay - dy)) & 0xFF);
                argb[4 * i + 3] = 255;
            }
    }
    return argb;
}

const Scene& scene() {
    static std::unique_ptr<Scene> sc = [] {
        auto s = std::make_unique<Scene>();
        // The effect finds its networks and head through KX2_ONNX_MODELS.
        char tmpl[] = "/tmp/kx2_zerirora_models_XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        symlink(fixture("vez_head_seamless.npz").c_str(), (dir + "/vez_head.npz").c_str());
        symlink(fixture("alltracker_standin/alltracker_fmaps.onnx").c_str(), (dir + "/alltracker_fmaps.onnx").c_str());
        symlink(fixture("alltracker_standin/alltracker_window.onnx").c_str(), (dir + "/alltracker_window.onnx").c_str());
        setenv("KX2_ONNX_MODELS", dir.c_str(), 1);
        hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
        const std::string head = dir + "/vez_head.npz";
        kx2::vez_load_hooks().find_file = [head](const char* name) {
            return std::string(name) == "vez_head.npz" ? head : std::string();
        };
        kx2::ensure_vez_model_loaded();
        if (!kx2::g_vez_model_ready.load()) return s;
        const kx2::VezModel& model = kx2::g_vez_model;
        kx2::pack_vez_uv_mesh(model, s->tris, s->uvs);
        const int F = static_cast<int>(s->tris.size() / 3);
        for (int k = 0; k < 3 * F; ++k) s->corners.push_back(k);
        at::BuildAddressTable(s->table, kS, s->corners.data(), F, s->uvs.data(), 3 * F);
        // Face to the camera: y up in the model, down on the plate.
        s->rec.R = {1, 0, 0, 0, -1, 0, 0, 0, -1};
        s->rec.t = {320.0, 480.0, 1400.0};
        const std::vector<double> identity(253, 0.0);
        const kx2::VezModel::MatX3d cam = kx2::vez_camera_verts(model, s->rec, identity, true, nullptr, nullptr);
        kx2::vez_project_640(cam, kW, kH, 1.0f, s->p640, nullptr, s->rec.t.data());
        for (int t = 0; t < kT; ++t) s->frames.push_back(render_frame(*s, cam, t));
        return s;
    }();
    return *sc;
}

struct AnalyzedRun {
    std::unique_ptr<hostweave::MemoryAnalysisContext> ctx;
    std::unique_ptr<Kadrix2Plugin> plugin;
    Kadrix2Plugin::InstanceData* inst = nullptr;
};

void fill_records(hostweave::MemoryAnalysisContext& ctx, const Scene& sc) {
    const std::vector<uint8_t> rec = kx2::encode_vez_record(sc.rec);
    for (int t = 0; t < kT; ++t) ctx.records["vez_data"][t] = rec;
    std::vector<uint8_t> cam(40, 0);
    const uint32_t tag = kx2::kTrackCameraOrthoTag;
    std::memcpy(cam.data(), &tag, 4);
    ctx.records["vez_track_k"][0] = cam;
}

const AnalyzedRun& analyzed() {
    static std::unique_ptr<AnalyzedRun> run = [] {
        auto r = std::make_unique<AnalyzedRun>();
        const Scene& sc = scene();
        r->ctx = std::make_unique<hostweave::MemoryAnalysisContext>(kW, kH, sc.frames);
        fill_records(*r->ctx, sc);
        r->plugin = std::make_unique<Kadrix2Plugin>(kx2::HostBuild::OpenFX);
        r->inst = static_cast<Kadrix2Plugin::InstanceData*>(r->plugin->create_instance_data());
        r->plugin->current_instance = r->inst;
        // Half resolution is asked for; this context always delivers full-size
        // frames, which the pipeline must follow.
        r->plugin->current_params["zerirora_res"] = 2;
        r->plugin->current_params["footage_color"] = 0;
        r->plugin->analyze(*r->ctx, "at_analyze");
        return r;
    }();
    return *run;
}

// Expected plate motion of the skin at atlas point A (corner space) on frame t.
bool expected_motion(const Scene& sc, float ax, float ay, int t, float& ex, float& ey) {
    float dx, dy, rx, ry;
    slide(t, ax, ay, dx, dy);
    slide(kRef, ax, ay, rx, ry);
    const int F = static_cast<int>(sc.tris.size() / 3);
    const at::SurfaceAddress from = at::AddressAt(sc.table, sc.tris.data(), F, ax - 0.5f, ay - 0.5f);
    const at::SurfaceAddress to = at::AddressAt(sc.table, sc.tris.data(), F, ax + dx - rx - 0.5f, ay + dy - ry - 0.5f);
    if (!from.valid || !to.valid) return false;
    float fx, fy, tx, ty;
    at::Predict(from, sc.p640.data(), fx, fy);
    at::Predict(to, sc.p640.data(), tx, ty);
    ex = tx - fx;
    ey = ty - fy;
    return true;
}

struct Errors {
    std::vector<float> err, mag;
    float quantile(std::vector<float> v, float q) const {
        if (v.empty()) return -1;
        std::sort(v.begin(), v.end());
        return v[static_cast<size_t>(q * (v.size() - 1))];
    }
};

TEST(ZeriroraAnalyze, RecoversTheSlideAndEmbedsTheFold) {
    const Scene& sc = scene();
    ASSERT_TRUE(kx2::g_vez_model_ready.load());
    const AnalyzedRun& r = analyzed();
    auto& recs = r.ctx->records;
    ASSERT_TRUE(recs.count("zerirora_cache") && recs["zerirora_cache"].count(0)) << "nothing embedded";
    const std::vector<uint8_t>& bytes = recs["zerirora_cache"][0];
    const std::vector<uint8_t>& state_bytes = recs["zerirora_state"][0];
    ASSERT_EQ(state_bytes.size(), 16u);
    at::ZeriroraStateArb state;
    ASSERT_TRUE(at::DecodeZeriroraState(state_bytes.data(), state_bytes.size(), state));
    // The fold hash round-trips through zerirora_state.
    EXPECT_EQ(state.byte_count, bytes.size());
    EXPECT_EQ(state.hash, at::Fnv1a32(bytes.data(), bytes.size()));
    EXPECT_TRUE(at::ZeriroraStateMatches(state, bytes.data(), bytes.size()));
    EXPECT_TRUE(r.inst->zerirora_cache_loaded);

    at::FoldCache cache;
    std::string err;
    ASSERT_TRUE(at::DeserializeFoldCache(cache, bytes.data(), bytes.size(), &err)) << err;
    EXPECT_EQ(cache.frames, kT);
    ASSERT_GT(cache.tracks, 100);

    // The fold renders the field back: offsets of the face vertices against
    // the plate motion of the skin at each vertex.
    at::FoldParams params;
    auto renderer = kx2::get_at_renderer(params, state, bytes.data(), bytes.size());
    ASSERT_TRUE(renderer);
    const int V = kx2::kVezVerts;
    const std::vector<uint8_t>& region = kx2::face_region_mask(kx2::g_vez_model);
    const kx2::VezModel& model = kx2::g_vez_model;
    const int g = model.group_index("hockey_mask");
    std::vector<float> off(2 * V);
    Errors e;
    // Vertex atlas positions from any corner that names the vertex.
    std::vector<float> vx(V, -1), vy(V, -1);
    for (size_t k = 0; k < sc.tris.size(); ++k) {
        const int v = sc.tris[k];
        if (vx[v] >= 0) continue;
        vx[v] = sc.uvs[2 * k] * (kS - 1);
        vy[v] = (1.0f - sc.uvs[2 * k + 1]) * (kS - 1);
    }
    for (int t = 0; t < kT; ++t) {
        renderer->renderer.Offset(t, params, off.data());
        for (int v = 0; v < V; ++v) {
            if (!region[v] || model.group_weight(g, v) <= 0.5f || vx[v] < 0 || vx[v] > kS - 1) continue;
            // Keep to the middle of the mask, away from its feathered rim.
            const float ang = std::atan2(static_cast<float>(model.template_verts(v, 0)),
                                         static_cast<float>(model.template_verts(v, 2)));
            const float yy = static_cast<float>(model.template_verts(v, 1));
            if (std::fabs(ang) > 0.8f || yy < 0.22f || yy > 0.29f) continue;
            float ex, ey;
            if (!expected_motion(sc, vx[v], vy[v], t, ex, ey)) continue;
            e.err.push_back(std::hypot(off[2 * v] - ex, off[2 * v + 1] - ey));
            e.mag.push_back(std::hypot(ex, ey));
        }
    }
    ASSERT_GT(e.err.size(), 1000u);
    const float med = e.quantile(e.err, 0.5f), p90 = e.quantile(e.err, 0.9f);
    const float mag = e.quantile(e.mag, 0.5f), magmax = e.quantile(e.mag, 1.0f);
    std::printf("fold vs field over %zu vertex-frames: median error %.3f px, 90th %.3f px; field median %.3f px, max %.3f px\n",
                e.err.size(), med, p90, mag, magmax);
    EXPECT_GT(mag, 0.5f);
    EXPECT_LT(med, 0.15f);
    EXPECT_LT(p90, 0.35f);
}

TEST(ZeriroraAnalyze, FramesDeliveredFullSizeAreFollowed) {
    // Half source resolution was asked for; the context served full frames,
    // and the unwrap followed the delivered size (the field above would not
    // be recovered otherwise). The context's downsample is restored.
    const AnalyzedRun& r = analyzed();
    EXPECT_EQ(r.ctx->source_downsample, 1);
}

}  // namespace
