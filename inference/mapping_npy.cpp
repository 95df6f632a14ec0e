/*
 * Reads numeric arrays out of an npz archive without a general npy reader. find looks an entry up
 * and has parse check its header and locate the values; ints and doubles then copy them out, each
 * accepting one kind and returning an empty vector for anything else. An empty result can
 * therefore also mean a zero-length array, and the Member's flags tell the cases apart.
 */
#include "inference/mapping_npy.h"

#include <cstring>
#include <limits>

namespace kx2 {
namespace mapping_npy {

namespace {

bool parse(const uint8_t* b, size_t n, Member& m) {
    if (!b || n < 10 || b[0] != 0x93 || std::memcmp(b + 1, "NUMPY", 5) != 0) return false;
    uint64_t hlen = 0, start = 0;
    // Format version 1 stores the header length in two bytes, later ones in four, which moves the
    // start of the header text from 10 to 12.
    if (b[6] == 1) {
        hlen = static_cast<uint64_t>(b[8]) | (static_cast<uint64_t>(b[9]) << 8);
        start = 10;
    } else {
        if (n < 12) return false;
        hlen = static_cast<uint64_t>(b[8]) | (static_cast<uint64_t>(b[9]) << 8) |
               (static_cast<uint64_t>(b[10]) << 16) | (static_cast<uint64_t>(b[11]) << 24);
        start = 12;
    }
    if (hlen > kNpyMaxHeaderBytes || start + hlen > n) return false;
    const std::string text(reinterpret_cast<const char*>(b + start), static_cast<size_t>(hlen));
    const size_t kd = text.find("'descr'");
    if (kd == std::string::npos) return false;
    const size_t q0 = text.find('\'', kd + 7);
    const size_t q1 = q0 == std::string::npos ? q0 : text.find('\'', q0 + 1);
    if (q1 == std::string::npos) return false;
    std::string code = text.substr(q0 + 1, q1 - q0 - 1);
    // Big-endian codes keep their '>' and so match none of the types below.
    if (!code.empty() && (code[0] == '<' || code[0] == '|' || code[0] == '=')) code.erase(0, 1);
    if (code == "f8") m.kind = 'f', m.item = 8;
    else if (code == "f4") m.kind = 'f', m.item = 4;
    else if (code == "i8") m.kind = 'i', m.item = 8;
    else if (code == "i4") m.kind = 'i', m.item = 4;
    else return false;
    if (text.find("'fortran_order': True") != std::string::npos) return false;
    const size_t ks = text.find("'shape'");
    if (ks == std::string::npos) return false;
    const size_t open = text.find('(', ks);
    const size_t close = open == std::string::npos ? open : text.find(')', open);
    if (close == std::string::npos) return false;
    const std::string inner = text.substr(open + 1, close - open - 1);
    // Starting at 1 makes the empty shape "()" a single value. "(2, 3)" gives 6, and the trailing
    // comma of "(3,)" adds no dimension.
    uint64_t count = 1;
    size_t pos = 0;
    while (pos < inner.size()) {
        size_t comma = inner.find(',', pos);
        if (comma == std::string::npos) comma = inner.size();
        std::string piece;
        for (size_t i = pos; i < comma; ++i)
            if (inner[i] != ' ') piece.push_back(inner[i]);
        pos = comma + 1;
        if (piece.empty()) continue;
        int64_t d = 0;
        if (!parse_int_token(piece, d) || d < 0 || d > kNpyMaxDim) return false;
        // Tests by division before multiplying, so the product cannot wrap round to a small count
        // that would pass the size check.
        if (d != 0 && count > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d))
            return false;
        count *= static_cast<uint64_t>(d);
    }
    const uint64_t off = start + hlen;
    if (count > (n - off) / static_cast<uint64_t>(m.item)) return false;
    m.count = count;
    // Points into the given buffer without copying, so the Member's data is usable only while that
    // buffer lives.
    m.data = b + off;
    return true;
}

}  // namespace

Member find(Npz& archive, const std::string& name, bool npy_suffix_only) {
    Member m;
    bool listed = false;
    for (const ZipEntry& e : archive.entries())
        if (e.name == name + ".npy" || (!npy_suffix_only && e.name == name)) listed = true;
    if (!listed) return m;
    // An entry that is listed but cannot be parsed ends up present yet not readable, which callers
    // can tell from a missing one.
    m.present = true;
    const NpzBytes bytes = archive.raw(name);
    m.readable = bytes && parse(bytes.data, bytes.size, m);
    return m;
}

std::vector<int32_t> ints(const Member& m) {
    std::vector<int32_t> out;
    if (!m.readable || m.kind != 'i') return out;
    out.resize(static_cast<size_t>(m.count));
    for (size_t i = 0; i < out.size(); ++i) {
        if (m.item == 4) {
            // Copied bytewise because the values may start at an unaligned address.
            std::memcpy(&out[i], m.data + 4 * i, 4);
        } else {
            uint32_t low;
            std::memcpy(&low, m.data + 8 * i, 4);  // little-endian: the low half comes first
            // Keeps the low 32 bits: -1 stays -1, but 2^32 + 3 becomes 3.
            out[i] = static_cast<int32_t>(low);
        }
    }
    return out;
}

std::vector<double> doubles(const Member& m) {
    std::vector<double> out;
    if (!m.readable || m.kind != 'f') return out;
    out.resize(static_cast<size_t>(m.count));
    for (size_t i = 0; i < out.size(); ++i) {
        if (m.item == 8) {
            std::memcpy(&out[i], m.data + 8 * i, 8);
        } else {
            float f;
            std::memcpy(&f, m.data + 4 * i, 4);
            out[i] = f;
        }
    }
    return out;
}

}  // namespace mapping_npy
}  // namespace kx2
