// A synthetic shot with an exact truth: the synthetic head wearing a
// procedural skin atlas, rewrapped onto a textured background at a known pose
// per frame, and the records Analyze stores for that pose (vez_data with the
// pose keys that rebuild it exactly, vez_identity, vez_track_k as SHOT or ORTH).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/kadrix2_plugin.h"
#include "effect/records/vez_records.h"
#include "effect/render/render_frame_geometry.h"
#include "effect/render/render_pose.h"
#include "fake_render_context.h"
#include "model/vez_model.h"
#include "src/param_list.h"
#include "uv/UVProjection.h"
#include "uv/kx2_uv_gpu.h"

namespace kx2test {

// A render context with choices, layers, time, offsets, row order and an
// instance block.
class ShotContext : public FakeRenderContext {
public:
    std::vector<hostweave::Pixel> in_px, out_px;
    std::map<std::string, hostweave::ImageBuf> layers;
    int ox = 0, oy = 0;
    double time = 0.0;
    bool y_up = false;
    int host = 2;
    int depth = 32;
    void* block = nullptr;
    std::vector<std::string> warnings, infos;

    ShotContext(int w, int h) : in_px(static_cast<size_t>(w) * h), out_px(static_cast<size_t>(w) * h) {
        in_buf = hostweave::ImageBuf::wrap(in_px.data(), w, h, w);
        out_buf = hostweave::ImageBuf::wrap(out_px.data(), w, h, w);
    }
    void set_input(const std::vector<hostweave::Pixel>& px) { in_px = px; }
    hostweave::ImageBuf get_layer(const std::string& id) override {
        auto it = layers.find(id);
        return it == layers.end() ? hostweave::ImageBuf{} : it->second;
    }
    int input_offset_x() override { return ox; }
    int input_offset_y() override { return oy; }
    double current_time() override { return time; }
    bool output_y_up() override { return y_up; }
    int host_type() override { return host; }
    int host_bit_depth() override { return depth; }
    void* instance_data_raw() override { return block; }
    bool get_arbitrary_data(const std::string& id, std::vector<uint8_t>& out) override {
        auto it = arb.find(id);
        if (it == arb.end()) {
            out.clear();
            return false;
        }
        out = it->second;
        return true;
    }
    void log(hostweave::LogLevel level, const std::string& text) override {
        if (level == hostweave::LogLevel::Warn) warnings.push_back(text);
        if (level == hostweave::LogLevel::Info) infos.push_back(text);
    }
};

// The effect's parameter defaults, as a host holds them before any edit.
inline void apply_effect_defaults(FakeRenderContext& ctx) {
    static const hostweave::ParamList params = [] {
        hostweave::ParamList list;
        Kadrix2Plugin(kx2::HostBuild::OpenFX).describe_params(list);
        return list;
    }();
    for (const hostweave::ParamDef& d : params.params) {
        switch (d.type) {
            case hostweave::ParamType::Float:
            case hostweave::ParamType::Angle: ctx.floats[d.id] = d.float_default; break;
            case hostweave::ParamType::Int: ctx.floats[d.id] = d.int_default; break;
            case hostweave::ParamType::Choice: ctx.floats[d.id] = d.choice.default_index; break;
            case hostweave::ParamType::Bool: ctx.bools[d.id] = d.bool_default; break;
            case hostweave::ParamType::Color:
                ctx.colors[d.id] = hostweave::Pixel{d.color_r, d.color_g, d.color_b, d.color_a};
                break;
            default: break;
        }
    }
}

// The procedural skin: smooth tone, blotches and a distinctive pattern, with
// fine noise of the given amplitude. Packed alpha-first, top row first.
inline std::vector<float> skin_atlas(int w, int h, float noise) {
    std::vector<float> a(static_cast<size_t>(w) * h * 4);
    uint32_t s = 12345u;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
            s = s * 1664525u + 1013904223u;
            const float n = noise * ((s >> 8) / 16777216.f - 0.5f);
            const float blotch = 0.12f * std::exp(-((u - 0.45f) * (u - 0.45f) + (v - 0.4f) * (v - 0.4f)) * 60.f) +
                                 0.08f * std::exp(-((u - 0.6f) * (u - 0.6f) + (v - 0.65f) * (v - 0.65f)) * 90.f);
            const float pattern = 0.1f * std::sin(u * 37.f) * std::cos(v * 23.f);
            float* p = a.data() + 4 * (static_cast<size_t>(y) * w + x);
            p[0] = 1.f;
            p[1] = 0.72f + blotch + pattern + n;
            p[2] = 0.52f + 0.5f * blotch - 0.5f * pattern + n;
            p[3] = 0.42f - 0.3f * blotch + 0.3f * pattern + n;
        }
    return a;
}

// A textured background, opaque.
inline std::vector<hostweave::Pixel> background(int w, int h) {
    std::vector<hostweave::Pixel> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[static_cast<size_t>(y) * w + x] = hostweave::Pixel{0.2f + 0.1f * std::sin(x * 0.3f), 0.3f + 0.1f * std::cos(y * 0.2f),
                                                                  0.25f + 0.05f * ((x / 8 + y / 8) % 2), 1.f};
    return px;
}

struct ShotPose {
    double yaw = 0.0;           // radians, about model y
    double roll = 0.0;          // radians, about the camera's axis
    double tx = 0.0, ty = 0.2, tz = 0.7;
    bool ortho = false;         // ORTH track: t = (u px, v px, scale px per unit)
    double fx = 600.0;          // SHOT camera focal length
};

inline kx2::VezRecord shot_record(const ShotPose& p) {
    kx2::VezRecord rec;
    const double c = std::cos(p.yaw), s = std::sin(p.yaw);
    // Model y up, face toward +z; the camera looks along +z with y down.
    const double cr = std::cos(p.roll), sr = std::sin(p.roll);
    rec.R = {cr * c, sr, cr * s, sr * c, -cr, sr * s, s, 0, -c};
    rec.t = {p.tx, p.ty, p.tz};
    return rec;
}

inline std::vector<uint8_t> track_camera_record(const ShotPose& p, int w, int h) {
    std::vector<uint8_t> b(kx2::kTrackCameraArbBytes, 0);
    const uint32_t tag = p.ortho ? kx2::kTrackCameraOrthoTag : kx2::kTrackCameraPerspTag;
    std::memcpy(b.data(), &tag, 4);
    if (!p.ortho) {
        const double k[4] = {p.fx, p.fx, w / 2.0, h / 2.0};
        std::memcpy(b.data() + 8, k, sizeof k);
    }
    return b;
}

inline std::vector<uint8_t> identity_record() {
    std::vector<uint8_t> b(kx2::kIdentityArbBytes, 0);
    const uint32_t tag = kx2::kIdentityArbTag;
    std::memcpy(b.data(), &tag, 4);
    return b;
}

// Records and pose keys of one frame, as Analyze stores them: the keys
// rebuild the record's pose exactly (no position pull, no scale override).
inline void store_shot_frame(FakeRenderContext& ctx, const ShotPose& p, int w, int h) {
    const kx2::VezRecord rec = shot_record(p);
    ctx.arb["vez_data"] = kx2::encode_vez_record(rec);
    ctx.arb["vez_identity"] = identity_record();
    ctx.arb["vez_track_k"] = track_camera_record(p, w, h);
    double pitch = 0, yaw = 0, roll = 0;
    kx2::pose_override_angles(rec.R.data(), pitch, yaw, roll);
    ctx.floats["pitch"] = pitch;
    ctx.floats["yaw"] = yaw;
    ctx.floats["roll"] = roll;
    ctx.floats["pose_rebuild"] = 1;
    ctx.floats["pos_sensitivity"] = 0;
    ctx.floats["scale"] = 0;
}

// The head's screen and camera points of the context's current frame.
inline bool shot_geometry(ShotContext& ctx, const kx2::VezModel& m, kx2::RenderFrameGeometry& g) {
    return kx2::build_render_frame_geometry(ctx, m, false, g, nullptr);
}

// The head alone at the frame's pose wearing the atlas: coverage in the first
// of four floats a pixel, then its colour; empty without a pose.
inline std::vector<float> shot_head(ShotContext& ctx, const kx2::VezModel& m, const std::vector<float>& atlas, int aw,
                                    int ah) {
    const int w = ctx.in_buf.width, h = ctx.in_buf.height;
    kx2::RenderFrameGeometry g;
    if (!shot_geometry(ctx, m, g)) return {};
    std::vector<int> tris;
    std::vector<float> uvs;
    kx2::pack_vez_uv_mesh(m, tris, uvs);
    std::vector<float> head(static_cast<size_t>(w) * h * 4, 0.f);
    std::unique_ptr<bool[]> flags(new bool[kx2::kVezVerts]);
    for (int v = 0; v < kx2::kVezVerts; ++v) flags[v] = true;
    static const float depth_on = 1.f;
    UVProjectRewrap(head.data(), w, h, atlas.data(), aw, ah, tris.data(), static_cast<int>(tris.size() / 3),
                    uvs.data(), g.screen.data(), kx2::kVezVerts, flags.get(), &depth_on, g.cam_f.data(), 0.f, 0.f,
                    false, false);
    for (size_t i = 0; i < head.size(); i += 4) head[i] = std::fmin(1.f, std::fmax(0.f, head[i]));
    return head;
}

// The plate: the atlas rewrapped over the background at the frame's pose.
inline std::vector<hostweave::Pixel> shot_plate(ShotContext& ctx, const kx2::VezModel& m,
                                                const std::vector<float>& atlas, int aw, int ah) {
    std::vector<hostweave::Pixel> bg = background(ctx.in_buf.width, ctx.in_buf.height);
    const std::vector<float> head = shot_head(ctx, m, atlas, aw, ah);
    if (head.empty()) return bg;
    for (size_t i = 0; i < bg.size(); ++i) {
        const float a = head[4 * i];
        hostweave::Pixel& p = bg[i];  // the screen points are in the host's own row order
        p.r = p.r * (1 - a) + head[4 * i + 1] * a;
        p.g = p.g * (1 - a) + head[4 * i + 2] * a;
        p.b = p.b * (1 - a) + head[4 * i + 3] * a;
    }
    return bg;
}

// The face centre of an RGBA float image (four floats a pixel): the centroid
// of the skin's red excess, weighted by alpha. False when there is no skin.
inline bool skin_centre(const float* rgba, int w, int h, double* cx, double* cy) {
    double sx = 0, sy = 0, sw = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float* p = rgba + 4 * (static_cast<size_t>(y) * w + x);
            const double wt = std::max(0.0, static_cast<double>(p[0]) - 0.5) * p[3];
            sx += wt * x, sy += wt * y, sw += wt;
        }
    if (!(sw > 10.0)) return false;
    *cx = sx / sw;
    *cy = sy / sw;
    return true;
}

// The largest minus the smallest value.
inline double spread(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
}

}  // namespace kx2test
