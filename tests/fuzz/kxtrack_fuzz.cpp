// The track file (.kxtrack) reader; a track it accepts must save and load back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "effect/actions/track_file.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kx2fuzz::input_file("track.kxtrack", data, size);
    if (path.empty()) return 0;
    kx2::TrackSidecar track;
    std::string error;
    if (!kx2::LoadTrackSidecar(track, path, &error)) return 0;
    const std::string again = kx2fuzz::scratch_path("again.kxtrack");
    kx2::TrackSidecar back;
    if (kx2::SaveTrackSidecar(track, again, &error) && !kx2::LoadTrackSidecar(back, again, &error)) __builtin_trap();
    return 0;
}
