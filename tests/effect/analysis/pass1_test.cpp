// Pass 1, its per-frame worker and the head-box sweep through the engine with
// the stand-in networks: painted people for the landmark-led path (the pin
// network's 24 pins, rows counted by the jaw pins a mapping skips) and the
// colour-coded synthetic head clip for the dense path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/analysis/analysis_debug_caches.h"
#include "effect/analysis/own_path_run.h"
#include "effect/analysis/pass1.h"
#include "effect/analysis/pass1_frame.h"
#include "effect/analysis/pass1_lock.h"
#include "effect/analysis/tracking_prepass.h"
#include "inference/engine.h"
#include "inference/pin_lm.h"
#include "log_capture.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "npz_writer.h"
#include "solve/vez_companions.h"
#include "inference_test_util.h"
#include "tools/ofxhost/image_io.h"
#include "zerirora/analyze_frame_cache.h"

namespace {

using kx2test::Frame;
using kx2test::net;

const std::string kFixtures = [] {
    const char* d = std::getenv("KX2_FIXTURE_DIR");
    return std::string(d ? d : "fixtures");
}();

// The engine with the stand-ins (the dense network decodes the clip's
// colours) and the head model, found through a model folder.
kx2::Kx2Engine& engine() {
    static kx2::Kx2Engine* e = [] {
        const std::string models = kx2test::scratch("models");
        std::filesystem::create_directories(models);
        for (const char* name : {"vez_head.npz", "sapiens308_to_vez.npz", "pin_vertex_map.npz"})
            std::filesystem::create_symlink(kFixtures + "/" + name, models + "/" + name);
        ::setenv("KX2_ONNX_MODELS", models.c_str(), 1);
        kx2::install_vez_companion_loader();  // the landmark mappings load with the head model
        kx2::ensure_vez_model_loaded();
        hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
        auto* en = new kx2::Kx2Engine();
        bool ok = en->init(net("rtmdet_m.onnx"), net("pose_0.4b_fp32_768x576_ts.onnx"), false);
        ok = en->init_scrfd(net("scrfd_10g_bnkps.onnx"), false) && ok;
        ok = en->init_a1_sapiens2(net("clip_decoding/a1_sapiens2_segaug_full_518_ts.onnx"), false) && ok;
        ok = en->init_pin_heatmap(net("pin_h02_flipfix_518_ts.onnx"), false) && ok;
        ok = en->init_facerec(net("glintr100.onnx"), false) && ok;
        if (!ok) ADD_FAILURE() << "stand-in engine did not load fully";
        en->sam2_gate_on = false;
        return en;
    }();
    return *e;
}

// A 24-pin mapping for the pin network whose first `jaw` pins are jaw pins
// (left out of the rows), so a frame has 24 - jaw rows.
void use_pin_map(int jaw) {
    std::vector<int32_t> vertex(24), is_jaw(24);
    std::vector<double> weight(24, 1.0);
    for (int i = 0; i < 24; ++i) {
        vertex[size_t(i)] = i * 13 + 1;
        is_jaw[size_t(i)] = i < jaw ? 1 : 0;
    }
    const std::string path = kx2test::scratch("pins_" + std::to_string(jaw) + ".npz");
    ASSERT_TRUE(kx2test::write_npz(path, {kx2test::npy("vertex", "<i4", vertex), kx2test::npy("name_weight", "<f8", weight),
                                         kx2test::npy("is_jaw68", "<i4", is_jaw)}));
    std::string err;
    ASSERT_TRUE(kx2::load_pin_lm_mapping(path, err)) << err;
}

// Frames of the synthetic head clip as packed BGR, optionally halved.
struct Clip {
    std::vector<std::vector<uint8_t>> frames;
    int w = 0, h = 0;
};

const Clip& short_clip(int divisor) {
    static std::map<int, Clip> clips;
    Clip& c = clips[divisor];
    if (!c.frames.empty()) return c;
    for (int f = 0; f < 6; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "/synthetic_clip/short/frame_%04d.png", f);
        ofxhost::FloatImage img;
        std::string err;
        if (!ofxhost::read_image(kFixtures + name, img, err)) {
            ADD_FAILURE() << err;
            return c;
        }
        c.w = img.width / divisor;
        c.h = img.height / divisor;
        std::vector<uint8_t> bgr(size_t(c.w) * c.h * 3);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    double sum = 0;
                    for (int dy = 0; dy < divisor; ++dy)
                        for (int dx = 0; dx < divisor; ++dx)
                            sum += img.rgba[(size_t(y * divisor + dy) * img.width + size_t(x * divisor + dx)) * 4 +
                                            size_t(2 - ch)];
                    bgr[(size_t(y) * c.w + x) * 3 + size_t(ch)] =
                        uint8_t(std::clamp(sum / (divisor * divisor) * 255.0 + 0.5, 0.0, 255.0));
                }
        c.frames.push_back(std::move(bgr));
    }
    return c;
}

Frame painted_scene() {
    Frame f(1280, 720);
    f.person(200, 150, 120, 300);
    return f;
}

kx2::PersonBox person_a(float shift = 0.f) {
    kx2::PersonBox p;
    p.x0 = 140 + shift;
    p.y0 = 150;
    p.x1 = 380 + shift;
    p.y1 = 570;
    p.score = 1;
    return p;
}

// A run of n frames on a plate of the given size.
// A context that only answers progress (through its hook): frames and
// writes go through the run's own fetch and records.
struct ProgressOnlyContext : hostweave::AnalysisContext {
    explicit ProgressOnlyContext(int frames) : frames_(frames) {}
    int frame_count() override { return frames_; }
    double frame_time(int i) override { return i; }
    double frame_rate() override { return 24.0; }
    int source_width() override { return 1280; }
    int source_height() override { return 720; }
    hostweave::SourceFrame get_source_frame(int, hostweave::SourceColorTransform) override { return {}; }
    void write_float(const std::string&, int, double) override {}
    void write_point2d(const std::string&, int, double, double) override {}
    void write_arbitrary(const std::string&, int, const void*, size_t) override {}

private:
    int frames_;
};

struct TestRun {
    kx2::AnalysisSettings settings;
    kx2::OwnPathRun run;
    hostweave::AnalysisContext* ctx = nullptr;
    TestRun(int n, int plate_w, int plate_h, bool landmark) {
        settings.mode.corr_source = landmark ? 4 : 0;
        settings.mode.landmark_led = landmark;
        settings.mode.orthographic = true;
        settings.hot_landmarks = landmark;
        settings.a1_use_sapiens_lm = false;
        run.settings = &settings;
        run.engine = &engine();
        run.model = &kx2::g_vez_model;
        run.frame_count = n;
        run.plate_width = plate_w;
        run.plate_height = plate_h;
        run.batch_size = 1;
        run.size_arrays();
    }
};

// Every frame is the same painted frame.
kx2::AnalysisFrameFetch serve(const Frame& f) {
    return [&f](int, std::vector<uint8_t>& px, int& w, int& h) {
        px = f.px;
        w = f.w;
        h = f.h;
        return true;
    };
}

// Frame f of the clip.
kx2::AnalysisFrameFetch serve_clip(const Clip& clip) {
    return [&clip](int f, std::vector<uint8_t>& px, int& w, int& h) {
        px = clip.frames[size_t(f)];
        w = clip.w;
        h = clip.h;
        return true;
    };
}

// An instance locked on `box`, picked on a frame of the given size.
void lock_on(Kadrix2Plugin::InstanceData& inst, const kx2::PersonBox& box, int w, int h) {
    inst.head_locked = true;
    inst.locked_subject = box;
    inst.pick_frame_width = w;
    inst.pick_frame_height = h;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class Pass1 : public testing::Test {
protected:
    void SetUp() override {
        if (!kx2test::have_runtime()) GTEST_SKIP() << "no ONNX Runtime configured";
        engine();
        ASSERT_TRUE(kx2::g_vez_model_ready.load());
        kx2::seg_cache_clear();
        kx2::sapiens_debug_clear();
    }
};

}  // namespace

// Landmark-led frames: 24 - jaw rows, valid from 20 rows up, targets in plate
// pixels inside the plate crop (the engine crop times the plate scale).
TEST_F(Pass1, LandmarkRowsAndPlatePixels) {
    struct Case {
        int jaw;
        int plate_scale;
        bool valid;
    };
    const Frame f = painted_scene();
    const kx2::LiteFrameResult lite =
        engine().process_frame_lite(f.data(), f.w, f.h, 1.f, nullptr, false, false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_FALSE(lite.crops.empty());
    const kx2::HeadCrop& crop = lite.crops[0];
    for (const Case& c : {Case{4, 1, true}, Case{5, 1, false}, Case{4, 2, true}}) {
        use_pin_map(c.jaw);
        TestRun r(1, f.w * c.plate_scale, f.h * c.plate_scale, true);
        kx2test::LogCapture log;
        kx2::run_pass1_frame(r.run, 0, f.data(), f.w, f.h, kx2::PersonBox{}, false);
        const kx2::Pass1Frame& out = r.run.frames[0];
        EXPECT_EQ(r.run.frame_valid[0] != 0, c.valid) << c.jaw;
        const int rows = 24 - c.jaw;
        if (!c.valid) {
            EXPECT_EQ(out.rows(), 0);
            EXPECT_TRUE(log.has("  frame 1/1: 19 sapiens rows < MIN_ROWS=20 ("));
            continue;
        }
        ASSERT_EQ(out.rows(), rows);
        EXPECT_TRUE(log.has("  frame 1/1: 20 sapiens rows ("));
        const double s = c.plate_scale;
        EXPECT_DOUBLE_EQ(out.crop[0], crop.x0 * s);
        EXPECT_DOUBLE_EQ(out.crop[3], crop.y1 * s);
        for (int i = 0; i < rows; ++i) {
            EXPECT_GE(out.targets[size_t(2 * i)], out.crop[0] - 1e-6);
            EXPECT_LE(out.targets[size_t(2 * i)], out.crop[2] + 1e-6);
            EXPECT_GE(out.targets[size_t(2 * i + 1)], out.crop[1] - 1e-6);
            EXPECT_LE(out.targets[size_t(2 * i + 1)], out.crop[3] + 1e-6);
        }
        std::lock_guard<std::mutex> lock(kx2::g_sapiens_debug_mtx);
        ASSERT_EQ(kx2::g_sapiens_debug_cache.count(0), 1u);
        EXPECT_EQ(kx2::g_sapiens_debug_cache.at(0).points.size(), size_t(2 * rows));
        EXPECT_FLOAT_EQ(kx2::g_sapiens_debug_cache.at(0).crop[2], float(out.crop[2]));
    }
}

// Dense frames of a source smaller than the plate land where the full-size
// frame's do, in plate pixels.
TEST_F(Pass1, DenseTargetsLandInPlatePixels) {
    const Clip& full = short_clip(1);
    const Clip& half = short_clip(2);
    ASSERT_FALSE(full.frames.empty());
    ASSERT_FALSE(half.frames.empty());
    std::array<double, 4> crop_full{};
    double mean_full[2] = {0, 0};
    for (const Clip* c : {&full, &half}) {
        TestRun r(1, full.w, full.h, false);
        kx2::run_pass1_frame(r.run, 0, c->frames[0].data(), c->w, c->h, kx2::PersonBox{}, false);
        ASSERT_TRUE(r.run.frame_valid[0]) << c->w;
        const kx2::Pass1Frame& out = r.run.frames[0];
        ASSERT_GT(out.rows(), 100);
        EXPECT_EQ(out.head_mask.size(), size_t(out.mask_width) * size_t(out.mask_height));
        double mean[2] = {0, 0};
        for (int i = 0; i < out.rows(); ++i) {
            const double x = out.targets[size_t(2 * i)], y = out.targets[size_t(2 * i + 1)];
            EXPECT_TRUE(x >= out.crop[0] - 2 && x <= out.crop[2] + 2 && y >= out.crop[1] - 2 && y <= out.crop[3] + 2);
            mean[0] += x / out.rows();
            mean[1] += y / out.rows();
        }
        if (c == &full) {
            crop_full = out.crop;
            mean_full[0] = mean[0];
            mean_full[1] = mean[1];
        } else {
            // The crop is the engine's crop on the half frame, doubled; the
            // targets follow the head's pixels, wherever the crop lies.
            std::vector<uint8_t> px = c->frames[0];
            const kx2::Kx2EngineResult er =
                engine().process_frame_a1_sapiens2(px.data(), c->w, c->h, 1.f, nullptr, nullptr, false);
            ASSERT_FALSE(er.crops.empty());
            EXPECT_DOUBLE_EQ(out.crop[0], 2.0 * er.crops[0].x0);
            EXPECT_DOUBLE_EQ(out.crop[1], 2.0 * er.crops[0].y0);
            EXPECT_DOUBLE_EQ(out.crop[2], 2.0 * er.crops[0].x1);
            EXPECT_DOUBLE_EQ(out.crop[3], 2.0 * er.crops[0].y1);
            const double side = crop_full[2] - crop_full[0];
            EXPECT_NEAR(mean[0], mean_full[0], 0.03 * side);
            EXPECT_NEAR(mean[1], mean_full[1], 0.03 * side);
        }
        {
            std::lock_guard<std::mutex> lock(kx2::g_seg_cache_mtx);
            ASSERT_EQ(kx2::g_seg_cache.count(0), 1u);
            EXPECT_EQ(kx2::g_seg_cache.at(0).frame_width, c->w);
            EXPECT_FALSE(kx2::g_seg_cache.at(0).canonical.empty());
            EXPECT_FLOAT_EQ(kx2::g_seg_cache.at(0).crop[2], float(out.crop[2]));
        }
        // The frame's debug entry: its placement, and no landmark rows (the
        // landmark network is off).
        std::lock_guard<std::mutex> lock(kx2::g_sapiens_debug_mtx);
        ASSERT_EQ(kx2::g_sapiens_debug_cache.count(0), 1u);
        EXPECT_TRUE(kx2::g_sapiens_debug_cache.at(0).points.empty());
        EXPECT_FLOAT_EQ(kx2::g_sapiens_debug_cache.at(0).crop[0], float(out.crop[0]));
        EXPECT_FLOAT_EQ(kx2::g_sapiens_debug_cache.at(0).crop[3], float(out.crop[3]));
    }
}

// The whole pass over the clip with one worker per frame of a batch: the
// first-frame line once, every frame valid, the pump line only with the
// preview on.
TEST_F(Pass1, ManyWorkersOneFirstFrameLine) {
    const Clip& clip = short_clip(2);
    ASSERT_EQ(clip.frames.size(), 6u);
    for (bool preview : {false, true}) {
        TestRun r(6, 2 * clip.w, 2 * clip.h, false);
        r.settings.show_live_preview = preview;
        r.run.batch_size = 6;
        r.run.fetch = serve_clip(clip);
        kx2test::LogCapture log;
        const kx2::OwnStageResult res = kx2::run_pass1(r.run);
        EXPECT_EQ(res.status, kx2::OwnStageStatus::Done);
        const std::string text = log.text();
        EXPECT_EQ(count_of(text, ": crop LTRB=["), 1);
        EXPECT_EQ(count_of(text, " corrs + 0 lm ("), 6);
        EXPECT_TRUE(log.has("Kadrix 2: Pass 1 done - 6/6 frames in "));
        EXPECT_EQ(count_of(text, "Kadrix 2: source frame 640x360 != layer 1280x720 - scaling correspondences up"), 1);
        EXPECT_EQ(log.has("Kadrix 2: Live Preview - "), preview);
        if (preview) EXPECT_TRUE(log.has(" pump(s) during batch [0,6)"));
    }
}

// Frames read ahead (a stand-in for the frame cache that has frames 1 and 4
// missing) while the workers run: the host fetches only the missing frames,
// in order, and every frame's rows, crop and head mask equal those of a run
// that fetched everything on the host thread, and those of a run in one
// batch (no batch fetched while another one's workers run, its network
// buffers made ahead as Analyze makes them during the pre-pass); the head
// mask comes back as the network gave it, and no pass leaves buffers kept.
TEST_F(Pass1, ReadAheadGivesTheSameFrames) {
    const Clip& clip = short_clip(2);
    ASSERT_EQ(clip.frames.size(), 6u);
    const kx2::AnalysisFrameFetch serve = serve_clip(clip);
    TestRun plain(6, 2 * clip.w, 2 * clip.h, false);
    plain.run.batch_size = 2;
    plain.run.fetch = serve;
    ASSERT_EQ(kx2::run_pass1(plain.run).status, kx2::OwnStageStatus::Done);

    TestRun ahead(6, 2 * clip.w, 2 * clip.h, false);
    ahead.run.batch_size = 2;
    std::vector<int> host_fetches;
    ahead.run.fetch = [&](int f, std::vector<uint8_t>& px, int& w, int& h) {
        host_fetches.push_back(f);
        return serve(f, px, w, h);
    };
    ahead.run.read_ahead = [&](int f, std::vector<uint8_t>& px, int& w, int& h) {
        return f != 1 && f != 4 && serve(f, px, w, h);
    };
    kx2test::LogCapture log;
    ASSERT_EQ(kx2::run_pass1(ahead.run).status, kx2::OwnStageStatus::Done);
    EXPECT_EQ(host_fetches, (std::vector<int>{1, 4}));
    EXPECT_TRUE(log.has("Kadrix 2: Pass 1 frames - 6 fetched in "));
    EXPECT_TRUE(log.has(" ms of it waiting for frames read ahead"));
    TestRun one_batch(6, 2 * clip.w, 2 * clip.h, false);
    one_batch.run.batch_size = 6;
    one_batch.run.fetch = serve;
    one_batch.run.dense_buffers = std::make_shared<kx2::DenseBufferKeeping>(&engine(), 6, true);
    ASSERT_EQ(kx2::run_pass1(one_batch.run).status, kx2::OwnStageStatus::Done);
    EXPECT_FALSE(one_batch.run.dense_buffers);
    EXPECT_EQ(engine().a1.kept_buffer_bytes(), 0u);
    for (const TestRun* other : {&plain, &one_batch}) {
        EXPECT_EQ(ahead.run.frame_valid, other->run.frame_valid);
        for (size_t f = 0; f < 6; ++f) {
            const kx2::Pass1Frame& a = ahead.run.frames[f];
            const kx2::Pass1Frame& b = other->run.frames[f];
            EXPECT_EQ(a.vertex_ids, b.vertex_ids) << f;
            EXPECT_EQ(a.targets, b.targets) << f;
            EXPECT_EQ(a.weights, b.weights) << f;
            EXPECT_EQ(a.crop, b.crop) << f;
            EXPECT_EQ(a.head_mask.unpack(), b.head_mask.unpack()) << f;
            EXPECT_TRUE(a.head_mask.packed()) << f;
        }
    }
    std::vector<uint8_t> px = clip.frames[3];
    const kx2::Kx2EngineResult er =
        engine().process_frame_a1_sapiens2(px.data(), clip.w, clip.h, 1.f, nullptr, nullptr, false);
    ASSERT_FALSE(er.predictions.empty());
    EXPECT_EQ(ahead.run.frames[3].head_mask.unpack(), er.predictions[0].mask);
}

// The debug caches' memory as the clip grows, through Pass 1 with the run's
// frame cache taking the maps: twice as many frames add one entry's
// placement per frame and no maps; the maps of every frame read back.
TEST_F(Pass1, DebugCachesHoldNoMoreMapsAsTheClipGrows) {
    const Clip& clip = short_clip(2);
    ASSERT_EQ(clip.frames.size(), 6u);
    struct Held {
        size_t bytes = 0;
        size_t whole = 0;  // entries that keep maps in memory
        size_t entries = 0;
    };
    auto pass1_over = [&](int n) {
        kx2::seg_cache_clear();
        kx2::sapiens_debug_clear();
        TestRun t(n, 2 * clip.w, 2 * clip.h, false);
        t.run.batch_size = 3;
        auto cache = std::make_shared<kx2::AnalyzeFrameCache>(n);
        t.run.frame_cache = cache;
        t.run.fetch = [&clip](int f, std::vector<uint8_t>& px, int& w, int& h) {
            px = clip.frames[size_t(f) % clip.frames.size()];
            w = clip.w;
            h = clip.h;
            return true;
        };
        EXPECT_EQ(kx2::run_pass1(t.run).status, kx2::OwnStageStatus::Done);
        Held held;
        held.bytes = kx2::debug_caches_held_bytes();
        std::lock_guard<std::mutex> lock(kx2::g_seg_cache_mtx);
        held.entries = kx2::g_seg_cache.size();
        for (const auto& [f, e] : kx2::g_seg_cache) held.whole += e.canonical.empty() ? 0 : 1;
        for (int f = 0; f < n; ++f) {
            kx2::A1DebugMaps maps;
            EXPECT_TRUE(cache->CopyA1Debug(f, maps)) << f;
            EXPECT_FALSE(maps.canonical.empty()) << f;
        }
        return held;
    };
    const int short_n = int(kx2::kSegCacheWholeFrames) + 1, long_n = 2 * short_n;
    const Held a = pass1_over(short_n);
    const Held b = pass1_over(long_n);
    EXPECT_EQ(a.entries, size_t(short_n));
    EXPECT_EQ(b.entries, size_t(long_n));
    EXPECT_EQ(a.whole, kx2::kSegCacheWholeFrames);
    EXPECT_EQ(b.whole, kx2::kSegCacheWholeFrames);
    const size_t per_entry = sizeof(kx2::SegCacheEntry) + sizeof(kx2::SapiensDebugEntry);
    EXPECT_GT(a.bytes, size_t(short_n) * per_entry + kx2::kSegCacheWholeFrames * 1000);  // the whole maps count
    EXPECT_LE(b.bytes, a.bytes + size_t(long_n - short_n) * per_entry);
    kx2::seg_cache_clear();
    kx2::sapiens_debug_clear();
}

// A locked subject that the pre-pass tracked on some frames only: the others
// are not processed; every frame untracked, and the pass fails. Bystander
// tracks are blacked out on tracked frames (logged once); merged ones not.
TEST_F(Pass1, LockedSubjectUntrackedFramesStayInvalid) {
    use_pin_map(4);
    const Frame f = painted_scene();
    for (const std::vector<uint8_t>& tracked : {std::vector<uint8_t>{1, 0, 1, 1, 0}, std::vector<uint8_t>(3, 0)}) {
        const int n = int(tracked.size());
        TestRun r(n, f.w, f.h, true);
        Kadrix2Plugin::InstanceData inst;
        lock_on(inst, person_a(), f.w, f.h);
        kx2::PrepassOutcome pre;
        pre.has_subject_boxes = true;
        pre.subject_valid = tracked;
        pre.subject_boxes.assign(size_t(n), person_a());
        // A bystander (track 7) and a track merged into the subject (track 1).
        kx2::PersonBox other = person_a(700.f);
        pre.track.track_ids = {1, 3};
        pre.track.track_boxes.assign(size_t(n), {{other, 7}, {person_a(20.f), 1}});
        r.run.inst = &inst;
        r.run.prepass = &pre;
        r.run.fetch = serve(f);
        kx2test::LogCapture log;
        const kx2::OwnStageResult res = kx2::run_pass1(r.run);
        EXPECT_EQ(r.run.frame_valid, tracked);
        const bool any = std::count(tracked.begin(), tracked.end(), 1) > 0;
        EXPECT_EQ(res.status, any ? kx2::OwnStageStatus::Done : kx2::OwnStageStatus::Failed);
        if (!any) EXPECT_EQ(res.message, "Kadrix 2: no valid frames detected");
        EXPECT_EQ(count_of(log.text(), "Kadrix 2: sibling blackout active - "), any ? 1 : 0);
        EXPECT_EQ(log.has("Kadrix 2: sibling blackout active - 1 non-subject track(s) filled on frame 0"), any);
    }
}

// Cancel at a progress call: the lock box written back is the subject's box
// as re-detected on the last frame fetched.
TEST_F(Pass1, CancelWritesTheLockBoxBack) {
    use_pin_map(4);
    const Frame f = painted_scene();
    TestRun r(4, f.w, f.h, true);
    Kadrix2Plugin::InstanceData inst;
    lock_on(inst, person_a(12.f), f.w, f.h);  // a little off: re-detection moves it
    inst.has_reference_embedding = true;
    inst.reference_embedding = {1.f};
    r.run.inst = &inst;
    r.run.fetch = serve(f);
    int calls = 0;
    std::unique_ptr<ProgressOnlyContext> ctx(new ProgressOnlyContext(4));
    ctx->progress_hook = [&calls](double) { return ++calls < 3; };
    r.run.ctx = ctx.get();
    const kx2::OwnStageResult res = kx2::run_pass1(r.run);
    EXPECT_EQ(res.status, kx2::OwnStageStatus::Cancelled);
    EXPECT_TRUE(res.message.empty());
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(r.run.frame_valid, (std::vector<uint8_t>{1, 1, 0, 0}));
    EXPECT_EQ(r.run.subject_tracked, (std::vector<uint8_t>{1, 1, 0, 0}));
    EXPECT_NEAR(inst.locked_subject.x0, 140.f, 0.5f);
    EXPECT_NEAR(inst.locked_subject.x1, 380.f, 0.5f);
}

// Cancel while the next batch is fetched, its frames handed to the workers
// one by one as they come: the batch before finishes, a frame of the next
// batch handed over before the cancel either runs or is dropped, no later
// frame runs, and the pass returns (nothing waits for a dropped frame).
TEST_F(Pass1, CancelBetweenFramesOfTheNextBatch) {
    const Clip& clip = short_clip(2);
    ASSERT_EQ(clip.frames.size(), 6u);
    // Progress is asked before each frame's fetch: the third call comes
    // before frame 2 (the next batch's first), the fourth before frame 3.
    for (const int stop_at : {3, 4}) {
        TestRun r(6, 2 * clip.w, 2 * clip.h, false);
        r.run.batch_size = 2;
        r.run.fetch = serve_clip(clip);
        int calls = 0;
        std::unique_ptr<ProgressOnlyContext> ctx(new ProgressOnlyContext(6));
        ctx->progress_hook = [&calls, stop_at](double) { return ++calls < stop_at; };
        r.run.ctx = ctx.get();
        const kx2::OwnStageResult res = kx2::run_pass1(r.run);
        EXPECT_EQ(res.status, kx2::OwnStageStatus::Cancelled);
        EXPECT_EQ(calls, stop_at);
        EXPECT_EQ(r.run.frame_valid[0], 1) << stop_at;
        EXPECT_EQ(r.run.frame_valid[1], 1) << stop_at;
        if (stop_at == 3) EXPECT_EQ(r.run.frame_valid[2], 0);
        for (size_t f = 3; f < 6; ++f) EXPECT_EQ(r.run.frame_valid[f], 0) << stop_at << " frame " << f;
    }
}

// A lock box that matches no detection: the subject comes back by face
// identity only when the similarity is above 0.35.
TEST_F(Pass1, LostSubjectRecoveredByFaceIdentity) {
    use_pin_map(4);
    const Frame f = painted_scene();
    // The reference scaled so that person A's embedding meets it at `target`
    // (0.3 still passes the engine's own face pick, which asks for 0.25).
    std::vector<float> a;
    ASSERT_TRUE(engine().embed_person_aligned(f.data(), f.w, f.h, person_a(), a, nullptr));
    double norm = 0;
    for (float v : a) norm += double(v) * v;
    for (float target : {0.4f, 0.3f}) {
        TestRun r(2, f.w, f.h, true);
        Kadrix2Plugin::InstanceData inst;
        lock_on(inst, person_a(700.f), f.w, f.h);  // nowhere near anyone
        inst.has_reference_embedding = true;
        for (float v : a) inst.reference_embedding.push_back(float(v * target / norm));
        r.run.inst = &inst;
        r.run.fetch = serve(f);
        kx2test::LogCapture log;
        const kx2::OwnStageResult res = kx2::run_pass1(r.run);
        const bool back = target > 0.35f;
        EXPECT_EQ(res.status, back ? kx2::OwnStageStatus::Done : kx2::OwnStageStatus::Failed);
        EXPECT_EQ(r.run.lock_reacquired[0], back ? 1 : 0);
        EXPECT_EQ(r.run.lock_reacquired[1], 0);  // frame 1 matches the recovered box
        EXPECT_EQ(r.run.frame_valid, std::vector<uint8_t>(2, back ? 1 : 0));
        EXPECT_EQ(log.has("Kadrix 2: lock recovered by face identity, frame 0 (sim=0.400)"), back);
        if (back) {
            EXPECT_NEAR(r.run.lock_similarity[0], 0.4f, 1e-4f);
            EXPECT_NEAR(inst.locked_subject.x0, 140.f, 0.5f);
            std::lock_guard<std::mutex> lock(kx2::g_sapiens_debug_mtx);
            EXPECT_TRUE(kx2::g_sapiens_debug_cache.at(0).reacquired);
        }
    }
}

// Face-identity recovery needs a similarity strictly above 0.35.
TEST(Pass1Lock, SimilarityOverTheShorterLength) {
    EXPECT_FLOAT_EQ(kx2::embedding_similarity({1.f, 2.f, 3.f}, {0.5f, 0.25f}), 1.0f);
    EXPECT_FLOAT_EQ(kx2::embedding_similarity({}, {1.f}), 0.f);
    EXPECT_FALSE(kx2::embedding_similarity({0.35f}, {1.f}) > kx2::kLockRecoverySimilarity);
    EXPECT_TRUE(kx2::embedding_similarity({0.36f}, {1.f}) > kx2::kLockRecoverySimilarity);
}

// The sweep fills a gap of up to 12 frames between resolved heads.
TEST_F(Pass1, SweepFillsGapsUpToTwelve) {
    const Frame f = painted_scene();
    struct Case {
        int gap;
        bool filled;
    };
    for (const Case& c : {Case{11, true}, Case{13, false}}) {
        const int n = 9 + c.gap + 3;
        TestRun r(n, f.w, f.h, true);
        // The person box is the head box: the face refinement of the
        // stand-ins narrows the head, and the continuity test would refuse it.
        r.settings.raw_box = true;
        kx2::PrepassOutcome pre;
        pre.has_subject_boxes = true;
        pre.subject_valid.assign(size_t(n), 1);
        for (int i = 10; i < 10 + c.gap; ++i) pre.subject_valid[size_t(i)] = 0;
        pre.subject_boxes.assign(size_t(n), person_a());
        r.run.prepass = &pre;
        int fetched = 0;
        const kx2::AnalysisFrameFetch frames = serve(f);
        r.run.fetch = [&frames, &fetched](int i, std::vector<uint8_t>& px, int& w, int& h) {
            ++fetched;
            return frames(i, px, w, h);
        };
        kx2test::LogCapture log;
        EXPECT_EQ(kx2::run_head_box_sweep(r.run).status, kx2::OwnStageStatus::Done);
        EXPECT_EQ(fetched, n - c.gap);
        for (int i = 0; i < n; ++i) {
            const bool in_gap = i >= 10 && i < 10 + c.gap;
            EXPECT_EQ(r.run.head_resolved[size_t(i)] != 0, !in_gap || c.filled) << i;
        }
        EXPECT_NEAR(r.run.head_boxes[0].x0, 140.f, 0.5f);
        char line[200];
        std::snprintf(line, sizeof line,
                      "Kadrix 2: median head-box sweep - %d/%d resolved, identity gate off (0 rejected), 0 no-head, "
                      "%d interpolated, median3 applied (",
                      n - c.gap, n, c.filled ? c.gap : 0);
        EXPECT_TRUE(log.has(line)) << log.text();
    }
}

// The sweep leaves runs without pre-pass boxes, or dense runs, alone.
TEST_F(Pass1, SweepNeedsLandmarkRunWithBoxes) {
    kx2::PrepassOutcome none;
    for (bool landmark : {true, false}) {
        TestRun r(3, 64, 64, landmark);
        kx2::PrepassOutcome boxes;
        boxes.has_subject_boxes = true;
        boxes.subject_valid.assign(3, 1);
        boxes.subject_boxes.assign(3, person_a());
        r.run.prepass = landmark ? &none : &boxes;
        int fetched = 0;
        r.run.fetch = [&fetched](int, std::vector<uint8_t>&, int&, int&) { return ++fetched, false; };
        EXPECT_EQ(kx2::run_head_box_sweep(r.run).status, kx2::OwnStageStatus::Done);
        EXPECT_EQ(fetched, 0);
    }
}

// The landmark crop's matting gate: only with two faces, one overlapping the
// subject, the gate switch on and the networks loaded.
TEST(Pass1Sam2Gate, MattesOnlyWhenAnotherFaceOverlaps) {
    if (!kx2test::have_runtime()) GTEST_SKIP() << "no ONNX Runtime configured";
    hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
    static kx2::Kx2Engine e;
    static const bool loaded = e.init_scrfd(net("scrfd_10g_bnkps.onnx"), false) &&
                               e.init_sam2(net("sam2.1_hiera_small_encoder_1024_ts.onnx"),
                                           net("sam2.1_hiera_small_decoder_ts.onnx"), false);
    ASSERT_TRUE(loaded);
    struct Case {
        bool second_face;
        bool gate_on;
        bool changed;
    };
    for (const Case& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
        Frame f(1280, 720);
        f.person(520, 150, 120, 300);
        if (c.second_face) f.person(640, 160, 100, 300, kx2test::kPale);
        e.sam2_gate_on = c.gate_on;
        const kx2::HeadBox head{502, 88, 658, 306, 1.f, 0};
        const kx2::HeadCrop crop = kx2::compute_head_crop(head, f.w, f.h, 1.f);
        std::vector<uint8_t> img;
        kx2::extract_head_crop_rgb518(f.data(), f.w, f.h, crop, img, 518, nullptr);
        const std::vector<uint8_t> before = img;
        kx2::kx2_sam2_gate_landmark_crop(e, f.data(), f.w, f.h, crop, img, 518, &head);
        EXPECT_EQ(img != before, c.changed) << c.second_face << c.gate_on;
    }
}

// The sweep's identity gate: on with a lock embedding and the face-identity
// network; off with the warning when that network cannot load; off without
// a word when the lock has no embedding.
TEST_F(Pass1, SweepIdentityGate) {
    const Frame f = painted_scene();
    kx2::Kx2Engine cold;  // loads nothing: the model folder has no face-identity network
    struct Case {
        kx2::Kx2Engine* e;
        bool embedding;
        const char* state;
        bool warned;
    };
    for (const Case& c : {Case{&engine(), true, "ON", false}, Case{&cold, true, "off", true},
                          Case{&engine(), false, "off", false}}) {
        TestRun r(2, f.w, f.h, true);
        r.settings.raw_box = true;
        r.run.engine = c.e;
        Kadrix2Plugin::InstanceData inst;
        lock_on(inst, person_a(), f.w, f.h);
        inst.has_reference_embedding = c.embedding;
        if (c.embedding) inst.reference_embedding.assign(512, 0.f);
        r.run.inst = &inst;
        kx2::PrepassOutcome pre;
        pre.has_subject_boxes = true;
        pre.subject_valid.assign(2, 1);
        pre.subject_boxes.assign(2, person_a());
        r.run.prepass = &pre;
        r.run.fetch = serve(f);
        kx2test::LogCapture log;
        kx2::run_head_box_sweep(r.run);
        EXPECT_TRUE(log.has(std::string("resolved, identity gate ") + c.state + " (")) << log.text();
        EXPECT_EQ(log.has("Kadrix 2: WARNING - head-box identity gate OFF (AuraFace model unavailable); head box "
                          "falls back to detector score, which can pick a bystander's face"),
                  c.warned);
    }
}
// The dense rows with the landmark rows appended at half the weight: the
// landmark rows weigh as much as the dense rows together, lie in the crop,
// and are what the debug entry shows.
TEST_F(Pass1, DenseRowsWithLandmarkBlend) {
    ASSERT_TRUE(kx2::g_sapiens_lm_ok);
    const Clip& full = short_clip(1);
    TestRun plain(1, full.w, full.h, false);
    kx2::run_pass1_frame(plain.run, 0, full.frames[0].data(), full.w, full.h, kx2::PersonBox{}, false);
    TestRun r(1, full.w, full.h, false);
    r.settings.a1_use_sapiens_lm = true;
    kx2::run_pass1_frame(r.run, 0, full.frames[0].data(), full.w, full.h, kx2::PersonBox{}, false);
    ASSERT_TRUE(r.run.frame_valid[0]);
    const kx2::Pass1Frame& out = r.run.frames[0];
    const int dense = plain.run.frames[0].rows(), lm = out.rows() - dense;
    ASSERT_GT(lm, 20);
    double dense_w = 0, lm_w = 0;
    for (int i = 0; i < out.rows(); ++i) (i < dense ? dense_w : lm_w) += out.weights[size_t(i)];
    EXPECT_NEAR(lm_w, dense_w, 1e-9 * dense_w);
    for (int i = dense; i < out.rows(); ++i) {
        const double x = out.targets[size_t(2 * i)], y = out.targets[size_t(2 * i + 1)];
        EXPECT_TRUE(x >= out.crop[0] && x <= out.crop[2] && y >= out.crop[1] && y <= out.crop[3]) << i;
    }
    std::lock_guard<std::mutex> lock(kx2::g_sapiens_debug_mtx);
    const kx2::SapiensDebugEntry& e = kx2::g_sapiens_debug_cache.at(0);
    ASSERT_EQ(e.points.size(), size_t(2 * lm));
    EXPECT_FLOAT_EQ(e.points[0], float(out.targets[size_t(2 * dense)]));
    EXPECT_FLOAT_EQ(e.weights.back(), float(out.weights.back()));
}
