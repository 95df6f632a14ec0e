/*
 * Blends two keyed records into one for a time between them. A record is treated as a row of
 * 8-byte slots: a 4-byte tag at the start of slot 0, a row-major rotation in slots 1 to 9, and
 * further values after it in the longer kind. Both callbacks first check length and tags and fall
 * back to copying the first record; otherwise they write the tag, blend plain slots linearly and
 * send the rotation through blend_rotation, which relies on nearest_rotation.
 */
#include "effect/params/record_interpolation.h"

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>
#include <cstring>

namespace kx2 {

namespace {

// Copies the bytes instead of casting the pointer, so the record needs no particular alignment.
// Slot k starts at byte 8 * k.
double slot(const void* rec, size_t k) {
    double v;
    std::memcpy(&v, static_cast<const uint8_t*>(rec) + 8 * k, sizeof v);
    return v;
}

void set_slot(void* rec, size_t k, double v) { std::memcpy(static_cast<uint8_t*>(rec) + 8 * k, &v, sizeof v); }

uint32_t tag_of(const void* rec) {
    uint32_t tag;
    std::memcpy(&tag, rec, sizeof tag);
    return tag;
}

void write_tag(void* rec, uint32_t tag) { std::memcpy(rec, &tag, sizeof tag); }

// A fraction that is not a number holds the first key, like t = 0.
double clamp_fraction(double t) {
    // Comparisons with NaN are false, so without this line the clamp below would hand the NaN
    // straight back.
    if (std::isnan(t)) return 0.0;
    return t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
}

// Both ends are included: 10 to 12 blends three slots.
void lerp_slots(void* out, const void* a, const void* b, double t, size_t first, size_t last) {
    for (size_t k = first; k <= last; ++k) {
        const double va = slot(a, k);
        set_slot(out, k, va + t * (slot(b, k) - va));
    }
}

// Slots 1-9: blended, then made a rotation. When the blend is not finite the
// first key's rotation is kept rather than writing NaN into a pose.
void blend_rotation(void* out, const void* a, const void* b, double t) {
    double m[9];
    double ra[9];
    for (int i = 0; i < 9; ++i) {
        ra[i] = slot(a, 1 + i);
        // Blending element by element shrinks a rotation: halfway between 0 and 90 degrees about
        // one axis, the cosine and sine entries are all 0.5 in size, a scale of about 0.71.
        // nearest_rotation removes that and leaves 45 degrees.
        m[i] = ra[i] + t * (slot(b, 1 + i) - ra[i]);
    }
    double r[9];
    if (!nearest_rotation(m, r)) {
        for (int i = 0; i < 9; ++i) r[i] = ra[i];
    }
    for (int i = 0; i < 9; ++i) set_slot(out, 1 + i, r[i]);
}

}  // namespace

bool nearest_rotation(const double m[9], double r[9]) {
    for (int i = 0; i < 9; ++i) {
        if (!std::isfinite(m[i])) return false;
    }
    Eigen::Matrix3d M;
    M << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8];
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d U = svd.matrixU();
    const Eigen::Matrix3d V = svd.matrixV();
    Eigen::Matrix3d R = U * V.transpose();
    // U times V transposed can be a mirror image. Flipping the last column of U turns it into a
    // rotation at the least cost, because the singular values are sorted and the last is the
    // smallest.
    if (R.determinant() < 0.0) {
        U.col(2) = -U.col(2);
        R = U * V.transpose();
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) r[3 * i + j] = R(i, j);
    }
    return true;
}

}  // namespace kx2

void InterpolateVezArb(void* out, const void* a, const void* b, double t, size_t n) {
    using namespace kx2;
    if (out == nullptr || a == nullptr || n == 0) return;
    // Anything that cannot be blended, be it too short, without a second key or wrongly tagged,
    // holds the first key unchanged.
    if (n < kVezArbMinBytes || b == nullptr || tag_of(a) != kVezArbTag || tag_of(b) != kVezArbTag) {
        std::memmove(out, a, n);
        return;
    }
    write_tag(out, kVezArbTag);
    t = clamp_fraction(t);
    lerp_slots(out, a, b, t, 10, 12);
    // Older, shorter records end earlier, so each later block is touched only when n covers it:
    // slot 410 ends at byte 3288, slot 411 at 3296 and slot 415 at 3328.
    if (n >= kVezArbNeckBytes) lerp_slots(out, a, b, t, 408, 410);
    if (n >= kVezArbTeethBytes) lerp_slots(out, a, b, t, 411, 411);
    if (n >= kVezArbBytes) {
        // Slot 412 is a flag for the three after it. They are blended only if both keys have it
        // set; slot 415 is taken from the first key, not blended. Otherwise all four become 0.
        if (slot(a, 412) > 0.5 && slot(b, 412) > 0.5) {
            set_slot(out, 412, 1.0);
            lerp_slots(out, a, b, t, 413, 414);
            set_slot(out, 415, slot(a, 415));
        } else {
            for (size_t k = 412; k <= 415; ++k) set_slot(out, k, 0.0);
        }
    }
    lerp_slots(out, a, b, t, 13, 407);
    blend_rotation(out, a, b, t);
}

void InterpolateShelfArb(void* out, const void* a, const void* b, double t, size_t n) {
    using namespace kx2;
    if (out == nullptr || a == nullptr || n == 0) return;
    if (n < kShelfArbBytes || b == nullptr || tag_of(a) != kShelfArbTag || tag_of(b) != kShelfArbTag) {
        std::memmove(out, a, n);
        return;
    }
    write_tag(out, kShelfArbTag);
    blend_rotation(out, a, b, clamp_fraction(t));
}
