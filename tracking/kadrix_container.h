// The detection core's model container: a single enciphered model ("KXMv1")
// or a pack of named enciphered members ("KXMv2"). Every byte after the
// 8-byte magic is XORed with a repeating 18-byte key. Readers treat the
// deciphered payload as opaque bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kadrix_encmodel {

constexpr size_t kMagicSize = 8;
constexpr size_t kKeySize = 18;
extern const char kMagic[kMagicSize];    // "KXMv1" + three zero bytes
extern const char kMagicV2[kMagicSize];  // "KXMv2" + three zero bytes

constexpr uint32_t kMaxEntries = 64;
constexpr uint32_t kMaxIndexBytes = 1048576;
constexpr uint32_t kMaxNameBytes = 512;
constexpr uint64_t kMaxMemberBytes = 4294967296ull;

struct PackEntry {
    std::string name;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The container key: the setting KX2_KXM_KEY when it holds a well-formed key
// (18 characters of lower-case letters, digits and hyphens), else the
// built-in default. The key is never written to any log.
std::string container_key();
bool is_well_formed_key(const std::string& key);

// Readers with the key of the setting.
bool LoadAndDecrypt(const std::string& path, std::vector<uint8_t>& out, std::string& error);
bool ReadPackIndex(const std::string& path, std::vector<PackEntry>& entries, std::string& error);
bool LoadFromPack(const std::string& pack, const std::string& member, std::vector<uint8_t>& out,
                  std::string& error);

// The same with an explicit key (18 bytes).
bool LoadAndDecrypt(const std::string& path, const std::string& key, std::vector<uint8_t>& out,
                    std::string& error);
bool ReadPackIndex(const std::string& path, const std::string& key,
                   std::vector<PackEntry>& entries, std::string& error);
bool LoadFromPack(const std::string& pack, const std::string& key, const std::string& member,
                  std::vector<uint8_t>& out, std::string& error);

}  // namespace kadrix_encmodel
