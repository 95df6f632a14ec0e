/*
 * Writes and reads a package file: a 200-byte header, then vertices, atlas frames, birth mask,
 * frontality and reference candidates. The header carries the identity, a length and FNV-1a hash
 * per section, and a hash over its own earlier bytes. Writer and reader run the same shape check
 * on it. The streamed pair passes atlas frames through callbacks, and the plain pair wraps it
 * around one whole-atlas vector. The hashing helpers build the identity a reader must present.
 */
#include "zerirora/hlpkg.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace kx2 {
namespace {

bool fail(std::string* err, const std::string& msg) {
    if (err) *err = msg;
    return false;
}

template <typename T>
void put_at(uint8_t* h, size_t off, T v) {
    // Copying bytes lets a field sit at any offset without alignment concerns; values keep the
    // machine's byte order.
    std::memcpy(h + off, &v, sizeof v);
}

template <typename T>
T get_at(const uint8_t* h, size_t off) {
    T v;
    std::memcpy(&v, h + off, sizeof v);
    return v;
}

// The header as its fields; the bytes live only on disk.
struct DiskHeader {
    uint32_t magic = kPackageMagic;
    uint32_t format_version = kPackageFormatVersion;
    uint32_t producer_version = kPackageProducerVersion;
    uint32_t float_atlas = 0;
    PackageIdentity id;
    uint32_t vertex_count = 0;
    uint32_t ref_count = 0;
    uint64_t len[5] = {0, 0, 0, 0, 0};   // verts, atlas, birth mask, frontality, references
    uint64_t hash[5] = {0, 0, 0, 0, 0};
    uint64_t header_hash = 0;
};

// The fields fill the 200 bytes without a gap: the length and hash pairs take 16 bytes each from
// 112, so the last pair starts at 176 and header_hash follows at 192.
void encode(const DiskHeader& d, uint8_t* h) {
    std::memset(h, 0, kPackageHeaderBytes);
    put_at(h, 0, d.magic);
    put_at(h, 4, d.format_version);
    put_at(h, 8, d.producer_version);
    put_at(h, 12, d.float_atlas);
    put_at(h, 16, d.id.all640_hash);
    put_at(h, 24, d.id.first_frame);
    put_at(h, 28, d.id.frame_count);
    put_at(h, 32, d.id.plate_width);
    put_at(h, 36, d.id.plate_height);
    put_at(h, 40, d.id.pixel_aspect);
    put_at(h, 48, d.id.footage_color);
    put_at(h, 52, d.id.atlas_size);
    put_at(h, 56, d.vertex_count);
    put_at(h, 60, d.ref_count);
    put_at(h, 64, d.id.mesh_hash);
    put_at(h, 72, d.id.uv_layout_hash);
    put_at(h, 80, d.id.source_hash);
    put_at(h, 88, d.id.model_hash);
    put_at(h, 96, d.id.settings_hash);
    put_at(h, 104, d.id.frames_hash);
    for (int i = 0; i < 5; ++i) {
        put_at(h, 112 + 16 * i, d.len[i]);
        put_at(h, 120 + 16 * i, d.hash[i]);
    }
    put_at(h, 192, d.header_hash);
}

// Offsets and widths must mirror encode, or fields are read from the wrong bytes.
DiskHeader decode(const uint8_t* h) {
    DiskHeader d;
    d.magic = get_at<uint32_t>(h, 0);
    d.format_version = get_at<uint32_t>(h, 4);
    d.producer_version = get_at<uint32_t>(h, 8);
    d.float_atlas = get_at<uint32_t>(h, 12);
    d.id.all640_hash = get_at<uint64_t>(h, 16);
    d.id.first_frame = get_at<int32_t>(h, 24);
    d.id.frame_count = get_at<int32_t>(h, 28);
    d.id.plate_width = get_at<int32_t>(h, 32);
    d.id.plate_height = get_at<int32_t>(h, 36);
    d.id.pixel_aspect = get_at<double>(h, 40);
    d.id.footage_color = get_at<int32_t>(h, 48);
    d.id.atlas_size = get_at<int32_t>(h, 52);
    d.vertex_count = get_at<uint32_t>(h, 56);
    d.ref_count = get_at<uint32_t>(h, 60);
    d.id.mesh_hash = get_at<uint64_t>(h, 64);
    d.id.uv_layout_hash = get_at<uint64_t>(h, 72);
    d.id.source_hash = get_at<uint64_t>(h, 80);
    d.id.model_hash = get_at<uint64_t>(h, 88);
    d.id.settings_hash = get_at<uint64_t>(h, 96);
    d.id.frames_hash = get_at<uint64_t>(h, 104);
    for (int i = 0; i < 5; ++i) {
        d.len[i] = get_at<uint64_t>(h, 112 + 16 * i);
        d.hash[i] = get_at<uint64_t>(h, 120 + 16 * i);
    }
    d.header_hash = get_at<uint64_t>(h, 192);
    return d;
}

bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// Ties the section lengths to the dimensions, for the writer before it opens a file and for the
// reader before it allocates. With 2 frames, 3 vertices, atlas side 4 and float samples, the
// lengths must be 48, 384, 16, 8 and 4 per reference.
bool header_shapes_valid(const DiskHeader& d) {
    const PackageIdentity& id = d.id;
    if (id.frame_count <= 0 || id.plate_width <= 0 || id.plate_height <= 0 || id.atlas_size <= 0 ||
        d.vertex_count == 0)
        return false;
    if (d.ref_count > static_cast<uint32_t>(id.frame_count)) return false;
    if (!id.all640_hash || !id.mesh_hash || !id.uv_layout_hash || !id.source_hash || !id.model_hash ||
        !id.settings_hash || !id.frames_hash)
        return false;
    if (d.float_atlas > 1) return false;
    const uint64_t T = static_cast<uint64_t>(id.frame_count), V = d.vertex_count;
    const uint64_t S = static_cast<uint64_t>(id.atlas_size);
    uint64_t tv = 0, verts_len = 0, s2 = 0, atlas_len = 0;
    if (!mul_ok(T, V, tv) || tv >= (1ull << 61)) return false;
    verts_len = tv * 8;
    if (!mul_ok(S, S, s2) || !mul_ok(s2, 3, atlas_len) || !mul_ok(atlas_len, T, atlas_len) ||
        !mul_ok(atlas_len, d.float_atlas ? 4 : 1, atlas_len))
        return false;
    return d.len[0] == verts_len && d.len[1] == atlas_len && d.len[2] == s2 && d.len[3] == T * 4 &&
           d.len[4] == static_cast<uint64_t>(d.ref_count) * 4;
}

// Hashes the first 192 bytes, which leaves out header_hash itself, so its value at this moment
// does not matter.
uint64_t header_hash_of(const DiskHeader& d) {
    uint8_t h[kPackageHeaderBytes];
    encode(d, h);
    return package_fnv1a(h, 192);
}

// An empty section succeeds even with a null pointer; null with bytes to write is a failure.
bool write_all(FILE* f, const void* p, size_t n) {
    return n == 0 || (p && std::fwrite(p, 1, n, f) == n);
}

bool read_all(FILE* f, void* p, size_t n) {
    return n == 0 || std::fread(p, 1, n, f) == n;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Every field takes part, so a new one must be added here as well as in encode and decode. The
// double is compared exactly, and a NaN pixel aspect makes an identity unequal even to itself.
bool PackageIdentity::operator==(const PackageIdentity& o) const {
    return all640_hash == o.all640_hash && first_frame == o.first_frame && frame_count == o.frame_count &&
           plate_width == o.plate_width && plate_height == o.plate_height && pixel_aspect == o.pixel_aspect &&
           footage_color == o.footage_color && atlas_size == o.atlas_size && mesh_hash == o.mesh_hash &&
           uv_layout_hash == o.uv_layout_hash && source_hash == o.source_hash && model_hash == o.model_hash &&
           settings_hash == o.settings_hash && frames_hash == o.frames_hash;
}

// Passing an earlier result as start continues that hash, so a run of blocks gives the same value
// as one call over the joined bytes. Zero bytes return start unchanged.
uint64_t package_fnv1a(const void* bytes, size_t length, uint64_t start) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint64_t h = start;
    for (size_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// Returns 0 for a file that cannot be opened or read, and moves a genuine hash of 0 to 1 so the
// two stay distinct.
uint64_t package_hash_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::vector<uint8_t> block(64 * 1024);
    uint64_t h = kFnv64Basis;
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), f);
        h = package_fnv1a(block.data(), n, h);
        // A short read means end of file or an error; ferror tells them apart and has to run
        // before fclose.
        if (n < block.size()) break;
    }
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return 0;
    return h == 0 ? 1 : h;
}

// The order of the hashes matters, because each is fed into the running value. One zero makes the
// whole result 0, carrying a failed file hash through, while an empty list gives 1.
uint64_t combine_zerirora_model_hashes(const std::vector<uint64_t>& hashes) {
    if (hashes.empty()) return 1;
    uint64_t h = kFnv64Basis;
    for (uint64_t v : hashes) {
        if (v == 0) return 0;
        h = package_fnv1a(&v, 8, h);
    }
    return h == 0 ? 1 : h;
}

PackageIdentity make_zerirora_package_identity(const ZeriroraIdentityInputs& in) {
    PackageIdentity id;
    // The count is in floats, hence the times 4; missing vertices give 0, which
    // zerirora_package_identity_complete rejects.
    id.all640_hash = (in.all640 && in.all640_count) ? package_fnv1a(in.all640, in.all640_count * 4) : 0;
    id.first_frame = in.first_frame;
    id.frame_count = in.frame_count;
    id.plate_width = in.plate_width;
    id.plate_height = in.plate_height;
    id.pixel_aspect = in.pixel_aspect;
    id.footage_color = in.footage_color;
    id.atlas_size = in.atlas_size;
    id.mesh_hash = in.mesh_hash;
    id.uv_layout_hash = in.uv_layout_hash;
    id.source_hash = in.source_hash;
    id.model_hash = in.model_hash;
    const int32_t settings[3] = {in.birth_grid, in.source_resolution, in.float_atlas ? 1 : 0};
    id.settings_hash = package_fnv1a(settings, sizeof settings);
    id.frames_hash = 0;
    if (in.frame_count > 0) {
        uint64_t h = kFnv64Basis;
        for (int64_t i = 0; i < in.frame_count; ++i) {
            // The sum is made in 64 bits because first_frame + i could overflow int32. First frame
            // 10 with count 3 hashes 10, 11 and 12.
            const int32_t f = static_cast<int32_t>(static_cast<int64_t>(in.first_frame) + i);
            h = package_fnv1a(&f, 4, h);
        }
        id.frames_hash = h;
    }
    return id;
}

bool zerirora_package_identity_complete(const PackageIdentity& id) {
    return id.frame_count >= 1 && id.plate_width >= 1 && id.plate_height >= 1 && id.atlas_size >= 1 &&
           id.all640_hash && id.mesh_hash && id.uv_layout_hash && id.source_hash && id.model_hash &&
           id.settings_hash && id.frames_hash;
}

// Picks every g-th frame from a seed-dependent start: n 10, seed 7, stride 4 gives start 3 and
// frames 3 and 7. A stride below 2 takes every frame.
std::vector<int32_t> zerirora_audit_frames(int32_t n, uint64_t seed, int32_t stride) {
    std::vector<int32_t> out;
    if (n <= 0) return out;
    const int32_t g = stride >= 2 ? stride : 1;
    // The remainder by the smaller of g and n keeps start below n, so at least one frame comes
    // out: n 3, seed 5, stride 8 gives frame 2.
    const int32_t start = static_cast<int32_t>(seed % static_cast<uint64_t>(g < n ? g : n));
    for (int64_t i = start; i < n; i += g) out.push_back(static_cast<int32_t>(i));
    return out;
}

// Calls source twice for each frame, first to hash and then to write, because the atlas hash
// belongs in the header at the front. Both calls must give the same bytes, or the reader's
// checksum fails; pkg.atlas is not used.
bool write_zerirora_package_streamed(const std::string& path, const ZeriroraPackage& pkg, size_t frame_bytes,
                                     const PackageFrameSource& source, std::string* err) {
    DiskHeader d;
    d.float_atlas = pkg.float_atlas ? 1 : 0;
    d.id = pkg.identity;
    d.vertex_count = pkg.vertex_count;
    d.ref_count = static_cast<uint32_t>(pkg.reference_candidates.size());
    // Saturates instead of letting the cast wrap to a small count; header_shapes_valid then
    // refuses it, since frame_count cannot reach that far.
    if (pkg.reference_candidates.size() > UINT32_MAX) d.ref_count = UINT32_MAX;
    d.len[0] = pkg.verts.size() * 4ull;
    d.hash[0] = package_fnv1a(pkg.verts.data(), pkg.verts.size() * 4);

    const int32_t T = pkg.identity.frame_count;
    uint64_t atlas_len = 0;
    if (frame_bytes == 0 || !source || T <= 0 || !mul_ok(frame_bytes, static_cast<uint64_t>(T), atlas_len))
        return fail(err, "invalid streamed atlas source");
    uint64_t ah = kFnv64Basis;
    for (int32_t f = 0; f < T; ++f) {
        const uint8_t* p = source(f);
        if (!p) return fail(err, "missing streamed atlas frame");
        ah = package_fnv1a(p, frame_bytes, ah);
    }
    d.len[1] = atlas_len;
    d.hash[1] = ah;
    d.len[2] = pkg.birth_mask.size();
    d.hash[2] = package_fnv1a(pkg.birth_mask.data(), pkg.birth_mask.size());
    d.len[3] = pkg.frontality.size() * 4ull;
    d.hash[3] = package_fnv1a(pkg.frontality.data(), pkg.frontality.size() * 4);
    d.len[4] = pkg.reference_candidates.size() * 4ull;
    d.hash[4] = package_fnv1a(pkg.reference_candidates.data(), pkg.reference_candidates.size() * 4);
    d.header_hash = header_hash_of(d);
    // Checked before the temporary file exists, so a mismatch leaves the disk untouched.
    if (!header_shapes_valid(d)) return fail(err, "package products do not match identity dimensions");

    // Clock ticks and thread hash make it unlikely that concurrent writers of one path share a
    // temporary name. The name extends path itself, so the file lies in the folder it is later
    // renamed in.
    const auto ticks = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto thread_hash = static_cast<unsigned long long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp.%llx.%llx", ticks, thread_hash);
    const std::string tmp = path + suffix;
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return fail(err, "cannot open " + tmp);

    uint8_t head[kPackageHeaderBytes];
    encode(d, head);
    bool ok = write_all(f, head, sizeof head) && write_all(f, pkg.verts.data(), pkg.verts.size() * 4);
    for (int32_t fr = 0; ok && fr < T; ++fr) ok = write_all(f, source(fr), frame_bytes);
    ok = ok && write_all(f, pkg.birth_mask.data(), pkg.birth_mask.size()) &&
         write_all(f, pkg.frontality.data(), pkg.frontality.size() * 4) &&
         write_all(f, pkg.reference_candidates.data(), pkg.reference_candidates.size() * 4);
    // fflush hands stdio's buffer to the system before fsync pushes it to storage; both come
    // before the rename, so the final name is not given to data still in memory.
    ok = ok && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
        std::remove(tmp.c_str());
        return fail(err, "short write to " + tmp);
    }
    // Replaces an existing package in one step, so a reader opening path gets either the old file
    // or the new one.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return fail(err, "rename failed: " + path);
    }
    // Syncing the folder makes the rename itself durable; the package is already in place, so a
    // failure here does not change the result.
    const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Fills out only after the last checksum passes. The sink's buffers, though, receive frames before
// the atlas hash is known, so the caller must discard them when this returns false.
bool read_zerirora_package_streamed(const std::string& path, const PackageIdentity& expected,
                                    ZeriroraPackage& out, const PackageFrameSink& sink, std::string* err) {
    if (!sink) return fail(err, "missing streamed atlas sink");
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(err, "no package file");
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};

    uint8_t head[kPackageHeaderBytes];
    if (!read_all(f, head, sizeof head)) return fail(err, "short header");
    const DiskHeader d = decode(head);
    if (d.magic != kPackageMagic) return fail(err, "bad magic");
    if (d.format_version != kPackageFormatVersion) return fail(err, "format version mismatch");
    if (d.producer_version != kPackageProducerVersion) return fail(err, "producer code version changed");
    if (package_fnv1a(head, 192) != d.header_hash) return fail(err, "header checksum failed");
    // From here the frame count is above zero and the lengths agree with it, which the division
    // for frame_bytes relies on.
    if (!header_shapes_valid(d)) return fail(err, "invalid product dimensions");
    if (!(d.id == expected)) return fail(err, "identity mismatch");

    // The sections must fit in what the file holds before anything is
    // allocated for them.
    uint64_t need = 0;
    bool fits = true;
    for (uint64_t l : d.len) fits = fits && !__builtin_add_overflow(need, l, &need);
    long pos = std::ftell(f);
    long end = -1;
    if (pos >= 0 && std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
    if (end < 0 || std::fseek(f, pos, SEEK_SET) != 0) return fail(err, "short product read");
    // Bytes after the header. More than needed passes here and is caught by the end-of-file test
    // after the last section.
    const uint64_t avail = static_cast<uint64_t>(end - pos);
    if (!fits || need > avail) return fail(err, "short product read");
    for (uint64_t l : d.len)
        if (l > SIZE_MAX) return fail(err, "package size exceeds address space");

    ZeriroraPackage pkg;
    pkg.identity = d.id;
    pkg.vertex_count = d.vertex_count;
    pkg.float_atlas = d.float_atlas != 0;
    try {
        pkg.verts.resize(static_cast<size_t>(d.len[0] / 4));
        pkg.birth_mask.resize(static_cast<size_t>(d.len[2]));
        pkg.frontality.resize(static_cast<size_t>(d.len[3] / 4));
        pkg.reference_candidates.resize(static_cast<size_t>(d.len[4] / 4));
    } catch (const std::bad_alloc&) {
        return fail(err, "package allocation failed");
    } catch (const std::length_error&) {
        return fail(err, "package size exceeds address space");
    }

    if (!read_all(f, pkg.verts.data(), static_cast<size_t>(d.len[0]))) return fail(err, "short product read");
    const int32_t T = d.id.frame_count;
    // Divides without remainder, as header_shapes_valid required a per-frame size times T: side 4
    // with byte samples gives 48 per frame.
    const size_t frame_bytes = static_cast<size_t>(d.len[1] / static_cast<uint64_t>(T));
    uint64_t ah = kFnv64Basis;
    for (int32_t fr = 0; fr < T; ++fr) {
        uint8_t* dst = nullptr;
        try {
            // The sink is asked for room before each frame, in rising order; the buffer must hold
            // frame_bytes and stay valid until it is filled and hashed.
            dst = sink(fr, frame_bytes);
        } catch (const std::bad_alloc&) {
            dst = nullptr;
        } catch (const std::length_error&) {
            dst = nullptr;
        } catch (const std::exception&) {  // whatever else a caller's sink throws
            dst = nullptr;
        }
        if (!dst) return fail(err, "streamed atlas sink rejected frame");
        if (!read_all(f, dst, frame_bytes)) return fail(err, "short product read");
        ah = package_fnv1a(dst, frame_bytes, ah);
    }
    if (!read_all(f, pkg.birth_mask.data(), pkg.birth_mask.size()) ||
        !read_all(f, pkg.frontality.data(), pkg.frontality.size() * 4) ||
        !read_all(f, pkg.reference_candidates.data(), pkg.reference_candidates.size() * 4))
        return fail(err, "short product read");
    if (std::fgetc(f) != EOF) return fail(err, "trailing package data");

    if (package_fnv1a(pkg.verts.data(), pkg.verts.size() * 4) != d.hash[0]) return fail(err, "verts checksum failed");
    if (ah != d.hash[1]) return fail(err, "atlas checksum failed");
    if (package_fnv1a(pkg.birth_mask.data(), pkg.birth_mask.size()) != d.hash[2])
        return fail(err, "birth-mask checksum failed");
    if (package_fnv1a(pkg.frontality.data(), pkg.frontality.size() * 4) != d.hash[3])
        return fail(err, "frontality checksum failed");
    if (package_fnv1a(pkg.reference_candidates.data(), pkg.reference_candidates.size() * 4) != d.hash[4])
        return fail(err, "reference-candidates checksum failed");
    out = std::move(pkg);
    return true;
}

bool write_zerirora_package(const std::string& path, const ZeriroraPackage& pkg, std::string* err) {
    const int32_t T = pkg.identity.frame_count;
    // 100 atlas bytes for 3 frames are refused. An empty atlas passes with frame_bytes 0, which
    // the streamed writer then refuses.
    if (T <= 0 || pkg.atlas.size() % static_cast<size_t>(T) != 0)
        return fail(err, "atlas bytes are not frame-aligned");
    const size_t frame_bytes = pkg.atlas.size() / static_cast<size_t>(T);
    return write_zerirora_package_streamed(
        path, pkg, frame_bytes,
        [&](int32_t f) -> const uint8_t* { return pkg.atlas.data() + static_cast<size_t>(f) * frame_bytes; }, err);
}

bool read_zerirora_package(const std::string& path, const PackageIdentity& expected, ZeriroraPackage& out,
                           std::string* err) {
    std::vector<uint8_t> atlas;
    size_t fixed = 0;
    auto sink = [&](int32_t f, size_t bytes) -> uint8_t* {
        // The frame size is first known at frame 0, so the whole atlas is allocated then.
        // expected.frame_count equals the file's count, because the identity is compared before
        // the sink is called.
        if (f == 0) {
            uint64_t total = 0;
            if (expected.frame_count < 1 || !mul_ok(bytes, static_cast<uint64_t>(expected.frame_count), total) ||
                total > SIZE_MAX)
                return nullptr;
            fixed = bytes;
            // A bad_alloc thrown here is caught by the streamed reader and becomes a rejected
            // frame.
            atlas.resize(static_cast<size_t>(total));
        } else if (bytes != fixed) {
            return nullptr;
        }
        if (static_cast<uint64_t>(f + 1) * fixed > atlas.size()) return nullptr;
        return atlas.data() + static_cast<size_t>(f) * fixed;
    };
    ZeriroraPackage pkg;
    // Reading into a local package keeps out unchanged when the read fails.
    if (!read_zerirora_package_streamed(path, expected, pkg, sink, err)) return false;
    pkg.atlas = std::move(atlas);
    out = std::move(pkg);
    return true;
}

}  // namespace kx2
