/*
 * Checks saving and loading of the binary track file, including what is left behind when either
 * fails. Most tests build a small record, save it, and then compare either the loaded record or
 * the bytes on disk. Damaged files are made by patching the bytes of a good one. Tests share one
 * folder that is not emptied between runs, so a test that relies on a file being absent must
 * remove it first or use a name that nothing creates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zerirora/at_track_file.h"

namespace {

std::string temp_dir() {
    const char* b = std::getenv("KX2_BINARY_DIR");
    std::string d = std::string(b ? b : "/tmp") + "/zerirora_a_tracks";
    std::string cmd = "mkdir -p '" + d + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return d;
}

// Builds a complete record: two floats per track for birth, two per frame and track for pos, and
// one byte per frame and track for vis. The third added to birth has no exact binary form, so a
// loss of precision on the way to disk would show.
at::Tracks sample_tracks(int T, int N, int S) {
    at::Tracks t;
    t.frames = T;
    t.tracks = N;
    t.atlas_side = S;
    for (int i = 0; i < 2 * N; ++i) t.birth.push_back(0.25f * i + 1.0f / 3.0f);
    for (int i = 0; i < 2 * T * N; ++i) t.pos.push_back(-7.5f + 0.125f * i);
    for (int i = 0; i < T * N; ++i) t.vis.push_back(static_cast<uint8_t>(i % 3 == 0));
    t.loaded = true;
    return t;
}

std::vector<char> read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::string& p, const std::vector<char>& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Being able to open the path for reading counts as existing.
bool exists(const std::string& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

TEST(AtTrackFile, RoundTripIsBitIdenticalAndIgnoresTrailingBytes) {
    const std::string path = temp_dir() + "/rt.attracks";
    const at::Tracks src = sample_tracks(3, 5, 1024);
    std::string err;
    ASSERT_TRUE(at::SaveTracks(src, path, &err)) << err;
    EXPECT_FALSE(exists(path + ".tmp"));
    std::vector<char> bytes = read_all(path);
    // A 20-byte header, then 8 bytes per track for birth, then 8 for the position and 1 for the
    // visibility of each frame and track: 20 + 40 + 135 = 195.
    ASSERT_EQ(bytes.size(), 20u + 8 * 5 + 9 * 15);
    EXPECT_EQ(std::string(bytes.data(), 4), "ATRK");

    // The second pass loads the same file with two more bytes at its end, which must change
    // nothing.
    for (int extra = 0; extra < 2; ++extra) {
        if (extra) {
            bytes.push_back('x');
            bytes.push_back('y');
            write_all(path, bytes);
        }
        at::Tracks back;
        ASSERT_TRUE(at::LoadTracks(back, path, &err)) << err;
        EXPECT_TRUE(back.loaded);
        EXPECT_EQ(back.frames, 3);
        EXPECT_EQ(back.tracks, 5);
        EXPECT_EQ(back.atlas_side, 1024);
        EXPECT_EQ(back.birth, src.birth);
        EXPECT_EQ(back.pos, src.pos);
        EXPECT_EQ(back.vis, src.vis);
    }
}

TEST(AtTrackFile, MissingPositionsRoundTrip) {
    const std::string path = temp_dir() + "/nan.attracks";
    at::Tracks src = sample_tracks(2, 2, 16);
    // Not-a-number marks a missing position, so it must survive the round trip. An infinite
    // position or a birth that is not a number is refused on loading.
    src.pos[5] = std::nanf("");
    ASSERT_TRUE(at::SaveTracks(src, path));
    at::Tracks back;
    ASSERT_TRUE(at::LoadTracks(back, path));
    EXPECT_TRUE(std::isnan(back.pos[5]));
}

TEST(AtTrackFile, WriterRefusesIncompleteSets) {
    const std::string path = temp_dir() + "/bad.attracks";
    // Clears a file left by an earlier run, since the loop below takes any file at this path as
    // written by a refused save.
    std::remove(path.c_str());
    struct Case {
        const char* name;
        void (*edit)(at::Tracks&);
    } cases[] = {
        {"side 1", [](at::Tracks& t) { t.atlas_side = 1; }},
        {"vis short", [](at::Tracks& t) { t.vis.pop_back(); }},
        {"pos long", [](at::Tracks& t) { t.pos.push_back(0); }},
        {"not loaded", [](at::Tracks& t) { t.loaded = false; }},
        {"no frames", [](at::Tracks& t) { t.frames = 0; }},
    };
    // Each edit breaks a single rule on a fresh record, so a refusal can be pinned to that rule.
    for (const Case& c : cases) {
        at::Tracks t = sample_tracks(2, 3, 64);
        c.edit(t);
        std::string err;
        EXPECT_FALSE(at::SaveTracks(t, path, &err)) << c.name;
        EXPECT_EQ(err, "invalid track set") << c.name;
        EXPECT_FALSE(exists(path)) << c.name;
    }
}

TEST(AtTrackFile, CorruptFilesLeaveAnEmptyRecord) {
    const std::string dir = temp_dir();
    const std::string good = dir + "/good.attracks";
    ASSERT_TRUE(at::SaveTracks(sample_tracks(4, 6, 32), good));
    const std::vector<char> g = read_all(good);
    // Overwrites four bytes in little-endian order, so 0x7FC00000 becomes 00 00 C0 7F. The header
    // words are version at 4, frames at 8, tracks at 12 and atlas side at 16. Birth starts at 20
    // and, with six tracks, pos starts at 20 + 48.
    auto with_word = [&](size_t off, uint32_t v) {
        std::vector<char> b = g;
        for (int k = 0; k < 4; ++k) b[off + k] = static_cast<char>(v >> (8 * k));
        return b;
    };
    const std::string bad = dir + "/corrupt.attracks";
    // The good file has four frames and six tracks, 20 + 48 + 216 = 284 bytes. Claiming seven
    // tracks would need 20 + 56 + 252 = 328, so that case is reported as truncated although no
    // byte was cut off.
    struct Case {
        const char* name;
        std::vector<char> bytes;
        std::string message;
    } cases[] = {
        {"magic only", std::vector<char>(g.begin(), g.begin() + 4), "not an .attracks file: " + bad},
        {"short header", std::vector<char>(g.begin(), g.begin() + 19), "not an .attracks file: " + bad},
        {"wrong magic", [&] { auto b = g; b[0] = 'X'; return b; }(), "not an .attracks file: " + bad},
        {"version 2", with_word(4, 2), "unsupported .attracks version"},
        {"zero frames", with_word(8, 0), "empty track set"},
        {"negative tracks", with_word(12, 0xFFFFFFFFu), "empty track set"},
        {"side 1", with_word(16, 1), "empty track set"},
        {"huge frame count", with_word(8, 0x7FFFFFFF), ".attracks sizes out of range"},
        {"counts whose size check overflows", [&] { auto b = with_word(8, 0x7FFFFFFF); for (int k = 0; k < 4; ++k) b[12 + k] = static_cast<char>(0x3FFFFFFFu >> (8 * k)); return b; }(),
         ".attracks sizes out of range"},
        {"atlas side past the limit", with_word(16, 16385), ".attracks sizes out of range"},
        {"counts past 2^61", [&] { auto b = with_word(8, 0x7FFFFFFF); for (int k = 0; k < 4; ++k) b[12 + k] = b[8 + k]; return b; }(),
         "empty track set"},
        {"cut inside pos", std::vector<char>(g.begin(), g.begin() + 20 + 48 + 40), "truncated .attracks file"},
        {"cut inside vis", std::vector<char>(g.begin(), g.end() - 1), "truncated .attracks file"},
        {"birth not a number", with_word(20, 0x7FC00000u), "invalid .attracks data"},
        {"infinite position", with_word(20 + 48, 0x7F800000u), "invalid .attracks data"},
        {"more tracks than data", with_word(12, 7), "truncated .attracks file"},
        // 20 + 8N + 9TN is 2^64 + 24 here: a size check that wraps lets this
        // 24-byte-plus file ask for gigabytes.
        {"sizes wrapping 2^64", [&] { auto b = with_word(8, 1855674673u); for (int k = 0; k < 4; ++k) b[12 + k] = static_cast<char>(1104524548u >> (8 * k)); return b; }(),
         ".attracks sizes out of range"},
    };
    for (const Case& c : cases) {
        write_all(bad, c.bytes);
        // The record starts out filled, so the checks below show that a failed load empties it and
        // does not leave old or half-read data.
        at::Tracks t = sample_tracks(1, 1, 2);
        std::string err;
        EXPECT_FALSE(at::LoadTracks(t, bad, &err)) << c.name;
        EXPECT_EQ(err, c.message) << c.name;
        EXPECT_FALSE(t.loaded) << c.name;
        EXPECT_EQ(t.frames, 0) << c.name;
        EXPECT_EQ(t.tracks, 0) << c.name;
        EXPECT_TRUE(t.birth.empty() && t.pos.empty() && t.vis.empty()) << c.name;
    }
    at::Tracks t;
    std::string err;
    EXPECT_FALSE(at::LoadTracks(t, dir + "/missing.attracks", &err));
    EXPECT_EQ(err, "cannot open " + dir + "/missing.attracks");
    // The error pointer is optional, so a failure without one must still return false and not
    // write through null.
    EXPECT_FALSE(at::LoadTracks(t, dir + "/missing.attracks"));  // no error text given
}

TEST(AtTrackFile, FailedSaveKeepsTheOldFileAndNoTemporary) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/keep.attracks";
    ASSERT_TRUE(at::SaveTracks(sample_tracks(1, 2, 8), path));
    const std::vector<char> before = read_all(path);
    ASSERT_TRUE(at::SaveTracks(sample_tracks(2, 2, 8), path));  // replaces
    // The second save has one frame more, 72 bytes against 54, so the contents must differ if the
    // old file was replaced.
    EXPECT_NE(read_all(path), before);

    // A target that is a non-empty folder cannot be replaced by rename.
    const std::string folder = dir + "/occupied.attracks";
    // The inner folder x makes the target non-empty. The temporary file can still be written next
    // to it, so the failure comes at the rename, and the temporary must then be removed.
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "/x'").c_str()), 0);
    std::string err;
    EXPECT_FALSE(at::SaveTracks(sample_tracks(1, 1, 4), folder, &err));
    EXPECT_EQ(err, "cannot replace " + folder);
    EXPECT_FALSE(exists(folder + ".tmp"));

    // Parent folders are not created by the writer, so this fails earlier, when the output is
    // opened, and gives a different message.
    EXPECT_FALSE(at::SaveTracks(sample_tracks(1, 1, 4), dir + "/no/such/dir/t.attracks", &err));
    EXPECT_EQ(err, "cannot write " + dir + "/no/such/dir/t.attracks");
}

TEST(AtTrackFile, MoveLeavesTheSourceEmpty) {
    at::Tracks a = sample_tracks(2, 2, 16);
    at::Tracks b = std::move(a);
    EXPECT_TRUE(b.loaded);
    // Two floats for each of two frames and two tracks. A moved-from vector is left empty by move
    // construction, which the next check relies on.
    EXPECT_EQ(b.pos.size(), 8u);
    EXPECT_TRUE(a.pos.empty() && a.birth.empty() && a.vis.empty());
}

TEST(AtTrackFile, SidecarPath) {
    EXPECT_EQ(at::SidecarPath("/a/b", "shot"), "/a/b/alltracker/shot.attracks");
    // A separator is added only when the folder does not already end in a slash or backslash. An
    // empty folder gives a relative path, not one at the root.
    EXPECT_EQ(at::SidecarPath("/a/b/", "shot"), "/a/b/alltracker/shot.attracks");
    EXPECT_EQ(at::SidecarPath("c:\\x\\", "s"), "c:\\x\\alltracker/s.attracks");
    EXPECT_EQ(at::SidecarPath("", "s"), "alltracker/s.attracks");
}

}  // namespace
