/*
 * Moves numbers between memory and packed little-endian files. The reader fixes the file's size
 * when it opens and passes its reads through bytes(), which refuses to go beyond that size. The
 * writer appends to a buffer in memory and touches the disk only in publish(), so a file that is
 * half built never stands under the final name.
 */
#include "effect/actions/packed_file_io.h"

#include "src/temp_file.h"

#include <sys/stat.h>

#include <cstring>

namespace kx2 {

namespace {

// Every supported platform is little-endian; byte order is still spelt out
// so the formats do not depend on it.
void store_le(uint8_t* p, uint64_t v, int n) {
    // Lowest byte first: 0x01020304 with n = 4 is stored as 04 03 02 01.
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr bool kLittleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

uint64_t load_le(const uint8_t* p, int n) {
    uint64_t v = 0;
    // The cast has to come before the shift: a bare byte would be promoted to int, which cannot be
    // shifted by 32 bits or more.
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

PackedReader::~PackedReader() {
    if (f_) std::fclose(f_);
}

bool PackedReader::open(const std::string& path) {
    struct stat st {};
    // Only a regular file has a size that tells how many bytes can be read, and remaining()
    // depends on it.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) return false;
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);  // frames are read in many small pieces
    size_ = static_cast<uint64_t>(st.st_size);
    pos_ = 0;
    return true;
}

bool PackedReader::bytes(void* dst, size_t n) {
    // Checked before reading, so a request that is too large consumes nothing and the position
    // stays valid.
    if (!f_ || n > remaining()) return false;
    if (n == 0) return true;
    if (std::fread(dst, 1, n, f_) != n) {
        pos_ = size_;  // the file shrank under us: treat the rest as gone
        return false;
    }
    pos_ += n;
    return true;
}

bool PackedReader::u8(uint8_t& v) { return bytes(&v, 1); }

bool PackedReader::u32(uint32_t& v) {
    uint8_t b[4];
    if (!bytes(b, 4)) return false;
    v = static_cast<uint32_t>(load_le(b, 4));
    return true;
}

bool PackedReader::i32(int32_t& v) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
}

bool PackedReader::f32(float& v) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    // Copies the bit pattern; a pointer cast would break the aliasing rules, and a plain
    // conversion would change the value.
    std::memcpy(&v, &u, 4);
    return true;
}

bool PackedReader::f64(double& v) {
    uint8_t b[8];
    if (!bytes(b, 8)) return false;
    const uint64_t u = load_le(b, 8);
    std::memcpy(&v, &u, 8);
    return true;
}

bool PackedReader::f64s(double* dst, size_t n) {
    // Dividing avoids the overflow that 8 * n could have with a huge count from a damaged file.
    // With 20 bytes left, 20 / 8 = 2, so n = 3 is refused.
    if (n > remaining() / 8) return false;
    if (!kLittleEndianHost) {
        for (size_t i = 0; i < n; ++i)
            if (!f64(dst[i])) return false;
        return true;
    }
    return bytes(dst, 8 * n);  // the file's layout is the host's
}

void PackedWriter::bytes(const void* src, size_t n) {
    const auto* p = static_cast<const uint8_t*>(src);
    buf_.insert(buf_.end(), p, p + n);
}

void PackedWriter::u32(uint32_t v) {
    uint8_t b[4];
    store_le(b, v, 4);
    bytes(b, 4);
}

void PackedWriter::f32(float v) {
    uint32_t u = 0;
    std::memcpy(&u, &v, 4);
    u32(u);
}

void PackedWriter::f64(double v) {
    uint64_t u = 0;
    std::memcpy(&u, &v, 8);
    uint8_t b[8];
    store_le(b, u, 8);
    bytes(b, 8);
}

void PackedWriter::f64s(const double* src, size_t n) {
    if (!kLittleEndianHost) {
        for (size_t i = 0; i < n; ++i) f64(src[i]);
        return;
    }
    bytes(src, 8 * n);
}

bool PackedWriter::publish(const std::string& path, std::string* err,
                           const std::function<bool(const std::string&)>& verify) const {
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        if (err) *err = "cannot open for write: " + path;
        return false;
    }
    // An empty buffer skips fwrite, as its data pointer may be null.
    const bool wrote = buf_.empty() || std::fwrite(buf_.data(), 1, buf_.size(), f) == buf_.size();
    if (!wrote) {
        std::fclose(f);
        f = nullptr;
    }
    // After a short write the file is already closed, and the && keeps the null handle from
    // reaching commit_temp_file.
    const bool ok = wrote && hostweave::commit_temp_file(f, tmp, path, static_cast<int64_t>(buf_.size()), verify) ==
                                 hostweave::TempCommit::ok;
    if (!ok) {
        std::remove(tmp.c_str());
        if (err) *err = "write failed (disk full?): " + path;
    }
    return ok;
}

// Unlike PackedReader::open, this accepts anything that exists, folders included.
bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kx2
