// Interpolation of the pose and shelf records between two keys.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstring>
#include <vector>

#include "effect/params/record_interpolation.h"

namespace {

using Record = std::vector<uint8_t>;

// Slot k is the double at byte 8 * k, so slot 412 starts at byte 3296. Slot 0 holds the tag and is
// not read as a number. The copy avoids reading a byte buffer through a double pointer.
double slot(const Record& r, size_t k) {
    double v;
    std::memcpy(&v, r.data() + 8 * k, 8);
    return v;
}
void set_slot(Record& r, size_t k, double v) { std::memcpy(r.data() + 8 * k, &v, 8); }
// Writes the first four bytes only; the other four of slot 0 keep what they had.
void set_tag(Record& r, uint32_t tag) { std::memcpy(r.data(), &tag, 4); }

// The matrix lies row by row in slots 1 to 9, so R(1, 2) goes to slot 6. rotation_of reads it back
// in the same order.
void set_rotation(Record& r, const Eigen::Matrix3d& R) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) set_slot(r, 1 + 3 * i + j, R(i, j));
}
Eigen::Matrix3d rotation_of(const Record& r) {
    Eigen::Matrix3d R;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) R(i, j) = slot(r, 1 + 3 * i + j);
    return R;
}

// Builds a tagged record of n bytes. Slots from 10 up get base + 0.001 * k, different for each
// slot, so a value copied from the wrong slot shows up. The loop stops before a slot that would
// not fit completely.
Record pose(size_t n, const Eigen::Matrix3d& R, double base, bool one_jaw) {
    Record r(n, 0);
    set_tag(r, kx2::kVezArbTag);
    set_rotation(r, R);
    for (size_t k = 10; k * 8 + 8 <= n; ++k) set_slot(r, k, base + 0.001 * static_cast<double>(k));
    // Overwrites the ramp value, and only in records of full size. With one_jaw false, slot 412 is
    // 0 while 413 to 415 keep their ramp values.
    if (n >= kx2::kVezArbBytes) set_slot(r, 412, one_jaw ? 1.0 : 0.0);
    return r;
}

// AngleAxisd expects a unit vector, so callers may pass an axis of any length except zero.
Eigen::Matrix3d rot(double angle, const Eigen::Vector3d& axis) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// The first check alone would accept a reflection, whose determinant is -1; the second rules it
// out.
void expect_rotation(const Eigen::Matrix3d& R) {
    EXPECT_NEAR((R * R.transpose() - Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-12);
    EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
}

TEST(InterpolateVez, EndPointsAndClamping) {
    const Eigen::Matrix3d Ra = rot(0.3, {1, 2, 3}), Rb = rot(-0.7, {0, 1, 0});
    const Record a = pose(kx2::kVezArbBytes, Ra, 1.0, true);
    const Record b = pose(kx2::kVezArbBytes, Rb, 5.0, true);
    struct Case { double t; const Record* want; const Eigen::Matrix3d* R; };
    // Values of t below 0 or above 1 act like the nearer end, and a t that is not a number acts
    // like 0.
    for (const Case c : {Case{0, &a, &Ra}, Case{-0.5, &a, &Ra}, Case{1, &b, &Rb}, Case{2, &b, &Rb}, Case{NAN, &a, &Ra}}) {
        // Filled with a pattern instead of zeros, so that bytes the call leaves alone can be told
        // from bytes it writes.
        Record out(kx2::kVezArbBytes, 0xAB);
        InterpolateVezArb(out.data(), a.data(), b.data(), c.t, out.size());
        EXPECT_NEAR((rotation_of(out) - *c.R).norm(), 0.0, 1e-12) << c.t;
        for (size_t k = 10; k <= 414; ++k) EXPECT_DOUBLE_EQ(slot(out, k), slot(*c.want, k)) << c.t << " slot " << k;
        EXPECT_DOUBLE_EQ(slot(out, 415), slot(a, 415));  // the offset always comes from the first key
        uint32_t tag;
        std::memcpy(&tag, out.data(), 4);
        EXPECT_EQ(tag, kx2::kVezArbTag);
        EXPECT_EQ(out[4], 0xAB);  // the bytes after the tag are never written
    }
}

TEST(InterpolateVez, MidpointIsLinearWithARigidRotation) {
    const Record a = pose(kx2::kVezArbBytes, rot(0.2, {1, 0, 0}), 1.0, true);
    const Record b = pose(kx2::kVezArbBytes, rot(0.8, {1, 0, 0}), 3.0, true);
    Record out(kx2::kVezArbBytes, 0);
    InterpolateVezArb(out.data(), a.data(), b.data(), 0.25, out.size());
    // At t = 0.25 slot 10 goes from 1.01 a quarter of the way to 3.01, giving 1.51. Slot 415 is
    // left out because it is taken from the first key and not blended.
    for (size_t k = 10; k <= 414; ++k) EXPECT_NEAR(slot(out, k), slot(a, k) + 0.25 * (slot(b, k) - slot(a, k)), 1e-12);
    expect_rotation(rotation_of(out));
    // The nearest rotation to a blend of two rotations about one axis turns about that axis.
    const Eigen::AngleAxisd aa(rotation_of(out));
    // The same turn can be described by the opposite axis with the opposite angle, so only the
    // size of the component counts.
    EXPECT_NEAR(std::fabs(aa.axis().x()), 1.0, 1e-9);
}

TEST(InterpolateVez, HalfTurnApartStaysProper) {
    const Record a = pose(kx2::kVezArbBytes, Eigen::Matrix3d::Identity(), 0, false);
    // Halfway between the identity and this half turn the plain blend is diag(0, 0, 1). That
    // matrix is singular and has no single nearest rotation, so the test asks only for a proper
    // one.
    const Record b = pose(kx2::kVezArbBytes, rot(M_PI, {0, 0, 1}), 0, false);
    Record out(kx2::kVezArbBytes, 0);
    InterpolateVezArb(out.data(), a.data(), b.data(), 0.5, out.size());
    expect_rotation(rotation_of(out));
}

TEST(InterpolateVez, OneJawNeedsBothKeys) {
    const Record a = pose(kx2::kVezArbBytes, Eigen::Matrix3d::Identity(), 1, true);
    const Record b = pose(kx2::kVezArbBytes, Eigen::Matrix3d::Identity(), 2, false);
    // Slots 412 to 415 must be zero even at t = 0, where the first key alone has the flag set. The
    // 0xCD fill proves that the zeros are written.
    for (double t : {0.0, 0.5, 1.0}) {
        Record out(kx2::kVezArbBytes, 0xCD);
        InterpolateVezArb(out.data(), a.data(), b.data(), t, out.size());
        for (size_t k = 412; k <= 415; ++k) EXPECT_EQ(slot(out, k), 0.0) << t;
    }
}

TEST(InterpolateVez, ShortRecordsTouchOnlyTheirBytes) {
    const size_t n = kx2::kVezArbMinBytes;
    Record a = pose(n, rot(0.1, {0, 1, 0}), 1, false);
    Record b = pose(n, rot(0.4, {0, 1, 0}), 2, false);
    a.resize(n + 64, 0xEE);  // bytes past the record must stay unread and unwritten
    b.resize(n + 64, 0xEE);
    Record out(n + 64, 0x5A);
    // The size passed is n, not the length of the buffers, so the 64 bytes behind it serve as a
    // guard zone.
    InterpolateVezArb(out.data(), a.data(), b.data(), 0.5, n);
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A) << i;
    EXPECT_NEAR(slot(out, 407), 0.5 * (slot(a, 407) + slot(b, 407)), 1e-12);

    const size_t n_neck = kx2::kVezArbNeckBytes;
    const Record c = pose(n_neck, Eigen::Matrix3d::Identity(), 1, false);
    const Record d = pose(n_neck, Eigen::Matrix3d::Identity(), 3, false);
    Record o2(n_neck, 0);
    // A record of the neck size also blends slot 409: a quarter turn of phase plays no part, the
    // value is simply halfway between the two keys.
    InterpolateVezArb(o2.data(), c.data(), d.data(), 0.5, n_neck);
    EXPECT_NEAR(slot(o2, 409), 0.5 * (slot(c, 409) + slot(d, 409)), 1e-12);
}

TEST(InterpolateVez, WrongTagOrSizeCopiesTheFirstKey) {
    const Record good = pose(kx2::kVezArbBytes, rot(0.5, {1, 1, 0}), 4, true);
    // All zeros, so its tag doesn't match. Whichever key is the bad one, the output becomes the
    // first key byte for byte, including the bytes after the tag that a blend leaves alone.
    Record empty(kx2::kVezArbBytes, 0);
    Record out(kx2::kVezArbBytes, 0x11);
    InterpolateVezArb(out.data(), empty.data(), good.data(), 0.5, out.size());
    EXPECT_EQ(out, empty);
    InterpolateVezArb(out.data(), good.data(), empty.data(), 0.5, out.size());
    EXPECT_EQ(out, good);
    Record small(100, 7), o3(100, 0);
    // The tag is right here, so the size of 100 bytes alone must cause the copy.
    set_tag(small, kx2::kVezArbTag);
    InterpolateVezArb(o3.data(), small.data(), good.data(), 0.5, 100);
    EXPECT_EQ(o3, small);
}

TEST(InterpolateVez, NonFiniteRotationKeepsTheFirstKeys) {
    const Eigen::Matrix3d Ra = rot(0.3, {0, 0, 1});
    const Record a = pose(kx2::kVezArbBytes, Ra, 1, false);
    Record b = pose(kx2::kVezArbBytes, Ra, 1, false);
    // Slot 5 is R(1, 1). One bad element spoils the blended matrix, and the first key's rotation
    // is used instead.
    set_slot(b, 5, NAN);
    Record out(kx2::kVezArbBytes, 0);
    InterpolateVezArb(out.data(), a.data(), b.data(), 0.5, out.size());
    EXPECT_NEAR((rotation_of(out) - Ra).norm(), 0.0, 1e-12);
}

TEST(InterpolateShelf, BlendsAndCopies) {
    Record a(kx2::kShelfArbBytes, 0), b(kx2::kShelfArbBytes, 0);
    set_tag(a, kx2::kShelfArbTag);
    set_tag(b, kx2::kShelfArbTag);
    set_rotation(a, rot(0.0, {0, 1, 0}));
    set_rotation(b, rot(1.0, {0, 1, 0}));
    Record out(kx2::kShelfArbBytes, 0);
    InterpolateShelfArb(out.data(), a.data(), b.data(), 1.0, out.size());
    EXPECT_NEAR((rotation_of(out) - rot(1.0, {0, 1, 0})).norm(), 0.0, 1e-12);
    InterpolateShelfArb(out.data(), a.data(), b.data(), 0.5, out.size());
    expect_rotation(rotation_of(out));
    // An equal blend of two turns about one axis lies halfway between them, so 0 and 1 radian give
    // 0.5.
    EXPECT_NEAR(Eigen::AngleAxisd(rotation_of(out)).angle(), 0.5, 1e-9);

    Record short_a(79, 3), short_out(79, 0);
    // One byte less than the 80 of vez_shelf_data. The bytes given are still copied from the first
    // key.
    InterpolateShelfArb(short_out.data(), short_a.data(), b.data(), 0.5, 79);
    EXPECT_EQ(short_out, short_a);
    Record untagged(kx2::kShelfArbBytes, 9);
    InterpolateShelfArb(out.data(), untagged.data(), b.data(), 0.5, out.size());
    EXPECT_EQ(out, untagged);
}

TEST(NearestRotation, RecoversTheRotationOfAScaledMatrix) {
    const Eigen::Matrix3d R = rot(1.1, {3, -1, 2});
    // A symmetric stretch after the rotation: the polar factor is R.
    const Eigen::Matrix3d S = Eigen::Vector3d(2.0, 0.5, 1.3).asDiagonal();
    const Eigen::Matrix3d Q = rot(0.4, {1, 0, 0});
    const Eigen::Matrix3d P = R * (Q * S * Q.transpose());
    double m[9], r[9];
    // Row by row, as in the records: m[5] is P(1, 2).
    for (int i = 0; i < 9; ++i) m[i] = P(i / 3, i % 3);
    ASSERT_TRUE(kx2::nearest_rotation(m, r));
    Eigen::Matrix3d got;
    for (int i = 0; i < 9; ++i) got(i / 3, i % 3) = r[i];
    EXPECT_NEAR((got - R).norm(), 0.0, 1e-10);
    // A reflection is turned into the nearest proper rotation.
    const Eigen::Matrix3d F = Eigen::Vector3d(1, 1, -1).asDiagonal();
    for (int i = 0; i < 9; ++i) m[i] = F(i / 3, i % 3);
    ASSERT_TRUE(kx2::nearest_rotation(m, r));
    for (int i = 0; i < 9; ++i) got(i / 3, i % 3) = r[i];
    expect_rotation(got);
    // A single infinite element must make the function report failure.
    m[4] = INFINITY;
    EXPECT_FALSE(kx2::nearest_rotation(m, r));
}

}  // namespace
