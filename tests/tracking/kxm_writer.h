// Test-only writer of detection-core containers with a chosen key.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kx2_test {

constexpr char kTestKey[] = "test-key-0123-abcd";  // 18 characters

// The key index follows the absolute file position less 8, so byte 8 takes key[0] and, with an
// 18-character key, byte 26 takes it again. pos must be at least 8 and key must not be empty.
// Calling it twice over the same range restores the bytes.
inline void xor_at(std::vector<uint8_t>& file, size_t pos, size_t n, const std::string& key) {
    for (size_t i = 0; i < n; ++i) file[pos + i] ^= static_cast<uint8_t>(key[(pos + i - 8) % key.size()]);
}

// Low byte first, whatever the byte order of the host.
inline void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline std::vector<uint8_t> make_v1(const std::vector<uint8_t>& payload, const std::string& key) {
    std::vector<uint8_t> f = {'K', 'X', 'M', 'v', '1', 0, 0, 0};
    f.insert(f.end(), payload.begin(), payload.end());
    xor_at(f, 8, payload.size(), key);
    return f;
}

struct PackMember {
    std::string name;
    std::vector<uint8_t> bytes;
    // Overrides for corruption cases; negative keeps the true value.
    int64_t offset = -1;
    // Zero counts as an override and is written as given.
    int64_t length = -1;
    // Changes only the stored number; the name's own bytes still follow in full.
    int64_t name_len = -1;
};

// Members follow the index in order. count_override / index_len_override
// write other values into the header (after ciphering nothing else).
inline std::vector<uint8_t> make_pack(const std::vector<PackMember>& members, const std::string& key,
                                      int64_t count_override = -1, int64_t index_len_override = -1,
                                      size_t index_slack = 0) {
    // An entry is a 4-byte name length, the name, and 8 bytes each for offset and length, so a
    // 5-letter name takes 25.
    size_t L = index_slack;
    for (const auto& m : members) L += 4 + m.name.size() + 16;
    // Offsets count from the start of the file: 8 bytes of magic, two 4-byte header fields, then
    // the index.
    uint64_t pos = 16 + L;
    std::vector<uint8_t> index;
    for (const auto& m : members) {
        put_u32(index, static_cast<uint32_t>(m.name_len >= 0 ? m.name_len : m.name.size()));
        index.insert(index.end(), m.name.begin(), m.name.end());
        put_u64(index, m.offset >= 0 ? static_cast<uint64_t>(m.offset) : pos);
        put_u64(index, m.length >= 0 ? static_cast<uint64_t>(m.length) : m.bytes.size());
        // Advances by the true size even under an override, so later members keep their right
        // offsets.
        pos += m.bytes.size();
    }
    index.resize(L, 0);
    std::vector<uint8_t> f = {'K', 'X', 'M', 'v', '2', 0, 0, 0};
    put_u32(f, static_cast<uint32_t>(count_override >= 0 ? count_override : members.size()));
    put_u32(f, static_cast<uint32_t>(index_len_override >= 0 ? index_len_override : L));
    f.insert(f.end(), index.begin(), index.end());
    for (const auto& m : members) f.insert(f.end(), m.bytes.begin(), m.bytes.end());
    // Count and index length are ciphered too; only the magic stays readable.
    xor_at(f, 8, f.size() - 8, key);
    return f;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kx2_test
