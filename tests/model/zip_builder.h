/*
 * Assembles test archives in memory: array bytes are wrapped as a NumPy member, stored or deflated
 * into a Member, laid out as a ZIP and written to a temporary file. Sizes and methods are copied
 * from each Member without being checked against its data, so a test can describe a member
 * falsely. All multi-byte header fields go through the two little-endian writers, and the central
 * directory relies on offsets collected while the local entries are written.
 */
#pragma once
// Builds NumPy members and ZIP archives byte by byte for the reader tests:
// stored or deflated members, any method and sizes, written to a temporary.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kx2test {

// ---- byte builders ----

inline void put16(std::vector<uint8_t>& b, uint32_t v) {
    // Low byte first, and bits above 16 are dropped. Through put32, 0x04034B50 comes out as 50 4B
    // 03 04.
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A .npy member: version 1 header with the given dictionary text.
inline std::vector<uint8_t> npy(const std::string& dict, const std::vector<uint8_t>& data, int major = 1) {
    std::vector<uint8_t> b = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(major), 0};
    // Version 1 has a 16-bit header length, later versions a 32-bit one. The dictionary is written
    // as given, with no padding or newline added, so the caller supplies these if the test needs
    // them.
    if (major == 1) put16(b, static_cast<uint32_t>(dict.size()));
    else put32(b, static_cast<uint32_t>(dict.size()));
    b.insert(b.end(), dict.begin(), dict.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline std::vector<uint8_t> f32_bytes(const std::vector<float>& v) {
    std::vector<uint8_t> b(v.size() * 4);
    // Copies the floats in the host's byte order, so the dictionary's dtype has to agree with
    // that.
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Raw deflate (no zlib header) at the given level and strategy.
inline std::vector<uint8_t> deflate_raw(const std::vector<uint8_t>& in, int level = 6,
                                        int strategy = Z_DEFAULT_STRATEGY) {
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    // Negative window bits leave out the zlib header and trailer, since ZIP method 8 holds a bare
    // deflate stream.
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy);
    // Sized for the worst case so that a single Z_FINISH call can complete the stream.
    std::vector<uint8_t> out(deflateBound(&zs, in.size()) + 16);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

struct Member {
    std::string name;
    std::vector<uint8_t> stored;   // bytes as they sit in the file
    uint16_t method = 0;
    // Size claimed in both headers; it may differ from what the stored bytes really expand to.
    uint32_t uncompressed = 0;
};

inline Member stored_member(const std::string& name, const std::vector<uint8_t>& bytes) {
    return {name, bytes, 0, static_cast<uint32_t>(bytes.size())};
}
inline Member deflated_member(const std::string& name, const std::vector<uint8_t>& bytes) {
    return {name, deflate_raw(bytes), 8, static_cast<uint32_t>(bytes.size())};
}

inline std::vector<uint8_t> zip(const std::vector<Member>& members, size_t comment = 0) {
    std::vector<uint8_t> b;
    std::vector<uint32_t> offsets;
    for (const Member& m : members) {
        // Taken before the local header is appended, because the directory entry must point at
        // that header's signature.
        offsets.push_back(static_cast<uint32_t>(b.size()));
        put32(b, 0x04034B50u);
        put16(b, 20);
        put16(b, 0);
        put16(b, m.method);
        // Modification time and date, two 16-bit fields written as one zero.
        put32(b, 0);
        put32(b, 0);  // crc: never checked
        put32(b, static_cast<uint32_t>(m.stored.size()));
        put32(b, m.uncompressed);
        put16(b, static_cast<uint32_t>(m.name.size()));
        put16(b, 0);
        b.insert(b.end(), m.name.begin(), m.name.end());
        b.insert(b.end(), m.stored.begin(), m.stored.end());
    }
    const uint32_t dir = static_cast<uint32_t>(b.size());
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        put32(b, 0x02014B50u);
        put16(b, 20);
        put16(b, 20);
        put16(b, 0);
        put16(b, m.method);
        put32(b, 0);
        put32(b, 0);
        put32(b, static_cast<uint32_t>(m.stored.size()));
        put32(b, m.uncompressed);
        put16(b, static_cast<uint32_t>(m.name.size()));
        // Extra length, comment length, disk number and both attribute fields are zero, so the
        // name directly follows the offset.
        put16(b, 0);
        put16(b, 0);
        put16(b, 0);
        put16(b, 0);
        put32(b, 0);
        put32(b, offsets[i]);
        b.insert(b.end(), m.name.begin(), m.name.end());
    }
    // Measured before the end record is appended, so it covers the directory entries alone.
    const uint32_t dir_size = static_cast<uint32_t>(b.size()) - dir;
    put32(b, 0x06054B50u);
    put16(b, 0);
    put16(b, 0);
    put16(b, static_cast<uint32_t>(members.size()));
    put16(b, static_cast<uint32_t>(members.size()));
    put32(b, dir_size);
    put32(b, dir);
    // The length field has 16 bits while the filler below uses the full count, so they agree only
    // up to 65535.
    put16(b, static_cast<uint32_t>(comment));
    b.insert(b.end(), comment, 'c');
    return b;
}

inline std::string write_temp(const std::string& tag, const std::vector<uint8_t>& bytes) {
    // The tag alone tells files apart; reusing one overwrites the earlier archive.
    std::string path = ::testing::TempDir() + "npz_" + tag + ".npz";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (bytes.size()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

}  // namespace kx2test
