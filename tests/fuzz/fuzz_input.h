// Helpers shared by the fuzz targets: readers that take a path get the
// input through a scratch file of this process.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kx2fuzz {

// A scratch path unique to this process, in $TMPDIR or /tmp; `name` keeps
// readers that look at the extension or the file name satisfied.
inline std::string scratch_path(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    return base + "/kx2fuzz_" + std::to_string(static_cast<long>(getpid())) + "_" + name;
}

// Writes the bytes to path (replacing it); false when the file cannot be written.
inline bool write_bytes(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// The input written to a scratch file named `name`; empty when it could not be written.
inline std::string input_file(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = scratch_path(name);
    return write_bytes(path, data, size) ? path : std::string();
}

// Splits the input at a length taken from its first two bytes: the first
// part and the rest (used by targets that need two files or two records).
struct Split {
    const uint8_t* a = nullptr;
    size_t a_size = 0;
    const uint8_t* b = nullptr;
    size_t b_size = 0;
};
inline Split split_input(const uint8_t* data, size_t size) {
    Split s;
    if (size < 2) {
        s.b = data;
        s.b_size = size;
        return s;
    }
    const size_t want = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
    const size_t body = size - 2;
    s.a = data + 2;
    s.a_size = want < body ? want : body;
    s.b = s.a + s.a_size;
    s.b_size = body - s.a_size;
    return s;
}

}  // namespace kx2fuzz
