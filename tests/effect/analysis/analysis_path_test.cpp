// Which solve takes a run, for every tracking source, lock, camera and
// pre-pass outcome.
#include <gtest/gtest.h>

#include "effect/analysis/analysis_path.h"

namespace kx2 {
namespace {

SolveModeFlags mode(int corr_source, bool orthographic) {
    SolveModeFlags m;
    m.corr_source = corr_source;
    m.landmark_led = corr_source == 1 || corr_source == 2 || corr_source == 4;
    m.orthographic = orthographic;
    return m;
}

TEST(AnalysisPath, SharedSolvesOnlyWhereTheyApply) {
    struct Case {
        int source;
        bool ortho, locked, boxes;
        AnalysisPath path;
        bool sweep;
    };
    const Case cases[] = {
        {0, false, true, true, AnalysisPath::SharedDense, false},
        {0, true, true, true, AnalysisPath::Own, false},      // Dense Orthographic solves the clip itself
        {0, false, false, true, AnalysisPath::Own, false},    // no lock
        {0, false, true, false, AnalysisPath::Own, false},    // the pre-pass did not find the subject
        {3, true, false, false, AnalysisPath::SharedDense, false},
        {4, true, true, true, AnalysisPath::SharedLandmark, true},
        {4, true, false, true, AnalysisPath::Own, true},
        {4, true, true, false, AnalysisPath::Own, false},
        {1, true, true, true, AnalysisPath::Own, true},
        {1, true, true, false, AnalysisPath::Own, false},
        {2, true, true, true, AnalysisPath::Own, true},
    };
    for (const Case& c : cases) {
        const SolveModeFlags m = mode(c.source, c.ortho);
        EXPECT_EQ(choose_analysis_path(m, c.locked, c.boxes), c.path)
            << c.source << " " << c.ortho << " " << c.locked << " " << c.boxes;
        EXPECT_EQ(own_path_sweeps(m, c.boxes), c.sweep) << c.source << " " << c.boxes;
    }
}

}  // namespace
}  // namespace kx2
