/*
 * Reads NumPy arrays, either from .npy bytes in memory or from members of a .npz zip archive.
 * Npz::open finds the zip directory at the end of the file and records its entries; NpzMember then
 * streams one member front to back, stored or deflated, through the archive's file handle.
 * Npz::raw drives such a member to its end and caches the bytes, which the typed readers parse and
 * copy into vectors. A member borrows its archive, so the archive must stay open and alive while
 * the member is read. Failures come back as false, a status or an empty result.
 */
#include "model/npz.h"

#include "model/huge_pages.h"

#include <zlib.h>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kx2 {
namespace {

// The signatures are compared with values that u32 assembles low byte first, so 0x06054B50 matches
// the file bytes 50 4B 05 06.
constexpr uint32_t kSigEndOfDir = 0x06054B50u;
constexpr uint32_t kSigCentral = 0x02014B50u;
constexpr uint32_t kSigLocal = 0x04034B50u;
// The record sizes cover the fixed parts only; names, extra fields and comments of variable length
// follow them.
constexpr size_t kEndRecordBytes = 22;
constexpr size_t kMaxCommentBytes = 65535;
constexpr size_t kCentralRecordBytes = 46;
constexpr size_t kLocalRecordBytes = 30;
// Deflate cannot expand by more than about 1032:1, so a member that claims
// more than this from its compressed size is a lie we refuse before
// allocating its output.
constexpr uint64_t kMaxDeflateRatio = 1040;

// Building numbers from single bytes works at odd addresses and on hosts of either byte order.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t u64(const uint8_t* p) {
    return static_cast<uint64_t>(u32(p)) | (static_cast<uint64_t>(u32(p + 4)) << 32);
}

// Finds a quoted key: single quotes first, then double quotes.
size_t find_key(const std::string& text, const char* key) {
    std::string k1 = std::string("'") + key + "'";
    size_t pos = text.find(k1);
    if (pos != std::string::npos) return pos;
    std::string k2 = std::string("\"") + key + "\"";
    return text.find(k2);
}

bool contains(const std::string& s, const char* sub) { return s.find(sub) != std::string::npos; }

// Parses the header and checks that count x item size bytes follow it.
// On success returns the element count and a pointer to the first element.
bool typed_prelude(const uint8_t* bytes, size_t length, NpyHeader& h, uint64_t& count,
                   const uint8_t*& data) {
    uint64_t off = 0;
    if (!bytes || !parse_npy_header(bytes, length, h, off)) return false;
    uint64_t n = 1;
    for (int32_t d : h.shape) {
        // A zero dimension is refused, so an empty array reads the same as a failure: an empty
        // vector.
        if (d <= 0) return false;
        // The overflow test comes before the multiplication, since a wrapped product could pass
        // the length check below.
        if (n > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) return false;
        n *= static_cast<uint64_t>(d);
    }
    const uint64_t item = static_cast<uint64_t>(h.item_size);
    // The division relies on parse_npy_header, which succeeds only with a positive item size.
    if (n > std::numeric_limits<uint64_t>::max() / item) return false;
    if (off > length) return false;
    // Bytes beyond the last element are tolerated; only too few are an error.
    if (length - off < n * item) return false;
    count = n;
    data = bytes + off;
    return true;
}

// Encodes one code point in one to four bytes: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF) cp = 0xFFFD;  // not a code point: keep the text valid UTF-8
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

void ByteBuf::allocate(size_t n) {
    // The new bytes are uninitialised, so the caller must fill them before reading. A size of 0
    // leaves a null pointer.
    data.reset(n ? new uint8_t[n] : nullptr);
    size = n;
    if (n) advise_huge_pages(data.get(), n);
}

// The size is checked against max_bytes before memory is taken. An empty file succeeds with an
// empty vector, so only the return value tells it from a failure.
bool read_file_bytes(const std::string& path, std::vector<uint8_t>& out, uint64_t max_bytes) {
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = false;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long size = std::ftell(f);
        if (size >= 0 && static_cast<uint64_t>(size) <= max_bytes && std::fseek(f, 0, SEEK_SET) == 0) {
            out.resize(static_cast<size_t>(size));
            ok = size == 0 || std::fread(out.data(), 1, out.size(), f) == out.size();
        }
    }
    std::fclose(f);
    if (!ok) out.clear();
    return ok;
}

bool parse_int_token(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
    // would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The number must use up the whole token: a NUL inside it is not an end.
    if (end == text.c_str() || end != text.c_str() + text.size() || errno == ERANGE) return false;
    // The output is written only after this range check, so a rejected token leaves it unchanged.
    if (v < 0 || v > kNpyMaxDim) return false;
    value = v;
    return true;
}

// Finds the two needed dictionary entries by text search instead of parsing the whole literal. On
// failure the header may be partly filled and data_offset may already be set, so callers must go
// by the return value.
bool parse_npy_header(const uint8_t* bytes, size_t length, NpyHeader& header,
                      uint64_t& data_offset) {
    header = NpyHeader{};
    if (!bytes || length < 10) return false;
    if (bytes[0] != 0x93 || std::memcmp(bytes + 1, "NUMPY", 5) != 0) return false;
    const uint8_t major = bytes[6];
    uint64_t hlen = 0;
    uint64_t start = 0;
    // Version 1 stores the dictionary length in 2 bytes and other versions in 4, which moves the
    // text from byte 10 to byte 12. A version 1 header with a length of 118 puts the data at byte
    // 128.
    if (major == 1) {
        hlen = u16(bytes + 8);
        start = 10;
    } else {
        if (length < 12) return false;
        hlen = u32(bytes + 8);
        start = 12;
    }
    data_offset = start + hlen;
    // The length is capped before the text is copied, so a damaged length field cannot cause a
    // huge allocation.
    if (hlen > kNpyMaxHeaderBytes || start + hlen > length) return false;
    const std::string text(reinterpret_cast<const char*>(bytes + start), static_cast<size_t>(hlen));

    // Element type.
    size_t kd = find_key(text, "descr");
    if (kd != std::string::npos) {
        // Skips the 5 letters of the key and its two quotes, so the next quote found opens the
        // value.
        size_t after = kd + 7;
        size_t q = text.find('\'', after);
        if (q == std::string::npos) q = text.find('"', after);
        if (q != std::string::npos) {
            size_t e = text.find_first_of("'\"", q + 1);
            if (e != std::string::npos) {
                const std::string v = text.substr(q + 1, e - q - 1);
                if (contains(v, "f4") || contains(v, "float32")) {
                    header.is_float = true;
                    header.item_size = 4;
                } else if (contains(v, "f8") || contains(v, "float64")) {
                    header.is_float = true;
                    header.item_size = 8;
                } else if (contains(v, "i4") || contains(v, "int32")) {
                    header.is_int = true;
                    header.item_size = 4;
                } else if (contains(v, "i8") || contains(v, "int64")) {
                    header.is_int = true;
                    header.item_size = 8;
                } else if (v.compare(0, 2, "<U") == 0) {
                    // The number after <U counts code points of 4 bytes each: <U5 gives an item
                    // size of 20. The limit of 256 keeps an element within 1024 bytes.
                    int64_t n = 0;
                    if (!parse_int_token(v.substr(2), n) || n < 1 || n > 256) {
                        header = NpyHeader{};
                        return false;
                    }
                    header.is_unicode = true;
                    header.item_size = static_cast<int32_t>(4 * n);
                }
            }
        }
    }

    // Shape.
    size_t ks = find_key(text, "shape");
    if (ks != std::string::npos) {
        size_t open = text.find('(', ks);
        size_t close = open == std::string::npos ? std::string::npos : text.find(')', open + 1);
        if (close != std::string::npos) {
            const std::string inner = text.substr(open + 1, close - open - 1);
            size_t pos = 0;
            // The text (3, 4) gives two dimensions. In (5,) the piece after the comma is empty and
            // skipped, giving one; pos may then equal the length, which substr accepts.
            while (pos <= inner.size()) {
                size_t comma = inner.find(',', pos);
                std::string piece = inner.substr(pos, comma == std::string::npos ? std::string::npos
                                                                                 : comma - pos);
                std::string trimmed;
                for (char ch : piece)
                    if (ch != ' ') trimmed.push_back(ch);
                if (!trimmed.empty()) {
                    int64_t d = 0;
                    if (!parse_int_token(trimmed, d)) {
                        header.shape.clear();
                        return false;
                    }
                    header.shape.push_back(static_cast<int32_t>(d));
                }
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        }
    }

    // The order is only reported: the readers below return elements as they are stored.
    header.fortran_order = contains(text, "True") && contains(text, "fortran_order");
    // An unrecognised element type leaves the item size at 0 and a scalar's () leaves the shape
    // empty, so both are refused here.
    return header.item_size > 0 && !header.shape.empty();
}

// An empty shape is the sign of failure here; other fields may still hold what was parsed before
// the error.
NpyHeader read_header(const uint8_t* bytes, size_t length) {
    NpyHeader h;
    uint64_t off = 0;
    if (!parse_npy_header(bytes, length, h, off)) h.shape.clear();
    return h;
}

// Accepts 4-byte floats only and does not convert, so other element types give an empty vector.
std::vector<float> read_f32(const uint8_t* bytes, size_t length) {
    NpyHeader h;
    uint64_t n = 0;
    const uint8_t* d = nullptr;
    if (!typed_prelude(bytes, length, h, n, d) || !h.is_float || h.item_size != 4) return {};
    std::vector<float> out(static_cast<size_t>(n));
    std::memcpy(out.data(), d, static_cast<size_t>(n) * 4);
    return out;
}

std::vector<double> read_f32_as_f64(const uint8_t* bytes, size_t length) {
    NpyHeader h;
    uint64_t n = 0;
    const uint8_t* d = nullptr;
    if (!typed_prelude(bytes, length, h, n, d) || !h.is_float || h.item_size != 4) return {};
    std::vector<double> out(static_cast<size_t>(n));
    for (size_t i = 0; i < out.size(); ++i) {
        float f;
        // The data can start at an address not aligned for float, so each value is copied out
        // instead of read through a cast pointer.
        std::memcpy(&f, d + 4 * i, 4);
        out[i] = f;
    }
    return out;
}

std::vector<double> read_f64(const uint8_t* bytes, size_t length) {
    NpyHeader h;
    uint64_t n = 0;
    const uint8_t* d = nullptr;
    if (!typed_prelude(bytes, length, h, n, d) || !h.is_float) return {};
    if (h.item_size == 8) {
        std::vector<double> out(static_cast<size_t>(n));
        std::memcpy(out.data(), d, static_cast<size_t>(n) * 8);
        return out;
    }
    // Single-precision data is widened by the other reader, which parses the header again from the
    // start.
    if (h.item_size == 4) return read_f32_as_f64(bytes, length);
    return {};
}

std::vector<int32_t> read_i32(const uint8_t* bytes, size_t length) {
    NpyHeader h;
    uint64_t n = 0;
    const uint8_t* d = nullptr;
    if (!typed_prelude(bytes, length, h, n, d) || !h.is_int) return {};
    std::vector<int32_t> out(static_cast<size_t>(n));
    if (h.item_size == 4) {
        std::memcpy(out.data(), d, static_cast<size_t>(n) * 4);
    } else if (h.item_size == 8) {
        // Keeps the low 32 bits of each 64-bit value: -1 stays -1, while 4294967301 becomes 5.
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<int32_t>(static_cast<uint32_t>(u64(d + 8 * i) & 0xFFFFFFFFu));
    } else {
        return {};
    }
    return out;
}

std::vector<std::string> read_strings(const uint8_t* bytes, size_t length) {
    NpyHeader h;
    uint64_t n = 0;
    const uint8_t* d = nullptr;
    if (!typed_prelude(bytes, length, h, n, d) || !h.is_unicode) return {};
    // Each element becomes a string object far larger than its stored bytes,
    // so the count is bounded before anything is reserved.
    if (n > kNpyMaxStringElements) return {};
    const size_t units = static_cast<size_t>(h.item_size) / 4;
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        std::string s;
        const uint8_t* e = d + i * h.item_size;
        for (size_t k = 0; k < units; ++k) {
            uint32_t cp = u32(e + 4 * k);
            // Shorter strings are padded with zero code points up to the item width, so the first
            // zero ends the text.
            if (cp == 0) break;
            append_utf8(s, cp);
        }
        out.push_back(std::move(s));
    }
    return out;
}

// ---- archive ----

bool Npz::read_at(uint64_t offset, uint8_t* out, size_t n) {
    // Comparing by subtraction avoids the wrap that offset + n could produce for a large offset.
    if (!file_ || offset > file_size_ || file_size_ - offset < n) return false;
    if (n == 0) return true;
    // fseek takes a long, which is 32 bits on some platforms, so a larger offset is refused
    // instead of truncated.
    if (offset > static_cast<uint64_t>(std::numeric_limits<long>::max())) return false;
    // Seeking before each read lets several members of one archive be read in turn. They share one
    // file position, so reads from different threads need outside locking.
    if (std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, n, file_.get()) == n;
}

// Reopening drops the old entries and cached bytes first, so pointers from raw() and find() end
// here. A failed open leaves no file and no entries.
NpzStatus Npz::open(const std::string& path) {
    file_.reset();
    file_size_ = 0;
    entries_.clear();
    cache_.clear();

    std::unique_ptr<std::FILE, CloseFile> f(std::fopen(path.c_str(), "rb"));
    if (!f) return NpzStatus::cannot_open;
    long size = -1;
    if (std::fseek(f.get(), 0, SEEK_END) == 0) size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return NpzStatus::cannot_open;
    if (static_cast<uint64_t>(size) < kNpzMinFileBytes || static_cast<uint64_t>(size) > kNpzMaxFileBytes)
        return NpzStatus::empty;
    // Members are read straight into their buffers; stdio's own buffer would
    // only add a copy.
    std::setvbuf(f.get(), nullptr, _IONBF, 0);
    file_ = std::move(f);
    file_size_ = static_cast<uint64_t>(size);

    // The end record lies in the last 22 bytes plus the longest comment.
    const size_t n = static_cast<size_t>(file_size_);
    // In a file of 100000 bytes the search starts at 100000 - 65557 = 34443; a file no longer than
    // 65557 bytes is read whole.
    const size_t lowest = n > kEndRecordBytes + kMaxCommentBytes ? n - (kEndRecordBytes + kMaxCommentBytes) : 0;
    std::vector<uint8_t> tail(n - lowest);
    if (!read_at(lowest, tail.data(), tail.size())) {
        file_.reset();
        return NpzStatus::cannot_open;
    }
    size_t eocd = SIZE_MAX;
    // Walks back from the last position where a full record fits down to lowest itself, so the
    // signature nearest the end wins and the field reads below stay inside tail. The subtraction
    // needs n to be no smaller than the record.
    for (size_t p = n - kEndRecordBytes + 1; p-- > lowest;) {
        if (u32(tail.data() + (p - lowest)) == kSigEndOfDir) {
            eocd = p;
            break;
        }
    }
    if (eocd == SIZE_MAX) {
        file_.reset();
        return NpzStatus::not_zip;
    }
    const uint8_t* end_record = tail.data() + (eocd - lowest);
    const uint16_t total = u16(end_record + 10);
    const uint64_t dir_size = u32(end_record + 12);
    const uint64_t dir_off = u32(end_record + 16);
    // Written as a subtraction after the first test so that it cannot wrap; dir_off also has to
    // lie within the file for the buffer size below.
    if (dir_off > n || n - dir_off < dir_size) {
        file_.reset();
        return NpzStatus::not_zip;
    }
    // Records are walked up to the end of the file, as far as the stated
    // count takes them, whatever size the end record gives the directory.
    std::vector<uint8_t> dir(n - static_cast<size_t>(dir_off));
    if (!read_at(dir_off, dir.data(), dir.size())) {
        file_.reset();
        return NpzStatus::cannot_open;
    }
    const uint64_t dir_bytes = dir.size();
    uint64_t pos = 0;
    // A wrong signature or a record running past the end stops the walk, and the entries gathered
    // so far are kept.
    for (uint32_t i = 0; i < total && pos + kCentralRecordBytes <= dir_bytes; ++i) {
        const uint8_t* r = dir.data() + pos;
        if (u32(r) != kSigCentral) break;
        const uint64_t name_len = u16(r + 28);
        const uint64_t extra_len = u16(r + 30);
        const uint64_t comment_len = u16(r + 32);
        const uint64_t next = pos + kCentralRecordBytes + name_len + extra_len + comment_len;
        if (next > dir_bytes) break;
        ZipEntry e;
        e.method = u16(r + 10);
        // Sizes are taken from the directory because a local header may hold zeros when the writer
        // learned them only after the data.
        e.compressed_size = u32(r + 20);
        e.uncompressed_size = u32(r + 24);
        e.local_header_offset = u32(r + 42);
        e.name.assign(reinterpret_cast<const char*>(r + kCentralRecordBytes), static_cast<size_t>(name_len));
        entries_.push_back(std::move(e));
        pos = next;
    }
    if (entries_.empty()) {
        file_.reset();
        return NpzStatus::not_zip;
    }
    return NpzStatus::ok;
}

// Accepts a name with or without its .npy ending and returns the first match in directory order.
// The pointer refers into entries_ and lasts until the next open().
const ZipEntry* Npz::find(const std::string& name) const {
    const std::string with_ext = name + ".npy";
    for (const ZipEntry& e : entries_)
        if (e.name == with_ext || e.name == name) return &e;
    return nullptr;
}

// ---- one member, front to back ----

namespace {
// Stored bytes read from the file per step of inflating.
constexpr size_t kInflatePiece = size_t{1} << 20;
}  // namespace

NpzMember::~NpzMember() { close(); }

void NpzMember::close() {
    if (zs_) {
        // inflateEnd frees zlib's own state and must run before the stream struct is deleted.
        // Clearing zs_ makes a second close harmless.
        z_stream* zs = static_cast<z_stream*>(zs_);
        inflateEnd(zs);
        delete zs;
        zs_ = nullptr;
    }
    archive_ = nullptr;
    // Assigning a fresh vector gives the memory back, which clear() would not do.
    piece_ = std::vector<uint8_t>();
}

// Checks the entry against the file and the size limits before any data is read. On failure
// archive_ stays null, so later reads are refused.
bool NpzMember::open(Npz& archive, const std::string& name) {
    close();
    failed_ = false;
    start_ = stored_ = taken_ = size_ = done_ = 0;
    const ZipEntry* e = archive.find(name);
    if (!e) return false;

    const uint64_t n = archive.file_size_;
    const uint64_t lh = e->local_header_offset;
    if (lh > n || n - lh < kLocalRecordBytes) return false;
    uint8_t r[kLocalRecordBytes];
    if (!archive.read_at(lh, r, kLocalRecordBytes)) return false;
    if (u32(r) != kSigLocal) return false;
    // The local header has its own name and extra lengths, which can differ from the directory's,
    // so the data position must come from these. A name of 8 and an extra field of 20 put the data
    // 58 bytes after the header start.
    const uint64_t data_start = lh + kLocalRecordBytes + u16(r + 26) + u16(r + 28);
    if (data_start > n) return false;
    const uint64_t avail = n - data_start;
    if (e->compressed_size > avail) return false;
    if (e->method == 0 && e->compressed_size != e->uncompressed_size) return false;
    if (e->uncompressed_size == 0 || e->uncompressed_size > kNpzMaxMemberBytes) return false;
    if (e->method == 8) {
        // A member of 100 compressed bytes may claim at most 104064; the added 64 leaves room for
        // tiny members.
        if (e->uncompressed_size > e->compressed_size * kMaxDeflateRatio + 64) return false;
        auto* zs = new z_stream;
        // Zeroed fields select zlib's default allocators and mean no input yet, so the first read
        // begins with a refill.
        std::memset(zs, 0, sizeof(*zs));
        // Negative window bits select raw deflate, as zip members carry no zlib header; 15 allows
        // the full 32 KiB window.
        if (inflateInit2(zs, -15) != Z_OK) {
            delete zs;
            return false;
        }
        zs_ = zs;
        deflated_ = true;
    } else if (e->method == 0) {
        deflated_ = false;
    } else {
        return false;
    }
    archive_ = &archive;
    start_ = data_start;
    stored_ = e->compressed_size;
    size_ = e->uncompressed_size;
    return true;
}

// Hands the inflater its next piece of stored bytes when it has used up the
// last; false when the file cannot give them.
bool NpzMember::refill() {
    z_stream* zs = static_cast<z_stream*>(zs_);
    // Also true once all stored bytes are taken; inflate then reports the lack of input itself.
    if (zs->avail_in != 0 || taken_ >= stored_) return true;
    // The buffer is made on first use and no larger than the member needs. A member of 2.5 MiB is
    // fed as 1, 1 and 0.5 MiB.
    if (piece_.empty()) piece_.resize(static_cast<size_t>(std::min<uint64_t>(stored_, kInflatePiece)));
    const size_t take = static_cast<size_t>(std::min<uint64_t>(stored_ - taken_, piece_.size()));
    if (!archive_->read_at(start_ + taken_, piece_.data(), take)) return false;
    taken_ += take;
    zs->next_in = piece_.data();
    zs->avail_in = static_cast<uInt>(take);
    return true;
}

// Delivers exactly n bytes or fails. Asking for more than remains is refused without harm, but a
// failed file read or inflate blocks all later reads until the member is reopened.
bool NpzMember::read(uint8_t* out, size_t n) {
    if (!archive_ || failed_ || n > size_ - done_) return false;
    if (!deflated_) {
        failed_ = !archive_->read_at(start_ + done_, out, n);
        if (!failed_) done_ += n;
        return !failed_;
    }
    // n is at most the member's size, far below 4 GiB.
    z_stream* zs = static_cast<z_stream*>(zs_);
    zs->next_out = out;
    zs->avail_out = static_cast<uInt>(n);
    while (zs->avail_out > 0) {
        if (!refill()) break;
        if (inflate(zs, Z_NO_FLUSH) != Z_OK) break;  // ended early, corrupt, or out of input
    }
    // Output space decides success, not the last inflate code: the stream may end on the very byte
    // that fills the buffer.
    if (zs->avail_out != 0) {
        failed_ = true;
        return false;
    }
    done_ += n;
    return true;
}

// Works only before other reads, since it consumes the member from its first byte. After a failure
// part of the header may be gone, so the member must be reopened to try again.
bool NpzMember::header(NpyHeader& h, uint64_t& data_offset) {
    h = NpyHeader{};
    if (!archive_ || done_ != 0 || size_ < 10) return false;
    // The fixed part, then the dictionary whose length it gives.
    uint8_t fixed_part[12];
    if (!read(fixed_part, 10)) return false;
    const uint64_t fixed = fixed_part[6] == 1 ? 10 : 12;
    if (fixed == 12 && (size_ < 12 || !read(fixed_part + 10, 2))) return false;
    const uint64_t hlen = fixed == 10 ? u16(fixed_part + 8) : u32(fixed_part + 8);
    if (hlen > kNpyMaxHeaderBytes || fixed + hlen > size_) return false;
    std::vector<uint8_t> head(static_cast<size_t>(fixed + hlen));
    std::memcpy(head.data(), fixed_part, static_cast<size_t>(fixed));
    if (hlen > 0 && !read(head.data() + fixed, static_cast<size_t>(hlen))) return false;
    // Requires the parsed offset to equal the bytes consumed, so the next read() starts at the
    // first element.
    return parse_npy_header(head.data(), head.size(), h, data_offset) && data_offset == done_;
}

// Inflates and discards what the caller left unread, then confirms that the stream ends at the
// stated size. Stored members have no end mark and pass at once.
bool NpzMember::finish() {
    if (!archive_ || failed_) return false;
    if (!deflated_) return true;
    std::vector<uint8_t> sink(static_cast<size_t>(std::min<uint64_t>(size_ - done_, kInflatePiece)));
    while (done_ < size_)
        if (!read(sink.data(), static_cast<size_t>(std::min<uint64_t>(size_ - done_, sink.size())))) return false;
    // The stream must end exactly here: no room for output, only its end to find.
    z_stream* zs = static_cast<z_stream*>(zs_);
    uint8_t none = 0;
    for (;;) {
        if (!refill()) return false;
        // zlib rejects a null output pointer even with no room offered, hence the dummy byte.
        zs->next_out = &none;
        zs->avail_out = 0;
        const int rc = inflate(zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) return zs->total_out == size_;
        // If the stream still has data to put out, inflate makes no progress and returns an error
        // code, so a member longer than stated fails here.
        if (rc != Z_OK) return false;
    }
}

NpzBytes Npz::raw(const std::string& name) {
    const ZipEntry* e = find(name);
    if (!e) return {};
    // The cache is keyed by the entry's full name, so asking with or without .npy shares one copy.
    auto hit = cache_.find(e->name);
    if (hit != cache_.end()) return {hit->second.data.get(), hit->second.size};

    NpzMember member;
    if (!member.open(*this, name)) return {};
    ByteBuf out;
    out.allocate(static_cast<size_t>(member.size()));
    // Bytes enter the cache only after finish() has accepted the stream, so a failed member is
    // tried afresh on the next call.
    if (!member.read(out.data.get(), out.size) || !member.finish()) return {};
    ByteBuf& slot = cache_[e->name];
    slot = std::move(out);
    // The result is a view into the cache and ends with drop() or the next open().
    return {slot.data.get(), slot.size};
}

std::vector<int32_t> Npz::ints(const std::string& name, std::vector<int32_t>* shape) {
    NpzBytes b = raw(name);
    // The shape can be filled while the values come back empty, for instance when the member holds
    // floats.
    if (shape) *shape = b ? read_header(b).shape : std::vector<int32_t>{};
    return b ? read_i32(b) : std::vector<int32_t>{};
}

// Frees the member's cached bytes, which also ends views of it from raw(); a later call reads it
// from the file again.
void Npz::drop(const std::string& name) {
    if (const ZipEntry* e = find(name)) cache_.erase(e->name);
}

// Takes both float widths, widening 4-byte values; an integer member gives an empty vector.
std::vector<double> Npz::doubles(const std::string& name, std::vector<int32_t>* shape) {
    NpzBytes b = raw(name);
    if (shape) *shape = b ? read_header(b).shape : std::vector<int32_t>{};
    return b ? read_f64(b) : std::vector<double>{};
}

}  // namespace kx2
