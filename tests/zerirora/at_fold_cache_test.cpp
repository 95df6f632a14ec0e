/*
 * Checks the fold cache byte format and what is built on it: the embedded form held in memory, the
 * file form, the tracks derived from a cache, the state record that guards the bytes, and the
 * export to a track file. Most tests build a small cache with sample_cache, serialise it, then
 * either compare the value read back or damage the bytes at known offsets and match the exact
 * error text. The offsets are worked out by hand from the section sizes, so a layout change must
 * be carried through the size formula, the corruption tables and as_version together.
 */
#include "zerirora/at_fold_cache.h"
#include "zerirora/at_fold_export.h"
#include "zerirora/at_track_file.h"
#include "zerirora/at_tracks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Builds a valid cache whose array lengths follow from T, N, V and S, which the serialiser insists
// on for anchor, residual and region. Neighbouring values mostly differ, so a shifted or swapped
// section shows up in a comparison. Anchors use j % V to stay inside 0 to V - 1, as the embedded
// reader refuses others.
at::FoldCache sample_cache(int T = 3, int N = 5, int V = 7, int S = 4) {
    at::FoldCache c;
    c.frames = T;
    c.tracks = N;
    c.verts = V;
    c.t0 = 1.25;
    c.gain = 0.5f;
    c.subdiv = 0;
    c.atlas_side = S;
    for (int j = 0; j < N; ++j) c.anchor.push_back(j % V);
    // Every fourth value is NaN, which is the second component of every other pair, so round trips
    // must carry NaN through residuals unchanged.
    for (int k = 0; k < 2 * T * N; ++k) c.residual.push_back(k % 4 == 3 ? NAN : 0.1f * k);
    for (int v = 0; v < V; ++v) c.region.push_back(v % 2);
    for (int k = 0; k < 2 * N; ++k) c.birth.push_back(1.5f + k);
    // Multiples of 0.25 are exact in float, as are the birth values, so position sums can be
    // compared without a tolerance.
    for (int k = 0; k < 2 * T * N; ++k) c.offset.push_back(-0.25f * k);
    for (int k = 0; k < S * S; ++k) c.atlas_mask.push_back(static_cast<uint8_t>(k & 1));
    for (int k = 0; k < T * N; ++k) c.vis.push_back(static_cast<uint8_t>(k % 3 != 0));
    c.valid = true;
    return c;
}

// NaN never equals itself, so plain vector equality would fail on the sample residuals; a NaN in a
// must meet a NaN in b, and other values must be equal. The size ASSERT guards the indexing, but
// it returns from this helper only, and the calling test carries on.
void expect_same_floats(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i])) EXPECT_TRUE(std::isnan(b[i])) << i;
        else EXPECT_EQ(a[i], b[i]) << i;
    }
}

// Compares field by field so that a failure names the field. The valid flag is not compared, so a
// test that cares about it must check it separately.
void expect_same(const at::FoldCache& a, const at::FoldCache& b) {
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_EQ(a.tracks, b.tracks);
    EXPECT_EQ(a.verts, b.verts);
    EXPECT_EQ(a.t0, b.t0);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.subdiv, b.subdiv);
    EXPECT_EQ(a.atlas_side, b.atlas_side);
    EXPECT_EQ(a.anchor, b.anchor);
    expect_same_floats(a.residual, b.residual);
    EXPECT_EQ(a.region, b.region);
    expect_same_floats(a.birth, b.birth);
    expect_same_floats(a.offset, b.offset);
    EXPECT_EQ(a.atlas_mask, b.atlas_mask);
    EXPECT_EQ(a.vis, b.vis);
}

// The process id keeps test processes that run side by side off each other's files. Within one
// process the name alone must be distinct.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "kx2_fold_" + std::to_string(::getpid()) + "_" + name;
}

// Opening for output truncates, so a shorter case leaves no tail of the previous one. The stream
// closes on return, which flushes the bytes before a reader opens the path.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
void poke(std::vector<uint8_t>& b, size_t at, T v) {
    // Copies byte by byte because many targets are unaligned, such as offset 179 in the sample.
    // The width written is that of T, so callers name the type explicitly, and at + sizeof v must
    // lie within b, as nothing checks it here.
    std::memcpy(b.data() + at, &v, sizeof v);
}

TEST(FoldCacheFormat, EmbeddedRoundTripKeepsEveryField) {
    const at::FoldCache c = sample_cache();
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(at::SerializeFoldCache(c, bytes));
    // The 40 is the 32-byte header plus subdiv and side. Each track adds 12 bytes (anchor 4, birth
    // 8), each track in each frame adds 17 (residual 8, offset 8, vis 1), then come 7 region bytes
    // and 4 x 4 mask bytes: 40 + 60 + 255 + 7 + 16 = 378.
    EXPECT_EQ(bytes.size(), 40u + 12 * 5 + 17 * 3 * 5 + 7 + 16);
    EXPECT_EQ(std::memcmp(bytes.data(), "ATFD", 4), 0);
    at::FoldCache back;
    std::string err;
    ASSERT_TRUE(at::DeserializeFoldCache(back, bytes.data(), bytes.size(), &err)) << err;
    EXPECT_TRUE(back.valid);
    expect_same(c, back);
}

TEST(FoldCacheFormat, FileRoundTripMatchesEmbeddedBytes) {
    const at::FoldCache c = sample_cache();
    const std::string path = temp_path("rt.atfold");
    std::string err;
    ASSERT_TRUE(at::SaveFoldCache(c, path, &err)) << err;
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> file_bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(at::SerializeFoldCache(c, bytes));
    EXPECT_EQ(file_bytes, bytes);
    // A successful save must leave no sibling with the .tmp suffix behind.
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    at::FoldCache back;
    ASSERT_TRUE(at::LoadFoldCache(back, path, &err)) << err;
    expect_same(c, back);
    std::remove(path.c_str());
}

TEST(FoldCacheFormat, EmptyPayloadIsFilledAndTracksNeedSide) {
    at::FoldCache c = sample_cache();
    // These four arrays may be empty in a valid cache. The written form still has their full
    // length, with zeros for birth and offset and ones for mask and vis, so they come back sized
    // from the dimensions: 2 * 5, 2 * 3 * 5, 4 * 4 and 3 * 5.
    c.birth.clear();
    c.offset.clear();
    c.atlas_mask.clear();
    c.vis.clear();
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(at::SerializeFoldCache(c, bytes));
    at::FoldCache back;
    ASSERT_TRUE(at::DeserializeFoldCache(back, bytes.data(), bytes.size()));
    EXPECT_EQ(back.birth, std::vector<float>(10, 0.0f));
    EXPECT_EQ(back.offset, std::vector<float>(30, 0.0f));
    EXPECT_EQ(back.atlas_mask, std::vector<uint8_t>(16, 1));
    EXPECT_EQ(back.vis, std::vector<uint8_t>(15, 1));
    at::Tracks t;
    std::string err;
    ASSERT_TRUE(at::TracksFromFoldCache(back, t, &err)) << err;
    EXPECT_TRUE(t.loaded);
    EXPECT_EQ(t.pos, std::vector<float>(30, 0.0f));

    // Side 1 is legal in the format but not enough for tracks. The mask is emptied as well, since
    // its 16 entries belong to side 4. The same t was loaded above, so the last check shows that a
    // failed conversion resets the flag.
    c.atlas_side = 1;
    c.atlas_mask.clear();
    ASSERT_TRUE(at::SerializeFoldCache(c, bytes));
    ASSERT_TRUE(at::DeserializeFoldCache(back, bytes.data(), bytes.size()));
    EXPECT_FALSE(at::TracksFromFoldCache(back, t, &err));
    EXPECT_EQ(err, "fold cache has no complete tracker payload");
    EXPECT_FALSE(t.loaded);
}

TEST(FoldCacheFormat, TracksAreBirthPlusOffset) {
    const at::FoldCache c = sample_cache();
    at::Tracks t;
    ASSERT_TRUE(at::TracksFromFoldCache(c, t));
    ASSERT_EQ(t.pos.size(), 30u);
    EXPECT_EQ(t.frames, 3);
    EXPECT_EQ(t.tracks, 5);
    EXPECT_EQ(t.atlas_side, 4);
    for (int f = 0; f < 3; ++f)
        for (int j = 0; j < 5; ++j)
            for (int a = 0; a < 2; ++a) {
                // Pairs are stored frame by frame, then track by track, while birth has one pair
                // per track. For f = 1, j = 2, a = 1, k is 15 and the birth index is 5, giving 6.5
                // - 3.75 = 2.75.
                const int k = 2 * (f * 5 + j) + a;
                EXPECT_EQ(t.pos[k], c.birth[2 * j + a] + c.offset[k]);
            }
    EXPECT_EQ(t.vis, c.vis);
}

TEST(FoldCacheFormat, InvalidRecordSerialisesToNothing) {
    // Each copy breaks one rule: the valid flag, a positive frame count, or the length of anchor,
    // residual or region.
    std::vector<at::FoldCache> bad(5, sample_cache());
    bad[0].valid = false;
    bad[1].frames = 0;
    bad[2].anchor.pop_back();
    bad[3].residual.pop_back();
    bad[4].region.push_back(0);
    for (const auto& c : bad) {
        // Starts non-empty so that the check below proves a failed call clears the output instead
        // of leaving old bytes in it.
        std::vector<uint8_t> bytes{1, 2, 3};
        std::string err;
        EXPECT_FALSE(at::SerializeFoldCache(c, bytes, &err));
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(err, "invalid fold cache");
        EXPECT_FALSE(at::SaveFoldCache(c, temp_path("bad.atfold"), &err));
    }
}

TEST(FoldCacheFormat, EmbeddedCorruptionTable) {
    std::vector<uint8_t> good;
    ASSERT_TRUE(at::SerializeFoldCache(sample_cache(), good));
    const size_t T = 3, N = 5, V = 7;
    // Offset just past the region section, 32 + 20 + 120 + 7 = 179 here. Subdiv sits at B, side at
    // B + 4 and birth at B + 8, which the pokes and cuts below rely on.
    const size_t B = 32 + 4 * N + 8 * T * N + V;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* msg;
    };
    // The message tells how far the reader got. Header faults give "invalid", while a bad subdiv
    // or side, or a length that does not match exactly, gives "truncated". Anchor and gain faults
    // have their own texts.
    std::vector<Case> cases;
    auto with = [&](auto fn) { std::vector<uint8_t> b = good; fn(b); return b; };
    cases.push_back({"magic", with([](auto& b) { b[0] = 'X'; }), "invalid embedded fold cache"});
    cases.push_back({"reversed magic", with([](auto& b) { std::memcpy(b.data(), "DFTA", 4); }), "invalid embedded fold cache"});
    cases.push_back({"version 5", with([](auto& b) { poke<uint32_t>(b, 4, 5); }), "invalid embedded fold cache"});
    cases.push_back({"zero frames", with([](auto& b) { poke<int32_t>(b, 8, 0); }), "invalid embedded fold cache"});
    cases.push_back({"negative tracks", with([](auto& b) { poke<int32_t>(b, 12, -1); }), "invalid embedded fold cache"});
    cases.push_back({"huge verts", with([](auto& b) { poke<int32_t>(b, 16, 10000001); }), "invalid embedded fold cache"});
    cases.push_back({"huge T x N", with([](auto& b) { poke<int32_t>(b, 8, 100000001); poke<int32_t>(b, 12, 1); }), "invalid embedded fold cache"});
    cases.push_back({"NaN t0", with([](auto& b) { poke<double>(b, 24, NAN); }), "invalid embedded fold cache"});
    cases.push_back({"short header", std::vector<uint8_t>(good.begin(), good.begin() + 31), "invalid embedded fold cache"});
    cases.push_back({"trailing byte", with([](auto& b) { b.push_back(0); }), "truncated embedded fold cache"});
    cases.push_back({"side 16385", with([&](auto& b) { poke<int32_t>(b, B + 4, 16385); }), "truncated embedded fold cache"});
    cases.push_back({"negative side", with([&](auto& b) { poke<int32_t>(b, B + 4, -4); }), "truncated embedded fold cache"});
    cases.push_back({"subdiv 9", with([&](auto& b) { poke<uint32_t>(b, B, 9); }), "truncated embedded fold cache"});
    // The sample has 7 vertices, so 7 is the first index past the end.
    cases.push_back({"anchor out of range", with([](auto& b) { poke<int32_t>(b, 32, 7); }), "fold cache anchor out of range"});
    cases.push_back({"NaN gain", with([](auto& b) { poke<float>(b, 20, NAN); }), "fold cache gain is not finite"});
    // Cut inside each section: anchor, residual, region, subdiv, side, birth, offset, mask, vis.
    for (size_t cut : std::vector<size_t>{32 + 2, 32 + 4 * N + 5, B - 1, B + 2, B + 6, B + 8 + 4, B + 8 + 8 * N + 3,
                       B + 8 + 8 * N + 8 * T * N + 2, good.size() - 1})
        cases.push_back({"cut", std::vector<uint8_t>(good.begin(), good.begin() + cut), "truncated embedded fold cache"});
    for (const auto& c : cases) {
        // Filled with a valid cache beforehand, so the checks below show that a failed read also
        // drops the previous contents.
        at::FoldCache out = sample_cache();
        std::string err;
        EXPECT_FALSE(at::DeserializeFoldCache(out, c.bytes.data(), c.bytes.size(), &err)) << c.name;
        EXPECT_EQ(err, c.msg) << c.name;
        EXPECT_FALSE(out.valid) << c.name;
        EXPECT_TRUE(out.anchor.empty()) << c.name;
    }
    std::string err;
    at::FoldCache out;
    // A null pointer must be refused even when the length claims there is data.
    EXPECT_FALSE(at::DeserializeFoldCache(out, nullptr, 100, &err));
    EXPECT_EQ(err, "invalid embedded fold cache");
}

TEST(FoldCacheFormat, LimitsAreInclusive) {
    // Header limits pass; the body is then too short, which is a different message.
    auto header = [](int32_t T, int32_t N, int32_t V) {
        // Bytes 24 to 31 stay zero and read as a t0 of 0.0, which is finite, so only the sizes
        // under test decide between the two messages.
        std::vector<uint8_t> b(32, 0);
        std::memcpy(b.data(), "ATFD", 4);
        poke<uint32_t>(b, 4, 6);
        poke<int32_t>(b, 8, T);
        poke<int32_t>(b, 12, N);
        poke<int32_t>(b, 16, V);
        poke<float>(b, 20, 1.0f);
        return b;
    };
    std::string err;
    at::FoldCache c;
    auto b = header(1, 1, 10000000);
    EXPECT_FALSE(at::DeserializeFoldCache(c, b.data(), b.size(), &err));
    EXPECT_EQ(err, "truncated embedded fold cache");
    b = header(1, 1, 10000001);
    EXPECT_FALSE(at::DeserializeFoldCache(c, b.data(), b.size(), &err));
    EXPECT_EQ(err, "invalid embedded fold cache");
    // Frames times tracks may be exactly 100,000,000; the header further down goes one over and is
    // refused as invalid.
    b = header(10000, 10000, 1);
    EXPECT_FALSE(at::DeserializeFoldCache(c, b.data(), b.size(), &err));
    EXPECT_EQ(err, "truncated embedded fold cache");
    b = header(100000001, 1, 1);
    EXPECT_FALSE(at::DeserializeFoldCache(c, b.data(), b.size(), &err));
    EXPECT_EQ(err, "invalid embedded fold cache");

    at::FoldCache big = sample_cache(1, 4, 4, 2);
    // The largest side gives a mask of 16384 * 16384 = 268,435,456 bytes, held once in the
    // serialised bytes and again in the cache read back, so this test needs over half a gigabyte
    // of memory.
    big.atlas_side = 16384;
    big.atlas_mask.clear();  // written as all ones
    big.subdiv = 8;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(at::SerializeFoldCache(big, bytes));
    ASSERT_TRUE(at::DeserializeFoldCache(c, bytes.data(), bytes.size(), &err)) << err;
    EXPECT_EQ(c.atlas_side, 16384);
    EXPECT_EQ(c.subdiv, 8u);
    EXPECT_EQ(c.atlas_mask.size(), 16384u * 16384u);
    EXPECT_EQ(c.atlas_mask.back(), 1);
}

// Older file versions: the current bytes with later fields cut away.
std::vector<uint8_t> as_version(const std::vector<uint8_t>& v6, uint32_t version, size_t T, size_t N, size_t V, size_t S) {
    // Versions before 6 have a 24-byte header, so their body starts 8 bytes earlier than in v6.
    // Version 2 added side, birth and offset, 3 added subdiv, 4 the mask and 5 vis. For the
    // sample, version 1 is 24 + 147 = 171 bytes and version 5 is 370.
    std::vector<uint8_t> b(v6.begin(), v6.begin() + 24);  // without t0
    poke<uint32_t>(b, 4, version);
    const size_t body = 32;
    const size_t core = 4 * N + 8 * T * N + V;
    b.insert(b.end(), v6.begin() + body, v6.begin() + body + core);
    // Counts positions in v6, not in b, so it must move past a section even when that section is
    // left out.
    size_t p = body + core;
    const size_t subdiv_at = p, side_at = p + 4;
    // Subdiv came later than side but is stored before it, so this copy has to precede the version
    // 2 block.
    if (version >= 3) b.insert(b.end(), v6.begin() + subdiv_at, v6.begin() + subdiv_at + 4);
    if (version >= 2) {
        // Side, birth and offset lie next to each other in v6, so one copy takes all three.
        b.insert(b.end(), v6.begin() + side_at, v6.begin() + side_at + 4 + 8 * N + 8 * T * N);
    }
    p = side_at + 4 + 8 * N + 8 * T * N;
    if (version >= 4) b.insert(b.end(), v6.begin() + p, v6.begin() + p + S * S);
    p += S * S;
    if (version >= 5) b.insert(b.end(), v6.begin() + p, v6.begin() + p + T * N);
    return b;
}

TEST(FoldCacheFormat, FileReadsOlderVersions) {
    const at::FoldCache c = sample_cache();
    std::vector<uint8_t> v6;
    ASSERT_TRUE(at::SerializeFoldCache(c, v6));
    const std::string path = temp_path("old.atfold");
    for (uint32_t version = 1; version <= 5; ++version) {
        const auto bytes = as_version(v6, version, 3, 5, 7, 4);
        write_file(path, bytes);
        at::FoldCache back;
        std::string err;
        ASSERT_TRUE(at::LoadFoldCache(back, path, &err)) << version << ": " << err;
        // The sample's t0 is 1.25, but older files do not hold it, so it reads as zero.
        EXPECT_EQ(back.t0, 0.0);
        EXPECT_EQ(back.anchor, c.anchor);
        EXPECT_EQ(back.region, c.region);
        // Sections an older version lacks stay zero or empty, and are not filled with defaults as
        // the serialiser does for empty arrays.
        EXPECT_EQ(back.atlas_side, version >= 2 ? 4 : 0) << version;
        EXPECT_EQ(back.birth.size(), version >= 2 ? 10u : 0u);
        EXPECT_EQ(back.atlas_mask.size(), version >= 4 ? 16u : 0u);
        EXPECT_EQ(back.vis.size(), version >= 5 ? 15u : 0u);
        if (version == 5) {
            // The file reader has just accepted these version 5 bytes, but the embedded reader
            // refuses them.
            EXPECT_FALSE(at::DeserializeFoldCache(back, bytes.data(), bytes.size(), &err));
            EXPECT_EQ(err, "invalid embedded fold cache");
        }
    }
    std::remove(path.c_str());
}

TEST(FoldCacheFormat, FileCorruptionTable) {
    std::vector<uint8_t> good;
    ASSERT_TRUE(at::SerializeFoldCache(sample_cache(), good));
    const std::string path = temp_path("bad.atfold");
    struct Case {
        std::vector<uint8_t> bytes;
        std::string msg;
    };
    auto with = [&](auto fn) { std::vector<uint8_t> b = good; fn(b); return b; };
    // Here t0 has its own message: a cut at 28 bytes falls inside it, while one at 10 falls inside
    // the sizes before it. With 20000 tracks the product is 60000, within the limits, so the
    // header passes and the body runs out.
    std::vector<Case> cases = {
        {with([](auto& b) { b[1] = 'X'; }), "not a fold cache: " + path},
        {with([](auto& b) { poke<uint32_t>(b, 4, 7); }), "not a fold cache: " + path},
        {with([](auto& b) { poke<int32_t>(b, 16, 0); }), "not a fold cache: " + path},
        {std::vector<uint8_t>(good.begin(), good.begin() + 10), "not a fold cache: " + path},
        {with([](auto& b) { poke<double>(b, 24, INFINITY); }), "invalid fold cache timeline"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 28), "invalid fold cache timeline"},
        {std::vector<uint8_t>(good.begin(), good.end() - 1), "truncated fold cache"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 40), "truncated fold cache"},
        {with([](auto& b) { poke<int32_t>(b, 12, 20000); }), "truncated fold cache"},
    };
    for (const auto& c : cases) {
        write_file(path, c.bytes);
        at::FoldCache out;
        std::string err;
        EXPECT_FALSE(at::LoadFoldCache(out, path, &err)) << c.msg;
        EXPECT_EQ(err, c.msg);
        EXPECT_FALSE(out.valid);
    }
    // Trailing bytes are ignored by the file reader.
    auto longer = good;
    longer.push_back(9);
    write_file(path, longer);
    at::FoldCache out;
    // The embedded reader refuses the same extra byte, because it requires the exact length.
    EXPECT_TRUE(at::LoadFoldCache(out, path));
    std::remove(path.c_str());
    std::string err;
    EXPECT_FALSE(at::LoadFoldCache(out, path, &err));
    EXPECT_EQ(err, "no fold cache at " + path);
}

TEST(FoldCacheFormat, SaveIntoMissingFolderFailsCleanly) {
    std::string err;
    // The folder is never created, so the write has to fail, and the error must name the requested
    // path.
    const std::string path = temp_path("no_such_dir") + "/x.atfold";
    EXPECT_FALSE(at::SaveFoldCache(sample_cache(), path, &err));
    EXPECT_EQ(err, "cannot write " + path);
}

TEST(ZeriroraState, GuardsTheCacheBytes) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(at::SerializeFoldCache(sample_cache(), bytes));
    at::ZeriroraStateArb s = at::MakeZeriroraState(bytes);
    EXPECT_EQ(s.tag, 0x484C5354u);
    EXPECT_TRUE(at::ZeriroraStateMatches(s, bytes.data(), bytes.size()));
    uint8_t raw[16];
    at::EncodeZeriroraState(s, raw);
    at::ZeriroraStateArb d;
    ASSERT_TRUE(at::DecodeZeriroraState(raw, 16, d));
    EXPECT_TRUE(at::ZeriroraStateMatches(d, bytes.data(), bytes.size()));
    // The encoded state takes 16 bytes, and one byte fewer must be refused.
    EXPECT_FALSE(at::DecodeZeriroraState(raw, 15, d));
    auto edited = bytes;
    // Byte 40 belongs to the third anchor. The length stays the same, so the match has to depend
    // on the content and not on the size alone.
    edited[40] ^= 1;
    EXPECT_FALSE(at::ZeriroraStateMatches(s, edited.data(), edited.size()));
    EXPECT_FALSE(at::ZeriroraStateMatches(s, bytes.data(), bytes.size() - 1));
    at::ZeriroraStateArb empty;
    const uint8_t zero = 0;
    // A default state must not match real input, even a single zero byte.
    EXPECT_FALSE(at::ZeriroraStateMatches(empty, &zero, 1));
    // With no input, FNV-1a returns its 32-bit offset basis, so a null pointer is fine at length
    // zero. The value for 'a' pins the order of xor before multiply.
    EXPECT_EQ(at::Fnv1a32(nullptr, 0), 0x811C9DC5u);
    const uint8_t a = 'a';
    EXPECT_EQ(at::Fnv1a32(&a, 1), 0xE40C292Cu);
}

TEST(FoldCacheExport, EmbeddedFoldToTrackFile) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(at::SerializeFoldCache(sample_cache(), bytes));
    EXPECT_EQ(at::EmbeddedFoldFrames(bytes), 3);
    EXPECT_TRUE(at::EmbeddedFoldHasTracks(bytes));
    const std::string path = temp_path("export.attracks");
    std::string err;
    ASSERT_TRUE(at::SaveEmbeddedFoldTracks(bytes, path, err)) << err;
    at::Tracks back;
    ASSERT_TRUE(at::LoadTracks(back, path, &err)) << err;
    at::Tracks want;
    ASSERT_TRUE(at::TracksFromFoldCache(sample_cache(), want));
    // Plain vector equality works here because the sample's NaNs are only in residual, which does
    // not enter the positions.
    EXPECT_EQ(back.pos, want.pos);
    EXPECT_EQ(back.vis, want.vis);
    std::remove(path.c_str());

    std::vector<uint8_t> junk{1, 2, 3};
    // Bytes that cannot be decoded give -1, which cannot be mistaken for a frame count.
    EXPECT_EQ(at::EmbeddedFoldFrames(junk), -1);
    EXPECT_FALSE(at::EmbeddedFoldHasTracks(junk));
    EXPECT_FALSE(at::SaveEmbeddedFoldTracks(junk, path, err));
    EXPECT_EQ(err, "invalid embedded fold cache");
    at::FoldCache no_side = sample_cache();
    // Side 0 with an empty mask still serialises, and birth and offset are left in place, so the
    // missing side alone is what rules out tracks.
    no_side.atlas_side = 0;
    no_side.atlas_mask.clear();
    ASSERT_TRUE(at::SerializeFoldCache(no_side, bytes));
    EXPECT_FALSE(at::EmbeddedFoldHasTracks(bytes));
    EXPECT_FALSE(at::SaveEmbeddedFoldTracks(bytes, path, err));
    EXPECT_EQ(err, "fold cache has no complete tracker payload");
}

}  // namespace
