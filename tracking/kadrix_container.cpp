/*
 * Reads containers whose bytes after the magic are XORed with a repeating key: either one payload
 * per file, or a pack with an index of named members. Overloads without a key fetch it through
 * container_key and forward. LoadFromPack goes through ReadPackIndex, then reopens the file and
 * reads just the one member. The loaders return false with a text in error, and check sizes before
 * allocating from them.
 */
#include "tracking/kadrix_container.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kadrix_encmodel {

const char kMagic[kMagicSize] = {'K', 'X', 'M', 'v', '1', 0, 0, 0};
const char kMagicV2[kMagicSize] = {'K', 'X', 'M', 'v', '2', 0, 0, 0};

namespace {

// Default of the KX2_KXM_KEY setting.
const char kDefaultKey[] = "orwick-kxm-core-v2";
static_assert(sizeof(kDefaultKey) - 1 == kKeySize, "container key length");

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const std::string& path) { return File(std::fopen(path.c_str(), "rb")); }

// Directories, pipes and other things that are not regular files are refused, as their size says
// nothing about the readable bytes.
bool file_size(std::FILE* f, uint64_t& size) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// XOR is its own inverse. key_pos is the distance from the first byte after the magic, so a
// stretch can be deciphered without the bytes before it. The key must not be empty because of the
// modulo; callers check its length first.
void decipher(uint8_t* data, size_t n, const std::string& key, uint64_t key_pos) {
    const uint64_t k = key.size();
    for (size_t i = 0; i < n; ++i) data[i] ^= static_cast<uint8_t>(key[(key_pos + i) % k]);
}

// Built byte by byte as little-endian whatever the host order: 0x2c 0x01 0x00 0x00 gives 300. The
// casts come before the shifts so that a high top byte does not overflow int.
uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t read_u64(const uint8_t* p) {
    return static_cast<uint64_t>(read_u32(p)) | (static_cast<uint64_t>(read_u32(p + 4)) << 32);
}

bool usable_key(const std::string& key, std::string& error) {
    if (key.size() != kKeySize) {
        error = "container key has the wrong length";
        return false;
    }
    return true;
}

}  // namespace

// Stricter than usable_key: container_key applies it to the environment value, while a key passed
// in by the caller needs just the right length.
bool is_well_formed_key(const std::string& key) {
    if (key.size() != kKeySize) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::string container_key() {
    const char* v = std::getenv("KX2_KXM_KEY");
    // An ill-formed value is ignored without a message and the default is used.
    if (v && is_well_formed_key(v)) return v;
    return kDefaultKey;
}

bool LoadAndDecrypt(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    return LoadAndDecrypt(path, container_key(), out, error);
}
bool ReadPackIndex(const std::string& path, std::vector<PackEntry>& entries, std::string& error) {
    return ReadPackIndex(path, container_key(), entries, error);
}
bool LoadFromPack(const std::string& pack, const std::string& member, std::vector<uint8_t>& out,
                  std::string& error) {
    return LoadFromPack(pack, container_key(), member, out, error);
}

bool LoadAndDecrypt(const std::string& path, const std::string& key, std::vector<uint8_t>& out,
                    std::string& error) {
    out.clear();
    error.clear();
    if (!usable_key(key, error)) return false;
    File f = open_file(path);
    uint64_t size = 0;
    if (!f || !file_size(f.get(), size)) {
        error = "could not open file";
        return false;
    }
    // A file of exactly the magic is accepted and yields an empty payload.
    if (size < kMagicSize) {
        error = "file too small to be a valid .kxm";
        return false;
    }
    if (size > (1ull << 40)) {
        error = "short read";
        return false;
    }
    std::vector<uint8_t> all(static_cast<size_t>(size));
    if (std::fread(all.data(), 1, all.size(), f.get()) != all.size()) {
        error = "short read";
        return false;
    }
    if (std::memcmp(all.data(), kMagic, kMagicSize) != 0) {
        error = "magic mismatch \xE2\x80\x94 not an .kxm file or wrong version";
        return false;
    }
    out.assign(all.begin() + kMagicSize, all.end());
    decipher(out.data(), out.size(), key, 0);
    return true;
}

bool ReadPackIndex(const std::string& path, const std::string& key,
                   std::vector<PackEntry>& entries, std::string& error) {
    entries.clear();
    error.clear();
    if (!usable_key(key, error)) return false;
    File f = open_file(path);
    if (!f) {
        error = "could not open pack";
        return false;
    }
    uint8_t head[8];
    if (std::fread(head, 1, 8, f.get()) != 8 || std::memcmp(head, kMagicV2, kMagicSize) != 0) {
        error = "not an KXMv2 pack";
        return false;
    }
    uint8_t counts[8];
    if (std::fread(counts, 1, 8, f.get()) != 8) {
        error = "truncated pack header";
        return false;
    }
    decipher(counts, 8, key, 0);
    const uint32_t count = read_u32(counts);
    const uint32_t L = read_u32(counts + 4);
    // A wrong key is not detected directly, but will usually give counts outside these limits. The
    // test also bounds L before it sizes the index buffer.
    if (count < 1 || count > kMaxEntries || L < 1 || L > kMaxIndexBytes) {
        error = "implausible pack index (wrong key?)";
        return false;
    }
    uint64_t size = 0;
    // 16 is the magic plus the two counts. When the size is not available, this test is passed
    // over and the read below decides.
    if (file_size(f.get(), size) && size < 16ull + L) {
        error = "truncated pack index";
        return false;
    }
    std::vector<uint8_t> index(L);
    if (std::fread(index.data(), 1, L, f.get()) != L) {
        error = "truncated pack index";
        return false;
    }
    // The index follows the 8 bytes of counts, so its key position goes on at 8.
    decipher(index.data(), L, key, 8);
    uint64_t pos = 0;
    for (uint32_t e = 0; e < count; ++e) {
        if (pos + 4 > L) {
            error = "index overrun";
            entries.clear();
            return false;
        }
        const uint32_t n = read_u32(&index[pos]);
        // An entry is a 4-byte name length, the name, then an 8-byte offset and length, so a
        // 5-byte name takes 25 bytes. pos is 64-bit, so these sums do not wrap.
        if (n < 1 || n > kMaxNameBytes || pos + 4 + n + 16 > L) {
            error = "index overrun";
            entries.clear();
            return false;
        }
        PackEntry pe;
        pe.name.assign(reinterpret_cast<const char*>(&index[pos + 4]), n);
        pe.offset = read_u64(&index[pos + 4 + n]);
        pe.length = read_u64(&index[pos + 4 + n + 8]);
        entries.push_back(std::move(pe));
        pos += 4 + n + 16;
    }
    return true;
}

bool LoadFromPack(const std::string& pack, const std::string& key, const std::string& member,
                  std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    error.clear();
    std::vector<PackEntry> entries;
    if (!ReadPackIndex(pack, key, entries, error)) return false;
    // With duplicate names the first entry wins. hit points into entries, which must stay
    // unchanged while it is in use.
    const PackEntry* hit = nullptr;
    for (const PackEntry& e : entries)
        if (e.name == member) {
            hit = &e;
            break;
        }
    if (!hit) {
        error = "'" + member + "' not in pack (has:";
        for (const PackEntry& e : entries) error += " " + e.name;
        error += ")";
        return false;
    }
    if (hit->length < 1 || hit->length > kMaxMemberBytes) {
        error = "implausible member length";
        return false;
    }
    File f = open_file(pack);
    uint64_t size = 0;
    if (!f || !file_size(f.get(), size)) {
        error = "could not open pack";
        return false;
    }
    // The member must lie inside the file before anything is allocated for it.
    if (hit->offset < kMagicSize || hit->offset > size || hit->length > size - hit->offset) {
        // Offset is compared with size first, so the subtraction cannot wrap, as a sum of offset
        // and length could. In a 1000-byte file, offset 900 and length 200 fail because 200
        // exceeds 100.
        error = "short read";
        return false;
    }
    if (fseeko(f.get(), static_cast<off_t>(hit->offset), SEEK_SET) != 0) {
        error = "seek failed";
        return false;
    }
    out.resize(static_cast<size_t>(hit->length));
    if (std::fread(out.data(), 1, out.size(), f.get()) != out.size()) {
        out.clear();
        error = "short read";
        return false;
    }
    // Offsets count from the start of the file, key positions from the end of the magic: a member
    // at 1000 starts at key position 992.
    decipher(out.data(), out.size(), key, hit->offset - kMagicSize);
    return true;
}

}  // namespace kadrix_encmodel
