// Cutting text to a byte budget without splitting a UTF-8 character.
#pragma once

#include <cstddef>
#include <string>

namespace hostweave {

// The longest prefix of text of at most max_bytes bytes that does not end
// inside a multi-byte UTF-8 sequence.
inline std::string utf8_cut(const std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = max_bytes;
    // Step back over continuation bytes to the start of the cut character.
    // At most three steps: a longer run of continuation bytes is not UTF-8,
    // and then the plain byte cut stands.
    for (int step = 0; step < 3 && end > 0; ++step) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0u) != 0x80u) return text.substr(0, end);
        --end;
    }
    if ((static_cast<unsigned char>(text[end]) & 0xC0u) != 0x80u) return text.substr(0, end);
    return text.substr(0, max_bytes);
}

}  // namespace hostweave
