/*
 * Checks hungarian_assign, which pairs rows with columns of a row-major cost matrix at the lowest
 * total and leaves out pairs above a cost bound. Random small matrices are compared with an
 * exhaustive search, and every result there must account for each row and column. Hand-made
 * matrices then fix the bound, ties, empty input and costs that are not finite.
 */
#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tracking/hungarian.h"

using kx2::Assignment;
using kx2::hungarian_assign;

namespace {

// Minimum total over every injective pairing of the smaller side.
double brute_force_min(const std::vector<double>& c, int R, int C) {
    // Permuting the longer side covers both shapes. With 3 rows and 2 columns, the order 2, 0, 1
    // leaves row 0 on padding and pairs rows 1 and 2 with columns 0 and 1.
    const int n = std::max(R, C);
    std::vector<int> perm(n);
    // next_permutation stops after the last order, so the start must be the sorted one to visit
    // them all.
    std::iota(perm.begin(), perm.end(), 0);
    double best = std::numeric_limits<double>::infinity();
    do {
        double s = 0.0;
        for (int r = 0; r < R; ++r)
            if (perm[r] < C) s += c[static_cast<size_t>(r) * C + perm[r]];
        // Rows that land on a padding column pair with nothing.
        best = std::min(best, s);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

// Every row and column must turn up exactly once, either in a match or in an unmatched list, and
// matches must come in rising column order.
void check_partition(const Assignment& a, int R, int C) {
    std::vector<int> rows(R, 0), cols(C, 0);
    for (auto m : a.matches) {
        rows[m.first]++;
        cols[m.second]++;
    }
    for (int r : a.unmatched_rows) rows[r]++;
    for (int c : a.unmatched_cols) cols[c]++;
    for (int v : rows) EXPECT_EQ(v, 1);
    for (int v : cols) EXPECT_EQ(v, 1);
    for (size_t i = 1; i < a.matches.size(); ++i)
        EXPECT_LT(a.matches[i - 1].second, a.matches[i].second);
}

}  // namespace

TEST(Hungarian, MatchesBruteForceOnRandomMatrices) {
    // The fixed seed gives the same matrices on every run, so a reported trial can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int trial = 0; trial < 300; ++trial) {
        const int R = 1 + static_cast<int>(rng() % 6);
        const int C = 1 + static_cast<int>(rng() % 6);
        std::vector<double> c(static_cast<size_t>(R) * C);
        for (double& v : c) v = u(rng);
        const Assignment a = hungarian_assign(c, R, C, 10.0);  // bound never bites
        check_partition(a, R, C);
        ASSERT_EQ(static_cast<int>(a.matches.size()), std::min(R, C));
        double s = 0.0;
        // Compares totals rather than pairs, since different pairings may share the minimum.
        for (auto m : a.matches) s += c[static_cast<size_t>(m.first) * C + m.second];
        EXPECT_NEAR(s, brute_force_min(c, R, C), 1e-9) << "trial " << trial;
    }
}

TEST(Hungarian, EdgeCases) {
    {
        // With no rows, all the columns must still be listed as unmatched.
        const Assignment a = hungarian_assign({}, 0, 3, 0.7);
        EXPECT_TRUE(a.matches.empty());
        EXPECT_EQ(a.unmatched_cols, (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(a.unmatched_rows.empty());
    }
    {
        // The bound is inclusive: 0.7 matches and 0.71 does not. A refused pair puts its row and
        // its column back in the unmatched lists.
        const Assignment a = hungarian_assign({0.7}, 1, 1, 0.7);
        ASSERT_EQ(a.matches.size(), 1u);
        const Assignment b = hungarian_assign({0.71}, 1, 1, 0.7);
        EXPECT_TRUE(b.matches.empty());
        EXPECT_EQ(b.unmatched_rows, (std::vector<int>{0}));
        EXPECT_EQ(b.unmatched_cols, (std::vector<int>{0}));
    }
    {
        // The diagonal costs 0.1 + 0.1 = 0.2, against 0.4 for the other pairing.
        const Assignment a = hungarian_assign({0.1, 0.2, 0.2, 0.1}, 2, 2, 0.7);
        ASSERT_EQ(a.matches.size(), 2u);
        EXPECT_EQ(a.matches[0], std::make_pair(0, 0));
        EXPECT_EQ(a.matches[1], std::make_pair(1, 1));
    }
    {
        // On equal costs the lower row wins.
        const Assignment a = hungarian_assign({0.5, 0.5}, 2, 1, 0.7);
        ASSERT_EQ(a.matches.size(), 1u);
        EXPECT_EQ(a.matches[0], std::make_pair(0, 0));
        EXPECT_EQ(a.unmatched_rows, (std::vector<int>{1}));
    }
    {
        // Even the cheaper choice, 0.9, is above the bound, so the row and both columns stay free.
        const Assignment a = hungarian_assign({0.9, 0.95}, 1, 2, 0.7);
        EXPECT_TRUE(a.matches.empty());
        EXPECT_EQ(a.unmatched_rows, (std::vector<int>{0}));
        EXPECT_EQ(a.unmatched_cols, (std::vector<int>{0, 1}));
    }
}

TEST(Hungarian, NonFiniteCostsNeverMatch) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Row 0 is {nan, 0.2} and row 1 is {inf, nan}, so (0, 1) is the one pair that can be made.
    const Assignment a = hungarian_assign({nan, 0.2, inf, nan}, 2, 2, 0.7);
    ASSERT_EQ(a.matches.size(), 1u);
    EXPECT_EQ(a.matches[0], std::make_pair(0, 1));
    EXPECT_EQ(a.unmatched_rows, (std::vector<int>{1}));
    const Assignment b = hungarian_assign({nan, nan}, 1, 2, 0.7);
    EXPECT_TRUE(b.matches.empty());
}
