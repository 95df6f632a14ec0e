// The debug caches' stores: entries built from a dense prediction or landmark
// rows, bounded in first-entry order, mirrored into the run's frame cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effect/analysis/analysis_debug_caches.h"
#include "effect/render/debug_map_render.h"
#include "inference/head_crop.h"
#include "zerirora/analyze_frame_cache.h"

namespace {

// A 2 x 1 map; stacks as asked.
kx2::DensePrediction prediction(bool six, bool eight) {
    // Both stacks are stored class by class, two pixels per class, so class c of pixel x sits at c
    // * 2 + x. In seg, pixel 0 reads indices 0, 2, 4 and so on, giving 0, 5, 0, 0, 0, 0 and label
    // 1; pixel 1 reads 1, 1, 0, 0, 9, 0 and label 4. Confidence has one value per pixel and
    // canonical has three.
    kx2::DensePrediction p;
    p.map_width = 2;
    p.map_height = 1;
    p.confidence = {0.5f, 2.f};
    p.canonical = {1, 2, 3, 4, 5, 6};
    if (six) p.seg = {0, 1, 5, 1, 0, 0, 0, 0, 0, 9, 0, 0};  // pixel 0 -> 1, pixel 1 -> 4
    if (eight) p.occseg.assign(16, 0.f), p.occseg[7 * 2 + 1] = 3.f;  // pixel 0 ties -> 0, pixel 1 -> 7
    return p;
}

// Doubles on the way in, while the entries are compared as floats; 20.25 is exact in both types.
const double kCrop[4] = {10.5, 20.25, 30, 40};

}  // namespace

// Follows one stored prediction to both destinations: the entry in g_seg_cache, and the copies
// that the frame cache gives back through CopyA1Debug and CopyModal.
TEST(DebugCaches, LabelsScaleAndFrameCacheCopies) {
    struct Case {
        bool six, eight;
        std::vector<uint8_t> label6, label8;
        int heads;
    };
    // One head stack is enough to set g_a1_has_seg_heads to 1, and storing a prediction with
    // neither puts it at 0. A missing stack leaves its own label map empty without disturbing the
    // other.
    for (const Case& c : {Case{true, true, {1, 4}, {0, 7}, 1}, Case{false, false, {}, {}, 0},
                          Case{false, true, {}, {0, 7}, 1}}) {
        kx2::seg_cache_clear();
        kx2::AnalyzeFrameCache cache(8);
        const std::vector<uint8_t> kept = {5, 1};
        kx2::seg_cache_store(3, prediction(c.six, c.eight), kCrop, &kept, 64, 32,
                             hostweave::SourceColorTransform::SceneLinear, &cache);
        EXPECT_EQ(kx2::g_a1_has_seg_heads.load(), c.heads);
        {
            // The extra block releases the mutex before the next pass stores again. std::mutex is
            // not recursive, so holding it across a call that locks it would hang the test.
            std::lock_guard<std::mutex> lock(kx2::g_seg_cache_mtx);
            const kx2::SegCacheEntry& e = kx2::g_seg_cache.at(3);
            EXPECT_EQ(e.label6, c.label6);
            EXPECT_EQ(e.label8, c.label8);
            EXPECT_EQ(e.kept_mask, kept);
            // With confidence {0.5, 2}, the sorted position is floor(2 * 99 / 100) = 1, which
            // holds 2.
            EXPECT_FLOAT_EQ(e.scale, 2.f);
            EXPECT_FLOAT_EQ(e.crop[1], 20.25f);
            EXPECT_EQ(e.frame_width, 64);
            EXPECT_EQ(e.canonical.size(), 6u);
        }
        kx2::A1DebugMaps maps;
        ASSERT_TRUE(cache.CopyA1Debug(3, maps));
        EXPECT_EQ(maps.occseg, c.label8);
        EXPECT_EQ(maps.gate, kept);
        EXPECT_EQ(maps.plate_width, 64);
        std::vector<uint8_t> modal;
        int pw = 0, ph = 0;
        float crop[4] = {};
        // The modal map is the eight-class label map under another accessor, so the copy succeeds
        // only in the cases that have that stack. The size and colour transform asked for are the
        // ones given to the store.
        EXPECT_EQ(cache.CopyModal(3, 64, 32, hostweave::SourceColorTransform::SceneLinear, modal, pw, ph, crop),
                  c.eight);
        if (c.eight) EXPECT_EQ(modal, c.label8);
    }
    kx2::seg_cache_clear();
}

// A prediction stored by copy and one stored by move give the same entry and
// the same frame-cache maps; the copied prediction keeps its maps.
TEST(DebugCaches, MovedPredictionGivesTheCopiedEntry) {
    // Runs with and without the six-class stack, so equality is also checked where label6 is
    // empty.
    for (const bool six : {true, false}) {
        kx2::seg_cache_clear();
        kx2::AnalyzeFrameCache cache(8);
        const std::vector<uint8_t> kept = {5, 1};
        const kx2::DensePrediction copied = prediction(six, true);
        kx2::DensePrediction moved = prediction(six, true);
        kx2::seg_cache_store(1, copied, kCrop, &kept, 64, 32, hostweave::SourceColorTransform::SceneLinear, &cache);
        // The contents of moved are unspecified after this call, so everything below is compared
        // with copied or with a freshly built prediction.
        kx2::seg_cache_store(2, std::move(moved), kCrop, &kept, 64, 32, hostweave::SourceColorTransform::SceneLinear,
                             &cache);
        EXPECT_EQ(copied.confidence, prediction(six, true).confidence);
        EXPECT_EQ(copied.canonical, prediction(six, true).canonical);
        {
            std::lock_guard<std::mutex> lock(kx2::g_seg_cache_mtx);
            const kx2::SegCacheEntry& a = kx2::g_seg_cache.at(1);
            const kx2::SegCacheEntry& b = kx2::g_seg_cache.at(2);
            EXPECT_EQ(a.label6, b.label6);
            EXPECT_EQ(a.label8, b.label8);
            EXPECT_EQ(a.kept_mask, b.kept_mask);
            EXPECT_EQ(a.confidence, b.confidence);
            EXPECT_EQ(a.canonical, b.canonical);
            // Comparing the two entries alone would miss a loss common to both, so the copied
            // entry is also held against its source.
            EXPECT_EQ(a.confidence, copied.confidence);
            EXPECT_EQ(a.canonical, copied.canonical);
            EXPECT_EQ(a.scale, b.scale);
            EXPECT_EQ(a.crop, b.crop);
        }
        kx2::A1DebugMaps ma, mb;
        ASSERT_TRUE(cache.CopyA1Debug(1, ma));
        ASSERT_TRUE(cache.CopyA1Debug(2, mb));
        EXPECT_EQ(ma.seg, mb.seg);
        EXPECT_EQ(ma.occseg, mb.occseg);
        EXPECT_EQ(ma.gate, mb.gate);
        EXPECT_EQ(ma.conf, mb.conf);
        EXPECT_EQ(ma.canonical, mb.canonical);
        EXPECT_EQ(ma.conf_scale, mb.conf_scale);
    }
    kx2::seg_cache_clear();
}

TEST(DebugCaches, ScaleAndKeptMaskEdges) {
    // No values give a neutral scale of 1, while values that are all zero give the floor of 1e-6,
    // so the scale is not zero in either case.
    EXPECT_FLOAT_EQ(kx2::confidence_display_scale({}), 1.f);
    EXPECT_FLOAT_EQ(kx2::confidence_display_scale({0.f, 0.f, 0.f}), 1e-6f);
    std::vector<float> ramp(200);
    // The ramp descends from 199 to 0, so the expected value depends on ordering it first: index
    // 198 of the unsorted ramp holds 1, but sorted it holds 198.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(199 - i);
    EXPECT_FLOAT_EQ(kx2::confidence_display_scale(ramp), 198.f);  // position floor(200 * 99 / 100)
    const float ninf = -std::numeric_limits<float>::infinity();
    // Two classes, one pixel. Even when no score is above negative infinity the pixel gets a
    // label, class 0, as in any tie.
    EXPECT_EQ(kx2::label_argmax({ninf, ninf}, 2, 1), std::vector<uint8_t>{0});
    // Two classes by two pixels need four values; with three, the result is empty and not a
    // partial map.
    EXPECT_TRUE(kx2::label_argmax({1, 2, 3}, 2, 2).empty());

    kx2::seg_cache_clear();
    // Three mask values cannot fit a map of two pixels. The mask is dropped, but the entry itself
    // is still stored.
    const std::vector<uint8_t> wrong = {1, 2, 3};
    kx2::seg_cache_store(0, prediction(true, false), kCrop, &wrong, 2, 1, hostweave::SourceColorTransform::SceneLinear,
                         nullptr);
    std::lock_guard<std::mutex> lock(kx2::g_seg_cache_mtx);
    EXPECT_TRUE(kx2::g_seg_cache.at(0).kept_mask.empty());
}

// Eviction follows first entry, not last use; a second store replaces.
TEST(DebugCaches, BoundedInFirstEntryOrder) {
    kx2::seg_cache_clear();
    kx2::sapiens_debug_clear();
    const double box[5] = {1, 2, 3, 4, 0.75};
    // Stores 101 distinct frames against a bound of 100, so exactly one must go. Frame 0 is stored
    // again after frame 50, yet it keeps its first place in the order and is the one evicted when
    // frame 100 arrives, leaving frame 1 at the front.
    for (int f = 0; f <= 100; ++f) {
        kx2::seg_cache_store(f, prediction(false, false), kCrop, nullptr, 2, 1,
                             hostweave::SourceColorTransform::SceneLinear, nullptr);
        if (f == 50) kx2::seg_cache_store(0, prediction(true, false), kCrop, nullptr, 2, 1,
                                          hostweave::SourceColorTransform::SceneLinear, nullptr);
    }
    // The same overflow by one for the landmark store: 2001 frames against a bound of 2000 push
    // out frame 0.
    for (int f = 0; f <= 2000; ++f) {
        kx2::sapiens_debug_store(f, box, kCrop, {5, 6}, {0.5}, f == 7, 0.5f);
        // The second store for frame 7 differs in points, weights and similarity, and the checks
        // at the end expect only these newer values, so rows are replaced and not appended.
        if (f == 7) kx2::sapiens_debug_store(7, box, kCrop, {8, 9, 10, 11}, {1, 2}, true, 0.9f);
    }
    {
        std::lock_guard<std::mutex> lock(kx2::g_seg_cache_mtx);
        EXPECT_EQ(kx2::g_seg_cache.size(), 100u);
        EXPECT_EQ(kx2::g_seg_cache.count(0), 0u);
        EXPECT_EQ(kx2::g_seg_cache.count(1), 1u);
        EXPECT_EQ(kx2::g_seg_cache_order.front(), 1);
    }
    std::lock_guard<std::mutex> lock(kx2::g_sapiens_debug_mtx);
    EXPECT_EQ(kx2::g_sapiens_debug_cache.size(), 2000u);
    EXPECT_EQ(kx2::g_sapiens_debug_cache.count(0), 0u);
    const kx2::SapiensDebugEntry& e = kx2::g_sapiens_debug_cache.at(7);
    EXPECT_EQ(e.points, (std::vector<float>{8, 9, 10, 11}));
    EXPECT_EQ(e.weights, (std::vector<float>{1, 2}));
    EXPECT_TRUE(e.reacquired);
    EXPECT_FLOAT_EQ(e.similarity, 0.9f);
    // The score is the fifth element of the box passed in, 0.75; the ones before it are the box
    // itself.
    EXPECT_FLOAT_EQ(e.score, 0.75f);
    EXPECT_FLOAT_EQ(e.box[2], 3.f);
}

// A run with a frame cache: the segmentation cache keeps every frame's
// placement but whole maps only for the newest few; the lookup gives back
// every frame's maps exactly as a cache without a frame cache holds them.
// Without a frame cache, or with one that refuses the maps, every entry
// stays whole.
TEST(DebugCaches, OlderFramesKeepTheirMapsInTheFrameCacheOnly) {
    // Five more than the number kept whole, so frames 0 to 4 are the ones expected to lose their
    // maps.
    const int frames = int(kx2::kSegCacheWholeFrames) + 5;
    // Gives each frame its own values, so a lookup that returned a neighbour's maps would be
    // caught. The confidence scale varies too: the larger value is 1 up to frame 3, then 1.25 at
    // frame 4.
    auto frame_prediction = [](int f) {
        kx2::DensePrediction p = prediction(true, true);
        p.confidence = {0.25f * float(f + 1), 1.f};
        p.canonical = {float(f), 2, 3, 4, 5, float(-f)};
        return p;
    };
    const std::vector<uint8_t> kept = {1, 0};
    std::vector<kx2::A1DebugMaps> whole(static_cast<size_t>(frames));
    kx2::seg_cache_clear();
    // Builds the reference: without a frame cache each entry is whole, and its maps are taken down
    // here for comparison with the lookups at the end.
    for (int f = 0; f < frames; ++f) {
        kx2::seg_cache_store(f, frame_prediction(f), kCrop, &kept, 64, 32, hostweave::SourceColorTransform::SceneLinear,
                             nullptr);
        std::lock_guard<std::mutex> lock(kx2::g_seg_cache_mtx);
        kx2::seg_entry_to_maps(kx2::g_seg_cache.at(f), whole[size_t(f)]);
    }
    {
        std::lock_guard<std::mutex> lock(kx2::g_seg_cache_mtx);
        for (int f = 0; f < frames; ++f) EXPECT_FALSE(kx2::g_seg_cache.at(f).canonical.empty()) << f;
    }

    // An entry may give up its maps only once the frame cache has taken them. With a capacity of 0
    // it takes none, so trimming here would lose the only copy.
    kx2::AnalyzeFrameCache refusing(0);
    kx2::seg_cache_clear();
    for (int f = 0; f < frames; ++f)
        kx2::seg_cache_store(f, frame_prediction(f), kCrop, &kept, 64, 32, hostweave::SourceColorTransform::SceneLinear,
                             &refusing);
    {
        std::lock_guard<std::mutex> lock(kx2::g_seg_cache_mtx);
        for (int f = 0; f < frames; ++f) EXPECT_FALSE(kx2::g_seg_cache.at(f).canonical.empty()) << f;
    }

    kx2::AnalyzeFrameCache cache(frames);
    kx2::seg_cache_clear();
    for (int f = 0; f < frames; ++f) {
        kx2::seg_cache_store(f, frame_prediction(f), kCrop, &kept, 64, 32, hostweave::SourceColorTransform::SceneLinear,
                             &cache);
        // A repeated store must not add an entry: the size check below still expects one per
        // frame.
        if (f == 1) kx2::seg_cache_store(f, frame_prediction(f), kCrop, &kept, 64, 32,
                                         hostweave::SourceColorTransform::SceneLinear, &cache);  // stored twice
    }
    {
        std::lock_guard<std::mutex> lock(kx2::g_seg_cache_mtx);
        ASSERT_EQ(kx2::g_seg_cache.size(), size_t(frames));
        for (int f = 0; f < frames; ++f) {
            const kx2::SegCacheEntry& e = kx2::g_seg_cache.at(f);
            // The bound works out to f >= 5 whatever the value of kSegCacheWholeFrames.
            const bool newest = f >= frames - int(kx2::kSegCacheWholeFrames);
            EXPECT_EQ(e.canonical.empty(), !newest) << f;
            EXPECT_EQ(e.label6.empty(), !newest) << f;
            EXPECT_EQ(e.kept_mask.empty(), !newest) << f;
            // Crop, map size and frame size are checked for every frame, trimmed or not, because
            // they stay in the entry when the maps go.
            EXPECT_FLOAT_EQ(e.crop[1], 20.25f);
            EXPECT_EQ(e.width, 2);
            EXPECT_EQ(e.frame_width, 64);
        }
    }
    for (int f = 0; f < frames; ++f) {
        kx2::A1DebugMaps out;
        // Called without holding g_seg_cache_mtx. For frames 0 to 4 the maps have to come from the
        // frame cache and the placement from the trimmed entry, and the caller sees no difference
        // from a whole one.
        ASSERT_TRUE(kx2::seg_cache_lookup(f, &cache, out)) << f;
        const kx2::A1DebugMaps& w = whole[size_t(f)];
        EXPECT_EQ(out.seg, w.seg) << f;
        EXPECT_EQ(out.occseg, w.occseg) << f;
        EXPECT_EQ(out.gate, w.gate) << f;
        EXPECT_EQ(out.conf, w.conf) << f;
        EXPECT_EQ(out.canonical, w.canonical) << f;
        EXPECT_EQ(out.conf_scale, w.conf_scale) << f;
        EXPECT_EQ(out.crop, w.crop) << f;
        EXPECT_EQ(out.plate_width, w.plate_width) << f;
        EXPECT_EQ(out.width, w.width) << f;
    }
    kx2::seg_cache_clear();
}
