// The detection core's model container: a single enciphered model and a
// pack of named members, read with the key the stand-in models use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "tracking/kadrix_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string kKey = "test-key-0123-abcd";
    const std::string path = kx2fuzz::input_file("models.kxm", data, size);
    if (path.empty()) return 0;
    std::vector<uint8_t> out;
    std::string error;
    kadrix_encmodel::LoadAndDecrypt(path, kKey, out, error);
    std::vector<kadrix_encmodel::PackEntry> entries;
    if (kadrix_encmodel::ReadPackIndex(path, kKey, entries, error)) {
        for (const kadrix_encmodel::PackEntry& e : entries) kadrix_encmodel::LoadFromPack(path, kKey, e.name, out, error);
    }
    kadrix_encmodel::LoadFromPack(path, kKey, "kadrix_core.onnx", out, error);
    return 0;
}
