// The NumPy archive reader and every typed member reader, over an archive
// and over the same bytes taken as one .npy array.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/npz.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void read_every_way(const uint8_t* bytes, size_t size) {
    kx2::NpyHeader h;
    uint64_t off = 0;
    kx2::parse_npy_header(bytes, size, h, off);
    kx2::read_header(bytes, size);
    kx2::read_f32(bytes, size);
    kx2::read_f32_as_f64(bytes, size);
    kx2::read_f64(bytes, size);
    kx2::read_i32(bytes, size);
    kx2::read_strings(bytes, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read_every_way(data, size);
    const std::string path = kx2fuzz::input_file("archive.npz", data, size);
    if (path.empty()) return 0;
    kx2::Npz npz;
    if (npz.open(path) != kx2::NpzStatus::ok) return 0;
    const std::vector<kx2::ZipEntry> entries = npz.entries();
    for (const kx2::ZipEntry& e : entries) {
        const kx2::NpzBytes b = npz.raw(e.name);
        if (b) read_every_way(b.data, b.size);
        std::vector<int32_t> shape;
        npz.ints(e.name, &shape);
        npz.doubles(e.name, &shape);
        npz.drop(e.name);
    }
    return 0;
}
