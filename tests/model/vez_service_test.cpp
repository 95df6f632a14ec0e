// The shared head model: retries, messages, events and the derived data.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "model/vez_globals.h"
#include "model/vez_globals_eigen.h"
#include "model/vez_model.h"
#include "model/vez_model_hooks.h"
#include "solve/lip_seam_rig.h"
#include "solve/vez_companions.h"
#include "tests/model/model_test_util.h"

using namespace kx2;

namespace {

// What the hooks hand out and what they record. The hooks may run on several threads at once, so
// they take the mutex; the tests read the lists directly, after the calls have returned or the
// threads have been joined.
struct Watch {
    std::map<std::string, std::string> files;
    std::vector<std::string> info, errors;
    std::vector<std::pair<std::string, std::string>> events;  // (found, ready)
    std::mutex mu;
};

// Replaces the loader's surroundings with in-memory ones: files come from a map, and log lines and
// events go into lists. Each test sets up the map, calls ensure_vez_model_loaded and then looks at
// the globals and the recorded lists.
class VezService : public ::testing::Test {
protected:
    // The model and its state are global, so they are reset first; otherwise a test would find the
    // model of the one before it already loaded.
    void SetUp() override {
        vez_model_reset_for_tests();
        install_vez_companion_loader();
        VezLoadHooks& h = vez_load_hooks();
        h.find_file = [this](const char* name) {
            std::lock_guard<std::mutex> l(w_.mu);
            auto it = w_.files.find(name);
            // An empty path is how the hook says that a file was not found.
            return it == w_.files.end() ? std::string() : it->second;
        };
        h.plugin_dir = [] { return std::string("/plugins/kx2"); };
        h.log = [this](int level, const std::string& text) {
            // Level 0 is information and any other level counts as an error. Trace errors go into
            // the same list, so an error count in a test covers both routes.
            std::lock_guard<std::mutex> l(w_.mu);
            (level == 0 ? w_.info : w_.errors).push_back(text);
        };
        h.trace_err = [this](const std::string& text) {
            std::lock_guard<std::mutex> l(w_.mu);
            w_.errors.push_back(text);
        };
        h.event = [this](const char* name, const std::vector<std::pair<std::string, std::string>>& p) {
            std::lock_guard<std::mutex> l(w_.mu);
            ASSERT_STREQ(name, "kadrix2_vez_load");
            // The size must be checked before the indexing below. A failed ASSERT only leaves this
            // lambda, so the event then stays unrecorded.
            ASSERT_EQ(p.size(), 2u);
            ASSERT_EQ(p[0].first, "found");
            ASSERT_EQ(p[1].first, "ready");
            w_.events.emplace_back(p[0].second, p[1].second);
        };
    }
    // The hooks capture this fixture, so the default ones must be back in place before it is
    // destroyed.
    void TearDown() override {
        vez_model_reset_for_tests();
        vez_load_hooks() = vez_default_load_hooks();
    }
    // Offers a head file together with the lip seam rig. Calling it again replaces the head path,
    // which lets one test switch files between attempts.
    void use(const std::string& variant) {
        w_.files["vez_head.npz"] = kx2test::fixture(variant);
        w_.files["lip_seam_rig.npz"] = kx2test::fixture("lip_seam_rig.npz");
    }
    // Sets the retry time back to the clock's epoch, so the next call tries at once without
    // sleeping.
    static void allow_retry() { g_vez_retry_at = std::chrono::steady_clock::time_point{}; }
    // The search is anchored at position 0, so it matches a line's beginning only, and it looks at
    // information lines, not errors.
    bool logged(const std::string& prefix) const {
        for (const std::string& s : w_.info)
            if (s.rfind(prefix, 0) == 0) return true;
        return false;
    }
    Watch w_;
};

// Counts nonzero entries instead of summing them, so a mask value above 1 still counts once.
int members(const std::vector<uint8_t>& m) {
    int n = 0;
    for (uint8_t b : m) n += b ? 1 : 0;
    return n;
}

}  // namespace

TEST_F(VezService, AbsentFileRetriesQuietly) {
    // Taken before the call, so time spent in the attempt can only lengthen the measured wait and
    // a slow machine cannot fail the check.
    const auto before = std::chrono::steady_clock::now();
    ensure_vez_model_loaded();
    // The next attempt waits two seconds; push it out of reach so that the
    // quiet calls below do not depend on how fast this machine is.
    EXPECT_GE(g_vez_retry_at - before, std::chrono::seconds(2));
    g_vez_retry_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
    EXPECT_FALSE(g_vez_model_ready.load());
    ASSERT_EQ(w_.errors.size(), 1u);
    EXPECT_EQ(w_.errors[0],
              "Kadrix 2: vez_head.npz not found (plugin_dir=/plugins/kx2) -- looking again every 2s; put the file in "
              "ONNX_models/ next to the .ofx.bundle or set KX2_ONNX_MODELS");
    ASSERT_EQ(w_.events.size(), 1u);
    EXPECT_EQ(w_.events[0], std::make_pair(std::string("0"), std::string("0")));
    ensure_vez_model_loaded();  // within the retry period: nothing
    EXPECT_EQ(w_.events.size(), 1u);
    // This time an attempt is really made. Its outcome is again not found and not ready, and since
    // that matches the last report nothing new is sent.
    allow_retry();
    ensure_vez_model_loaded();  // same state: no event and no new log line
    EXPECT_EQ(w_.events.size(), 1u);
    EXPECT_EQ(w_.errors.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        allow_retry();
        ensure_vez_model_loaded();
    }
    EXPECT_EQ(w_.events.size(), 1u);

    // The file appears.
    use("vez_variants/lite.npz");
    // The file is there now but the wait is not over, which shows that the retry time alone holds
    // the load back.
    g_vez_retry_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
    ensure_vez_model_loaded();
    EXPECT_FALSE(g_vez_model_ready.load());  // still inside the retry period
    allow_retry();
    ensure_vez_model_loaded();
    ASSERT_TRUE(g_vez_model_ready.load());
    EXPECT_EQ(w_.events.back(), std::make_pair(std::string("1"), std::string("1")));
    EXPECT_TRUE(logged("Kadrix 2: Model Adjustments masks ready -- max leak onto face/cranium: neck_shape=0.000e+00 "
                       "neck_size=0.000e+00, onto mouth/nose/eyes: jowl=0.000e+00 chin_drop=0.000e+00 (want 0.0 for all)"));
    EXPECT_TRUE(logged("Kadrix 2: lip seam rig loaded"));
    EXPECT_TRUE(lip_seam_ready());
    EXPECT_TRUE(logged("Kadrix 2: VEZ loaded  skin=12550  ri2_vk=12850  shelf=7530"));
    // The summary must be the last line, so the masks and the rig have been reported before it.
    EXPECT_EQ(w_.info.back(), "Kadrix 2: VEZ loaded  skin=12550  ri2_vk=12850  shelf=7530");
    const size_t events = w_.events.size();
    // Once the model is ready a further call sends no event.
    ensure_vez_model_loaded();
    EXPECT_EQ(w_.events.size(), events);
}

TEST_F(VezService, MissingModelNamesThePluginFileOfTheHost) {
    set_vez_plugin_file(".aex");
    ensure_vez_model_loaded();
    // Put back before the first ASSERT, which could otherwise leave the test with the other name
    // still set for the tests that follow.
    set_vez_plugin_file(".ofx.bundle");
    ASSERT_EQ(w_.errors.size(), 1u);
    EXPECT_NE(w_.errors[0].find("ONNX_models/ next to the .aex or set"), std::string::npos) << w_.errors[0];
    set_vez_plugin_file(nullptr);  // ignored
    EXPECT_STREQ(vez_plugin_file(), ".ofx.bundle");
}

TEST_F(VezService, EventFollowsTheStateNotTheRetries) {
    use("vez_variants/quad_out_of_range.npz");  // found but broken
    for (int i = 0; i < 3; ++i) {
        allow_retry();
        ensure_vez_model_loaded();
    }
    w_.files.erase("vez_head.npz");  // then gone
    for (int i = 0; i < 3; ++i) {
        allow_retry();
        ensure_vez_model_loaded();
    }
    use("vez_variants/lite.npz");  // then good
    allow_retry();
    ensure_vez_model_loaded();
    ensure_vez_model_loaded();
    using E = std::pair<std::string, std::string>;
    // Seven attempts were made before the model was ready, but only the three changes of state are
    // reported: found and broken, gone, then good.
    EXPECT_EQ(w_.events, (std::vector<E>{{"1", "0"}, {"0", "0"}, {"1", "1"}}));
}

TEST_F(VezService, BrokenFileSaysWhy) {
    use("vez_variants/quad_out_of_range.npz");
    ensure_vez_model_loaded();
    EXPECT_FALSE(g_vez_model_ready.load());
    ASSERT_EQ(w_.errors.size(), 1u);
    // The message starts with the fixed text and the path; the reason given by the load follows
    // and is checked by the next line.
    EXPECT_EQ(w_.errors[0].rfind("Kadrix 2: vez_head.npz failed to load: " + kx2test::fixture("vez_variants/quad_out_of_range.npz"), 0), 0u);
    EXPECT_NE(w_.errors[0].find("outside the mesh"), std::string::npos);
    EXPECT_EQ(w_.events[0], std::make_pair(std::string("1"), std::string("0")));
}

// Recomputes the masks from the group weights and template heights instead of comparing with
// stored lists, so it states the rule each mask follows.
TEST_F(VezService, DerivedMasksAndFields) {
    use("vez_variants/lite.npz");
    ensure_vez_model_loaded();
    ASSERT_TRUE(g_vez_model_ready.load());
    const VezModel& m = g_vez_model;
    const int hockey = m.group_index("hockey_mask");
    // Becomes the lowest y of the hockey_mask group, the height that divides skin into shelf below
    // and cranium above.
    double lowest = 1e300;
    for (int v = 0; v < kVezVerts; ++v)
        if (m.group_weight(hockey, v) > 0.5f) lowest = std::min(lowest, m.template_verts(v, 1));
    for (int v = 0; v < kVezVerts; ++v) {
        const size_t i = static_cast<size_t>(v);
        const bool skin = m.group_weight(m.group_index("skin_exterior"), v) > 0.5f;
        EXPECT_EQ(g_shelf[i] != 0, skin && m.template_verts(v, 1) < lowest);
        // Skin exactly at the dividing height counts as upper. Upper skin that belongs to the mask
        // is in neither set, so the two masks together do not cover all skin.
        EXPECT_EQ(g_cranium[i] != 0, skin && m.template_verts(v, 1) >= lowest && m.group_weight(hockey, v) <= 0.5f);
        EXPECT_FALSE(g_shelf[i] && g_cranium[i]);
    }
    EXPECT_EQ(g_rigid_tight[12000], 1);                            // skin of the skull
    EXPECT_EQ(g_rigid_tight[14000], 0);                            // lower teeth
    auto nrm = vez_field_rows(g_vez_vnrm);
    // Three sample vertices must have normals of unit length.
    for (int v : {0, 5000, 12000}) EXPECT_NEAR(nrm.row(v).norm(), 1.0, 1e-12);
    auto push = vez_field_rows(g_jowl_push_dir);
    EXPECT_NEAR(push.row(7000).norm(), 1.0, 1e-9);
    auto down = vez_field_rows(g_chin_drop_dir);
    EXPECT_EQ(down.row(17820), Eigen::RowVector3d(0, -1, 0));
    EXPECT_TRUE(g_model_adjust_ready);
    double jowl_max = 0, chin_max = 0;
    for (double w : g_jowl_weight) jowl_max = std::max(jowl_max, w);
    for (double w : g_chin_drop_weight) chin_max = std::max(chin_max, w);
    EXPECT_GT(jowl_max, 0.5);
    EXPECT_GT(chin_max, 0.0);
    EXPECT_EQ(g_headshape_basis_007.size(), 3u * kVezVerts);
    EXPECT_FALSE(g_sapiens_lm_ok);  // no mapping file here
}

TEST_F(VezService, CompanionsLoadBesideTheModel) {
    // The files must be in the map before the model is loaded, as the companions are looked up
    // during that load.
    use("vez_variants/lite.npz");
    w_.files["sapiens308_to_vez.npz"] = kx2test::fixture("sapiens308_to_vez.npz");
    w_.files["pin_vertex_map.npz"] = kx2test::fixture("pin_vertex_map.npz");
    ensure_vez_model_loaded();
    ASSERT_TRUE(g_vez_model_ready.load());
    EXPECT_TRUE(g_sapiens_lm_ok);
    EXPECT_TRUE(g_pin_lm_ok);
    EXPECT_TRUE(logged("Kadrix 2: Sapiens LM mapping loaded (frame_518 h2c=1.4)"));
    EXPECT_TRUE(logged("Kadrix 2: DedUzarazeru pin mapping loaded (115 pins)"));
    // Reports the text of each error, where a bare count would hide which companion failed.
    for (const std::string& e : w_.errors) ADD_FAILURE() << e;
}

TEST_F(VezService, HeadWithoutGroups) {
    use("vez_variants/no_optional.npz");
    ensure_vez_model_loaded();
    ASSERT_TRUE(g_vez_model_ready.load());
    EXPECT_TRUE(g_skin_verts.empty());
    EXPECT_TRUE(g_vk_ri2.empty());
    EXPECT_EQ(members(g_shelf), 0);
    // With no groups to leave anything out, the rigid mask falls back to the whole mesh, while the
    // skin-based sets are empty.
    EXPECT_EQ(members(g_rigid_tight), kVezVerts);
    EXPECT_EQ(w_.info.back(), "Kadrix 2: VEZ loaded  skin=0  ri2_vk=0  shelf=0");
    // Normals without triangles must be plain zeros; dividing by a zero length would give NaN,
    // which fails this comparison too.
    for (double n : g_vez_vnrm) EXPECT_EQ(n, 0.0);  // no triangles either
}

// A missing group disables only what is built from it. Without hockey_mask there is no dividing
// height, so shelf and cranium are empty but the chin still works; without lower_lip or
// chin_region it is the other way round.
TEST_F(VezService, MissingRegionGroups) {
    struct C {
        const char* file;
        bool shelf;
        bool chin;
    };
    for (const C& c : {C{"vez_variants/no_hockey_mask.npz", false, true}, C{"vez_variants/no_lower_lip.npz", true, false},
                       C{"vez_variants/no_chin_region.npz", true, false}}) {
        // SetUp covers only the first round. Without a reset the later rounds would still see the
        // first model as ready.
        vez_model_reset_for_tests();
        use(c.file);
        ensure_vez_model_loaded();
        ASSERT_TRUE(g_vez_model_ready.load()) << c.file;
        EXPECT_EQ(members(g_shelf) > 0, c.shelf) << c.file;
        if (!c.shelf) {
            EXPECT_EQ(members(g_cranium), 0) << c.file;
        }
        double chin = 0;
        // The absolute value makes a negative weight count as present too.
        for (double w : g_chin_drop_weight) chin = std::max(chin, std::fabs(w));
        EXPECT_EQ(chin > 0, c.chin) << c.file;
    }
}

TEST_F(VezService, ConcurrentFirstCalls) {
    use("vez_variants/lite.npz");
    std::vector<std::thread> threads;
    std::atomic<int> saw_ready{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // The call must not return early while another thread is loading, or that thread would
            // not see the model ready and the count would stay below four.
            ensure_vez_model_loaded();
            if (g_vez_model_ready.load(std::memory_order_acquire)) ++saw_ready;
        });
    // All threads must be joined before the events are read, since that loop takes no lock.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(saw_ready.load(), 4);
    int successes = 0;
    // One successful event means that the load was done once and the other callers shared its
    // result.
    for (const auto& e : w_.events) successes += e.second == "1";
    EXPECT_EQ(successes, 1);
}

// ---- lip-seam rig ----

TEST(LipSeamRig, LoadsAndRefusesBadArchives) {
    std::string err;
    EXPECT_FALSE(load_lip_seam_rig(kx2test::fixture("no_such_rig.npz"), err));
    EXPECT_EQ(err, "cannot open " + kx2test::fixture("no_such_rig.npz"));
    ASSERT_TRUE(load_lip_seam_rig(kx2test::fixture("lip_seam_rig.npz"), err)) << err;
    ASSERT_TRUE(lip_seam_ready());
    const LipSeamRig& rig = lip_seam_rig();
    EXPECT_EQ(rig.lips_mask.size(), 17821u);
    EXPECT_EQ(rig.lips_mask[static_cast<size_t>(rig.lips_all[3])], 1);
    // A copy is needed, because rig refers to the live data and would follow any change that a
    // failed load made.
    const std::vector<int32_t> before = rig.upper;
    EXPECT_FALSE(load_lip_seam_rig(kx2test::fixture("vez_variants/lip_seam_rig_out_of_range.npz"), err));
    EXPECT_EQ(err, "lip_seam_rig.npz vertex out of range");
    EXPECT_FALSE(load_lip_seam_rig(kx2test::fixture("vez_variants/lip_seam_rig_missing.npz"), err));
    EXPECT_EQ(err.rfind("lip_seam_rig.npz missing upper/lower/anchors/lips_all/lf/skull - rerun ", 0), 0u);
    EXPECT_EQ(lip_seam_rig().upper, before);  // failures leave the rig alone

    // Crop around six or more lip points.
    std::vector<int32_t> verts(rig.lips_all.begin(), rig.lips_all.begin() + 6);
    // One row per vertex with x and y in pixels. The x values span 100 to 140 and the y values 190
    // to 215.
    Eigen::MatrixXd pts(6, 2);
    pts << 100, 200, 140, 200, 120, 190, 120, 215, 105, 205, 135, 195;
    int32_t rect[4] = {0, 0, 0, 0};
    ASSERT_TRUE(lip_seam_rect(verts, pts, 1920, 1080, 1.6, rect));
    EXPECT_EQ(rect[0], 88);   // centre 120, half 40 * 1.6 / 2 = 32
    // The wider span, 40, sets both sides, so the crop is a square of 64. In y that is 202.5 - 32
    // = 170.5 and 202.5 + 32 = 234.5, which come out as 170 and 234.
    EXPECT_EQ(rect[1], 170);  // centre 202.5
    EXPECT_EQ(rect[2], 152);
    EXPECT_EQ(rect[3], 234);
    // Five points are one too few, so the crop is refused even though they would still span a
    // usable area.
    EXPECT_FALSE(lip_seam_rect(std::vector<int32_t>(verts.begin(), verts.begin() + 5), pts.topRows(5), 1920, 1080, 1.6, rect));
}
