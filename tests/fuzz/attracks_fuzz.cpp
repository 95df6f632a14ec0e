// The dense track set file (.attracks) reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "zerirora/at_track_file.h"

// Writes the input to a scratch file, loads it as tracks, and traps when the loader reports
// success for a set that tracks_complete rejects.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kx2fuzz::input_file("set.attracks", data, size);
    if (path.empty()) return 0;
    at::Tracks tracks;
    std::string error;
    if (at::LoadTracks(tracks, path, &error) && !at::tracks_complete(tracks)) __builtin_trap();
    return 0;
}
