/*
 * Judges each frame's head fit, withdraws the ones that cannot be used and decides whether enough
 * are left to accept the run. gate_fits applies fit_quality_fault to the frames marked in keep,
 * clears the marks of those that fail and counts the faults in a report. fit_gate_refuses and the
 * message builders work from that report alone, so gate_fits has to run first.
 */
#include "effect/analysis/fit_quality_gate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/vez_model.h"

namespace kx2 {

namespace {

// Allowed error of each column dot product; a matrix scaled by 1.001 gives 1.002 on the diagonal
// and already fails.
constexpr double kOrthonormalTolerance = 1e-3;

// Non-finite entries are rejected first, since a NaN dot product would pass the greater-than test
// below.
bool orthonormal(const std::array<double, 9>& m) {
    for (double v : m)
        if (!std::isfinite(v)) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double d = m[i] * m[j] + m[3 + i] * m[3 + j] + m[6 + i] * m[6 + j];
            if (std::fabs(d - (i == j ? 1.0 : 0.0)) > kOrthonormalTolerance) return false;
        }
    // A mirrored matrix such as diag(1, 1, -1) passes the dot products, but its determinant is
    // negative.
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    return det > 0.0;
}

// Lists may differ in length; a missing entry counts as not set.
uint8_t flag(const std::vector<uint8_t>& v, size_t i) { return i < v.size() ? v[i] : 0; }

// The weighted residual the fit reported; a fit that reported none is judged
// by its unweighted RMS against the whole head.
bool residual_too_large(const FrameResult& r, double head_px) {
    // NaN counts as a bad fit, whereas a negative value means no weighted residual was reported.
    if (std::isnan(r.weighted_rms_px)) return true;
    if (r.weighted_rms_px >= 0.0) return r.weighted_rms_px > kMaxResidualShare * head_px;
    if (r.rms.empty()) return false;
    const double rms = r.rms.back();
    return !std::isfinite(rms) || rms > kMaxUnweightedShare * head_px;
}

}  // namespace

// Returns the first fault found, in the order of the tests, so later ones can rely on a finite,
// positive s.
FitFault fit_quality_fault(const FrameResult& r, const FitQualityFrame& q, double box_width) {
    if (r.reason != nullptr && r.reason[0] != '\0') return FitFault::FitFailed;
    if (!std::isfinite(r.t[0]) || !std::isfinite(r.t[1])) return FitFault::FitFailed;
    if (!orthonormal(r.R)) return FitFault::NotOrthonormal;
    const double s = r.t[2];
    if (!std::isfinite(s) || !(s > 0.0) || s > kScaleKeyMax) return FitFault::BadScale;
    // Without a head height the residual and size tests have no scale, so the fit passes on the
    // tests above.
    if (!(q.head_height > 0.0)) return FitFault::None;
    // t[2] is a scale under weak perspective and a depth otherwise: height 0.25 gives 100 px with
    // s = 400, or with fx = 1000 and s = 2.5.
    const double head_px = q.weak_perspective ? s * q.head_height : q.camera.fx * q.head_height / s;
    if (!std::isfinite(head_px) || !(head_px > 0.0)) return FitFault::None;
    if (residual_too_large(r, head_px)) return FitFault::LargeResidual;
    // A box width of 0 means unknown and skips this test.
    if (box_width > 0.0 && std::isfinite(box_width)) {
        const double ratio = head_px / box_width;
        if (ratio < kMinHeadToBox || ratio > kMaxHeadToBox) return FitFault::SizeMismatch;
    }
    return FitFault::None;
}

const char* fit_fault_name(FitFault f) {
    switch (f) {
        case FitFault::FitFailed: return "no fit";
        case FitFault::NotOrthonormal: return "not a rotation";
        case FitFault::BadScale: return "scale not usable";
        case FitFault::LargeResidual: return "large residual";
        case FitFault::SizeMismatch: return "head size off the tracked box";
        default: return "";
    }
}

// The extent of the template along y, or 0 when the model cannot give one.
double model_head_height(const VezModel* model) {
    if (model == nullptr || !model->loaded || model->template_verts.rows() < 2) return 0.0;
    const double h = model->template_verts.col(1).maxCoeff() - model->template_verts.col(1).minCoeff();
    return std::isfinite(h) && h > 0.0 ? h : 0.0;
}

// stored also counts kept frames that were not asked for, while failed counts asked ones only, so
// the two need not add up to asked.
FitGateReport gate_fits(const std::vector<FrameResult>& results, std::vector<uint8_t>& keep,
                        const std::vector<uint8_t>& asked, const FitQualityFrame& q,
                        const std::vector<double>& box_widths) {
    FitGateReport rep;
    const size_t n = std::max({results.size(), keep.size(), asked.size()});
    for (size_t i = 0; i < n; ++i) {
        const bool was_asked = flag(asked, i) != 0;
        if (was_asked) ++rep.asked;
        // An asked frame that was never kept is counted under this fault.
        FitFault fault = FitFault::FitFailed;
        if (flag(keep, i) != 0) {
            const double box = i < box_widths.size() ? box_widths[i] : 0.0;
            fault = i < results.size() ? fit_quality_fault(results[i], q, box) : FitFault::FitFailed;
            if (fault == FitFault::None) {
                ++rep.stored;
                continue;
            }
            keep[i] = 0;
        }
        if (!was_asked) continue;  // a filled frame that fails is only left out
        ++rep.failed;
        ++rep.by_fault[static_cast<int>(fault)];
    }
    return rep;
}

// Exactly half may fail: of 10 asked, 5 failures pass and 6 refuse.
bool fit_gate_refuses(const FitGateReport& report) {
    return report.asked <= 0 || report.stored <= 0 || 2 * report.failed > report.asked;
}

namespace {

std::string fault_list(const FitGateReport& report) {
    std::string out;
    for (int f = 1; f < static_cast<int>(FitFault::Count); ++f) {
        if (report.by_fault[f] <= 0) continue;
        if (!out.empty()) out += ", ";
        out += std::to_string(report.by_fault[f]) + " " + fit_fault_name(static_cast<FitFault>(f));
    }
    return out;
}

}  // namespace

std::string fit_gate_refusal(const FitGateReport& report) {
    std::string text = "Kadrix 2: Analyze failed - " + std::to_string(report.failed) + " of " +
                       std::to_string(report.asked) + " frames gave no usable fit";
    const std::string faults = fault_list(report);
    if (!faults.empty()) text += " (" + faults + ")";
    return text;
}

// Starts with a space so it can be appended to another line; empty when nothing failed.
std::string fit_gate_note(const FitGateReport& report) {
    if (report.failed <= 0) return std::string();
    std::string text = " (" + std::to_string(report.failed) + " failed the fit check";
    const std::string faults = fault_list(report);
    if (!faults.empty()) text += ": " + faults;
    return text + ")";
}

}  // namespace kx2
