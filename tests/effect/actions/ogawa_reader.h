// A reader of Ogawa archives written for the tests, from the layout alone:
// it walks groups and data blocks by position and decodes the Alembic
// object, property and time-sampling records the exporter writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kx2test {

// The whole archive held in memory. A child is a 64-bit word: the top bit set marks a data block
// and the other 63 bits give its position, while a clear top bit marks a group at that position.
// Position zero stands for an empty child of either kind. Groups and blocks both start with a
// 64-bit count.
struct OgawaFile {
    std::vector<uint8_t> b;

    uint64_t u64(uint64_t at) const {
        if (at + 8 > b.size()) throw std::runtime_error("read past the end");
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
        return v;
    }
    static bool is_data(uint64_t child) { return (child >> 63) != 0; }
    std::vector<uint64_t> group(uint64_t child) const {
        if (is_data(child)) throw std::runtime_error("expected a group");
        if (child == 0) return {};
        const uint64_t n = u64(child);
        // Dividing the space left, instead of multiplying n by 8, keeps a corrupt huge count from
        // overflowing; u64 still bounds each entry.
        if (n > (b.size() - child) / 8) throw std::runtime_error("group count past the end");
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < n; ++i) out.push_back(u64(child + 8 + 8 * i));
        return out;
    }
    std::vector<uint8_t> data(uint64_t child) const {
        if (!is_data(child)) throw std::runtime_error("expected data");
        const uint64_t at = child & ~(1ull << 63);
        if (at == 0) return {};
        const uint64_t n = u64(at);
        // The subtraction cannot wrap, because u64(at) has already proved that at + 8 lies within
        // the file.
        if (n > b.size() - at - 8) throw std::runtime_error("data past the end");
        return std::vector<uint8_t>(b.begin() + at + 8, b.begin() + at + 8 + n);
    }
};

// Reads a header block front to back. It keeps a reference, so the bytes must outlive the cursor.
// A read past the end throws before the position moves.
struct Cursor {
    const std::vector<uint8_t>& d;
    size_t at = 0;
    uint64_t le(int n) {
        if (at + n > d.size()) throw std::runtime_error("header past the end");
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(d[at + i]) << (8 * i);
        at += n;
        return v;
    }
    std::string text(size_t n) {
        if (at + n > d.size()) throw std::runtime_error("text past the end");
        std::string s(d.begin() + at, d.begin() + at + n);
        at += n;
        return s;
    }
};

struct PropHeader {
    int kind = 0;  // 0 compound, 1 scalar, 2 array
    int pod = 0;
    int extent = 0;
    uint64_t next_sample = 0, first = 0, last = 0, time_sampling = 0;
    std::string name, metadata;
    uint64_t group = 0;  // the property's group
};

// Headers are packed with no index, so each one must be read in full to find where the next
// starts. Bits 2 and 3 of the info word choose the width of every later count and length: hint 0
// is one byte, 1 is two, anything else four.
inline std::vector<PropHeader> read_prop_headers(const std::vector<uint8_t>& d) {
    std::vector<PropHeader> out;
    Cursor c{d};
    while (c.at < d.size()) {
        PropHeader h;
        const uint32_t info = static_cast<uint32_t>(c.le(4));
        h.kind = info & 3;
        const int hint = (info >> 2) & 3;
        const int w = hint == 0 ? 1 : hint == 1 ? 2 : 4;
        const uint32_t md_index = (info >> 20) & 0xff;
        if (h.kind != 0) {
            h.pod = (info >> 4) & 0xf;
            h.extent = (info >> 12) & 0xff;
            h.next_sample = c.le(w);
            // Explicit first and last changing samples are stored under bit 9. Bit 11 marks a
            // property that stays constant. With neither bit the range is implied: 5 samples give
            // first 1 and last 4.
            if (info & (1u << 9)) {
                h.first = c.le(w);
                h.last = c.le(w);
            } else if (info & (1u << 11)) {
                h.first = h.last = 0;
            } else {
                h.first = 1;
                h.last = h.next_sample - 1;
            }
            if (info & (1u << 8)) h.time_sampling = c.le(w);
        }
        h.name = c.text(c.le(w));
        // Index 0xff means the metadata text follows inline. Other indices are not resolved here,
        // and metadata stays empty.
        if (md_index == 0xff) h.metadata = c.text(c.le(w));
        out.push_back(h);
    }
    return out;
}

// A compound property's children by name, with their groups attached.
inline std::map<std::string, PropHeader> compound(const OgawaFile& f, uint64_t grp) {
    // The last child holds the headers and the ones before it are the properties in the same
    // order, so the counts must differ by exactly one before groups are paired by position.
    const auto kids = f.group(grp);
    if (kids.empty()) throw std::runtime_error("compound without headers");
    auto hs = read_prop_headers(f.data(kids.back()));
    if (hs.size() + 1 != kids.size()) throw std::runtime_error("compound child count mismatch");
    std::map<std::string, PropHeader> out;
    for (size_t i = 0; i < hs.size(); ++i) {
        hs[i].group = kids[i];
        out[hs[i].name] = hs[i];
    }
    return out;
}

struct ObjHeader {
    std::string name, metadata;
    uint64_t group = 0;
};

// An object's children are its own properties, then one group per child object, then the header
// block. That is why the count check adds 2 and child i takes kids[1 + i].
inline std::vector<ObjHeader> child_objects(const OgawaFile& f, uint64_t obj) {
    const auto kids = f.group(obj);
    const auto d = f.data(kids.back());
    if (d.size() < 32) throw std::runtime_error("object headers without hashes");
    // The block ends in 32 bytes of hashes, which would be misread as another header if left on.
    std::vector<uint8_t> body(d.begin(), d.end() - 32);
    Cursor c{body};
    std::vector<ObjHeader> out;
    while (c.at < body.size()) {
        ObjHeader h;
        h.name = c.text(c.le(4));
        const uint64_t md = c.le(1);
        if (md == 0xff) h.metadata = c.text(c.le(4));
        out.push_back(h);
    }
    if (out.size() + 2 != kids.size()) throw std::runtime_error("object child count mismatch");
    for (size_t i = 0; i < out.size(); ++i) out[i].group = kids[1 + i];
    return out;
}

// Sample k of a scalar or array property (array: data block only), without
// its 16-byte key.
inline std::vector<uint8_t> sample_bytes(const OgawaFile& f, const PropHeader& p, size_t k) {
    const auto kids = f.group(p.group);
    // Array samples take two children each, data then dimensions, so sample 3 is child 6; for a
    // scalar it is child 3. k counts stored samples, and the header's first and last are not
    // consulted.
    const size_t per = p.kind == 2 ? 2 : 1;
    if (per * k >= kids.size()) throw std::runtime_error("sample out of range");
    auto d = f.data(kids[per * k]);
    if (d.empty()) return d;
    if (d.size() < 16) throw std::runtime_error("sample without key");
    return std::vector<uint8_t>(d.begin() + 16, d.end());
}

// Copies the bytes instead of casting the pointer, so alignment does not matter. Leftover bytes
// are dropped: 10 bytes read as float give 2 values.
template <typename T>
std::vector<T> as(const std::vector<uint8_t>& d) {
    std::vector<T> v(d.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), d.data(), v.size() * sizeof(T));
    return v;
}

struct TimeSampling {
    uint32_t max_samples;
    double time_per_cycle;
    std::vector<double> times;
};

// Records follow one another: 4 bytes of sample count, 8 of cycle length, 4 for the number of
// times, then 8 per time. A record with two times takes 32 bytes.
inline std::vector<TimeSampling> time_samplings(const std::vector<uint8_t>& d) {
    Cursor c{d};
    std::vector<TimeSampling> out;
    while (c.at < d.size()) {
        TimeSampling t;
        t.max_samples = static_cast<uint32_t>(c.le(4));
        uint64_t u = c.le(8);
        std::memcpy(&t.time_per_cycle, &u, 8);
        const uint64_t n = c.le(4);
        for (uint64_t i = 0; i < n; ++i) {
            u = c.le(8);
            double x;
            std::memcpy(&x, &u, 8);
            t.times.push_back(x);
        }
        out.push_back(t);
    }
    return out;
}

}  // namespace kx2test
