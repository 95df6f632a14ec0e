// The per-frame and per-clip records that Analyze stores in arbitrary-data
// parameters, with their writers and checked readers. vez_data, vez_identity
// and vez_track_k share their byte layout with effect/vez_records.h, which
// stays the one place that packs and unpacks the pose record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effect/params/record_interpolation.h"
#include "effect/records/vez_records.h"
#include "solve/sequence/sequence_records.h"
#include "solve/solver_records.h"

namespace hostweave {
class AnalysisContext;
}

namespace kx2 {

constexpr uint32_t kRawPoseArbTag = 0x52415750u;
constexpr size_t kRawPoseArbBytes = 3552;
constexpr size_t kRawPoseArbShortBytes = 488;  // pose, joints and information only
constexpr uint32_t kExprTrustArbTag = 0x45585452u;
constexpr size_t kExprTrustArbBytes = 20;
constexpr uint32_t kBodyKpArbTag = 0x4B584250u;  // "KXBP"
constexpr size_t kBodyKpArbBytes = 208;
constexpr int kBodyKeypointCount = 17;

// ---- vez_data: one frame's pose -------------------------------------------

// The 3,328-byte record of a frame result: rotation, translation, up to 383
// expression values, up to 12 joint values, neck translation and teeth
// push-back; the mouth-rig fields stay zero.
std::vector<uint8_t> encode_pose_record(const FrameResult& frame);
// Size and tag as the pose reader accepts them, then every value finite.
bool decode_pose_record(const std::vector<uint8_t>& bytes, VezRecord& out, std::string* error);

// ---- vez_identity ----------------------------------------------------------

// 2,032 bytes: the tag and the first 253 coefficients (zeros past the end).
std::vector<uint8_t> encode_identity_record(const std::vector<double>& identity);
bool decode_identity_record(const std::vector<uint8_t>& bytes, std::vector<double>& identity, std::string* error);

// ---- vez_track_k -----------------------------------------------------------

// Ortho: the tag alone. Perspective: the tag and fx, fy, cx, cy. None: zeros.
std::vector<uint8_t> encode_track_camera_record(TrackCameraKind kind, const CameraK& camera);
bool decode_track_camera_record(const std::vector<uint8_t>& bytes, TrackCameraKind& kind, CameraK& camera,
                                std::string* error);

// ---- vez_shelf_data --------------------------------------------------------

std::vector<uint8_t> encode_shelf_record(const std::array<double, 9>& rotation);
bool decode_shelf_record(const std::vector<uint8_t>& bytes, std::array<double, 9>& rotation, std::string* error);

// ---- kx2_raw_pose ----------------------------------------------------------

struct RawPoseRecord {
    bool weak_perspective = false;
    std::array<double, 9> R{};
    std::array<double, 3> t{};
    std::array<double, 12> joints{};
    std::array<double, 36> information{};  // 6 x 6, row-major
    bool has_expression = false;           // false for the short form
    std::vector<double> expression;        // 383 when present
};

std::vector<uint8_t> encode_raw_pose_record(const RawPoseRecord& rec);
// The raw pose of a frame result with the given information matrix (row-major
// 6 x 6; null stores the identity).
RawPoseRecord raw_pose_from_frame(const FrameResult& frame, bool weak_perspective, const double* information);
// At least 488 bytes and the tag; records shorter than 3,552 bytes read as
// the short form without an expression.
bool decode_raw_pose_record(const std::vector<uint8_t>& bytes, RawPoseRecord& out, std::string* error);

// ---- kx2_expr_trust --------------------------------------------------------

struct ExprTrustRecord {
    float trust = 1.0f;
    float error_term = 0.0f;     // the frame's fit error input, -1 unknown
    float coverage_term = 0.0f;  // the frame's mouth coverage input, -1 unknown
};

std::vector<uint8_t> encode_expr_trust_record(const ExprTrustRecord& rec);
bool decode_expr_trust_record(const std::vector<uint8_t>& bytes, ExprTrustRecord& out, std::string* error);

// ---- kx2_body_kp -----------------------------------------------------------

struct BodyKeypointsRecord {
    std::array<float, 2 * kBodyKeypointCount> points{};  // x, y per key point
    std::array<float, kBodyKeypointCount> scores{};
};

// Fewer values than 34 positions or 17 scores leave the rest zero; more are cut.
std::vector<uint8_t> encode_body_keypoints_record(const std::vector<float>& points, const std::vector<float>& scores);
bool decode_body_keypoints_record(const std::vector<uint8_t>& bytes, BodyKeypointsRecord& out, std::string* error);

// ---- writes and reads through the analysis context ------------------------

void write_pose_record(hostweave::AnalysisContext& ctx, int frame, const FrameResult& result);
void write_identity_record(hostweave::AnalysisContext& ctx, const std::vector<double>& identity);
void write_track_camera_record(hostweave::AnalysisContext& ctx, TrackCameraKind kind, const CameraK& camera);
void write_shelf_record(hostweave::AnalysisContext& ctx, int frame, const std::array<double, 9>& rotation);
void write_raw_pose_record(hostweave::AnalysisContext& ctx, int frame, const RawPoseRecord& rec);
void write_body_keypoints_record(hostweave::AnalysisContext& ctx, int frame, const std::vector<float>& points,
                                 const std::vector<float>& scores);
// One kx2_expr_trust record per trust value, keyed at its index; the two
// inputs are stored where the input list reaches and left zero past it.
void write_expr_trust_keys(hostweave::AnalysisContext& ctx, const std::vector<float>& trust,
                           const std::vector<ExprTrustInput>& inputs);

// Reads fail with a message when the key is missing or the record is bad.
bool read_pose_record_checked(hostweave::AnalysisContext& ctx, int frame, VezRecord& out, std::string* error);
bool read_shelf_record(hostweave::AnalysisContext& ctx, int frame, std::array<double, 9>& rotation,
                       std::string* error);
bool read_raw_pose_record(hostweave::AnalysisContext& ctx, int frame, RawPoseRecord& out, std::string* error);
bool read_expr_trust_record(hostweave::AnalysisContext& ctx, int frame, ExprTrustRecord& out, std::string* error);
bool read_body_keypoints_record(hostweave::AnalysisContext& ctx, int frame, BodyKeypointsRecord& out,
                                std::string* error);

}  // namespace kx2
