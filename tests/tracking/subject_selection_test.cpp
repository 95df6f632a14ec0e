/*
 * Exercises the choice of a subject from a table of track fragments, by click, by reference
 * embedding or by ranking, and then the gap filling and face picking that go with it. The
 * selection tests build a TrackTable, hand select_subject the callbacks of an Env and check the
 * chosen ids, the per-frame valid flags and the log lines. Those callbacks write into the Env that
 * made them, so it has to outlive the call. The remaining tests call their helpers directly with
 * hand-computed boxes.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracking/test_util.h"
#include "tracking/subject_selection.h"

using kx2::PersonBox;
using kx2::SubjectSelection;
using kx2::TrackTable;
using kx2_test::box;

namespace {

// Frames are fetched as a 1-pixel image; the embedding is keyed on the box's
// left edge and the head-probe score on its width, so each case states its
// own answers through the table.
struct Env {
    std::map<int, std::vector<float>> embed_by_x0;
    std::vector<int> fetched;
    std::vector<int> probed_widths;
    std::vector<std::string> lines;

    kx2::SelectFetchFn fetch() {
        return [this](int f, std::vector<uint8_t>& px, int& w, int& h) {
            fetched.push_back(f);
            px.assign(3, 0);
            w = h = 1;
            return true;
        };
    }
    kx2::SelectHeadProbeFn probe() {
        return [this](const std::vector<uint8_t>&, int, int, const PersonBox& p, kx2::HeadBox& hb) {
            probed_widths.push_back(static_cast<int>(p.x1 - p.x0));
            // A box 50 wide scores 0.5.
            hb.score = (p.x1 - p.x0) / 100.f;
            return true;
        };
    }
    kx2::SelectEmbedFn embed() {
        return [this](const std::vector<uint8_t>&, int, int, const PersonBox& p) {
            auto it = embed_by_x0.find(static_cast<int>(p.x0));
            // A left edge missing from the table yields an empty vector, meaning no embedding.
            return it == embed_by_x0.end() ? std::vector<float>() : it->second;
        };
    }
    kx2::SelectLogFn log() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
    bool logged(const std::string& part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// Both ends are included: first 0 and last 2 give three frames.
void add_fragment(TrackTable& t, int id, int first, int last, const PersonBox& b) {
    for (int f = first; f <= last; ++f) t[id][f] = b;
}

std::vector<float> unit_at(float sim) {  // similarity sim against {1, 0}
    // The second part makes the length 1, so the dot product with {1, 0} is sim itself: 0.6 gives
    // {0.6, 0.8}. sim must lie within -1 to 1, or the root is NaN.
    return {sim, std::sqrt(1.f - sim * sim)};
}

}  // namespace

TEST(SelectSubject, ShortClipMakesEveryFragmentACandidate) {
    TrackTable t;
    add_fragment(t, 1, 0, 2, box(0, 0, 50, 50));
    add_fragment(t, 2, 4, 5, box(100, 0, 160, 60));
    Env env;
    // The final -1, -1 is the click position and means no click; the empty vector means no
    // reference.
    const SubjectSelection s = kx2::select_subject(t, 7, {}, env.fetch(), env.probe(), env.embed(),
                                                   env.log(), nullptr, 0, -1, -1);
    // 3 x 0.5 = 1.5 beats 2 x 0.6 = 1.2.
    EXPECT_EQ(s.track_ids, (std::vector<int>{1}));
    EXPECT_FALSE(s.merged);
    EXPECT_TRUE(env.logged("[track] select_subject: 2 candidate(s)"));
}

TEST(SelectSubject, ProbeFramesSpreadOverTheFragment) {
    TrackTable t;
    add_fragment(t, 1, 0, 9, box(0, 0, 50, 50));
    Env env;
    kx2::select_subject(t, 10, {}, env.fetch(), env.probe(), env.embed(), {}, nullptr, 0, -1, -1);
    // Five points spread evenly over 0 to 9 are 0, 2.25, 4.5, 6.75 and 9, which round to these.
    EXPECT_EQ(env.fetched, (std::vector<int>{0, 2, 5, 7, 9}));
}

TEST(SelectSubject, ClickPicksSmallestContainingBoxNearestCentreAndNearbyFrame) {
    TrackTable t;
    add_fragment(t, 1, 0, 19, box(0, 0, 200, 200));
    add_fragment(t, 2, 0, 19, box(50, 50, 100, 100));
    Env env;
    SubjectSelection s = kx2::select_subject(t, 20, {}, env.fetch(), env.probe(), env.embed(),
                                             env.log(), nullptr, 5, 60.f, 60.f);
    // The click at 60, 60 lies in both boxes; the 50-pixel one wins over the 200-pixel one.
    EXPECT_EQ(s.track_ids, (std::vector<int>{2}));
    EXPECT_TRUE(env.logged("click pinned id=2 (1 fragment(s) merged)"));

    // Inside no box: the nearest centre wins.
    s = kx2::select_subject(t, 20, {}, env.fetch(), env.probe(), env.embed(), {}, nullptr, 5, 290.f,
                            90.f);
    // The centres are 100, 100 and 75, 75, about 190 and 216 pixels from the click.
    EXPECT_EQ(s.track_ids, (std::vector<int>{1}));

    // The click frame is missing in fragment 3: its box two frames later is used.
    TrackTable u;
    add_fragment(u, 3, 7, 19, box(300, 0, 400, 100));
    add_fragment(u, 4, 0, 19, box(0, 0, 100, 100));
    s = kx2::select_subject(u, 20, {}, env.fetch(), env.probe(), env.embed(), {}, nullptr, 5, 350.f,
                            50.f);
    // Fragment 4 does have frame 5, but the click lies outside its box, so it must not win by
    // being present.
    EXPECT_EQ(s.track_ids, (std::vector<int>{3}));
}

TEST(SelectSubject, ShortFragmentUnderTheClickIsAdmitted) {
    TrackTable t;
    add_fragment(t, 1, 0, 29, box(0, 0, 100, 100));
    add_fragment(t, 2, 10, 12, box(300, 0, 400, 100));
    Env env;
    const SubjectSelection s = kx2::select_subject(t, 30, {}, env.fetch(), env.probe(), env.embed(),
                                                   {}, nullptr, 11, 350.f, 50.f);
    EXPECT_EQ(s.track_ids, (std::vector<int>{2}));
    // Flags follow the chosen fragment's own frames, 10 to 12, not the whole clip.
    EXPECT_EQ(s.valid[11], 1);
    EXPECT_EQ(s.valid[0], 0);
}

TEST(SelectSubject, ReferenceMergesNonOverlappingFragments) {
    TrackTable t;
    add_fragment(t, 1, 0, 9, box(0, 0, 100, 100));      // sim 0.6, 10 frames
    add_fragment(t, 2, 10, 29, box(10, 0, 110, 100));   // sim 0.5, 20 frames
    add_fragment(t, 3, 5, 14, box(20, 0, 120, 100));    // sim 0.4, overlaps both
    Env env;
    env.embed_by_x0[0] = unit_at(0.6f);
    env.embed_by_x0[10] = unit_at(0.5f);
    env.embed_by_x0[20] = unit_at(0.4f);
    const SubjectSelection s = kx2::select_subject(t, 30, {1.f, 0.f}, env.fetch(), env.probe(),
                                                   env.embed(), env.log(), nullptr, 0, -1, -1);
    // 20 x 0.5 = 10 beats 10 x 0.6 = 6 within the near group.
    EXPECT_EQ(s.track_ids, (std::vector<int>{2, 1}));
    EXPECT_TRUE(s.merged);
    EXPECT_TRUE(env.logged("id=3 matched ref-face (sim=0.400) but overlaps a better-matching"));
    EXPECT_TRUE(env.logged("ref-face matched 2 1 -- merging into one identity"));
    // Reference matching settled the choice, so the head probe did not run.
    EXPECT_TRUE(env.probed_widths.empty());
    for (int f = 0; f < 30; ++f) EXPECT_EQ(s.valid[f], 1);
}

TEST(SelectSubject, WeakReferenceFallsBackToRanking) {
    TrackTable t;
    add_fragment(t, 1, 0, 19, box(0, 0, 100, 100));
    add_fragment(t, 2, 0, 9, box(200, 0, 260, 60));
    Env env;
    env.embed_by_x0[0] = unit_at(0.3f);
    env.embed_by_x0[200] = unit_at(0.1f);
    const SubjectSelection s = kx2::select_subject(t, 20, {1.f, 0.f}, env.fetch(), env.probe(),
                                                   env.embed(), env.log(), nullptr, 0, -1, -1);
    // Ranking by frames times probe score: 20 x 1.0 = 20 beats 10 x 0.6 = 6.
    EXPECT_EQ(s.track_ids, (std::vector<int>{1}));
    EXPECT_FALSE(s.merged);
    EXPECT_TRUE(env.logged("best sim=0.300 < 0.350"));
}

TEST(SelectSubject, EmptyInputs) {
    Env env;
    SubjectSelection s = kx2::select_subject({}, 5, {}, env.fetch(), env.probe(), env.embed(), {},
                                             nullptr, 0, -1, -1);
    // One flag per clip frame even with no tracks.
    EXPECT_EQ(s.valid.size(), 5u);
    EXPECT_TRUE(s.track_ids.empty());
    EXPECT_EQ(kx2::fill_subject_gaps(s, 5, -1), 0);
}

TEST(FillTrackGaps, MaximumGapAndClipEnd) {
    TrackTable t;
    t[1][0] = box(0, 0, 10, 10);
    t[1][9] = box(90, 0, 100, 10);    // hole of 8: filled
    t[1][19] = box(190, 0, 200, 10);  // hole of 9: left
    // Frames 1 to 8 are filled; 10 to 18 are one too many for the limit of 8.
    EXPECT_EQ(kx2::fill_track_gaps(t, 30, 8), 8);
    // 90 x 4 / 9 = 40.
    EXPECT_FLOAT_EQ(t[1][4].x0, 40.f);
    EXPECT_EQ(t[1].count(12), 0u);
    TrackTable u;
    u[1][0] = box(0, 0, 10, 10);
    u[1][5] = box(50, 0, 60, 10);
    EXPECT_EQ(kx2::fill_track_gaps(u, 5, 8), 0);  // later frame beyond the clip
    // A limit of 0 fills nothing, unlike -1 in fill_subject_gaps, which means no limit.
    EXPECT_EQ(kx2::fill_track_gaps(u, 10, 0), 0);
}

TEST(FillSubjectGaps, UnlimitedAndNoExtrapolation) {
    SubjectSelection s;
    s.boxes.assign(40, PersonBox{});
    s.valid.assign(40, 0);
    s.boxes[5] = box(0, 0, 10, 10, 1.f);
    s.boxes[35] = box(300, 0, 310, 10, 0.f);
    s.valid[5] = s.valid[35] = 1;
    // Frames 6 to 34. Frame 20 lies halfway, so x0 is 150 and the score 0.5.
    EXPECT_EQ(kx2::fill_subject_gaps(s, 40, -1), 29);
    EXPECT_FLOAT_EQ(s.boxes[20].x0, 150.f);
    EXPECT_FLOAT_EQ(s.boxes[20].score, 0.5f);
    EXPECT_EQ(s.valid[4], 0);
    EXPECT_EQ(s.valid[36], 0);
    SubjectSelection bad = s;
    bad.valid.pop_back();
    EXPECT_EQ(kx2::fill_subject_gaps(bad, 40, -1), 0);
}

TEST(PickScrfdFace, SimilarityAndCentreRules) {
    PersonBox a = box(0, 0, 10, 10, 0.5f), b = box(20, 0, 30, 10, 0.9f);
    a.has_kpts = b.has_kpts = 1;
    const std::vector<float> sims = {0.2f, 0.24f};
    auto r = kx2::pick_scrfd_face({a, b}, 0, 0, 1, 1, &sims, 0.25f);
    // The best similarity, 0.24, misses the 0.25 limit: no face is picked, but the value is still
    // returned.
    EXPECT_EQ(r.first, -1);
    EXPECT_FLOAT_EQ(r.second, 0.24f);
    r = kx2::pick_scrfd_face({a, b}, 25, 5, 10, 10, nullptr, 0.25f);
    // Without similarities the face nearest 25, 5 wins, which is the centre of b; -2 then marks
    // that no similarity was computed.
    EXPECT_EQ(r.first, 1);
    EXPECT_FLOAT_EQ(r.second, -2.f);
    EXPECT_EQ(kx2::pick_scrfd_face({}, 0, 0, 1, 1, nullptr, 0.25f).first, -1);
}
