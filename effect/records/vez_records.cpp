/*
 * Converts pose, identity and camera records between raw bytes and structs, and reads them through
 * the analysis context. A record is a row of 8-byte slots: slot 0 carries the tag and the values
 * start at slot 1. The readers fetch the bytes, check size and tag, and only then copy slots out.
 * The pose encoder and decoder mirror each other, so a slot moved in one must move in the other.
 */
#include "effect/records/vez_records.h"

#include <algorithm>
#include <cstring>

#include "effect/params/record_interpolation.h"
#include "model/vez_model.h"
#include "src/analysis_context.h"

namespace kx2 {

namespace {

// memcpy is used because a byte buffer need not be aligned for a double. Nothing is bounds-checked
// here: the caller must hold at least 8 * (i + 1) bytes.
double slot(const uint8_t* base, int i) {
    double v;
    std::memcpy(&v, base + 8 * i, 8);
    return v;
}

void put_slot(uint8_t* base, int i, double v) { std::memcpy(base + 8 * i, &v, 8); }

}  // namespace

uint32_t record_tag(const std::vector<uint8_t>& b) {
    if (b.size() < 4) return 0;
    uint32_t t = 0;
    for (int i = 0; i < 4; ++i) t |= static_cast<uint32_t>(b[i]) << (8 * i);
    return t;
}

bool decode_vez_record(const std::vector<uint8_t>& bytes, VezRecord& out) {
    if (bytes.size() < kVezArbMinBytes || record_tag(bytes) != kVezArbTag) return false;
    // A zeroed full-size buffer lets the slots below be read without further size checks. A
    // 3,264-byte record ends after slot 407, so its joints are intact while neck_t and the five
    // values after it become zero.
    uint8_t r[kVezArbBytes] = {};
    std::memcpy(r, bytes.data(), std::min(bytes.size(), kVezArbBytes));
    for (int i = 0; i < 9; ++i) out.R[i] = slot(r, 1 + i);
    for (int i = 0; i < 3; ++i) out.t[i] = slot(r, 10 + i);
    out.expression.assign(383, 0.0);
    for (int i = 0; i < 383; ++i) out.expression[i] = slot(r, 13 + i);
    for (int i = 0; i < 12; ++i) out.joints[i] = slot(r, 396 + i);
    for (int i = 0; i < 3; ++i) out.neck_t[i] = slot(r, 408 + i);
    out.teeth_mm = slot(r, 411);
    out.onejaw = slot(r, 412);
    out.jaw_rad = slot(r, 413);
    out.bend_rad = slot(r, 414);
    out.mouth_offset_mm = slot(r, 415);
    return true;
}

std::vector<uint8_t> encode_vez_record(const VezRecord& rec) {
    std::vector<uint8_t> b(kVezArbBytes, 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(kVezArbTag >> (8 * i));
    uint8_t* r = b.data();
    for (int i = 0; i < 9; ++i) put_slot(r, 1 + i, rec.R[i]);
    for (int i = 0; i < 3; ++i) put_slot(r, 10 + i, rec.t[i]);
    // A short expression leaves its remaining slots zero and values past 383 are dropped, so the
    // joints keep their place at slot 396.
    for (int i = 0; i < 383 && i < static_cast<int>(rec.expression.size()); ++i) put_slot(r, 13 + i, rec.expression[i]);
    for (int i = 0; i < 12; ++i) put_slot(r, 396 + i, rec.joints[i]);
    for (int i = 0; i < 3; ++i) put_slot(r, 408 + i, rec.neck_t[i]);
    put_slot(r, 411, rec.teeth_mm);
    put_slot(r, 412, rec.onejaw);
    put_slot(r, 413, rec.jaw_rad);
    put_slot(r, 414, rec.bend_rad);
    put_slot(r, 415, rec.mouth_offset_mm);
    return b;
}

bool read_vez_record(hostweave::AnalysisContext& ctx, int frame, VezRecord& out) {
    std::vector<uint8_t> bytes;
    return ctx.read_arbitrary("vez_data", frame, bytes) && decode_vez_record(bytes, out);
}

std::vector<double> read_identity_record(hostweave::AnalysisContext& ctx) {
    std::vector<double> id(kVezIdentity, 0.0);
    std::vector<uint8_t> b;
    if (ctx.read_arbitrary("vez_identity", 0, b) && b.size() >= kIdentityArbBytes && record_tag(b) == kIdentityArbTag) {
        for (int i = 0; i < kVezIdentity; ++i) id[i] = slot(b.data(), 1 + i);
    }
    return id;
}

TrackCameraKind read_track_camera_record(hostweave::AnalysisContext& ctx, CameraK& K) {
    // Reset first so the caller's old values cannot survive a missing or orthographic record;
    // read_track_camera relies on this for its zeros.
    K = CameraK{};
    std::vector<uint8_t> b;
    if (!ctx.read_arbitrary("vez_track_k", 0, b) || b.size() < kTrackCameraArbBytes) return TrackCameraKind::None;
    const uint32_t tag = record_tag(b);
    if (tag == kTrackCameraOrthoTag) return TrackCameraKind::Ortho;
    if (tag != kTrackCameraPerspTag) return TrackCameraKind::None;
    K = CameraK{slot(b.data(), 1), slot(b.data(), 2), slot(b.data(), 3), slot(b.data(), 4)};
    return TrackCameraKind::Perspective;
}

CameraK read_track_camera(hostweave::AnalysisContext& ctx, bool* ortho) {
    CameraK K;
    const TrackCameraKind kind = read_track_camera_record(ctx, K);
    if (ortho) *ortho = kind == TrackCameraKind::Ortho;
    return K;
}

CameraK default_track_camera(int width, int height, float pixel_aspect) {
    const float a = std::max(pixel_aspect, 1e-6f);
    // The width is scaled to square pixels before the comparison. For 960 x 1080 at aspect 2, f =
    // max(1080, 1920) = 1920, which gives fx = 960, fy = 1920 and centre (480, 540).
    const double f = std::max(static_cast<double>(height), width * static_cast<double>(a));
    return CameraK{f / a, f, width / 2.0, height / 2.0};
}


}  // namespace kx2
