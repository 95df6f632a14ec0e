// The landmark file (.kxlmk) reader; a file it accepts must save and load back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "effect/actions/landmark_file.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kx2fuzz::input_file("track.kxlmk", data, size);
    if (path.empty()) return 0;
    kx2::LmkSidecar lmk;
    std::string error;
    if (!kx2::LoadLmkSidecar(lmk, path, &error)) return 0;
    const std::string again = kx2fuzz::scratch_path("again.kxlmk");
    kx2::LmkSidecar back;
    if (kx2::SaveLmkSidecar(lmk, again, &error) && !kx2::LoadLmkSidecar(back, again, &error)) __builtin_trap();
    return 0;
}
