/*
 * Packs a fold cache into one byte layout and unpacks it from memory or a file, rebuilds the dense
 * track set from it, and computes the small state record that tells whether packed bytes still
 * match. Writing goes through SerializeFoldCache; the file writer only puts its bytes on disk. The
 * two readers parse the header themselves, then share read_body and payload_sane, and set valid
 * last. The layout stores no array lengths, they follow from the counts, so writer and readers
 * must keep the same field order.
 */
#include "zerirora/at_fold_cache.h"

#include "zerirora/at_track_file.h"
#include "zerirora/at_tracks.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace at {
namespace {

void set_err(std::string* err, const std::string& msg) {
    if (err) *err = msg;
}

// Appends the raw bytes of one value in host order, so the little-endian layout holds on a
// little-endian machine. Fields go out one at a time, which keeps struct padding out of the
// record.
template <typename T>
void put(std::vector<uint8_t>& out, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof(T));
}

// Writes exactly `expect` elements whatever the vector holds, because the reader derives the
// length from the counts alone. A vector of another size is replaced as a whole by `fill`: with T
// = 2 and N = 3, an empty vis becomes six bytes of 1.
template <typename T>
void put_array(std::vector<uint8_t>& out, const std::vector<T>& v, size_t expect, T fill) {
    if (v.size() == expect) {
        const auto* p = reinterpret_cast<const uint8_t*>(v.data());
        out.insert(out.end(), p, p + expect * sizeof(T));
    } else {
        const size_t at = out.size();
        out.resize(at + expect * sizeof(T));
        for (size_t i = 0; i < expect; ++i) std::memcpy(out.data() + at + i * sizeof(T), &fill, sizeof(T));
    }
}

// Demands only the arrays without a usable filler; the tracker payload is left to put_array. This
// runs before counts_ok, so the products are 64-bit: 2 * T * N stays below 2^63 for positive
// 32-bit counts.
bool writable(const FoldCache& c) {
    if (!c.valid || c.frames <= 0 || c.tracks <= 0 || c.verts <= 0) return false;
    const uint64_t T = static_cast<uint64_t>(c.frames), N = static_cast<uint64_t>(c.tracks);
    return c.anchor.size() == N && c.residual.size() == 2 * T * N &&
           c.region.size() == static_cast<uint64_t>(c.verts);
}

// Sequential little-endian reader over either a memory block or a file; every
// array read is checked against what is left before anything is allocated.
struct Reader {
    const uint8_t* p = nullptr;
    FILE* f = nullptr;
    uint64_t left = 0;

    bool raw(void* dst, size_t n) {
        if (n > left) return false;
        if (n == 0) return true;
        if (f) {
            if (std::fread(dst, 1, n, f) != n) return false;
        } else {
            std::memcpy(dst, p, n);
            p += n;
        }
        left -= n;
        return true;
    }
    template <typename T>
    bool get(T& v) { return raw(&v, sizeof(T)); }
    template <typename T>
    bool array(std::vector<T>& v, uint64_t count) {
        // Divides instead of multiplying, so a huge count cannot wrap past the test. With 10 bytes
        // left, at most two 4-byte elements are accepted.
        if (count > left / sizeof(T)) return false;
        try {
            v.resize(static_cast<size_t>(count));
        } catch (const std::exception&) {  // bad_alloc, length_error
            return false;
        }
        return raw(v.data(), static_cast<size_t>(count) * sizeof(T));
    }
};

// Reads the fields after the common header (and t0), by version.
bool read_body(Reader& r, FoldCache& c, uint32_t version) {
    const uint64_t T = static_cast<uint64_t>(c.frames), N = static_cast<uint64_t>(c.tracks);
    if (!r.array(c.anchor, N) || !r.array(c.residual, 2 * T * N) ||
        !r.array(c.region, static_cast<uint64_t>(c.verts)))
        return false;
    // Present from version 3, yet stored ahead of the version 2 fields; older files keep the
    // default 0.
    if (version >= 3 && !r.get(c.subdiv)) return false;
    if (version >= 2) {
        if (!r.get(c.atlas_side)) return false;
        // The unsigned cast turns a negative side into a value above the limit, so one comparison
        // covers both ends. It also bounds the s * s below: 16384 squared is 268435456 bytes.
        if (static_cast<uint32_t>(c.atlas_side) > kFoldCacheMaxSide || c.subdiv > kFoldCacheMaxSubdiv)
            return false;
        if (!r.array(c.birth, 2 * N) || !r.array(c.offset, 2 * T * N)) return false;
    }
    if (version >= 4 && c.atlas_side >= 1) {
        const uint64_t s = static_cast<uint64_t>(c.atlas_side);
        if (!r.array(c.atlas_mask, s * s)) return false;
    }
    // Before version 5 vis stays empty, and TracksFromFoldCache then refuses the cache although
    // its residuals load.
    if (version >= 5 && !r.array(c.vis, T * N)) return false;
    return true;
}

// Widens before multiplying: 50000 frames by 50000 tracks is 2500000000, which does not fit 32
// bits. Since T is at least 1, the product limit also bounds N alone.
bool counts_ok(int32_t T, int32_t N, int32_t V) {
    return T >= 1 && N >= 1 && V >= 1 && V <= kFoldCacheMaxVerts &&
           static_cast<int64_t>(T) * N <= kFoldCacheMaxFrameTracks;
}

// Anchors index vertices and the gain scales every offset: a cache that
// breaks either would misdirect render, so it is refused as a whole.
bool payload_sane(const FoldCache& c, std::string* err) {
    for (int32_t a : c.anchor) {
        if (a < 0 || a >= c.verts) {
            set_err(err, "fold cache anchor out of range");
            return false;
        }
    }
    if (!std::isfinite(c.gain)) {
        set_err(err, "fold cache gain is not finite");
        return false;
    }
    return true;
}

}  // namespace

bool SerializeFoldCache(const FoldCache& c, std::vector<uint8_t>& out, std::string* err) {
    out.clear();
    if (!writable(c)) {
        set_err(err, "invalid fold cache");
        return false;
    }
    // What the reader would refuse is never written: render would drop the
    // record and the user would lose the fold without a word.
    if (!counts_ok(c.frames, c.tracks, c.verts)) {
        set_err(err, "fold cache too large to embed");
        return false;
    }
    if (!std::isfinite(c.t0)) {
        set_err(err, "fold cache start time is not finite");
        return false;
    }
    if (static_cast<uint32_t>(c.atlas_side) > kFoldCacheMaxSide || c.subdiv > kFoldCacheMaxSubdiv) {
        set_err(err, "fold cache atlas side or subdivision out of range");
        return false;
    }
    if (!payload_sane(c, err)) return false;
    const size_t T = static_cast<size_t>(c.frames), N = static_cast<size_t>(c.tracks);
    const size_t S = c.atlas_side > 0 ? static_cast<size_t>(c.atlas_side) : 0;
    try {
        // 40 is the fixed part: six 4-byte fields, the 8-byte t0, then subdiv and atlas_side. 12
        // per track is anchor (4) plus birth (8); 17 per frame and track is residual (8), offset
        // (8) and vis (1).
        out.reserve(40 + 12 * N + 17 * T * N + static_cast<size_t>(c.verts) + S * S);
        put(out, kFoldCacheMagic);
        put(out, kFoldCacheVersion);
        put(out, c.frames);
        put(out, c.tracks);
        put(out, c.verts);
        put(out, c.gain);
        put(out, c.t0);
        put_array<int32_t>(out, c.anchor, N, 0);
        put_array<float>(out, c.residual, 2 * T * N, 0.0f);
        put_array<uint8_t>(out, c.region, static_cast<size_t>(c.verts), 0);
        put(out, c.subdiv);
        put(out, c.atlas_side);
        put_array<float>(out, c.birth, 2 * N, 0.0f);
        put_array<float>(out, c.offset, 2 * T * N, 0.0f);
        // Side 0 writes no bytes here, just as read_body skips the mask below side 1. Otherwise a
        // missing mask becomes all ones, 16 bytes for side 4.
        put_array<uint8_t>(out, c.atlas_mask, S * S, 1);
        put_array<uint8_t>(out, c.vis, T * N, 1);
    } catch (const std::exception&) {  // bad_alloc, length_error
        out.clear();
        set_err(err, "invalid fold cache");
        return false;
    }
    return true;
}

bool DeserializeFoldCache(FoldCache& c, const uint8_t* data, size_t size, std::string* err) {
    c = FoldCache{};
    Reader r;
    r.p = data;
    r.left = data ? size : 0;
    uint32_t magic = 0, version = 0;
    // 32 bytes is the header: six 4-byte fields and t0. The counts are judged before read_body
    // sizes any array by them.
    if (!data || size < 32 || !r.get(magic) || !r.get(version) || !r.get(c.frames) ||
        !r.get(c.tracks) || !r.get(c.verts) || !r.get(c.gain) || !r.get(c.t0) ||
        magic != kFoldCacheMagic || version != kFoldCacheVersion ||
        !counts_ok(c.frames, c.tracks, c.verts) || !std::isfinite(c.t0)) {
        c = FoldCache{};
        set_err(err, "invalid embedded fold cache");
        return false;
    }
    if (!read_body(r, c, version) || r.left != 0) {
        c = FoldCache{};
        set_err(err, "truncated embedded fold cache");
        return false;
    }
    if (!payload_sane(c, err)) {
        c = FoldCache{};
        return false;
    }
    c.valid = true;
    return true;
}

bool SaveFoldCache(const FoldCache& c, const std::string& path, std::string* err) {
    std::vector<uint8_t> bytes;
    if (!SerializeFoldCache(c, bytes, err)) return false;
    // The target path is not opened for writing here, so a failed write costs only the temporary
    // file.
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        set_err(err, "cannot write " + path);
        return false;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fclose(f);
        std::remove(tmp.c_str());
        set_err(err, "write failed: " + path);
        return false;
    }
    return commit_temp_file(f, tmp, path, err);
}

bool TracksFromFoldCache(const FoldCache& c, Tracks& t, std::string* err) {
    clear_tracks(t);
    const uint64_t T = c.frames > 0 ? static_cast<uint64_t>(c.frames) : 0;
    const uint64_t N = c.tracks > 0 ? static_cast<uint64_t>(c.tracks) : 0;
    if (T == 0 || N == 0 || !c.valid || c.atlas_side <= 1 || c.birth.size() != 2 * N ||
        c.offset.size() != 2 * T * N || c.vis.size() != T * N) {
        set_err(err, "fold cache has no complete tracker payload");
        return false;
    }
    try {
        t.birth = c.birth;
        t.vis = c.vis;
        t.pos.resize(2 * T * N);
    } catch (const std::exception&) {  // bad_alloc, length_error
        clear_tracks(t);
        set_err(err, "fold cache has no complete tracker payload");
        return false;
    }
    for (uint64_t f = 0; f < T; ++f) {
        for (uint64_t j = 0; j < N; ++j) {
            // Frame-major pairs: with N = 3, frame 2 and track 1 give k = 14. birth is per track
            // and each offset is relative to it: birth 10 and offset 1.5 give position 11.5.
            const uint64_t k = 2 * (f * N + j);
            t.pos[k] = c.birth[2 * j] + c.offset[k];
            t.pos[k + 1] = c.birth[2 * j + 1] + c.offset[k + 1];
        }
    }
    t.frames = c.frames;
    t.tracks = c.tracks;
    t.atlas_side = c.atlas_side;
    t.loaded = true;
    return true;
}

bool LoadFoldCache(FoldCache& c, const std::string& path, std::string* err) {
    c = FoldCache{};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        set_err(err, "no fold cache at " + path);
        return false;
    }
    Reader r;
    r.f = f;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    // An unmeasurable file counts as empty: left = 0 makes the first read fail, and the caller
    // gets "not a fold cache".
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) size = 0;
    r.left = static_cast<uint64_t>(size);

    uint32_t magic = 0, version = 0;
    if (!r.get(magic) || !r.get(version) || !r.get(c.frames) || !r.get(c.tracks) ||
        !r.get(c.verts) || !r.get(c.gain) || magic != kFoldCacheMagic || version < 1 ||
        version > kFoldCacheVersion || !counts_ok(c.frames, c.tracks, c.verts)) {
        std::fclose(f);
        c.valid = false;
        set_err(err, "not a fold cache: " + path);
        return false;
    }
    // t0 exists from version 6; for older files it stays 0.0 and the body starts right after gain,
    // at byte 24.
    if (version >= 6 && (!r.get(c.t0) || !std::isfinite(c.t0))) {
        std::fclose(f);
        c = FoldCache{};
        set_err(err, "invalid fold cache timeline");
        return false;
    }
    const bool body = read_body(r, c, version);
    std::fclose(f);
    if (!body) {
        c = FoldCache{};
        set_err(err, "truncated fold cache");
        return false;
    }
    if (!payload_sane(c, err)) {
        c = FoldCache{};
        return false;
    }
    c.valid = true;
    return true;
}

// Standard FNV-1a: xor before multiply, with wrap-around modulo 2^32. Zero bytes yield the
// starting value and data is not touched.
uint32_t Fnv1a32(const uint8_t* data, size_t size) {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 16777619u;
    }
    return h;
}

ZeriroraStateArb MakeZeriroraState(const std::vector<uint8_t>& bytes) {
    ZeriroraStateArb s;
    s.tag = kZeriroraStateTag;
    s.version = kZeriroraStateVersion;
    s.byte_count = static_cast<uint32_t>(bytes.size());
    s.hash = Fnv1a32(bytes.data(), bytes.size());
    return s;
}

// Compares lengths before hashing, so a size mismatch costs no pass over the data. The comparison
// is 64-bit: a buffer exactly 4 GiB longer than byte_count does not match.
bool ZeriroraStateMatches(const ZeriroraStateArb& s, const uint8_t* data, size_t size) {
    if (s.tag != kZeriroraStateTag || s.version != kZeriroraStateVersion) return false;
    if (s.byte_count == 0 || !data || static_cast<uint64_t>(s.byte_count) != size) return false;
    return Fnv1a32(data, size) == s.hash;
}

void EncodeZeriroraState(const ZeriroraStateArb& s, uint8_t out[16]) {
    std::memcpy(out + 0, &s.tag, 4);
    std::memcpy(out + 4, &s.version, 4);
    std::memcpy(out + 8, &s.byte_count, 4);
    std::memcpy(out + 12, &s.hash, 4);
}

// Checks the length only; tag and version are judged by ZeriroraStateMatches. `s` is reset first,
// so on failure it holds zeros.
bool DecodeZeriroraState(const uint8_t* data, size_t size, ZeriroraStateArb& s) {
    s = ZeriroraStateArb{};
    if (!data || size != 16) return false;
    std::memcpy(&s.tag, data + 0, 4);
    std::memcpy(&s.version, data + 4, 4);
    std::memcpy(&s.byte_count, data + 8, 4);
    std::memcpy(&s.hash, data + 12, 4);
    return true;
}

}  // namespace at
