// The host layer's one pair of text conversions between UTF-8 and the host's
// UTF-16. Malformed input never throws: bad sequences become U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// UTF-16 units with one final 0 unit.
std::vector<uint16_t> ae_utf8_to_utf16(const std::string& text);
// Converts `count` units (stops early at a 0 unit).
std::string ae_utf16_to_utf8(const uint16_t* units, size_t count);
