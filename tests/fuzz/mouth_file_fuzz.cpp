// The mouth file ("<track>_onejaw.json") reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/onejaw_file.h"
#include "tests/fuzz/fuzz_input.h"

// Loads the input as a mouth track from a scratch file and ignores the result, so malformed JSON
// only has to fail without a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kx2fuzz::input_file("track_onejaw.json", data, size);
    if (path.empty()) return 0;
    kx2::OneJawTrack track;
    std::string error;
    kx2::load_onejaw_json(path, track, &error);
    return 0;
}
