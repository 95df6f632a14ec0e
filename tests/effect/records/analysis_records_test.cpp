/*
 * Pins the byte layout of the per-frame analysis records and checks that they survive a round
 * trip. The encode and decode functions work on plain byte vectors, while the write and read
 * functions move the same bytes through a context's records map, keyed by record id and then
 * frame. Sizes, tags and slot positions are written out as literals, so a layout change fails even
 * if encoder and decoder still agree with each other. Decoders report failure by returning false
 * and filling an error string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "effect/records/analysis_records.h"
#include "src/memory_analysis_context.h"

namespace kx2 {
namespace {

// A fresh context for each caller, so records written by one test cannot satisfy another.
hostweave::MemoryAnalysisContext make_ctx() { return hostweave::MemoryAnalysisContext(4, 4, {}); }

FrameResult sample_frame(size_t n_expr) {
    FrameResult f;
    f.R = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    f.t = {12.5, -3.25, 0.75};
    for (size_t i = 0; i < n_expr; ++i) f.expression.push_back(0.001 * (i + 1));
    for (int i = 0; i < 12; ++i) f.joints.push_back(0.01 * (i + 1));
    f.neck_t = {0.001, 0.002, 0.003};
    f.teeth_back_mm = 1.5;
    return f;
}

// Reads the i-th 8-byte slot. memcpy avoids reading a double through a byte pointer that may not
// be aligned for it. There is no bounds check, so 8 * i + 8 must not exceed the record size.
double slot(const std::vector<uint8_t>& b, int i) {
    double v;
    std::memcpy(&v, b.data() + 8 * i, 8);
    return v;
}

// at() throws for a missing id or frame, where operator[] would quietly add an empty record. The
// reference points into ctx and is good only while that record stays there.
const std::vector<uint8_t>& stored(hostweave::MemoryAnalysisContext& ctx, const char* id, int frame) {
    return ctx.records.at(id).at(frame);
}

// The records go to different frames, so a writer that ignored its frame argument would be caught
// by the lookup.
TEST(AnalysisRecords, TagsAndSizesAsStored) {
    auto ctx = make_ctx();
    write_pose_record(ctx, 3, sample_frame(383));
    write_identity_record(ctx, std::vector<double>(253, 0.5));
    write_track_camera_record(ctx, TrackCameraKind::Perspective, CameraK{1000, 1001, 960, 540});
    write_shelf_record(ctx, 2, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    write_raw_pose_record(ctx, 4, raw_pose_from_frame(sample_frame(383), true, nullptr));
    write_expr_trust_keys(ctx, {0.5f}, {});
    write_body_keypoints_record(ctx, 1, std::vector<float>(34, 2.0f), std::vector<float>(17, 0.9f));

    struct Case {
        const char* id;
        int frame;
        size_t size;
        const char* bytes;
    };
    // The sizes follow from the layouts. Identity is an 8-byte head and 253 doubles, 8 + 2024 =
    // 2032; the camera is 8 + 4 * 8 = 40. Body keypoints have a 4-byte tag, 34 floats and 17
    // floats: 4 + 136 + 68 = 208.
    const Case cases[] = {{"vez_data", 3, 3328, "2MNG"},      {"vez_identity", 0, 2032, "TNDI"},
                          {"vez_track_k", 0, 40, "TOHS"},     {"vez_shelf_data", 2, 80, "FLHS"},
                          {"kx2_raw_pose", 4, 3552, "PWAR"},  {"kx2_expr_trust", 0, 20, "RTXE"},
                          {"kx2_body_kp", 1, 208, "PBXK"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto& b = stored(ctx, c.id, c.frame);
        ASSERT_EQ(b.size(), c.size);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), c.bytes);
    }
    // Bytes 4-7 of the double-slotted records are zero.
    for (const char* id : {"vez_data", "vez_identity", "vez_track_k", "vez_shelf_data"}) {
        const auto& b = ctx.records.at(id).begin()->second;
        EXPECT_EQ(b[4] | b[5] | b[6] | b[7], 0) << id;
    }
    const auto& raw = stored(ctx, "kx2_raw_pose", 4);
    // In this record byte 4 is not padding: it carries the weak-perspective flag, which was passed
    // as true above.
    EXPECT_EQ(raw[4], 1);
    EXPECT_EQ(raw[5] | raw[6] | raw[7], 0);
}

// Slot map of the pose record: 0 is the tag, 1-9 the rotation, 10-12 the translation, 13-395 the
// expression, 396-407 the joints, 408-410 neck_t, 411 the teeth value and 412-415 zeros. That
// makes 416 slots, or 3328 bytes.
TEST(AnalysisRecords, PoseRecordRoundTripAndSlots) {
    auto ctx = make_ctx();
    const FrameResult f = sample_frame(383);
    write_pose_record(ctx, 0, f);
    const auto& b = stored(ctx, "vez_data", 0);
    EXPECT_EQ(slot(b, 2), -1.0);
    EXPECT_EQ(slot(b, 12), 0.75);
    EXPECT_EQ(slot(b, 13), 0.001);
    EXPECT_EQ(slot(b, 396), 0.01);
    EXPECT_EQ(slot(b, 410), 0.003);
    EXPECT_EQ(slot(b, 411), 1.5);
    for (int s = 412; s <= 415; ++s) EXPECT_EQ(slot(b, s), 0.0);
    VezRecord rec;
    std::string err;
    ASSERT_TRUE(read_pose_record_checked(ctx, 0, rec, &err)) << err;
    EXPECT_EQ(rec.R, f.R);
    EXPECT_EQ(rec.t, f.t);
    EXPECT_EQ(rec.expression, f.expression);
    EXPECT_EQ(rec.neck_t, f.neck_t);
    EXPECT_EQ(rec.teeth_mm, 1.5);
}

// The expression area has a fixed 383 slots whatever the input length. With n = 100, slots 13 to
// 112 hold values and 113 to 395 are zero; with n = 400 the last 17 values are dropped.
TEST(AnalysisRecords, PoseRecordExpressionLengths) {
    for (size_t n : {size_t(0), size_t(100), size_t(400)}) {
        const auto b = encode_pose_record(sample_frame(n));
        ASSERT_EQ(b.size(), 3328u);
        for (int i = 0; i < 383; ++i) {
            const double want = i < static_cast<int>(n) ? 0.001 * (i + 1) : 0.0;
            ASSERT_EQ(slot(b, 13 + i), want) << "n=" << n << " i=" << i;
        }
        EXPECT_EQ(slot(b, 396), 0.01);  // the 384th+ values never spill into the joints
    }
}

TEST(AnalysisRecords, PoseRecordOlderLayoutAndRejections) {
    auto full = encode_pose_record(sample_frame(383));
    VezRecord rec;
    std::string err;
    // 3264 bytes are 408 slots, which end right after the joints. Such a record is still accepted,
    // and the neck and teeth values it lacks read as zero. One byte less is refused.
    std::vector<uint8_t> old(full.begin(), full.begin() + 3264);
    ASSERT_TRUE(decode_pose_record(old, rec, &err)) << err;
    EXPECT_EQ(rec.neck_t[2], 0.0);
    EXPECT_EQ(rec.teeth_mm, 0.0);

    std::vector<uint8_t> shorter(full.begin(), full.begin() + 3263);
    EXPECT_FALSE(decode_pose_record(shorter, rec, &err));
    EXPECT_NE(err.find("too short"), std::string::npos) << err;

    auto wrong = full;
    wrong[0] ^= 0xFF;
    EXPECT_FALSE(decode_pose_record(wrong, rec, &err));
    EXPECT_NE(err.find("tag"), std::string::npos) << err;

    auto nan = full;
    const double q = std::numeric_limits<double>::quiet_NaN();
    // Slot 200 lies inside the expression area, at expression index 187, so the finite check has
    // to reach past the pose values at the front.
    std::memcpy(nan.data() + 8 * 200, &q, 8);
    EXPECT_FALSE(decode_pose_record(nan, rec, &err));
    EXPECT_NE(err.find("not finite"), std::string::npos) << err;
}

TEST(AnalysisRecords, IdentityKeepsFirst253) {
    std::vector<double> id(300);
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<double>(i);
    std::vector<double> back;
    std::string err;
    ASSERT_TRUE(decode_identity_record(encode_identity_record(id), back, &err)) << err;
    ASSERT_EQ(back.size(), 253u);
    EXPECT_EQ(back[252], 252.0);
    std::vector<double> few{1.0, 2.0};
    ASSERT_TRUE(decode_identity_record(encode_identity_record(few), back, &err));
    EXPECT_EQ(back[1], 2.0);
    // back held 2.0 at this index after the first decode, so the zero shows that decoding replaces
    // the old contents and pads a short list.
    EXPECT_EQ(back[2], 0.0);
}

// Only the perspective kind stores its four numbers. For the other kinds the fives passed in must
// be dropped, so that stale camera values never reach the bytes.
TEST(AnalysisRecords, TrackCameraKinds) {
    TrackCameraKind kind;
    CameraK K;
    std::string err;
    const auto ortho = encode_track_camera_record(TrackCameraKind::Ortho, CameraK{5, 5, 5, 5});
    ASSERT_TRUE(decode_track_camera_record(ortho, kind, K, &err));
    EXPECT_EQ(kind, TrackCameraKind::Ortho);
    for (size_t i = 4; i < ortho.size(); ++i) EXPECT_EQ(ortho[i], 0) << i;

    // None is written as 40 zero bytes without a tag, so the decoder must accept that pattern
    // although it rejects other records whose tag does not match.
    const auto none = encode_track_camera_record(TrackCameraKind::None, CameraK{5, 5, 5, 5});
    EXPECT_EQ(none, std::vector<uint8_t>(40, 0));
    ASSERT_TRUE(decode_track_camera_record(none, kind, K, &err));
    EXPECT_EQ(kind, TrackCameraKind::None);

    // fx and fy differ by one so that a swap of the two fields would be noticed.
    const auto persp = encode_track_camera_record(TrackCameraKind::Perspective, CameraK{1000, 999, 960, 540});
    ASSERT_TRUE(decode_track_camera_record(persp, kind, K, &err));
    EXPECT_EQ(kind, TrackCameraKind::Perspective);
    EXPECT_EQ(K.fy, 999.0);
    EXPECT_EQ(K.cy, 540.0);

    // The existing reader of the exports sees the same camera.
    auto ctx = make_ctx();
    write_track_camera_record(ctx, TrackCameraKind::Perspective, CameraK{1000, 999, 960, 540});
    CameraK k2;
    EXPECT_EQ(read_track_camera_record(ctx, k2), TrackCameraKind::Perspective);
    EXPECT_EQ(k2.cx, 960.0);

    auto bad = persp;
    bad[0] = 'X';
    EXPECT_FALSE(decode_track_camera_record(bad, kind, K, &err));
    EXPECT_FALSE(decode_track_camera_record(std::vector<uint8_t>(persp.begin(), persp.begin() + 39), kind, K, &err));
}

TEST(AnalysisRecords, RawPoseFullAndShortForm) {
    std::array<double, 36> info{};
    // Multiples of one half are exact in binary, so the whole matrix can be compared with ==.
    for (int i = 0; i < 36; ++i) info[i] = i * 0.5;
    const RawPoseRecord rec = raw_pose_from_frame(sample_frame(383), false, info.data());
    const auto b = encode_raw_pose_record(rec);
    ASSERT_EQ(b.size(), 3552u);
    RawPoseRecord back;
    std::string err;
    ASSERT_TRUE(decode_raw_pose_record(b, back, &err)) << err;
    EXPECT_FALSE(back.weak_perspective);
    EXPECT_TRUE(back.has_expression);
    EXPECT_EQ(back.information, info);
    EXPECT_EQ(back.joints[11], 0.12);
    EXPECT_EQ(back.expression, rec.expression);

    // The 36 information values fill slots 25 to 60, so the expression starts at 61 * 8 = 488. A
    // record cut exactly there is valid and means no expression. back still held one from the full
    // record, so the decoder must also clear it.
    std::vector<uint8_t> short_form(b.begin(), b.begin() + 488);
    ASSERT_TRUE(decode_raw_pose_record(short_form, back, &err)) << err;
    EXPECT_FALSE(back.has_expression);
    EXPECT_TRUE(back.expression.empty());
    EXPECT_EQ(back.R, rec.R);

    EXPECT_FALSE(decode_raw_pose_record(std::vector<uint8_t>(b.begin(), b.begin() + 487), back, &err));

    // Without an information matrix the identity is stored.
    const auto ident = encode_raw_pose_record(raw_pose_from_frame(sample_frame(10), true, nullptr));
    // The 6 by 6 matrix is stored row by row from slot 25; the diagonal entry r = c = 2, for
    // example, sits in slot 25 + 12 + 2 = 39.
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) EXPECT_EQ(slot(ident, 25 + 6 * r + c), r == c ? 1.0 : 0.0);
}

// The number of trust values decides how many frames are written, starting at frame 0. Frame 1 has
// an input left at its defaults and stores -1, -1, while frame 2 has no input at all and stores 0,
// 0; the two cases must stay distinguishable.
TEST(AnalysisRecords, ExprTrustInputsAndShortInputList) {
    auto ctx = make_ctx();
    std::vector<ExprTrustInput> inputs(2);
    inputs[0].rms_px = 1.25;
    inputs[0].mouth_coverage = 0.5;  // frame 1 keeps the unknown -1, -1
    write_expr_trust_keys(ctx, {0.9f, 0.2f, 0.7f}, inputs);
    ASSERT_EQ(ctx.records.at("kx2_expr_trust").size(), 3u);
    struct Want {
        int frame;
        float trust, a, b;
    };
    for (const Want& w : {Want{0, 0.9f, 1.25f, 0.5f}, Want{1, 0.2f, -1.f, -1.f}, Want{2, 0.7f, 0.f, 0.f}}) {
        ExprTrustRecord r;
        std::string err;
        ASSERT_TRUE(read_expr_trust_record(ctx, w.frame, r, &err)) << err;
        EXPECT_EQ(r.trust, w.trust);
        EXPECT_EQ(r.error_term, w.a);
        EXPECT_EQ(r.coverage_term, w.b);
        const auto& b = stored(ctx, "kx2_expr_trust", w.frame);
        // The tag and three floats take 16 bytes; the last four of the 20 are zero.
        EXPECT_EQ(b[16] | b[17] | b[18] | b[19], 0);
    }
    write_expr_trust_keys(ctx, {}, inputs);  // nothing for no trust values
    EXPECT_EQ(ctx.records.at("kx2_expr_trust").size(), 3u);
}

// Missing points and scores become zero and surplus ones are cut off. The points end at byte 140,
// where the scores begin, so uncut points would overwrite scores.
TEST(AnalysisRecords, BodyKeypointsPartialInput) {
    const std::vector<float> pts{1, 2, 3, 4};
    const std::vector<float> sc{0.5f};
    BodyKeypointsRecord r;
    std::string err;
    ASSERT_TRUE(decode_body_keypoints_record(encode_body_keypoints_record(pts, sc), r, &err)) << err;
    EXPECT_EQ(r.points[3], 4.0f);
    EXPECT_EQ(r.points[4], 0.0f);
    EXPECT_EQ(r.scores[0], 0.5f);
    EXPECT_EQ(r.scores[16], 0.0f);
    const std::vector<float> many(100, 7.0f);
    ASSERT_TRUE(decode_body_keypoints_record(encode_body_keypoints_record(many, many), r, &err));
    EXPECT_EQ(r.points[33], 7.0f);
    EXPECT_EQ(r.scores[16], 7.0f);
}

// Every reader refuses another tag, a record cut short and a NaN.
TEST(AnalysisRecords, ReadersRejectBadInput) {
    struct Case {
        const char* name;
        std::vector<uint8_t> good;
        // Byte offset of the value to be spoiled. Several sit on the last value of a record, such
        // as 488 + 8 * 382 = 3544 in the 3552-byte raw pose, to show that the check runs to the
        // end.
        size_t nan_at;
        bool is_float;
        std::function<bool(const std::vector<uint8_t>&, std::string*)> decode;
    };
    const std::vector<Case> cases = {
        {"vez_data", encode_pose_record(sample_frame(383)), 8, false,
         [](const std::vector<uint8_t>& b, std::string* e) { VezRecord r; return decode_pose_record(b, r, e); }},
        {"vez_identity", encode_identity_record(std::vector<double>(253, 1.0)), 8 + 8 * 100, false,
         [](const std::vector<uint8_t>& b, std::string* e) { std::vector<double> r; return decode_identity_record(b, r, e); }},
        {"vez_shelf_data", encode_shelf_record({1, 0, 0, 0, 1, 0, 0, 0, 1}), 72, false,
         [](const std::vector<uint8_t>& b, std::string* e) { std::array<double, 9> r; return decode_shelf_record(b, r, e); }},
        {"kx2_raw_pose", encode_raw_pose_record(raw_pose_from_frame(sample_frame(383), true, nullptr)), 488 + 8 * 382, false,
         [](const std::vector<uint8_t>& b, std::string* e) { RawPoseRecord r; return decode_raw_pose_record(b, r, e); }},
        {"kx2_expr_trust", encode_expr_trust_record(ExprTrustRecord{}), 4, true,
         [](const std::vector<uint8_t>& b, std::string* e) { ExprTrustRecord r; return decode_expr_trust_record(b, r, e); }},
        {"kx2_body_kp", encode_body_keypoints_record({1, 2}, {0.5f}), 140 + 4 * 16, true,
         [](const std::vector<uint8_t>& b, std::string* e) { BodyKeypointsRecord r; return decode_body_keypoints_record(b, r, e); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_TRUE(c.decode(c.good, &err)) << err;
        auto tag = c.good;
        // A single flipped bit in the fourth tag byte must be enough, so comparing only the first
        // characters would not pass.
        tag[3] ^= 0x01;
        EXPECT_FALSE(c.decode(tag, &err));
        EXPECT_NE(err.find(c.name), std::string::npos) << err;
        // The shortest length each decoder accepts. Pose and raw pose also have a shorter valid
        // form, so cutting one byte off the full record would not make them fail; the others must
        // be complete.
        const size_t min = std::string(c.name) == "vez_data" ? 3264 : (std::string(c.name) == "kx2_raw_pose" ? 488 : c.good.size());
        EXPECT_FALSE(c.decode(std::vector<uint8_t>(c.good.begin(), c.good.begin() + (min - 1)), &err));
        EXPECT_FALSE(c.decode({}, &err));
        auto nan = c.good;
        if (c.is_float) {
            const float q = std::numeric_limits<float>::quiet_NaN();
            std::memcpy(nan.data() + c.nan_at, &q, 4);
        } else {
            // The double records get an infinity and the float records a NaN, so between them both
            // kinds of non-finite value are tried.
            const double q = std::numeric_limits<double>::infinity();
            std::memcpy(nan.data() + c.nan_at, &q, 8);
        }
        EXPECT_FALSE(c.decode(nan, &err));
        EXPECT_NE(err.find("not finite"), std::string::npos) << err;
    }
}

// The message is compared in full, since it has to name both the record id and the frame that was
// asked for.
TEST(AnalysisRecords, MissingKeyIsAClearError) {
    auto ctx = make_ctx();
    RawPoseRecord r;
    std::string err;
    EXPECT_FALSE(read_raw_pose_record(ctx, 7, r, &err));
    EXPECT_EQ(err, "no kx2_raw_pose record at frame 7");
}

}  // namespace
}  // namespace kx2
