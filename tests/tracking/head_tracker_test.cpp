/*
 * Feeds HeadTracker hand-made boxes one frame at a time and checks which ids come back, when a
 * lost track is retired and how an old id is found again. Each call of step is one frame, and
 * empty lists let time pass. Appearance is faked through the box width, so a test picks an
 * identity by choosing how wide a box is; leaving out image and embedder tests the tracker on
 * geometry alone.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracking/test_util.h"
#include "tracking/head_tracker.h"

using kx2::HeadTracker;
using kx2::PersonBox;
using kx2_test::box;

namespace {

const uint8_t kImage[3] = {0, 0, 0};  // any non-null frame turns appearance on

// Identity by box width: 100 -> A, 80 -> B, 90 -> 0.4 similar to A, 70 -> none.
std::vector<float> embed_by_width(const uint8_t*, int, int, const PersonBox& b) {
    // Rounded so that float error in the subtraction cannot miss the exact comparisons below.
    const float w = std::round(b.x1 - b.x0);
    if (w == 100.f) return {1.f, 0.f};
    if (w == 80.f) return {0.f, 1.f};
    // The second part brings the vector to unit length (0.16 + 0.84 = 1), so its dot product with
    // A is 0.4.
    if (w == 90.f) return {0.4f, std::sqrt(1.f - 0.16f)};
    return {};
}

// Keeps the order of the report. Tests that don't care about order sort the result.
std::vector<int> ids(const std::vector<HeadTracker::Reported>& r) {
    std::vector<int> out;
    for (const auto& x : r) out.push_back(x.id);
    return out;
}

// Without appearance both the image and the embedder are empty. With it, three bytes can pass for
// a full-HD image because embed_by_width does not read pixels.
std::vector<HeadTracker::Reported> step(HeadTracker& t, const std::vector<PersonBox>& d,
                                        bool appearance = true) {
    if (!appearance) return t.update(d, nullptr, 1920, 1080, HeadTracker::EmbedFn());
    return t.update(d, kImage, 1920, 1080, embed_by_width);
}

}  // namespace

// The box scored 0.2 uses up no id: the third box gets 2, not 3.
TEST(HeadTracker, LowScoresIgnoredAndBirthsInOrder) {
    HeadTracker t;
    const auto r = step(t, {box(0, 0, 100, 100, 0.9f), box(300, 0, 400, 100, 0.2f),
                            box(600, 0, 700, 100, 0.5f)});
    EXPECT_EQ(ids(r), (std::vector<int>{1, 2}));
    EXPECT_FLOAT_EQ(r[1].box.x0, 600.f);
    EXPECT_FLOAT_EQ(r[1].box.score, 0.5f);
    EXPECT_EQ(t.frame_no, 1);
}

// A box around two others is dropped, leaving two of three. A box around just one other stays, so
// both are reported.
TEST(HeadTracker, GroupBoxRemoval) {
    HeadTracker t;
    const auto r = t.update({box(0, 0, 100, 100), box(10, 10, 30, 30), box(50, 50, 70, 70)},
                            nullptr, 100, 100, HeadTracker::EmbedFn());
    EXPECT_EQ(r.size(), 2u);
    HeadTracker u;
    const auto s = u.update({box(0, 0, 100, 100), box(10, 10, 30, 30)}, nullptr, 100, 100,
                            HeadTracker::EmbedFn());
    EXPECT_EQ(s.size(), 2u);
}

TEST(HeadTracker, IouBoundIsInclusive) {
    struct Case {
        float x1;
        std::vector<int> ids;
    };
    // Track 1 sits at 0..100 and track 2 at 500..600; a far box keeps the
    // single-pair join out of the picture.
    for (const Case& c : {Case{30.f, {1, 2, 3}}, Case{29.f, {2, 3, 4}}}) {
        // A box 30 wide covers 0.30 of track 1 and keeps its id, and the far box becomes 3. At 29
        // the overlap of 0.29 is too small, so both boxes are born as 3 and 4.
        HeadTracker t;
        step(t, {box(0, 0, 100, 100), box(500, 0, 600, 100)}, false);
        const auto r = step(t, {box(0, 0, c.x1, 100), box(500, 0, 600, 100),
                                box(1000, 0, 1100, 100)},
                            false);
        auto got = ids(r);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.ids) << "x1 " << c.x1;
    }
}

TEST(HeadTracker, RetirementAfterNineMisses) {
    HeadTracker t;
    step(t, {box(0, 0, 100, 100)});
    // Born on frame 1, the track misses frames 2 to 9 and stays live though unreported. The ninth
    // miss, on frame 10, retires it.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(step(t, {}).empty());
    ASSERT_EQ(t.live_tracks.size(), 1u);
    step(t, {});
    EXPECT_TRUE(t.live_tracks.empty());
    ASSERT_EQ(t.dead.size(), 1u);
    EXPECT_EQ(t.dead[0].id, 1);
    EXPECT_EQ(t.dead[0].frame, 10);
}

TEST(HeadTracker, RevivalWindow) {
    struct Case {
        int return_frame;
        int id;
    };
    // Retired on frame 10, the head gets its id back after 50 frames but counts as new after 61.
    for (const Case& c : {Case{60, 1}, Case{71, 2}}) {
        HeadTracker t;
        step(t, {box(0, 0, 100, 100)});              // frame 1, identity A
        while (t.frame_no < 10) step(t, {});         // retired on frame 10
        ASSERT_EQ(t.dead.size(), 1u);
        while (t.frame_no < c.return_frame - 1) step(t, {});
        const auto r = step(t, {box(1000, 0, 1090, 100)});  // similarity 0.4
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].id, c.id) << "return on frame " << c.return_frame;
    }
}

TEST(HeadTracker, SinglePairJoinAndItsAppearanceCheck) {
    {
        // The boxes do not overlap and their embeddings have similarity 0, yet one lost track and
        // one free box are joined and id 1 goes on.
        HeadTracker t;
        step(t, {box(0, 0, 100, 100)});
        EXPECT_EQ(ids(step(t, {box(800, 0, 880, 100)})), (std::vector<int>{1}));
    }
    {
        HeadTracker t;
        step(t, {box(0, 0, 100, 100), box(400, 0, 480, 100)});
        // Track 1 is lost; the far box looks like B, so the join is refused.
        auto got = ids(step(t, {box(400, 0, 480, 100), box(800, 0, 880, 100)}));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<int>{2, 3}));
    }
}

TEST(HeadTracker, ReidentifiedTrackTakesOneOfTwoBoxes) {
    HeadTracker t;
    step(t, {box(0, 0, 100, 100)});
    // Two free boxes rule out the single-pair join, so it is the width of 100, identity A, that
    // brings id 1 back.
    const auto r = step(t, {box(500, 0, 600, 100), box(800, 0, 880, 100)});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].id, 1);
    EXPECT_NEAR(r[0].box.x0, 500.f, 10.f);  // filtered, close to the new box
    EXPECT_EQ(r[1].id, 2);
}

TEST(HeadTracker, IdentityMergeCanShareAnId) {
    HeadTracker t;
    step(t, {box(0, 0, 100, 100)});                               // id 1, A
    step(t, {box(500, 0, 570, 100), box(800, 0, 870, 100)});      // ids 2, 3, no embedding
    step(t, {box(500, 0, 600, 100), box(800, 0, 870, 100)});      // 2 now looks like A
    // Track 1 has missed only two frames and is still live when its box returns, while the track
    // born as 2 has taken over id 1. Ids within one report are therefore not unique, and callers
    // must not use them as unique keys.
    const auto r = step(t, {box(0, 0, 100, 100), box(500, 0, 600, 100), box(800, 0, 870, 100)});
    int ones = 0;
    for (const auto& x : r) ones += x.id == 1;
    EXPECT_EQ(ones, 2);
}

// With no appearance nothing goes into dead, so even a box in the very same place gets a new id
// after retirement.
TEST(HeadTracker, WithoutAppearanceIdsOnlyCount) {
    HeadTracker t;
    step(t, {box(0, 0, 100, 100)}, false);
    for (int i = 0; i < 9; ++i) step(t, {}, false);
    EXPECT_TRUE(t.live_tracks.empty());
    EXPECT_TRUE(t.dead.empty());
    const auto r = step(t, {box(0, 0, 100, 100)}, false);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, 2);
}

TEST(HeadTracker, BoxesThatAreNotNumbersAreIgnored) {
    HeadTracker t;
    step(t, {box(0, 0, 100, 100)});
    // Had the NaN box started a track, two would be reported. The good box next to it must still
    // continue track 1.
    const auto r = step(t, {box(std::nanf(""), 0, 100, 100), box(2, 0, 102, 100)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, 1);
}
