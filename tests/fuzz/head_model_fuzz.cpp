// The head model loader over one archive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/vez_model.h"
#include "tests/fuzz/fuzz_input.h"

// Loads the input as a head model from a scratch file and ignores the result, so only a crash
// fails the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kx2fuzz::input_file("vez_head.npz", data, size);
    if (path.empty()) return 0;
    kx2::VezModel model;
    std::string error;
    model.load(path, &error);
    return 0;
}
