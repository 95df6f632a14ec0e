// The fold cache, as an .atfold file and as the embedded record, and the
// track set rebuilt from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "zerirora/at_fold_cache.h"
#include "zerirora/at_tracks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    at::FoldCache cache;
    at::Tracks tracks;
    if (at::DeserializeFoldCache(cache, data, size, &error)) at::TracksFromFoldCache(cache, tracks, &error);
    at::ZeriroraStateArb state;
    at::DecodeZeriroraState(data, size, state);
    at::ZeriroraStateMatches(state, data, size);
    const std::string path = kx2fuzz::input_file("cache.atfold", data, size);
    if (path.empty()) return 0;
    if (at::LoadFoldCache(cache, path, &error)) at::TracksFromFoldCache(cache, tracks, &error);
    return 0;
}
