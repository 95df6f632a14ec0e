// The synthetic head model loaded once per test program, and solved clips
// stored the way Analyze leaves them (vez_data, vez_identity, vez_track_k).
#pragma once

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "effect/records/analysis_records.h"
#include "effect/records/vez_records.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "src/memory_analysis_context.h"

namespace kx2test {

// Also points the plug-in's own lookup at the fixtures, so actions reached
// through the effect find the same model.
inline bool load_model_once() {
    static const bool ok = [] {
        const char* dir = std::getenv("KX2_FIXTURE_DIR");
        if (!dir) return false;
        ::setenv("KX2_ONNX_MODELS", dir, 1);
        kx2::ensure_vez_model_loaded();
        return kx2::g_vez_model_ready.load();
    }();
    return ok;
}

inline kx2::VezRecord solved_pose(int k) {
    kx2::VezRecord r;
    const double yaw = 0.05 * std::sin(0.3 * k), roll = 0.02 * k;
    const double c = std::cos(yaw), s = std::sin(yaw), cr = std::cos(roll), sr = std::sin(roll);
    // R = Ry(yaw) Rz(roll), row-major.
    r.R = {c * cr, -c * sr, s, sr, cr, 0, -s * cr, s * sr, c};
    r.t = {0.01 * k, -0.02, 0.6 + 0.001 * k};
    for (int e = 0; e < 383; ++e) r.expression[static_cast<size_t>(e)] = 0.001 * ((e + k) % 17);
    r.joints[4] = 0.05;
    r.neck_t = {0.001, 0.0, 0.0};
    r.teeth_mm = 0.5;
    return r;
}

inline std::vector<double> test_identity() {
    std::vector<double> id(253, 0.0);
    for (size_t i = 0; i < 253; ++i) id[i] = 0.01 * std::sin(static_cast<double>(i));
    return id;
}

inline kx2::CameraK test_camera() { return kx2::CameraK{1500.0, 1500.0, 960.0, 540.0}; }

// n frames, every one solved except those listed in gaps.
inline void store_solve(hostweave::MemoryAnalysisContext& ctx, int n, const std::vector<int>& gaps = {},
                        bool ortho = false) {
    kx2::write_identity_record(ctx, test_identity());
    kx2::write_track_camera_record(ctx, ortho ? kx2::TrackCameraKind::Ortho : kx2::TrackCameraKind::Perspective,
                                   test_camera());
    for (int k = 0; k < n; ++k) {
        bool gap = false;
        for (int g : gaps) gap = gap || g == k;
        if (gap) continue;
        kx2::VezRecord r = solved_pose(k);
        if (ortho) r.t = {900.0 + k, 500.0, 1200.0};
        const std::vector<uint8_t> b = kx2::encode_vez_record(r);
        ctx.write_arbitrary("vez_data", k, b.data(), b.size());
    }
}

inline hostweave::MemoryAnalysisContext clip(int n, int w = 1920, int h = 1080) {
    return hostweave::MemoryAnalysisContext(w, h, std::vector<std::vector<uint8_t>>(static_cast<size_t>(n)), 25.0);
}

}  // namespace kx2test
