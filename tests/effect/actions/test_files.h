// Scratch folder and raw byte helpers shared by the file-format tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kx2test {

// The folder is made on the first call and shared by the whole process, since a static local of an
// inline function is a single object. mkdtemp rewrites the template in place, so it has to be a
// writable array.
inline std::string scratch_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kx2_trackfiles_XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// The scratch folder goes away when the test program ends.
class ScratchCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ec;
        // If mkdtemp failed, the folder is /tmp itself, which must not be deleted.
        if (scratch_dir() != "/tmp") std::filesystem::remove_all(scratch_dir(), ec);
    }
};
// Being inline, this is initialised once however many sources include the header, so one
// environment is registered; GoogleTest owns and deletes it.
inline const bool kScratchCleanupRegistered =
    (::testing::AddGlobalTestEnvironment(new ScratchCleanup), true);

inline std::string scratch(const std::string& name) { return scratch_dir() + "/" + name; }

struct Bytes {
    std::vector<uint8_t> b;
    void raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
    }
    void u8(uint8_t v) { b.push_back(v); }
    void u32(uint32_t v) {
        // Lowest byte first whatever the host order: 0x01020304 is stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void f32(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        u32(u);
    }
    void f64(double v) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
};

inline void write_file(const std::string& path, const std::vector<uint8_t>& b) {
    // An empty vector still creates a zero-length file, and a failed open is silent.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// A missing file and an empty one both give an empty vector; use exists to tell them apart.
inline std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace kx2test
