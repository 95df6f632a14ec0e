/*
 * Writes an Alembic archive in the Ogawa container format. Samples go to disk as soon as they are
 * handed in, while the tree of objects and properties stays in memory and keeps only the file
 * offsets of its samples. Archive::close then writes the tree from the leaves up, because a group
 * lists the offsets of its children, and Stream::finish puts the root's offset into the header.
 * Everything goes to a temporary file that takes the target's place at the end. A failed write
 * sticks in the Stream, so later writes do nothing and finish refuses to publish. The order is
 * open, time samplings, samples, then close or abandon.
 */
#include "effect/actions/alembic_ogawa_writer.h"

#include "src/temp_file.h"


#include <algorithm>
#include <cstring>
#include <functional>

namespace kx2 {
namespace ogawa {

namespace {

// Five letters, one frozen byte, two version bytes and eight bytes for the root offset. The first
// block therefore starts at offset 16.
constexpr size_t kHeaderBytes = 16;
constexpr size_t kSampleKeyBytes = 16;
constexpr uint8_t kInlineMetadata = 0xff;

void append(std::vector<uint8_t>& b, const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
}

// Puts the lowest byte first whatever the machine's own order: 0x0102 in four bytes becomes 02 01
// 00 00. Bits beyond n bytes are dropped.
void append_le(std::vector<uint8_t>& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A content key in front of every sample, as readers expect: 16 bytes from
// two differently seeded 64-bit FNV-1a passes over the payload.
void sample_key(const void* p, size_t n, uint8_t out[kSampleKeyBytes]) {
    uint64_t a = 0xcbf29ce484222325ull;
    uint64_t b = 0x84222325cbf29ce4ull;
    const auto* c = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        a = (a ^ c[i]) * 0x100000001b3ull;
        b = (b ^ c[i]) * 0x100000001b3ull;
        // This extra mixing step makes the second pass differ from the first in more than its
        // seed. With an empty payload the key is just the two seeds.
        b ^= b >> 29;
    }
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(a >> (8 * i));
        out[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
}

// Smallest of 1, 2 or 4 bytes (hint 0, 1, 2) that holds every size field.
int size_hint(uint64_t largest) {
    // The limits are the first values that no longer fit: 255 still takes one byte, 256 takes two
    // and 65536 takes four.
    if (largest < 256) return 0;
    if (largest < 65536) return 1;
    return 2;
}

void put_sized(std::vector<uint8_t>& b, uint64_t v, int hint) { append_le(b, v, hint == 0 ? 1 : hint == 1 ? 2 : 4); }

}  // namespace

size_t pod_bytes(Pod p) {
    switch (p) {
        case Pod::Bool:
        case Pod::Uint8: return 1;
        case Pod::Int32:
        case Pod::Float32: return 4;
        case Pod::Float64: return 8;
    }
    return 1;
}

// ---------------------------------------------------------------- Stream

Stream::~Stream() { abandon(); }

// Drops a file still being written before path_ changes, since abandon builds the temporary name
// from it. The target itself is not touched before finish.
bool Stream::open(const std::string& path) {
    abandon();
    path_ = path;
    failed_ = false;
    error_.clear();
    f_ = std::fopen((path + ".tmp").c_str(), "wb");
    if (!f_) {
        failed_ = true;
        error_ = "cannot open for write: " + path;
        return false;
    }
    pos_ = 0;
    const uint8_t header[kHeaderBytes] = {'O', 'g', 'a', 'w', 'a', 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    return put(header, sizeof header);
}

// pos_ moves only after a full write, so it equals the file's length and can serve as the offset
// of the next block. After a failure nothing more is written.
bool Stream::put(const void* p, size_t n) {
    if (failed_ || !f_) return false;
    if (n && std::fwrite(p, 1, n, f_) != n) {
        failed_ = true;
        error_ = "write failed (disk full?): " + path_;
        return false;
    }
    pos_ += n;
    return true;
}

// A block is an 8-byte length followed by the parts joined together. The offset is taken before
// the length is written and returned with the data flag, which tells it from a group. An empty
// block takes no space in the file. After a failed write the returned value means nothing, so
// callers look at failed().
uint64_t Stream::data_parts(const std::vector<const void*>& parts, const std::vector<size_t>& sizes) {
    uint64_t total = 0;
    for (size_t s : sizes) total += s;
    if (total == 0) return kEmptyData;
    const uint64_t at = pos_;
    std::vector<uint8_t> head;
    append_le(head, total, 8);
    put(head.data(), head.size());
    for (size_t i = 0; i < parts.size() && i < sizes.size(); ++i) put(parts[i], sizes[i]);
    return at | kDataFlag;
}

// A group is a child count followed by one 8-byte offset per child, so three children take 32
// bytes. The children must be written already, as their offsets are needed here.
uint64_t Stream::group(const std::vector<uint64_t>& children) {
    if (children.empty()) return kEmptyGroup;
    const uint64_t at = pos_;
    std::vector<uint8_t> b;
    append_le(b, children.size(), 8);
    for (uint64_t c : children) append_le(b, c, 8);
    put(b.data(), b.size());
    return at;
}

bool Stream::finish(uint64_t root_group) {
    if (!f_) return false;
    bool ok = !failed_;
    if (ok) {
        uint8_t root[8];
        for (int i = 0; i < 8; ++i) root[i] = static_cast<uint8_t>(root_group >> (8 * i));
        const uint8_t frozen = 0xff;
        // The root offset goes in first and the frozen byte last, so a file cut off earlier is not
        // marked as complete. These writes bypass put because they overwrite header bytes; pos_
        // remains the file's full length for the commit below.
        ok = std::fflush(f_) == 0 && std::fseek(f_, 8, SEEK_SET) == 0 && std::fwrite(root, 1, 8, f_) == 8 &&
             std::fseek(f_, 5, SEEK_SET) == 0 && std::fwrite(&frozen, 1, 1, f_) == 1 && std::fflush(f_) == 0;
    }
    const std::string tmp = path_ + ".tmp";
    // On failure the handle is closed here. Otherwise it is handed to commit_temp_file and not
    // used again, which is why f_ is cleared in both cases.
    if (!ok) std::fclose(f_);
    ok = ok && hostweave::commit_temp_file(f_, tmp, path_, static_cast<int64_t>(pos_)) == hostweave::TempCommit::ok;
    f_ = nullptr;
    if (!ok) {
        std::remove(tmp.c_str());
        if (error_.empty()) error_ = "write failed (disk full?): " + path_;
        failed_ = true;
    }
    return ok;
}

// Does nothing once finish has run, because f_ is null by then. The destructor can call it without
// touching a published file.
void Stream::abandon() {
    if (!f_) return;
    std::fclose(f_);
    f_ = nullptr;
    std::remove((path_ + ".tmp").c_str());
}

// ---------------------------------------------------------------- tree

Property* Property::add(const std::string& child, PropertyKind k, Pod p, uint8_t ext, const std::string& md,
                        uint32_t ts) {
    // The node is held by unique_ptr, so the returned pointer stays valid when more children are
    // added and the vector grows. Object::add relies on the same thing.
    auto prop = std::make_unique<Property>();
    prop->name = child;
    prop->kind = k;
    prop->pod = p;
    prop->extent = ext;
    prop->metadata = md;
    prop->time_sampling = ts;
    children.push_back(std::move(prop));
    return children.back().get();
}

Object* Object::add(const std::string& child, const std::string& md) {
    auto obj = std::make_unique<Object>();
    obj->name = child;
    obj->metadata = md;
    children.push_back(std::move(obj));
    return children.back().get();
}

// Per property: u32 info word (bits 0-1 kind, 2-3 width of the size fields,
// 4-7 pod, 8 time-sampling index follows, 9 first and last changed indices
// follow, 10 homogeneous array, 11 every sample equals the first, 12-19
// extent, 20-27 metadata index with 0xff for inline metadata), then for
// scalar and array properties the sample count, the changed indices and the
// time-sampling index when flagged, then the name and the inline metadata.
std::vector<uint8_t> property_headers(const std::vector<std::unique_ptr<Property>>& props) {
    std::vector<uint8_t> b;
    for (const auto& pp : props) {
        const Property& p = *pp;
        // An array sample stores two entries, its data and its element count, while a scalar
        // sample stores one. Halving gives the number of samples really written.
        const uint32_t stored = p.kind == PropertyKind::Array ? static_cast<uint32_t>(p.stored.size() / 2)
                                                              : static_cast<uint32_t>(p.stored.size());
        // Stored samples come first and repeats after them, so the last change is at stored - 1.
        // Ten samples all stored give 1 and 9, which readers assume when nothing is written. Three
        // stored and seven repeated give 1 and 2, which must be spelled out. One stored and nine
        // repeated is constant and needs no indices.
        const uint32_t first = stored > 1 ? 1 : 0;
        const uint32_t last = stored > 0 ? stored - 1 : 0;
        const bool constant = p.kind != PropertyKind::Compound && stored <= 1 && p.next_sample > 1;
        const bool explicit_changes = !constant && p.kind != PropertyKind::Compound && stored > 0 &&
                                      !(first == 1 && last + 1 == p.next_sample);
        const bool has_ts = p.kind != PropertyKind::Compound && p.time_sampling != 0;
        const uint8_t md_index = p.metadata.empty() ? 0 : kInlineMetadata;
        // All size fields of a property share one width, so the largest decides: 300 samples make
        // even a short name's length take two bytes. The changed indices are below next_sample and
        // need no check of their own.
        const int hint = size_hint(std::max<uint64_t>({p.next_sample, p.time_sampling, p.name.size(), p.metadata.size()}));

        uint32_t info = static_cast<uint32_t>(p.kind) & 3u;
        if (p.kind != PropertyKind::Compound) {
            info |= static_cast<uint32_t>(hint) << 2;
            info |= (static_cast<uint32_t>(p.pod) & 0xfu) << 4;
            if (has_ts) info |= 1u << 8;
            if (explicit_changes) info |= 1u << 9;
            if (p.kind == PropertyKind::Array) info |= 1u << 10;
            if (constant) info |= 1u << 11;
            info |= static_cast<uint32_t>(p.extent) << 12;
        } else {
            info |= static_cast<uint32_t>(hint) << 2;
        }
        info |= static_cast<uint32_t>(md_index) << 20;
        append_le(b, info, 4);
        if (p.kind != PropertyKind::Compound) {
            put_sized(b, p.next_sample, hint);
            if (explicit_changes) {
                put_sized(b, first, hint);
                put_sized(b, last, hint);
            }
            if (has_ts) put_sized(b, p.time_sampling, hint);
        }
        put_sized(b, p.name.size(), hint);
        append(b, p.name.data(), p.name.size());
        if (md_index == kInlineMetadata) {
            put_sized(b, p.metadata.size(), hint);
            append(b, p.metadata.data(), p.metadata.size());
        }
    }
    return b;
}

// ---------------------------------------------------------------- Archive

bool Archive::open(const std::string& path, const std::string& metadata) {
    top_ = Object{};
    top_.name = "ABC";
    metadata_ = metadata;
    // Sampling 0 is the default one, so the first added sampling gets index 1. Properties that use
    // 0 carry no index in their header.
    samplings_.assign(1, TimeSampling{1.0, 0.0});
    open_ = stream_.open(path);
    if (!open_) return false;
    // The two version words are the first data blocks of the file.
    const int32_t versions[2] = {kArchiveFormatVersion, kArchiveLibraryVersion};
    // The first version block takes 8 + 4 bytes from offset 16, so the second starts at 28. The
    // offsets are kept for the root group, which is written last.
    version_blocks_[0] = stream_.data(&versions[0], 4);
    version_blocks_[1] = stream_.data(&versions[1], 4);
    return !stream_.failed();
}

uint32_t Archive::add_uniform_time_sampling(double time_per_cycle, double start_time) {
    samplings_.push_back(TimeSampling{time_per_cycle, start_time});
    return static_cast<uint32_t>(samplings_.size() - 1);
}

// The key and the values form one block: 16 doubles make 128 bytes of values and 144 with the key.
// The values go out as they lie in memory, and values must hold extent elements of the property's
// type.
bool Archive::scalar_sample(Property& p, const void* values) {
    const size_t n = pod_bytes(p.pod) * p.extent;
    uint8_t key[kSampleKeyBytes];
    sample_key(values, n, key);
    p.stored.push_back(stream_.data_parts({key, values}, {sizeof key, n}));
    ++p.next_sample;
    return !stream_.failed();
}

// count is in elements, not numbers: 100 points of three floats are 1200 bytes with a count of
// 100. An empty array gets no key, but its count is still stored so that entries stay in pairs.
bool Archive::array_sample(Property& p, const void* values, uint64_t count) {
    const size_t n = static_cast<size_t>(pod_bytes(p.pod) * p.extent * count);
    uint8_t key[kSampleKeyBytes];
    sample_key(values, n, key);
    p.stored.push_back(n ? stream_.data_parts({key, values}, {sizeof key, n}) : kEmptyData);
    uint8_t dims[8];
    for (int i = 0; i < 8; ++i) dims[i] = static_cast<uint8_t>(count >> (8 * i));
    p.stored.push_back(stream_.data(dims, 8));
    ++p.next_sample;
    return !stream_.failed();
}

// Stands for the last stored sample once more. It may only follow stored samples, and none may be
// stored after it, because property_headers takes the index of the last change from the number
// stored.
void Archive::repeat_sample(Property& p) { ++p.next_sample; }

// A scalar or array property becomes the group of its sample blocks. A compound writes its
// children first and their headers last, both in the order of children, because readers match the
// two by position.
uint64_t Archive::write_property(const Property& p) {
    if (p.kind != PropertyKind::Compound) return stream_.group(p.stored);
    std::vector<uint64_t> kids;
    for (const auto& c : p.children) kids.push_back(write_property(*c));
    const std::vector<uint8_t> headers = property_headers(p.children);
    kids.push_back(stream_.data(headers.data(), headers.size()));
    return stream_.group(kids);
}

// Object group: the top compound of its properties, one group per child
// object, then the child headers (u32 name length, name, u8 metadata index,
// inline metadata as u32 length and text) closed by 32 hash bytes.
uint64_t Archive::write_object(const Object& o) {
    std::vector<uint64_t> kids;
    kids.push_back(write_property(o.props));
    for (const auto& c : o.children) kids.push_back(write_object(*c));
    std::vector<uint8_t> headers;
    for (const auto& c : o.children) {
        append_le(headers, c->name.size(), 4);
        append(headers, c->name.data(), c->name.size());
        if (c->metadata.empty()) {
            headers.push_back(0);
        } else {
            headers.push_back(kInlineMetadata);
            append_le(headers, c->metadata.size(), 4);
            append(headers, c->metadata.data(), c->metadata.size());
        }
    }
    uint8_t hashes[32];
    // The first 16 hash bytes are the key of the child headers, the other 16 the key of those
    // first 16.
    sample_key(headers.data(), headers.size(), hashes);
    sample_key(hashes, 16, hashes + 16);
    append(headers, hashes, sizeof hashes);
    kids.push_back(stream_.data(headers.data(), headers.size()));
    return stream_.group(kids);
}

void Archive::abandon() {
    open_ = false;
    stream_.abandon();
}

bool Archive::close() {
    if (!open_) return false;
    // Cleared at once, so a second close returns false, as does one after abandon.
    open_ = false;
    // Largest sample count written with each time sampling.
    std::vector<uint32_t> max_samples(samplings_.size(), 0);
    // Sample counts are known only now, so the whole tree is walked. After 100 frames the mesh's
    // sampling records 100, although the camera that shares it has a single sample.
    std::function<void(const Property&)> scan_prop = [&](const Property& p) {
        if (p.time_sampling < max_samples.size())
            max_samples[p.time_sampling] = std::max(max_samples[p.time_sampling], p.next_sample);
        for (const auto& c : p.children) scan_prop(*c);
    };
    std::function<void(const Object&)> scan_obj = [&](const Object& o) {
        scan_prop(o.props);
        for (const auto& c : o.children) scan_obj(*c);
    };
    scan_obj(top_);

    const uint64_t top = write_object(top_);
    const uint64_t md = stream_.data(metadata_.data(), metadata_.size());
    // Time samplings: per sampling u32 largest sample count, f64 time per
    // cycle, u32 number of stored times, the times.
    std::vector<uint8_t> ts;
    for (size_t i = 0; i < samplings_.size(); ++i) {
        append_le(ts, max_samples[i], 4);
        uint64_t u;
        // The double's bits are copied into an integer so that append_le can write them in the
        // file's byte order. Each sampling takes 4 + 8 + 4 + 8 = 24 bytes, with the start as its
        // one stored time.
        std::memcpy(&u, &samplings_[i].time_per_cycle, 8);
        append_le(ts, u, 8);
        append_le(ts, 1, 4);
        std::memcpy(&u, &samplings_[i].start, 8);
        append_le(ts, u, 8);
    }
    const uint64_t tsd = stream_.data(ts.data(), ts.size());
    const uint64_t indexed_md = kEmptyData;  // every metadata string is inline
    // Readers find these six entries by position, so their order is fixed. If a write failed on
    // the way, the offsets are worthless, but finish sees the failure and publishes nothing.
    const uint64_t root =
        stream_.group({version_blocks_[0], version_blocks_[1], top, md, tsd, indexed_md});
    return stream_.finish(root);
}

}  // namespace ogawa
}  // namespace kx2
