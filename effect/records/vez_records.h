// The solve's stored records as the actions read them back through the
// analysis context: the per-frame pose (vez_data), the identity
// (vez_identity) and the solve camera (vez_track_k), plus the camera-space
// head they describe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "solve/solver_records.h"

namespace hostweave {
class AnalysisContext;
}

namespace kx2 {

struct VezModel;

constexpr uint32_t kIdentityArbTag = 0x49444E54u;
constexpr size_t kIdentityArbBytes = 2032;
constexpr uint32_t kTrackCameraOrthoTag = 0x4F525448u;
constexpr uint32_t kTrackCameraPerspTag = 0x53484F54u;
constexpr size_t kTrackCameraArbBytes = 40;

// One decoded vez_data record (slots of 8 bytes after the tag slot).
struct VezRecord {
    std::array<double, 9> R{};
    std::array<double, 3> t{};          // ortho: u, v (px) and scale
    std::vector<double> expression = std::vector<double>(383, 0.0);
    std::array<double, 12> joints{};
    std::array<double, 3> neck_t{};
    double teeth_mm = 0.0;
    double onejaw = 0.0;
    double jaw_rad = 0.0;
    double bend_rad = 0.0;
    double mouth_offset_mm = 0.0;
};

// The little-endian u32 tag that starts every record (0 when shorter).
uint32_t record_tag(const std::vector<uint8_t>& bytes);

// At least 3,264 bytes with the tag; shorter tails read as zeros and bytes
// past 3,328 are ignored.
bool decode_vez_record(const std::vector<uint8_t>& bytes, VezRecord& out);
std::vector<uint8_t> encode_vez_record(const VezRecord& rec);  // 3,328 bytes

bool read_vez_record(hostweave::AnalysisContext& ctx, int frame, VezRecord& out);
// 253 values; zeros when the record is missing, short or of another tag.
std::vector<double> read_identity_record(hostweave::AnalysisContext& ctx);

enum class TrackCameraKind { None, Ortho, Perspective };
// The vez_track_k record at frame 0: its kind and, for a perspective
// record, its four values (whatever fx holds).
TrackCameraKind read_track_camera_record(hostweave::AnalysisContext& ctx, CameraK& K);
// The solve camera as the exports use it: K for a perspective record,
// zeros otherwise; *ortho tells an orthographic record.
CameraK read_track_camera(hostweave::AnalysisContext& ctx, bool* ortho);
// A centred camera whose focal length is the plate's larger side.
CameraK default_track_camera(int width, int height, float pixel_aspect);

}  // namespace kx2
