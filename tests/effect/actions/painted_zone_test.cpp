/*
 * Checks how painted zone weights are smoothed, found on disk and loaded into analysis records.
 * The helpers build a chain of folders, place weight files where the search looks, and make a
 * small mesh whose smoothing can be worked out by hand. The load tests swap the model, folder and
 * triangles for their own services, then judge a run by the records it left and the log text. The
 * log capture must be made before the run, since it shows just what was written after it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "effect/actions/painted_zone.h"
#include "log_capture.h"
#include "src/memory_analysis_context.h"

using namespace kx2test;

namespace {

// Returns the deepest folder: depth 2 gives root/l0/l1. Results of mkdir are ignored, so folders
// left by an earlier run do no harm.
std::string make_dirs(const std::string& root, int depth) {
    std::string d = root;
    ::mkdir(d.c_str(), 0755);
    for (int i = 0; i < depth; ++i) {
        d += "/l" + std::to_string(i);
        ::mkdir(d.c_str(), 0755);
    }
    return d;
}

void put_painted(const std::string& dir, const std::string& name, size_t bytes, float value = 0.25f) {
    ::mkdir((dir + "/paint_tool").c_str(), 0755);
    ::mkdir((dir + "/paint_tool/painted").c_str(), 0755);
    // The float count is rounded up so that the copy below stays inside w when bytes is not a
    // multiple of 4.
    std::vector<float> w((bytes + 3) / 4, value);
    std::vector<uint8_t> b(bytes);
    std::memcpy(b.data(), w.data(), bytes);
    write_file(dir + "/paint_tool/painted/" + name, b);
}

// A closed fan: vertex 0 in the middle of k rim vertices; every spoke is
// shared by two triangles.
std::vector<int32_t> fan(int k) {
    std::vector<int32_t> t;
    for (int i = 0; i < k; ++i) {
        t.push_back(0);
        t.push_back(1 + i);
        // The modulo closes the fan: with k = 6 the last triangle is 0, 6, 1.
        t.push_back(1 + (i + 1) % k);
    }
    return t;
}

// Weights follow an 8-byte head of tag and count, so vertex 17820 sits at byte 71288.
float weight(const std::vector<uint8_t>& rec, int v) {
    float f;
    std::memcpy(&f, rec.data() + 8 + 4 * v, 4);
    return f;
}

}  // namespace

TEST(PaintedZone, SmoothingSpreadsWithoutClamping) {
    std::vector<float> w(7, 0.f);
    w[0] = 1.f;
    kx2::smooth_zone_weights(w, fan(6), 1);
    // Expected values are half the old value plus half the neighbour mean. The centre gets 0.5 * 1
    // + 0.5 * 0. The rim gets 0.25, which needs the centre's value from before the pass.
    EXPECT_FLOAT_EQ(w[0], 0.5f);
    EXPECT_FLOAT_EQ(w[1], 0.5f * (2.f / 4.f));  // rim vertex: its spoke listed twice, two rim edges once
    kx2::smooth_zone_weights(w, fan(6), 3);
    EXPECT_LT(w[0], 1.f);
    EXPECT_GT(w[0], 0.f);

    // A uniform field above 1 must come back unchanged, which a clamp to 1 would break.
    std::vector<float> big(7, 2.f);
    kx2::smooth_zone_weights(big, fan(6), 4);
    for (float v : big) EXPECT_FLOAT_EQ(v, 2.f);

    std::vector<float> alone = {3.f, 1.f};
    kx2::smooth_zone_weights(alone, {0, 1, 99}, 4);  // edges to a vertex that is not there are ignored
    EXPECT_TRUE(std::isfinite(alone[0]));
    // With no triangles the vertex has no neighbours to average, and must keep its value exactly.
    std::vector<float> none = {3.f};
    kx2::smooth_zone_weights(none, {}, 4);
    EXPECT_EQ(none[0], 3.f);
}

TEST(PaintedZone, FileSearchPrefersThePluginFolder) {
    // Seven levels keep even the folder six steps up inside the scratch tree.
    const std::string plugin = make_dirs(scratch("pz_search"), 7);
    put_painted(plugin, "Custom 1.bin", kx2::kZonePaintFileBytes);
    const std::string grand = plugin.substr(0, plugin.rfind('/'));
    const std::string grand2 = grand.substr(0, grand.rfind('/'));
    put_painted(grand2, "Custom 1.bin", kx2::kZonePaintFileBytes);
    EXPECT_EQ(kx2::find_painted_zone_file(plugin, "Custom 1.bin"), plugin + "/paint_tool/painted/Custom 1.bin");
    EXPECT_EQ(kx2::find_painted_zone_file(plugin, "Custom 2.bin"), "");
    put_painted(grand2, "Custom 2.bin", kx2::kZonePaintFileBytes);
    EXPECT_EQ(kx2::find_painted_zone_file(plugin, "Custom 2.bin"), grand2 + "/paint_tool/painted/Custom 2.bin");
    // Six levels up is one folder too far.
    std::string up6 = plugin;
    for (int i = 0; i < 6; ++i) up6 = up6.substr(0, up6.rfind('/'));
    put_painted(up6, "Custom 3.bin", kx2::kZonePaintFileBytes);
    EXPECT_EQ(kx2::find_painted_zone_file(plugin, "Custom 3.bin"), "");
    // Five levels up is the last folder searched; together with the miss above this pins the limit
    // from both sides.
    std::string up5 = plugin;
    for (int i = 0; i < 5; ++i) up5 = up5.substr(0, up5.rfind('/'));
    put_painted(up5, "Custom 3.bin", kx2::kZonePaintFileBytes);
    EXPECT_EQ(kx2::find_painted_zone_file(plugin, "Custom 3.bin"), up5 + "/paint_tool/painted/Custom 3.bin");
    EXPECT_EQ(kx2::find_painted_zone_file("", "Custom 1.bin"), "");
}

TEST(PaintedZone, LoadWritesOnlyItsZone) {
    struct Case {
        const char* name;
        size_t bytes;
        float value;
        int zone;
        bool loads;
        const char* message;
    };
    // 71280 bytes hold 17820 floats, one short of the mesh. A longer file still loads, so size is
    // a minimum and not an exact match.
    const Case cases[] = {
        {"exact", kx2::kZonePaintFileBytes, 0.25f, 2, true, "Load Painted Zone: Custom 2 loaded from '"},
        {"longer", 80000, 0.25f, 1, true, "(17821 verts, smoothed)"},
        {"short", 71280, 0.25f, 3, false, "' is the wrong size (expected 17821 verts)"},
        {"nan", kx2::kZonePaintFileBytes, NAN, 1, false, "' holds weights that are not finite"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        const std::string plugin = make_dirs(scratch(std::string("pz_") + c.name), 1);
        put_painted(plugin, "Custom " + std::to_string(c.zone) + ".bin", c.bytes, c.value);
        hostweave::MemoryAnalysisContext ctx(8, 8, {{}});
        kx2::PaintedZoneServices s;
        s.model_ready = [] { return true; };
        s.plugin_dir = plugin;
        // The fan touches vertices 0 to 6 only. As the weights are uniform, smoothing leaves 0.25
        // both there and at untouched vertex 17820.
        s.triangles = [] { return fan(6); };
        kx2::run_load_custom_zone_paint(ctx, c.zone, s);
        EXPECT_TRUE(log.has(c.message)) << c.name << "\n" << log.text();
        const std::string id = "custom" + std::to_string(c.zone) + "_data";
        EXPECT_EQ(ctx.records.count(id), c.loads ? 1u : 0u) << c.name;
        // Counting all the records catches a write to another zone, and a failed load must leave
        // none.
        EXPECT_EQ(ctx.records.size(), c.loads ? 1u : 0u) << c.name;
        if (c.loads) {
            const auto& rec = ctx.records[id][0];
            ASSERT_EQ(rec.size(), kx2::kZonePaintRecordBytes);
            uint32_t head[2];
            std::memcpy(head, rec.data(), 8);
            EXPECT_EQ(head[0], kx2::kZonePaintTag);
            EXPECT_EQ(head[1], 17821u);
            EXPECT_FLOAT_EQ(weight(rec, 0), 0.25f);
            EXPECT_FLOAT_EQ(weight(rec, 17820), 0.25f);
        }
    }
}

TEST(PaintedZone, MissingModelOrFile) {
    {
        LogCapture log;
        hostweave::MemoryAnalysisContext ctx(8, 8, {{}});
        // Only model_ready is set, so the run has to stop at the model check with its own message.
        kx2::PaintedZoneServices s;
        s.model_ready = [] { return false; };
        kx2::run_load_custom_zone_paint(ctx, 1, s);
        EXPECT_TRUE(log.has("Load Painted Zone: VEZ model not loaded"));
    }
    LogCapture log;
    hostweave::MemoryAnalysisContext ctx(8, 8, {{}});
    kx2::PaintedZoneServices s;
    s.model_ready = [] { return true; };
    s.plugin_dir = make_dirs(scratch("pz_none"), 2);
    kx2::run_load_custom_zone_paint(ctx, 2, s);
    EXPECT_TRUE(log.has("Load Painted Zone: no painted file found for 'Custom 2' - paint and Save under that exact "
                        "name in the Zone Paint tool first"));
    EXPECT_TRUE(ctx.records.empty());
}
