// The pin set: up to 32 pins on head-model vertices, each with up to 128 time
// keys of a 3-D offset in head-model space, held in one flat little-endian
// record (the `pin_data` parameter). Plain operations on caller-owned
// records; refusals are return values and callers word the messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {
namespace pins {

constexpr uint32_t kPinMagic = 0x414E4950u;  // "PINA"
constexpr uint16_t kPinVersion = 1;
constexpr int kMaxPins = 32;
constexpr int kMaxPinKeys = 128;
constexpr double kPinKeyTolerance = 1e-4;  // seconds

#pragma pack(push, 1)
struct PinKey {
    double time;
    float offset[3];
    uint32_t reserved;
};

struct Pin {
    int32_t vertex;
    uint8_t kind;     // 0 default pin, 1 user pin
    uint8_t enabled;
    uint16_t key_count;
    int32_t default_index;
    PinKey keys[kMaxPinKeys];
};

struct PinArb {
    uint32_t magic;
    uint16_t version;
    uint16_t pin_count;
    Pin pins[kMaxPins];
};
#pragma pack(pop)

static_assert(sizeof(PinKey) == 24, "pin key layout");
static_assert(sizeof(Pin) == 3084, "pin slot layout");
static_assert(sizeof(PinArb) == 98696, "pin record layout");

constexpr size_t kPinArbBytes = sizeof(PinArb);

struct DefaultPin {
    const char* name = "pin";
    int32_t vertex = -1;
};

struct PinConstraint {
    int32_t vertex = -1;
    std::array<double, 3> offset{{0.0, 0.0, 0.0}};
};

using Offset3 = std::array<double, 3>;

bool arb_valid(const PinArb& arb);
void arb_clear(PinArb& arb);

Offset3 offset_at(const Pin& pin, double t);
bool set_key(Pin& pin, double t, const Offset3& offset, double tolerance);
bool delete_key(Pin& pin, double t, double tolerance);
bool has_key_at(const Pin& pin, double t, double tolerance);

// Slot of the new pin, or -1 (negative vertex, set full, vertex taken).
int add_pin(PinArb& arb, int vertex, uint8_t kind, int default_index);
void remove_pin(PinArb& arb, int slot);

void add_default_pins(PinArb& arb, const std::vector<DefaultPin>& defaults);

// Constraints at time t; the drag delta is added to the pin in slot
// drag_index (negative: none).
std::vector<PinConstraint> pin_constraints(const PinArb& arb, double t, int drag_index,
                                           const Offset3& drag_delta);

int find_pin_by_vertex(const PinArb& arb, int vertex);
const char* default_pin_name(int position);

// Number of keys a reader may use.
inline int key_count_of(const Pin& pin) {
    const int n = pin.key_count;
    return n > kMaxPinKeys ? kMaxPinKeys : n;
}

}  // namespace pins
}  // namespace kx2
