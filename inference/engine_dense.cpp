// The dense head network on a head crop, the per-frame dense path, and the
// SAM2 isolation of the subject when another person overlaps it.
#include <algorithm>
#include <cmath>

#include "inference/engine.h"
#include "inference/engine_boxes.h"
#include "inference/person_box_ops.h"
#include "inference/sam2_prompts.h"
#include "src/huge_pages.h"

namespace kx2 {

namespace {
using Output = hostweave::OnnxSession::OnnxOutput;
// Values in one mask; the decoder's masks lie one after another at this stride.
constexpr size_t kSam2Plane = static_cast<size_t>(kSam2Side) * kSam2Side;
}  // namespace

// Boxes that are apart or only touch give 0, and so does a pair without area, so nothing is
// divided by zero. Example: (0, 0, 10, 10) and (5, 0, 15, 10) share 50 of a union of 150, which
// gives 0.33.
float iou_boxes4(const Box4& a, const Box4& b) {
    const float iw = std::max(0.f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const float ih = std::max(0.f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const float inter = iw * ih;
    const float uni = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter;
    return inter > 0.f && uni > 0.f ? inter / uni : 0.f;
}

// The list normally contains the subject itself, so a box whose four edges all lie within one
// pixel of the subject's is skipped; otherwise the subject would overlap itself and the answer
// would be true every time.
bool Kx2Engine::sam2_gate_needed(const std::vector<PersonBox>& boxes,
                                 const PersonBox& subject) const {
    if (boxes.empty()) return false;
    const Box4 s = {subject.x0, subject.y0, subject.x1, subject.y1};
    for (const PersonBox& b : boxes) {
        if (std::fabs(b.x0 - subject.x0) < 1.f && std::fabs(b.y0 - subject.y0) < 1.f &&
            std::fabs(b.x1 - subject.x1) < 1.f && std::fabs(b.y1 - subject.y1) < 1.f)
            continue;
        // There is no minimum overlap: the smallest shared area is enough.
        if (iou_boxes4({b.x0, b.y0, b.x1, b.y1}, s) > 0.f) return true;
    }
    return false;
}

// Picks the box nearest the crop centre, asks sam2_gate_needed whether another box overlaps it,
// and only then runs the costly isolation. On a return of 0 the two point lists are not touched,
// so a caller that reuses them has to clear them first, as run_a1_sapiens2 does.
int Kx2Engine::sam2_gate_crop(const std::vector<PersonBox>& boxes, const HeadCrop& crop,
                              std::vector<uint8_t>& image, int32_t side, const HeadBox* subject_head,
                              std::vector<std::pair<float, float>>* positives,
                              std::vector<std::pair<float, float>>* negatives) {
    if (boxes.size() < 2) return 0;
    float rx = crop.cx, ry = crop.cy;
    // A centre of exactly (0, 0) on a crop that has an extent is taken as not filled in, and the
    // middle of the corners is used: x from 100 to 300 gives 200.
    if (rx == 0.f && ry == 0.f && (crop.x1 - crop.x0 > 0.f || crop.y1 - crop.y0 > 0.f)) {
        rx = 0.5f * (crop.x0 + crop.x1);
        ry = 0.5f * (crop.y0 + crop.y1);
    }
    size_t c = 0;
    float best = 0.f;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const PersonBox& b = boxes[i];
        const float dx = 0.5f * (b.x0 + b.x1) - rx, dy = 0.5f * (b.y0 + b.y1) - ry;
        const float d = dx * dx + dy * dy;
        // The first box seeds the search, and the strict comparison keeps the earlier box when two
        // are equally near.
        if (i == 0 || d < best) {
            best = d;
            c = i;
        }
    }
    const PersonBox& cb = boxes[c];
    if (!sam2_gate_needed(boxes, cb)) return 0;
    // A given head box changes only the area that receives the subject's points. The choice of the
    // nearest box and the overlap test above still rest on the detected boxes.
    const Box4 subject = subject_head ? Box4{subject_head->x0, subject_head->y0, subject_head->x1, subject_head->y1}
                                      : Box4{cb.x0, cb.y0, cb.x1, cb.y1};
    const Box4 rect = {crop.x0, crop.y0, crop.x1, crop.y1};
    std::vector<Box4> others;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (i == c) continue;
        const PersonBox& b = boxes[i];
        // Once the gate has opened, the test is overlap with the crop, not with the subject:
        // everyone visible in the crop gets negative points, while people outside it would only
        // use up the point budget.
        const float iw = std::min(b.x1, rect[2]) - std::max(b.x0, rect[0]);
        const float ih = std::min(b.y1, rect[3]) - std::max(b.y0, rect[1]);
        if (iw > 0.f && ih > 0.f) others.push_back({b.x0, b.y0, b.x1, b.y1});
    }
    return run_sam2_isolate(image, side, crop, subject, others, positives, negatives) ? 1 : -1;
}

// Encodes the crop, places positive points on the subject and negative ones on the others, decodes
// three candidate masks and paints with the best. The image is changed only by the last step, so
// each false return leaves the crop as it was.
bool Kx2Engine::run_sam2_isolate(std::vector<uint8_t>& image, int32_t n, const HeadCrop& crop,
                                 const Box4& subject, const std::vector<Box4>& others,
                                 std::vector<std::pair<float, float>>* positives,
                                 std::vector<std::pair<float, float>>* negatives) {
    if (!sam2_loaded.load() || n < 1 || image.size() < static_cast<size_t>(n) * n * 3) return false;
    // At least one pixel, so that a crop without extent does not divide by zero.
    const float sw = std::max(1.f, crop.x1 - crop.x0), sh = std::max(1.f, crop.y1 - crop.y0);
    // Frame coordinates to crop pixels: with a crop from x 100 to 300 and n = 518, frame x 200
    // becomes 259.
    auto to_crop = [&](const Box4& b) {
        return Box4{(b[0] - crop.x0) / sw * n, (b[1] - crop.y0) / sh * n,
                    (b[2] - crop.x0) / sw * n, (b[3] - crop.y0) / sh * n};
    };
    if (positives) positives->clear();
    if (negatives) negatives->clear();
    std::vector<float> tensor;
    sam2_encoder_tensor(image, n, tensor);
    std::vector<Output> enc;
    if (!sam2_encoder.run_multi(tensor.data(), {1, 3, kSam2Side, kSam2Side}, enc) || enc.size() < 3)
        return false;
    // The decoder receives these tensors as a shape and a bare pointer, so a length that disagrees
    // with the shape would make it read past the data. A negative dimension counts as 0 and a
    // missing shape expects 0 values; both are refused.
    for (size_t i = 0; i < 3; ++i) {
        size_t expect = enc[i].shape.empty() ? 0 : 1;
        for (int64_t d : enc[i].shape) expect *= static_cast<size_t>(std::max<int64_t>(0, d));
        if (enc[i].data.empty() || enc[i].data.size() != expect) {
            engine_log(2, "Kx2Engine: SAM2 encoder output " + std::to_string(i) + " holds " +
                              std::to_string(enc[i].data.size()) + " values, its shape says " +
                              std::to_string(expect));
            return false;
        }
    }
    Sam2Prompts prompts;
    // Takes crop pixels to the 1024-wide space of the prompts; for n = 518 the factor is about
    // 1.98.
    const float s = 1024.f / static_cast<float>(std::max(1, n));
    const Box4 sub = to_crop(subject);
    add_grid_points(sub.data(), 16, prompts, 1.f, s, s, positives, negatives);
    // The subject has taken its points first; the others share what is left. The share is worked
    // out anew for each box, so points one box does not use pass to the later ones: with 30 free
    // and 3 boxes left the first may take 10, and if it takes only 6, the next may take 12. The
    // loop ends when the budget is used up.
    for (size_t k = 0; k < others.size() && prompts.count < kSam2MaxPoints; ++k) {
        const int32_t remaining = static_cast<int32_t>(others.size() - k);
        const Box4 o = to_crop(others[k]);
        add_grid_points(o.data(), std::max(1, (kSam2MaxPoints - prompts.count) / remaining),
                        prompts, 0.f, s, s, positives, negatives);
    }
    // The entries point into enc and prompts without owning anything, so both must stay alive and
    // unchanged until run_named has returned.
    std::vector<hostweave::OnnxSession::OnnxInput> in(5);
    in[0] = {"image_embed", enc[0].shape, enc[0].data.data()};
    in[1] = {"high_res_feat0", enc[1].shape, enc[1].data.data()};
    in[2] = {"high_res_feat1", enc[2].shape, enc[2].data.data()};
    in[3] = {"point_coords", {1, kSam2MaxPoints, 2}, prompts.coords};
    in[4] = {"point_labels", {1, kSam2MaxPoints}, prompts.labels};
    std::vector<Output> dec;
    if (!sam2_decoder.run_named(in, dec) || dec.size() < 2) return false;
    if (dec[0].data.size() < 3 * kSam2Plane || dec[1].data.size() < 3) {
        engine_log(2, "Kx2Engine: SAM2 decoder output too small (masks " +
                          std::to_string(dec[0].data.size()) + ", scores " +
                          std::to_string(dec[1].data.size()) + ")");
        return false;
    }
    if (!engine_output_ok("SAM2 decoder", "masks", dec[0].data, 3 * kSam2Plane) ||
        !engine_output_ok("SAM2 decoder", "scores", dec[1].data, 3))
        return false;
    // The chosen mask is copied out because the hole filling edits it. Mask 2, for example, runs
    // from 2 * kSam2Plane up to 3 * kSam2Plane, which the size check above has covered.
    const size_t best = static_cast<size_t>(sam2_best_mask(dec[1].data.data()));
    std::vector<float> mask(dec[0].data.begin() + static_cast<std::ptrdiff_t>(best * kSam2Plane),
                            dec[0].data.begin() + static_cast<std::ptrdiff_t>((best + 1) * kSam2Plane));
    // Must come before the painting, which works from the mask as it stands.
    fill_mask_holes(mask, kSam2Side, kSam2Side);
    sam2_paint(image, n, mask.data());
    return true;
}

// Cuts the crop, mattes bystanders out of it if needed, runs the network, then matches outputs to
// slots, checks their sizes and builds the prediction. The point lists are cleared before anything
// can fail, so they are empty whenever no isolation took place. The prediction is written only
// after all checks.
bool Kx2Engine::run_a1_sapiens2(const uint8_t* frame, int32_t width, int32_t height,
                                const HeadCrop& crop, DensePrediction& prediction,
                                std::vector<uint8_t>* crop_image, const HeadBox* subject_head,
                                std::vector<std::pair<float, float>>* positives,
                                std::vector<std::pair<float, float>>* negatives,
                                const std::vector<PersonBox>* persons) {
    if (positives) positives->clear();
    if (negatives) negatives->clear();
    if (!a1_loaded.load()) return false;
    std::vector<uint8_t> image;
    std::vector<uint8_t> in_frame;
    extract_head_crop_rgb518(frame, width, height, crop, image, kHeadCropSide, &in_frame);

    // Has to happen before the tensor is made, since the matting edits the image in place.
    if (sam2_gate_on.load() && sam2_loaded.load()) {
        std::vector<PersonBox> found;
        const std::vector<PersonBox>* boxes = persons;
        // Without boxes from the caller, faces are searched in the whole frame. If the face
        // detector is not loaded either, boxes stays null and the crop goes on unmatted.
        if (!boxes && scrfd_loaded.load()) {
            found = detect_faces_scrfd(frame, width, height, 0.5f);
            boxes = &found;
        }
        // Only -1 is a failure, and not a fatal one: the crop is unchanged then and the dense
        // network still runs on it.
        if (boxes && sam2_gate_crop(*boxes, crop, image, kHeadCropSide, subject_head, positives, negatives) < 0)
            engine_log(2, "Kx2Engine: SAM2 isolate failed (" + sam2_encoder.error_text() + "/" +
                              sam2_decoder.error_text() + ") - proceeding un-matted");
    }
    // Copied after the matting, so the caller sees the picture the network was given.
    if (crop_image) *crop_image = image;

    // The input and every output the prediction does not take go back to
    // the session's shelf, whichever way this returns.
    std::vector<float> tensor = a1.take_buffer(kHeadTensorFloats);
    // Made as a run makes an output of its size (a huge page of room more),
    // so that every buffer of a size has the same room, whichever use made
    // it: what the debug caches keep of them then weighs the same each time.
    hostweave::reserve_on_huge_pages(tensor, kHeadTensorFloats, hostweave::kHugePageBytes);
    std::vector<Output> out;
    // Holds references, so it must be declared after tensor and out: locals are destroyed in
    // reverse order, and the buffers are handed back while both vectors still exist.
    struct GiveBack {
        hostweave::OnnxSession& session;
        std::vector<float>& tensor;
        std::vector<Output>& out;
        ~GiveBack() {
            session.give_back_buffer(std::move(tensor));
            for (Output& o : out) session.give_back_buffer(std::move(o.data));
        }
    } give_back{a1, tensor, out};
    a1_sapiens2_preprocess(image, tensor);
    if (!a1.run_multi(tensor.data(), {1, 3, kHeadCropSide, kHeadCropSide}, out) || out.size() < 4)
        return false;
    std::vector<std::string> names;
    {
        // The names are copied under the session's lock, so the rest can work without holding it.
        // If the session has been released since the run, the list stays empty and the outputs are
        // bound with empty names.
        std::lock_guard<std::mutex> lock(a1.mu);
        if (a1.loaded()) {
            a1.ensure_io_names_cached();
            names = a1.output_names;
        }
    }
    A1Slots slots;
    int32_t map_h = kHeadCropSide, map_w = kHeadCropSide;
    // Which output each slot came from, to check its size once the map size is known.
    std::vector<std::pair<const float**, size_t>> bound;
    for (size_t i = 0; i < out.size(); ++i) {
        const std::vector<int64_t>& sh = out[i].shape;
        // Binding reads dimensions 1 to 3, so outputs with fewer than four dimensions are passed
        // over.
        if (sh.size() < 4) continue;
        const std::string name = i < names.size() ? names[i] : std::string();
        const float** slot = bind_a1_output(name, out[i].data.data(), sh[1], sh[2], sh[3], slots,
                                            map_h, map_w);
        if (slot) {
            // When two outputs claim the same slot, the later one has replaced the pointer. The
            // earlier entry is dropped, so that the size check and the move below refer to the
            // output the slot really points to.
            bound.erase(std::remove_if(bound.begin(), bound.end(),
                                       [&](const std::pair<const float**, size_t>& b) {
                                           return b.first == slot;
                                       }),
                        bound.end());
            bound.emplace_back(slot, i);
        }
    }
    // Only these two slots are required; the others may stay unbound.
    if (!slots.canonical || !slots.conf) return false;
    if (map_h <= 0 || map_w <= 0 || map_h > 8192 || map_w > 8192) {
        engine_log(2, "Kx2Engine: A1 map size " + std::to_string(map_h) + " x " +
                          std::to_string(map_w) + " refused");
        return false;
    }
    const size_t p = static_cast<size_t>(map_h) * map_w;
    for (const auto& b : bound) {
        // Slots are told apart by the address of their field, and any slot not named here has one
        // plane. A 100 x 100 map needs 30000 values for canonical or normal, 60000 for seg, 80000
        // for occseg and 10000 for the rest.
        size_t planes = 1;
        if (b.first == &slots.canonical || b.first == &slots.normal) planes = 3;
        if (b.first == &slots.seg) planes = 6;
        if (b.first == &slots.occseg) planes = 8;
        const size_t have = out[b.second].data.size();
        if (have < planes * p) {
            const std::string name = b.second < names.size() ? names[b.second] : std::string();
            engine_log(2, "Kx2Engine: A1 output " + std::to_string(b.second) + " '" + name +
                              "' holds " + std::to_string(have) + " values (expected " +
                              std::to_string(planes * p) + ")");
            return false;
        }
        const std::string name = b.second < names.size() ? names[b.second] : std::to_string(b.second);
        if (!engine_output_ok("A1", name.c_str(), out[b.second].data, planes * p)) return false;
    }
    // Outputs that hold exactly their slot's planes move into the prediction.
    A1SlotBuffers movable;
    // Each slot has at most one entry by now, so no pointer set here is overwritten by another
    // output.
    for (const auto& b : bound) {
        std::vector<float>* v = &out[b.second].data;
        if (b.first == &slots.canonical) movable.canonical = v;
        if (b.first == &slots.normal) movable.normal = v;
        if (b.first == &slots.seg) movable.seg = v;
        if (b.first == &slots.occseg) movable.occseg = v;
        if (b.first == &slots.conf) movable.conf = v;
        if (b.first == &slots.mask) movable.mask = v;
    }
    prediction = a1_postprocess(slots, map_h, map_w, crop, movable);
    if (in_frame.size() == kHeadCropPixels) {
        if (map_h == kHeadCropSide && map_w == kHeadCropSide) {
            prediction.in_frame = std::move(in_frame);
        } else {
            // The map has another size than the crop, so each cell takes the crop pixel at its
            // scaled position, rounded down: with a map half the crop's side, row 10 reads crop
            // row 20.
            prediction.in_frame.assign(p, 0);
            for (int32_t i = 0; i < map_h; ++i)
                for (int32_t j = 0; j < map_w; ++j)
                    prediction.in_frame[static_cast<size_t>(i) * map_w + j] =
                        in_frame[static_cast<size_t>(i * kHeadCropSide / map_h) * kHeadCropSide +
                                 static_cast<size_t>(j * kHeadCropSide / map_w)];
        }
    }
    return true;
}

void Kx2Engine::keep_dense_buffers(size_t max_bytes) { a1.keep_buffers(max_bytes); }

void Kx2Engine::make_dense_buffers(int frames) {
    // A count of zero or less is ignored; cast to size_t, a negative one would become an enormous
    // request.
    if (frames > 0) a1.make_buffers(static_cast<size_t>(frames));
}

// Only the float planes go back; in_frame holds bytes and stays with the prediction.
void Kx2Engine::give_back_dense_buffers(DensePrediction& prediction) {
    for (std::vector<float>* v : {&prediction.canonical, &prediction.confidence, &prediction.mask, &prediction.normal,
                                  &prediction.seg, &prediction.occseg})
        a1.give_back_buffer(std::move(*v));
}

// Detects, narrows the list to the subject if one is given, then takes each remaining detection
// through head box, crop and dense network. A detection that fails at any step is left out of all
// the result lists, which keeps them index-aligned.
Kx2EngineResult Kx2Engine::process_frame_a1_sapiens2(const uint8_t* frame, int32_t width,
                                                     int32_t height, float aspect,
                                                     PersonBox* subject,
                                                     std::vector<std::vector<uint8_t>>* crop_images,
                                                     bool face_detector_only) {
    Kx2EngineResult result;
    if (!a1_loaded.load() || !frame || width <= 0 || height <= 0) return result;
    std::vector<PersonBox> d;
    bool heads = false;
    // The head detector, when selected and loaded, comes before face_detector_only. With that flag
    // set and no face detector loaded, the list stays empty and so does the result.
    if (detector_backend.load() == 2 && redazadadu_loaded.load()) {
        d = detect_heads_redazadadu(frame, width, height, 0.5f);
        heads = true;
    } else if (!face_detector_only) {
        // A known subject allows the lower threshold, because weak extra detections are discarded
        // when the list is narrowed to the best match.
        d = run_rtmdet(frame, width, height, subject ? 0.2f : 0.4f, 0.75f);
    } else if (scrfd_loaded.load()) {
        d = detect_faces_scrfd(frame, width, height, 0.5f);
    }
    if (d.empty()) return result;
    std::vector<PersonBox> all;
    // Kept before the narrowing below, since the isolation needs the bystanders too. In the other
    // modes run_a1_sapiens2 gets no list and looks for faces itself.
    if (face_detector_only) all = d;
    if (subject) {
        const int idx = best_person(d, *subject, 0.15f);
        // With no match the caller's subject stays as it was; with one it is replaced by the
        // matched detection, ready to be passed in again for a following frame.
        if (idx < 0) return result;
        *subject = d[static_cast<size_t>(idx)];
        // The braced list copies the element before the assignment replaces d. The subject then
        // has index 0, whatever its place among the detections was.
        d = {d[static_cast<size_t>(idx)]};
    }
    for (size_t i = 0; i < d.size(); ++i) {
        HeadBox head;
        // These detectors already return head or face boxes, so the pose network is needed only
        // for whole persons.
        if (heads || face_detector_only) {
            head = {d[i].x0, d[i].y0, d[i].x1, d[i].y1, d[i].score, static_cast<int32_t>(i)};
        } else if (!run_sapiens_head(frame, width, height, d[i], static_cast<int32_t>(i), head)) {
            continue;
        }
        const HeadCrop crop = compute_head_crop(head, width, height, aspect);
        DensePrediction pred;
        std::vector<uint8_t> image;
        if (!run_a1_sapiens2(frame, width, height, crop, pred, crop_images ? &image : nullptr,
                             &head, nullptr, nullptr, face_detector_only ? &all : nullptr))
            continue;
        result.heads.push_back(head);
        result.predictions.push_back(std::move(pred));
        result.crops.push_back(crop);
        // Images are appended without clearing the caller's list, so it lines up with the result
        // only if it was empty at the call.
        if (crop_images) crop_images->push_back(std::move(image));
    }
    return result;
}

}  // namespace kx2
