// Person, head and face detection runs of the engine.
#include <algorithm>
#include <string>

#include "inference/detector_prep.h"
#include "inference/engine.h"
#include "inference/engine_boxes.h"
#include "inference/face_align.h"
#include "src/watchdog.h"

namespace kx2 {

namespace {

// Turns one frame into person, head or face boxes. The network runs share one path: check
// readiness and the frame, preprocess into a float tensor, run the session, check the outputs'
// count and sizes, and only then pass bare pointers to the postprocess step together with the
// geometry needed to get back to frame coordinates. A failed step gives an empty list or false, so
// a caller cannot tell it from a frame with nothing in it. detect_for_pick chooses between the
// runs, and detect_faces_in_rect repeats the face run on a cut-out region.
bool frame_ok(const uint8_t* frame, int32_t width, int32_t height) {
    return frame != nullptr && width > 0 && height > 0;
}

// The fallback covers only a missing dimension. A dimension that is present comes back as it is,
// even when zero or negative, so the caller has to check its range.
int64_t dim_or(const std::vector<int64_t>& shape, size_t i, int64_t fallback) {
    return shape.size() > i ? shape[i] : fallback;
}

// Ties the watchdog mark to a scope, so that each early return of the holding function clears the
// stage too.
struct WatchdogStage {
    explicit WatchdogStage(const char* stage) { watchdog_mark(stage); }
    ~WatchdogStage() { watchdog_clear(); }
};

}  // namespace

// Drops a box that encloses two or more others, as one drawn around a whole group does, and keeps
// a box with one or none inside. The edge tests are inclusive, so two identical boxes each count
// the other once and both stay.
std::vector<PickCandidate> pick_candidates_from_boxes(const std::vector<PersonBox>& boxes) {
    std::vector<PickCandidate> out;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const PersonBox& a = boxes[i];
        int inside = 0;
        for (size_t k = 0; k < boxes.size(); ++k) {
            if (k == i) continue;
            const PersonBox& b = boxes[k];
            if (b.x0 >= a.x0 && b.y0 >= a.y0 && b.x1 <= a.x1 && b.y1 <= a.y1) ++inside;
        }
        if (inside <= 1) {
            // Only the person box is filled; the head fields keep their defaults, also when the
            // box passed in is itself a head or a face.
            PickCandidate c;
            c.person = a;
            out.push_back(c);
        }
    }
    return out;
}

std::vector<PersonBox> Kx2Engine::run_rtmdet(const uint8_t* frame, int32_t width, int32_t height,
                                             float score_threshold, float containment_threshold) {
    if (!pipeline_ready.load() || !frame_ok(frame, width, height)) return {};
    std::vector<float> tensor;
    float scale = 0.f, pad_x = 0.f, pad_y = 0.f;
    rtmdet_preprocess(frame, width, height, tensor, scale, pad_x, pad_y);
    std::vector<hostweave::OnnxSession::OnnxOutput> out;
    if (!rtmdet.run_multi(tensor.data(), {1, 3, 640, 640}, out)) {
        engine_log(2, "Kx2Engine: RTMDet inference failed");
        return {};
    }
    if (out.size() < 2) return {};
    // The count is the second dimension: {1, 100, 5} gives 100. A shape with fewer than two
    // dimensions gives 0, and a negative dimension is raised to 0 so that the casts to size_t
    // below cannot turn it into a huge number.
    const int64_t n = std::max<int64_t>(0, out[0].shape.size() < 2 ? 0 : out[0].shape[1]);
    // Five floats and one label per detection, so n = 100 needs 500 and 100 values. The
    // postprocess sees only pointers and n, so the sizes have to be settled here.
    if (out[0].data.size() < static_cast<size_t>(n) * 5 || out[1].data.size() < static_cast<size_t>(n)) {
        engine_log(2, "Kx2Engine: RTMDet output shape mismatch (dets " +
                          std::to_string(out[0].data.size()) + ", labels " +
                          std::to_string(out[1].data.size()) + ", detections " +
                          std::to_string(n) + ")");
        return {};
    }
    if (!engine_output_ok("RTMDet", "dets", out[0].data, static_cast<size_t>(n) * 5) ||
        !engine_output_ok("RTMDet", "labels", out[1].data, static_cast<size_t>(n)))
        return {};
    return rtmdet_postprocess(out[0].data.data(), out[1].data.data(), n, scale, pad_x, pad_y,
                              height, width, score_threshold, containment_threshold);
}

// Fixes the containment threshold at 0.75, as process_frame_lite does; detect_for_pick passes 0.9.
std::vector<PersonBox> Kx2Engine::detect_persons(const uint8_t* frame, int32_t width,
                                                 int32_t height, float score_threshold) {
    return run_rtmdet(frame, width, height, score_threshold, 0.75f);
}

std::vector<PersonBox> Kx2Engine::detect_heads_redazadadu(const uint8_t* frame, int32_t width,
                                                          int32_t height, float score_threshold) {
    if (!redazadadu_loaded.load() || !frame_ok(frame, width, height)) return {};
    // Set after the readiness test, so a call that is turned away never marks the stage.
    WatchdogStage stage("redazadadu:detect");
    // The thread's input tensor, written again each frame rather than made
    // afresh (its first touch costs more than the resize that fills it).
    thread_local std::vector<float> tensor;
    // This step hands back no scale or padding; the postprocess gets the frame's width and height
    // instead.
    rfdetr_preprocess(frame, width, height, tensor);
    std::vector<hostweave::OnnxSession::OnnxOutput> out;
    if (!redazadadu.run_multi(tensor.data(), {1, 3, 384, 384}, out)) {
        engine_log(2, "Kx2Engine: RedaZadadu inference failed: " + redazadadu.error_text());
        return {};
    }
    if (out.size() < 2) {
        engine_log(2, "Kx2Engine: RedaZadadu graph has unexpected output count " +
                          std::to_string(out.size()) + " (expected 2)");
        return {};
    }
    // The postprocess is given no count, so both buffers are held to fixed minimum sizes rather
    // than to one read from the shape. Larger outputs pass.
    if (out[0].data.size() < 1200 || out[1].data.size() < 600) {
        engine_log(2, "Kx2Engine: RedaZadadu output shape mismatch (dets " +
                          std::to_string(out[0].data.size()) + ", labels " +
                          std::to_string(out[1].data.size()) + ")");
        return {};
    }
    if (!engine_output_ok("RedaZadadu", "boxes", out[0].data, 1200) ||
        !engine_output_ok("RedaZadadu", "logits", out[1].data, 600))
        return {};
    return rfdetr_postprocess(out[0].data.data(), out[1].data.data(), width, height,
                              score_threshold);
}

std::vector<PersonBox> Kx2Engine::detect_faces_scrfd(const uint8_t* frame, int32_t width,
                                                     int32_t height, float score_threshold) {
    if (!scrfd_loaded.load() || !frame_ok(frame, width, height)) return {};
    std::vector<float> tensor;
    float scale = 0.f;
    scrfd_preprocess(frame, width, height, tensor, scale);
    std::vector<hostweave::OnnxSession::OnnxOutput> out;
    if (!scrfd.run_multi(tensor.data(), {1, 3, 640, 640}, out)) {
        engine_log(2, "Kx2Engine: SCRFD inference failed: " + scrfd.error_text());
        return {};
    }
    if (out.size() < 9) {
        engine_log(2, "Kx2Engine: SCRFD graph has unexpected output count " +
                          std::to_string(out.size()) + " (expected 9)");
        return {};
    }
    // These point into the buffers of out, which must stay alive and unchanged until the
    // postprocess returns.
    const float* scores[3];
    const float* boxes[3];
    const float* kps[3];
    for (int k = 0; k < 3; ++k) {
        const size_t n = static_cast<size_t>(SCRFDConfig::anchors(k));
        // Values needed per level: one score, four box values and ten key point values (x and y of
        // five points) for each anchor.
        const size_t need[3] = {n, 4 * n, 10 * n};
        for (int g = 0; g < 3; ++g) {
            // The nine outputs are grouped by kind first and level second. With g = 1 and k = 2
            // the index is 5, the boxes of the last level, which must hold 4 * n values.
            const std::string name = std::to_string(g * 3 + k);
            if (!engine_output_ok("SCRFD", name.c_str(), out[static_cast<size_t>(g * 3 + k)].data, need[g]))
                return {};
        }
        scores[k] = out[static_cast<size_t>(k)].data.data();
        boxes[k] = out[static_cast<size_t>(3 + k)].data.data();
        kps[k] = out[static_cast<size_t>(6 + k)].data.data();
    }
    return scrfd_postprocess(scores, boxes, kps, scale, score_threshold);
}

// Fails when the network fails, when the output does not fit its shape or when the postprocess
// reports no head. person_index is written before the postprocess, so head may be changed even
// when the result is false.
bool Kx2Engine::run_sapiens_head(const uint8_t* frame, int32_t width, int32_t height,
                                 const PersonBox& person, int32_t person_index, HeadBox& head) {
    if (!frame_ok(frame, width, height)) return false;
    std::vector<float> tensor;
    float x0 = 0.f, y0 = 0.f, sx = 0.f, sy = 0.f;
    // x0, y0, sx and sy are filled here and go unchanged into the postprocess, which needs them to
    // place the head in the frame.
    sapiens_preprocess(frame, width, height, person, 1.25f, tensor, x0, y0, sx, sy);
    std::vector<hostweave::OnnxSession::OnnxOutput> out;
    if (!sapiens.run_multi(tensor.data(), {1, 3, 768, 576}, out) || out.empty()) return false;
    const std::vector<int64_t>& shape = out[0].shape;
    // Dimensions absent from the shape default to 308 maps of 192 x 144, a quarter of the 768 x
    // 576 input on each side.
    const int64_t k = dim_or(shape, 1, 308), h = dim_or(shape, 2, 192), w = dim_or(shape, 3, 144);
    // The range tests come first, so the product is formed only from values up to 100000. At most
    // 10^15, it fits in 64 bits, and the later casts to int32_t lose nothing.
    if (k <= 0 || h <= 0 || w <= 0 || k > 100000 || h > 100000 || w > 100000 ||
        out[0].data.size() < static_cast<size_t>(k * h * w)) {
        engine_log(2, "Kx2Engine: Sapiens output holds " + std::to_string(out[0].data.size()) +
                          " values, fewer than its " + std::to_string(k) + " maps of " +
                          std::to_string(h) + " x " + std::to_string(w));
        return false;
    }
    if (!engine_output_ok("Sapiens", "heatmaps", out[0].data, static_cast<size_t>(k * h * w))) return false;
    head.person_index = person_index;
    return sapiens_postprocess(out[0].data.data(), static_cast<int32_t>(k), static_cast<int32_t>(h),
                               static_cast<int32_t>(w), x0, y0, sx, sy, head);
}

std::vector<PickCandidate> Kx2Engine::detect_for_pick(const uint8_t* frame, int32_t width,
                                                      int32_t height, bool heads_only) {
    std::vector<PickCandidate> out;
    std::vector<PersonBox> boxes;
    // Backend 2 counts only once its model is loaded; until then the choice falls through to the
    // branches below. When it is active it wins whether or not heads_only is set.
    const bool head_detector = detector_backend.load() == 2 && redazadadu_loaded.load();
    if (head_detector) {
        boxes = detect_heads_redazadadu(frame, width, height, 0.5f);
    } else if (heads_only) {
        if (scrfd_loaded.load()) boxes = detect_faces_scrfd(frame, width, height, 0.5f);
    } else {
        // Persons are returned without the enclosing-box filter used for heads and faces, and a
        // person whose head is not found stays in the list with has_head false.
        const std::vector<PersonBox> persons = run_rtmdet(frame, width, height, 0.2f, 0.9f);
        for (size_t i = 0; i < persons.size(); ++i) {
            PickCandidate c;
            c.person = persons[i];
            c.has_head = run_sapiens_head(frame, width, height, persons[i],
                                          static_cast<int32_t>(i), c.head);
            // Clears whatever the failed run left behind, such as person_index.
            if (!c.has_head) c.head = HeadBox{};
            out.push_back(c);
        }
        return out;
    }
    return pick_candidates_from_boxes(boxes);
}

// The rectangle must already lie inside the frame: copy_rect gets no frame height to check it
// against. The callers clip to the frame and require at least two pixels each way.
std::vector<PersonBox> Kx2Engine::detect_faces_in_rect(const uint8_t* frame, int32_t width,
                                                       int32_t height, int32_t x0, int32_t y0,
                                                       int32_t x1, int32_t y1, float threshold) {
    (void)height;
    const std::vector<uint8_t> crop = engine_detail::copy_rect(frame, width, x0, y0, x1, y1);
    std::vector<PersonBox> faces = detect_faces_scrfd(crop.data(), x1 - x0, y1 - y0, threshold);
    for (PersonBox& f : faces) {
        // Results are relative to the crop. A face at x = 10 in a crop that starts at x0 = 200
        // belongs at 210 in the frame.
        f.x0 += x0;
        f.x1 += x0;
        f.y0 += y0;
        f.y1 += y0;
        if (!f.has_kpts) continue;
        for (int m = 0; m < 5; ++m) {
            f.kpt_x[m] += x0;
            f.kpt_y[m] += y0;
        }
    }
    return faces;
}

}  // namespace kx2
