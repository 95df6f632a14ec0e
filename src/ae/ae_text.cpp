/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, without global state. A UTF-8
 * sequence that fails a check yields one replacement character and moves on by a single byte, so
 * decoding picks up again at the next possible start.
 */
#include "src/ae/ae_text.h"

#include "src/utf8_encode.h"

namespace {

void put_utf8(std::string& out, uint32_t c) { hostweave::append_utf8(out, c); }

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

std::vector<uint16_t> ae_utf8_to_utf16(const std::string& text) {
    std::vector<uint16_t> out;
    out.reserve(text.size() + 1);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        uint32_t c = kReplacement;
        size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if (b >= 0xC2 && b < 0xF5) {
            len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            if (i + len <= n) {
                // Strips the length bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3
                // or 4 bytes.
                uint32_t v = b & (0x3F >> (len - 1));
                bool ok = true;
                for (size_t k = 1; k < len; ++k) {
                    if ((s[i + k] & 0xC0) != 0x80) ok = false;
                    v = (v << 6) | (s[i + k] & 0x3F);
                }
                // Rejects overlong forms, such as E0 80 80, which would decode to 0.
                const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
                if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v < 0xE000)) c = v;
                else len = 1;
            } else {
                len = 1;
            }
        }
        i += len;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            c -= 0x10000;
            out.push_back(static_cast<uint16_t>(0xD800 | (c >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(c));
        }
    }
    out.push_back(0);
    return out;
}

std::string ae_utf16_to_utf8(const uint16_t* units, size_t count) {
    std::string out;
    if (units == nullptr) return out;
    for (size_t i = 0; i < count && units[i] != 0; ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00) {
            // The bound is tested first, so a high surrogate in the last unit does not read past
            // count.
            if (i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                ++i;
            } else {
                c = kReplacement;
            }
        } else if (c >= 0xDC00 && c < 0xE000) {
            c = kReplacement;
        }
        put_utf8(out, c);
    }
    return out;
}
