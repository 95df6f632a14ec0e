// The fit check before anything is stored: which fits count as solved, how
// the frames asked for are counted, and when the run refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effect/analysis/fit_quality_gate.h"

namespace {

// Edits a known good pose in one field at a time, asks fit_quality_fault for the verdict, then
// runs small batches through gate_fits to check flags, counts and messages. good_fit and weak_head
// belong together: scale 1500 times head height 0.25 gives the 375 px from which the residual and
// box limits in the tables are worked out. gate_fits takes the keep flags as input and overwrites
// them with its verdict, so they have to be set again before another call. Its report then feeds
// fit_gate_refuses, fit_gate_note and fit_gate_refusal.
kx2::FrameResult good_fit() {
    kx2::FrameResult r;
    const double c = std::cos(0.3), s = std::sin(0.3);
    r.R = {c, 0, s, 0, 1, 0, -s, 0, c};
    r.t = {640.0, 360.0, 1500.0};
    // The cases edit the last entry, the residual that is judged when no weighted one is set. 2 px
    // is far below the 375 px limit, so an unedited fit passes.
    r.rms = {9.0, 2.0};
    return r;
}

kx2::FitQualityFrame weak_head() {
    kx2::FitQualityFrame q;
    q.weak_perspective = true;
    q.head_height = 0.25;  // 375 px at scale 1500
    return q;
}

TEST(FitQualityGate, FaultTable) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*edit)(kx2::FrameResult&);
        kx2::FitFault want;
    };
    // Scaling R by 1.01 makes its squared row lengths 1.0201, which is already too far from 1. The
    // reflection has unit, perpendicular rows and differs from a rotation only in its determinant
    // of -1, so checking orthogonality alone would let it pass.
    const Case cases[] = {
        {"good", [](kx2::FrameResult&) {}, kx2::FitFault::None},
        {"reason", [](kx2::FrameResult& r) { r.reason = "behind-camera"; }, kx2::FitFault::FitFailed},
        {"nan t", [](kx2::FrameResult& r) { r.t[0] = std::numeric_limits<double>::quiet_NaN(); }, kx2::FitFault::FitFailed},
        {"zero R", [](kx2::FrameResult& r) { r.R = {}; }, kx2::FitFault::NotOrthonormal},
        {"rank one", [](kx2::FrameResult& r) { r.R = {1, 0, 0, 1, 0, 0, 0, 0, 1}; }, kx2::FitFault::NotOrthonormal},
        {"reflection", [](kx2::FrameResult& r) { r.R = {1, 0, 0, 0, 1, 0, 0, 0, -1}; }, kx2::FitFault::NotOrthonormal},
        {"scaled R", [](kx2::FrameResult& r) { for (double& v : r.R) v *= 1.01; }, kx2::FitFault::NotOrthonormal},
        {"tiny negative scale", [](kx2::FrameResult& r) { r.t[2] = -1e-28; }, kx2::FitFault::BadScale},
        {"zero scale", [](kx2::FrameResult& r) { r.t[2] = 0.0; }, kx2::FitFault::BadScale},
        {"scale past the key", [](kx2::FrameResult& r) { r.t[2] = 10001.0; }, kx2::FitFault::BadScale},
        {"residual 0.99 head", [](kx2::FrameResult& r) { r.rms.back() = 0.99 * 375.0; }, kx2::FitFault::None},
        {"residual 1.01 head", [](kx2::FrameResult& r) { r.rms.back() = 1.01 * 375.0; }, kx2::FitFault::LargeResidual},
        {"residual nan", [](kx2::FrameResult& r) { r.rms.back() = std::numeric_limits<double>::quiet_NaN(); },
         kx2::FitFault::LargeResidual},
        {"no rms", [](kx2::FrameResult& r) { r.rms.clear(); }, kx2::FitFault::None},
        // The weighted residual, when the fit reports it, is judged instead,
        // against 2 % of the head (7.5 px).
        {"weighted 7.4 px", [](kx2::FrameResult& r) { r.weighted_rms_px = 7.4; }, kx2::FitFault::None},
        {"weighted 7.6 px", [](kx2::FrameResult& r) { r.weighted_rms_px = 7.6; }, kx2::FitFault::LargeResidual},
        {"weighted small, unweighted past the head",
         [](kx2::FrameResult& r) {
             // 3 px is under the 7.5 px limit while 750 px is twice the head, so this passes only
             // if the unweighted value is ignored once a weighted one is there.
             r.weighted_rms_px = 3.0;
             r.rms.back() = 2.0 * 375.0;
         },
         kx2::FitFault::None},
        {"weighted zero", [](kx2::FrameResult& r) { r.weighted_rms_px = 0.0; }, kx2::FitFault::None},
        {"weighted nan", [](kx2::FrameResult& r) { r.weighted_rms_px = std::numeric_limits<double>::quiet_NaN(); },
         kx2::FitFault::LargeResidual},
        {"weighted infinite", [](kx2::FrameResult& r) { r.weighted_rms_px = std::numeric_limits<double>::infinity(); },
         kx2::FitFault::LargeResidual},
    };
    for (const Case& c : cases) {
        // A fresh fit for each row keeps one edit from leaking into the next.
        kx2::FrameResult r = good_fit();
        c.edit(r);
        EXPECT_EQ(kx2::fit_quality_fault(r, weak_head()), c.want) << c.name;
    }
    // The solved head (375 px) against the width of the tracked box.
    struct Box {
        double width;
        kx2::FitFault want;
    };
    // Width 0 switches the size check off. The other widths set the ratio of head to box: 0.19 is
    // refused and 0.21 kept, 7.9 is kept and 8.1 refused, so the limits lie between those pairs.
    for (const Box& b : {Box{0.0, kx2::FitFault::None}, Box{300.0, kx2::FitFault::None},
                         Box{375.0 / 0.19, kx2::FitFault::SizeMismatch}, Box{375.0 / 0.21, kx2::FitFault::None},
                         Box{375.0 / 7.9, kx2::FitFault::None}, Box{375.0 / 8.1, kx2::FitFault::SizeMismatch}})
        EXPECT_EQ(kx2::fit_quality_fault(good_fit(), weak_head(), b.width), b.want) << b.width;

    // Perspective: the head's size in pixels comes from the focal length and
    // the depth (1500 x 0.25 / 1.0 = 375 px).
    kx2::FitQualityFrame persp = weak_head();
    persp.weak_perspective = false;
    persp.camera = kx2::CameraK{1500.0, 1500.0, 640.0, 360.0};
    kx2::FrameResult r = good_fit();
    // t[2] is now a depth, not a scale. Read as a scale it would give a head of 0.25 px, and the
    // 370 px residual below would be refused.
    r.t = {0.0, 0.1, 1.0};
    r.rms.back() = 370.0;
    EXPECT_EQ(kx2::fit_quality_fault(r, persp), kx2::FitFault::None);
    r.rms.back() = 380.0;
    EXPECT_EQ(kx2::fit_quality_fault(r, persp), kx2::FitFault::LargeResidual);
    r.rms.back() = 2.0;
    r.weighted_rms_px = 7.6;
    EXPECT_EQ(kx2::fit_quality_fault(r, persp), kx2::FitFault::LargeResidual);
    r.weighted_rms_px = 7.4;
    EXPECT_EQ(kx2::fit_quality_fault(r, persp), kx2::FitFault::None);
    // Back to a value refused just above, so the pass below can come only from the missing head
    // height.
    r.weighted_rms_px = 7.6;
    // Without a head size the residual is not judged.
    persp.head_height = 0.0;
    EXPECT_EQ(kx2::fit_quality_fault(r, persp), kx2::FitFault::None);
}

TEST(FitQualityGate, CountsTheFramesAskedFor) {
    // Frames 0..5 asked for; 1 never solved, 2 degenerate, 3 good, 4 bad
    // scale; 6 was not asked for but filled with a bad fit: it is left out
    // without counting.
    std::vector<kx2::FrameResult> fits(7, good_fit());
    fits[2].R = {};
    fits[4].t[2] = -1e-28;
    fits[6].R = {};
    // Frame 1 is marked as having no fit although its entry in fits is a good one: the flag
    // decides, and the frame counts as FitFailed.
    std::vector<uint8_t> keep = {1, 0, 1, 1, 1, 1, 1};
    const std::vector<uint8_t> asked = {1, 1, 1, 1, 1, 1, 0};
    const kx2::FitGateReport rep = kx2::gate_fits(fits, keep, asked, weak_head());
    EXPECT_EQ(keep, (std::vector<uint8_t>{1, 0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(rep.asked, 6);
    // Frames 0, 3 and 5 are stored and 1, 2 and 4 failed, which adds up to the six asked for.
    // Frame 6 is in neither count.
    EXPECT_EQ(rep.stored, 3);
    EXPECT_EQ(rep.failed, 3);
    EXPECT_EQ(rep.by_fault[int(kx2::FitFault::FitFailed)], 1);
    EXPECT_EQ(rep.by_fault[int(kx2::FitFault::NotOrthonormal)], 1);
    EXPECT_EQ(rep.by_fault[int(kx2::FitFault::BadScale)], 1);
    EXPECT_FALSE(kx2::fit_gate_refuses(rep));  // exactly half failed
    EXPECT_EQ(kx2::fit_gate_note(rep), " (3 failed the fit check: 1 no fit, 1 not a rotation, 1 scale not usable)");

    // The flags are set afresh because the first call cleared some. Frame 3 now has no fit either,
    // so 4 of 6 fail, which is over half and enough to refuse.
    keep = {1, 0, 1, 0, 1, 1, 1};
    const kx2::FitGateReport worse = kx2::gate_fits(fits, keep, asked, weak_head());
    EXPECT_EQ(worse.failed, 4);
    EXPECT_TRUE(kx2::fit_gate_refuses(worse));
    EXPECT_EQ(kx2::fit_gate_refusal(worse),
              "Kadrix 2: Analyze failed - 4 of 6 frames gave no usable fit (2 no fit, 1 not a rotation, 1 scale not "
              "usable)");

    // Nothing asked for, or nothing stored: refused too.
    std::vector<uint8_t> none(3, 0);
    // Zero failures out of zero frames is not more than half, so this refusal needs a condition of
    // its own.
    EXPECT_TRUE(kx2::fit_gate_refuses(kx2::gate_fits(fits, none, none, weak_head())));
    std::vector<uint8_t> all = {1, 1, 1};
    const kx2::FitGateReport clean = kx2::gate_fits(std::vector<kx2::FrameResult>(3, good_fit()), all, all, weak_head());
    EXPECT_EQ(clean.stored, 3);
    EXPECT_FALSE(kx2::fit_gate_refuses(clean));
    EXPECT_EQ(kx2::fit_gate_note(clean), "");
}

}  // namespace
