// Little-endian packed reading and writing for the action files (track,
// landmark). The reader knows how many bytes are left so that counts can be
// checked against the file before anything is allocated; the writer goes
// through path + ".tmp" and renames only after the size checks out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kx2 {

class PackedReader {
public:
    PackedReader() = default;
    ~PackedReader();
    PackedReader(const PackedReader&) = delete;
    PackedReader& operator=(const PackedReader&) = delete;

    bool open(const std::string& path);
    uint64_t remaining() const { return size_ - pos_; }
    bool bytes(void* dst, size_t n);
    bool u8(uint8_t& v);
    bool u32(uint32_t& v);
    bool i32(int32_t& v);
    bool f32(float& v);
    bool f64(double& v);
    bool f64s(double* dst, size_t n);

private:
    std::FILE* f_ = nullptr;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
};

// Collects the whole file in memory and publishes it through a temporary.
class PackedWriter {
public:
    void bytes(const void* src, size_t n);
    void u8(uint8_t v) { bytes(&v, 1); }
    void u32(uint32_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void f32(float v);
    void f64(double v);
    void f64s(const double* src, size_t n);
    size_t size() const { return buf_.size(); }
    void reserve(size_t n) { buf_.reserve(n); }

    // Writes path + ".tmp", re-checks the size on disk, reads the temporary
    // back through verify (when given) and renames it onto path. On failure
    // the temporary is removed, path is untouched and *err (when given) gets
    // "cannot open for write: " or "write failed (disk full?): " followed by
    // path.
    bool publish(const std::string& path, std::string* err,
                 const std::function<bool(const std::string& tmp)>& verify = nullptr) const;

private:
    std::vector<uint8_t> buf_;
};

bool file_exists(const std::string& path);

}  // namespace kx2
