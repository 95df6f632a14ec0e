#pragma once
// Read-only reader of NumPy .npz archives (ZIP of .npy members) and of
// single .npy arrays. Nothing here throws for bad data or logs: failures are
// empty results, false returns or a non-ok status, and callers word their
// own messages.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kx2 {

struct ZipEntry {
    std::string name;               // stored bytes, no path handling
    uint64_t local_header_offset = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint16_t method = 0;
};

enum class NpzStatus { ok, cannot_open, empty, not_zip };

struct NpyHeader {
    std::vector<int32_t> shape;
    int32_t item_size = 0;          // 0: element type not recognised
    bool is_float = false;
    bool is_int = false;
    bool is_unicode = false;
    bool fortran_order = false;
};

// A view of one member's bytes; valid while the archive lives.
struct NpzBytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
    explicit operator bool() const { return data != nullptr; }
};

// A byte buffer that is not zero-filled on allocation: archive and member
// bytes are written in full right after they are allocated.
struct ByteBuf {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    void allocate(size_t n);
    void clear() {
        data.reset();
        size = 0;
    }
};

class Npz {
public:
    NpzStatus open(const std::string& path);
    // The member stored as name + ".npy" or as name, decompressed on first use.
    NpzBytes raw(const std::string& name);
    std::vector<int32_t> ints(const std::string& name, std::vector<int32_t>* shape = nullptr);
    std::vector<double> doubles(const std::string& name, std::vector<int32_t>* shape = nullptr);
    // Frees a member's decompressed bytes (views of it become invalid).
    void drop(const std::string& name);

    const std::vector<ZipEntry>& entries() const { return entries_; }

private:
    const ZipEntry* find(const std::string& name) const;

    ByteBuf file_;
    std::vector<ZipEntry> entries_;
    std::map<std::string, ByteBuf> cache_;
};

// Limits shared by every caller.
constexpr uint64_t kNpzMinFileBytes = 64;
constexpr uint64_t kNpzMaxFileBytes = 536870912ull;    // 512 MiB
constexpr uint64_t kNpzMaxMemberBytes = 268435456ull;  // 256 MiB
constexpr uint32_t kNpyMaxHeaderBytes = 1048576u;
constexpr int64_t kNpyMaxDim = 100000000;
// Most elements a string member may hold (names, not data).
constexpr uint64_t kNpyMaxStringElements = 65536;

bool parse_int_token(const std::string& text, int64_t& value);
bool parse_npy_header(const uint8_t* bytes, size_t length, NpyHeader& header,
                      uint64_t& data_offset);
NpyHeader read_header(const uint8_t* bytes, size_t length);

std::vector<float> read_f32(const uint8_t* bytes, size_t length);
std::vector<double> read_f32_as_f64(const uint8_t* bytes, size_t length);
std::vector<double> read_f64(const uint8_t* bytes, size_t length);
std::vector<int32_t> read_i32(const uint8_t* bytes, size_t length);
std::vector<std::string> read_strings(const uint8_t* bytes, size_t length);

inline NpyHeader read_header(NpzBytes b) { return read_header(b.data, b.size); }
inline std::vector<float> read_f32(NpzBytes b) { return read_f32(b.data, b.size); }
inline std::vector<double> read_f32_as_f64(NpzBytes b) { return read_f32_as_f64(b.data, b.size); }
inline std::vector<double> read_f64(NpzBytes b) { return read_f64(b.data, b.size); }
inline std::vector<int32_t> read_i32(NpzBytes b) { return read_i32(b.data, b.size); }
inline std::vector<std::string> read_strings(NpzBytes b) { return read_strings(b.data, b.size); }

// Reads a whole (small) file into memory, refusing files above max_bytes.
bool read_file_bytes(const std::string& path, std::vector<uint8_t>& out,
                     uint64_t max_bytes = kNpzMaxFileBytes);

}  // namespace kx2
