// Analyze Zerirora through the effect's analysis entry on a synthetic clip:
// the synthetic head, solved with a still orthographic pose, wears a
// coordinate texture (every skin point shows its own atlas coordinate) that
// slides over the head by a known smooth field. The stand-in tracker reads
// the slide off the atlas; the fold must turn it into the plate motion of
// the skin at every face vertex, the embedded fold must render it back, and
// the state record must vouch for the embedded bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "effect/actions/action_services.h"
#include "effect/actions/track_file.h"
#include "effect/analysis/zerirora_finish.h"
#include "effect/kadrix2_plugin.h"
#include "sliding_skin_scene.h"
#include "zerirora/at_tracks.h"

namespace {

using namespace sliding_skin;

struct AnalyzedRun {
    std::vector<double> progress;
    std::unique_ptr<hostweave::MemoryAnalysisContext> ctx;
    std::unique_ptr<Kadrix2Plugin> plugin;
    Kadrix2Plugin::InstanceData* inst = nullptr;
    ~AnalyzedRun() {
        if (plugin != nullptr && inst != nullptr) plugin->destroy_instance_data(inst);
    }
};

const AnalyzedRun& analyzed() {
    static std::unique_ptr<AnalyzedRun> run = [] {
        auto r = std::make_unique<AnalyzedRun>();
        const Scene& sc = scene();
        r->ctx = std::make_unique<hostweave::MemoryAnalysisContext>(kW, kH, sc.frames);
        fill_records(*r->ctx, sc);
        r->plugin = std::make_unique<Kadrix2Plugin>(kx2::HostBuild::OpenFX);
        r->inst = static_cast<Kadrix2Plugin::InstanceData*>(r->plugin->create_instance_data());
        r->plugin->current_instance = r->inst;
        // Half resolution is asked for; this context always delivers full-size
        // frames, which the pipeline must follow.
        r->plugin->current_params["zerirora_res"] = 2;
        r->plugin->current_params["footage_color"] = 0;
        AnalyzedRun* raw = r.get();
        r->ctx->progress_hook = [raw](double f) {
            raw->progress.push_back(f);
            return true;
        };
        r->plugin->analyze(*r->ctx, "at_analyze");
        return r;
    }();
    return *run;
}


TEST(ZeriroraAnalyze, RecoversTheSlideAndEmbedsTheFold) {
    const Scene& sc = scene();
    ASSERT_TRUE(kx2::g_vez_model_ready.load());
    const AnalyzedRun& r = analyzed();
    auto& recs = r.ctx->records;
    ASSERT_TRUE(recs.count("zerirora_cache") && recs["zerirora_cache"].count(0)) << "nothing embedded";
    const std::vector<uint8_t>& bytes = recs["zerirora_cache"][0];
    const std::vector<uint8_t>& state_bytes = recs["zerirora_state"][0];
    ASSERT_EQ(state_bytes.size(), 16u);
    at::ZeriroraStateArb state;
    ASSERT_TRUE(at::DecodeZeriroraState(state_bytes.data(), state_bytes.size(), state));
    // The fold hash round-trips through zerirora_state.
    EXPECT_EQ(state.byte_count, bytes.size());
    EXPECT_EQ(state.hash, at::Fnv1a32(bytes.data(), bytes.size()));
    EXPECT_TRUE(at::ZeriroraStateMatches(state, bytes.data(), bytes.size()));
    EXPECT_TRUE(r.inst->zerirora_cache_loaded);

    at::FoldCache cache;
    std::string err;
    ASSERT_TRUE(at::DeserializeFoldCache(cache, bytes.data(), bytes.size(), &err)) << err;
    EXPECT_EQ(cache.frames, kT);
    ASSERT_GT(cache.tracks, 100);

    const sliding_skin::Errors e = sliding_skin::measure_fold(sc, state_bytes, bytes);
    ASSERT_GT(e.err.size(), 1000u);
    const float med = e.quantile(e.err, 0.5f), p90 = e.quantile(e.err, 0.9f);
    const float mag = e.quantile(e.mag, 0.5f), magmax = e.quantile(e.mag, 1.0f);
    std::printf("fold vs field over %zu vertex-frames: median error %.3f px, 90th %.3f px; field median %.3f px, max %.3f px\n",
                e.err.size(), med, p90, mag, magmax);
    EXPECT_GT(mag, 0.5f);
    EXPECT_LT(med, 0.15f);
    EXPECT_LT(p90, 0.35f);
}

std::string log_text() {
    std::ifstream in(hostweave::diag::detail::state().path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<float> offsets_of(const std::vector<uint8_t>& state_bytes, const std::vector<uint8_t>& bytes, int t) {
    at::ZeriroraStateArb st;
    std::vector<float> off(2 * kx2::kVezVerts, 0.0f);
    if (!at::DecodeZeriroraState(state_bytes.data(), state_bytes.size(), st)) return {};
    auto r = kx2::get_at_renderer(at::FoldParams(), st, bytes.data(), bytes.size());
    if (!r) return {};
    r->renderer.Offset(t, at::FoldParams(), off.data());
    return off;
}

TEST(ZeriroraAnalyze, LoadedTracksFinishTheSameFold) {
    const Scene& sc = scene();
    const AnalyzedRun& r = analyzed();
    auto& recs = r.ctx->records;
    ASSERT_TRUE(recs.count("zerirora_cache"));
    at::FoldCache cache;
    ASSERT_TRUE(at::DeserializeFoldCache(cache, recs["zerirora_cache"][0].data(), recs["zerirora_cache"][0].size()));
    at::Tracks tracks;
    std::string err;
    ASSERT_TRUE(at::TracksFromFoldCache(cache, tracks, &err)) << err;
    std::vector<float> all640;
    for (int t = 0; t < kT; ++t) all640.insert(all640.end(), sc.p640.begin(), sc.p640.end());
    hostweave::MemoryAnalysisContext ctx(kW, kH, {});
    Kadrix2Plugin plugin(kx2::HostBuild::OpenFX);
    kx2::finish_zerirora_fold(plugin, ctx, tracks, all640, kT, kW, kH, 1.0f, &cache.atlas_mask, nullptr);
    ASSERT_TRUE(ctx.records.count("zerirora_cache")) << "nothing embedded";
    // Same tracks, same vertices, same gates: the finished fold moves the
    // vertices as the analysed one does (the address table is rebuilt, so
    // allow rounding).
    const int t = kT - 1;
    const std::vector<float> a = offsets_of(recs["zerirora_state"][0], recs["zerirora_cache"][0], t);
    const std::vector<float> b = offsets_of(ctx.records["zerirora_state"][0], ctx.records["zerirora_cache"][0], t);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    double worst = 0, largest = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
        largest = std::max(largest, static_cast<double>(std::fabs(a[i])));
    }
    EXPECT_GT(largest, 0.5);
    EXPECT_LT(worst, 1e-3);
    // Fewer baked frames than the tracks cover is refused, nothing embedded.
    hostweave::MemoryAnalysisContext short_ctx(kW, kH, {});
    all640.resize(all640.size() / 2);
    kx2::finish_zerirora_fold(plugin, short_ctx, tracks, all640, kT, kW, kH, 1.0f, nullptr, nullptr);
    EXPECT_EQ(short_ctx.records.count("zerirora_cache"), 0u);
}

TEST(ZeriroraAnalyze, LoadTrackRebuildsTheFoldFromTheExportedDenseTracks) {
    const Scene& sc = scene();
    const AnalyzedRun& r = analyzed();
    ASSERT_TRUE(r.ctx->records.count("zerirora_cache"));
    char tmpl[] = "/tmp/kx2_zerirora_load_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // Export Track writes the dense tracks of the embedded fold beside the track.
    const std::string track = dir + "/clip.kxtrack";
    // (Without the analysed run's progress hook, which other tests read.)
    const auto hook = std::move(r.ctx->progress_hook);
    r.ctx->progress_hook = nullptr;
    kx2::run_export_track(*r.ctx, kx2::export_track_services(*r.plugin, [track] { return track; }));
    r.ctx->progress_hook = hook;
    ASSERT_TRUE(std::ifstream(dir + "/clip.attracks").good()) << "no .attracks beside the track";

    // A fresh layer whose footage sits beside the track: Load Track finds
    // the track, then the dense tracks, and builds the fold from them.
    hostweave::MemoryAnalysisContext ctx(kW, kH, sc.frames);
    ctx.source_paths[0] = dir + "/clip.png";
    Kadrix2Plugin plugin(kx2::HostBuild::OpenFX);
    auto* inst = static_cast<Kadrix2Plugin::InstanceData*>(plugin.create_instance_data());
    plugin.current_instance = inst;
    plugin.analyze(ctx, "load_track");
    EXPECT_EQ(ctx.records["vez_data"].size(), static_cast<size_t>(kT));
    ASSERT_TRUE(ctx.records.count("zerirora_cache") && ctx.records["zerirora_cache"].count(0)) << log_text();
    const std::vector<uint8_t>& bytes = ctx.records["zerirora_cache"][0];
    const std::vector<uint8_t>& state_bytes = ctx.records["zerirora_state"][0];
    at::ZeriroraStateArb state;
    ASSERT_TRUE(at::DecodeZeriroraState(state_bytes.data(), state_bytes.size(), state));
    EXPECT_TRUE(at::ZeriroraStateMatches(state, bytes.data(), bytes.size()));
    EXPECT_TRUE(inst->zerirora_cache_loaded);
    EXPECT_NE(log_text().find("Load Track: found a matching Zerirora sidecar, building the fold..."),
              std::string::npos);

    // The loaded fold renders the slide back as the analysed one does.
    const Errors e = measure_fold(sc, state_bytes, bytes);
    ASSERT_GT(e.err.size(), 1000u);
    const float med = e.quantile(e.err, 0.5f), p90 = e.quantile(e.err, 0.9f);
    const int t = kT - 1;
    const std::vector<float> a = offsets_of(r.ctx->records["zerirora_state"][0], r.ctx->records["zerirora_cache"][0], t);
    const std::vector<float> b = offsets_of(state_bytes, bytes, t);
    ASSERT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
    std::printf("loaded fold vs field: median %.3f px, 90th %.3f px; vs analysed fold at frame %d: worst %.4f px\n",
                med, p90, t, worst);
    EXPECT_LT(med, 0.15f);
    EXPECT_LT(p90, 0.35f);
    EXPECT_LT(worst, 1e-3);
    plugin.destroy_instance_data(inst);
    remove_scratch_dir(dir);
}

TEST(ZeriroraAnalyze, PreparedPackageIsRestoredAndAudited) {
    const Scene& sc = scene();
    ASSERT_TRUE(kx2::g_vez_model_ready.load());
    char tmpl[] = "/tmp/kx2_zerirora_pkg_XXXXXX";
    const std::string pkg_dir = mkdtemp(tmpl);
    setenv("KX2_ZERIRORA_PACKAGE_DIR", pkg_dir.c_str(), 1);
    hostweave::MemoryAnalysisContext ctx(kW, kH, sc.frames);
    fill_records(ctx, sc);
    Kadrix2Plugin plugin(kx2::HostBuild::OpenFX);
    void* inst = plugin.create_instance_data();
    plugin.current_instance = inst;
    plugin.current_params["footage_color"] = 0;
    plugin.ensure_instance_id(ctx);
    plugin.run_zerirora_analyze(ctx, true);
    EXPECT_NE(log_text().find("Zerirora: prepare-only skipped: the clip's frames have no fingerprint yet"),
              std::string::npos);
    // As Analyze leaves it: the fingerprint of the frames it decoded.
    static_cast<Kadrix2Plugin::InstanceData*>(inst)->frame_cache_source_hash = 0x1234;
    plugin.run_zerirora_analyze(ctx, true);
    EXPECT_NE(log_text().find("Zerirora: prepare-only finished: prepare_only ok"), std::string::npos);
    EXPECT_EQ(ctx.records.count("zerirora_cache"), 0u);
    plugin.analyze(ctx, "at_analyze");
    const std::string log = log_text();
    EXPECT_NE(log.find("Zerirora: input package HIT"), std::string::npos);
    EXPECT_NE(log.find("Zerirora: input package sampling audit passed"), std::string::npos);
    EXPECT_TRUE(ctx.records.count("zerirora_cache"));
    unsetenv("KX2_ZERIRORA_PACKAGE_DIR");
    plugin.destroy_instance_data(inst);
    remove_scratch_dir(pkg_dir);
}

TEST(ZeriroraAnalyze, ProgressRunsThroughBakeBuildTrackingAndFold) {
    const AnalyzedRun& r = analyzed();
    const std::vector<double>& p = r.progress;
    ASSERT_GT(p.size(), 6u);
    EXPECT_EQ(std::vector<double>(p.end() - 3, p.end()), (std::vector<double>{0.60, 0.75, 1.0}));
    double tracking_max = 0;
    for (size_t i = 0; i + 3 < p.size(); ++i) tracking_max = std::max(tracking_max, p[i]);
    EXPECT_LE(tracking_max, 0.90);
    EXPECT_GT(tracking_max, 0.35);
    EXPECT_LT(p.front(), 0.05);  // the bake reports first
}

TEST(ZeriroraAnalyze, FramesDeliveredFullSizeAreFollowed) {
    // Half source resolution was asked for; the context served full frames,
    // and the unwrap followed the delivered size (the field above would not
    // be recovered otherwise). The context's downsample is restored.
    const AnalyzedRun& r = analyzed();
    EXPECT_EQ(r.ctx->source_downsample, 1);
}

}  // namespace
