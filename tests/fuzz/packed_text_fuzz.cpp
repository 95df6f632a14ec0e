// The packed record text of the OpenFX string parameters ("HWF1" header,
// times and base64 records) and the base64 decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/ofx/arb_frames.h"

namespace arb = hostweave::ofx_arb_frames;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const arb::TimeMap frames = arb::unpack(text);
    for (const auto& kv : frames) hostweave::ofx::arb_base64_decode(kv.second);
    arb::value_at(frames, 0.0);
    arb::value_at(frames, 12.5);
    hostweave::ofx::arb_base64_decode(text);
    hostweave::ofx::arb_frames_value_at("fuzz", text, 3.0);
    hostweave::ofx::arb_frames_cache_clear();
    // What pack writes, unpack reads back whole (records are one line each:
    // a text without the header may hold line breaks, which no record has).
    bool one_line = true;
    for (const auto& kv : frames) one_line = one_line && kv.second.find('\n') == std::string::npos;
    if (one_line && !frames.empty() && arb::unpack(arb::pack(frames)) != frames) __builtin_trap();
    return 0;
}
