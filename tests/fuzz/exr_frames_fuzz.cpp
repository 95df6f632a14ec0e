// The analysis frame source's EXR decoder, into both outputs and under
// every footage colour transform.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effect/analysis/exr_frame_reader.h"
#include "tests/fuzz/fuzz_input.h"

// Decodes the input as a frame file and traps when a successful decode leaves either buffer at a
// size other than width times height times its channel count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kx2fuzz::input_file("frame.exr", data, size);
    if (path.empty()) return 0;
    // The input length picks the transform, so a given input repeats the same one: 300 bytes gives
    // DisplayReferred, 301 SceneLinear, 302 LogC3.
    const hostweave::SourceColorTransform transform =
        size % 3 == 0   ? hostweave::SourceColorTransform::DisplayReferred
        : size % 3 == 1 ? hostweave::SourceColorTransform::SceneLinear
                        : hostweave::SourceColorTransform::LogC3;
    std::vector<uint8_t> bgr, argb;
    int w = 0, h = 0;
    std::string error;
    if (kx2::decode_exr_8bit(path, transform, &bgr, &argb, w, h, &error)) {
        const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
        if (bgr.size() != 3 * n || argb.size() != 4 * n) __builtin_trap();
    }
    return 0;
}
