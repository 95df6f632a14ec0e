/*
 * Edits and samples pin records in place, in memory the caller owns. Used pins sit packed at the
 * front of the record, and used keys sit packed in time order at the front of their pin, so the
 * two counts alone tell what is live. Inserting or removing shifts the tail with memmove, and a
 * freed slot is wiped. Slot numbers therefore change after a removal, while add_pin looks a vertex
 * up first so that it carries one pin. Reading for a given time goes through pin_constraints,
 * which asks offset_at for the offset of each enabled pin.
 */
#include "pins/pin_set.h"

#include <cmath>
#include <cstring>

namespace kx2 {
namespace pins {

namespace {

// Zero is a real vertex index and a real position in the default list, so both fields need -1 or
// an empty slot would match lookups for them.
void clear_slot(Pin& pin) {
    std::memset(&pin, 0, sizeof(Pin));
    pin.vertex = -1;
    pin.default_index = -1;
}

// The bound is inclusive, and a NaN on either side matches nothing.
bool within(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

}  // namespace

// Accepts any non-zero version, not just kPinVersion. The count limit is what lets pin_constraints
// loop to pin_count without clamping it.
bool arb_valid(const PinArb& arb) {
    return arb.magic == kPinMagic && arb.version != 0 && arb.pin_count <= kMaxPins;
}

void arb_clear(PinArb& arb) {
    std::memset(&arb, 0, sizeof(PinArb));
    arb.magic = kPinMagic;
    arb.version = kPinVersion;
    arb.pin_count = 0;
    for (Pin& p : arb.pins) clear_slot(p);
}

// Interpolates linearly between the keys around t and holds the end keys outside them. With
// offsets 0 at time 1.0 and 4 at time 3.0, t = 1.5 gives g = 0.25 and an offset of 1.
Offset3 offset_at(const Pin& pin, double t) {
    const int n = key_count_of(pin);
    auto off = [&](int k) {
        return Offset3{{pin.keys[k].offset[0], pin.keys[k].offset[1], pin.keys[k].offset[2]}};
    };
    if (n == 0) return Offset3{{0.0, 0.0, 0.0}};
    // One key, or a time no key can be ordered against, holds the first key:
    // the search below then always ends on a key the pin holds.
    if (n == 1 || std::isnan(t) || t <= pin.keys[0].time) return off(0);
    if (t >= pin.keys[n - 1].time) return off(n - 1);
    int i = 1;
    while (i < n - 1 && !(pin.keys[i].time > t)) ++i;
    const PinKey& a = pin.keys[i - 1];
    const PinKey& b = pin.keys[i];
    const double span = b.time - a.time;
    // Two keys with equal times leave no span to divide by, so the earlier key's offset is used.
    const double g = span > 0.0 ? (t - a.time) / span : 0.0;
    Offset3 r;
    for (int c = 0; c < 3; ++c)
        r[c] = (1.0 - g) * static_cast<double>(a.offset[c]) + g * static_cast<double>(b.offset[c]);
    return r;
}

// A key within tolerance keeps its own time and takes only the new offset: with a tolerance of
// 1e-4, t = 2.00005 edits a key at 2.0.
bool set_key(Pin& pin, double t, const Offset3& offset, double tolerance) {
    const int n = key_count_of(pin);
    for (int k = 0; k < n; ++k) {
        if (within(pin.keys[k].time, t, tolerance)) {
            for (int c = 0; c < 3; ++c) pin.keys[k].offset[c] = static_cast<float>(offset[c]);
            return true;
        }
    }
    // Replacement comes before this test, so a full pin can still be changed at its existing
    // times. Past it, n equals key_count and is at most 127, which leaves room for the shift.
    if (pin.key_count >= kMaxPinKeys) return false;
    int at = n;
    for (int k = 0; k < n; ++k) {
        if (pin.keys[k].time >= t) {
            at = k;
            break;
        }
    }
    // Inserting 3 into times 1, 2, 4 gives at = 2 and moves one key; an insertion at the end moves
    // zero bytes.
    std::memmove(&pin.keys[at + 1], &pin.keys[at], sizeof(PinKey) * static_cast<size_t>(n - at));
    PinKey key;
    key.time = t;
    for (int c = 0; c < 3; ++c) key.offset[c] = static_cast<float>(offset[c]);
    key.reserved = 0;
    std::memcpy(&pin.keys[at], &key, sizeof key);
    pin.key_count = static_cast<uint16_t>(n + 1);
    return true;
}

bool delete_key(Pin& pin, double t, double tolerance) {
    const int n = key_count_of(pin);
    for (int k = 0; k < n; ++k) {
        if (!within(pin.keys[k].time, t, tolerance)) continue;
        std::memmove(&pin.keys[k], &pin.keys[k + 1], sizeof(PinKey) * static_cast<size_t>(n - 1 - k));
        std::memset(&pin.keys[n - 1], 0, sizeof(PinKey));
        pin.key_count = static_cast<uint16_t>(n - 1);
        return true;
    }
    return false;
}

bool has_key_at(const Pin& pin, double t, double tolerance) {
    const int n = key_count_of(pin);
    for (int k = 0; k < n; ++k)
        if (within(pin.keys[k].time, t, tolerance)) return true;
    return false;
}

int add_pin(PinArb& arb, int vertex, uint8_t kind, int default_index) {
    if (vertex < 0 || arb.pin_count >= kMaxPins) return -1;
    if (find_pin_by_vertex(arb, vertex) >= 0) return -1;
    const int slot = arb.pin_count;
    Pin& p = arb.pins[slot];
    clear_slot(p);
    p.vertex = vertex;
    p.kind = kind;
    p.enabled = 1;
    p.key_count = 0;
    p.default_index = default_index;
    arb.pin_count = static_cast<uint16_t>(slot + 1);
    return slot;
}

void remove_pin(PinArb& arb, int slot) {
    // Clamped because nothing here has checked the record with arb_valid, and the shift below must
    // stay inside the array.
    const int n = arb.pin_count > kMaxPins ? kMaxPins : arb.pin_count;
    if (slot < 0 || slot >= n) return;
    std::memmove(&arb.pins[slot], &arb.pins[slot + 1], sizeof(Pin) * static_cast<size_t>(n - 1 - slot));
    clear_slot(arb.pins[n - 1]);
    arb.pin_count = static_cast<uint16_t>(n - 1);
}

void add_default_pins(PinArb& arb, const std::vector<DefaultPin>& defaults) {
    for (size_t j = 0; j < defaults.size(); ++j) {
        const int v = defaults[j].vertex;
        if (v < 0 || arb.pin_count >= kMaxPins) continue;
        bool present = false;
        // Matching the list position as well as the vertex keeps a default from being added twice
        // when its pin sits on another vertex.
        for (int i = 0; i < arb.pin_count && !present; ++i)
            present = arb.pins[i].default_index == static_cast<int>(j) || arb.pins[i].vertex == v;
        if (present) continue;
        add_pin(arb, v, 0, static_cast<int>(j));
    }
}

std::vector<PinConstraint> pin_constraints(const PinArb& arb, double t, int drag_index,
                                           const Offset3& drag_delta) {
    std::vector<PinConstraint> out;
    if (!arb_valid(arb)) return out;
    for (int i = 0; i < arb.pin_count; ++i) {
        const Pin& p = arb.pins[i];
        // Skipped pins leave no gap in the result, so an index into it is not a slot number;
        // drag_index is compared with the slot.
        if (p.enabled == 0 || p.vertex < 0) continue;
        PinConstraint c;
        c.vertex = p.vertex;
        c.offset = offset_at(p, t);
        if (i == drag_index)
            for (int k = 0; k < 3; ++k) c.offset[k] += drag_delta[k];
        out.push_back(c);
    }
    return out;
}

int find_pin_by_vertex(const PinArb& arb, int vertex) {
    const int n = arb.pin_count > kMaxPins ? kMaxPins : arb.pin_count;
    for (int i = 0; i < n; ++i)
        if (arb.pins[i].vertex == vertex) return i;
    return -1;
}

const char* default_pin_name(int position) {
    static const char* const kNames[10] = {"L_eye",     "R_eye",     "L_mouth", "R_mouth", "nose_tip",
                                           "L_nostril", "R_nostril", "L_ear",   "R_ear",   "chin"};
    return position >= 0 && position < 10 ? kNames[position] : "pin";
}

}  // namespace pins
}  // namespace kx2
