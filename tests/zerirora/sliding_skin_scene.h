// The sliding-skin clip of the Zerirora end-to-end tests: the synthetic
// head (seamless UV layout), solved with a still orthographic pose, wears a
// coordinate texture (every skin point shows its own atlas coordinate, modulo
// 64 texels) that slides over the head by a known smooth field, and the
// measure of a fold against that field.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

namespace sliding_skin {

// Removes a scratch folder of a test and the files directly in it.
inline void remove_scratch_dir(const std::string& dir) {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

// The models folder of the process, removed when the test program ends.
struct ScratchDirAtExit {
    std::string dir;
    ~ScratchDirAtExit() { remove_scratch_dir(dir); }
};

constexpr int kW = 640, kH = 480, kT = 10, kRef = 2;
constexpr int kS = 1024;
constexpr float kPeriod = 64.0f;

inline std::string fixture(const std::string& name) {
    const char* dir = std::getenv("KX2_FIXTURE_DIR");
    return std::string(dir ? dir : "fixtures") + "/" + name;
}

// The slide of the skin at atlas point (x, y) on frame t, in texels; frame
// kRef (the reference the pipeline picks for a still head) does not move.
inline void slide(int t, float x, float y, float& dx, float& dy) {
    const float a = 2.5f * std::sin(0.7f * (t - kRef)), b = 1.5f * std::sin(0.45f * (t - kRef));
    dx = a * (0.6f + 0.4f * std::sin(6.2831853f * y / kS));
    dy = b * (0.6f + 0.4f * std::cos(6.2831853f * x / kS));
}

inline float wrap_code(float m) { return 4.0f * (m - kPeriod * std::floor(m / kPeriod)); }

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
inline std::vector<uint8_t> render_frame(const Scene& sc, const kx2::VezModel::MatX3d& cam, int t) {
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

inline const Scene& scene() {
    static std::unique_ptr<Scene> sc = [] {
        auto s = std::make_unique<Scene>();
        // The effect finds its networks and head through KX2_ONNX_MODELS.
        char tmpl[] = "/tmp/kx2_zerirora_models_XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        static ScratchDirAtExit cleanup;
        cleanup.dir = dir;
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        unsetenv("KX2_ZERIRORA_PACKAGE_DIR");
        hostweave::diag::detail::reset_for_tests();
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

inline void fill_records(hostweave::MemoryAnalysisContext& ctx, const Scene& sc) {
    const std::vector<uint8_t> rec = kx2::encode_vez_record(sc.rec);
    for (int t = 0; t < kT; ++t) ctx.records["vez_data"][t] = rec;
    std::vector<uint8_t> cam(40, 0);
    const uint32_t tag = kx2::kTrackCameraOrthoTag;
    std::memcpy(cam.data(), &tag, 4);
    ctx.records["vez_track_k"][0] = cam;
}

// Expected plate motion of the skin at atlas point A (corner space) on frame t.
inline bool expected_motion(const Scene& sc, float ax, float ay, int t, float& ex, float& ey) {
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

// A vertex in the middle of the face mask, away from its feathered rim: the
// skin the fold is measured on.
inline bool mid_face_vertex(int v) {
    const kx2::VezModel& model = kx2::g_vez_model;
    static const std::vector<uint8_t>& region = kx2::face_region_mask(model);
    static const int g = model.group_index("hockey_mask");
    if (v < 0 || static_cast<size_t>(v) >= region.size() || !region[v] || model.group_weight(g, v) <= 0.5f) return false;
    const float ang = std::atan2(static_cast<float>(model.template_verts(v, 0)),
                                 static_cast<float>(model.template_verts(v, 2)));
    const float yy = static_cast<float>(model.template_verts(v, 1));
    return std::fabs(ang) <= 0.8f && yy >= 0.22f && yy <= 0.29f;
}

// The embedded fold's offsets on the middle of the face against the plate
// motion of the skin at each vertex, over every frame.
inline Errors measure_fold(const Scene& sc, const std::vector<uint8_t>& state_bytes, const std::vector<uint8_t>& bytes) {
    Errors e;
    at::ZeriroraStateArb state;
    if (!at::DecodeZeriroraState(state_bytes.data(), state_bytes.size(), state)) return e;
    // The fold renders the field back: offsets of the face vertices against
    // the plate motion of the skin at each vertex.
    at::FoldParams params;
    auto renderer = kx2::get_at_renderer(params, state, bytes.data(), bytes.size());
    if (!renderer) return e;
    const int V = kx2::kVezVerts;
    std::vector<float> off(2 * V);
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
            if (vx[v] < 0 || vx[v] > kS - 1 || !mid_face_vertex(v)) continue;
            float ex, ey;
            if (!expected_motion(sc, vx[v], vy[v], t, ex, ey)) continue;
            e.err.push_back(std::hypot(off[2 * v] - ex, off[2 * v + 1] - ey));
            e.mag.push_back(std::hypot(ex, ey));
        }
    }
    return e;
}

}  // namespace sliding_skin
