// Reading and writing the `pin_data` bytes: size, tag, version, counts and
// finiteness are checked before anything is used; a record that fails reads
// as the cleared set.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pins/pin_set.h"

namespace kx2 {
namespace pins {

// Copies the first record-size bytes into `out` when they form a usable
// record (longer input is accepted). False with a reason otherwise; `out`
// is then the cleared record.
bool pin_record_from_bytes(const uint8_t* bytes, size_t size, PinArb& out, std::string* why = nullptr);
std::vector<uint8_t> pin_record_bytes(const PinArb& arb);

// Properties of the "kadrix2_pins" usage event, in order: action, pins,
// user_pins, keys.
std::vector<std::pair<std::string, std::string>> pin_event_properties(const PinArb& arb,
                                                                      const std::string& action);

}  // namespace pins
}  // namespace kx2
