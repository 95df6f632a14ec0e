// The last check of every Analyze path before anything is stored: a frame
// is kept as solved only when its fit gave a rotation, a scale (or depth)
// that is finite, positive and inside the Scale key's range, and a
// reprojection error that is small for the size of the head in the frame.
// When more than half of the frames the solve was asked for fail, the run
// stores nothing and says why.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "solve/solver_records.h"

namespace kx2 {

struct VezModel;

enum class FitFault : int {
    None = 0,
    FitFailed,        // the fit gave up, or gave no pose at all
    NotOrthonormal,   // the rotation is not a rotation
    BadScale,         // scale or depth not finite, not positive, or past the Scale key's range
    LargeResidual,    // the fit misses its own rows by much for the head's size
    SizeMismatch,     // the solved head is far smaller or larger than the tracked box
    Count
};

// What the check needs to know of the camera and the head.
struct FitQualityFrame {
    bool weak_perspective = true;
    CameraK camera;            // perspective only: head size in pixels
    double head_height = 0.0;  // model units; 0 leaves the residual unchecked
};

// Largest value the Scale key takes; a larger scale or depth is not keyed.
constexpr double kScaleKeyMax = 10000.0;
// A fit whose weighted residual (the one it minimised, over the rows it
// kept) exceeds this share of the head's height in the frame does not
// describe the head. Right fits on the accuracy table's clips, partly hidden
// heads included, stay at or below 0.011 of the head's height in every mode;
// the landmark fits that lost a near-profile turn (25-67 degrees off) sit at
// 0.026-0.032.
constexpr double kMaxResidualShare = 0.02;
// A fit that reports only its unweighted RMS, which counts every row it was
// given (down-weighted outliers and landmarks the networks did not find
// included), is judged only when it misses by the whole head.
constexpr double kMaxUnweightedShare = 1.0;
// The solved head's height in pixels against the width of the box the
// tracker followed (a head box, or a person box that is wider than the head
// only up to a few times): outside these bounds the fit is of something else.
constexpr double kMinHeadToBox = 0.2;
constexpr double kMaxHeadToBox = 8.0;

// box_width: the tracked box's width in plate pixels on this frame, 0 when
// the frame has none (the size is then not judged).
FitFault fit_quality_fault(const FrameResult& r, const FitQualityFrame& q, double box_width = 0.0);
const char* fit_fault_name(FitFault f);

// Height of the head model's template (its vertical extent), model units;
// 0 when the model is absent or empty.
double model_head_height(const VezModel* model);

struct FitGateReport {
    int asked = 0;   // frames the solve was asked for
    int stored = 0;  // frames that stay solved (filled frames included)
    int failed = 0;  // frames asked for that did not stay solved
    std::array<int, static_cast<int>(FitFault::Count)> by_fault{};
};

// Checks every frame whose keep flag is set and clears the flag of each one
// that fails; frames that were asked for (asked flag set) and end unsolved
// count as failed, with FitFailed when no check ran on them. keep and asked
// hold one byte per frame of results (shorter vectors count as zero).
// box_widths: per frame, as for fit_quality_fault (shorter: no box).
FitGateReport gate_fits(const std::vector<FrameResult>& results, std::vector<uint8_t>& keep,
                        const std::vector<uint8_t>& asked, const FitQualityFrame& q,
                        const std::vector<double>& box_widths = {});

// More than half of the frames asked for failed (or none was asked for).
bool fit_gate_refuses(const FitGateReport& report);
// The run's closing line when it refuses.
std::string fit_gate_refusal(const FitGateReport& report);
// " (k failed the fit check: ...)" for a run that stores, empty when none failed.
std::string fit_gate_note(const FitGateReport& report);

}  // namespace kx2
