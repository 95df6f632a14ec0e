/*
 * Decodes PNG, JPEG and EXR files into float RGBA images, and writes PNG and EXR files for the
 * host. A read checks the file's type and length, then the size in its header, and decodes pixels
 * only once that size is within the limit. A write goes to a temporary file next to the target,
 * which is read back to confirm its size and then renamed into place. The functions offered to
 * other code report failure by returning false with a message in err.
 */
#include "tools/ofxhost/image_io.h"

#include "src/exr_image.h"
#include "tools/ofxhost/png_read.h"

#include <stb_image.h>
#include <tinyexr.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace ofxhost {
namespace {

// 16384 x 16384: larger frames are refused before anything is decoded.
constexpr long long kMaxPixels = 1LL << 28;

// Gives the text after the last dot, or an empty string without one. A dot in a folder name does
// not count: "/a.b/frame" gives "", "/a.b/F.PNG" gives "png".
std::string lower_ext(const std::string &path) {
  auto dot = path.find_last_of('.');
  auto slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string e = path.substr(dot + 1);
  // tolower is undefined for negative values other than EOF, so bytes above 127 in a name must
  // pass through unsigned char.
  for (char &c : e) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return e;
}

bool is_frame_ext(const std::string &e) { return e == "png" || e == "jpg" || e == "jpeg" || e == "exr"; }

bool check_size(const std::string &path, int w, int h, std::string &err) {
  if (w <= 0 || h <= 0) {
    err = path + ": image size " + std::to_string(w) + "x" + std::to_string(h) + " is not positive";
    return false;
  }
  // The product is formed in 64 bits, since 65536 x 65536 would overflow an int. Only the area is
  // limited: 32768 x 8192 is exactly kMaxPixels and passes.
  if (static_cast<long long>(w) * h > kMaxPixels) {
    err = path + ": image size " + std::to_string(w) + "x" + std::to_string(h) + " is too large";
    return false;
  }
  return true;
}

// Reads the EXR header and checks the data window's size against the limits
// and the file's length (hostweave::exr_pixels_fit_file), so a damaged header
// is refused before anything is decoded.
bool exr_header_size(const std::string &path, long long file_bytes, int &width, int &height, std::string &err) {
  int64_t w = 0, h = 0;
  std::string detail;
  switch (hostweave::read_exr_data_window(path, w, h, &detail)) {
    case hostweave::ExrHeaderStatus::ok: break;
    case hostweave::ExrHeaderStatus::not_exr: err = path + ": cannot read EXR: not an OpenEXR file"; return false;
    case hostweave::ExrHeaderStatus::unsupported:
      err = path + ": cannot read EXR: multi-part and deep files are not supported";
      return false;
    case hostweave::ExrHeaderStatus::bad_header: err = path + ": cannot read EXR: " + detail; return false;
  }
  // A 64-bit extent that does not fit an int becomes -1, so check_size refuses it instead of
  // testing a truncated value.
  width = w > INT32_MAX || w < INT32_MIN ? -1 : static_cast<int>(w);
  height = h > INT32_MAX || h < INT32_MIN ? -1 : static_cast<int>(h);
  if (!check_size(path, width, height, err)) return false;
  if (!hostweave::exr_pixels_fit_file(w, h, file_bytes)) {
    err = path + ": image size " + std::to_string(w) + "x" + std::to_string(h) + " is more than the " +
          std::to_string(file_bytes) + "-byte file can hold";
    return false;
  }
  return true;
}

// out is filled only after the header check, the decode and the size comparison have succeeded, so
// a false return leaves it as it was. write_exr also uses this to check its own output.
bool read_exr(const std::string &path, long long file_bytes, FloatImage &out, std::string &err) {
  int hw = 0, hh = 0;
  if (!exr_header_size(path, file_bytes, hw, hh, err)) return false;
  std::vector<float> rgba;
  int w = 0, h = 0;
  std::string detail;
  if (!hostweave::load_exr_rgba(path, rgba, w, h, &detail)) {
    err = path + ": cannot read EXR: " + detail;
    return false;
  }
  // The limits were applied to the header's size, so pixels decoded at any other size are refused.
  if (w != hw || h != hh) {
    err = path + ": EXR header and data disagree on the size";
    return false;
  }
  out.width = w;
  out.height = h;
  out.rgba = std::move(rgba);
  for (float &v : out.rgba) {
    if (!std::isfinite(v)) v = 0.f;  // keeps NaN/inf in a file from reaching plug-ins
  }
  return true;
}

// Takes every file not named .exr and goes by its content: a .jpg that holds PNG data still
// reaches read_png.
bool read_stb(const std::string &path, FloatImage &out, std::string &err) {
  int w = 0, h = 0, n = 0;
  if (!stbi_info(path.c_str(), &w, &h, &n)) {
    const char *why = stbi_failure_reason();
    err = path + ": cannot read image: " + (why ? why : "unknown format");
    return false;
  }
  if (!check_size(path, w, h, err)) return false;
  // PNG (whatever the file's name) through libpng, several times faster than
  // stb_image's inflate and with the same samples; JPEG through stb_image.
  if (has_png_signature(path)) return read_png(path, static_cast<uint64_t>(kMaxPixels), out, err);
  const bool sixteen = stbi_is_16_bit(path.c_str()) != 0;
  int w2 = 0, h2 = 0;
  if (sixteen) {
    // The final 4 asks for four channels whatever the file holds, so px has w * h * 4 samples; n
    // receives the file's own channel count.
    stbi_us *px = stbi_load_16(path.c_str(), &w2, &h2, &n, 4);
    if (!px) {
      const char *why = stbi_failure_reason();
      err = path + ": cannot decode image: " + (why ? why : "corrupt data");
      return false;
    }
    // The copy below counts samples from the header's w and h, so a smaller decoded image would be
    // read past its end.
    if (w2 != w || h2 != h) {
      stbi_image_free(px);
      err = path + ": image header and data disagree on the size";
      return false;
    }
    out.width = w;
    out.height = h;
    assign_unit16(out.rgba, px, static_cast<size_t>(w) * h * 4);
    stbi_image_free(px);
  } else {
    stbi_uc *px = stbi_load(path.c_str(), &w2, &h2, &n, 4);
    if (!px) {
      const char *why = stbi_failure_reason();
      err = path + ": cannot decode image: " + (why ? why : "corrupt data");
      return false;
    }
    if (w2 != w || h2 != h) {
      stbi_image_free(px);
      err = path + ": image header and data disagree on the size";
      return false;
    }
    out.width = w;
    out.height = h;
    assign_unit8(out.rgba, px, static_cast<size_t>(w) * h * 4);
    stbi_image_free(px);
  }
  return true;
}

// tmp lies in the same folder as path, so rename replaces an existing file in one step and a
// reader sees either the old file or the new one.
bool finish_tmp(const std::string &tmp, const std::string &path, std::string &err) {
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    err = path + ": cannot move the written file into place";
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Most significant byte first, as PNG stores integers: 320 becomes 00 00 01 40.
void put_be32(std::vector<uint8_t> &b, uint32_t v) {
  for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

void put_chunk(std::vector<uint8_t> &out, const char type[4], const uint8_t *data, size_t n) {
  put_be32(out, static_cast<uint32_t>(n));
  // Marks where the type begins, because a chunk's checksum covers its type and data but not its
  // length. An offset is kept rather than a pointer, since the inserts may move the buffer.
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  if (n) out.insert(out.end(), data, data + n);
  uLong crc = crc32(0L, out.data() + at, static_cast<uInt>(4 + n));
  put_be32(out, static_cast<uint32_t>(crc));
}

// 8-bit RGBA PNG, rows unfiltered and deflated at zlib's fastest level: the
// host writes one file per rendered frame and speed matters more than size.
// The working buffers are kept per thread from frame to frame.
bool encode_png_file(const std::string &path, int width, int height, const uint8_t *px) {
  thread_local std::vector<uint8_t> raw, packed, file;
  const size_t row = static_cast<size_t>(width) * 4;
  // Each row carries one extra byte for its filter type: 64 x 64 pixels need (256 + 1) * 64 =
  // 16448 bytes.
  raw.resize((row + 1) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    uint8_t *dst = raw.data() + (row + 1) * static_cast<size_t>(y);
    dst[0] = 0;  // filter: none
    memcpy(dst + 1, px + row * static_cast<size_t>(y), row);
  }
  // compressBound is the worst case, so compress2 has room enough. The call then lowers
  // packed_size to the bytes used, while packed keeps its full length; the IDAT chunk must
  // therefore use packed_size.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  packed.resize(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
    return false;
  file.clear();
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  file.insert(file.end(), kSignature, kSignature + 8);
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, static_cast<uint32_t>(width));
  put_be32(ihdr, static_cast<uint32_t>(height));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
  put_chunk(file, "IHDR", ihdr.data(), ihdr.size());
  put_chunk(file, "IDAT", packed.data(), packed_size);
  put_chunk(file, "IEND", nullptr, 0);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool wrote = fwrite(file.data(), 1, file.size(), f) == file.size();
  // fclose runs even after a short write, to release the handle. Its result counts too, because
  // buffered bytes may fail to reach the disk only at this point.
  return fclose(f) == 0 && wrote;
}

}  // namespace

bool read_image(const std::string &path, FloatImage &out, std::string &err) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    err = path + ": no such file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = path + ": not a regular file";
    return false;
  }
  if (st.st_size == 0) {
    err = path + ": file is empty";
    return false;
  }
  try {
    return lower_ext(path) == "exr" ? read_exr(path, static_cast<long long>(st.st_size), out, err)
                                    : read_stb(path, out, err);
  } catch (const std::bad_alloc &) {
    // Drops whatever a partly finished decode left in out.
    out = FloatImage{};
    err = path + ": not enough memory to decode the image";
    return false;
  }
}

// Applies the size limits of read_image without decoding pixels. width and height may have changed
// even when it returns false.
bool image_size(const std::string &path, int &width, int &height, std::string &err) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = path + ": no such file";
    return false;
  }
  if (st.st_size == 0) {
    err = path + ": file is empty";
    return false;
  }
  // Returns directly because exr_header_size has already called check_size; the other formats
  // reach it at the end.
  if (lower_ext(path) == "exr") {
    return exr_header_size(path, static_cast<long long>(st.st_size), width, height, err);
  } else {
    int n = 0;
    if (!stbi_info(path.c_str(), &width, &height, &n)) {
      const char *why = stbi_failure_reason();
      err = path + ": cannot read image: " + (why ? why : "unknown format");
      return false;
    }
  }
  return check_size(path, width, height, err);
}

bool write_png(const std::string &path, const FloatImage &img, std::string &err) {
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) {
    err = path + ": nothing to write (empty or inconsistent image)";
    return false;
  }
  std::vector<uint8_t> px;
  to_rgba8(img, px);
  return write_png_rgba8(path, img.width, img.height, px.data(), err);
}

// px must hold width * height * 4 bytes; its length cannot be checked here.
bool write_png_rgba8(const std::string &path, int width, int height, const uint8_t *px, std::string &err) {
  if (width <= 0 || height <= 0 || !px) {
    err = path + ": nothing to write (empty or inconsistent image)";
    return false;
  }
  const std::string tmp = path + ".tmp";
  if (!encode_png_file(tmp, width, height, px)) {
    unlink(tmp.c_str());
    err = path + ": cannot write PNG (disk full or folder not writable?)";
    return false;
  }
  int w = 0, h = 0, n = 0;
  // Reads back the header alone, which confirms the format and size but not the pixels.
  if (!stbi_info(tmp.c_str(), &w, &h, &n) || w != width || h != height) {
    unlink(tmp.c_str());
    err = path + ": written PNG does not read back";
    return false;
  }
  return finish_tmp(tmp, path, err);
}

bool write_exr(const std::string &path, const FloatImage &img, std::string &err) {
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) {
    err = path + ": nothing to write (empty or inconsistent image)";
    return false;
  }
  const std::string tmp = path + ".tmp";
  const char *msg = nullptr;
  // The 4 is the channel count and the 0 keeps 32-bit floats instead of halves. The message
  // belongs to tinyexr, so it is copied into err before being freed.
  if (SaveEXR(img.rgba.data(), img.width, img.height, 4, 0, tmp.c_str(), &msg) != TINYEXR_SUCCESS) {
    err = path + ": cannot write EXR: " + (msg ? msg : "unknown error");
    if (msg) FreeEXRErrorMessage(msg);
    unlink(tmp.c_str());
    return false;
  }
  FloatImage back;
  std::string e2;
  struct stat st {};
  // Unlike the PNG check, this decodes the whole file, so each write briefly holds a second image
  // in memory.
  if (stat(tmp.c_str(), &st) != 0 || !read_exr(tmp, static_cast<long long>(st.st_size), back, e2) || back.width != img.width || back.height != img.height) {
    unlink(tmp.c_str());
    err = path + ": written EXR does not read back";
    return false;
  }
  return finish_tmp(tmp, path, err);
}

// A single file is returned whatever its extension; only folder entries are filtered. Success
// means at least one frame.
bool list_sequence(const std::string &path, std::vector<std::string> &frames, std::string &err) {
  frames.clear();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    err = path + ": no such file or folder";
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    frames.push_back(path);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    err = path + ": not a file or folder";
    return false;
  }
  DIR *d = opendir(path.c_str());
  if (!d) {
    err = path + ": cannot open folder";
    return false;
  }
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (is_frame_ext(lower_ext(name))) frames.push_back(path + "/" + name);
  }
  closedir(d);
  // readdir promises no order. Names compare byte by byte, so frame_10.png precedes frame_2.png
  // unless numbers are zero-padded.
  std::sort(frames.begin(), frames.end());
  if (frames.empty()) {
    err = path + ": folder holds no .png, .jpg, .jpeg or .exr frames";
    return false;
  }
  return true;
}

}  // namespace ofxhost
