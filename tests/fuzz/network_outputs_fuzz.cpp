// Random tensors as the outputs of every network the engine decodes, checked
// and decoded the way the engine does it, and the boxes, heads and crops the
// decoders return passed on to the steps that turn them into pixels.
//
// Input: byte 0 picks the network, bytes 1-3 the frame width, height and a
// small count; the rest is a stream of little-endian float32 values that
// fills the outputs in order, over and over (zeros when empty).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "inference/aux_prep.h"
#include "inference/detector_prep.h"
#include "inference/face_align.h"
#include "inference/head_crop.h"
#include "inference/network_output_check.h"
#include "inference/sam2_prompts.h"
#include "inference/sapiens_lm.h"
#include "tracking/kadrix_decode.h"

namespace {

using kx2::network_output_error;

// Turns the input into a repeating float stream, a small synthetic frame and a count, then runs
// one of twelve branches. A branch draws its tensors from the stream in a fixed order, and where
// usable refuses one, it ends before decoding it. Boxes from the detectors go on to follow_person
// or follow_head, which crop from the same frame. The order and size of the take calls decide
// which input bytes land in which tensor, so changing them changes what stored inputs exercise.
struct Floats {
    std::vector<float> values;
    size_t next = 0;
    // n values from the stream, continuing where the last call stopped.
    std::vector<float> take(size_t n) {
        // The position wraps at the end: with 3 values and next at 2, take(4) returns values 2, 0,
        // 1, 2 and leaves next at 0.
        std::vector<float> out(n, 0.f);
        // An empty stream has no values[0] to read, so the zeros are returned as they are.
        if (values.empty()) return out;
        for (size_t i = 0; i < n; ++i) {
            out[i] = values[next];
            next = next + 1 == values.size() ? 0 : next + 1;
        }
        return out;
    }
};

// An empty error text means the output is accepted. Callers that pass v.size() as need have a
// matching length by construction, which leaves the content to be judged.
bool usable(const char* network, const char* output, const std::vector<float>& v, size_t need) {
    return network_output_error(network, output, v, need).empty();
}

// The steps after a detector: a body crop and a pose crop of a person box,
// a head crop of a head box. The engine goes on with one subject; the first
// few boxes stand for it here.
constexpr size_t kFollowed = 4;
// Runs the crops one after another on a single box. The tensor is scratch space that the steps
// share, and its content is not looked at.
void follow_person(const kx2::PersonBox& p, const std::vector<uint8_t>& frame, int32_t w, int32_t h) {
    const float box[4] = {p.x0, p.y0, p.x1, p.y1};
    kx2::RtmposeCrop crop;
    std::vector<float> tensor;
    // The crop is used only when rtmpose_crop accepts the box.
    if (kx2::rtmpose_crop(box, crop)) kx2::rtmpose_preprocess(frame.data(), w, h, crop, tensor);
    float x0 = 0.f, y0 = 0.f, sx = 0.f, sy = 0.f;
    kx2::sapiens_preprocess(frame.data(), w, h, p, 1.25f, tensor, x0, y0, sx, sy);
    // The key points are read only when the decoder says it filled them.
    if (p.has_kpts) kx2::arcface_norm_crop_chw(frame.data(), w, h, p.kpt_x, p.kpt_y, 112, tensor);
}

// Takes the box as the decoder gave it; the crop computed from it goes straight to the extraction
// with no check in between.
void follow_head(const kx2::HeadBox& head, const std::vector<uint8_t>& frame, int32_t w, int32_t h) {
    const kx2::HeadCrop crop = kx2::compute_head_crop(head, w, h, 1.f);
    std::vector<uint8_t> image, in_frame;
    kx2::extract_head_crop_rgb518(frame.data(), w, h, crop, image, 64, &in_frame);
}

// Five floats per candidate in dets and one in labels. The caller passes count % 64, so n runs
// from 0 to 63 and includes the case of no candidates.
void rtmdet(Floats& in, int32_t n, const std::vector<uint8_t>& frame, int32_t w, int32_t h) {
    std::vector<float> tensor;
    float scale = 0.f, pad_x = 0.f, pad_y = 0.f;
    // Needed for the scale and padding it returns, which the decoder takes below; the tensor
    // itself is dropped.
    kx2::rtmdet_preprocess(frame.data(), w, h, tensor, scale, pad_x, pad_y);
    const std::vector<float> dets = in.take(static_cast<size_t>(n) * 5), labels = in.take(n);
    if (!usable("RTMDet", "dets", dets, dets.size()) || !usable("RTMDet", "labels", labels, labels.size())) return;
    // The frame size is passed as h, w here, the reverse of the preprocessing call.
    const std::vector<kx2::PersonBox> persons =
        kx2::rtmdet_postprocess(dets.data(), labels.data(), n, scale, pad_x, pad_y, h, w, 0.2f, 0.9f);
    for (size_t i = 0; i < persons.size() && i < kFollowed; ++i) follow_person(persons[i], frame, w, h);
}

// The decoder takes the frame size directly, so unlike in rtmdet no preprocessing has to supply a
// scale first.
void rfdetr(Floats& in, const std::vector<uint8_t>& frame, int32_t w, int32_t h) {
    const std::vector<float> boxes = in.take(1200), logits = in.take(600);
    if (!usable("RedaZadadu", "boxes", boxes, 1200) || !usable("RedaZadadu", "logits", logits, 600)) return;
    const std::vector<kx2::PersonBox> heads = kx2::rfdetr_postprocess(boxes.data(), logits.data(), w, h, 0.5f);
    for (size_t i = 0; i < heads.size() && i < kFollowed; ++i) {
        const kx2::PersonBox& p = heads[i];
        // The decoder returns person boxes while the head crop wants a HeadBox, so the corners and
        // the score are copied over.
        kx2::HeadBox head;
        head.x0 = p.x0, head.y0 = p.y0, head.x1 = p.x1, head.y1 = p.y1, head.score = p.score;
        follow_head(head, frame, w, h);
    }
}

void scrfd(Floats& in, const std::vector<uint8_t>& frame, int32_t w, int32_t h) {
    std::vector<float> tensor;
    float scale = 0.f;
    kx2::scrfd_preprocess(frame.data(), w, h, tensor, scale);
    // Grouped by kind, then by level: scores in 0 to 2, boxes in 3 to 5, key points in 6 to 8.
    // Level 1 key points are at 2 * 3 + 1 = 7. The pointer arrays below point into these vectors,
    // which must stay unchanged until the decoder has run.
    std::vector<float> outs[9];
    const float* scores[3];
    const float* boxes[3];
    const float* kps[3];
    for (int k = 0; k < 3; ++k) {
        const size_t n = static_cast<size_t>(kx2::SCRFDConfig::anchors(k));
        // An anchor has one score, four box values and ten key point values.
        const size_t need[3] = {n, 4 * n, 10 * n};
        for (int g = 0; g < 3; ++g) {
            std::vector<float>& o = outs[g * 3 + k];
            o = in.take(need[g]);
            if (!usable("SCRFD", "output", o, need[g])) return;
        }
        scores[k] = outs[k].data();
        boxes[k] = outs[3 + k].data();
        kps[k] = outs[6 + k].data();
    }
    const std::vector<kx2::PersonBox> faces = kx2::scrfd_postprocess(scores, boxes, kps, scale, 0.5f);
    for (size_t i = 0; i < faces.size() && i < kFollowed; ++i) follow_person(faces[i], frame, w, h);
}

void rtmpose(Floats& in, const std::vector<uint8_t>& frame, int32_t w, int32_t h) {
    const std::vector<float> box = in.take(4);
    kx2::RtmposeCrop crop;
    // The box comes straight from the stream and does not pass through usable, so this result is
    // the only gate before the crop is used.
    if (!kx2::rtmpose_crop(box.data(), crop)) return;
    std::vector<float> tensor;
    kx2::rtmpose_preprocess(frame.data(), w, h, crop, tensor);
    const std::vector<float> sx = in.take(17 * 576), sy = in.take(17 * 768);
    if (!usable("RTMPose body", "simcc_x", sx, sx.size()) || !usable("RTMPose body", "simcc_y", sy, sy.size()))
        return;
    std::vector<float> keypoints, scores;
    kx2::rtmpose_decode(sx.data(), sy.data(), crop, keypoints, scores);
}

void sapiens_head(Floats& in, uint8_t count, const std::vector<uint8_t>& frame, int32_t w, int32_t h) {
    // The product binds before the sum, so k runs from 1 to 301 in steps of 20, and the map sides
    // are at least 1. A count of 37 gives k = 101, mh = 3 and mw = 3, hence 909 heatmap values.
    const int32_t k = 1 + count % 16 * 20, mh = 1 + count % 7, mw = 1 + count % 5;
    const std::vector<float> person = in.take(4);
    kx2::PersonBox p;
    p.x0 = person[0], p.y0 = person[1], p.x1 = person[2], p.y1 = person[3];
    if (!usable("RTMDet", "dets", person, 4)) return;
    std::vector<float> tensor;
    float x0 = 0.f, y0 = 0.f, sx = 0.f, sy = 0.f;
    // Fills x0, y0, sx and sy, which the decoder needs below, so it must come first.
    kx2::sapiens_preprocess(frame.data(), w, h, p, 1.25f, tensor, x0, y0, sx, sy);
    const std::vector<float> maps = in.take(static_cast<size_t>(k) * mh * mw);
    if (!usable("Sapiens", "heatmaps", maps, maps.size())) return;
    kx2::HeadBox head;
    // The head is followed only when the decoder reports that it found one.
    if (kx2::sapiens_postprocess(maps.data(), k, mh, mw, x0, y0, sx, sy, head)) follow_head(head, frame, w, h);
}

void sapiens_landmarks(Floats& in, uint8_t count) {
    // The sides depend on the same count through different moduli, so most maps are not square: a
    // count of 10 gives mh = 2 and mw = 11.
    const int32_t k = 1 + count % 16 * 20, mh = 1 + count % 9, mw = 1 + count % 11;
    const std::vector<float> maps = in.take(static_cast<size_t>(k) * mh * mw);
    if (!usable("Sapiens", "heatmaps", maps, maps.size())) return;
    std::vector<double> keypoints, confidences;
    // The last two sizes are four times the map sides and go width first, while the map itself is
    // given height first.
    kx2::sapiens_lm_decode(maps.data(), k, mh, mw, 4 * mw, 4 * mh, keypoints, confidences);
}

void pointmap(Floats& in, int32_t w, int32_t h) {
    const std::vector<float> points = in.take(kx2::kPointmapTensorFloats), scale = in.take(1);
    // A scale smaller than 1e-6 in magnitude ends the branch like a refused output; larger
    // negative values go on.
    if (!usable("point map", "points", points, points.size()) || !usable("point map", "scale", scale, 1) ||
        std::fabs(scale[0]) < 1e-6f)
        return;
    std::vector<float> out;
    kx2::pointmap_postprocess(points.data(), scale[0], w, h, out);
}

void lip_seg(Floats& in, int32_t w, int32_t h) {
    // The number of logits is fixed; only the frame size passed to the decoder varies.
    const std::vector<float> logits = in.take(kx2::kLipSegLogits);
    if (!usable("lip seg", "logits", logits, logits.size())) return;
    std::vector<uint8_t> labels;
    kx2::lip_seg_postprocess(logits.data(), w, h, labels);
}

void dense(Floats& in, uint8_t count, int32_t w, int32_t h) {
    static const char* const kNames[6] = {"canonical", "conf", "normal", "mask", "seg", "occseg"};
    static const int64_t kPlanes[6] = {3, 1, 3, 1, 6, 8};
    // All six maps share this side, from 1 to 24, and differ only in their plane count. A side of
    // 24 with 8 planes takes 4608 values.
    const int64_t side = 1 + count % 24;
    const std::vector<float> box = in.take(4);
    if (!usable("RTMDet", "dets", box, 4)) return;
    kx2::HeadBox head;
    head.x0 = box[0], head.y0 = box[1], head.x1 = box[2], head.y1 = box[3];
    const kx2::HeadCrop crop = kx2::compute_head_crop(head, w, h, 1.f);
    kx2::A1Slots slots;
    int32_t map_h = kx2::kHeadCropSide, map_w = kx2::kHeadCropSide;
    // Declared outside the loop so that the buffers given to bind_a1_output are still alive when
    // a1_postprocess uses the slots.
    std::vector<float> outs[6];
    for (int i = 0; i < 6; ++i) {
        outs[i] = in.take(static_cast<size_t>(kPlanes[i] * side * side));
        if (!usable("A1", kNames[i], outs[i], outs[i].size())) return;
        kx2::bind_a1_output(kNames[i], outs[i].data(), kPlanes[i], side, side, slots, map_h, map_w);
    }
    const kx2::DensePrediction prediction = kx2::a1_postprocess(slots, map_h, map_w, crop);
    (void)prediction;
}

void sam2(Floats& in, uint8_t count) {
    constexpr size_t kPlane = static_cast<size_t>(kx2::kSam2Side) * kx2::kSam2Side;
    const std::vector<float> masks = in.take(3 * kPlane), scores = in.take(3);
    if (!usable("SAM2 decoder", "masks", masks, masks.size()) || !usable("SAM2 decoder", "scores", scores, 3))
        return;
    // The index must be 0, 1 or 2, since the slice below copies one of three planes and a larger
    // value would run past the end of masks.
    const size_t best = static_cast<size_t>(kx2::sam2_best_mask(scores.data()));
    std::vector<float> mask(masks.begin() + static_cast<std::ptrdiff_t>(best * kPlane),
                            masks.begin() + static_cast<std::ptrdiff_t>((best + 1) * kPlane));
    kx2::fill_mask_holes(mask, kx2::kSam2Side, kx2::kSam2Side);
    // The painted image is a square of side 1 to 64, independent of the mask side and of the
    // frame.
    const int32_t n = 1 + count % 64;
    std::vector<uint8_t> image(static_cast<size_t>(n) * n * 3, 128);
    kx2::sam2_paint(image, n, mask.data());
}

// dims points at input bytes 1 and 2, the same ones that give the frame size in the other
// branches.
void detection_core(Floats& in, uint8_t count, const uint8_t* dims) {
    // Shapes as the model states them, including ones that disagree.
    const int64_t n = 1 + count % 40, c = 3 + dims[0] % 4, p = dims[1] % 3 == 0 ? kx2::kFlameParamCount : 1 + dims[1] % 500;
    // When dims[0] is a multiple of 5, there is one score more than there are boxes: a count of 4
    // and dims[0] of 10 give n = 5 and ns = 6. Each vector still has the length its own shape
    // states; only the shapes disagree.
    const int64_t ns = dims[0] % 5 == 0 ? n + 1 : n;
    const std::vector<float> boxes = in.take(static_cast<size_t>(n * c)), scores = in.take(ns),
                             params = in.take(static_cast<size_t>(n * p));
    std::vector<kx2::KadrixResult> results;
    std::string error;
    // The values go in without a call to usable, together with their stated shapes.
    kx2::KadrixPostprocessAll(boxes, {1, n, c}, scores, {1, ns, 1}, params, {1, n, p}, 0.3f, results, &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t which = data[0];
    // Adding 1 after the modulo keeps both sides between 1 and 64, so the frame is never empty.
    const int32_t w = 1 + data[1] % 64, h = 1 + data[2] % 64;
    const uint8_t count = data[3];
    Floats in;
    // Up to three trailing bytes are dropped: an input of 15 bytes leaves 11 behind the header,
    // which make 2 floats.
    in.values.resize((size - 4) / 4);
    if (!in.values.empty()) std::memcpy(in.values.data(), data + 4, in.values.size() * 4);
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3);
    // A fixed pattern that wraps at 256 and is shifted by count, so the pixels vary but repeat for
    // the same input.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37 + count);
    // Remainders 0 to 10 have their own case and 11 falls to the default. A new branch changes the
    // modulus and so the network that stored inputs select.
    switch (which % 12) {
        case 0: rtmdet(in, count % 64, frame, w, h); break;
        case 1: rfdetr(in, frame, w, h); break;
        case 2: scrfd(in, frame, w, h); break;
        case 3: rtmpose(in, frame, w, h); break;
        case 4: sapiens_head(in, count, frame, w, h); break;
        case 5: sapiens_landmarks(in, count); break;
        case 6: pointmap(in, w, h); break;
        case 7: lip_seg(in, w, h); break;
        case 8: dense(in, count, w, h); break;
        case 9: sam2(in, count); break;
        case 10: detection_core(in, count, data + 1); break;
        default: {
            // Outputs only checked here and decoded elsewhere: identity
            // embedding, depth, pin coordinates.
            const std::vector<float> v = in.take(512);
            (void)network_output_error("facerec", "embedding", v, v.size());
            break;
        }
    }
    return 0;
}
