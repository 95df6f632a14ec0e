/*
 * Replaces a bad stretch of a track with a blend between the frames on either side of it. The
 * neighbours are read first, then the keys in the range are deleted, and new mesh and shelf
 * records are written frame by frame. Rotations go through quaternions and turn along the shorter
 * arc, while the remaining slots are mixed linearly, apart from the mouth rig and its switch. The
 * record reader and the rotation blend also serve callers outside the cleanup.
 */
#include "effect/actions/track_cleanup.h"

#include "effect/records/analysis_records.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "effect/params/record_interpolation.h"
#include "effect/records/vez_records.h"
#include "src/analysis_context.h"
#include "src/error_report.h"
#include "src/log.h"

namespace kx2 {

namespace {

// Takes a rotation stored row after row. With a positive trace w is large enough to divide by;
// otherwise the largest diagonal entry picks the component to solve first, which keeps the divisor
// away from zero. A half turn about x has the diagonal 1, -1, -1: the trace is -1, r is 2, and the
// result is (1, 0, 0, 0).
void quat_from_R(const double* R, double q[4]) {  // x, y, z, w
    auto at = [R](int r, int c) { return R[3 * r + c]; };
    const double T = at(0, 0) + at(1, 1) + at(2, 2);
    if (T > 0.0) {
        const double r = std::sqrt(T + 1.0);
        const double s = 0.5 / r;
        q[3] = r / 2.0;
        q[0] = (at(2, 1) - at(1, 2)) * s;
        q[1] = (at(0, 2) - at(2, 0)) * s;
        q[2] = (at(1, 0) - at(0, 1)) * s;
    } else {
        int i = 0;
        if (at(1, 1) > at(0, 0)) i = 1;
        if (at(2, 2) > at(i, i)) i = 2;
        const int j = (i + 1) % 3, k = (j + 1) % 3;
        const double r = std::sqrt(std::max(0.0, at(i, i) - at(j, j) - at(k, k) + 1.0));
        const double s = r > 0.0 ? 0.5 / r : 0.0;
        q[i] = r / 2.0;
        q[3] = (at(k, j) - at(j, k)) * s;
        q[j] = (at(j, i) + at(i, j)) * s;
        q[k] = (at(k, i) + at(i, k)) * s;
    }
    // A matrix that is slightly off a pure rotation gives a quaternion off unit length, so it is
    // scaled back.
    const double n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (n2 > 0.0) {
        const double n = std::sqrt(n2);
        for (int c = 0; c < 4; ++c) q[c] /= n;
    }
}

// Slot 0 is never copied: its eight bytes hold the tag, lowest byte first, followed by four zero
// bytes. The caller must pass at least one slot.
void put_record(hostweave::AnalysisContext& ctx, const char* id, int frame, const double* slots, size_t n_slots,
                uint32_t tag) {
    std::vector<uint8_t> b(n_slots * 8, 0);
    std::memcpy(b.data() + 8, slots + 1, (n_slots - 1) * 8);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(tag >> (8 * i));
    ctx.write_arbitrary(id, frame, b.data(), b.size());
}

int param_int(const TrackCleanupServices& s, const char* id) {
    if (!s.current_params) return 0;
    const auto it = s.current_params->find(id);
    if (it == s.current_params->end() || !std::isfinite(it->second)) return 0;
    // Cuts the fraction, then clamps, because casting a double outside the int range is undefined.
    const double v = std::trunc(it->second);
    return static_cast<int>(std::max(-2147483648.0, std::min(2147483647.0, v)));
}

}  // namespace

// Fills slots 10 to 415 and leaves 0 to 9 alone, so the caller must set the rotation separately.
// At t = 0.25, values 2 and 6 give 3.
void blend_slots(const VezArbSlots& P, const VezArbSlots& N, double t, VezArbSlots& r) {
    // Translation, expression, joints, neck translation and teeth push-back.
    for (size_t i = 10; i <= 411; ++i) r[i] = (1.0 - t) * P[i] + t * N[i];
    // The mouth rig is a switch with its angles: the nearer side decides
    // whether it is on; its values blend when both sides have it on, else
    // they are the side's that has it.
    const bool p_on = P[412] != 0.0, n_on = N[412] != 0.0;
    // A tie at 0.5 goes to P. If only P has the rig on, t = 0.75 takes the off switch from N but
    // still keeps the angles of P, so they are not dragged towards unused values.
    const VezArbSlots& nearer = t <= 0.5 ? P : N;
    r[412] = nearer[412];
    for (size_t i = 413; i <= 415; ++i) {
        if (p_on && n_on)
            r[i] = (1.0 - t) * P[i] + t * N[i];
        else
            r[i] = p_on ? P[i] : (n_on ? N[i] : nearer[i]);
    }
}

// The output changes only on success. A record longer than the minimum but shorter than the full
// size leaves its last slots at zero, and extra bytes are ignored.
bool read_vez_at(hostweave::AnalysisContext& ctx, int frame, VezArbSlots& out) {
    std::vector<uint8_t> b;
    if (!ctx.read_arbitrary("vez_data", frame, b) || b.size() < kVezArbMinBytes) return false;
    VezArbSlots r{};
    std::memcpy(r.data(), b.data(), std::min(b.size(), kVezArbBytes));
    if (record_tag(b) != kVezArbTag) return false;
    out = r;
    return true;
}

bool read_shelf_at(hostweave::AnalysisContext& ctx, int frame, ShelfRotation& out) {
    return read_shelf_record(ctx, frame, out, nullptr);
}

void kx2_slerp_R(const double Ra[9], const double Rb[9], double t, double out[9]) {
    double q1[4], q2[4];
    quat_from_R(Ra, q1);
    quat_from_R(Rb, q2);
    // The dot product is the cosine of half the angle between the rotations. From 0 to 90 degrees
    // about z it is 0.7071, so at t = 0.5 both weights are 0.5412 and the result is 45 degrees.
    const double d = q1[0] * q2[0] + q1[1] * q2[1] + q1[2] * q2[2] + q1[3] * q2[3];
    const double ad = std::min(1.0, std::fabs(d));
    double a = 1.0 - t, b = t;
    // For nearly equal rotations the sine would be zero or close to it, so the plain linear
    // weights stay.
    if (ad < 0.9999999999999998) {
        const double th = std::acos(ad);
        const double s = std::sqrt(1.0 - ad * ad);
        a = std::sin((1.0 - t) * th) / s;
        b = std::sin(t * th) / s;
    }
    // A quaternion and its negative are the same rotation; flipping the sign here takes the
    // shorter way round.
    if (d < 0.0) b = -b;
    double q[4];
    for (int c = 0; c < 4; ++c) q[c] = a * q1[c] + b * q2[c];
    const double n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (n2 > 0.0) {
        const double n = std::sqrt(n2);
        for (double& c : q) c /= n;
    }
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    out[0] = 1 - 2 * (y * y + z * z);
    out[1] = 2 * (x * y - w * z);
    out[2] = 2 * (x * z + w * y);
    out[3] = 2 * (x * y + w * z);
    out[4] = 1 - 2 * (x * x + z * z);
    out[5] = 2 * (y * z - w * x);
    out[6] = 2 * (x * z - w * y);
    out[7] = 2 * (y * z + w * x);
    out[8] = 1 - 2 * (x * x + y * y);
}

void run_track_cleanup(hostweave::AnalysisContext& ctx, bool at_playhead, const TrackCleanupServices& s) {
    const int n = ctx.frame_count();
    if (n < 1) {
        kx2_run_failed(ctx, "Track Cleanup: no clip");
        return;
    }
    int lo = 0, hi = 0;
    const char* label = "range";
    if (at_playhead) {
        const int c = ctx.current_frame_index();
        if (c < 0) {
            kx2_run_failed(ctx, "Track Cleanup: the playhead is outside the clip");
            return;
        }
        lo = hi = c;
        label = "playhead";
    } else {
        const int a = param_int(s, "cleanup_in");
        const int b = param_int(s, "cleanup_out");
        // The two ends may come in either order, and the clamp below pulls them into the clip: 80
        // and 20 become 20 to 80, and an end of 500 in a 100-frame clip becomes 99.
        lo = std::min(a, b);
        hi = std::max(a, b);
    }
    const int first = std::max(0, std::min(n - 1, lo));
    const int last = std::max(0, std::min(n - 1, hi));
    char line[160];
    std::snprintf(line, sizeof line, "Track Cleanup: frames %d..%d (%s)", first, last, label);
    hostweave::diag::write(hostweave::LogLevel::Info, line);

    VezArbSlots P{}, N{};
    // A range that touches the start or end of the clip has no neighbour on that side.
    const bool has_p = first > 0 && read_vez_at(ctx, first - 1, P);
    const bool has_n = last < n - 1 && read_vez_at(ctx, last + 1, N);
    ShelfRotation SP{}, SN{};
    const bool has_sp = first > 0 && read_shelf_at(ctx, first - 1, SP);
    const bool has_sn = last < n - 1 && read_shelf_at(ctx, last + 1, SN);

    if (s.invalidate_zerirora) s.invalidate_zerirora(ctx, "Track Cleanup");
    // Only the two record tracks are filled again below; the five numeric tracks stay without keys
    // in the range.
    for (const char* id : {"head_pos", "pitch", "yaw", "roll", "scale", "vez_data", "vez_shelf_data"})
        ctx.delete_keys(id, first, last);

    // Counts the steps between the two neighbours. For frames 10 to 12 they are 9 and 13, D is 4,
    // and t runs 0.25, 0.5, 0.75, so neither neighbour is repeated.
    const double D = static_cast<double>(last - first + 2);
    if (!has_p && !has_n) {
        hostweave::diag::write(hostweave::LogLevel::Info,
                               "Track Cleanup: no surviving mesh keys either side of the range - the numeric tracks "
                               "were wiped, the mesh has nothing to interpolate from");
    } else {
        // With one neighbour only, both ends become the same record and the range holds that pose.
        if (!has_p) P = N;
        if (!has_n) N = P;
        for (int j = first; j <= last; ++j) {
            const double t = (j - (first - 1)) / D;
            VezArbSlots r{};
            kx2_slerp_R(&P[1], &N[1], t, &r[1]);
            blend_slots(P, N, t, r);
            put_record(ctx, "vez_data", j, r.data(), kVezSlots, kVezArbTag);
        }
    }
    // Shelf records are judged on their own, so they can be rebuilt even where the mesh had no
    // neighbour, and the reverse.
    if (has_sp || has_sn) {
        if (!has_sp) SP = SN;
        if (!has_sn) SN = SP;
        for (int j = first; j <= last; ++j) {
            const double t = (j - first + 1) / D;
            ShelfRotation r{};
            kx2_slerp_R(SP.data(), SN.data(), t, r.data());
            write_shelf_record(ctx, j, r);
        }
    }
    kx2_run_done(ctx, "Track Cleanup: done. Re-run Analyze Zerirora to rebuild the fold.");
}

}  // namespace kx2
