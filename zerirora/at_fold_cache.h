// The finished result of a Zerirora fold: what render needs to rebuild the
// per-frame vertex offsets, plus the tracker payload the dense track set can
// be rebuilt from. One binary layout ("ATFD", version 6) serves both the
// record embedded in the project and the .atfold file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace at {

struct Tracks;

constexpr uint32_t kFoldCacheMagic = 0x44465441u;  // bytes "ATFD"
constexpr uint32_t kFoldCacheVersion = 6;
constexpr int32_t kFoldCacheMaxVerts = 10000000;
constexpr int64_t kFoldCacheMaxFrameTracks = 100000000;
constexpr uint32_t kFoldCacheMaxSide = 16384;
constexpr uint32_t kFoldCacheMaxSubdiv = 8;

struct FoldCache {
    int32_t frames = 0;  // T
    int32_t tracks = 0;  // N
    int32_t verts = 0;   // V
    double t0 = 0.0;     // seconds of the fold's first frame
    std::vector<int32_t> anchor;    // N
    std::vector<float> residual;    // 2TN, frame-major, NaN where absent
    std::vector<uint8_t> region;    // V
    float gain = 1.0f;
    uint32_t subdiv = 0;
    int32_t atlas_side = 0;         // S
    std::vector<float> birth;       // 2N
    std::vector<float> offset;      // 2TN
    std::vector<uint8_t> atlas_mask;  // S*S, may be empty
    std::vector<uint8_t> vis;       // TN
    bool valid = false;
};

// Embedded form; the output is cleared first and stays empty on failure.
bool SerializeFoldCache(const FoldCache& cache, std::vector<uint8_t>& out, std::string* err = nullptr);
// Embedded form: version 6 only, exact length.
bool DeserializeFoldCache(FoldCache& cache, const uint8_t* data, size_t size, std::string* err = nullptr);
// .atfold file: written through path + ".tmp" and renamed.
bool SaveFoldCache(const FoldCache& cache, const std::string& path, std::string* err = nullptr);
// .atfold file, versions 1 to 6; bytes after the last field are ignored.
bool LoadFoldCache(FoldCache& cache, const std::string& path, std::string* err = nullptr);
// Rebuilds the dense track set from the cache's tracker payload.
bool TracksFromFoldCache(const FoldCache& cache, Tracks& tracks, std::string* err = nullptr);

// The 16-byte value of `zerirora_state`, which guards the bytes of
// `zerirora_cache`.
struct ZeriroraStateArb {
    uint32_t tag = 0;
    uint32_t version = 0;
    uint32_t byte_count = 0;
    uint32_t hash = 0;
};
constexpr uint32_t kZeriroraStateTag = 0x484C5354u;  // 'HLST'
constexpr uint32_t kZeriroraStateVersion = 1;

uint32_t Fnv1a32(const uint8_t* data, size_t size);
ZeriroraStateArb MakeZeriroraState(const std::vector<uint8_t>& cache_bytes);
// Tag, version, non-zero byte count equal to the bytes' length and matching hash.
bool ZeriroraStateMatches(const ZeriroraStateArb& state, const uint8_t* data, size_t size);
// 16 little-endian bytes and back; the parser fails on any other length.
void EncodeZeriroraState(const ZeriroraStateArb& state, uint8_t out[16]);
bool DecodeZeriroraState(const uint8_t* data, size_t size, ZeriroraStateArb& state);

}  // namespace at
