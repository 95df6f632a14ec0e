/*
 * Checks the box Kalman filter step by step against numbers computed with NumPy, then its limits
 * for tiny boxes, short gaps and stored embeddings, and last the overlap functions that work on
 * plain boxes. The reference test is one running sequence: each state builds on the calls before
 * it, so its steps cannot be reordered without new reference data.
 */
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracking/test_util.h"
#include "tracking/box_kalman.h"

using kx2::KalmanTrack;
using kx2_test::box;

namespace {

// Each line of the file is a step name followed by its numbers, and reading stops at the first
// word that is not a number.
std::map<std::string, std::vector<double>> load_ref() {
    std::map<std::string, std::vector<double>> out;
    std::ifstream in(kx2_test::fixture_dir() + "/tracking/kalman_ref.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string name;
        ss >> name;
        std::vector<double> v;
        double d;
        while (ss >> d) v.push_back(d);
        out[name] = v;
    }
    return out;
}

// A reference row is 8 state values followed by the 64 covariance entries. The tolerance is
// relative above 1 and absolute below it, so a value of 1000 may be off by 1e-6 in x. The ASSERT
// leaves only this helper, and the calling test goes on.
void expect_state(const KalmanTrack& t, const std::vector<double>& ref, const char* what) {
    ASSERT_EQ(ref.size(), 72u) << what;
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(t.x[i], ref[i], 1e-9 * std::max(1.0, std::fabs(ref[i]))) << what << " x" << i;
    for (int i = 0; i < 64; ++i)
        EXPECT_NEAR(t.P[i], ref[8 + i], 1e-7 * std::max(1.0, std::fabs(ref[8 + i])))
            << what << " P" << i;
}

}  // namespace

TEST(KalmanTrack, StepsMatchNumpyReference) {
    const auto ref = load_ref();
    ASSERT_FALSE(ref.empty()) << "missing kalman_ref.txt";
    KalmanTrack t(1, box(100, 50, 180, 170), 0.9f, 1);
    expect_state(t, ref.at("born"), "born");
    t.predict();
    expect_state(t, ref.at("predict1"), "predict1");
    EXPECT_EQ(t.time_since_update, 1);
    t.update(box(104, 52, 186, 175), 0.8f, 2);
    expect_state(t, ref.at("update2"), "update2");
    EXPECT_EQ(t.hits, 2);
    EXPECT_EQ(t.time_since_update, 0);
    for (int f = 3; f < 6; ++f) t.predict();
    expect_state(t, ref.at("predict5"), "predict5");
    // The last real update was on frame 2, so this replays a gap of four frames up to the box on
    // frame 6.
    t.reupdate(box(130, 60, 214, 184), 6);
    expect_state(t, ref.at("reupdate6"), "reupdate6");
    EXPECT_EQ(t.hits, 2);  // replay changes no counter
    t.update(box(130, 60, 214, 184), 0.7f, 6);
    expect_state(t, ref.at("update6"), "update6");

    KalmanTrack s(2, box(5, 5, 5.5f, 5.4f), 0.5f, 1);
    s.predict();
    expect_state(s, ref.at("small_predict"), "small_predict");
    EXPECT_DOUBLE_EQ(s.x[3], 1.0);  // height raised to one pixel after the step
}

TEST(KalmanTrack, ZeroWidthBoxKeepsTinyWidth) {
    KalmanTrack t(1, box(10, 10, 10, 30), 0.9f, 1);
    // The third state value is width over height. A width of zero is raised to 1e-6, which over a
    // height of 20 gives 1e-6 / 20.
    EXPECT_NEAR(t.x[2], 1e-6 / 20.0, 1e-12);
    const kx2::PersonBox b = t.box();
    EXPECT_GT(b.x1 - b.x0, 0.f);
    EXPECT_LT(b.x1 - b.x0, 1e-3f);
    EXPECT_EQ(b.has_kpts, 0);
}

TEST(KalmanTrack, ReupdateNeedsAGapOfTwo) {
    for (int gap : {0, 1}) {
        KalmanTrack t(1, box(0, 0, 10, 10), 0.9f, 5);
        // Moves the filter on from its birth state. With a gap of 0 or 1 there is nothing to
        // replay, and reupdate must leave x and P exactly as they were.
        t.predict();
        const auto x = t.x;
        const auto P = t.P;
        t.reupdate(box(50, 50, 60, 60), 5 + gap);
        EXPECT_EQ(t.x, x);
        EXPECT_EQ(t.P, P);
    }
}

TEST(KalmanTrack, EmbeddingStoreAndMean) {
    KalmanTrack t(1, box(0, 0, 10, 10), 0.9f, 1);
    EXPECT_TRUE(t.embedding().empty());
    // Six go in and five are kept. The front one starts with 1, so the oldest, 0, was dropped.
    for (int i = 0; i < 6; ++i) t.add_embedding({static_cast<float>(i), 1.f});
    ASSERT_EQ(t.embeddings.size(), 5u);
    EXPECT_EQ(t.embeddings.front()[0], 1.f);

    KalmanTrack u(2, box(0, 0, 10, 10), 0.9f, 1);
    u.add_embedding({1.f, 2.f, 3.f, 4.f});
    // The shorter vector counts as zeros where it ends: the sums are 2, 4, 3 and 4, then scaled to
    // unit length by the root of 45.
    u.add_embedding({1.f, 2.f});
    const auto e = u.embedding();
    ASSERT_EQ(e.size(), 4u);
    const double n = std::sqrt(4.0 + 16.0 + 9.0 + 16.0);
    EXPECT_NEAR(e[0], 2.0 / n, 1e-6);
    EXPECT_NEAR(e[1], 4.0 / n, 1e-6);
    EXPECT_NEAR(e[2], 3.0 / n, 1e-6);
    EXPECT_NEAR(e[3], 4.0 / n, 1e-6);

    // A zero sum has no length to divide by, so it must come back as zeros and not NaN.
    KalmanTrack z(3, box(0, 0, 10, 10), 0.9f, 1);
    z.add_embedding({0.f, 0.f});
    z.add_embedding({0.f, 0.f});
    EXPECT_EQ(z.embedding(), (std::vector<float>{0.f, 0.f}));
}

TEST(BoxFunctions, IouContainmentBestPerson) {
    EXPECT_FLOAT_EQ(kx2::person_iou(box(0, 0, 10, 10), box(0, 0, 10, 10)), 1.f);
    EXPECT_FLOAT_EQ(kx2::person_iou(box(0, 0, 10, 10), box(20, 20, 30, 30)), 0.f);
    // Two boxes without area give 0 instead of 0 / 0.
    EXPECT_FLOAT_EQ(kx2::person_iou(box(5, 5, 5, 5), box(5, 5, 5, 5)), 0.f);
    // The share is taken of the first box: 50 of its 100 square pixels lie inside the second.
    EXPECT_FLOAT_EQ(kx2::box_containment(box(0, 0, 10, 10), box(5, 0, 20, 10)), 0.5f);
    EXPECT_FLOAT_EQ(kx2::box_containment(box(0, 0, 0, 10), box(0, 0, 20, 10)), 0.f);

    // IoU exactly 0.15 does not count; equal IoU keeps the first.
    const kx2::PersonBox ref = box(0, 0, 100, 100);
    const kx2::PersonBox at15 = box(0, 0, 15, 100);
    EXPECT_FLOAT_EQ(kx2::person_iou(at15, ref), 0.15f);
    EXPECT_EQ(kx2::best_person({at15}, ref, 0.15f), -1);
    const kx2::PersonBox a40 = box(0, 0, 40, 100), b40 = box(60, 0, 100, 100);
    EXPECT_EQ(kx2::best_person({a40, b40}, ref, 0.15f), 0);
    EXPECT_EQ(kx2::best_person({}, ref, 0.15f), -1);
}
