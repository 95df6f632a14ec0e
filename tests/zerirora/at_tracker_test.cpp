// The dense tracker runner on the stand-in networks, which read the motion
// of a coordinate texture: frame k of a sequence shifts the texture by a
// known whole number of texels, so every frame's displacement is known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/onnx_session.h"
#include "zerirora/at_tracker.h"

namespace {

std::string net(const char* name) {
    const char* dir = std::getenv("KX2_FIXTURE_DIR");
    return std::string(dir ? dir : "fixtures") + "/alltracker_standin/" + name;
}

// Texture shifted by (dx, dy): the texel at (x, y) shows material (x-dx, y-dy).
std::vector<float> coord_frame(int tile, int dx, int dy) {
    // Planes are stored one after another: material x, material y, then a constant 255.
    std::vector<float> f(static_cast<size_t>(tile) * tile * 3);
    const size_t P = static_cast<size_t>(tile) * tile;
    for (int y = 0; y < tile; ++y)
        for (int x = 0; x < tile; ++x) {
            // The remainder of a negative number is negative in C++, so 64 is added before the
            // second remainder. With x = 0 and dx = 3 this gives 61, and the texture wraps round
            // without a gap.
            const int mx = ((x - dx) % 64 + 64) % 64, my = ((y - dy) % 64 + 64) % 64;
            // Coordinates 0 to 63 are scaled by 4, which spreads them over 0 to 252.
            f[y * tile + x] = 4.0f * mx;
            f[P + y * tile + x] = 4.0f * my;
            f[2 * P + y * tile + x] = 255.0f;
        }
    return f;
}

// Loads the tracker with a 64-texel tile and windows of 16 frames before each test. Call make
// before a run: ptrs only borrows the buffers held in frames, so both are rebuilt together and
// frames must outlive the run.
class TrackerRun : public testing::Test {
protected:
    void SetUp() override {
        // The runtime library is chosen before the load, which is the first step here that needs
        // it.
        hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
        at::TrackerConfig cfg;
        cfg.tile = 64;
        cfg.seqlen = 16;
        std::string err;
        ASSERT_TRUE(tracker.load(net("alltracker_fmaps.onnx"), net("alltracker_window.onnx"), cfg, "", &err)) << err;
    }
    // Shift of frame k: (k mod 7) - 3 across, 2 - (k mod 5) down.
    static int sx(int k) { return k % 7 - 3; }
    static int sy(int k) { return 2 - k % 5; }
    void make(int F) {
        frames.clear();
        for (int k = 0; k < F; ++k) frames.push_back(coord_frame(64, sx(k), sy(k)));
        ptrs.clear();
        for (auto& f : frames) ptrs.push_back(f.data());
    }
    at::Tracker tracker;
    std::vector<std::vector<float>> frames;
    std::vector<const float*> ptrs;
};

TEST(TrackerConfig, TileAndWindowChecks) {
    struct Case { int tile, seqlen; bool ok; const char* msg; };
    // 448 and 384 are 7 and 6 times 64, while 400 lies between them. Zero is a multiple of 64 too,
    // so it needs the separate rule that the tile is positive.
    const Case cases[] = {{448, 16, true, ""},
                          {384, 6, true, ""},
                          {400, 16, false, "tile must be a positive multiple of 64 (InputPadder rounds to 64)"},
                          {0, 5, false, "tile must be a positive multiple of 64 (InputPadder rounds to 64)"},
                          {384, 5, false, "seqlen must be even and >= 4"},
                          {384, 2, false, "seqlen must be even and >= 4"}};
    for (const Case& c : cases) {
        at::TrackerConfig cfg;
        cfg.tile = c.tile;
        cfg.seqlen = c.seqlen;
        std::string err;
        EXPECT_EQ(at::Tracker::check_config(cfg, &err), c.ok) << c.tile << " " << c.seqlen;
        if (!c.ok) {
            EXPECT_EQ(err, c.msg);
        }
    }
}

TEST(TrackerConfig, WindowStarts) {
    EXPECT_EQ(at::sliding_window_starts(3, 16), (std::vector<int>{0}));
    EXPECT_EQ(at::sliding_window_starts(16, 16), (std::vector<int>{0}));
    // Windows advance by half their length, so neighbours share 8 frames. The window at 24 ends
    // exactly at frame 40; one more frame calls for another start at 32, although that window then
    // reaches past the end.
    EXPECT_EQ(at::sliding_window_starts(40, 16), (std::vector<int>{0, 8, 16, 24}));
    EXPECT_EQ(at::sliding_window_starts(41, 16), (std::vector<int>{0, 8, 16, 24, 32}));
}

TEST(TrackerLoad, FailuresNameTheGraph) {
    hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
    at::Tracker t;
    std::string err;
    EXPECT_FALSE(t.load(net("missing.onnx"), net("alltracker_window.onnx"), at::TrackerConfig(), "", &err));
    // A search limited to position 0 tests whether the message starts with this prefix, since the
    // rest of the text depends on the runtime.
    EXPECT_EQ(err.rfind("fmaps graph: ", 0), 0u) << err;
    EXPECT_FALSE(t.load(net("alltracker_fmaps.onnx"), net("missing.onnx"), at::TrackerConfig(), "", &err));
    EXPECT_EQ(err.rfind("window graph: ", 0), 0u) << err;
    std::vector<float> d, v;
    // Both loads failed, so the run must be refused before any frame is read; the null frame
    // pointers could not be read.
    EXPECT_FALSE(t.run_sliding({nullptr, nullptr, nullptr}, d, v, nullptr, &err));
    EXPECT_EQ(err, "tracker not loaded");
}

TEST_F(TrackerRun, EveryFrameGetsItsOwnWindowResult) {
    // The lengths cover fewer frames than a window, exactly one window, several that end on the
    // last frame, and one frame beyond that.
    for (int F : {3, 16, 40, 41}) {
        make(F);
        std::vector<double> seen;
        std::vector<float> disp, vis;
        std::string err;
        ASSERT_TRUE(tracker.run_sliding(ptrs, disp, vis, [&](double p) { seen.push_back(p); return true; }, &err))
            << err;
        const size_t P = 64 * 64;
        // Each frame holds two planes of 64 * 64 values, first the shift across and then the shift
        // down, so the second is read at an offset of P. Visibility is also spaced two planes per
        // frame.
        ASSERT_EQ(disp.size(), static_cast<size_t>(F) * 2 * P);
        for (int f = 0; f < F; ++f) {
            // Anchor texel moves with the texture: shift(f) - shift(0).
            EXPECT_FLOAT_EQ(disp[f * 2 * P + 100], static_cast<float>(sx(f) - sx(0))) << "F " << F << " f " << f;
            EXPECT_FLOAT_EQ(disp[f * 2 * P + P + 100], static_cast<float>(sy(f) - sy(0))) << "F " << F << " f " << f;
            EXPECT_FLOAT_EQ(vis[f * 2 * P + 100], 1.0f);
        }
        if (F == 40) {
            // Forty frames make four windows. Progress is reported once before the first and once
            // after each, hence five values.
            EXPECT_EQ(seen, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
        }
    }
}

TEST_F(TrackerRun, CancelAndShortInput) {
    make(20);
    std::vector<float> disp, vis;
    std::string err;
    // A callback that returns false stops the run, which then fails with its own message.
    EXPECT_FALSE(tracker.run_sliding(ptrs, disp, vis, [](double) { return false; }, &err));
    EXPECT_EQ(err, "cancelled");
    // Two frames are one too few; the smallest run above uses three.
    ptrs.resize(2);
    EXPECT_FALSE(tracker.run_sliding(ptrs, disp, vis, nullptr, &err));
    EXPECT_EQ(err, "need more than 2 frames");
}

// Returns an empty vector when the file cannot be opened, which the caller checks for the first
// graph before loading.
std::vector<char> file_bytes(const std::string& path) {
    std::vector<char> out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

TEST(TrackerLoad, FromMemoryRunsTheSame) {
    hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
    at::Tracker t;
    EXPECT_FALSE(t.fmaps_is_gpu());
    EXPECT_FALSE(t.window_is_gpu());
    const std::vector<char> fm = file_bytes(net("alltracker_fmaps.onnx")), win = file_bytes(net("alltracker_window.onnx"));
    ASSERT_FALSE(fm.empty());
    at::TrackerConfig cfg;
    cfg.tile = 64;
    // Windows of four frames advance by two, so seven frames are covered by windows starting at 0,
    // 2 and 4.
    cfg.seqlen = 4;
    std::string err;
    ASSERT_TRUE(t.load_from_memory(fm.data(), fm.size(), win.data(), win.size(), cfg, "", &err)) << err;
    EXPECT_EQ(t.feat_h, 8);
    std::vector<std::vector<float>> frames;
    // Frame 0 is unshifted here, so the displacement of frame k is simply (k, -k).
    for (int k = 0; k < 7; ++k) frames.push_back(coord_frame(64, k, -k));
    std::vector<const float*> ptrs;
    for (auto& f : frames) ptrs.push_back(f.data());
    std::vector<float> d, v;
    ASSERT_TRUE(t.run_sliding(ptrs, d, v, nullptr, &err)) << err;
    const size_t P = 64 * 64;
    for (int f = 0; f < 7; ++f) {
        EXPECT_FLOAT_EQ(d[f * 2 * P + 7], static_cast<float>(f));
        EXPECT_FLOAT_EQ(d[f * 2 * P + P + 7], static_cast<float>(-f));
    }
    // The same graphs are loaded again with an odd window length. The refusal also clears the
    // loaded flag, so the tracker that worked a moment ago can no longer be run.
    cfg.seqlen = 5;
    EXPECT_FALSE(t.load_from_memory(fm.data(), fm.size(), win.data(), win.size(), cfg, "", &err));
    EXPECT_EQ(err, "seqlen must be even and >= 4");
    EXPECT_FALSE(t.loaded);
}

TEST(TrackerShape, WrongChannelCountIsRefused) {
    hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
    at::Tracker t;
    at::TrackerConfig cfg;
    cfg.tile = 64;
    std::string err;
    // Loading succeeds with this graph, because the shape of its output is compared only once a
    // run has produced it.
    ASSERT_TRUE(t.load(net("bad/alltracker_fmaps.onnx"), net("alltracker_window.onnx"), cfg, "", &err)) << err;
    std::vector<float> f = coord_frame(64, 0, 0);
    // Five pointers to one frame are enough to pass the minimum length, so the run gets as far as
    // the feature graph.
    std::vector<const float*> ptrs(5, f.data());
    std::vector<float> d, v;
    EXPECT_FALSE(t.run_sliding(ptrs, d, v, nullptr, &err));
    EXPECT_EQ(err, "fmaps: unexpected output shape");
}

}  // namespace
