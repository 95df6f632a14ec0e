// Bands of triangle boxes at each band height the kernels use, and the
// passing over of unmarked texels eight at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "uv/uv_raster_common.h"
#include "uv/uv_triangle_bins.h"

namespace {

using kx2::uvr::BandBins;
using kx2::uvr::Box;

// Every band lists exactly the boxes whose rows reach its rows, in the
// order given, and the bands' rows tile [0, height).
void expect_bins(const std::vector<Box>& boxes, const std::vector<int>& order, int height, int rows,
                 const BandBins& bins) {
    ASSERT_EQ(bins.rows, rows);
    ASSERT_EQ(bins.bands, (height + rows - 1) / rows);
    ASSERT_EQ(bins.start.size(), static_cast<size_t>(bins.bands) + 1);
    int next = 0;
    for (int band = 0; band < bins.bands; ++band) {
        const int r0 = bins.first_row(band), r1 = bins.end_row(band, height);
        EXPECT_EQ(r0, next);
        EXPECT_GT(r1, r0);
        next = r1;
        std::vector<int> want;
        for (const int i : order)
            if (boxes[i].y0 < r1 && boxes[i].y1 >= r0) want.push_back(i);
        const std::vector<int> got(bins.slots.begin() + bins.start[band], bins.slots.begin() + bins.start[band + 1]);
        EXPECT_EQ(got, want) << "band " << band << " of " << rows << " rows";
    }
    EXPECT_EQ(next, height);
}

TEST(UvBins, BandsListTheBoxesTheirRowsReachAtEveryBandHeight) {
    const int height = 203;
    std::mt19937 rng(7);
    std::vector<Box> boxes;
    // Boxes of one row, on band edges, across several bands, the whole height.
    for (int y : {0, 7, 8, 15, 16, 31, 32, 33, 202}) boxes.push_back(Box{0, 3, y, y});
    boxes.push_back(Box{0, 3, 0, 202});
    boxes.push_back(Box{0, 3, 30, 34});
    for (int k = 0; k < 200; ++k) {
        const int y0 = static_cast<int>(rng() % height);
        const int y1 = std::min(height - 1, y0 + static_cast<int>(rng() % 40));
        boxes.push_back(Box{0, 3, y0, y1});
    }
    std::vector<int> ascending(boxes.size()), shuffled;
    for (size_t i = 0; i < boxes.size(); ++i) ascending[i] = static_cast<int>(i);
    shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (int rows : {1, 5, kx2::uvr::kBandRows, kx2::uvr::kPlateBandRows, kx2::uvr::kAtlasBandRows, 256}) {
        BandBins in_order, by_order;
        kx2::uvr::bin_boxes_by_rows(boxes, height, in_order, rows);
        expect_bins(boxes, ascending, height, rows, in_order);
        kx2::uvr::bin_boxes_by_rows(boxes, shuffled, height, by_order, rows);
        expect_bins(boxes, shuffled, height, rows, by_order);
    }
    BandBins none;
    kx2::uvr::bin_boxes_by_rows({}, 0, none, kx2::uvr::kAtlasBandRows);
    EXPECT_EQ(none.bands, 0);
    EXPECT_EQ(none.start.size(), 1u);
}

// From an unmarked index the skip stops inside the run of marks below the
// level, at most eight short of its end, for every level and marks up to
// 255 (whose top bits the word test must not let spill into a neighbour's
// verdict).
TEST(UvBins, SkippingUnmarkedTexelsStopsWithinEightOfTheNextMark) {
    std::mt19937 rng(11);
    for (int level : {1, 2, 3, 127, 128}) {
        for (int trial = 0; trial < 200; ++trial) {
            const size_t n = 1 + rng() % 70;
            std::vector<uint8_t> marks(n);
            const int runs = static_cast<int>(rng() % 4);
            for (size_t i = 0; i < n; ++i) {
                const bool high = runs == 0 ? (rng() % 2) : (rng() % (8 * runs) == 0);
                const uint8_t big[] = {static_cast<uint8_t>(level), static_cast<uint8_t>(level + 1), 128, 129, 200,
                                       255};
                marks[i] = high ? big[rng() % 6] : static_cast<uint8_t>(rng() % level);
            }
            for (size_t i = 0; i < n; ++i) {
                if (marks[i] >= level) continue;
                const size_t j = kx2::uvr::skip_marks_below(marks.data(), i, n, static_cast<uint8_t>(level));
                ASSERT_GE(j, i);
                ASSERT_LT(j, n);
                for (size_t k = i; k <= j; ++k) ASSERT_LT(marks[k], level) << "skipped a mark at " << k;
                // Stopped with eight more below the level ahead: it should
                // have gone on.
                if (j + 9 <= n) {
                    bool mark_ahead = false;
                    for (size_t k = j + 1; k <= j + 8; ++k) mark_ahead = mark_ahead || marks[k] >= level;
                    EXPECT_TRUE(mark_ahead) << "stopped early at " << j << " from " << i;
                }
            }
        }
    }
    // Eight marks at once, one byte at a time at every position.
    for (int level : {1, 2, 128})
        for (int pos = 0; pos < 8; ++pos)
            for (int v : {0, level - 1, level, 129, 255}) {
                if (v < 0) continue;
                uint8_t m[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                m[pos] = static_cast<uint8_t>(v);
                EXPECT_EQ(kx2::uvr::eight_marks_below(m, static_cast<uint8_t>(level)), v < level)
                    << "level " << level << " byte " << pos << " = " << v;
            }
}

}  // namespace
