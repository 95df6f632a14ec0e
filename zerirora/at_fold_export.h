// What Export Track asks of the embedded fold cache, as plain functions over
// the `zerirora_cache` bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace at {

// Frame count of the embedded fold, or -1 when the bytes do not decode.
int EmbeddedFoldFrames(const std::vector<uint8_t>& bytes);
// True when the embedded fold's tracker payload rebuilds a dense track set.
bool EmbeddedFoldHasTracks(const std::vector<uint8_t>& bytes);
// Rebuilds the dense track set and writes it as an .attracks file.
bool SaveEmbeddedFoldTracks(const std::vector<uint8_t>& bytes, const std::string& path, std::string& err);

}  // namespace at
