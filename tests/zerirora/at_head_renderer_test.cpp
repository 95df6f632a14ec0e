// The render-time fold cache on the head model's own template mesh.
#include "zerirora/at_renderer_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/vez_globals.h"
#include "model/vez_model.h"

namespace {

// The load runs once per process, inside a static initialiser, and its outcome is kept, so a
// missing fixture is not looked for again by later callers. The ready flag is stored with release
// order after the load, so a thread that reads it as set with acquire order also sees the finished
// model.
bool load_head() {
    static const bool ok = [] {
        const char* d = std::getenv("KX2_FIXTURE_DIR");
        std::string err;
        if (!kx2::g_vez_model.load(std::string(d ? d : "fixtures") + "/vez_head.npz", &err)) return false;
        kx2::g_vez_model_ready.store(true, std::memory_order_release);
        return true;
    }();
    return ok;
}

// Anchors are vertices 1000, 2500 and so on up to 8500. Residuals go frame by frame, one (x, y)
// pair per track: frame 0 is all zeros and frame 1 is (0.5, -0.25) for each track, which the signs
// and bounds tested below rely on.
at::FoldCache head_cache(int V) {
    at::FoldCache c;
    c.frames = 2;
    c.tracks = 6;
    c.verts = V;
    c.t0 = 0.5;
    for (int j = 0; j < 6; ++j) c.anchor.push_back(1000 + 1500 * j);
    for (int f = 0; f < 2; ++f)
        for (int j = 0; j < 6; ++j) c.residual.insert(c.residual.end(), {0.5f * f, -0.25f * f});
    c.region.assign(static_cast<size_t>(V), 1);
    c.valid = true;
    return c;
}

TEST(HeadRenderer, BuildsOnTheTemplateMeshOnly) {
    ASSERT_TRUE(load_head()) << "synthetic head missing: build kx2_fixture_vez";
    const int V = static_cast<int>(kx2::g_vez_model.template_verts.rows());
    ASSERT_EQ(V, 17821);
    at::FoldParams p;
    kx2::clear_at_renderers();
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(at::SerializeFoldCache(head_cache(V), bytes));
    auto r = kx2::get_at_renderer(p, at::MakeZeriroraState(bytes), bytes.data(), bytes.size());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->renderer.built);
    EXPECT_FALSE(r->subdiv);
    EXPECT_EQ(r->renderer.verts, V);
    // The cache starts at t0 = 0.5, so time 1.5 lies 1.0 past the start; with 1.0 as the second
    // argument that is frame 1, the last of the two.
    EXPECT_EQ(r->renderer.frame_index(1.5, 1.0), 1);
    std::vector<float> out(2 * static_cast<size_t>(V));
    r->renderer.Offset(1, p, out.data());
    // Each anchor moves along its track's residual, damped by lambda.
    for (int j = 0; j < 6; ++j) {
        const size_t a = static_cast<size_t>(1000 + 1500 * j);
        EXPECT_GT(out[2 * a], 0.0f) << j;
        EXPECT_LT(out[2 * a + 1], 0.0f) << j;
        EXPECT_LE(out[2 * a], 0.5f) << j;
    }
    r->renderer.Offset(0, p, out.data());
    for (float x : out) EXPECT_EQ(x, 0.0f);

    // A fold made for another mesh is not rendered on the head.
    std::vector<uint8_t> other;
    ASSERT_TRUE(at::SerializeFoldCache(head_cache(V - 1), other));
    EXPECT_FALSE(kx2::get_at_renderer(p, at::MakeZeriroraState(other), other.data(), other.size()));
}

}  // namespace
