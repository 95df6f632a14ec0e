/*
 * Checks the .kxtrack file format in both directions, the swap of staged files into place, and two
 * small helpers for paths and cameras. RawTrack lays out a file byte by byte for any of versions 1
 * to 5, so LoadTrackSidecar is measured against the layout itself; make_track builds the in-memory
 * record that SaveTrackSidecar writes and the loader reads back. The damage tests cut or patch
 * bytes of one good file at computed offsets, so they depend on the exact header and record sizes.
 * Files go into the shared scratch folder, under names that differ between cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effect/actions/track_file.h"
#include "test_files.h"

using kx2::TrackSidecar;
using kx2::TrackSidecarFrame;
using namespace kx2test;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives each number in a track its own value: val(2, 1, 2) is 21.252. The index adds at most
// 0.382, for the last expression value, so it never reaches the next field, and fields stay below
// the 10 that separates frames.
double val(int frame, int field, int k) { return frame * 10.0 + field + k * 0.001 + 0.25; }

// An independent writer of the raw layout, so reads are checked against the
// byte layout and not only against our own writer.
struct RawTrack {
    uint32_t version = 2;
    int32_t n = 3;
    double K[4] = {1500.0, 1510.0, 960.0, 540.0};
    int32_t plate_w = 1920, plate_h = 1080;
    uint32_t flags = 0;
    bool teeth_values = false;  // frames carry the teeth double
    std::vector<uint8_t> valid;  // per frame; default all valid

    // The header is 12 bytes of magic, version and count, then 32 of camera, which makes 44 for
    // version 1. Version 2 adds the plate for 52 and version 3 the flags for 56. The 253 identity
    // doubles follow, 2024 bytes, so frames start at 2080 from version 3 on.
    std::vector<uint8_t> bytes() const {
        Bytes b;
        b.raw("KXTK", 4);
        b.u32(version);
        b.i32(n);
        for (double k : K) b.f64(k);
        if (version >= 2) {
            b.i32(plate_w);
            b.i32(plate_h);
        }
        if (version >= 3) b.u32(flags);
        for (int j = 0; j < kx2::kIdentityDim; ++j) b.f64(0.5 * j - 3.0);
        for (int i = 0; i < n; ++i) {
            // One byte, not a double, so the numbers of a frame begin at an odd offset of 1 within
            // its record. With 9 + 3 + 383 + 12 = 407 doubles the record is 3257 bytes; the neck
            // adds 24 and the teeth 8.
            b.u8(valid.empty() ? 1 : valid[i]);
            for (int j = 0; j < 9; ++j) b.f64(val(i, 0, j));
            for (int j = 0; j < 3; ++j) b.f64(val(i, 1, j));
            for (int j = 0; j < kx2::kExpressionDim; ++j) b.f64(val(i, 2, j));
            for (int j = 0; j < 12; ++j) b.f64(val(i, 3, j));
            if (version >= 4)
                for (int j = 0; j < 3; ++j) b.f64(val(i, 4, j));
            // Tied to teeth_values and not to the flags, so the caller must keep the two in step
            // or the records will not have the length the reader expects.
            if (teeth_values) b.f64(val(i, 5, 0));
        }
        return b.b;
    }
};

// Builds a record that the writer accepts for n above 0: sizes match the dimensions and all
// numbers are finite. Neck and teeth are left untouched, so the plain result fits version 2.
TrackSidecar make_track(int n) {
    TrackSidecar sc;
    sc.num_frames = n;
    sc.K = {1800.0, 1800.0, 960.0, 540.0};
    sc.plate_w = 1920;
    sc.plate_h = 1080;
    sc.identity.resize(kx2::kIdentityDim);
    for (int j = 0; j < kx2::kIdentityDim; ++j) sc.identity[j] = 0.01 * j;
    sc.frames.resize(n);
    for (int i = 0; i < n; ++i) {
        TrackSidecarFrame& f = sc.frames[i];
        // Frames 1, 4, 7 and so on are unsolved, so tracks of two or more frames hold both kinds.
        f.valid = (i % 3) != 1;
        for (int j = 0; j < 9; ++j) f.R[j] = val(i, 0, j);
        for (int j = 0; j < 3; ++j) f.t[j] = val(i, 1, j);
        f.expression.resize(kx2::kExpressionDim);
        for (int j = 0; j < kx2::kExpressionDim; ++j) f.expression[j] = val(i, 2, j);
        for (int j = 0; j < 12; ++j) f.joints[j] = val(i, 3, j);
    }
    return sc;
}

// Compares doubles exactly, because the format stores their full bits. Neck and teeth are compared
// only on request, since a lower version has no room for them and the source may still hold a
// value that was not written. The size check ends this helper only, not the calling test.
void expect_frames_equal(const TrackSidecar& a, const TrackSidecar& b, bool neck, bool teeth) {
    ASSERT_EQ(a.frames.size(), b.frames.size());
    for (size_t i = 0; i < a.frames.size(); ++i) {
        const auto& x = a.frames[i];
        const auto& y = b.frames[i];
        EXPECT_EQ(x.valid, y.valid) << i;
        EXPECT_EQ(x.R, y.R) << i;
        EXPECT_EQ(x.t, y.t) << i;
        EXPECT_EQ(x.expression, y.expression) << i;
        EXPECT_EQ(x.joints, y.joints) << i;
        if (neck) {
            EXPECT_EQ(x.neck_t, y.neck_t) << i;
        }
        if (teeth) {
            EXPECT_EQ(x.teeth_mm, y.teeth_mm) << i;
        }
    }
}

// Reads the version straight from bytes 4 to 7, lowest first, so the writer's choice is seen
// without going through the loader. It returns 0 for a file too short to have one.
uint32_t version_on_disk(const std::string& path) {
    const auto b = read_file(path);
    if (b.size() < 8) return 0;
    return b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t(b[7]) << 24);
}

}  // namespace

// Every version of the layout, read from bytes that an independent writer
// produced.
TEST(TrackFile, ReadsEveryVersion) {
    struct Case {
        uint32_t version;
        uint32_t flags;
        bool teeth_values;
        bool ortho, body_pin, teeth;
        size_t record;
    };
    // Flag bit 1 is orthographic, 2 the body pin and 4 the teeth. The last row sets 6, body pin
    // and teeth, so its records grow to 3289 bytes, while the version 4 row with bit 4 must stay
    // at 3281: taking that bit seriously would shift the later frames.
    const Case cases[] = {
        {1, 0, false, false, false, false, 3257},
        {2, 0, false, false, false, false, 3257},
        {3, 1, false, true, false, false, 3257},
        {3, 2, false, false, false, false, 3257},  // body-pin bit before version 4 is ignored
        {4, 3, false, true, true, false, 3281},
        {4, 4, false, false, false, false, 3281},  // teeth bit before version 5 is ignored
        {5, 0, false, false, false, false, 3281},
        {5, 6, true, false, true, true, 3289},
    };
    for (const Case& c : cases) {
        RawTrack raw;
        raw.version = c.version;
        raw.flags = c.flags;
        raw.teeth_values = c.teeth_values;
        // Any byte other than 0 counts as solved, hence the 7.
        raw.valid = {1, 0, 7};
        const auto bytes = raw.bytes();
        // Checks the size helpers against the independent writer before the loader is involved.
        EXPECT_EQ(bytes.size(), kx2::track_file_header_bytes(c.version) + 8u * 253 + 3 * c.record);
        const std::string path = scratch("v" + std::to_string(c.version) + "_" + std::to_string(c.flags) + ".kxtrack");
        write_file(path, bytes);
        TrackSidecar sc;
        std::string err;
        ASSERT_TRUE(kx2::LoadTrackSidecar(sc, path, &err)) << err;
        EXPECT_TRUE(sc.loaded);
        EXPECT_EQ(sc.num_frames, 3);
        EXPECT_EQ(sc.K.fx, 1500.0);
        EXPECT_EQ(sc.K.cy, 540.0);
        // Version 1 stores no plate size; there these values come from doubling the principal
        // point, 960 and 540.
        EXPECT_EQ(sc.plate_w, 1920);
        EXPECT_EQ(sc.plate_h, 1080);
        EXPECT_EQ(sc.ortho, c.ortho) << c.version;
        EXPECT_EQ(sc.body_pin_track, c.body_pin) << c.version;
        EXPECT_EQ(sc.teeth, c.teeth) << c.version;
        ASSERT_EQ(sc.identity.size(), 253u);
        EXPECT_EQ(sc.identity[252], 0.5 * 252 - 3.0);
        ASSERT_EQ(sc.frames.size(), 3u);
        EXPECT_TRUE(sc.frames[0].valid);
        EXPECT_FALSE(sc.frames[1].valid);
        EXPECT_TRUE(sc.frames[2].valid);
        for (int i = 0; i < 3; ++i) {
            const auto& f = sc.frames[i];
            EXPECT_EQ(f.R[8], val(i, 0, 8));
            EXPECT_EQ(f.t[2], val(i, 1, 2));
            ASSERT_EQ(f.expression.size(), 383u);
            EXPECT_EQ(f.expression[382], val(i, 2, 382));
            EXPECT_EQ(f.joints[11], val(i, 3, 11));
            // Fields that a version does not store read as 0.
            EXPECT_EQ(f.neck_t[1], c.version >= 4 ? val(i, 4, 1) : 0.0);
            EXPECT_EQ(f.teeth_mm, c.teeth_values ? val(i, 5, 0) : 0.0);
        }
    }
}

TEST(TrackFile, PlateInferredFromPrincipalPoint) {
    RawTrack raw;
    raw.version = 1;
    // Twice 959.75 is 1919.5, which has to round to 1920 and not be cut to 1919.
    raw.K[2] = 959.75;
    raw.K[3] = 540.0;
    write_file(scratch("v1_centre.kxtrack"), raw.bytes());
    TrackSidecar sc;
    ASSERT_TRUE(kx2::LoadTrackSidecar(sc, scratch("v1_centre.kxtrack")));
    EXPECT_EQ(sc.plate_w, 1920);
    EXPECT_EQ(sc.plate_h, 1080);

    raw.K[2] = 0.0;
    write_file(scratch("v1_zero.kxtrack"), raw.bytes());
    ASSERT_TRUE(kx2::LoadTrackSidecar(sc, scratch("v1_zero.kxtrack")));
    // A centre of 0 gives no size to infer, yet the load still succeeds and leaves the width at 0.
    // The writer is stricter and refuses such a record.
    EXPECT_EQ(sc.plate_w, 0);

    raw.version = 2;
    raw.K[2] = 640.0;
    // A stored size that is not positive is replaced by the inferred one, 2 * 640 = 1280, even
    // though version 2 has the field.
    raw.plate_w = -5;
    write_file(scratch("v2_neg.kxtrack"), raw.bytes());
    ASSERT_TRUE(kx2::LoadTrackSidecar(sc, scratch("v2_neg.kxtrack")));
    EXPECT_EQ(sc.plate_w, 1280);
}

// Our writer picks the lowest version that carries the content, and the
// file reads back with the same content.
TEST(TrackFile, WriterRoundTripsEachVersion) {
    struct Case {
        const char* name;
        bool ortho;
        int neck_frame;      // frame whose neck_t is set, -1 none
        double neck_value;
        int teeth_frame;     // frame whose teeth_mm is set, -1 none
        uint32_t version;
        bool body_pin, teeth;
    };
    // Frame 1 is the invalid one.
    const Case cases[] = {
        {"plain", false, -1, 0.0, -1, 2, false, false},
        {"ortho", true, -1, 0.0, -1, 3, false, false},
        {"neck", false, 0, 1e-30, -1, 4, true, false},
        {"neck_nan_invalid", false, 1, kNaN, -1, 2, false, false},
        {"teeth", true, 2, 0.5, 3, 5, true, true},
        {"teeth_on_invalid_only", false, -1, 0.0, 1, 2, false, false},
    };
    for (const Case& c : cases) {
        TrackSidecar sc = make_track(5);
        sc.ortho = c.ortho;
        if (c.neck_frame >= 0) sc.frames[c.neck_frame].neck_t = {0.0, 0.0, c.neck_value};
        if (c.teeth_frame >= 0) sc.frames[c.teeth_frame].teeth_mm = 2.5;
        // Both flags are set to true for all rows, so the rows that expect false show that the
        // writer derives them from the frames.
        sc.body_pin_track = true;  // not consulted by the writer
        sc.teeth = true;
        const std::string path = scratch(std::string("rt_") + c.name + ".kxtrack");
        std::string err;
        ASSERT_TRUE(kx2::SaveTrackSidecar(sc, path, &err)) << c.name << ": " << err;
        // The temporary file next to the target must be gone after a successful save.
        EXPECT_FALSE(exists(path + ".tmp"));
        EXPECT_EQ(version_on_disk(path), c.version) << c.name;
        TrackSidecar back;
        ASSERT_TRUE(kx2::LoadTrackSidecar(back, path, &err)) << c.name << ": " << err;
        EXPECT_EQ(back.num_frames, 5);
        EXPECT_EQ(back.K.fx, sc.K.fx);
        EXPECT_EQ(back.K.cx, sc.K.cx);
        EXPECT_EQ(back.plate_w, 1920);
        EXPECT_EQ(back.plate_h, 1080);
        EXPECT_EQ(back.identity, sc.identity);
        EXPECT_EQ(back.ortho, c.ortho) << c.name;
        EXPECT_EQ(back.body_pin_track, c.body_pin) << c.name;
        EXPECT_EQ(back.teeth, c.teeth) << c.name;
        // A non-finite number of an unsolved frame is written as 0.
        if (c.neck_frame == 1) sc.frames[1].neck_t = {0.0, 0.0, 0.0};
        // Neck is compared from version 4 on, the first version with room for it.
        expect_frames_equal(sc, back, c.version >= 4, c.teeth);
    }
}

TEST(TrackFile, WriterInfersPlateOnCopyOnly) {
    TrackSidecar sc = make_track(2);
    sc.plate_w = 0;
    sc.plate_h = 0;
    sc.K.cx = 640.0;
    sc.K.cy = 360.0;
    ASSERT_TRUE(kx2::SaveTrackSidecar(sc, scratch("infer.kxtrack")));
    // The size is inferred for the file alone; the caller's record keeps its 0.
    EXPECT_EQ(sc.plate_w, 0);
    TrackSidecar back;
    ASSERT_TRUE(kx2::LoadTrackSidecar(back, scratch("infer.kxtrack")));
    EXPECT_EQ(back.plate_w, 1280);
    EXPECT_EQ(back.plate_h, 720);
}

TEST(TrackFile, WriterRefusesBadRecordsBeforeOpening) {
    struct Case {
        const char* name;
        // A lambda without captures converts to this plain function pointer, so each row can carry
        // its own way of breaking a good record.
        void (*mutate)(TrackSidecar&);
        const char* message;
    };
    const Case cases[] = {
        {"count", [](TrackSidecar& s) { s.num_frames = 3; }, "SaveTrackSidecar: num_frames does not match frames.size()"},
        {"zero", [](TrackSidecar& s) { s.num_frames = 0; s.frames.clear(); },
         "SaveTrackSidecar: num_frames does not match frames.size()"},
        {"identity", [](TrackSidecar& s) { s.identity.resize(252); }, "SaveTrackSidecar: identity is not kIdentityDim long"},
        {"expression", [](TrackSidecar& s) { s.frames[1].expression.resize(10); },
         "SaveTrackSidecar: a frame's expression is not kExpressionDim long"},
        {"plate", [](TrackSidecar& s) { s.plate_w = 0; s.K.cx = 0.0; },
         "SaveTrackSidecar: plate_w/plate_h are 0 and cannot be inferred from K"},
        {"nan_valid", [](TrackSidecar& s) { s.frames[0].t[2] = kNaN; },
         "SaveTrackSidecar: frame 0 holds a value that is not finite"},
        {"nan_camera", [](TrackSidecar& s) { s.K.fy = kNaN; },
         "SaveTrackSidecar: camera or identity holds a value that is not finite"},
    };
    for (const Case& c : cases) {
        TrackSidecar sc = make_track(2);
        c.mutate(sc);
        const std::string path = scratch(std::string("refused_") + c.name + ".kxtrack");
        std::string err;
        EXPECT_FALSE(kx2::SaveTrackSidecar(sc, path, &err)) << c.name;
        EXPECT_EQ(err, c.message) << c.name;
        // Validation comes before any file is opened, so neither the target nor the temporary file
        // may appear.
        EXPECT_FALSE(exists(path)) << c.name;
        EXPECT_FALSE(exists(path + ".tmp")) << c.name;
    }
}

TEST(TrackFile, WriteFailureKeepsTheTarget) {
    std::string err;
    // The parent folder does not exist and the writer does not create it, so opening fails. The
    // message names the requested path, not the temporary one.
    EXPECT_FALSE(kx2::SaveTrackSidecar(make_track(2), scratch("no_such_dir/x.kxtrack"), &err));
    EXPECT_EQ(err, "cannot open for write: " + scratch("no_such_dir/x.kxtrack"));
}

// Damaged files: every message names the path, the record is left empty,
// and nothing is allocated for counts the file cannot back.
TEST(TrackFile, CorruptionTable) {
    RawTrack raw;
    raw.version = 4;
    raw.flags = 2;
    raw.n = 9;
    // One intact file of nine frames, 2080 + 9 * 3281 = 31609 bytes, from which the damaged ones
    // are made.
    const std::vector<uint8_t> good = raw.bytes();
    const size_t rec = kx2::track_file_record_bytes(4, false);
    // 56 is the header size of version 4, followed by the 253 identity doubles.
    const size_t frames_at = 56 + 8 * 253;

    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string message;  // followed by the path
    };
    std::vector<Case> cases;
    // Keeps the first n bytes. Cutting exactly at 12, 44, 52, 56 or 2080 ends the file on the
    // border of a section, and the message must then name the section that follows.
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    // Overwrites bytes in place and keeps the length, so what fails is the value and not a missing
    // byte.
    auto patched = [&](size_t at, const Bytes& with) {
        std::vector<uint8_t> b = good;
        std::copy(with.b.begin(), with.b.end(), b.begin() + at);
        return b;
    };
    cases.push_back({"empty", {}, "not an .kxtrack file: "});
    cases.push_back({"magic3", cut(3), "not an .kxtrack file: "});
    cases.push_back({"magic", patched(0, [] { Bytes b; b.raw("KXTX", 4); return b; }()), "not an .kxtrack file: "});
    cases.push_back({"at_version", cut(4), "truncated .kxtrack header: "});
    cases.push_back({"in_count", cut(10), "truncated .kxtrack header: "});
    cases.push_back({"at_camera", cut(12), "truncated .kxtrack (camera): "});
    cases.push_back({"in_camera", cut(43), "truncated .kxtrack (camera): "});
    cases.push_back({"at_plate", cut(44), "truncated .kxtrack (plate size): "});
    cases.push_back({"in_plate", cut(50), "truncated .kxtrack (plate size): "});
    cases.push_back({"at_flags", cut(52), "truncated .kxtrack (flags): "});
    cases.push_back({"at_identity", cut(56), "truncated .kxtrack (identity): "});
    cases.push_back({"in_identity", cut(frames_at - 1), "truncated .kxtrack (identity): "});
    cases.push_back({"at_frames", cut(frames_at), "truncated .kxtrack (frame 0): "});
    // Seven whole records and 100 bytes of the next: frames count from 0, so the broken one is
    // frame 7.
    cases.push_back({"in_frame7", cut(frames_at + 7 * rec + 100), "truncated .kxtrack (frame 7): "});
    cases.push_back({"at_frame8", cut(frames_at + 8 * rec), "truncated .kxtrack (frame 8): "});
    cases.push_back({"last_byte", cut(good.size() - 1), "truncated .kxtrack (frame 8): "});
    cases.push_back({"version0", patched(4, [] { Bytes b; b.u32(0); return b; }()),
                     "unsupported .kxtrack version 0 (this build reads 1..5): "});
    cases.push_back({"version6", patched(4, [] { Bytes b; b.u32(6); return b; }()),
                     "unsupported .kxtrack version 6 (this build reads 1..5): "});
    cases.push_back({"zero_frames", patched(8, [] { Bytes b; b.i32(0); return b; }()), "empty .kxtrack (0 frames): "});
    cases.push_back({"negative_frames", patched(8, [] { Bytes b; b.i32(-4); return b; }()), "empty .kxtrack (0 frames): "});
    // The header promises over two billion frames but the data ends after nine, so reading stops
    // at frame 9. Reserving memory from the count alone would fail here first.
    cases.push_back({"huge_frames", patched(8, [] { Bytes b; b.i32(0x7fffffff); return b; }()),
                     "truncated .kxtrack (frame 9): "});
    cases.push_back({"nan_camera", patched(12, [] { Bytes b; b.f64(kNaN); return b; }()), "non-finite camera in .kxtrack: "});
    cases.push_back({"inf_identity", patched(56 + 8 * 17, [] { Bytes b; b.f64(INFINITY); return b; }()),
                     "non-finite identity in .kxtrack: "});
    // Skips three records, the valid byte and four doubles, landing on R[4] of frame 3.
    cases.push_back({"nan_frame3", patched(frames_at + 3 * rec + 1 + 8 * 4, [] { Bytes b; b.f64(kNaN); return b; }()),
                     "non-finite value in .kxtrack (frame 3): "});
    // 3257 is where the neck starts within a record, so the finite check has to cover the fields
    // added in version 4 too.
    cases.push_back({"nan_neck_frame8", patched(frames_at + 8 * rec + 3257, [] { Bytes b; b.f64(kNaN); return b; }()),
                     "non-finite value in .kxtrack (frame 8): "});

    for (const Case& c : cases) {
        const std::string path = scratch("bad_" + c.name + ".kxtrack");
        write_file(path, c.bytes);
        // Starts from a filled record marked as loaded, so the checks below show that a failed
        // load clears it and leaves no older track behind.
        TrackSidecar sc = make_track(2);
        sc.loaded = true;
        std::string err;
        EXPECT_FALSE(kx2::LoadTrackSidecar(sc, path, &err)) << c.name;
        EXPECT_EQ(err, c.message + path) << c.name;
        EXPECT_FALSE(sc.loaded) << c.name;
        EXPECT_EQ(sc.num_frames, 0) << c.name;
        EXPECT_TRUE(sc.frames.empty()) << c.name;
    }

    std::string err;
    TrackSidecar sc;
    EXPECT_FALSE(kx2::LoadTrackSidecar(sc, scratch("missing.kxtrack"), &err));
    EXPECT_EQ(err, "cannot open " + scratch("missing.kxtrack"));
    EXPECT_FALSE(kx2::LoadTrackSidecar(sc, scratch_dir(), nullptr));  // a folder, no message wanted
}

TEST(TrackFile, TrailingBytesIgnoredAndUnsolvedNaNZeroed) {
    RawTrack raw;
    raw.version = 5;
    raw.flags = 0;  // bit 2 clear: 3,281-byte records
    raw.valid = {1, 0, 1};
    auto b = raw.bytes();
    // Start of frame 1: header, identity and one record. The extra 1 used below steps over its
    // valid byte.
    const size_t rec1 = 56 + 8 * 253 + 3281;
    Bytes nan;
    nan.f64(kNaN);
    std::copy(nan.b.begin(), nan.b.end(), b.begin() + rec1 + 1);  // frame 1, R[0]
    b.push_back(0xAB);
    b.push_back(0xCD);
    write_file(scratch("trailing.kxtrack"), b);
    TrackSidecar sc;
    std::string err;
    ASSERT_TRUE(kx2::LoadTrackSidecar(sc, scratch("trailing.kxtrack"), &err)) << err;
    EXPECT_FALSE(sc.teeth);
    EXPECT_EQ(sc.frames[1].R[0], 0.0);
    // Frame 2 still reads correctly, so neither the replaced value nor the two extra bytes moved
    // the record borders.
    EXPECT_EQ(sc.frames[2].R[0], val(2, 0, 0));
}

TEST(TrackFile, PublishPair) {
    // The four paths are a staged and a final name for the track and for the dense tracks. Steps
    // run in sequence on the same files, so each one starts from what the previous one left.
    const std::string T = scratch("pub/shot.kxtrack");
    const std::string A = scratch("pub/shot.attracks");
    ::mkdir(scratch("pub").c_str(), 0755);
    auto put = [](const std::string& p, const char* s) { write_file(p, std::vector<uint8_t>(s, s + std::strlen(s))); };
    auto text = [](const std::string& p) {
        auto b = read_file(p);
        return std::string(b.begin(), b.end());
    };

    // New pair over an old pair.
    put(T, "old-track");
    put(A, "old-tracks");
    put(T + ".stage", "new-track");
    put(A + ".stage", "new-tracks");
    std::string err;
    ASSERT_TRUE(kx2::PublishTrackSidecarPair(T + ".stage", T, A + ".stage", A, true, &err)) << err;
    EXPECT_EQ(text(T), "new-track");
    EXPECT_EQ(text(A), "new-tracks");
    // The .bak copies exist only while the swap is under way and must not outlast a success.
    EXPECT_FALSE(exists(T + ".bak"));
    EXPECT_FALSE(exists(A + ".bak"));
    EXPECT_FALSE(exists(T + ".stage"));

    // A track without dense tracks removes the stale .attracks.
    put(T + ".stage", "newer-track");
    // With false for the dense tracks, the old .attracks is removed, since it would belong to a
    // different track than the new one.
    ASSERT_TRUE(kx2::PublishTrackSidecarPair(T + ".stage", T, A + ".stage", A, false, &err)) << err;
    EXPECT_EQ(text(T), "newer-track");
    EXPECT_FALSE(exists(A));
    EXPECT_FALSE(exists(A + ".bak"));

    // A missing staged track restores the previous pair.
    put(A, "kept-tracks");
    // No new track is staged: the earlier publish used it up. The pair cannot be completed, so the
    // .attracks already in place must survive even though its own staged file is there.
    put(A + ".stage", "never-placed");
    EXPECT_FALSE(kx2::PublishTrackSidecarPair(T + ".stage", T, A + ".stage", A, true, &err));
    EXPECT_EQ(err, "could not publish sidecar pair; previous files restored");
    EXPECT_EQ(text(T), "newer-track");
    EXPECT_EQ(text(A), "kept-tracks");
    EXPECT_FALSE(exists(T + ".bak"));
    EXPECT_FALSE(exists(A + ".bak"));

    // No previous files at all.
    std::remove(T.c_str());
    std::remove(A.c_str());
    put(T + ".stage", "first");
    ASSERT_TRUE(kx2::PublishTrackSidecarPair(T + ".stage", T, A + ".stage", A, false, &err));
    EXPECT_EQ(text(T), "first");
}

// The extension is replaced from the last dot of the file name only. Dots in folder names do not
// count, with either slash as separator: /a.b/shot gains an extension instead of losing part of
// its folder. A name that starts with its only dot counts as all extension, so dir/.x becomes
// dir/.kxlmk.
TEST(TrackFile, SiblingPaths) {
    const struct {
        const char* path;
        const char* ext;
        const char* want;
    } cases[] = {
        {"/shots/take.1/plate", ".kxtrack", "/shots/take.1/plate.kxtrack"},
        {"C:\\renders\\plate.0001.exr", ".kxtrack", "C:\\renders\\plate.0001.kxtrack"},
        {"shot.take2.kxtrack", ".kxlmk", "shot.take2.kxlmk"},
        {"/a.b/shot", ".kxlmk", "/a.b/shot.kxlmk"},
        {"dir/.x", ".kxlmk", "dir/.kxlmk"},
        {"plate", ".attracks", "plate.attracks"},
        {"C:\\a.b\\c/d", ".attracks", "C:\\a.b\\c/d.attracks"},
        {"", ".kxlmk", ".kxlmk"},
    };
    for (const auto& c : cases) EXPECT_EQ(kx2_sibling_path(c.path, c.ext), c.want) << c.path;
}

TEST(TrackFile, ScaleCamera) {
    kx2::CameraK K{1000.0, 1100.0, 960.0, 540.0};
    kx2::ScaleCameraK(K, 1920, 1080, 3840, 2160);
    EXPECT_EQ(K.fx, 2000.0);
    EXPECT_EQ(K.fy, 2200.0);
    EXPECT_EQ(K.cx, 1920.0);
    EXPECT_EQ(K.cy, 1080.0);
    const kx2::CameraK before = K;
    // Equal sizes, or a size of 0 or less on either side, leave the camera unchanged, which also
    // avoids a division by zero.
    for (auto sizes : {std::array<int, 4>{1920, 1080, 1920, 1080}, std::array<int, 4>{0, 1080, 1920, 1080},
                       std::array<int, 4>{1920, 1080, 1920, 0}, std::array<int, 4>{-1, 1080, 1920, 1080}}) {
        kx2::ScaleCameraK(K, sizes[0], sizes[1], sizes[2], sizes[3]);
        EXPECT_EQ(K.fx, before.fx);
        EXPECT_EQ(K.cy, before.cy);
    }
    kx2::ScaleCameraK(K, 3840, 2160, 1920, 1440);
    EXPECT_EQ(K.fx, 1000.0);
    // Each axis has its own factor: the width halves while the height shrinks by 1440 / 2160, so
    // fy goes from 2200 to about 1466.67 and not to 1100.
    EXPECT_DOUBLE_EQ(K.fy, 1100.0 * 2160 / 1080 * 1440 / 2160);
}
