/*
 * Converts a pin set to and from its stored bytes and summarises it for a usage event. Reading
 * copies the raw record first and then validates the copy, clearing it on failure; writing is a
 * plain copy with no checks.
 */
#include "pins/pin_record.h"

#include <cmath>
#include <cstring>

namespace kx2 {
namespace pins {

// Bytes are copied without swapping, so a big-endian build must stop here instead of misreading
// records.
static_assert(static_cast<uint16_t>(0x0102) == 0x0102 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the pin record is stored in host byte order");

namespace {

// Clears the output before reporting, so a rejected record never leaves partly read pins behind.
bool fail(PinArb& out, std::string* why, const char* reason) {
    arb_clear(out);
    if (why) *why = reason;
    return false;
}

}  // namespace

bool pin_record_from_bytes(const uint8_t* bytes, size_t size, PinArb& out, std::string* why) {
    if (bytes == nullptr || size < kPinArbBytes) return fail(out, why, "pin_data: record too short");
    std::memcpy(&out, bytes, kPinArbBytes);
    if (out.magic != kPinMagic) return fail(out, why, "pin_data: wrong tag");
    if (out.version == 0) return fail(out, why, "pin_data: version 0");
    // Must come before the loop below, which uses the count to index the pins.
    if (out.pin_count > kMaxPins) return fail(out, why, "pin_data: pin count above 32");
    // A key that is not finite would poison the deformer and the solve.
    for (int i = 0; i < out.pin_count; ++i) {
        const Pin& p = out.pins[i];
        // Disabled pins are checked too, so enabling one later cannot bring in a bad key.
        for (int k = 0; k < key_count_of(p); ++k) {
            const PinKey& key = p.keys[k];
            if (!std::isfinite(key.time) || !std::isfinite(key.offset[0]) || !std::isfinite(key.offset[1]) ||
                !std::isfinite(key.offset[2]))
                return fail(out, why, "pin_data: key value not finite");
        }
    }
    return true;
}

std::vector<uint8_t> pin_record_bytes(const PinArb& arb) {
    std::vector<uint8_t> b(kPinArbBytes);
    std::memcpy(b.data(), &arb, kPinArbBytes);
    return b;
}

std::vector<std::pair<std::string, std::string>> pin_event_properties(const PinArb& arb,
                                                                      const std::string& action) {
    // The clamp bounds the loop alone: a count of 40 reads 32 pins but is still reported as 40.
    const int n = arb.pin_count > kMaxPins ? kMaxPins : arb.pin_count;
    int user = 0;
    long keys = 0;
    for (int i = 0; i < n; ++i) {
        if (arb.pins[i].kind == 1) ++user;
        keys += arb.pins[i].key_count;
    }
    return {{"action", action},
            {"pins", std::to_string(arb.pin_count)},
            {"user_pins", std::to_string(user)},
            {"keys", std::to_string(keys)}};
}

}  // namespace pins
}  // namespace kx2
