/*
 * Checks the package file format by writing small synthetic packages, reading them back, and
 * damaging them byte by byte. make_sample builds the package fields and keeps the atlas frames
 * apart, write_sample streams those frames to disk through a callback, and a Sink collects what
 * the streamed reader hands back. The corruption and writer tests compare exact error strings, so
 * those messages and the order of the checks are part of what is tested. All files go to one
 * folder per process, which the tests share, so each test uses its own file names there.
 */
#include "zerirora/hlpkg.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The folder is made on the first call and the same path is returned afterwards. The process id in
// the name keeps test programs running at the same time apart.
std::string temp_dir() {
    static const std::string dir = [] {
        std::string d = ::testing::TempDir() + "kx2_hlpkg_" + std::to_string(::getpid());
        ::mkdir(d.c_str(), 0755);
        return d;
    }();
    return dir;
}

// The run's folder goes once every test here is done.
class RemoveTempDir : public ::testing::Environment {
public:
    // The error_code overload reports a failed removal through ec instead of throwing, and the
    // result is ignored, so leftovers do not fail the run.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(temp_dir(), ec);
    }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so the pointer must not be deleted here.
const ::testing::Environment* const kRemoveTempDir = ::testing::AddGlobalTestEnvironment(new RemoveTempDir);

// The atlas pixels live in frames, one buffer per frame, and pkg.atlas stays empty. frame_bytes is
// stored on its own rather than taken from the buffers, so a test can make it disagree with the
// package.
struct Sample {
    kx2::ZeriroraPackage pkg;
    std::vector<std::vector<uint8_t>> frames;
    size_t frame_bytes = 0;
};

// T frames, V vertices, S x S atlas, byte samples unless float_atlas.
Sample make_sample(int T = 4, int V = 3, int S = 2, int R = 2, bool float_atlas = false) {
    Sample s;
    std::vector<float> verts(static_cast<size_t>(T) * V * 2);
    // Multiples of one half are exact in float, so the round trip can be compared with plain
    // equality. The defaults give 4 x 3 x 2 = 24 values, from 0 to 11.5.
    for (size_t i = 0; i < verts.size(); ++i) verts[i] = 0.5f * static_cast<float>(i);
    kx2::ZeriroraIdentityInputs in;
    // The inputs hold a raw pointer into verts, so verts must stay alive and unchanged until the
    // identity has been made from them.
    in.all640 = verts.data();
    in.all640_count = verts.size();
    in.frame_count = T;
    in.plate_width = 64;
    in.plate_height = 48;
    in.pixel_aspect = 1.0;
    in.atlas_size = S;
    in.mesh_hash = 11;
    in.uv_layout_hash = 12;
    in.source_hash = 13;
    in.model_hash = 1;
    in.birth_grid = 8;
    in.source_resolution = 512;
    in.float_atlas = float_atlas;
    s.pkg.identity = kx2::make_zerirora_package_identity(in);
    s.pkg.vertex_count = static_cast<uint32_t>(V);
    s.pkg.float_atlas = float_atlas;
    s.pkg.verts = verts;
    s.pkg.birth_mask.assign(static_cast<size_t>(S) * S, 1);
    // One cell differs from the rest, so a mask that came back uniformly filled would not compare
    // equal.
    s.pkg.birth_mask[0] = 0;
    for (int f = 0; f < T; ++f) s.pkg.frontality.push_back(0.1f * f);
    // The modulo keeps each candidate a valid frame index: with T = 4 and R = 2 the list is 0, 2.
    for (int r = 0; r < R; ++r) s.pkg.reference_candidates.push_back(r * 2 % T);
    // Three channels per texel, at one byte or four bytes each: a 2 x 2 atlas takes 12 bytes per
    // frame, or 48 as floats.
    s.frame_bytes = static_cast<size_t>(3) * S * S * (float_atlas ? 4 : 1);
    for (int f = 0; f < T; ++f) {
        std::vector<uint8_t> fr(s.frame_bytes);
        // The factor 31 shifts the pattern from frame to frame (frame 0 starts at 0, frame 1 at
        // 31), so swapped or repeated frames show up in the comparison.
        for (size_t i = 0; i < fr.size(); ++i) fr[i] = static_cast<uint8_t>(f * 31 + i);
        s.frames.push_back(fr);
    }
    return s;
}

// The callback returns pointers into s.frames and does not check the index, so s needs a buffer
// for each frame the writer asks for.
bool write_sample(const std::string& path, const Sample& s, std::string* err = nullptr) {
    return kx2::write_zerirora_package_streamed(
        path, s.pkg, s.frame_bytes, [&](int32_t f) { return s.frames[static_cast<size_t>(f)].data(); }, err);
}

// Receives atlas frames from the streamed reader. The callback from fn() captures this, so the
// Sink must outlive the read and must not be moved while the callback is in use.
struct Sink {
    std::vector<std::vector<uint8_t>> frames;
    kx2::PackageFrameSink fn() {
        return [this](int32_t f, size_t n) -> uint8_t* {
            // Growing on demand means the frame count need not be known beforehand. The
            // zero-filled buffer of n bytes is handed out for the reader to fill.
            if (frames.size() <= static_cast<size_t>(f)) frames.resize(static_cast<size_t>(f) + 1);
            frames[static_cast<size_t>(f)].assign(n, 0);
            return frames[static_cast<size_t>(f)].data();
        };
    }
};

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Recomputes the checksum over the first 192 header bytes and stores it in the last 8 of the 200.
// Without this an edited header field would stop at the checksum test and never reach the check
// the case is meant for. The buffer must hold a whole header.
void rehash_header(std::vector<uint8_t>& b) {
    const uint64_t h = kx2::package_fnv1a(b.data(), 192);
    std::memcpy(b.data() + 192, &h, 8);
}

// Looks for .tmp anywhere in the names directly inside dir, since the writer's temporaries carry a
// further suffix after it. Subfolders are not searched, and a folder that cannot be opened yields
// true.
bool no_temporaries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return true;
    bool none = true;
    while (dirent* e = readdir(d))
        if (std::strstr(e->d_name, ".tmp")) none = false;
    closedir(d);
    return none;
}

TEST(ZeriroraPackage, StreamedRoundTrip) {
    for (bool float_atlas : {false, true}) {
        const Sample s = make_sample(4, 3, 2, 2, float_atlas);
        // Both passes use the same path, so the second write also has to replace an existing
        // package.
        const std::string path = temp_dir() + "/rt.hlpkg";
        std::string err;
        ASSERT_TRUE(write_sample(path, s, &err)) << err;
        const auto bytes = read_bytes(path);
        // Header, vertices, atlas, mask, frontality and reference candidates, in file order. With
        // byte samples this is 200 + 96 + 48 + 4 + 16 + 8 = 372; with floats the atlas takes 192
        // and the total is 516.
        EXPECT_EQ(bytes.size(), 200 + 4 * 3 * 8 + 4 * s.frame_bytes + 4 + 4 * 4 + 2 * 4);
        // The magic is stored in this byte order; the corruption table checks that the reverse
        // spelling is refused.
        EXPECT_EQ(std::memcmp(bytes.data(), "KPLH", 4), 0);
        kx2::ZeriroraPackage out;
        Sink sink;
        ASSERT_TRUE(kx2::read_zerirora_package_streamed(path, s.pkg.identity, out, sink.fn(), &err)) << err;
        EXPECT_TRUE(out.identity == s.pkg.identity);
        EXPECT_EQ(out.vertex_count, 3u);
        EXPECT_EQ(out.float_atlas, float_atlas);
        EXPECT_EQ(out.verts, s.pkg.verts);
        EXPECT_EQ(out.birth_mask, s.pkg.birth_mask);
        EXPECT_EQ(out.frontality, s.pkg.frontality);
        EXPECT_EQ(out.reference_candidates, s.pkg.reference_candidates);
        EXPECT_EQ(sink.frames, s.frames);
        // The streamed reader gives the pixels to the sink alone and leaves the package's own
        // atlas empty.
        EXPECT_TRUE(out.atlas.empty());
    }
    EXPECT_TRUE(no_temporaries(temp_dir()));
}

TEST(ZeriroraPackage, NonStreamedFormsCarryTheAtlas) {
    const Sample s = make_sample();
    kx2::ZeriroraPackage pkg;
    pkg.identity = s.pkg.identity;
    pkg.vertex_count = s.pkg.vertex_count;
    pkg.verts = s.pkg.verts;
    pkg.birth_mask = s.pkg.birth_mask;
    pkg.frontality = s.pkg.frontality;
    pkg.reference_candidates = s.pkg.reference_candidates;
    for (const auto& f : s.frames) pkg.atlas.insert(pkg.atlas.end(), f.begin(), f.end());
    const std::string path = temp_dir() + "/whole.hlpkg";
    std::string err;
    ASSERT_TRUE(kx2::write_zerirora_package(path, pkg, &err)) << err;
    kx2::ZeriroraPackage out;
    ASSERT_TRUE(kx2::read_zerirora_package(path, pkg.identity, out, &err)) << err;
    EXPECT_EQ(out.atlas, pkg.atlas);
    // The atlas is now 49 bytes, which four frames cannot share equally, so the writer cannot
    // derive a frame size.
    pkg.atlas.push_back(0);
    EXPECT_FALSE(kx2::write_zerirora_package(path, pkg, &err));
    EXPECT_EQ(err, "atlas bytes are not frame-aligned");
}

TEST(ZeriroraPackage, ReaderCorruptionTable) {
    const Sample s = make_sample();
    const std::string good_path = temp_dir() + "/good.hlpkg";
    ASSERT_TRUE(write_sample(good_path, s));
    const auto good = read_bytes(good_path);
    // The section offsets for the default sample: vertices fill bytes 200 to 295, the atlas 296 to
    // 343, the mask starts at 344 and frontality at 348. They must follow any change to
    // make_sample's defaults or to the file layout.
    const size_t verts_end = 200 + 24 * 4;   // T x V x 8
    const size_t atlas_end = verts_end + 4 * 12;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* msg;
    };
    // Each edit works on a fresh copy of the good file, so a case contains just its own damage.
    auto with = [&](auto fn) { std::vector<uint8_t> b = good; fn(b); return b; };
    // Magic and version cases leave the checksum stale and still expect their own messages, so
    // those checks must come before the header checksum. Cases that edit dimensions or the aspect
    // call rehash_header to get past it. Huge counts must be refused as dimensions, not discovered
    // later as a short read. The NaN aspect passes the dimension check and fails the identity
    // comparison, because NaN never equals itself.
    std::vector<Case> cases = {
        {"empty", {}, "short header"},
        {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 199), "short header"},
        {"reading-order magic", with([](auto& b) { std::memcpy(b.data(), "HLPK", 4); }), "bad magic"},
        {"format version", with([](auto& b) { b[4] = 2; }), "format version mismatch"},
        {"producer version", with([](auto& b) { b[8] = 2; }), "producer code version changed"},
        {"header byte", with([](auto& b) { b[33] ^= 1; }), "header checksum failed"},
        {"float flag 2", with([](auto& b) { b[12] = 2; rehash_header(b); }), "invalid product dimensions"},
        {"huge vertex count", with([](auto& b) { uint32_t v = 0xFFFFFFFFu; std::memcpy(&b[56], &v, 4); rehash_header(b); }), "invalid product dimensions"},
        {"huge atlas side", with([](auto& b) { int32_t v = 0x7FFFFFFF; std::memcpy(&b[52], &v, 4); rehash_header(b); }), "invalid product dimensions"},
        {"R > T", with([](auto& b) { uint32_t v = 5; std::memcpy(&b[60], &v, 4); rehash_header(b); }), "invalid product dimensions"},
        {"NaN aspect", with([](auto& b) { double v = NAN; std::memcpy(&b[40], &v, 8); rehash_header(b); }), "identity mismatch"},
        {"cut in verts", std::vector<uint8_t>(good.begin(), good.begin() + 210), "short product read"},
        {"cut in atlas", std::vector<uint8_t>(good.begin(), good.begin() + verts_end + 5), "short product read"},
        {"cut in mask", std::vector<uint8_t>(good.begin(), good.begin() + atlas_end + 2), "short product read"},
        {"cut at end", std::vector<uint8_t>(good.begin(), good.end() - 1), "short product read"},
        {"trailing byte", with([](auto& b) { b.push_back(0); }), "trailing package data"},
        {"verts byte", with([](auto& b) { b[200] ^= 1; }), "verts checksum failed"},
        {"atlas byte", with([&](auto& b) { b[verts_end + 7] ^= 1; }), "atlas checksum failed"},
        {"mask byte", with([&](auto& b) { b[atlas_end] ^= 1; }), "birth-mask checksum failed"},
        {"frontality byte", with([&](auto& b) { b[atlas_end + 4 + 5] ^= 1; }), "frontality checksum failed"},
        {"reference byte", with([](auto& b) { b[b.size() - 1] ^= 1; }), "reference-candidates checksum failed"},
    };
    const std::string path = temp_dir() + "/bad.hlpkg";
    for (const auto& c : cases) {
        write_bytes(path, c.bytes);
        kx2::ZeriroraPackage out;
        // A marker the file does not contain (it stores 3). Finding it unchanged after the failure
        // shows that the reader did not publish a partly read package.
        out.vertex_count = 77;
        Sink sink;
        std::string err;
        EXPECT_FALSE(kx2::read_zerirora_package_streamed(path, s.pkg.identity, out, sink.fn(), &err)) << c.name;
        EXPECT_EQ(err, c.msg) << c.name;
        EXPECT_EQ(out.vertex_count, 77u) << c.name;
    }
    std::string err;
    kx2::ZeriroraPackage out;
    Sink sink;
    EXPECT_FALSE(kx2::read_zerirora_package_streamed(temp_dir() + "/none.hlpkg", s.pkg.identity, out, sink.fn(), &err));
    EXPECT_EQ(err, "no package file");
    EXPECT_FALSE(kx2::read_zerirora_package_streamed(good_path, s.pkg.identity, out, nullptr, &err));
    EXPECT_EQ(err, "missing streamed atlas sink");
    EXPECT_FALSE(kx2::read_zerirora_package_streamed(
        good_path, s.pkg.identity, out, [](int32_t, size_t) -> uint8_t* { throw std::bad_alloc(); }, &err));
    EXPECT_EQ(err, "streamed atlas sink rejected frame");
    // Any exception a sink raises is the reader's error result, not the caller's crash.
    EXPECT_FALSE(kx2::read_zerirora_package_streamed(
        good_path, s.pkg.identity, out, [](int32_t, size_t) -> uint8_t* { throw std::runtime_error("disk"); }, &err));
    EXPECT_EQ(err, "streamed atlas sink rejected frame");
    // The file is intact here; changing one expected field is enough to have it refused.
    kx2::PackageIdentity other = s.pkg.identity;
    other.footage_color = 2;
    EXPECT_FALSE(kx2::read_zerirora_package_streamed(good_path, other, out, sink.fn(), &err));
    EXPECT_EQ(err, "identity mismatch");
}

TEST(ZeriroraPackage, WriterRefusesBadShapesAndLeavesNoTemporary) {
    const std::string path = temp_dir() + "/w.hlpkg";
    struct Case {
        const char* name;
        // A plain function pointer suffices because the edits capture nothing. Each one is applied
        // to a new sample, so cases do not build on one another.
        void (*edit)(Sample&);
        const char* msg;
    };
    const Case cases[] = {
        {"R = T + 1", [](Sample& s) { s.pkg.reference_candidates.assign(5, 0); }, "package products do not match identity dimensions"},
        {"source hash 0", [](Sample& s) { s.pkg.identity.source_hash = 0; }, "package products do not match identity dimensions"},
        {"verts short", [](Sample& s) { s.pkg.verts.pop_back(); }, "package products do not match identity dimensions"},
        {"mask short", [](Sample& s) { s.pkg.birth_mask.pop_back(); }, "package products do not match identity dimensions"},
        {"zero frame bytes", [](Sample& s) { s.frame_bytes = 0; }, "invalid streamed atlas source"},
        {"frame bytes wrong", [](Sample& s) { s.frame_bytes = 11; }, "package products do not match identity dimensions"},
    };
    for (const auto& c : cases) {
        Sample s = make_sample();
        c.edit(s);
        std::string err;
        EXPECT_FALSE(write_sample(path, s, &err)) << c.name;
        EXPECT_EQ(err, c.msg) << c.name;
    }
    Sample s = make_sample();
    std::string err;
    // The source has data for each index except 2, so the failure arises while frames are being
    // fetched, not from the shape checks made on the package.
    EXPECT_FALSE(kx2::write_zerirora_package_streamed(
        path, s.pkg, s.frame_bytes, [&](int32_t f) -> const uint8_t* { return f == 2 ? nullptr : s.frames[0].data(); }, &err));
    EXPECT_EQ(err, "missing streamed atlas frame");
    EXPECT_FALSE(write_sample(temp_dir() + "/no/such/dir.hlpkg", s, &err));
    // The temporary's name ends in a part that varies, so the test only requires the message to
    // start with the known text; rfind with position 0 does that.
    EXPECT_EQ(err.rfind("cannot open " + temp_dir() + "/no/such/dir.hlpkg.tmp.", 0), 0u) << err;
    // This must run before the successful write below, which creates the file at the same path.
    // Until then no refused write may have left anything there.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_TRUE(no_temporaries(temp_dir()));

    // An identity with source hash 0 cannot be read either.
    ASSERT_TRUE(write_sample(path, s, &err)) << err;
    kx2::PackageIdentity zero = s.pkg.identity;
    zero.source_hash = 0;
    kx2::ZeriroraPackage out;
    Sink sink;
    EXPECT_FALSE(kx2::read_zerirora_package_streamed(path, zero, out, sink.fn(), &err));
    EXPECT_EQ(err, "identity mismatch");
}

TEST(ZeriroraPackage, HashesAndAuditFrames) {
    // No models gives 1, while a single zero hash makes the whole result 0, so a model that could
    // not be hashed is not hidden by the others. Otherwise the hashes are chained, each seeding
    // the next, which makes their order count.
    EXPECT_EQ(kx2::combine_zerirora_model_hashes({}), 1u);
    EXPECT_EQ(kx2::combine_zerirora_model_hashes({5, 0}), 0u);
    const uint64_t five = 5, six = 6;
    EXPECT_EQ(kx2::combine_zerirora_model_hashes({5, 6}),
              kx2::package_fnv1a(&six, 8, kx2::package_fnv1a(&five, 8)));
    // Frames are taken at a fixed stride from a starting phase: 7, 57 and 107 fit in 120 frames,
    // and 157 does not. With 30 frames only 7 is left. At stride 1 the phase 123 comes down to 0
    // and each frame is chosen.
    EXPECT_EQ(kx2::zerirora_audit_frames(120, 7, 50), (std::vector<int32_t>{7, 57, 107}));
    EXPECT_EQ(kx2::zerirora_audit_frames(30, 7, 50), (std::vector<int32_t>{7}));
    EXPECT_EQ(kx2::zerirora_audit_frames(10, 123, 1), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(kx2::zerirora_audit_frames(0, 1, 5).empty());
    EXPECT_EQ(kx2::package_fnv1a("a", 1), 0xAF63DC4C8601EC8Cull);
    // Hashing zero bytes returns the seed unchanged, which is what allows hashes to be chained.
    EXPECT_EQ(kx2::package_fnv1a("", 0, 42), 42u);

    EXPECT_EQ(kx2::package_hash_file(temp_dir() + "/missing"), 0u);
    const std::string empty = temp_dir() + "/empty";
    write_bytes(empty, {});
    // An empty file gives the FNV-1a starting value, so it can be told from a missing file, which
    // gives 0.
    EXPECT_EQ(kx2::package_hash_file(empty), 0xCBF29CE484222325ull);
    std::vector<uint8_t> big(200000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    write_bytes(empty, big);
    // Hashing the file must agree with hashing the same 200000 bytes in one call, however the file
    // is read.
    EXPECT_EQ(kx2::package_hash_file(empty), kx2::package_fnv1a(big.data(), big.size()));
}

TEST(ZeriroraPackage, IdentityFields) {
    const Sample s = make_sample();
    const kx2::PackageIdentity& id = s.pkg.identity;
    EXPECT_EQ(id.all640_hash, kx2::package_fnv1a(s.pkg.verts.data(), s.pkg.verts.size() * 4));
    // The hash covers the raw bytes of three 32-bit integers, so their order and width matter:
    // changing either would change the identity of existing packages.
    const int32_t settings[3] = {8, 512, 0};
    EXPECT_EQ(id.settings_hash, kx2::package_fnv1a(settings, 12));
    // The inputs carry only a frame count; the hash is taken over the indices 0 to 3 written out
    // as 32-bit integers.
    const int32_t frames[4] = {0, 1, 2, 3};
    EXPECT_EQ(id.frames_hash, kx2::package_fnv1a(frames, 16));
    EXPECT_TRUE(kx2::zerirora_package_identity_complete(id));
    kx2::ZeriroraIdentityInputs none;
    const kx2::PackageIdentity empty = kx2::make_zerirora_package_identity(none);
    EXPECT_EQ(empty.all640_hash, 0u);
    EXPECT_EQ(empty.frames_hash, 0u);
    EXPECT_FALSE(kx2::zerirora_package_identity_complete(empty));
    kx2::PackageIdentity nan = id;
    // An identity with a NaN aspect is unequal even to itself, so no package can match it.
    nan.pixel_aspect = NAN;
    EXPECT_FALSE(nan == nan);
}

}  // namespace
