/*
 * Keeps timed records as text. pack and unpack turn a time map into a single headed text and back,
 * value_at and erase_span work on the map, and the base64 pair turns record bytes into text that
 * has no space or newline, which the line format relies on. arb_frames_value_at joins these for
 * reading: it unpacks a text once, keeps the map under a process-wide mutex, and picks the record
 * for a time.
 */
#include "src/ofx/arb_frames.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "src/process_objects.h"

namespace hostweave {
namespace ofx_arb_frames {

namespace {
const char kHeader[] = "HWF1\n";
constexpr size_t kHeaderLen = 5;
}  // namespace

// Each record becomes "key record\n", in ascending key order. The record text must hold no
// newline, since unpack ends a record there.
std::string pack(const TimeMap& frames) {
  size_t total = kHeaderLen;
  // The extra 32 bytes cover the longest key (24 characters), the space and the newline.
  for (const auto& kv : frames) total += kv.second.size() + 32;
  std::string out;
  out.reserve(total);
  out.append(kHeader, kHeaderLen);
  char key[64];
  for (const auto& kv : frames) {
    // 17 significant digits let strtod restore exactly the same double, so keys survive a round
    // trip.
    std::snprintf(key, sizeof(key), "%.17g", kv.first);
    out.append(key);
    out.push_back(' ');
    out.append(kv.second);
    out.push_back('\n');
  }
  return out;
}

TimeMap unpack(const std::string& text) {
  TimeMap frames;
  if (text.empty()) return frames;
  if (text.size() < kHeaderLen || text.compare(0, kHeaderLen, kHeader) != 0) {
    frames[kTimelessKey] = text;
    return frames;
  }
  size_t pos = kHeaderLen;
  const size_t n = text.size();
  while (pos < n) {
    size_t eol = text.find('\n', pos);
    // A last line without a newline still counts as a record.
    if (eol == std::string::npos) eol = n;
    const size_t space = text.find(' ', pos);
    // The space must lie inside this line and after at least one key character; otherwise the line
    // is skipped.
    if (space != std::string::npos && space < eol && space > pos) {
      const std::string key_text = text.substr(pos, space - pos);
      char* end = nullptr;
      const double key = std::strtod(key_text.c_str(), &end);
      // A key that is not a finite number would corrupt the ordering of the
      // time map (NaN) or shadow every real record (inf), so it is skipped.
      if (end == key_text.c_str() + key_text.size() && std::isfinite(key))
        frames[key] = text.substr(space + 1, eol - space - 1);
    }
    pos = eol + 1;
  }
  return frames;
}

std::string value_at(const TimeMap& frames, double t) {
  if (frames.empty()) return std::string();
  // With keys 10 and 20, t = 15 steps back from 20 to the record of 10, while t = 5 finds nothing
  // earlier and gets the record of 10 too. The small tolerance lets a time just below a key still
  // match it.
  auto it = frames.upper_bound(t + 1e-6);
  if (it == frames.begin()) return frames.begin()->second;
  --it;
  return it->second;
}

size_t erase_span(TimeMap& frames, double lo, double hi) {
  size_t removed = 0;
  for (auto it = frames.lower_bound(lo); it != frames.end() && it->first <= hi;) {
    // erase returns the next entry, as the erased iterator is no longer valid.
    it = frames.erase(it);
    ++removed;
  }
  return removed;
}

}  // namespace ofx_arb_frames

namespace ofx {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// The single byte 77 gives sextets 19 and 16 and so "TQ==". A null pointer gives an empty string.
std::string arb_base64_encode(const void* bytes, size_t n) {
  std::string out;
  out.reserve(4 * ((n + 2) / 3));
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (!p) n = 0;
  for (size_t i = 0; i < n; i += 3) {
    const size_t left = n - i;
    const uint32_t b0 = p[i];
    const uint32_t b1 = left > 1 ? p[i + 1] : 0;
    const uint32_t b2 = left > 2 ? p[i + 2] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// Reads groups of four and ignores a shorter tail. Padding has no sextet, so "TQ==" yields just 19
// * 4 + 16 / 16 = 77. A bad character in the first two places ends decoding, keeping the bytes so
// far.
std::vector<uint8_t> arb_base64_decode(const std::string& text) {
  std::vector<uint8_t> out;
  if (text.size() < 4) return out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    const int c0 = sextet(text[i]);
    const int c1 = sextet(text[i + 1]);
    const int c2 = sextet(text[i + 2]);
    const int c3 = sextet(text[i + 3]);
    if (c0 < 0 || c1 < 0) break;
    out.push_back(static_cast<uint8_t>(c0 * 4 + c1 / 16));
    if (c2 >= 0) out.push_back(static_cast<uint8_t>((c1 % 16) * 16 + c2 / 4));
    if (c2 >= 0 && c3 >= 0) out.push_back(static_cast<uint8_t>((c2 % 4) * 64 + c3));
  }
  return out;
}

namespace {
struct CachedText {
  std::string text;
  ofx_arb_frames::TimeMap frames;
};
std::mutex g_arb_cache_mutex;
// Given back when the host unloads the binary.
hostweave::ProcessObject<std::unordered_map<std::string, CachedText>> g_arb_cache;
std::unordered_map<std::string, CachedText>& arb_cache() { return g_arb_cache.get(); }
}  // namespace

std::string arb_frames_value_at(const std::string& id, const std::string& text, double t) {
  std::lock_guard<std::mutex> lock(g_arb_cache_mutex);
  CachedText& slot = arb_cache()[id];
  // The id only picks the slot; the full text decides whether its map is still valid. A new slot
  // has empty text and an empty map, which already agree.
  if (slot.text.size() != text.size() || slot.text != text) {
    slot.text = text;
    slot.frames = ofx_arb_frames::unpack(text);
  }
  return ofx_arb_frames::value_at(slot.frames, t);
}

void arb_frames_cache_clear() {
  std::lock_guard<std::mutex> lock(g_arb_cache_mutex);
  arb_cache().clear();
}

// For a 64-byte reader, a declared size of 48 requires 48, while 100 or 0 (none declared) requires
// 64. Comparing before the cast keeps a large 64-bit size from being truncated.
size_t arb_required_size(size_t reader_size, uint64_t declared_size) {
  if (declared_size == 0) return reader_size;
  return declared_size < reader_size ? static_cast<size_t>(declared_size) : reader_size;
}

}  // namespace ofx
}  // namespace hostweave
