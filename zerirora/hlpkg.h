// The Zerirora input package (.hlpkg): the expensive inputs of one Zerirora
// build (baked 640-space vertices, unwrapped atlas frames, birth mask,
// frontality, reference candidates) keyed by an identity that fingerprints
// everything they depend on. Atlas frames are streamed one at a time so no
// package ever holds the whole atlas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx2 {

constexpr uint64_t kFnv64Basis = 0xCBF29CE484222325ull;
constexpr uint32_t kPackageMagic = 0x484C504Bu;  // 'HLPK': bytes 4B 50 4C 48 on disk
constexpr uint32_t kPackageFormatVersion = 3;
constexpr uint32_t kPackageProducerVersion = 1;
constexpr size_t kPackageHeaderBytes = 200;

struct PackageIdentity {
    uint64_t all640_hash = 0;
    int32_t first_frame = 0;
    int32_t frame_count = 0;
    int32_t plate_width = 0;
    int32_t plate_height = 0;
    double pixel_aspect = 1.0;
    int32_t footage_color = 0;
    int32_t atlas_size = 0;
    uint64_t mesh_hash = 0;
    uint64_t uv_layout_hash = 0;
    uint64_t source_hash = 0;
    uint64_t model_hash = 0;
    uint64_t settings_hash = 0;
    uint64_t frames_hash = 0;

    bool operator==(const PackageIdentity& o) const;
    bool operator!=(const PackageIdentity& o) const { return !(*this == o); }
};

struct ZeriroraIdentityInputs {
    const float* all640 = nullptr;
    size_t all640_count = 0;
    int32_t first_frame = 0;
    int32_t frame_count = 0;
    int32_t plate_width = 0;
    int32_t plate_height = 0;
    double pixel_aspect = 1.0;
    int32_t footage_color = 0;
    int32_t atlas_size = 0;
    uint64_t mesh_hash = 0;
    uint64_t uv_layout_hash = 0;
    uint64_t source_hash = 0;
    uint64_t model_hash = 0;
    int32_t birth_grid = 0;
    int32_t source_resolution = 0;
    bool float_atlas = false;
};

struct ZeriroraPackage {
    PackageIdentity identity;
    uint32_t vertex_count = 0;          // V
    bool float_atlas = false;           // atlas samples are f32 when true, bytes when false
    std::vector<float> verts;           // T x V x 2
    std::vector<uint8_t> atlas;         // all frames; non-streamed forms only
    std::vector<uint8_t> birth_mask;    // S x S
    std::vector<float> frontality;      // T
    std::vector<int32_t> reference_candidates;  // R <= T frame indices

    ZeriroraPackage() = default;
    ZeriroraPackage(ZeriroraPackage&&) = default;
    ZeriroraPackage& operator=(ZeriroraPackage&&) = default;
    ZeriroraPackage(const ZeriroraPackage&) = delete;
    ZeriroraPackage& operator=(const ZeriroraPackage&) = delete;
};

using PackageFrameSource = std::function<const uint8_t*(int32_t frame)>;
using PackageFrameSink = std::function<uint8_t*(int32_t frame, size_t frame_bytes)>;

uint64_t package_fnv1a(const void* bytes, size_t length, uint64_t start = kFnv64Basis);
uint64_t package_hash_file(const std::string& path);
uint64_t combine_zerirora_model_hashes(const std::vector<uint64_t>& hashes);
PackageIdentity make_zerirora_package_identity(const ZeriroraIdentityInputs& in);
bool zerirora_package_identity_complete(const PackageIdentity& id);
std::vector<int32_t> zerirora_audit_frames(int32_t n, uint64_t seed, int32_t stride);

bool write_zerirora_package_streamed(const std::string& path, const ZeriroraPackage& pkg, size_t frame_bytes,
                                     const PackageFrameSource& source, std::string* err = nullptr);
bool read_zerirora_package_streamed(const std::string& path, const PackageIdentity& expected,
                                    ZeriroraPackage& out, const PackageFrameSink& sink,
                                    std::string* err = nullptr);
bool write_zerirora_package(const std::string& path, const ZeriroraPackage& pkg, std::string* err = nullptr);
bool read_zerirora_package(const std::string& path, const PackageIdentity& expected, ZeriroraPackage& out,
                           std::string* err = nullptr);

}  // namespace kx2
