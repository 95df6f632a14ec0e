// The test host's image input: the same bytes read as a PNG/JPEG and as an
// EXR frame, header first and then the whole image.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "tools/ofxhost/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const char* name : {"frame.png", "frame.exr"}) {
        const std::string path = kx2fuzz::input_file(name, data, size);
        if (path.empty()) continue;
        int w = 0, h = 0;
        std::string error;
        ofxhost::image_size(path, w, h, error);
        ofxhost::FloatImage img;
        if (ofxhost::read_image(path, img, error) &&
            img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4)
            __builtin_trap();
    }
    return 0;
}
