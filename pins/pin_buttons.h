// Effect-side glue of the pin set (After Effects build): reading and writing
// the `pin_data` record through the host services, the usage event of each
// write, and the default-pin lookup over the process-wide head model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pins/pin_defaults.h"
#include "pins/pin_set.h"

namespace kx2 {
namespace pins {

// Host operations the generic host services do not offer yet: writing an
// arbitrary-data parameter and the current time of the host call. The After
// Effects adapter installs them; without them writes fail and the time is
// unknown.
struct PinHostHooks {
    bool (*write_arb)(void* host_in, const std::string& id, const uint8_t* bytes, size_t size) = nullptr;
    // Current time as value and scale (scale at least 1); false when unknown.
    bool (*current_time)(void* host_in, int64_t& value, int64_t& scale) = nullptr;
    // Sets a key of a numeric parameter at the current time (face grab).
    bool (*key_value)(void* host_in, const std::string& id, double value) = nullptr;
};
void set_pin_host_hooks(const PinHostHooks& hooks);
PinHostHooks pin_host_hooks();

// Inside an overlay call whose adapter installed a hostweave::OverlayHost,
// the record and the time come from it instead of the hooks.

// The stored record, or the cleared one when it is missing, short or unusable.
void pin_read(void* host_in, PinArb& out);
// Writes the whole record (the result is not checked) and sends the
// "kadrix2_pins" usage event with the action text.
void pin_write(void* host_in, const PinArb& arb, const std::string& action);
// Host time of the call in seconds; 0 when unknown.
double pin_current_time(void* host_in);

// Group lookup over the process-wide head model (null for a missing group).
GroupLookup kx2_default_pins();
// The default pins of the loaded head model; empty when it is not ready.
std::vector<DefaultPin> model_default_pins();

}  // namespace pins
}  // namespace kx2
