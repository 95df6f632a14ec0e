// Pin-kind gate and occluded-pin drop: tables of frames with known ear and
// body rows and the rows each test must remove.
#include "solve/pipeline/pin_kind_gate.h"

#include <gtest/gtest.h>

#include <limits>

namespace kx2 {
namespace {

// Ears: 100 and 102 on side 1, 101 and 103 on side 2; body pins 200, 201.
PinKindLookup test_kinds() {
  PinKindLookup k;
  k.flags_ready = true;
  k.is_ear = [](int32_t v) { return v >= 100 && v <= 103; };
  k.is_body = [](int32_t v) { return v == 200 || v == 201; };
  k.ear_side = [](int32_t v) { return v >= 100 && v <= 103 ? ((v - 100) % 2 == 0 ? 1 : 2) : 0; };
  return k;
}

const double kBox[4] = {800, 300, 1100, 700};  // 300 x 400: L = 400, margin 20

// Entry i of v, row i of t and entry i of w describe the same pin, so add grows all three
// together.
struct Rows {
  std::vector<int32_t> v;
  Eigen::MatrixXd t = Eigen::MatrixXd(0, 2);
  std::vector<double> w;
  void add(int32_t vertex, double x, double y) {
    v.push_back(vertex);
    t.conservativeResize(t.rows() + 1, 2);
    t.row(t.rows() - 1) << x, y;
    w.push_back(1.0);
  }
};

// Face rows well inside the box.
Rows face_rows(int n) {
  // x stays in 850..1049 and y in 350..649, and vertices from 1000 up are neither ears nor body
  // pins, so no single-pin test removes these rows.
  Rows r;
  for (int i = 0; i < n; ++i) r.add(1000 + i, 850 + (i * 13) % 200, 350 + (i * 29) % 300);
  return r;
}

struct GateCase {
  const char* name;
  std::vector<std::array<double, 3>> extra;  // vertex, x, y
  bool trust;
  int frame_w, frame_h;
  int want_dropped;
  std::vector<int32_t> want_gone;
};

// The margin lets body pins down to y = 700 + 20 = 720, so 720.5 goes. Side-1 ears must lie right
// of side-2 ears: 1080 against 820 passes, while the reverse order, or a gap of only 10, costs
// both. One side alone gives no pair to compare. The box's 400 over a frame side of 4000 is
// exactly 0.1 and passes; over 4001 the face is too small, and ears and body pins go even with
// close-up trust on.
TEST(PinKindGate, GeometricTestsTable) {
  const GateCase cases[] = {
      {"close-up trusts ears", {{100, 1500, 500}}, true, 1920, 1080, 0, {}},
      {"ear outside the box", {{100, 1500, 500}}, false, 1920, 1080, 1, {100}},
      {"body exactly at the limit", {{200, 950, 720}}, true, 1920, 1080, 0, {}},
      {"body just below the limit", {{200, 950, 720.5}}, true, 1920, 1080, 1, {200}},
      {"body far beside", {{200, 1300, 700}}, true, 1920, 1080, 1, {200}},
      {"ears swapped", {{100, 820, 500}, {101, 1080, 500}}, false, 1920, 1080, 2, {100, 101}},
      {"ears too close", {{100, 960, 500}, {101, 950, 500}}, false, 1920, 1080, 2, {100, 101}},
      {"ears in order", {{100, 1080, 500}, {101, 820, 500}}, false, 1920, 1080, 0, {}},
      {"ears all one side", {{100, 820, 500}, {102, 1080, 500}}, false, 1920, 1080, 0, {}},
      {"face exactly at the small limit", {{100, 1080, 500}, {200, 950, 650}}, true, 3000, 4000, 0, {}},
      {"small face", {{100, 1080, 500}, {200, 950, 650}}, true, 3000, 4001, 2, {100, 200}},
  };
  for (const GateCase& c : cases) {
    // Thirty face rows keep each case above the floor of 20, below which a drop would empty the
    // whole frame.
    Rows r = face_rows(30);
    for (const auto& e : c.extra) r.add(int32_t(e[0]), e[1], e[2]);
    PinKindGateConfig cfg;
    cfg.closeup_trust = c.trust;
    PinKindGateStats st;
    const size_t before = r.v.size();
    const int32_t got = apply_pin_kind_gate_with(test_kinds(), r.v, r.t, r.w, kBox, c.frame_w, c.frame_h, cfg, &st,
                                                 nullptr, nullptr, 0, 0, nullptr);
    EXPECT_EQ(got, c.want_dropped) << c.name;
    EXPECT_EQ(r.v.size(), before - size_t(c.want_dropped)) << c.name;
    EXPECT_EQ(r.t.rows(), Eigen::Index(r.v.size())) << c.name;
    EXPECT_EQ(st.rows_in, int32_t(before)) << c.name;
    EXPECT_EQ(st.rows_out, int32_t(r.v.size())) << c.name;
    for (int32_t g : c.want_gone) EXPECT_EQ(std::count(r.v.begin(), r.v.end(), g), 0) << c.name << " " << g;
  }
}

TEST(PinKindGate, OutlierMeasuresFromTheUpperMedian) {
  Rows r = face_rows(30);
  r.add(100, 900, 500);
  r.add(102, 1900, 500);
  PinKindGateConfig cfg;
  cfg.closeup_trust = false;
  // Large enough for the box test to keep the ear at x = 1900, so the one drop must come from the
  // outlier test.
  cfg.ear_out = 100.0;
  PinKindGateStats st;
  // Of the x values 900 and 1900 the upper median is 1900, so ear 102 is at distance 0 and ear
  // 100, 1000 away, is dropped.
  EXPECT_EQ(apply_pin_kind_gate_with(test_kinds(), r.v, r.t, r.w, kBox, 1920, 1080, cfg, &st, nullptr, nullptr, 0, 0,
                                     nullptr),
            1);
  EXPECT_EQ(st.drop_outlier, 1);
  EXPECT_EQ(std::count(r.v.begin(), r.v.end(), 100), 0);
  EXPECT_EQ(std::count(r.v.begin(), r.v.end(), 102), 1);
}

TEST(PinKindGate, SegmentationRescuesAndSummary) {
  // Maps over the crop 700..1300 x 200..800, 60 x 60 pixels of 10 plate pixels.
  const int N = 60;
  const size_t P = size_t(N) * N;
  std::vector<float> seg6(6 * P, 0.0f);
  for (size_t p = 0; p < P; ++p) seg6[1 * P + p] = 1.0f;  // class 1 everywhere
  const double crop[4] = {700, 200, 1300, 800};
  Rows r = face_rows(30);
  r.add(100, 1250, 500);  // outside the widened box: dropped, then rescued on class 3
  r.add(102, 1250, 600);  // outside too, stays dropped (class 1)
  // Scores are stored class by class, then row by row. Ear 100 at (1250, 500) falls in column
  // (1250 - 700) / 10 = 55 and row (500 - 200) / 10 = 30, where 5 for class 3 now beats 1 for
  // class 1.
  seg6[3 * P + size_t(30) * N + 55] = 5.0f;
  PinKindGateConfig cfg;
  cfg.closeup_trust = false;
  cfg.ear_seg = true;
  PinKindGateStats st;
  EXPECT_EQ(apply_pin_kind_gate_with(test_kinds(), r.v, r.t, r.w, kBox, 1920, 1080, cfg, &st, seg6.data(), nullptr,
                                     N, N, crop),
            1);
  // Both ears failed the box test, but a rescued pin is not counted as dropped, so drop_ear_out
  // ends at 1.
  EXPECT_EQ(st.rescued, 1);
  EXPECT_EQ(st.drop_ear_out, 1);
  EXPECT_EQ(std::count(r.v.begin(), r.v.end(), 100), 1);
  EXPECT_EQ(pin_kind_gate_summary_line(st, 1, 1, 1),
            "pin-kind-gate: 1 frames  pins_dropped=1 frames_touched=1  ear=1 body=0 small=0 outlier=0 ear_seg=0 "
            "rescue=1");
}

TEST(PinKindGate, FloorKindDataAndUnusableInput) {
  PinKindGateConfig cfg;
  cfg.closeup_trust = false;
  // 25 rows, 6 dropped, floor 20: the frame loses every row.
  Rows r = face_rows(19);
  // All six lie outside the box, and 25 - 6 = 19 is one short of the floor, so the return value
  // counts all 25 rows.
  for (int i = 0; i < 6; ++i) r.add(100, 1600 + i, 500);
  EXPECT_EQ(apply_pin_kind_gate_with(test_kinds(), r.v, r.t, r.w, kBox, 1920, 1080, cfg, nullptr, nullptr, nullptr, 0,
                                     0, nullptr),
            25);
  EXPECT_TRUE(r.v.empty() && r.w.empty());
  EXPECT_EQ(r.t.rows(), 0);
  EXPECT_EQ(r.t.cols(), 2);
  // Ten rows, nothing dropped: all stay.
  Rows few = face_rows(10);
  // The floor applies only once something was dropped, so a frame that starts under 20 rows is
  // left alone.
  EXPECT_EQ(apply_pin_kind_gate_with(test_kinds(), few.v, few.t, few.w, kBox, 1920, 1080, cfg, nullptr, nullptr,
                                     nullptr, 0, 0, nullptr),
            0);
  EXPECT_EQ(few.v.size(), 10u);
  // Without kind data only the five fixed body vertices are body pins.
  PinKindLookup none;
  Rows b = face_rows(30);
  b.add(5267, 950, 900);
  b.add(100, 1800, 500);
  // Vertex 5267 at y = 900 is past the 720 limit and goes; 100 is no longer known as an ear and
  // stays.
  EXPECT_EQ(apply_pin_kind_gate_with(none, b.v, b.t, b.w, kBox, 1920, 1080, cfg, nullptr, nullptr, nullptr, 0, 0,
                                     nullptr),
            1);
  EXPECT_EQ(std::count(b.v.begin(), b.v.end(), 100), 1);
  // No box, a non-finite box, a mismatched target matrix: untouched.
  const double nan_box[4] = {800, std::numeric_limits<double>::quiet_NaN(), 1100, 700};
  Rows u = face_rows(25);
  // A usable box would cost this ear its row, so a return of 0 shows that the gate refused the
  // input.
  u.add(100, 1800, 500);
  PinKindGateStats st;
  EXPECT_EQ(apply_pin_kind_gate_with(test_kinds(), u.v, u.t, u.w, nullptr, 1920, 1080, cfg, &st, nullptr, nullptr, 0,
                                     0, nullptr),
            0);
  EXPECT_EQ(apply_pin_kind_gate_with(test_kinds(), u.v, u.t, u.w, nan_box, 1920, 1080, cfg, &st, nullptr, nullptr, 0,
                                     0, nullptr),
            0);
  Eigen::MatrixXd short_t = u.t.topRows(3);
  EXPECT_EQ(apply_pin_kind_gate_with(test_kinds(), u.v, short_t, u.w, kBox, 1920, 1080, cfg, &st, nullptr, nullptr,
                                     0, 0, nullptr),
            0);
  EXPECT_EQ(u.v.size(), 26u);
}

TEST(OccludedPinDrop, HandAndHeldObjectPixels) {
  const int N = 4;
  const size_t P = size_t(N) * N;
  std::vector<float> occ(8 * P, 0.0f);
  auto set = [&](int col, int row, int cls, float v) { occ[size_t(cls) * P + size_t(row) * N + size_t(col)] = v; };
  set(0, 0, 6, 1.0f);  // hand
  set(1, 0, 6, 1.0f);  // tie of classes 0 and 6: not an occluder
  set(1, 0, 0, 1.0f);
  set(2, 0, 7, 1.0f);  // tie of 6 and 7: an occluder
  set(2, 0, 6, 1.0f);
  // Each map pixel spans 40 / 4 = 10 units, so x = 1, 10 and 20 fall in columns 0, 1 and 2.
  const double rect[4] = {0, 0, 40, 40};
  Rows r;
  r.add(1, 1.0, 1.0);      // hand: goes
  r.add(2, 10.0, 1.0);     // tie 0/6: stays
  r.add(3, 20.0, 1.0);     // tie 6/7: goes
  r.add(5267, 1.0, 2.0);   // body pin on the hand: stays
  r.add(4, 100.0, 100.0);  // off the maps: stays
  EXPECT_EQ(drop_occluded_pins(r.v, r.t, r.w, occ.data(), N, N, rect), 2);
  EXPECT_EQ(r.v, (std::vector<int32_t>{2, 5267, 4}));
  // Row 1 is now vertex 5267, whose y was 2, so targets moved up along with their vertices.
  EXPECT_EQ(r.t(1, 1), 2.0);
  const double flat[4] = {0, 0, 0, 40};
  Rows h;
  h.add(1, 1.0, 1.0);
  // This pin sits on the hand pixel and would go with a usable rectangle; zero width, like null
  // maps below, turns the drop off.
  EXPECT_EQ(drop_occluded_pins(h.v, h.t, h.w, occ.data(), N, N, flat), 0);
  EXPECT_EQ(drop_occluded_pins(h.v, h.t, h.w, nullptr, N, N, rect), 0);
  EXPECT_EQ(h.v.size(), 1u);
}

}  // namespace
}  // namespace kx2
