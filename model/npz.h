#pragma once
// Read-only reader of NumPy .npz archives (ZIP of .npy members) and of
// single .npy arrays. Nothing here throws for bad data or logs: failures are
// empty results, false returns or a non-ok status, and callers word their
// own messages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

class NpzMember;

// Reads the directory on open and each member from the file when it is asked
// for, straight into the buffer it is served from (a deflated member is
// inflated as its bytes come in), so the archive is never held in memory
// whole. The file stays open while the archive lives.
class Npz {
public:
    NpzStatus open(const std::string& path);
    // The member stored as name + ".npy" or as name, read on first use.
    NpzBytes raw(const std::string& name);
    std::vector<int32_t> ints(const std::string& name, std::vector<int32_t>* shape = nullptr);
    std::vector<double> doubles(const std::string& name, std::vector<int32_t>* shape = nullptr);
    // Frees a member's bytes (views of it become invalid).
    void drop(const std::string& name);

    const std::vector<ZipEntry>& entries() const { return entries_; }

private:
    friend class NpzMember;
    struct CloseFile {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    const ZipEntry* find(const std::string& name) const;
    // Reads n bytes at offset into out; false on a short read.
    bool read_at(uint64_t offset, uint8_t* out, size_t n);

    std::unique_ptr<std::FILE, CloseFile> file_;
    uint64_t file_size_ = 0;
    std::vector<ZipEntry> entries_;
    std::map<std::string, ByteBuf> cache_;
};

// One member's bytes read front to back in pieces of the caller's choosing,
// for members too big to want whole in memory at once. The archive must
// outlive it. A member whose sizes or method are wrong does not open; one
// whose data turn out short or corrupt fails the read that meets them.
class NpzMember {
public:
    NpzMember() = default;
    NpzMember(const NpzMember&) = delete;
    NpzMember& operator=(const NpzMember&) = delete;
    ~NpzMember();

    bool open(Npz& archive, const std::string& name);
    uint64_t size() const { return size_; }
    uint64_t position() const { return done_; }
    // The next n bytes (false past the end or on bad data).
    bool read(uint8_t* out, size_t n);
    // Reads and checks the .npy header, leaving the reader at the first element.
    bool header(NpyHeader& h, uint64_t& data_offset);
    // Reads whatever is left and checks the member ends where its size says.
    bool finish();

private:
    void close();
    bool refill();

    Npz* archive_ = nullptr;
    uint64_t start_ = 0;   // file offset of the member's stored bytes
    uint64_t stored_ = 0;  // stored (compressed) byte count
    uint64_t taken_ = 0;   // stored bytes consumed
    uint64_t size_ = 0;    // member byte count
    uint64_t done_ = 0;    // member bytes delivered
    bool deflated_ = false;
    bool failed_ = false;
    void* zs_ = nullptr;   // z_stream while inflating
    std::vector<uint8_t> piece_;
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
