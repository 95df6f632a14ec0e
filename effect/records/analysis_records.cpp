/*
 * Packs analysis results into tagged byte records and unpacks them again, then stores and fetches
 * them by id and frame through the analysis context. Encoders start from a zero-filled buffer or a
 * default record, so short input leaves the rest at its default and surplus values are dropped.
 * Decoders check length and tag first, then that the numbers are finite, and assign the caller's
 * output only at the end; a failed decode leaves it unchanged. The write functions encode and then
 * store, while the read functions fetch and then decode. Failures come back as false with an
 * optional message. Field offsets are written out in both directions, so an encoder and its
 * decoder must change together.
 */
#include "effect/records/analysis_records.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "src/analysis_context.h"

namespace kx2 {

namespace {

// Writes the low byte first whatever the machine's byte order: 0x01020304 is stored as 04 03 02
// 01. The buffer must already reach at + 4, as nothing here grows it.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Unlike put_u32, these two copy the machine's own byte order. memcpy is used because the target
// is a plain byte buffer with no promise of alignment for the type.
void put_f64(std::vector<uint8_t>& b, size_t at, double v) { std::memcpy(b.data() + at, &v, 8); }
void put_f32(std::vector<uint8_t>& b, size_t at, float v) { std::memcpy(b.data() + at, &v, 4); }

// Does no bounds check, so the caller must have tested the record's length first. The same holds
// for get_f32.
double get_f64(const std::vector<uint8_t>& b, size_t at) {
    double v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

float get_f32(const std::vector<uint8_t>& b, size_t at) {
    float v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Returns false so that a caller can report and leave in one statement. A null error pointer just
// means that no message is wanted.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// The result takes ten characters and a terminator, which fits the 16-byte buffer.
std::string hex_tag(uint32_t tag) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", tag);
    return buf;
}

// The common front of every reader: enough bytes and the expected tag.
bool check_front(const std::vector<uint8_t>& b, const char* name, size_t min_bytes, uint32_t tag, std::string* error) {
    // Length comes before the tag so that the tag is not read from a buffer too short to hold it.
    // Only a minimum is tested, so longer records pass and their extra bytes go unread by the
    // decoders that use fixed offsets.
    if (b.size() < min_bytes)
        return fail(error, std::string(name) + " record too short: " + std::to_string(b.size()) + " bytes, need " +
                               std::to_string(min_bytes));
    const uint32_t got = record_tag(b);
    if (got != tag) return fail(error, std::string(name) + " record has tag " + hex_tag(got) + ", expected " + hex_tag(tag));
    return true;
}

// Works for float and double ranges alike, since a float widens to double without becoming
// infinite or finite on the way. An empty range passes, which decode_raw_pose_record relies on
// when there is no expression.
template <typename It>
bool all_finite(It first, It last) {
    return std::all_of(first, last, [](double v) { return std::isfinite(v); });
}

bool fail_nonfinite(std::string* error, const char* name) {
    return fail(error, std::string(name) + " record holds a value that is not finite");
}

// Turns a missing record into a message that names the id and frame, before any decoder sees the
// bytes.
bool read_record(hostweave::AnalysisContext& ctx, const char* id, int frame, std::vector<uint8_t>& bytes,
                 std::string* error) {
    if (ctx.read_arbitrary(id, frame, bytes)) return true;
    return fail(error, std::string("no ") + id + " record at frame " + std::to_string(frame));
}

}  // namespace

// ---- vez_data ----

std::vector<uint8_t> encode_pose_record(const FrameResult& f) {
    // Copies the solved frame into a VezRecord and leaves the byte layout to encode_vez_record.
    // Fields not set here, such as onejaw and jaw_rad, keep the record's defaults.
    VezRecord rec;
    rec.R = f.R;
    rec.t = f.t;
    // Fills to the fixed solver length first, so a frame with fewer coefficients ends in zeros and
    // one with more is cut off. Joints are cut to fit in the same way.
    rec.expression.assign(kSolverExpressionDim, 0.0);
    std::copy_n(f.expression.begin(), std::min<size_t>(f.expression.size(), kSolverExpressionDim), rec.expression.begin());
    std::copy_n(f.joints.begin(), std::min<size_t>(f.joints.size(), rec.joints.size()), rec.joints.begin());
    rec.neck_t = f.neck_t;
    rec.teeth_mm = f.teeth_back_mm;
    return encode_vez_record(rec);
}

bool decode_pose_record(const std::vector<uint8_t>& bytes, VezRecord& out, std::string* error) {
    if (!check_front(bytes, "vez_data", kVezArbMinBytes, kVezArbTag, error)) return false;
    // Decodes into a local record, so a failure in decoding or in the finite test below cannot
    // leave the caller with a half-filled one.
    VezRecord rec;
    if (!decode_vez_record(bytes, rec)) return fail(error, "vez_data record could not be decoded");
    // Gathers the single values into an array so that they go through the same finite test as the
    // vectors. A new scalar field in the record would have to be added here to be tested.
    const double tail[] = {rec.teeth_mm, rec.onejaw, rec.jaw_rad, rec.bend_rad, rec.mouth_offset_mm};
    if (!all_finite(rec.R.begin(), rec.R.end()) || !all_finite(rec.t.begin(), rec.t.end()) ||
        !all_finite(rec.expression.begin(), rec.expression.end()) || !all_finite(rec.joints.begin(), rec.joints.end()) ||
        !all_finite(rec.neck_t.begin(), rec.neck_t.end()) || !all_finite(std::begin(tail), std::end(tail)))
        return fail_nonfinite(error, "vez_data");
    out = std::move(rec);
    return true;
}

// ---- vez_identity ----

std::vector<uint8_t> encode_identity_record(const std::vector<double>& identity) {
    // The tag takes bytes 0 to 3, bytes 4 to 7 stay zero, and the doubles start at 8, so
    // identity[2] lies at 8 + 16 = 24. Coefficients that were not supplied are stored as zero.
    std::vector<uint8_t> b(kIdentityArbBytes, 0);
    put_u32(b, 0, kIdentityArbTag);
    const size_t n = std::min<size_t>(identity.size(), kSolverIdentityDim);
    for (size_t i = 0; i < n; ++i) put_f64(b, 8 + 8 * i, identity[i]);
    return b;
}

// The output has kSolverIdentityDim values on success, however many the encoder was given, because
// the zero padding is read back as well.
bool decode_identity_record(const std::vector<uint8_t>& b, std::vector<double>& identity, std::string* error) {
    if (!check_front(b, "vez_identity", kIdentityArbBytes, kIdentityArbTag, error)) return false;
    std::vector<double> id(kSolverIdentityDim);
    for (int i = 0; i < kSolverIdentityDim; ++i) id[i] = get_f64(b, 8 + 8 * i);
    if (!all_finite(id.begin(), id.end())) return fail_nonfinite(error, "vez_identity");
    identity = std::move(id);
    return true;
}

// ---- vez_track_k ----

std::vector<uint8_t> encode_track_camera_record(TrackCameraKind kind, const CameraK& K) {
    // The zero-filled buffer is itself the encoding of None: no tag is written, and the decoder
    // reads tag 0 as no camera. Ortho stores just its tag, so K matters only for Perspective.
    std::vector<uint8_t> b(kTrackCameraArbBytes, 0);
    if (kind == TrackCameraKind::Ortho) {
        put_u32(b, 0, kTrackCameraOrthoTag);
    } else if (kind == TrackCameraKind::Perspective) {
        put_u32(b, 0, kTrackCameraPerspTag);
        put_f64(b, 8, K.fx);
        put_f64(b, 16, K.fy);
        put_f64(b, 24, K.cx);
        put_f64(b, 32, K.cy);
    }
    return b;
}

bool decode_track_camera_record(const std::vector<uint8_t>& b, TrackCameraKind& kind, CameraK& K, std::string* error) {
    // Tests the length itself instead of using check_front, which accepts a single tag, while
    // three are valid here.
    if (b.size() < kTrackCameraArbBytes)
        return fail(error, "vez_track_k record too short: " + std::to_string(b.size()) + " bytes, need 40");
    const uint32_t tag = record_tag(b);
    // K is reset for None and Ortho, so intrinsics left in the caller's variable from an earlier
    // read do not linger.
    if (tag == 0) {
        kind = TrackCameraKind::None;
        K = CameraK{};
        return true;
    }
    if (tag == kTrackCameraOrthoTag) {
        kind = TrackCameraKind::Ortho;
        K = CameraK{};
        return true;
    }
    if (tag != kTrackCameraPerspTag) return fail(error, "vez_track_k record has unknown tag " + hex_tag(tag));
    // The offsets mirror the encoder: fx, fy, cx and cy at 8, 16, 24 and 32, the last ending at
    // byte 40. Kind and K are assigned together, after the finite test.
    const CameraK cam{get_f64(b, 8), get_f64(b, 16), get_f64(b, 24), get_f64(b, 32)};
    const double v[] = {cam.fx, cam.fy, cam.cx, cam.cy};
    if (!all_finite(std::begin(v), std::end(v))) return fail_nonfinite(error, "vez_track_k");
    kind = TrackCameraKind::Perspective;
    K = cam;
    return true;
}

// ---- vez_shelf_data ----

std::vector<uint8_t> encode_shelf_record(const std::array<double, 9>& R) {
    // Nine doubles from offset 8 put R[8] at 72, so the matrix ends at byte 80. The order of the
    // elements is kept as given.
    std::vector<uint8_t> b(kShelfArbBytes, 0);
    put_u32(b, 0, kShelfArbTag);
    for (int i = 0; i < 9; ++i) put_f64(b, 8 + 8 * i, R[i]);
    return b;
}

bool decode_shelf_record(const std::vector<uint8_t>& b, std::array<double, 9>& R, std::string* error) {
    if (!check_front(b, "vez_shelf_data", kShelfArbBytes, kShelfArbTag, error)) return false;
    std::array<double, 9> r{};
    for (int i = 0; i < 9; ++i) r[i] = get_f64(b, 8 + 8 * i);
    if (!all_finite(r.begin(), r.end())) return fail_nonfinite(error, "vez_shelf_data");
    R = r;
    return true;
}

// ---- kx2_raw_pose ----

std::vector<uint8_t> encode_raw_pose_record(const RawPoseRecord& rec) {
    // Each block starts where the one before ends: R at 8, t at 8 + 72 = 80, joints at 80 + 24 =
    // 104 and information at 104 + 96 = 200. The flag takes one byte at 4. Changing the length of
    // a block moves all offsets after it, here and in the decoder.
    std::vector<uint8_t> b(kRawPoseArbBytes, 0);
    put_u32(b, 0, kRawPoseArbTag);
    b[4] = rec.weak_perspective ? 1 : 0;
    for (int i = 0; i < 9; ++i) put_f64(b, 8 + 8 * i, rec.R[i]);
    for (int i = 0; i < 3; ++i) put_f64(b, 80 + 8 * i, rec.t[i]);
    for (int i = 0; i < 12; ++i) put_f64(b, 104 + 8 * i, rec.joints[i]);
    for (int i = 0; i < 36; ++i) put_f64(b, 200 + 8 * i, rec.information[i]);
    // The buffer has the full length even if rec holds no expression, so such a record decodes
    // with has_expression set and zero coefficients.
    const size_t n = std::min<size_t>(rec.expression.size(), kSolverExpressionDim);
    for (size_t i = 0; i < n; ++i) put_f64(b, kRawPoseArbShortBytes + 8 * i, rec.expression[i]);
    return b;
}

// Builds the record from a solved frame. When information is given it must point to at least 36
// doubles, which are copied without a length check.
RawPoseRecord raw_pose_from_frame(const FrameResult& f, bool weak_perspective, const double* information) {
    RawPoseRecord rec;
    rec.weak_perspective = weak_perspective;
    rec.R = f.R;
    rec.t = f.t;
    std::copy_n(f.joints.begin(), std::min<size_t>(f.joints.size(), 12), rec.joints.begin());
    if (information) {
        std::copy_n(information, 36, rec.information.begin());
    } else {
        // Step 7 walks the diagonal of a 6 by 6 matrix stored in 36 values: 0, 7, 14, up to 35. A
        // missing information matrix thus gets ones on its diagonal.
        for (int i = 0; i < 6; ++i) rec.information[7 * i] = 1.0;
    }
    rec.has_expression = true;
    rec.expression.assign(kSolverExpressionDim, 0.0);
    std::copy_n(f.expression.begin(), std::min<size_t>(f.expression.size(), kSolverExpressionDim), rec.expression.begin());
    return rec;
}

bool decode_raw_pose_record(const std::vector<uint8_t>& b, RawPoseRecord& out, std::string* error) {
    // Asks only for the short length, because a record may end before the expression.
    if (!check_front(b, "kx2_raw_pose", kRawPoseArbShortBytes, kRawPoseArbTag, error)) return false;
    RawPoseRecord rec;
    rec.weak_perspective = b[4] != 0;
    for (int i = 0; i < 9; ++i) rec.R[i] = get_f64(b, 8 + 8 * i);
    for (int i = 0; i < 3; ++i) rec.t[i] = get_f64(b, 80 + 8 * i);
    for (int i = 0; i < 12; ++i) rec.joints[i] = get_f64(b, 104 + 8 * i);
    for (int i = 0; i < 36; ++i) rec.information[i] = get_f64(b, 200 + 8 * i);
    // The expression is read only if the record has its full length. Anything between the short
    // and full lengths counts as having none, so a partly stored expression is ignored rather than
    // rejected.
    rec.has_expression = b.size() >= kRawPoseArbBytes;
    if (rec.has_expression) {
        rec.expression.resize(kSolverExpressionDim);
        for (int i = 0; i < kSolverExpressionDim; ++i) rec.expression[i] = get_f64(b, kRawPoseArbShortBytes + 8 * i);
    }
    if (!all_finite(rec.R.begin(), rec.R.end()) || !all_finite(rec.t.begin(), rec.t.end()) ||
        !all_finite(rec.joints.begin(), rec.joints.end()) ||
        !all_finite(rec.information.begin(), rec.information.end()) ||
        !all_finite(rec.expression.begin(), rec.expression.end()))
        return fail_nonfinite(error, "kx2_raw_pose");
    out = std::move(rec);
    return true;
}

// ---- kx2_expr_trust ----

std::vector<uint8_t> encode_expr_trust_record(const ExprTrustRecord& rec) {
    // Three floats follow the tag directly at 4, 8 and 12, without the gap that the records
    // holding doubles leave after theirs.
    std::vector<uint8_t> b(kExprTrustArbBytes, 0);
    put_u32(b, 0, kExprTrustArbTag);
    put_f32(b, 4, rec.trust);
    put_f32(b, 8, rec.error_term);
    put_f32(b, 12, rec.coverage_term);
    return b;
}

bool decode_expr_trust_record(const std::vector<uint8_t>& b, ExprTrustRecord& out, std::string* error) {
    if (!check_front(b, "kx2_expr_trust", kExprTrustArbBytes, kExprTrustArbTag, error)) return false;
    // The brace order must match the field order of ExprTrustRecord, since the values are assigned
    // by position.
    const ExprTrustRecord rec{get_f32(b, 4), get_f32(b, 8), get_f32(b, 12)};
    if (!std::isfinite(rec.trust) || !std::isfinite(rec.error_term) || !std::isfinite(rec.coverage_term))
        return fail_nonfinite(error, "kx2_expr_trust");
    out = rec;
    return true;
}

// ---- kx2_body_kp ----

std::vector<uint8_t> encode_body_keypoints_record(const std::vector<float>& points, const std::vector<float>& scores) {
    // Points start at 4 and scores at 140, which leaves 136 bytes, or 34 floats: room for 17
    // points of two values. A larger keypoint count would run into the scores unless that offset
    // moved too.
    std::vector<uint8_t> b(kBodyKpArbBytes, 0);
    put_u32(b, 0, kBodyKpArbTag);
    const size_t np = std::min<size_t>(points.size(), 2 * kBodyKeypointCount);
    for (size_t i = 0; i < np; ++i) put_f32(b, 4 + 4 * i, points[i]);
    const size_t ns = std::min<size_t>(scores.size(), kBodyKeypointCount);
    for (size_t i = 0; i < ns; ++i) put_f32(b, 140 + 4 * i, scores[i]);
    return b;
}

// Points and scores are both tested before out is assigned, so one bad score rejects the whole
// record.
bool decode_body_keypoints_record(const std::vector<uint8_t>& b, BodyKeypointsRecord& out, std::string* error) {
    if (!check_front(b, "kx2_body_kp", kBodyKpArbBytes, kBodyKpArbTag, error)) return false;
    BodyKeypointsRecord rec;
    for (int i = 0; i < 2 * kBodyKeypointCount; ++i) rec.points[i] = get_f32(b, 4 + 4 * i);
    for (int i = 0; i < kBodyKeypointCount; ++i) rec.scores[i] = get_f32(b, 140 + 4 * i);
    if (!all_finite(rec.points.begin(), rec.points.end()) || !all_finite(rec.scores.begin(), rec.scores.end()))
        return fail_nonfinite(error, "kx2_body_kp");
    out = rec;
    return true;
}

// ---- context writes ----

namespace {
void put(hostweave::AnalysisContext& ctx, const char* id, int frame, const std::vector<uint8_t>& b) {
    ctx.write_arbitrary(id, frame, b.data(), b.size());
}
}  // namespace

void write_pose_record(hostweave::AnalysisContext& ctx, int frame, const FrameResult& result) {
    put(ctx, "vez_data", frame, encode_pose_record(result));
}

// Identity is stored once, at frame 0, and not per frame; the track camera below is stored the
// same way.
void write_identity_record(hostweave::AnalysisContext& ctx, const std::vector<double>& identity) {
    put(ctx, "vez_identity", 0, encode_identity_record(identity));
}

void write_track_camera_record(hostweave::AnalysisContext& ctx, TrackCameraKind kind, const CameraK& camera) {
    put(ctx, "vez_track_k", 0, encode_track_camera_record(kind, camera));
}

void write_shelf_record(hostweave::AnalysisContext& ctx, int frame, const std::array<double, 9>& rotation) {
    put(ctx, "vez_shelf_data", frame, encode_shelf_record(rotation));
}

void write_raw_pose_record(hostweave::AnalysisContext& ctx, int frame, const RawPoseRecord& rec) {
    put(ctx, "kx2_raw_pose", frame, encode_raw_pose_record(rec));
}

void write_body_keypoints_record(hostweave::AnalysisContext& ctx, int frame, const std::vector<float>& points,
                                 const std::vector<float>& scores) {
    put(ctx, "kx2_body_kp", frame, encode_body_keypoints_record(points, scores));
}

// Writes one record per entry of trust, using the index as the frame number. If inputs is shorter,
// the later records keep the default error and coverage terms: with three trust values and two
// inputs, frame 2 gets only its trust. Surplus inputs are ignored.
void write_expr_trust_keys(hostweave::AnalysisContext& ctx, const std::vector<float>& trust,
                           const std::vector<ExprTrustInput>& inputs) {
    for (size_t i = 0; i < trust.size(); ++i) {
        ExprTrustRecord rec;
        rec.trust = trust[i];
        if (i < inputs.size()) {
            rec.error_term = static_cast<float>(inputs[i].rms_px);
            rec.coverage_term = static_cast<float>(inputs[i].mouth_coverage);
        }
        put(ctx, "kx2_expr_trust", static_cast<int>(i), encode_expr_trust_record(rec));
    }
}

// ---- context reads ----

bool read_pose_record_checked(hostweave::AnalysisContext& ctx, int frame, VezRecord& out, std::string* error) {
    std::vector<uint8_t> b;
    // The && stops after a failed fetch, so the message about the missing record is not replaced
    // by a decoder's complaint about empty bytes. The other read functions work the same way.
    return read_record(ctx, "vez_data", frame, b, error) && decode_pose_record(b, out, error);
}

bool read_shelf_record(hostweave::AnalysisContext& ctx, int frame, std::array<double, 9>& rotation, std::string* error) {
    std::vector<uint8_t> b;
    return read_record(ctx, "vez_shelf_data", frame, b, error) && decode_shelf_record(b, rotation, error);
}

// Success does not promise an expression: a short record is accepted too, so callers must look at
// out.has_expression before using the coefficients.
bool read_raw_pose_record(hostweave::AnalysisContext& ctx, int frame, RawPoseRecord& out, std::string* error) {
    std::vector<uint8_t> b;
    return read_record(ctx, "kx2_raw_pose", frame, b, error) && decode_raw_pose_record(b, out, error);
}

bool read_expr_trust_record(hostweave::AnalysisContext& ctx, int frame, ExprTrustRecord& out, std::string* error) {
    std::vector<uint8_t> b;
    return read_record(ctx, "kx2_expr_trust", frame, b, error) && decode_expr_trust_record(b, out, error);
}

// A missing record and a malformed one both give false; only the error text tells them apart.
bool read_body_keypoints_record(hostweave::AnalysisContext& ctx, int frame, BodyKeypointsRecord& out,
                                std::string* error) {
    std::vector<uint8_t> b;
    return read_record(ctx, "kx2_body_kp", frame, b, error) && decode_body_keypoints_record(b, out, error);
}

}  // namespace kx2
