/*
 * Keeps animated pins in a fixed-size record and checks each way of changing, reading and storing
 * it. Tests start from a cleared record, add pins and keys through the set functions, then compare
 * single fields or the whole memory block. The same record is turned into constraints for a given
 * time, and into bytes and back. A damaged byte record must end up as a valid cleared one. The
 * last test picks default pin vertices from vertex positions and group weights.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "pins/pin_defaults.h"
#include "pins/pin_record.h"
#include "pins/pin_set.h"

using namespace kx2::pins;

namespace {

std::unique_ptr<PinArb> cleared() {
    auto a = std::make_unique<PinArb>();
    arb_clear(*a);
    return a;
}

Pin fresh_pin() {
    Pin p;
    // Zeroing the whole struct, unused keys included, lets tests compare two pins byte by byte.
    std::memset(&p, 0, sizeof p);
    p.vertex = 5;
    p.default_index = -1;
    p.enabled = 1;
    return p;
}

void expect_offset(const Offset3& o, double x, double y, double z) {
    EXPECT_NEAR(o[0], x, 1e-6);
    EXPECT_NEAR(o[1], y, 1e-6);
    EXPECT_NEAR(o[2], z, 1e-6);
}

}  // namespace

TEST(PinSet, ClearedRecordLayout) {
    auto a = cleared();
    EXPECT_TRUE(arb_valid(*a));
    const auto bytes = pin_record_bytes(*a);
    // 8 header bytes plus 32 slots of 3084 bytes. Each slot is 12 bytes followed by 128 keys of 24
    // bytes.
    ASSERT_EQ(bytes.size(), 98696u);
    EXPECT_EQ(std::memcmp(bytes.data(), "PINA", 4), 0);
    // The version is stored with the low byte first, so version 1 reads as 1, 0.
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[5], 0);
    // Slot 31's vertex is -1 and sits at 8 + 3084 * 31.
    int32_t v;
    std::memcpy(&v, bytes.data() + 8 + 3084 * 31, 4);
    EXPECT_EQ(v, -1);
}

TEST(PinSet, OffsetInterpolationAndHolds) {
    Pin p = fresh_pin();
    ASSERT_TRUE(set_key(p, 1.0, {{0, 0, 0}}, kPinKeyTolerance));
    for (double t : {-5.0, 1.0, 9.0}) expect_offset(offset_at(p, t), 0, 0, 0);
    ASSERT_TRUE(set_key(p, 2.0, {{2, 4, 6}}, kPinKeyTolerance));
    // Halfway between the keys at 1 and 2 the offset is half of (2, 4, 6). Before the first key
    // and after the last, the nearest key's offset holds.
    expect_offset(offset_at(p, 1.5), 1, 2, 3);
    expect_offset(offset_at(p, 0.5), 0, 0, 0);
    expect_offset(offset_at(p, 2.5), 2, 4, 6);
    Pin empty = fresh_pin();
    expect_offset(offset_at(empty, 3.0), 0, 0, 0);
    Pin one = fresh_pin();
    set_key(one, 4.0, {{1, -1, 0.5}}, kPinKeyTolerance);
    for (double t : {0.0, 4.0, 100.0}) expect_offset(offset_at(one, t), 1, -1, 0.5);
}

TEST(PinSet, NonFiniteTimesNeverReadPastTheKeys) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    auto a = cleared();
    Pin& p = a->pins[0];
    // The count is set by hand so that the next slot can hold a key that is not part of the pin.
    // Its 1000 would show up at once in the result.
    p.key_count = 1;
    p.keys[0].time = 1.0;
    p.keys[0].offset[0] = 3.f;
    // Bytes past the keys must never be blended in.
    p.keys[1].time = 5.0;
    p.keys[1].offset[0] = 1000.f;
    // NaN fails every ordered comparison, so a key search built on comparisons alone could run
    // past the last key.
    for (double t : {nan, inf, -inf, 0.0, 2.0}) EXPECT_EQ(offset_at(p, t)[0], 3.0) << t;
    // Keys with non-finite times: the answer comes from the keys held.
    p.key_count = 3;
    p.keys[0].time = 0.0;
    p.keys[1].time = nan;
    p.keys[1].offset[0] = 4.f;
    p.keys[2].time = 2.0;
    p.keys[2].offset[0] = 5.f;
    p.keys[3].time = 1.5;
    p.keys[3].offset[0] = 1000.f;
    // A NaN key time may make the result NaN, which is accepted here. What must not appear is a
    // blend with the 1000 in slot 3, past the count.
    for (double t : {nan, 0.5, 1.0, 1.9, inf, -inf}) {
        const double v = offset_at(p, t)[0];
        EXPECT_TRUE(v == 3.0 || v == 4.0 || v == 5.0 || std::isnan(v)) << t << " -> " << v;
    }
    p.keys[1].time = inf;
    for (double t : {nan, 0.5, 1.9}) {
        // Stricter than above: NaN <= 5.0 is false, so with an infinite key time the result has to
        // be a real number.
        const double v = offset_at(p, t)[0];
        EXPECT_LE(std::fabs(v), 5.0) << t;
    }
}

TEST(PinSet, KeyingWithinToleranceOverwrites) {
    Pin p = fresh_pin();
    set_key(p, 1.0, {{1, 1, 1}}, 1e-4);
    // The time is 0.00005 from the key and within the tolerance of 0.0001, so the offset is
    // replaced while the key keeps its time of 1.0.
    ASSERT_TRUE(set_key(p, 1.00005, {{3, 3, 3}}, 1e-4));
    EXPECT_EQ(p.key_count, 1);
    EXPECT_EQ(double{p.keys[0].time}, 1.0);
    EXPECT_EQ(p.keys[0].offset[0], 3.f);
}

TEST(PinSet, KeysStaySortedAndLimitHolds) {
    Pin p = fresh_pin();
    // Keys are given out of order; set_key has to insert each at its sorted place, since offset_at
    // blends between neighbouring keys.
    for (double t : {3.0, 1.0, 2.0}) set_key(p, t, {{t, 0, 0}}, 1e-4);
    ASSERT_EQ(p.key_count, 3);
    EXPECT_EQ(double{p.keys[0].time}, 1.0);
    EXPECT_EQ(double{p.keys[1].time}, 2.0);
    EXPECT_EQ(double{p.keys[2].time}, 3.0);

    Pin full = fresh_pin();
    for (int k = 0; k < 128; ++k) ASSERT_TRUE(set_key(full, k, {{0, 0, 0}}, 1e-4));
    Pin before = full;
    // With all 128 keys taken, a new time is refused and the pin must not change by a single byte.
    // Time 7 below still succeeds, because it overwrites an existing key and needs no free slot.
    EXPECT_FALSE(set_key(full, 500.0, {{1, 1, 1}}, 1e-4));
    EXPECT_EQ(std::memcmp(&before, &full, sizeof(Pin)), 0);
    EXPECT_TRUE(set_key(full, 7.0, {{1, 1, 1}}, 1e-4));
}

TEST(PinSet, DeleteKey) {
    Pin p = fresh_pin();
    for (double t : {1.0, 2.0, 3.0}) set_key(p, t, {{t, 0, 0}}, 1e-4);
    EXPECT_FALSE(delete_key(p, 2.5, 1e-4));
    EXPECT_TRUE(has_key_at(p, 2.00005, 1e-4));
    // Removing the middle key moves the one at 3.0 down to index 1. The slot left over at the end
    // is zeroed, so no old key data stays in the record.
    EXPECT_TRUE(delete_key(p, 2.0, 1e-4));
    ASSERT_EQ(p.key_count, 2);
    EXPECT_EQ(double{p.keys[1].time}, 3.0);
    const PinKey zero{};
    EXPECT_EQ(std::memcmp(&p.keys[2], &zero, sizeof zero), 0);
}

TEST(PinSet, AddAndRemovePins) {
    auto a = cleared();
    // add_pin returns the slot used, or -1 when it refuses: here for a negative vertex, then for a
    // vertex that already has a pin, and further down for a full record.
    EXPECT_EQ(add_pin(*a, -1, 1, -1), -1);
    EXPECT_EQ(add_pin(*a, 10, 1, -1), 0);
    EXPECT_EQ(add_pin(*a, 10, 1, -1), -1);
    EXPECT_EQ(add_pin(*a, 11, 1, -1), 1);
    EXPECT_EQ(add_pin(*a, 12, 0, 3), 2);
    // Later pins move down by one, so slot numbers held from before a removal no longer fit. The
    // freed slot goes back to its cleared form, with -1 as vertex and default index.
    remove_pin(*a, 0);
    ASSERT_EQ(a->pin_count, 2);
    EXPECT_EQ(a->pins[0].vertex, 11);
    EXPECT_EQ(a->pins[1].vertex, 12);
    EXPECT_EQ(a->pins[1].default_index, 3);
    EXPECT_EQ(a->pins[2].vertex, -1);
    EXPECT_EQ(a->pins[2].default_index, -1);
    // Slots outside the used range are ignored without any change.
    remove_pin(*a, 5);
    remove_pin(*a, -1);
    EXPECT_EQ(a->pin_count, 2);
    for (int v = 100; a->pin_count < 32; ++v) ASSERT_GE(add_pin(*a, v, 1, -1), 0);
    EXPECT_EQ(add_pin(*a, 9999, 1, -1), -1);
    EXPECT_EQ(find_pin_by_vertex(*a, 12), 1);
    EXPECT_EQ(find_pin_by_vertex(*a, 13), -1);
    EXPECT_STREQ(default_pin_name(9), "chin");
    // Default names cover indices 0 to 9; any index tried past them gives the general name.
    EXPECT_STREQ(default_pin_name(10), "pin");
}

TEST(PinSet, DefaultPinsAddOnceAndRespectTheLimit) {
    std::vector<DefaultPin> defs(10);
    // A vertex of -1 stands for a default that found no place on the mesh, and it must be skipped.
    for (int j = 0; j < 10; ++j) defs[static_cast<size_t>(j)].vertex = j == 4 ? -1 : 1000 + j;
    auto a = cleared();
    add_pin(*a, 1002, 1, -1);  // a user pin on default 2's vertex
    add_default_pins(*a, defs);
    // Eight defaults go in next to the one user pin, which makes nine.
    EXPECT_EQ(a->pin_count, 9);  // 10 minus the negative one and the taken vertex
    auto copy = std::make_unique<PinArb>(*a);
    // A second call finds each of those vertices taken and changes nothing, byte for byte.
    add_default_pins(*a, defs);
    EXPECT_EQ(std::memcmp(copy.get(), a.get(), sizeof(PinArb)), 0);

    auto b = cleared();
    // Thirty pins leave two free slots, so only two of the usable defaults fit.
    for (int v = 0; v < 30; ++v) add_pin(*b, v, 1, -1);
    add_default_pins(*b, defs);
    EXPECT_EQ(b->pin_count, 32);
}

TEST(PinSet, ConstraintsFollowSlotsAndDrag) {
    auto a = cleared();
    for (int v : {20, 21, 22}) add_pin(*a, v, 1, -1);
    set_key(a->pins[0], 0.0, {{1, 0, 0}}, 1e-4);
    a->pins[1].enabled = 0;
    // Slot 2 is being dragged, so it uses the offset passed in rather than its keys. Slot 1 is
    // disabled and left out, which puts slot 2 at index 1 of the result.
    auto c = pin_constraints(*a, 0.0, 2, {{0, 0, 5}});
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].vertex, 20);
    EXPECT_EQ(c[0].offset[0], 1.0);
    EXPECT_EQ(c[0].offset[2], 0.0);
    EXPECT_EQ(c[1].vertex, 22);
    EXPECT_EQ(c[1].offset[2], 5.0);
    EXPECT_EQ(pin_constraints(*a, 0.0, -1, {{0, 0, 5}})[1].offset[2], 0.0);

    // A version above 1 still counts as valid, whereas more than 32 pins does not.
    a->version = 7;
    EXPECT_TRUE(arb_valid(*a));
    a->pin_count = 33;
    EXPECT_FALSE(arb_valid(*a));
    EXPECT_TRUE(pin_constraints(*a, 0.0, -1, {{0, 0, 0}}).empty());
}

TEST(PinRecord, RoundTripKeepsEveryByte) {
    auto a = cleared();
    add_pin(*a, 17, 1, -1);
    set_key(a->pins[0], 0.5, {{0.001, -0.002, 0.003}}, 1e-4);
    auto bytes = pin_record_bytes(*a);
    // The reader must accept extra bytes at the end and use only the 98696 that belong to the
    // record.
    bytes.resize(98700, 0xAB);  // a host value longer than the record
    auto b = std::make_unique<PinArb>();
    std::string why;
    ASSERT_TRUE(pin_record_from_bytes(bytes.data(), bytes.size(), *b, &why)) << why;
    EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof(PinArb)), 0);
}

TEST(PinRecord, DamagedRecordsReadAsCleared) {
    auto good = cleared();
    add_pin(*good, 17, 1, -1);
    set_key(good->pins[0], 0.5, {{1, 2, 3}}, 1e-4);
    const auto base = pin_record_bytes(*good);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    // The patch is written over good bytes at position at, and size is the length told to the
    // reader. The short and empty cases need no patch, as only the length is wrong.
    struct Case {
        const char* name;
        size_t size;
        size_t at;
        std::vector<uint8_t> patch;
    };
    auto raw = [](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + n);
    };
    const uint16_t zero16 = 0, count33 = 33;
    // The first pin's keys begin at byte 20, after the 8-byte header and the pin's own 12 bytes. A
    // key starts with an 8-byte time, so key0 + 12 falls on its second offset value.
    const size_t key0 = 8 + 12;
    const std::vector<Case> cases = {
        {"wrong tag", base.size(), 0, raw("PINB", 4)},
        {"short", 98695, 0, {}},
        {"empty", 0, 0, {}},
        {"version 0", base.size(), 4, raw(&zero16, 2)},
        {"33 pins", base.size(), 6, raw(&count33, 2)},
        {"NaN time", base.size(), key0, raw(&nan, 8)},
        {"NaN offset", base.size(), key0 + 12, raw(&fnan, 4)},
    };
    for (const Case& c : cases) {
        auto bytes = base;
        std::copy(c.patch.begin(), c.patch.end(), bytes.begin() + static_cast<long>(c.at));
        auto out = std::make_unique<PinArb>();
        std::string why;
        EXPECT_FALSE(pin_record_from_bytes(bytes.data(), c.size, *out, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
        // Even on failure the output has to be a usable record with no pins, so a caller that
        // ignores the result still holds valid data.
        EXPECT_TRUE(arb_valid(*out)) << c.name;
        EXPECT_EQ(out->pin_count, 0) << c.name;
    }
    auto out = std::make_unique<PinArb>();
    EXPECT_FALSE(pin_record_from_bytes(nullptr, 98696, *out));
}

TEST(PinRecord, EventCountsPinsUserPinsAndKeys) {
    auto a = cleared();
    // The third argument is 0 for default pins and 1 for a user pin. That gives 11 pins in all and
    // 1 user pin, and the last property counts the keys of all pins together, here 2.
    for (int j = 0; j < 10; ++j) add_pin(*a, j, 0, j);
    add_pin(*a, 50, 1, -1);
    set_key(a->pins[3], 1.0, {{0, 0, 0}}, 1e-4);
    set_key(a->pins[3], 2.0, {{0, 0, 0}}, 1e-4);
    const auto props = pin_event_properties(*a, "add");
    ASSERT_EQ(props.size(), 4u);
    EXPECT_EQ(props[0], std::make_pair(std::string("action"), std::string("add")));
    EXPECT_EQ(props[1].second, "11");
    EXPECT_EQ(props[2].second, "1");
    EXPECT_EQ(props[3].second, "2");
}

TEST(PinDefaults, RulesAndSmallModels) {
    // Ten vertices on a line plus groups chosen so each rule has one answer.
    const int n = 12;
    Eigen::Matrix<double, Eigen::Dynamic, 3> v(n, 3);
    // Odd vertices go to positive x and even ones to negative, each further out, lower and further
    // forward than the last. Vertex 11 ends at (11, -1.1, 0.11) and vertex 10 at (-10, -1, 0.1),
    // so these two win the extremes.
    for (int i = 0; i < n; ++i) v.row(i) << (i % 2 ? 1.0 : -1.0) * i, -0.1 * i, 0.01 * i;
    std::vector<float> all(n, 1.f), none(n, 0.f);
    // Returns one weight per vertex for a known group and null for an unknown one; the picker has
    // to cope with null and with a group whose weights are all zero.
    auto lookup = [&](const std::string& name) -> const float* {
        if (name == "left_eye" || name == "right_eye" || name == "ears" || name == "chin_region" ||
            name == "upper_lip" || name == "nose_region")
            return all.data();
        if (name == "lower_lip") return none.data();
        return nullptr;
    };
    const auto d = pick_default_pins(v, lookup);
    ASSERT_EQ(d.size(), 10u);
    EXPECT_STREQ(d[0].name, "L_eye");
    EXPECT_EQ(d[0].vertex, 11);  // largest x
    EXPECT_EQ(d[1].vertex, 10);  // smallest x
    EXPECT_EQ(d[4].vertex, 11);  // largest z
    EXPECT_EQ(d[5].vertex, -1);  // model too small for the nostrils
    EXPECT_EQ(d[6].vertex, -1);
    EXPECT_EQ(d[7].vertex, 11);  // x > 0, smallest y
    EXPECT_EQ(d[8].vertex, 10);  // x < 0, smallest y
    EXPECT_EQ(d[9].vertex, 11);

    // A default-constructed lookup offers no groups, so every entry must come back with vertex -1.
    const auto empty = pick_default_pins(v, GroupLookup());
    for (const DefaultPin& p : empty) EXPECT_EQ(p.vertex, -1);

    // Ties keep the lowest index.
    Eigen::Matrix<double, Eigen::Dynamic, 3> flat = Eigen::Matrix<double, Eigen::Dynamic, 3>::Zero(3000, 3);
    std::vector<float> w(3000, 1.f);
    // All positions are equal, so only a strict comparison leaves the first candidate, vertex 0,
    // in place.
    const auto t = pick_default_pins(flat, [&](const std::string&) { return w.data(); });
    EXPECT_EQ(t[0].vertex, 0);
    EXPECT_EQ(t[5].vertex, -1);
    EXPECT_EQ(t[7].vertex, -1);  // no vertex with x > 0
}
