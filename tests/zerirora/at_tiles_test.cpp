// Tile planning, tile cutting, frontality and the reference frames.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zerirora/at_tiles.h"

namespace {

TEST(PlanTiles, PipelinePlanOnTheFullAtlas) {
    at::PlanConfig cfg;
    float spacing = 0.0f;
    // The last origin is 640 = 1024 - 384, flush with the atlas edge, so the last tile in each
    // direction overlaps its neighbour more than the first two overlap each other.
    const auto plan = at::PlanTiles(1024, cfg, nullptr, &spacing);
    EXPECT_FLOAT_EQ(spacing, 13.0f);
    ASSERT_EQ(plan.size(), 9u);
    const int origins[3] = {0, 324, 640};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(plan[i].y0, origins[i / 3]);
        EXPECT_EQ(plan[i].x0, origins[i % 3]);
    }
    // The first tile keeps all 30 x 30 samples, offsets 6, 19, ..., 383.
    ASSERT_EQ(plan[0].pts.size(), 2u * 900u);
    EXPECT_EQ(plan[0].pts[0], 6.0f);
    EXPECT_EQ(plan[0].pts[2 * 29], 383.0f);
    cfg.stride = 8.0f;
    at::PlanTiles(1024, cfg, nullptr, &spacing);
    EXPECT_FLOAT_EQ(spacing, 4.0f);
}

TEST(PlanTiles, SmallAtlasMaskAndClaims) {
    at::PlanConfig cfg;
    auto plan = at::PlanTiles(300, cfg);
    ASSERT_EQ(plan.size(), 1u);
    // The atlas is narrower than a tile, so one tile covers it and samples past its edge are left
    // out.
    for (size_t i = 0; i < plan[0].pts.size(); ++i) EXPECT_LT(plan[0].pts[i], 300.0f);
    // A mask with 7 samples in the first tile drops it; its claims stay.
    std::vector<uint8_t> mask(1024 * 1024, 0);
    // These texels lie in row 6 at columns 6, 19, up to 84, exactly on sample points of the first
    // tile.
    for (int k = 0; k < 7; ++k) mask[6 * 1024 + 6 + 13 * k] = 1;
    plan = at::PlanTiles(1024, at::PlanConfig(), mask.data());
    EXPECT_TRUE(plan.empty());
    EXPECT_TRUE(at::PlanTiles(0, cfg).empty());
}

TEST(ExtractTileSequence, CopiesInsideTheAtlasOnly) {
    const int S = 1024;
    std::vector<float> frame(3 * S * S);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(i % 1000);
    std::vector<const float*> frames = {frame.data(), frame.data()};
    std::vector<std::vector<float>> storage;
    std::vector<const float*> tiles;
    ASSERT_TRUE(at::ExtractTileSequence(frames, {1, 0}, S, 384, 900, 10, storage, tiles));
    ASSERT_EQ(tiles.size(), 2u);
    const size_t P = 384 * 384;
    // The tile starts at column 900 and row 10, so its texel (123, 5) in the third plane is atlas
    // texel (1023, 15), the last column. The next tile column falls outside and is filled with
    // zero. The expected value is 535, so it cannot be mistaken for that fill.
    EXPECT_EQ(tiles[0][2 * P + 5 * 384 + 123], frame[2 * S * S + 15 * S + 1023]);
    EXPECT_EQ(tiles[0][2 * P + 5 * 384 + 124], 0.0f);
    EXPECT_FALSE(at::ExtractTileSequence(frames, {2}, S, 384, 0, 0, storage, tiles));
    EXPECT_FALSE(at::ExtractTileSequence(frames, {0}, S, 384, -1, 0, storage, tiles));
    EXPECT_FALSE(at::ExtractTileSequence(frames, {0}, S, 384, 0, 1024, storage, tiles));
    std::vector<std::vector<float>> vecs = {frame, std::vector<float>(5)};
    EXPECT_TRUE(at::ExtractTileSequence(vecs, {0}, S, 384, 0, 0, storage, tiles));
    // The vector form checks the length of the frames it is asked for; the short frame 1 did no
    // harm while only frame 0 was used.
    EXPECT_FALSE(at::ExtractTileSequence(vecs, {1}, S, 384, 0, 0, storage, tiles));
}

TEST(Frontality, MirrorPairsScoreOne) {
    // Vertex 0 centre, 1 and 2 a mirror pair; frame 1 moves vertex 2 away.
    const float pos[2 * 3 * 2] = {0, 0, -1, 0, 1, 0, 0, 0, -1, 0, 3, 0};
    const int32_t a[1] = {1}, b[1] = {2};
    const auto s = at::Frontality(pos, 2, 3, a, b, 1, 0);
    EXPECT_FLOAT_EQ(s[0], 1.0f);
    // In frame 1 the pair lies 1 and 3 from the centre, and 1 - |3 - 1| / (3 + 1) is 0.5. A centre
    // index past the last vertex gives a zero for each frame.
    EXPECT_FLOAT_EQ(s[1], 0.5f);
    EXPECT_EQ(at::Frontality(pos, 2, 3, a, b, 1, 3), (std::vector<float>{0, 0}));
}

TEST(PickReferences, SegmentsMarginAndFallback) {
    // Five are asked for but three come back, one from each of the segments 0-3, 4-7 and 8-11.
    // Equal scores go to the earliest frame, and the margin of 2 moves the first pick from 0 to 2.
    EXPECT_EQ(at::PickReferences(std::vector<float>(12, 1.0f), 5, 2), (std::vector<int>{2, 4, 8}));
    EXPECT_EQ(at::PickReferences(std::vector<float>(40, 1.0f), 1, 2), (std::vector<int>{2}));
    std::vector<float> s(12, 0.5f);
    s[9] = 0.9f;
    EXPECT_EQ(at::PickReferences(s, 1, 2), (std::vector<int>{9}));
    EXPECT_TRUE(at::PickReferences({}, 3, 2).empty());
    for (int n = 1; n < 3; ++n)
        for (int r : at::PickReferences(std::vector<float>(n, 1.0f), 2, 2)) EXPECT_LT(r, n);
}

TEST(AssignReferences, NearestAndHysteresis) {
    // Frame 5 is three frames from both references, and the tie goes to the earlier one.
    EXPECT_EQ(at::AssignReferences({2, 8}, 10), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1}));
    // Two references, one track: reference 1 leads by 0.04 at frame 1 (kept
    // on 0), by 0.06 at frame 2 (switch); frame 3 has no visibility at all.
    std::vector<std::vector<float>> vis = {{0.5f, 0.5f, 0.5f, 0.0f}, {0.4f, 0.54f, 0.56f, 0.0f}};
    EXPECT_EQ(at::AssignReferencesByVisconf(vis, {0, 3}, 4, 1, 0.05f), (std::vector<int>{0, 0, 1, 1}));
}

TEST(ChainReferences, MedianShiftAtTheHandOver) {
    const int T = 4, N = 3;
    std::vector<std::vector<float>> pos(3, std::vector<float>(2 * T * N, 0.0f));
    std::vector<std::vector<float>> vis(3, std::vector<float>(T * N, 1.0f));
    for (int j = 0; j < T * N; ++j) {
        pos[0][2 * j] = 10.0f;
        pos[1][2 * j] = 7.0f;
        pos[1][2 * j + 1] = -2.0f;
    }
    std::vector<float> off;
    at::ChainReferences(pos, vis, {0, 0, 1, 1}, T, N, 5, 0.5f, &off);
    // At the hand-over reference 0 reads (10, 0) and reference 1 reads (7, -2), so 1 is shifted by
    // (3, 2). The positions are corrected in place, as the next two checks show.
    EXPECT_EQ(off, (std::vector<float>{0, 0, 3, 2, 3, 2}));  // no hand-over to 2: it inherits 1's offset
    EXPECT_FLOAT_EQ(pos[1][0], 10.0f);
    EXPECT_FLOAT_EQ(pos[1][1], 0.0f);
    // Visibility at or below the threshold gives no step.
    std::vector<std::vector<float>> low(3, std::vector<float>(T * N, 0.5f));
    at::ChainReferences(pos, low, {0, 0, 1, 1}, T, N, 5, 0.5f, &off);
    EXPECT_EQ(off, (std::vector<float>(6, 0.0f)));
}

}  // namespace
