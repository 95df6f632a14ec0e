// The `pin_data` record reader, over the input as it is and over the input
// padded with zeros to a whole record (so seeds can leave out the empty
// tail of a record). A record it accepts must read back from its own bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pins/pin_record.h"

namespace {

void read_record(const uint8_t* data, size_t size) {
    kx2::pins::PinArb arb;
    std::string why;
    if (!kx2::pins::pin_record_from_bytes(data, size, arb, &why)) return;
    const std::vector<uint8_t> back = kx2::pins::pin_record_bytes(arb);
    kx2::pins::PinArb again;
    if (!kx2::pins::pin_record_from_bytes(back.data(), back.size(), again, &why)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read_record(data, size);
    if (size < kx2::pins::kPinArbBytes) {
        std::vector<uint8_t> whole(data, data + size);
        whole.resize(kx2::pins::kPinArbBytes, 0);
        read_record(whole.data(), whole.size());
    }
    return 0;
}
