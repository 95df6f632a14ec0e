// Minimal writer of uncompressed .npz archives for tests that need archives
// with chosen element types and members.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kx2test {

// Builds an .npz archive in memory, then writes it out in one go. npy() copies a vector's raw
// bytes into a member, npy_bytes() puts the NPY header before them, and write_npz() packs the
// results into a ZIP. The element type is recorded only in descr, so descr must match the bytes in
// data.
struct NpyMember {
  std::string name;   // without ".npy"
  std::string descr;  // e.g. "<i4", "<f8"
  std::vector<int64_t> shape;
  std::string data;   // raw little-endian bytes
};

template <class T>
NpyMember npy(const std::string& name, const std::string& descr, const std::vector<T>& values,
              std::vector<int64_t> shape = {}) {
  // An empty shape means one dimension: five values give {5}. A given shape is used as it is, so
  // its product must equal the number of values.
  NpyMember m{name, descr, shape.empty() ? std::vector<int64_t>{static_cast<int64_t>(values.size())} : shape, {}};
  m.data.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
  return m;
}

inline std::string npy_bytes(const NpyMember& m) {
  std::string shape = "(";
  // One dimension needs the trailing comma, as in (3,), because Python reads (3) as a plain
  // number.
  for (size_t i = 0; i < m.shape.size(); ++i) shape += std::to_string(m.shape[i]) + (m.shape.size() == 1 ? "," : (i + 1 < m.shape.size() ? ", " : ""));
  shape += ")";
  // Padding makes the array data start at a multiple of 64 bytes. For <i4 and (3,) this text has
  // 57 characters; with 10 bytes before it and the newline that is 68, padded to 128.
  std::string h = "{'descr': '" + m.descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + h.size() + 1) % 64 != 0) h += ' ';
  h += '\n';
  // The explicit length keeps the zero byte, at which a plain C string would end.
  std::string out("\x93NUMPY\x01\x00", 8);
  out += static_cast<char>(h.size() & 0xFF);
  out += static_cast<char>(h.size() >> 8);
  return out + h + m.data;
}

inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// Writes the members as a stored (uncompressed) ZIP archive.
inline bool write_npz(const std::string& path, const std::vector<NpyMember>& members) {
  std::string file, dir;
  for (const NpyMember& m : members) {
    const std::string name = m.name + ".npy", body = npy_bytes(m);
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    // Taken before the local header is appended, since the directory entry must point at that
    // header's first byte.
    const uint32_t off = static_cast<uint32_t>(file.size());
    put32(file, 0x04034b50);
    put16(file, 20); put16(file, 0); put16(file, 0); put16(file, 0); put16(file, 0);
    put32(file, crc); put32(file, static_cast<uint32_t>(body.size())); put32(file, static_cast<uint32_t>(body.size()));
    put16(file, static_cast<uint32_t>(name.size())); put16(file, 0);
    file += name + body;
    put32(dir, 0x02014b50);
    put16(dir, 20); put16(dir, 20); put16(dir, 0); put16(dir, 0); put16(dir, 0); put16(dir, 0);
    put32(dir, crc); put32(dir, static_cast<uint32_t>(body.size())); put32(dir, static_cast<uint32_t>(body.size()));
    put16(dir, static_cast<uint32_t>(name.size())); put16(dir, 0); put16(dir, 0); put16(dir, 0); put16(dir, 0);
    put32(dir, 0); put32(dir, off);
    dir += name;
  }
  const uint32_t dir_off = static_cast<uint32_t>(file.size());
  file += dir;
  put32(file, 0x06054b50);
  put16(file, 0); put16(file, 0);
  put16(file, static_cast<uint32_t>(members.size())); put16(file, static_cast<uint32_t>(members.size()));
  put32(file, static_cast<uint32_t>(dir.size())); put32(file, dir_off); put16(file, 0);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  // fclose comes first so that the file is closed even after a short write, and a failed final
  // flush also returns false.
  return std::fclose(f) == 0 && ok;
}

}  // namespace kx2test
