// The Zerirora input package (.hlpkg) reader. The identity the reader
// expects is taken from the input's own header, and a second pass mends the
// header checksum, so mutations reach the sections behind the header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "zerirora/hlpkg.h"

namespace {

// Feeds a package to the buffered and the streamed reader, with the expected identity lifted from
// the input's own header bytes so that the two can agree. An input of at least kPackageHeaderBytes
// goes through both readers as it came and then again with a recomputed checksum. Shorter input is
// read against a default identity, because identity_of uses fixed offsets and has no length check.
template <typename T>
T at(const uint8_t* h, size_t off) {
    // Copied rather than cast, since h + off need not be aligned for T.
    T v;
    std::memcpy(&v, h + off, sizeof v);
    return v;
}

// The last field ends at byte 112 (offset 104 plus 8), so h must reach at least that far.
kx2::PackageIdentity identity_of(const uint8_t* h) {
    kx2::PackageIdentity id;
    id.all640_hash = at<uint64_t>(h, 16);
    id.first_frame = at<int32_t>(h, 24);
    id.frame_count = at<int32_t>(h, 28);
    id.plate_width = at<int32_t>(h, 32);
    id.plate_height = at<int32_t>(h, 36);
    id.pixel_aspect = at<double>(h, 40);
    id.footage_color = at<int32_t>(h, 48);
    id.atlas_size = at<int32_t>(h, 52);
    id.mesh_hash = at<uint64_t>(h, 64);
    id.uv_layout_hash = at<uint64_t>(h, 72);
    id.source_hash = at<uint64_t>(h, 80);
    id.model_hash = at<uint64_t>(h, 88);
    id.settings_hash = at<uint64_t>(h, 96);
    id.frames_hash = at<uint64_t>(h, 104);
    return id;
}

void read_both_ways(const std::string& path, const kx2::PackageIdentity& expected) {
    std::string error;
    kx2::ZeriroraPackage pkg;
    kx2::read_zerirora_package(path, expected, pkg, &error);
    kx2::ZeriroraPackage streamed;
    std::vector<uint8_t> frame;
    // The callback hands out one shared buffer, so a frame's bytes last only until the next call.
    kx2::read_zerirora_package_streamed(
        path, expected, streamed,
        [&](int32_t, size_t bytes) -> uint8_t* {
            if (bytes > (64u << 20)) return nullptr;  // the real sinks bound a frame too
            frame.resize(bytes);
            return frame.data();
        },
        &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kx2fuzz::input_file("inputs.hlpkg", data, size);
    if (path.empty()) return 0;
    if (size < kx2::kPackageHeaderBytes) {
        read_both_ways(path, kx2::PackageIdentity{});
        return 0;
    }
    const kx2::PackageIdentity id = identity_of(data);
    read_both_ways(path, id);
    std::vector<uint8_t> mended(data, data + size);
    // The hash covers bytes 0 to 191 and is stored right behind them. The identity taken earlier
    // still matches, as it comes from bytes below 112.
    const uint64_t h = kx2::package_fnv1a(mended.data(), 192);
    std::memcpy(mended.data() + 192, &h, 8);
    if (!kx2fuzz::write_bytes(path, mended.data(), mended.size())) return 0;
    read_both_ways(path, id);
    return 0;
}
