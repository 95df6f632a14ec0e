/*
 * Tests how the landmark sidecar is written, read and refused when damaged. Besides the round
 * trip, raw_lmk lays out a file byte by byte, so a mistake shared by writer and reader still
 * shows. The same bytes are the base of the corruption table, which cuts or patches them at known
 * offsets and expects an exact message. The last test loads into the record shared by the whole
 * process, under its mutex, and empties it afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effect/actions/landmark_file.h"
#include "test_files.h"

using kx2::LmkSidecar;
using namespace kx2test;

namespace {

// Points are flat x, y pairs with one weight or score per pair. Frame 1 has no landmarks and frame
// 0 no body points, so empty lists have to keep their place among the frames.
LmkSidecar make_lmk() {
    LmkSidecar sc;
    sc.num_frames = 3;
    sc.plate_w = 1920;
    // A size of -1 must come back as it is, neither refused nor corrected.
    sc.plate_h = -1;
    sc.landmarks = {{1.5, 2.5, 3.5, 4.5}, {}, {10.0, 20.0}};
    sc.landmark_weights = {{0.25, 0.75}, {}, {1.0}};
    sc.body_points = {{}, {5.f, 6.f, 7.f, 8.f, 9.f, 10.f}, {11.f, 12.f}};
    sc.body_scores = {{}, {0.5f, 0.25f, 0.125f}, {0.9f}};
    return sc;
}

// Independent bytes: frame 0 two landmarks and one body point, frame 1 none.
std::vector<uint8_t> raw_lmk() {
    // The header takes 20 bytes: magic, version, frame count and plate size. Frame 0 has its
    // landmark count at 20, two landmarks of 24 bytes from 24, its body count at 72 and one body
    // point of 12 bytes from 76. Frame 1 starts at 88 with two zero counts, which makes 96 bytes.
    Bytes b;
    b.raw("KXLM", 4);
    b.i32(1);
    b.i32(2);
    b.i32(640);
    b.i32(480);
    b.i32(2);
    b.f64(1.0); b.f64(2.0); b.f64(0.5);
    b.f64(3.0); b.f64(4.0); b.f64(0.25);
    b.i32(1);
    b.f32(7.f); b.f32(8.f); b.f32(0.75f);
    b.i32(0);
    b.i32(0);
    return b.b;
}

}  // namespace

TEST(LandmarkFile, RoundTrip) {
    const std::string path = scratch("rt.kxlmk");
    std::string err;
    ASSERT_TRUE(kx2::SaveLmkSidecar(make_lmk(), path, &err)) << err;
    // No temporary file may stay beside the target after a successful save.
    EXPECT_FALSE(exists(path + ".tmp"));
    LmkSidecar back;
    ASSERT_TRUE(kx2::LoadLmkSidecar(back, path, &err)) << err;
    const LmkSidecar want = make_lmk();
    EXPECT_TRUE(back.loaded);
    EXPECT_EQ(back.num_frames, 3);
    EXPECT_EQ(back.plate_w, 1920);
    EXPECT_EQ(back.plate_h, -1);
    EXPECT_EQ(back.landmarks, want.landmarks);
    EXPECT_EQ(back.landmark_weights, want.landmark_weights);
    EXPECT_EQ(back.body_points, want.body_points);
    EXPECT_EQ(back.body_scores, want.body_scores);
}

TEST(LandmarkFile, WriterFillsMissingWeightsAndScores) {
    LmkSidecar sc;
    sc.num_frames = 2;
    sc.landmarks = {{1.0, 2.0, 3.0, 4.0}};     // frame 1 has no matrix
    sc.landmark_weights = {{0.5}};             // shorter than the landmarks
    sc.body_points = {{1.f, 2.f, 3.f}};        // odd length: one whole point
    const std::string path = scratch("fill.kxlmk");
    ASSERT_TRUE(kx2::SaveLmkSidecar(sc, path));
    LmkSidecar back;
    ASSERT_TRUE(kx2::LoadLmkSidecar(back, path));
    // A missing weight is filled with 1, while a missing body score becomes 0.
    EXPECT_EQ(back.landmark_weights[0], (std::vector<double>{0.5, 1.0}));
    EXPECT_TRUE(back.landmarks[1].empty());
    EXPECT_EQ(back.body_points[0], (std::vector<float>{1.f, 2.f}));
    EXPECT_EQ(back.body_scores[0], (std::vector<float>{0.f}));

    std::string err;
    sc.body_scores = {{std::nanf("")}};
    EXPECT_FALSE(kx2::SaveLmkSidecar(sc, scratch("nan.kxlmk"), &err));
    EXPECT_EQ(err, "SaveLmkSidecar: frame 0 holds a value that is not finite");
    // A refused save leaves no file under the target name.
    EXPECT_FALSE(exists(scratch("nan.kxlmk")));
    sc.num_frames = -1;
    EXPECT_FALSE(kx2::SaveLmkSidecar(sc, scratch("neg.kxlmk"), &err));
    // The NaN score is still in sc, so this message also shows that the frame count is checked
    // before the values.
    EXPECT_EQ(err, "SaveLmkSidecar: negative num_frames");
    EXPECT_FALSE(exists(scratch("neg.kxlmk")));
}

TEST(LandmarkFile, ReadsIndependentBytesAndZeroFrames) {
    write_file(scratch("raw.kxlmk"), raw_lmk());
    LmkSidecar sc;
    std::string err;
    ASSERT_TRUE(kx2::LoadLmkSidecar(sc, scratch("raw.kxlmk"), &err)) << err;
    EXPECT_EQ(sc.plate_w, 640);
    EXPECT_EQ(sc.landmarks[0], (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
    EXPECT_EQ(sc.landmark_weights[0], (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(sc.body_points[0], (std::vector<float>{7.f, 8.f}));
    EXPECT_EQ(sc.body_scores[0], (std::vector<float>{0.75f}));
    EXPECT_TRUE(sc.landmarks[1].empty());

    LmkSidecar empty;
    empty.num_frames = 0;
    ASSERT_TRUE(kx2::SaveLmkSidecar(empty, scratch("zero.kxlmk")));
    // Just the header is left: four bytes of magic and four 32-bit numbers.
    EXPECT_EQ(read_file(scratch("zero.kxlmk")).size(), 20u);
    // sc still holds the two frames read above, so the load has to replace them.
    ASSERT_TRUE(kx2::LoadLmkSidecar(sc, scratch("zero.kxlmk")));
    EXPECT_TRUE(sc.loaded);
    EXPECT_EQ(sc.num_frames, 0);
}

TEST(LandmarkFile, PathBesideTrack) {
    // Only the last extension is replaced, and a dot in a folder name does not count as one.
    EXPECT_EQ(kx2::LmkSidecarPathFor("/a/shot.take2.kxtrack"), "/a/shot.take2.kxlmk");
    EXPECT_EQ(kx2::LmkSidecarPathFor("/a.b/shot"), "/a.b/shot.kxlmk");
}

TEST(LandmarkFile, CorruptionTable) {
    const std::vector<uint8_t> good = raw_lmk();
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    // Overwrites bytes in place and keeps the length, so a patched file differs from the good one
    // in that one value.
    auto patched = [&](size_t at, const Bytes& with) {
        std::vector<uint8_t> b = good;
        std::copy(with.b.begin(), with.b.end(), b.begin() + at);
        return b;
    };
    auto i32 = [](int32_t v) { Bytes b; b.i32(v); return b; };
    auto f64 = [](double v) { Bytes b; b.f64(v); return b; };
    auto f32 = [](float v) { Bytes b; b.f32(v); return b; };
    const std::string header = "unsupported or truncated .kxlmk header: ";
    const std::string trunc = "truncated .kxlmk: ";
    const std::string nan0 = "non-finite value in .kxlmk (frame 0): ";
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The offsets follow the layout in raw_lmk: 20 is the landmark count, 24 the first landmark,
    // 72 the body count and 76 the body point. The huge counts must be reported as truncation;
    // 0x7fffffff landmarks of 24 bytes would overflow a 32-bit size.
    const std::vector<Case> cases = {
        {"empty", {}, "not an .kxlmk file: "},
        {"magic", patched(0, [] { Bytes b; b.raw("KXTK", 4); return b; }()), "not an .kxlmk file: "},
        {"at_version", cut(4), header},
        {"at_frames", cut(8), header},
        {"at_plate_w", cut(12), header},
        {"at_plate_h", cut(16), header},
        {"version2", patched(4, i32(2)), header},
        {"negative_frames", patched(8, i32(-1)), header},
        {"at_first_block", cut(20), trunc},
        {"in_landmarks", cut(24 + 30), trunc},
        {"at_m", cut(24 + 48), trunc},
        {"in_body", cut(24 + 48 + 4 + 5), trunc},
        {"at_second_block", cut(24 + 48 + 4 + 12), trunc},
        {"last_byte", cut(good.size() - 1), trunc},
        {"n_minus_one", patched(20, i32(-1)), trunc},
        {"m_minus_one", patched(72, i32(-1)), trunc},
        {"huge_frames", patched(8, i32(0x7fffffff)), trunc},
        {"huge_n", patched(20, i32(0x7fffffff)), trunc},
        {"huge_m", patched(72, i32(0x7ffffff0)), trunc},
        {"nan_x", patched(24, f64(nan)), nan0},
        {"inf_weight", patched(24 + 16, f64(INFINITY)), nan0},
        {"nan_body", patched(76 + 4, f32(std::nanf(""))), nan0},
    };
    for (const Case& c : cases) {
        const std::string path = scratch("bad_" + c.name + ".kxlmk");
        write_file(path, c.bytes);
        // Starts with a filled record marked as loaded, so the check below proves that a failed
        // load clears the mark.
        LmkSidecar sc = make_lmk();
        sc.loaded = true;
        std::string err;
        EXPECT_FALSE(kx2::LoadLmkSidecar(sc, path, &err)) << c.name;
        EXPECT_EQ(err, c.message + path) << c.name;
        EXPECT_FALSE(sc.loaded) << c.name;
    }
    std::string err;
    LmkSidecar sc;
    EXPECT_FALSE(kx2::LoadLmkSidecar(sc, scratch("missing.kxlmk"), &err));
    EXPECT_EQ(err, "cannot open " + scratch("missing.kxlmk"));
}

TEST(LandmarkFile, ProcessWideRecordStartsEmptyAndLoads) {
    // std::mutex is not recursive, so LoadLmkSidecar must not take this lock itself while it is
    // held here.
    std::lock_guard<std::mutex> lock(kx2::g_loaded_lmk_mtx);
    EXPECT_FALSE(kx2::g_loaded_lmk.loaded);
    ASSERT_TRUE(kx2::SaveLmkSidecar(make_lmk(), scratch("global.kxlmk")));
    ASSERT_TRUE(kx2::LoadLmkSidecar(kx2::g_loaded_lmk, scratch("global.kxlmk")));
    EXPECT_EQ(kx2::g_loaded_lmk.num_frames, 3);
    // The record outlives this test, so it is emptied again.
    kx2::g_loaded_lmk = LmkSidecar{};
}
