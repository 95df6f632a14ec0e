// The loops the zone retouch runs on one team of the row workers: each loop
// sees everything the loops before it wrote, whatever the thread budget; the
// parts cover every item once; an exception comes back to the caller. And
// the skin smoothing built on them gives the same bytes on 1, 2, 3 and 8
// threads on crops whose sizes cut the loops into uneven parts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "beauty/band_loops.h"
#include "beauty/beauty_config.h"
#include "beauty/skin_smooth.h"
#include "src/parallel_range.h"

namespace {

const unsigned kBandBudgets[] = {1, 2, 3, 8};

struct BandBudgetReset {
    ~BandBudgetReset() { hostweave::SetParallelRangeLimit(0); }
};

TEST(BandLoops, PartsCoverEveryItemOnce) {
    for (const kx2::BandLoop& loop : {kx2::BandLoop{1, 1, {}}, kx2::BandLoop{7, 1, {}}, kx2::BandLoop{1080, 1920, {}},
                                     kx2::BandLoop{333, 97, {}}, kx2::BandLoop{100000, 1, {}}}) {
        const auto parts = kx2::band_loop_parts(loop);
        ASSERT_FALSE(parts.empty());
        int at = 0;
        for (const auto& p : parts) {
            EXPECT_EQ(p.first, at);
            EXPECT_LT(p.first, p.second);
            at = p.second;
        }
        EXPECT_EQ(at, loop.items);
    }
    EXPECT_TRUE(kx2::band_loop_parts(kx2::BandLoop{0, 10, {}}).empty());
}

// Each loop reads, mirrored, what the one before wrote: a part that started
// before the previous loop had finished would read stale values.
TEST(BandLoops, EachLoopSeesTheWholeOfTheLoopBefore) {
    BandBudgetReset reset;
    constexpr int kItems = 1 << 17, kLoops = 12;
    for (unsigned threads : kBandBudgets) {
        hostweave::SetParallelRangeLimit(threads);
        std::vector<std::vector<long long>> v(kLoops + 1, std::vector<long long>(kItems, -1));
        for (int i = 0; i < kItems; ++i) v[0][i] = i;
        std::vector<kx2::BandLoop> loops;
        for (int l = 1; l <= kLoops; ++l)
            loops.push_back({kItems, 1, [&v, l](int a, int b) {
                                 for (int i = a; i < b; ++i) v[l][i] = v[l - 1][kItems - 1 - i] + v[l - 1][i] + 1;
                             }});
        kx2::run_band_loops(loops);
        std::vector<long long> want(kItems);
        std::vector<long long> prev = v[0];
        for (int l = 1; l <= kLoops; ++l) {
            for (int i = 0; i < kItems; ++i) want[i] = prev[kItems - 1 - i] + prev[i] + 1;
            prev = want;
        }
        EXPECT_EQ(v[kLoops], want) << threads << " threads";
    }
}

TEST(BandLoops, AnExceptionReachesTheCallerAndStopsLaterLoops) {
    BandBudgetReset reset;
    for (unsigned threads : kBandBudgets) {
        hostweave::SetParallelRangeLimit(threads);
        std::atomic<int> later{0};
        std::vector<kx2::BandLoop> loops{
            {5000, 2, [](int a, int b) {
                 if (a <= 2500 && 2500 < b) throw std::runtime_error("part failed");
             }},
            {5000, 2, [&](int, int) { ++later; }},
        };
        try {
            kx2::run_band_loops(loops);
            ADD_FAILURE() << "no exception on " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "part failed");
        }
        EXPECT_EQ(later.load(), 0) << threads << " threads";
    }
}

// Chains run at once each keep their loops in order (each loop reads,
// mirrored, what its chain's loop before wrote), and reach the values they
// reach alone, whatever the number of chains and threads.
TEST(BandLoops, ChainsAtOnceEachSeeTheirOwnLoopsInOrder) {
    BandBudgetReset reset;
    constexpr int kItems = 1 << 15, kLoops = 9;
    for (int count : {1, 2, 3}) {
        for (unsigned threads : kBandBudgets) {
            hostweave::SetParallelRangeLimit(threads);
            // v[chain][loop]: each chain starts from its own values.
            std::vector<std::vector<std::vector<long long>>> v(
                static_cast<size_t>(count),
                std::vector<std::vector<long long>>(kLoops + 1, std::vector<long long>(kItems, -1)));
            std::vector<std::vector<kx2::BandLoop>> chains(static_cast<size_t>(count));
            for (int c = 0; c < count; ++c) {
                auto& mine = v[static_cast<size_t>(c)];
                for (int i = 0; i < kItems; ++i) mine[0][i] = i * (c + 1);
                for (int l = 1; l <= kLoops; ++l)
                    chains[static_cast<size_t>(c)].push_back(
                        {kItems, 1 + 16 * c, [&mine, l](int a, int b) {
                             for (int i = a; i < b; ++i) mine[l][i] = mine[l - 1][kItems - 1 - i] + mine[l - 1][i] + 1;
                         }});
            }
            kx2::run_band_loop_chains(chains.data(), count);
            for (int c = 0; c < count; ++c) {
                std::vector<long long> prev(kItems), want(kItems);
                for (int i = 0; i < kItems; ++i) prev[i] = i * (c + 1);
                for (int l = 1; l <= kLoops; ++l) {
                    for (int i = 0; i < kItems; ++i) want[i] = prev[kItems - 1 - i] + prev[i] + 1;
                    prev = want;
                }
                EXPECT_EQ(v[static_cast<size_t>(c)][kLoops], want)
                    << "chain " << c << " of " << count << " on " << threads << " threads";
            }
        }
    }
}

TEST(BandLoops, AnExceptionInOneChainReachesTheCaller) {
    BandBudgetReset reset;
    for (unsigned threads : kBandBudgets) {
        hostweave::SetParallelRangeLimit(threads);
        std::atomic<int> other{0};
        std::vector<kx2::BandLoop> chains[2];
        chains[0] = {{5000, 2, [](int a, int b) {
                          if (a <= 2500 && 2500 < b) throw std::runtime_error("part failed");
                      }}};
        chains[1] = {{5000, 2, [&](int a, int b) { other += b - a; }}};
        try {
            kx2::run_band_loop_chains(chains, 2);
            ADD_FAILURE() << "no exception on " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "part failed");
        }
        EXPECT_EQ(other.load(), 5000) << "the other chain runs whole, " << threads << " threads";
    }
}

// A noisy skin-coloured w x h image (alpha, red, green, blue) with a few
// hard edges for the contrast stop to find.
std::vector<float> band_edged_skin(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    std::vector<float> img(4 * static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = img.data() + 4 * (static_cast<size_t>(y) * w + x);
            const float step = ((x / 37 + y / 29) % 3) * 0.08f;
            p[0] = 1.f, p[1] = 0.75f + step + u(rng), p[2] = 0.55f + step + u(rng), p[3] = 0.45f + u(rng);
        }
    return img;
}

struct BandSmoothCase {
    int w, h;
    float smoothing, contrast, shine;
};

// Sizes whose rows and columns do not divide evenly into the loops' parts,
// one of them wider than tall; the mask covers an off-centre disc.
const BandSmoothCase kBandSmoothCases[] = {
    {301, 203, 20.f, 100.f, 0.f},
    {517, 389, 12.f, 40.f, 0.f},
    {211, 450, 20.f, 0.f, 30.f},
};

TEST(BandLoops, SkinSmoothingGivesTheSameBytesOnAnyThreadCount) {
    BandBudgetReset reset;
    for (const BandSmoothCase& c : kBandSmoothCases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::vector<float> in = band_edged_skin(c.w, c.h, 7);
        std::vector<float> mask(static_cast<size_t>(c.w) * c.h, 0.f);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const float dx = x - 0.45f * c.w, dy = y - 0.55f * c.h, r = 0.3f * std::min(c.w, c.h);
                if (dx * dx + dy * dy < r * r) mask[static_cast<size_t>(y) * c.w + x] = 1.f;
            }
        kx2::BeautyZoneConfig zone;
        zone.smoothing = c.smoothing, zone.contrast = c.contrast, zone.skin_detail = 15.f, zone.shine = c.shine;
        const kx2::SkinSmoothParams p = kx2::skin_smooth_params(zone);
        std::vector<float> first;
        for (unsigned threads : kBandBudgets) {
            hostweave::SetParallelRangeLimit(threads);
            std::vector<float> out(in.size(), -1.f), whole(in.size(), -1.f);
            kx2::skin_smooth(out.data(), in.data(), mask.data(), c.w, c.h, p);
            kx2::skin_smooth_image(whole.data(), in.data(), c.w, c.h, p);
            out.insert(out.end(), whole.begin(), whole.end());
            if (first.empty()) {
                first = out;
                EXPECT_NE(std::memcmp(out.data(), in.data(), in.size() * sizeof(float)), 0) << "nothing smoothed";
                continue;
            }
            EXPECT_EQ(std::memcmp(out.data(), first.data(), first.size() * sizeof(float)), 0) << threads << " threads";
        }
    }
}

}  // namespace
