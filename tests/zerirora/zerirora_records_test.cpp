// The project records of Zerirora: embedding refuses what render could not
// read, invalidation empties the pair, the instance id survives, moves on a
// duplicate, and a prepare-only call prepares or says why not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "effect/analysis/zerirora_embed.h"
#include "effect/kadrix2_plugin.h"
#include "src/log.h"
#include "src/memory_analysis_context.h"
#include "zerirora/at_fold_cache.h"
#include "zerirora/zerirora_instance.h"

namespace {

// Reads the log file afresh on each call, so lines written since the last call are included. A
// file that cannot be opened gives an empty string, on which the searches for a message fail.
std::string log_text() {
    std::ifstream in(hostweave::diag::detail::state().path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets its own context, plugin and instance, while the scratch folder and the log are
// set up once for the whole suite.
struct ZeriroraRecords : ::testing::Test {
    // A function-local static lets the static suite hooks share the path without a separate
    // definition outside the class.
    static std::string& scratch() {
        static std::string dir;
        return dir;
    }
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/kx2_zerirora_records_XXXXXX";
        scratch() = mkdtemp(tmpl);
        // The environment is set before the log is reset and before any fixture object exists, so
        // whatever reads XDG_DATA_HOME from here on sees the scratch folder.
        setenv("XDG_DATA_HOME", scratch().c_str(), 1);
        unsetenv("KX2_ZERIRORA_PACKAGE_DIR");
        hostweave::diag::detail::reset_for_tests();
    }
    static void TearDownTestSuite() {
        // The error_code overload reports a failed removal through ec instead of throwing during
        // tear-down.
        std::error_code ec;
        std::filesystem::remove_all(scratch(), ec);
    }
    hostweave::MemoryAnalysisContext ctx{4, 4, {}};
    Kadrix2Plugin plugin{kx2::HostBuild::OpenFX};
    // Declared after plugin because members are initialized in declaration order and this
    // initializer calls into it.
    void* inst = plugin.create_instance_data();
    void SetUp() override { plugin.current_instance = inst; }
    // Only the fixture's own instance is released here; a test that creates another has to destroy
    // it itself.
    void TearDown() override { plugin.destroy_instance_data(inst); }
    Kadrix2Plugin::InstanceData& data() { return *static_cast<Kadrix2Plugin::InstanceData*>(inst); }
    // Reads the id from bytes 8 to 15 of the record. A record shorter than 16 bytes gives 0, the
    // value the tests treat as no id.
    uint64_t stored_id() {
        const auto& b = ctx.records["vez_instance_id"][0];
        uint64_t id = 0;
        if (b.size() >= 16) std::memcpy(&id, b.data() + 8, 8);
        return id;
    }
};

// The smallest consistent cache: one anchor for the single track, four residuals for 2 frames x 1
// track x 2 components, and one region entry for each of the 3 vertices.
at::FoldCache small_cache() {
    at::FoldCache c;
    c.frames = 2;
    c.tracks = 1;
    c.verts = 3;
    c.anchor = {1};
    c.residual = {0.5f, 0.25f, 0.0f, 0.0f};
    c.region = {1, 1, 0};
    c.valid = true;
    return c;
}

TEST_F(ZeriroraRecords, EmbeddingRefusesWhatTheReaderWouldRefuse) {
    struct Case {
        const char* name;
        void (*spoil)(at::FoldCache&);
    };
    // Each case spoils one property of an otherwise valid cache, so a refusal can be traced to it.
    // With 3 vertices the valid anchors are 0 to 2, which makes 3 the first one out of range.
    const Case cases[] = {
        {"start time NaN", [](at::FoldCache& c) { c.t0 = std::nan(""); }},
        {"anchor beyond the mesh", [](at::FoldCache& c) { c.anchor[0] = 3; }},
        {"gain infinite", [](at::FoldCache& c) { c.gain = INFINITY; }},
        {"atlas side too large", [](at::FoldCache& c) { c.atlas_side = 1 << 20; }},
        {"too many vertices", [](at::FoldCache& c) {
             // The region grows along with the vertex count, so the limit itself is what gets
             // refused and not a size mismatch.
             c.verts = at::kFoldCacheMaxVerts + 1;
             c.region.assign(static_cast<size_t>(c.verts), 0);
         }},
    };
    for (const Case& k : cases) {
        at::FoldCache c = small_cache();
        k.spoil(c);
        std::vector<uint8_t> bytes;
        std::string err;
        EXPECT_FALSE(at::SerializeFoldCache(c, bytes, &err)) << k.name;
        EXPECT_FALSE(err.empty()) << k.name;
        EXPECT_FALSE(kx2::embed_zerirora_fold(ctx, c, nullptr, &err)) << k.name;
        // A refused embed must not leave a record behind, not even a partial one.
        EXPECT_EQ(ctx.records.count("zerirora_cache"), 0u) << k.name;
    }
    size_t n = 0;
    std::string err;
    ASSERT_TRUE(kx2::embed_zerirora_fold(ctx, small_cache(), &n, &err)) << err;
    const auto& bytes = ctx.records["zerirora_cache"][0];
    EXPECT_EQ(bytes.size(), n);
    at::ZeriroraStateArb st;
    // The state has to decode before it can be compared; the match then ties it to the exact bytes
    // of the embedded cache.
    ASSERT_TRUE(at::DecodeZeriroraState(ctx.records["zerirora_state"][0].data(), 16, st));
    EXPECT_TRUE(at::ZeriroraStateMatches(st, bytes.data(), bytes.size()));
}

TEST_F(ZeriroraRecords, InvalidationEmptiesThePair) {
    ASSERT_TRUE(kx2::embed_zerirora_fold(ctx, small_cache(), nullptr, nullptr));
    // Both fields get non-default values first, otherwise the checks after the invalidation would
    // pass without it doing anything.
    data().zerirora_cache_loaded = true;
    data().frame_cache_source_hash = 42;
    plugin.invalidate_zerirora_cache(ctx, "Analyze");
    // The records are overwritten with zeros and not removed: 16 bytes for the state and a single
    // byte for the cache.
    EXPECT_EQ(ctx.records["zerirora_state"][0], std::vector<uint8_t>(16, 0));
    EXPECT_EQ(ctx.records["zerirora_cache"][0], std::vector<uint8_t>(1, 0));
    EXPECT_FALSE(data().zerirora_cache_loaded);
    EXPECT_EQ(data().frame_cache_source_hash, 0u);
    EXPECT_NE(log_text().find("Zerirora: cleared embedded fold after Analyze"), std::string::npos);
}

TEST_F(ZeriroraRecords, InstanceIdKeptAndMovedOnDuplicate) {
    plugin.ensure_instance_id(ctx);
    const uint64_t first = stored_id();
    EXPECT_NE(first, 0u);
    plugin.ensure_instance_id(ctx);
    EXPECT_EQ(stored_id(), first);
    // A second instance presenting the same record is a duplicate.
    void* other = plugin.create_instance_data();
    // The record in ctx stays the same while the current instance changes, and the first instance
    // is still alive and holds that id.
    plugin.current_instance = other;
    plugin.ensure_instance_id(ctx);
    const uint64_t second = stored_id();
    EXPECT_NE(second, first);
    EXPECT_NE(log_text().find("Zerirora: duplicate instance -- new cache"), std::string::npos);
    plugin.destroy_instance_data(other);
    // Restored at once, since current_instance would otherwise keep pointing at the instance just
    // destroyed.
    plugin.current_instance = inst;
    // A record of the right tag with id 0 is replaced.
    std::vector<uint8_t> zero(16, 0);
    const uint32_t tag = kx2::kInstanceIdTag;
    // Only the first four bytes are filled, so the tag is right while the id at offset 8 remains
    // 0.
    std::memcpy(zero.data(), &tag, 4);
    ctx.records["vez_instance_id"][0] = zero;
    plugin.ensure_instance_id(ctx);
    EXPECT_NE(stored_id(), 0u);
}

TEST_F(ZeriroraRecords, PrepareOnlySaysWhyItDidNothing) {
    // The missing id is reported ahead of the missing folder, so the second reason shows up only
    // after ensure_instance_id.
    plugin.run_zerirora_analyze(ctx, true);
    EXPECT_NE(log_text().find("Zerirora: prepare-only skipped: this instance has no id yet"), std::string::npos);
    plugin.ensure_instance_id(ctx);
    plugin.run_zerirora_analyze(ctx, true);
    EXPECT_NE(log_text().find("Zerirora: prepare-only skipped: KX2_ZERIRORA_PACKAGE_DIR is not set"),
              std::string::npos);
    EXPECT_EQ(ctx.records.count("zerirora_state"), 0u);
}

TEST_F(ZeriroraRecords, InstancePaths) {
    char tmpl[] = "/tmp/kx2_zerirora_pkgdir_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv("KX2_ZERIRORA_PACKAGE_DIR", dir.c_str(), 1);
    // The id becomes 16 lowercase hex digits padded with zeros, so 0x1F ends in 1f after fourteen
    // zeros.
    EXPECT_EQ(kx2::zerirora_package_path(0x1F), dir + "/000000000000001f.hlpkg");
    // The variable belongs to the whole process, and the prepare-only test relies on it being
    // unset.
    unsetenv("KX2_ZERIRORA_PACKAGE_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_EQ(kx2::zerirora_package_path(0x1F), "");
    const std::string p = kx2::at_cache_path(0x1F);
    EXPECT_NE(p.find("/alltracker/000000000000001f.atfold"), std::string::npos) << p;
    EXPECT_FALSE(kx2::copy_zerirora_disk_file("/nonexistent/a", "/tmp/kx2_never_made"));
    // A failed copy must not create its destination either; a nonzero result from access means the
    // path does not exist.
    EXPECT_NE(access("/tmp/kx2_never_made", F_OK), 0);
}

}  // namespace
