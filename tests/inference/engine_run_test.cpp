// Every stand-in network run end to end through the engine on painted
// scenes whose answers are known.
#include <gtest/gtest.h>

#include <cmath>

#include "inference/engine.h"
#include "inference/sapiens_lm.h"
#include "inference_test_util.h"

using kx2test::bad_net;
using kx2test::Frame;
using kx2test::LogListener;
using kx2test::net;

namespace {

// Person A: yellow face (200..320, 150..270), red body (140..380, 270..570).
// Person B: pale face (900..1000, 180..280), red body (850..1050, 280..580).
Frame scene() {
    Frame f(1280, 720);
    f.person(200, 150, 120, 300);
    f.person(900, 180, 100, 300, kx2test::kPale);
    return f;
}

// The loaded engine is shared by the tests of this fixture, so its switches carry over from one
// test to the next unless they are reset. The painted frame is not shared, since gtest builds a
// new fixture object for each test.
class EngineRun : public testing::Test {
protected:
    static kx2::Kx2Engine* engine() {
        // The static local loads the networks at the first call only. The engine is never deleted,
        // so its sessions live until the process ends.
        static kx2::Kx2Engine* e = [] {
            auto* en = new kx2::Kx2Engine();
            // The library path has to be set before the first init call, because that call already
            // needs the runtime.
            hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
            bool ok = en->init(net("rtmdet_m.onnx"), net("pose_0.4b_fp32_768x576_ts.onnx"), false);
            // The init call stands left of the && so that it still runs after an earlier failure.
            // With ok first, one failed network would keep the later ones from loading.
            ok = en->init_scrfd(net("scrfd_10g_bnkps.onnx"), false) && ok;
            ok = en->init_redazadadu(net("rfdetr-nano.onnx"), false) && ok;
            ok = en->init_facerec(net("glintr100.onnx"), false) && ok;
            ok = en->init_a1_sapiens2(net("a1_sapiens2_segaug_full_518_ts.onnx"), false) && ok;
            ok = en->init_da3depth(net("da3base_depth_518.onnx"), false) && ok;
            ok = en->init_pin_heatmap(net("pin_h02_flipfix_518_ts.onnx"), false) && ok;
            ok = en->init_rtmpose_body(net("rtmpose-l_aic-coco_384x288.onnx"), false) && ok;
            ok = en->init_pointmap(net("sapiens2_pointmap_0.4b_ts.onnx"), false) && ok;
            ok = en->init_lip_seg(net("sapiens2_seg_0.4b_dml16.onnx"), false) && ok;
            ok = en->init_sam2(net("sam2.1_hiera_small_encoder_1024_ts.onnx"),
                               net("sam2.1_hiera_small_decoder_ts.onnx"), false) && ok;
            // A failed load only prints here. The tests that need the network in question then
            // fail on their own assertions.
            if (!ok) std::fprintf(stderr, "stand-in engine did not load fully\n");
            return en;
        }();
        return e;
    }
    void SetUp() override {
        // The skip leaves SetUp at once and gtest does not run the test body, so e is not used
        // while it is still null.
        if (!kx2test::have_runtime()) GTEST_SKIP() << "no ONNX Runtime configured";
        e = engine();
        // Tests change these three switches on the shared engine. They are reset here as well,
        // because a failed ASSERT leaves a test before its own restoring line.
        e->detector_backend = 0;
        e->reid_ref_kind = 0;
        e->sam2_gate_on = false;
    }
    kx2::Kx2Engine* e = nullptr;
    Frame f = scene();
};

// Uses EXPECT rather than ASSERT, so one wrong box reports its four edges together.
void expect_box(const kx2::PersonBox& b, float x0, float y0, float x1, float y1, float tol) {
    EXPECT_NEAR(b.x0, x0, tol);
    EXPECT_NEAR(b.y0, y0, tol);
    EXPECT_NEAR(b.x1, x1, tol);
    EXPECT_NEAR(b.y1, y1, tol);
}

// The box a detector would give for person A: the body's width, 140 to 380, and the height from
// the top of the face at 150 to the feet at 570.
kx2::PersonBox person_a() {
    kx2::PersonBox p;
    p.x0 = 140;
    p.y0 = 150;
    p.x1 = 380;
    p.y1 = 570;
    p.score = 1;
    return p;
}

}  // namespace

TEST_F(EngineRun, PersonDetectorFindsTheBodies) {
    ASSERT_TRUE(e->pipeline_ready.load());
    const auto persons = e->detect_persons(f.data(), f.w, f.h, 0.4f);
    ASSERT_EQ(persons.size(), 2u);
    // The box starts at 150 and not at 270 because the yellow face has full red as well. Its
    // height of 420 puts it before person B with 300.
    expect_box(persons[0], 140, 150, 380, 570, 0.01f);  // tallest first
    expect_box(persons[1], 850, 280, 1050, 580, 0.01f);  // the pale face is not red
    EXPECT_FLOAT_EQ(persons[0].score, 1.f);
    // An engine without init must give an empty list rather than fail.
    kx2::Kx2Engine cold;
    EXPECT_TRUE(cold.detect_persons(f.data(), f.w, f.h, 0.4f).empty());
}

TEST_F(EngineRun, FaceDetectorGrowsFacesToHeads) {
    const auto faces = e->detect_faces_scrfd(f.data(), f.w, f.h, 0.5f);
    ASSERT_EQ(faces.size(), 2u);
    // The raw face is grown by 0.15 of its width on both sides, 0.52 of its height at the top and
    // 0.3 at the bottom. For 120 pixels that is 18, 62.4 and 36; for person B's 100 pixels it is
    // 15, 52 and 30.
    expect_box(faces[0], 200 - 18, 150 - 62.4f, 320 + 18, 270 + 36, 0.01f);
    expect_box(faces[1], 900 - 15, 180 - 52, 1000 + 15, 280 + 30, 0.01f);
    EXPECT_EQ(faces[0].has_kpts, 1);
    // Key points are measured from the painted face and not from the grown box: x is 200 + 36 =
    // 236 and, in the next check, y is 150 + 96 = 246.
    EXPECT_NEAR(faces[0].kpt_x[0], 200 + 0.3f * 120, 0.01f);
    EXPECT_NEAR(faces[0].kpt_y[3], 150 + 0.8f * 120, 0.01f);
}

TEST_F(EngineRun, HeadDetectorFindsBothFaces) {
    const auto heads = e->detect_heads_redazadadu(f.data(), f.w, f.h, 0.5f);
    ASSERT_EQ(heads.size(), 2u);
    const float tol = 4.f;  // one 384-tensor pixel is 3.3 x 1.9 frame pixels
    expect_box(heads[0], 200, 150, 320, 270, tol);
    expect_box(heads[1], 900, 180, 1000, 280, tol);
    // The score is the sigmoid of a logit of 5, about 0.9933.
    EXPECT_NEAR(heads[0].score, 1.f / (1.f + std::exp(-5.f)), 1e-5);
}

TEST_F(EngineRun, MalformedHeadDetectorOutputsAreRefused) {
    LogListener log;
    // One row per network: how many heads must be found, and the log line to expect, or null where
    // no message is checked.
    struct Case {
        const char* file;
        size_t found;
        const char* message;
    };
    const Case cases[] = {
        {"rfdetr_299.onnx", 0, "Kx2Engine: RedaZadadu output shape mismatch (dets 1196, labels 598)"},
        {"rfdetr_one_output.onnx", 0, "Kx2Engine: RedaZadadu graph has unexpected output count 1 (expected 2)"},
        {"rfdetr_three_outputs.onnx", 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        kx2::Kx2Engine x;
        // Loading succeeds even for these networks. The outputs are judged when the detector runs,
        // so the refusal shows as an empty result and a log line.
        ASSERT_TRUE(x.init_redazadadu(bad_net(c.file), false));
        // Cleared after init, so that a match below can only come from the detection itself.
        log.clear();
        EXPECT_EQ(x.detect_heads_redazadadu(f.data(), f.w, f.h, 0.5f).size(), c.found);
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << log.texts().size();
        }
    }
}

// Each engine here loads a network that passes init and must then be refused at run time. Separate
// engines keep these networks out of the shared one.
TEST_F(EngineRun, ShortOutputsOfOtherNetworksAreRefused) {
    LogListener log;
    kx2::Kx2Engine x;
    ASSERT_TRUE(x.init_scrfd(bad_net("scrfd_short_kps.onnx"), false));
    EXPECT_TRUE(x.detect_faces_scrfd(f.data(), f.w, f.h, 0.5f).empty());
    EXPECT_TRUE(log.has("Kx2Engine: SCRFD output 8 holds 3200 values (expected 8000)"));

    kx2::Kx2Engine y;
    ASSERT_TRUE(y.init_a1_sapiens2(bad_net("a1_short_seg.onnx"), false));
    kx2::HeadBox hb{200, 150, 320, 270, 1, 0};
    const kx2::HeadCrop crop = kx2::compute_head_crop(hb, f.w, f.h, 1.f);
    kx2::DensePrediction p;
    log.clear();
    EXPECT_FALSE(y.run_a1_sapiens2(f.data(), f.w, f.h, crop, p, nullptr, nullptr, nullptr, nullptr, nullptr));
    // The expected count is 6 planes of 518 x 518 = 268324 values, 1609944 in all. The network
    // gives 804972, which is only 3 planes.
    EXPECT_TRUE(log.has("'seg' holds 804972 values (expected 1609944)"));

    kx2::Kx2Engine z;
    ASSERT_TRUE(z.init_a1_sapiens2(bad_net("a1_three_outputs.onnx"), false));
    EXPECT_FALSE(z.run_a1_sapiens2(f.data(), f.w, f.h, crop, p, nullptr, nullptr, nullptr, nullptr, nullptr));

    kx2::Kx2Engine d;
    ASSERT_TRUE(d.init_da3depth(bad_net("da3_short.onnx"), false));
    std::vector<uint8_t> img(518u * 518u * 3u, 100);
    std::vector<float> depth;
    EXPECT_FALSE(d.run_da3depth(img, depth));
    // The vector holds 250000 values instead of 268324 although the call returned false. Callers
    // must therefore go by the return value and not by whether depth is empty.
    EXPECT_EQ(depth.size(), 250000u);  // still handed over

    kx2::Kx2Engine r;
    ASSERT_TRUE(r.init(bad_net("rtmdet_label_1.onnx"), net("pose_0.4b_fp32_768x576_ts.onnx"), false));
    // The threshold is 0.2, half of what the other person tests use, and still nobody may be
    // reported.
    EXPECT_TRUE(r.detect_persons(f.data(), f.w, f.h, 0.2f).empty());
}

TEST_F(EngineRun, PoseNetworkHeadBoxFromFaceKeyPoints) {
    kx2::HeadBox hb;
    // The index 3 is arbitrary. It must come back unchanged in the head box, which ties the head
    // to its person.
    ASSERT_TRUE(e->run_sapiens_head(f.data(), f.w, f.h, person_a(), 3, hb));
    EXPECT_EQ(hb.person_index, 3);
    // Key points land on the face's corners within about two 4-pixel heatmap
    // cells (0.68 frame pixels per input pixel); the growth of the top edge
    // by 0.8 of the height doubles that slack there.
    const float dx = 120.f, dy = 120.f, tol = 16.f;
    // With a face of 120 pixels the four expected edges are about 194.1, 54.4, 326.4 and 283.1.
    EXPECT_NEAR(hb.x0, 200 - 0.049f * dx, tol);
    EXPECT_NEAR(hb.y0, 150 - 0.7968f * dy, tol);
    EXPECT_NEAR(hb.x1, 320 + 0.053f * dx, tol);
    EXPECT_NEAR(hb.y1, 270 + 0.109f * dy, tol);
    EXPECT_NEAR(hb.score, 1.f, 1e-6);  // all 202 face points count
}

TEST_F(EngineRun, IdentityEmbeddingsTellTheFacesApart) {
    const auto faces = e->detect_faces_scrfd(f.data(), f.w, f.h, 0.5f);
    ASSERT_EQ(faces.size(), 2u);
    std::vector<float> a, b, a2;
    ASSERT_TRUE(e->embed_face_aligned(f.data(), f.w, f.h, faces[0], a));
    ASSERT_TRUE(e->embed_face_aligned(f.data(), f.w, f.h, faces[1], b));
    ASSERT_EQ(a.size(), 512u);
    double n = 0, ab = 0;
    // The comma keeps both sums in the loop body: n is the squared length of a, and ab is the dot
    // product of the two faces.
    for (size_t i = 0; i < a.size(); ++i) n += a[i] * a[i], ab += a[i] * b[i];
    // Embeddings come back with unit length, so a plain dot product of two of them is their cosine
    // similarity.
    EXPECT_NEAR(n, 1.0, 1e-5);
    EXPECT_LT(ab, 0.0);
    kx2::PersonBox nokp = faces[0];
    // The coordinates stay in the copy and only the flag is cleared. The alignment must obey the
    // flag and refuse.
    nokp.has_kpts = 0;
    EXPECT_FALSE(e->embed_face_aligned(f.data(), f.w, f.h, nokp, a2));
    // Head-box embedding: same identity, same sign.
    kx2::HeadBox hb{200, 150, 320, 270, 1, 0};
    ASSERT_TRUE(e->embed_head_box(f.data(), f.w, f.h, hb, a2));
    // Only the sign of the first component is compared, since a head-box crop frames the face
    // differently from an aligned one and the values need not agree.
    EXPECT_GT(a2[0] * a[0], 0.f);
    // This box lies wholly beyond the 1280 x 720 frame, so there are no pixels to embed and the
    // call must fail.
    kx2::HeadBox outside{5000, 5000, 5100, 5100, 1, 0};
    EXPECT_FALSE(e->embed_head_box(f.data(), f.w, f.h, outside, a2));
}

TEST_F(EngineRun, ReidReferencePrefersTheAlignedFace) {
    std::vector<float> ref;
    // Besides filling ref, the call records in reid_ref_kind how the reference was made. Kind 0 is
    // the aligned face, and later embeddings have to be made the same way to be comparable.
    ASSERT_TRUE(e->embed_person_for_reid_reference(f.data(), f.w, f.h, person_a(), ref));
    EXPECT_EQ(e->reid_ref_kind.load(), 0);
    std::vector<float> again;
    ASSERT_TRUE(e->embed_person_aligned(f.data(), f.w, f.h, person_a(), again, &ref));
    double dot = 0;
    for (size_t i = 0; i < ref.size(); ++i) dot += ref[i] * again[i];
    // Both vectors have unit length, so the sum is a cosine. The same person in the same frame
    // must come out close to 1.
    EXPECT_GT(dot, 0.99);
    // The head-box kind ignores the face detector.
    e->reid_ref_kind = 1;
    ASSERT_TRUE(e->embed_person_aligned(f.data(), f.w, f.h, person_a(), again, nullptr));
    e->reid_ref_kind = 0;
}

TEST_F(EngineRun, LiteHeadFinderRefinesPersonsWithTheirFaces) {
    const kx2::LiteFrameResult r =
        e->process_frame_lite(f.data(), f.w, f.h, 1.f, nullptr, false, false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(r.heads.size(), 2u);
    // Person A's face lies inside its box; person B's pale face sits above
    // its red body, so the pose network's key points give that head.
    EXPECT_EQ(r.sources, (std::vector<int32_t>{1, 2}));
    // The face detector sees the person crop at another scale: a few pixels of slack.
    EXPECT_NEAR(r.heads[0].x0, 182.f, 8.f);
    EXPECT_NEAR(r.heads[0].y1, 306.f, 8.f);
    // The index refers to the order of the detected persons, tallest first, so person B is 1.
    EXPECT_EQ(r.heads[1].person_index, 1);
    EXPECT_EQ(r.crops[0].image_width, 1280);

    // The subject starts 5 pixels off the detection, at 145, so that the write-back to 140 can be
    // seen.
    kx2::PersonBox subject = person_a();
    subject.x0 += 5;
    const kx2::LiteFrameResult one =
        e->process_frame_lite(f.data(), f.w, f.h, 1.f, &subject, true, false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(one.heads.size(), 1u);
    // The first flag is true in this call, and the box is then reported with source 3 even though
    // detector_backend is 0.
    EXPECT_EQ(one.sources[0], 3);
    EXPECT_FLOAT_EQ(subject.x0, 140.f);  // the matched detection is written back

    // A head box handed in by the caller skips detection, so the frame pointer may be null here.
    // The result has source 5 and keeps the caller's person index of 9.
    kx2::HeadBox given{1, 2, 30, 40, 0.5f, 9};
    const kx2::LiteFrameResult g =
        e->process_frame_lite(nullptr, f.w, f.h, 1.f, nullptr, false, false, &given, nullptr, nullptr, nullptr);
    ASSERT_EQ(g.sources, (std::vector<int32_t>{5}));
    EXPECT_EQ(g.heads[0].person_index, 9);
    kx2::Kx2Engine cold;
    // A given head box does not get round the readiness check: an engine without init returns no
    // heads.
    EXPECT_TRUE(cold.process_frame_lite(f.data(), f.w, f.h, 1.f, nullptr, false, false, &given, nullptr,
                                        nullptr, nullptr).heads.empty());
}

// Calls the head finder directly to reach its rejections: a reference of another identity, a
// previous box of another size, and a person box too thin for a crop.
TEST_F(EngineRun, LiteHeadFinderChecksIdentity) {
    const auto faces = e->detect_faces_scrfd(f.data(), f.w, f.h, 0.5f);
    std::vector<float> pale;
    ASSERT_TRUE(e->embed_face_aligned(f.data(), f.w, f.h, faces[1], pale));
    kx2::HeadBox hb;
    int32_t source = -1;
    float sim = 0;
    // Person A's face does not match the pale reference: no head box.
    EXPECT_FALSE(e->headbox_scrfd_or_sapiens2(f.data(), f.w, f.h, person_a(), 0, 0.5f, hb, &source, &pale,
                                              nullptr, &sim));
    EXPECT_LT(sim, 0.25f);
    EXPECT_GT(sim, -2.f);
    // A previous head box of another size rejects every face.
    kx2::HeadBox prev{200, 150, 400, 270, 1, 0};
    EXPECT_FALSE(e->headbox_scrfd_or_sapiens2(f.data(), f.w, f.h, person_a(), 0, 0.5f, hb, &source, nullptr,
                                              &prev, &sim));
    // No reference was passed, so there is nothing to compare and sim must be set to -1 instead of
    // keeping the value of the call before.
    EXPECT_EQ(sim, -1.f);
    // A person box narrower than two pixels goes to the pose network.
    kx2::PersonBox thin = person_a();
    thin.x1 = thin.x0 + 1;
    // The return value is left unchecked on purpose. What matters is that the face detector,
    // source 1, is not named as the origin.
    e->headbox_scrfd_or_sapiens2(f.data(), f.w, f.h, thin, 0, 0.5f, hb, &source, nullptr, nullptr, &sim);
    EXPECT_NE(source, 1);
}

TEST_F(EngineRun, HeadDetectorBackendTakesBoxesDirectly) {
    e->detector_backend = 2;
    const kx2::LiteFrameResult r =
        e->process_frame_lite(f.data(), f.w, f.h, 1.f, nullptr, false, false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(r.heads.size(), 2u);
    // Both heads carry source 3, person B's too, which under the person backend came from the pose
    // network as source 2.
    EXPECT_EQ(r.sources, (std::vector<int32_t>{3, 3}));
    // The last argument chooses between picking heads and picking persons. The second call below
    // asks for persons, after the backend is back at 0.
    const auto pick = e->detect_for_pick(f.data(), f.w, f.h, true);
    EXPECT_EQ(pick.size(), 2u);
    e->detector_backend = 0;
    const auto persons = e->detect_for_pick(f.data(), f.w, f.h, false);
    ASSERT_EQ(persons.size(), 2u);
    // Persons offered for picking also say whether a head was found for them.
    EXPECT_TRUE(persons[0].has_head);
}

TEST_F(EngineRun, DenseHeadNetworkFollowsTheCropColours) {
    std::vector<std::vector<uint8_t>> images;
    kx2::PersonBox subject = person_a();
    // The subject limits the run to one head, and images receives the crop that went into the
    // network, which the checks below use as their reference.
    const kx2::Kx2EngineResult r =
        e->process_frame_a1_sapiens2(f.data(), f.w, f.h, 1.f, &subject, &images, false);
    ASSERT_EQ(r.heads.size(), 1u);
    ASSERT_EQ(images.size(), 1u);
    const kx2::DensePrediction& p = r.predictions[0];
    ASSERT_EQ(p.map_width, 518);
    // 268324 is 518 x 518. The maps are stored plane by plane, so channel c of pixel px is at c *
    // 268324 + px, while the crop image is interleaved at 3 * px + c.
    ASSERT_EQ(p.canonical.size(), 3u * 268324u);
    ASSERT_EQ(p.normal.size(), 3u * 268324u);
    ASSERT_EQ(p.seg.size(), 6u * 268324u);
    ASSERT_EQ(p.occseg.size(), 8u * 268324u);
    ASSERT_EQ(p.in_frame.size(), 268324u);
    const std::vector<uint8_t>& img = images[0];
    // Three sample pixels: the top left corner, the centre, and row 100, column 400.
    for (size_t px : {size_t(0), size_t(259 * 518 + 259), size_t(100 * 518 + 400)}) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(p.canonical[c * 268324 + px], img[3 * px + c] / 255.f * 2.f - 1.f, 1e-5);
        const float r8 = img[3 * px] / 255.f, g8 = img[3 * px + 1] / 255.f;
        // The mask is set where the mean of red and green exceeds 0.6. Yellow gives 1.0 and is
        // inside, pure red gives 0.5 and is outside.
        EXPECT_EQ(p.mask[px], (r8 + g8) * 0.5f - 0.6f > 0.f ? 1.f : 0.f);
        EXPECT_EQ(p.normal[2 * 268324 + px], 1.f);
        const float raw = r8 * 40.f - 20.f;
        // Confidence is the inverse of softplus(raw) + 0.001, so it falls as red rises: full red
        // gives raw 20 and about 0.05, no red gives raw -20 and almost 1000.
        EXPECT_NEAR(p.confidence[px], 1.f / (std::log1p(std::exp(raw)) + 0.001f), 1e-3);
    }
    EXPECT_FLOAT_EQ(p.crop_cx, r.crops[0].cx);
    // The scale is frame pixels per crop pixel, taken from the crop's height.
    EXPECT_NEAR(p.crop_scale, r.crops[0].height / 518.f, 1e-6);
}

TEST_F(EngineRun, Sam2IsolationBlacksOutEverythingButTheSubject) {
    std::vector<uint8_t> img(518u * 518u * 3u, 150);
    kx2::HeadCrop crop;
    // The crop covers 518 x 518 frame pixels, so frame and image coordinates are the same and the
    // boxes below can be read as image pixels.
    crop.x0 = 0;
    crop.y0 = 0;
    crop.x1 = 518;
    crop.y1 = 518;
    std::vector<std::pair<float, float>> pos, neg;
    // The subject's box comes first, then the list of other people's boxes. The image is changed
    // in place, and 16 points are returned for each side.
    ASSERT_TRUE(e->run_sam2_isolate(img, 518, crop, {100, 100, 300, 300}, {{250, 250, 450, 450}}, &pos, &neg));
    EXPECT_EQ(pos.size(), 16u);
    EXPECT_EQ(neg.size(), 16u);
    auto at = [&](int r, int c) { return img[(static_cast<size_t>(r) * 518 + c) * 3]; };
    // Rows come first in at(). The first two samples lie inside the subject's box, the second only
    // 5 pixels from its corner.
    EXPECT_EQ(at(200, 200), 150);
    EXPECT_EQ(at(105, 105), 150);
    EXPECT_EQ(at(50, 50), 0);
    EXPECT_EQ(at(400, 400), 0);
    // Column 310 is 10 pixels right of the subject's edge and row 200 is above the other box, so
    // pixels that belong to nobody are blacked out too.
    EXPECT_EQ(at(200, 310), 0);
    // The dense run isolates when the gate is on and two boxes overlap.
    e->sam2_gate_on = true;
    std::vector<kx2::PersonBox> boxes(2);
    // The two boxes share a region 30 wide and 80 high, x 300 to 330 and y 200 to 280.
    boxes[0].x0 = 190, boxes[0].y0 = 140, boxes[0].x1 = 330, boxes[0].y1 = 280;
    boxes[1].x0 = 300, boxes[1].y0 = 200, boxes[1].x1 = 420, boxes[1].y1 = 320;
    EXPECT_TRUE(e->sam2_gate_needed(boxes, boxes[0]));
    kx2::HeadBox hb{200, 150, 320, 270, 1, 0};
    const kx2::HeadCrop c2 = kx2::compute_head_crop(hb, f.w, f.h, 1.f);
    kx2::DensePrediction p;
    std::vector<uint8_t> matted;
    ASSERT_TRUE(e->run_a1_sapiens2(f.data(), f.w, f.h, c2, p, &matted, &hb, &pos, &neg, &boxes));
    EXPECT_EQ(pos.size(), 16u);
    EXPECT_FALSE(neg.empty());
    EXPECT_EQ(matted[0], 0);  // the crop's corner lies outside the subject
    // Disjoint boxes: no isolation.
    boxes[1].x0 = 600, boxes[1].x1 = 700;
    EXPECT_FALSE(e->sam2_gate_needed(boxes, boxes[0]));
    kx2::PersonBox dup = boxes[0];
    // Shifted by half a pixel out of 140, the copy overlaps its original by more than 99 percent.
    // Such a box counts as the subject detected twice and not as a neighbour to isolate from.
    dup.x0 += 0.5f;
    EXPECT_FALSE(e->sam2_gate_needed({boxes[0], dup}, boxes[0]));
    ASSERT_TRUE(e->run_a1_sapiens2(f.data(), f.w, f.h, c2, p, &matted, &hb, &pos, &neg, &boxes));
    // The point lists still held the values of the run before, so a run without isolation has to
    // empty them.
    EXPECT_TRUE(pos.empty());
    EXPECT_NE(matted[0], 0);
    e->sam2_gate_on = false;
}

TEST_F(EngineRun, AuxiliaryNetworks) {
    // Depth = 1 + red of the crop.
    std::vector<uint8_t> crop(518u * 518u * 3u, 51);
    std::vector<float> depth;
    ASSERT_TRUE(e->run_da3depth(crop, depth));
    ASSERT_EQ(depth.size(), 268324u);
    // The crop's bytes are 51, and 51 / 255 = 0.2.
    EXPECT_NEAR(depth[1000], 1.2f, 1e-6);
    // Pin heatmap: 24 pins shifted by half the mean red minus one half.
    std::vector<float> coords, sig, vis;
    int32_t k = 0;
    ASSERT_TRUE(e->run_pin_heatmap(crop, coords, sig, vis, k));
    EXPECT_EQ(k, 24);
    EXPECT_EQ(vis.size(), 24u);
    // With a mean red of 0.2 the shift is 0.5 * -0.3 = -0.15, which moves the first coordinate
    // from -0.8 to -0.95.
    EXPECT_NEAR(coords[0], -0.8f + 0.5f * (0.2f - 0.5f), 1e-4);
    kx2::Kx2Engine nv;
    ASSERT_TRUE(nv.init_pin_heatmap(bad_net("pin_no_visibility.onnx"), false));
    ASSERT_TRUE(nv.run_pin_heatmap(crop, coords, sig, vis, k));
    // The vector held 24 values from the shared engine's run. A network without visibility must
    // clear it and still succeed.
    EXPECT_TRUE(vis.empty());
    // Point map of a uniform frame: the normalised colour everywhere.
    Frame u(320, 200, {200, 150, 100});
    std::vector<float> pts;
    ASSERT_TRUE(e->run_pointmap(u.data(), u.w, u.h, pts));
    ASSERT_EQ(pts.size(), 320u * 200u * 3u);
    // The frame is stored as blue, green, red, but the first value of a point comes from red (100)
    // and the last from blue (200). Swapped channels would fail both checks.
    EXPECT_NEAR(pts[0], (100 / 255.f - 0.485f) / 0.229f, 1e-4);
    EXPECT_NEAR(pts[pts.size() - 1], (200 / 255.f - 0.406f) / 0.225f, 1e-4);
    // Lip segmentation: red byte 45 is class 5.
    Frame lips(200, 100, {0, 0, 45});
    std::vector<uint8_t> labels;
    const int32_t rect[4] = {10, 10, 60, 40};
    ASSERT_TRUE(e->run_lip_seg(lips.data(), lips.w, lips.h, rect, labels));
    // Labels cover only the rectangle, given as left, top, right, bottom: 50 columns by 30 rows.
    ASSERT_EQ(labels.size(), 50u * 30u);
    EXPECT_EQ(labels[0], 5);
    EXPECT_EQ(labels.back(), 5);
}

TEST_F(EngineRun, BodyKeyPointsOnTheBodyEdges) {
    const float body[4] = {140, 270, 380, 570};
    std::vector<float> kp, sc;
    ASSERT_TRUE(e->run_rtmpose_body(f.data(), f.w, f.h, body, kp, sc));
    // 17 points as x, y pairs, so kp[0] and kp[1] are point 0 and kp[2] is the x of point 1.
    ASSERT_EQ(kp.size(), 34u);
    // Even points take the left / top edges, odd the right, per the stand-in's ramps.
    const float step = 1.25f * 300.f / 384.f;
    EXPECT_NEAR(kp[0], 140.f, 2 * step);
    EXPECT_NEAR(kp[2], 380.f, 2 * step);
    EXPECT_NEAR(kp[1], 270.f, 2 * step);
    EXPECT_GT(sc[0], 0.5f);
    kx2::Kx2Engine sw;
    ASSERT_TRUE(sw.init_rtmpose_body(bad_net("rtmpose_swapped.onnx"), false));
    std::vector<float> kp2, sc2;
    ASSERT_TRUE(sw.run_rtmpose_body(f.data(), f.w, f.h, body, kp2, sc2));
    // Compared for exact equality: this network must decode to the very same key points as the
    // regular one.
    EXPECT_EQ(kp, kp2);
}

TEST_F(EngineRun, SapiensHeatmapsFromTheLandmarkTensor) {
    kx2::HeadBox hb{200, 150, 320, 270, 1, 0};
    const kx2::HeadCrop crop = kx2::compute_head_crop(hb, f.w, f.h, 1.f);
    std::vector<uint8_t> img;
    kx2::extract_head_crop_rgb518(f.data(), f.w, f.h, crop, img, 518, nullptr);
    std::vector<float> t;
    double ox = 0, oy = 0, s = 1;
    std::string err;
    // Places the square crop in a 576 x 768 tensor and returns the offset and scale used. They are
    // needed below to bring key points back to crop pixels.
    ASSERT_TRUE(kx2::sapiens_lm_frame_518(img.data(), 518, 576, 768, t, ox, oy, s, err)) << err;
    std::vector<float> hm;
    int32_t k = 0, mh = 0, mw = 0;
    ASSERT_TRUE(e->run_sapiens_heatmap(t.data(), 768, 576, hm, k, mh, mw));
    EXPECT_EQ(k, 308);
    // The heatmaps have a quarter of the input's size: 768 / 4 = 192 rows and 576 / 4 = 144
    // columns.
    EXPECT_EQ(mh, 192);
    EXPECT_EQ(mw, 144);
    std::vector<double> pts, conf;
    kx2::sapiens_lm_decode(hm.data(), k, mh, mw, 576, 768, pts, conf);
    // Key point 3 (right, bottom) lies at the face's lower right corner in crop pixels.
    const double fx = (320 - crop.x0) * 518.0 / (crop.x1 - crop.x0);
    EXPECT_NEAR((pts[2 * 3] - ox) / s, fx, 12.0);
    EXPECT_FALSE(e->run_sapiens_heatmap(nullptr, 768, 576, hm, k, mh, mw));
}

TEST_F(EngineRun, HeadDetectorMatchesTheSubjectOrRescues) {
    e->detector_backend = 2;
    // The subject's body box holds all of face A: taken directly.
    kx2::PersonBox subject = person_a();
    kx2::LiteFrameResult r =
        e->process_frame_lite(f.data(), f.w, f.h, 1.f, &subject, false, false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(r.heads.size(), 1u);
    EXPECT_EQ(r.sources[0], 3);
    // With this backend the subject's box is replaced by the matched head, so its left edge moves
    // from the body's 140 to the face's 200.
    EXPECT_NEAR(subject.x0, 200.f, 4.f);
    // A subject box no head overlaps: the person detector's rescue finds nobody there either.
    kx2::PersonBox nowhere;
    // Lies between the two persons and below their feet at 570 and 580, so neither a head nor a
    // body touches it.
    nowhere.x0 = 500, nowhere.y0 = 600, nowhere.x1 = 600, nowhere.y1 = 700;
    r = e->process_frame_lite(f.data(), f.w, f.h, 1.f, &nowhere, false, false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(r.heads.empty());
    e->detector_backend = 0;
}

TEST_F(EngineRun, HeadDetectorSelectedButNotLoadedUsesThePersons) {
    kx2::Kx2Engine x;
    ASSERT_TRUE(x.init(net("rtmdet_m.onnx"), net("pose_0.4b_fp32_768x576_ts.onnx"), false));
    // Set on a local engine, so the shared one keeps its own backend.
    x.detector_backend = 2;
    const kx2::LiteFrameResult r =
        x.process_frame_lite(f.data(), f.w, f.h, 1.f, nullptr, false, false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(r.heads.size(), 2u);
    EXPECT_EQ(r.sources, (std::vector<int32_t>{2, 2}));  // no face detector: key points
    // Only the frame run falls back to persons. Picking heads without a head detector gives an
    // empty list.
    EXPECT_TRUE(x.detect_for_pick(f.data(), f.w, f.h, true).empty());
    EXPECT_EQ(x.detect_for_pick(f.data(), f.w, f.h, false).size(), 2u);
}

TEST_F(EngineRun, HiddenFaceFallsBackToAHeadBoxReference) {
    // An orange face: too little green for the face detector, enough for the
    // pose network's head key points.
    Frame g(1280, 720);
    g.person(200, 150, 120, 300, {0, 200, 255});
    ASSERT_TRUE(e->detect_faces_scrfd(g.data(), g.w, g.h, 0.5f).empty());
    std::vector<float> ref;
    ASSERT_TRUE(e->embed_person_for_reid_reference(g.data(), g.w, g.h, person_a(), ref));
    // Kind 1 records that the reference came from a head box, so later embeddings are made from
    // head boxes too.
    EXPECT_EQ(e->reid_ref_kind.load(), 1);
    EXPECT_EQ(ref.size(), 512u);
    // Nobody at all: no reference, and the kind returns to 0.
    Frame empty(640, 360);
    // The frame is plain grey and only 360 rows high, so person A's box also reaches past its
    // bottom edge.
    EXPECT_FALSE(e->embed_person_for_reid_reference(empty.data(), empty.w, empty.h, person_a(), ref));
    EXPECT_EQ(e->reid_ref_kind.load(), 0);
    e->reid_ref_kind = 0;
}

// The synthetic head clip's dense network trusts a pixel only when its colour
// is a head colour the frame really holds: the crop's resampling mixes the
// head with its yellow outline, and no mixed pixel may be trusted. Crops
// scaled up and down, head colours with low and high channels.
TEST(ClipDecodingNetwork, DistrustsTheResampledOutline) {
    // This test does not use the fixture, so it has to do its own runtime check and library
    // override.
    if (!kx2test::have_runtime()) GTEST_SKIP() << "no ONNX Runtime configured";
    hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
    kx2::Kx2Engine en;
    ASSERT_TRUE(en.init_a1_sapiens2(net("clip_decoding/a1_sapiens2_segaug_full_518_ts.onnx"), false));
    const kx2test::Bgr yellow{0, 255, 255}, dark{3, 60, 60};
    struct Case {
        int32_t side;
        kx2test::Bgr head;
    };
    for (const Case& c : {Case{201, {200, 40, 30}}, Case{201, {30, 200, 220}}, Case{413, {120, 90, 60}}}) {
        Frame f(1280, 720, dark);
        const int32_t x0 = 401, y0 = 157;
        // The yellow square goes first and the head is painted over it, which leaves an outline 2
        // pixels wide. In the other order the head would be hidden.
        f.rect(x0 - 2, y0 - 2, x0 + c.side + 2, y0 + c.side + 2, yellow);
        f.rect(x0, y0, x0 + c.side, y0 + c.side, c.head);
        kx2::HeadBox hb{float(x0), float(y0), float(x0 + c.side), float(y0 + c.side), 1.f, 0};
        const kx2::HeadCrop crop = kx2::compute_head_crop(hb, f.w, f.h, 1.f);
        kx2::DensePrediction p;
        std::vector<uint8_t> img;
        ASSERT_TRUE(en.run_a1_sapiens2(f.data(), f.w, f.h, crop, p, &img, nullptr, nullptr, nullptr, nullptr));
        ASSERT_EQ(img.size(), 3u * 268324u);
        size_t trusted = 0, mixed = 0;
        for (size_t px = 0; px < 268324u; ++px) {
            // Written as a negated comparison so that a NaN confidence also counts as not trusted.
            if (!(p.confidence[px] > 1.f)) continue;
            ++trusted;
            const int dr = std::abs(int(img[3 * px]) - c.head.r), dg = std::abs(int(img[3 * px + 1]) - c.head.g),
                      db = std::abs(int(img[3 * px + 2]) - c.head.b);
            // One step of difference per channel is put down to rounding. Anything more means that
            // another colour was blended in.
            if (std::max(dr, std::max(dg, db)) > 1) ++mixed;
        }
        // Keeps the next check from passing emptily: a network that trusts no pixel at all would
        // have no mixed ones either.
        EXPECT_GT(trusted, 10000u) << c.side;
        EXPECT_EQ(mixed, 0u) << c.side;
    }
}
