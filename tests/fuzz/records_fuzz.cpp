// The per-frame and per-clip records the host stores for us: every decoder
// over the same bytes. A record one accepts must decode again from what its
// encoder writes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effect/records/analysis_records.h"
#include "effect/records/vez_records.h"

// Hands one input to the decoders in turn, whatever the earlier ones made of it. A refusal is a
// normal outcome and just moves on; only a failed second decode traps, which the fuzzer reports as
// a crash. The round trips test acceptance alone, so a changed value goes unnoticed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::string error;
    kx2::record_tag(bytes);
    kx2::VezRecord vez;
    if (kx2::decode_vez_record(bytes, vez)) {
        // A separate target keeps vez as first decoded for the pose decoder below.
        kx2::VezRecord again;
        if (!kx2::decode_vez_record(kx2::encode_vez_record(vez), again)) __builtin_trap();
    }
    kx2::decode_pose_record(bytes, vez, &error);
    std::vector<double> identity;
    if (kx2::decode_identity_record(bytes, identity, &error)) {
        // The encoder finishes before the decoder is entered, so identity can be both source and
        // target.
        if (!kx2::decode_identity_record(kx2::encode_identity_record(identity), identity, &error)) __builtin_trap();
    }
    // Starts without a value, so it is read only after the decoder accepts.
    kx2::TrackCameraKind kind;
    kx2::CameraK camera;
    if (kx2::decode_track_camera_record(bytes, kind, camera, &error)) {
        if (!kx2::decode_track_camera_record(kx2::encode_track_camera_record(kind, camera), kind, camera, &error))
            __builtin_trap();
    }
    std::array<double, 9> rotation;
    if (kx2::decode_shelf_record(bytes, rotation, &error)) {
        if (!kx2::decode_shelf_record(kx2::encode_shelf_record(rotation), rotation, &error)) __builtin_trap();
    }
    kx2::RawPoseRecord raw;
    if (kx2::decode_raw_pose_record(bytes, raw, &error)) {
        if (!kx2::decode_raw_pose_record(kx2::encode_raw_pose_record(raw), raw, &error)) __builtin_trap();
    }
    kx2::ExprTrustRecord trust;
    if (kx2::decode_expr_trust_record(bytes, trust, &error)) {
        if (!kx2::decode_expr_trust_record(kx2::encode_expr_trust_record(trust), trust, &error)) __builtin_trap();
    }
    kx2::BodyKeypointsRecord body;
    // Decoded only, with no round trip.
    kx2::decode_body_keypoints_record(bytes, body, &error);
    return 0;
}
