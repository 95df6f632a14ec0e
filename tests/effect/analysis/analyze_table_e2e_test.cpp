// The Analyze accuracy table: every Analyze mode through the real bundle in
// kx2-ofxhost on the randomised head clips (make_test_clip.py), each cell a
// head (a: the standard head, b: another rest shape), a coverage (full, or
// partial: hair over the crown, a bar over the face, a near-profile stretch)
// and a seed. A cell passes when at least 95 % of its frames (the outlier
// frame left out) are within 1 degree of rotation (the keyed rotation and the
// posed head with its neck joints), 1 px of projected head position and 1 %
// of scale. Cells known to fall short today are listed with their measured
// figures and the reason; they are printed, not failed, and a listed cell
// that passes fails the test so that the list is kept true.
//
// One test per mode and cell set: Ci/... runs the CI cells, Full/... the
// whole table (built with KX2_ANALYZE_TABLE_FULL). Cell names are
// <head>_<coverage>_<seed>; the clips lie in synthetic_clip/table/<cell>_<camera>.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/effect/analysis/analyze_e2e_util.h"
#include "tests/src/ofx/host_run_util.h"

using namespace ofxtest;
using namespace e2etest;

namespace {

const std::string kBundle = KX2_KADRIX_BUNDLE;
const std::string kFixtures = KX2_FIXTURE_DIR;

constexpr double kRotationDeg = 1.0;
constexpr double kPositionPx = 1.0;
constexpr double kScalePct = 1.0;
constexpr double kShareWithin = 0.95;

struct Mode {
    const char* name;
    std::vector<std::string> sets;  // empty: the shipped defaults
    const char* camera;             // the clips it reads: "ortho" or "persp"
};

const std::vector<std::string> kDemoSets = {"detector_backend=2", "footage_color=0", "sam2_masking=0",
                                            "show_live_preview=0"};

std::vector<std::string> with_demo(std::vector<std::string> sets) {
    sets.insert(sets.begin(), kDemoSets.begin(), kDemoSets.end());
    return sets;
}

const Mode kModes[] = {
    {"DenseOrthographic", with_demo({"corr_source=0", "camera_model=1", "a1_use_sapiens_lm=0", "solver=0"}), "ortho"},
    {"DensePerspectiveRigid", with_demo({"corr_source=0", "camera_model=0", "a1_use_sapiens_lm=0", "solver=0"}),
     "persp"},
    {"DensePerspectiveArticulated", with_demo({"corr_source=0", "camera_model=0", "a1_use_sapiens_lm=0", "solver=1"}),
     "persp"},
    {"DensePerspectiveRI2B", with_demo({"corr_source=0", "camera_model=0", "a1_use_sapiens_lm=0", "solver=2"}),
     "persp"},
    {"SapiensOnly", with_demo({"corr_source=1"}), "ortho"},
    {"SapiensWithA1", with_demo({"corr_source=2"}), "ortho"},
    {"DedUzarazeru", with_demo({"corr_source=4"}), "ortho"},
    {"ShippedDefaults", {}, "persp"},
};

// A cell that does not meet the thresholds today: its measured figures and
// why.
struct KnownShort {
    const char* mode;
    const char* cell;
    const char* measured;
    const char* reason;
};

// Figures: frames within / compared; rotation, posed head, position and
// scale as worst / 95th percentile / mean. Measured at 24 frames, 1280x720.
const KnownShort kKnownShort[] = {
    {"DensePerspectiveArticulated", "b_partial_2",
     "15/23; rotation 1.12/1.07/0.63 deg, posed head 0.88/0.80/0.54 deg; position 1.67/1.58/0.89 px; scale "
     "0.88/0.74/0.52 %",
     "partly hidden head B with the neck joints free: frames 0-5 (hair over the crown at 40 degrees of yaw) and "
     "21-23 are 1.0-1.7 px off, and the keyed rotation up to 1.1 degrees"},
    {"SapiensOnly", "a_full_1",
     "13/23; rotation 1.42/1.41/0.78 deg, posed head 0.88/0.65/0.37 deg; position 1.70/1.69/0.87 px; scale "
     "1.17/1.15/0.60 %",
     "the landmark-led fit: the neck joints take up to a degree of the turn from the keyed rotation, and position "
     "and scale drift by up to 1.7 px and 1.2 % mid-clip"},
    {"SapiensOnly", "b_partial_2",
     "2/23; rotation 2.46/2.31/1.62 deg, posed head 0.81/0.65/0.43 deg; position 2.20/2.13/1.48 px; scale "
     "1.26/1.11/0.68 %",
     "the landmark-led fit's root and neck split and drift, on a partly hidden head B"},
    {"SapiensWithA1", "a_full_1",
     "16/23; rotation 1.41/1.40/0.57 deg, posed head 0.68/0.62/0.41 deg; position 1.70/1.69/0.72 px; scale "
     "1.17/1.15/0.60 %",
     "as Sapiens-Only: the dense re-solve of turned frames mends some frames, not the drift mid-clip"},
    {"SapiensWithA1", "b_partial_2",
     "14/23; rotation 1.76/1.51/0.80 deg, posed head 0.83/0.83/0.47 deg; position 2.13/1.91/0.91 px; scale "
     "0.98/0.90/0.56 %",
     "as Sapiens-Only, on a partly hidden head B"},
    {"DedUzarazeru", "a_full_1",
     "11/23; rotation 4.03/3.90/1.49 deg, posed head 4.27/4.15/1.57 deg; position 8.94/8.07/2.40 px; scale "
     "0.65/0.63/0.28 %",
     "the frames around the outlier jump (16) are pulled towards it: 1.5-4 degrees and up to 9 px over frames "
     "11-21"},
    {"DedUzarazeru", "b_partial_2",
     "1/23; rotation 66.54/59.28/11.82 deg, posed head 66.59/59.37/12.01 deg; position 7.52/6.55/2.88 px; scale "
     "3.00/2.98/1.38 %",
     "the pin fit loses the near-profile stretch (25-67 degrees over frames 7-11) and is 2-7 degrees off on the "
     "partly hidden head B elsewhere"},
    {"ShippedDefaults", "a_full_1", "0/23; no pose keys",
     "Footage Color defaults to Linear (32-bit EXR) and the clip's frames are 8-bit, so the run refuses and names "
     "the setting; with the colour set right the defaults still miss (3.3 degrees worst on the demo clip)"},
    {"ShippedDefaults", "b_partial_2", "0/23; no pose keys", "as a_full_1"},
};

const KnownShort* known_short(const std::string& mode, const std::string& cell) {
    for (const KnownShort& k : kKnownShort)
        if (mode == k.mode && cell == k.cell) return &k;
    return nullptr;
}

std::vector<std::string> split_cells(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream ss(list);
    std::string c;
    while (std::getline(ss, c, ','))
        if (!c.empty()) out.push_back(c);
    return out;
}

struct Figures {
    double worst = 0, p95 = 0, mean = 0;
};

Figures figures(std::vector<double> v) {
    Figures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    f.worst = v.back();
    f.p95 = v[static_cast<size_t>(std::ceil(kShareWithin * static_cast<double>(v.size()))) - 1];
    double sum = 0;
    for (double x : v) sum += x;
    f.mean = sum / static_cast<double>(v.size());
    return f;
}

struct CellResult {
    bool ran = false;
    bool pass = false;
    int frames = 0, within = 0;
    std::string summary;
};

bool frame_within(const FrameErrors& r) {
    return r.rotation_deg < kRotationDeg && r.posed_rotation_deg < kRotationDeg && r.position_px < kPositionPx &&
           r.scale_pct < kScalePct;
}

CellResult run_cell(const Mode& mode, const std::string& cell) {
    CellResult res;
    const bool head_b = cell.rfind("b_", 0) == 0;
    const std::string clip = kFixtures + "/synthetic_clip/table/" + cell + "_" + mode.camera;
    const std::vector<TruthFrame> truth = read_truth(clip);
    EXPECT_FALSE(truth.empty()) << clip;
    if (truth.empty()) return res;
    const std::string models = temp_dir(std::string("table_models_") + mode.name + "_" + cell);
    const std::string failed = link_table_models(kFixtures, models, head_b, mode.sets.empty());
    EXPECT_TRUE(failed.empty()) << failed;
    setenv("KX2_ONNX_MODELS", models.c_str(), 1);
    std::vector<std::string> args = {"params", kBundle, "--in", clip};
    for (const std::string& s : mode.sets) {
        args.push_back("--set");
        args.push_back(s);
    }
    for (const char* a : {"--press", "analyze", "--show-keys"}) args.push_back(a);
    const HostRun r = run_host(args, temp_dir(std::string("table_home_") + mode.name + "_" + cell));
    EXPECT_EQ(r.rc, 0) << mode.name << " " << cell << "\n" << r.out.substr(0, 3000);
    res.ran = true;
    const size_t msg = r.out.find("message ");
    const std::string said = msg == std::string::npos ? "(no message)" : r.out.substr(msg, r.out.find('\n', msg) - msg);

    PoseCompare how;
    how.width = 1280;
    how.height = 720;
    how.perspective_truth = std::string(mode.camera) == "persp";
    how.perspective_keys = perspective_track(r.out);
    how.focal_px = 1280.0;
    std::vector<int> missing;
    const std::vector<FrameErrors> rows = frame_errors(r.out, truth, how, &missing);
    int compared = 0;
    for (const TruthFrame& t : truth) compared += t.outlier ? 0 : 1;
    std::vector<double> rot, posed, pos, scl;
    for (const FrameErrors& e : rows) {
        rot.push_back(e.rotation_deg);
        posed.push_back(e.posed_rotation_deg);
        pos.push_back(e.position_px);
        scl.push_back(e.scale_pct);
        res.within += frame_within(e) ? 1 : 0;
    }
    res.frames = compared;
    // Frames without keys count as outside.
    res.pass = res.within >= static_cast<int>(std::ceil(kShareWithin * compared));
    const Figures fr = figures(rot), fp = figures(posed), fx = figures(pos), fs = figures(scl);
    char line[512];
    std::snprintf(line, sizeof line,
                  "%d/%d within; rotation %.2f/%.2f/%.2f deg, posed head %.2f/%.2f/%.2f deg, position "
                  "%.2f/%.2f/%.2f px, scale %.2f/%.2f/%.2f %% (worst/p95/mean)%s",
                  res.within, compared, fr.worst, fr.p95, fr.mean, fp.worst, fp.p95, fp.mean, fx.worst, fx.p95, fx.mean,
                  fs.worst, fs.p95, fs.mean, missing.empty() ? "" : ", frames without keys");
    res.summary = line;
    std::printf("TABLE %-28s %-12s %s %s | %s\n", mode.name, cell.c_str(), res.pass ? "PASS" : "SHORT", line,
                said.c_str());
    const KnownShort* ks = known_short(mode.name, cell);
    if (!res.pass || ks) {
        for (const FrameErrors& e : rows)
            std::printf("  %s %s frame %2d: rotation %.2f deg, posed head %.2f deg, position %.2f px, scale %.2f %%%s\n",
                        mode.name, cell.c_str(), e.frame, e.rotation_deg, e.posed_rotation_deg, e.position_px,
                        e.scale_pct, frame_within(e) ? "" : "  <-");
        for (int f : missing) std::printf("  %s %s frame %2d: no pose keys\n", mode.name, cell.c_str(), f);
    }
    std::fflush(stdout);
    return res;
}

struct TableCase {
    const Mode* mode;
    const char* cells;  // comma-separated
};

std::ostream& operator<<(std::ostream& os, const TableCase& c) { return os << c.mode->name; }

class AnalyzeTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(AnalyzeTable, Cells) {
    const TableCase& c = GetParam();
    // KX2_TABLE_CELLS (comma-separated) runs other cells of the table, whose
    // clips must have been written (make_test_clip.py, as test_clips.cmake
    // writes them).
    const char* chosen = std::getenv("KX2_TABLE_CELLS");
    const std::vector<std::string> cells = split_cells(chosen && *chosen ? chosen : c.cells);
    ASSERT_FALSE(cells.empty());
    for (const std::string& cell : cells) {
        const CellResult res = run_cell(*c.mode, cell);
        if (!res.ran) continue;
        const KnownShort* ks = known_short(c.mode->name, cell);
        if (ks && res.pass) {
            ADD_FAILURE() << "KNOWN-SHORT CELL NOW PASSES: " << c.mode->name << " " << cell << " (" << res.summary
                          << "); take it off the known-short list";
        } else if (ks) {
            std::printf("KNOWN SHORT %s %s: measured when listed: %s; reason: %s\n", c.mode->name, cell.c_str(),
                        ks->measured, ks->reason);
        } else if (!res.pass) {
            ADD_FAILURE() << c.mode->name << " " << cell << ": " << res.summary;
        }
    }
    std::fflush(stdout);
}

std::vector<TableCase> cases(const char* cells) {
    std::vector<TableCase> out;
    for (const Mode& m : kModes) out.push_back({&m, cells});
    return out;
}

std::string case_name(const ::testing::TestParamInfo<TableCase>& i) { return i.param.mode->name; }

INSTANTIATE_TEST_SUITE_P(Ci, AnalyzeTable, ::testing::ValuesIn(cases(KX2_TABLE_CI_CELLS)), case_name);
#ifdef KX2_TABLE_FULL_CELLS
INSTANTIATE_TEST_SUITE_P(Full, AnalyzeTable, ::testing::ValuesIn(cases(KX2_TABLE_FULL_CELLS)), case_name);
#endif

}  // namespace
