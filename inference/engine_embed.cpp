// Identity embeddings: aligned-face and head-box crops through the identity
// network, unit length.
#include <algorithm>
#include <cmath>

#include "inference/engine.h"
#include "inference/engine_boxes.h"
#include "inference/person_box_ops.h"
#include "inference/face_align.h"

namespace kx2 {

namespace {

// Computes vectors whose dot product is a cosine similarity, from a face warped by its key points
// or from an enlarged head box. embed_person_aligned chooses between the two by reid_ref_kind and
// by whether the face detector is loaded. reid_ref_kind is shared state:
// embed_person_for_reid_reference sets it while making the reference, and later calls read it so
// that they crop in the same way as the reference. The facerec model must be loaded before any of
// the embed methods can succeed.
void normalise(std::vector<float>& e) {
    double n2 = 0.0;
    for (float v : e) n2 += static_cast<double>(v) * v;
    const double n = std::sqrt(n2);
    // (3, 4) has length 5 and becomes (0.6, 0.8). A vector of almost no length is left as it is,
    // which avoids a division by zero.
    if (n > 1e-6)
        for (float& v : e) v = static_cast<float>(v / n);
}

// Elements past the shorter length are ignored, and an empty vector gives 0. The result is a
// cosine only if both inputs have unit length.
float dot_shorter(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
    return static_cast<float>(s);
}

// Takes a face from crop to frame coordinates, key points included when it has them.
void move_face(PersonBox& f, float dx, float dy) {
    f.x0 += dx;
    f.x1 += dx;
    f.y0 += dy;
    f.y1 += dy;
    if (!f.has_kpts) return;
    for (int m = 0; m < 5; ++m) {
        f.kpt_x[m] += dx;
        f.kpt_y[m] += dy;
    }
}

// The tensor must hold 3 * side * side floats in planar order. embedding is replaced only after
// the run and the output check succeed, so a failure leaves it as it was.
bool run_identity(hostweave::OnnxSession& s, const std::vector<float>& tensor, int32_t side,
                  std::vector<float>& embedding) {
    std::vector<hostweave::OnnxSession::OnnxOutput> out;
    if (!s.run_multi(tensor.data(), {1, 3, side, side}, out) || out.empty()) {
        engine_log(2, "Kx2Engine: facerec inference failed: " + s.error_text());
        return false;
    }
    // The embedding length is not fixed, so the check asks for as many values as arrived. The
    // minimum of one keeps an empty output from being measured against a count of zero.
    if (!engine_output_ok("facerec", "embedding", out[0].data, std::max<size_t>(1, out[0].data.size())))
        return false;
    embedding = std::move(out[0].data);
    normalise(embedding);
    return true;
}

}  // namespace

bool Kx2Engine::embed_face_aligned(const uint8_t* frame, int32_t width, int32_t height,
                                   const PersonBox& face, std::vector<float>& embedding) {
    if (!facerec_loaded.load() || !face.has_kpts) return false;
    const int32_t s = facerec.tile_w;
    // The aligned crop is described by a single side, so only a square model can be served here;
    // embed_head_box handles other shapes.
    if (s <= 0 || facerec.tile_h != s) return false;
    if (!frame || width <= 0 || height <= 0) return false;
    std::vector<float> tensor;
    if (!arcface_norm_crop_chw(frame, width, height, face.kpt_x, face.kpt_y, s, tensor))
        return false;
    return run_identity(facerec, tensor, s, embedding);
}

// Stretches the enlarged region to the model's tile by bilinear sampling, without keeping its
// proportions. Needs no key points, unlike embed_face_aligned.
bool Kx2Engine::embed_head_box(const uint8_t* frame, int32_t width, int32_t height,
                               const HeadBox& head, std::vector<float>& embedding) {
    if (!facerec_loaded.load() || !frame || width <= 0 || height <= 0) return false;
    const float cx = 0.5f * (head.x0 + head.x1), cy = 0.5f * (head.y0 + head.y1);
    // Half the size of a box 1.7 times as large. A head from x = 100 to 200 has its centre at 150
    // and hx = 85, so the region runs from 65 to 235 before clipping.
    const float hx = 0.5f * 1.7f * (head.x1 - head.x0), hy = 0.5f * 1.7f * (head.y1 - head.y0);
    const int32_t rx0 = std::max(0, engine_detail::round_half_away(cx - hx));
    const int32_t ry0 = std::max(0, engine_detail::round_half_away(cy - hy));
    const int32_t rx1 = std::min(width, engine_detail::round_half_away(cx + hx));
    const int32_t ry1 = std::min(height, engine_detail::round_half_away(cy + hy));
    const int32_t sw = facerec.tile_w, sh = facerec.tile_h;
    // A box wholly outside the frame ends up empty or reversed after clipping and is turned away
    // here.
    if (rx0 >= rx1 || ry0 >= ry1 || sw <= 0 || sh <= 0) return false;
    // The identity network is square; a non-square model samples its own size.
    const int32_t rw = rx1 - rx0, rh = ry1 - ry0;
    const size_t plane = static_cast<size_t>(sw) * sh;
    std::vector<float> tensor(3 * plane);
    for (int32_t i = 0; i < sh; ++i) {
        // Maps pixel centres rather than corners: with rh = 200 and sh = 100, row 0 samples y =
        // 0.5. When enlarging, rh = 50 and sh = 100 would give -0.25, which the clamp raises to 0.
        const float y = std::clamp((i + 0.5f) * rh / sh - 0.5f, 0.f, static_cast<float>(rh - 1));
        const int32_t ya = static_cast<int32_t>(std::floor(y));
        // Keeps the second row inside the region when y is on the last one.
        const int32_t yb = std::min(rh - 1, ya + 1);
        const float wy = y - ya;
        for (int32_t j = 0; j < sw; ++j) {
            const float x = std::clamp((j + 0.5f) * rw / sw - 0.5f, 0.f, static_cast<float>(rw - 1));
            const int32_t xa = static_cast<int32_t>(std::floor(x));
            const int32_t xb = std::min(rw - 1, xa + 1);
            const float wx = x - xa;
            // Expects three bytes per pixel and rows without padding. The cast to size_t comes
            // before the multiplication, so large frames do not overflow 32 bits.
            auto px = [&](int32_t yy, int32_t xx) {
                return frame + (static_cast<size_t>(ry0 + yy) * width + (rx0 + xx)) * 3;
            };
            const uint8_t *p00 = px(ya, xa), *p01 = px(ya, xb), *p10 = px(yb, xa), *p11 = px(yb, xb);
            for (int p = 0; p < 3; ++p) {
                // Reverses the channel order: plane 0 is read from byte 2 of the pixel and plane 2
                // from byte 0.
                const int c = 2 - p;
                const float top = p00[c] + (static_cast<float>(p01[c]) - p00[c]) * wx;
                const float bot = p10[c] + (static_cast<float>(p11[c]) - p10[c]) * wx;
                // Writes one full plane per channel and maps 0 to -1 and 255 to 1.
                tensor[p * plane + static_cast<size_t>(i) * sw + j] =
                    (top + (bot - top) * wy - 127.5f) / 127.5f;
            }
        }
    }
    std::vector<hostweave::OnnxSession::OnnxOutput> out;
    if (!facerec.run_multi(tensor.data(), {1, 3, sh, sw}, out) || out.empty()) {
        engine_log(2, "Kx2Engine: facerec inference failed: " + facerec.error_text());
        return false;
    }
    if (!engine_output_ok("facerec", "embedding", out[0].data, std::max<size_t>(1, out[0].data.size())))
        return false;
    embedding = std::move(out[0].data);
    normalise(embedding);
    return true;
}

// embedding is emptied first and stays empty on every false return. reference must therefore not
// point at the same vector.
bool Kx2Engine::embed_person_aligned(const uint8_t* frame, int32_t width, int32_t height,
                                     const PersonBox& person, std::vector<float>& embedding,
                                     const std::vector<float>* reference) {
    embedding.clear();
    if (!facerec_loaded.load() || !frame || width <= 0 || height <= 0) return false;
    // Kind 1 means the reference came from a head box, so this one is made the same way to stay
    // comparable. Without a face detector it is also the only route.
    if (reid_ref_kind.load() == 1 || !scrfd_loaded.load()) {
        HeadBox head;
        if (!run_sapiens_head(frame, width, height, person, 0, head)) return false;
        const float cx = 0.5f * (head.x0 + head.x1), cy = 0.5f * (head.y0 + head.y1);
        // The pose network may settle on a head beside this person, so its centre has to fall
        // within the person box, edges included.
        if (!(person.x0 <= cx && cx <= person.x1 && person.y0 <= cy && cy <= person.y1))
            return false;
        return embed_head_box(frame, width, height, head, embedding);
    }
    // Half the longer side is added all round: a person 100 wide and 300 tall gives a crop of 400
    // x 600 before clipping.
    const float half = std::max(person.x1 - person.x0, person.y1 - person.y0) / 2.f;
    const int32_t x0 = std::max(0, engine_detail::round_half_away(person.x0 - half));
    const int32_t y0 = std::max(0, engine_detail::round_half_away(person.y0 - half));
    const int32_t x1 = std::min(width, engine_detail::round_half_away(person.x1 + half));
    const int32_t y1 = std::min(height, engine_detail::round_half_away(person.y1 + half));
    if (x1 - x0 < 2 || y1 - y0 < 2) return false;
    const std::vector<uint8_t> crop = engine_detail::copy_rect(frame, width, x0, y0, x1, y1);
    const std::vector<PersonBox> faces = detect_faces_scrfd(crop.data(), x1 - x0, y1 - y0, 0.5f);

    // Keeps each face's embedding so that the chosen one need not be computed twice.
    std::vector<std::vector<float>> slots(faces.size());
    std::vector<float> sims;
    const bool with_ref = reference && !reference->empty();
    if (with_ref) {
        // NaN marks a face that could not be embedded, which a real similarity of 0 would not.
        sims.assign(faces.size(), std::nanf(""));
        for (size_t i = 0; i < faces.size(); ++i) {
            if (!faces[i].has_kpts) continue;
            PersonBox f = faces[i];
            // The alignment samples the whole frame, so the copy has to be in frame coordinates;
            // faces itself stays relative to the crop.
            move_face(f, static_cast<float>(x0), static_cast<float>(y0));
            if (embed_face_aligned(frame, width, height, f, slots[i]))
                sims[i] = dot_shorter(slots[i], *reference);
        }
    }
    // The person's centre is moved into the crop because the faces are still measured there.
    const float pcx = 0.5f * (person.x0 + person.x1) - x0;
    const float pcy = 0.5f * (person.y0 + person.y1) - y0;
    const std::pair<int, float> pick = pick_scrfd_face(
        faces, pcx, pcy, std::max(1.f, person.x1 - person.x0),
        std::max(1.f, person.y1 - person.y0), with_ref && !faces.empty() ? &sims : nullptr, 0.25f);
    if (pick.first < 0) return false;
    const size_t idx = static_cast<size_t>(pick.first);
    // Filled only when a reference was compared; otherwise the chosen face is embedded now.
    if (!slots[idx].empty()) {
        embedding = std::move(slots[idx]);
        return true;
    }
    PersonBox f = faces[idx];
    move_face(f, static_cast<float>(x0), static_cast<float>(y0));
    return embed_face_aligned(frame, width, height, f, embedding);
}

bool Kx2Engine::embed_person_for_reid_reference(const uint8_t* frame, int32_t width,
                                                int32_t height, const PersonBox& person,
                                                std::vector<float>& embedding) {
    // Stored before each attempt because embed_person_aligned reads it to choose its route. The
    // value that succeeded stays in force for later frames, and two failures put it back to 0.
    reid_ref_kind.store(0);
    if (embed_person_aligned(frame, width, height, person, embedding, nullptr)) return true;
    reid_ref_kind.store(1);
    if (embed_person_aligned(frame, width, height, person, embedding, nullptr)) return true;
    reid_ref_kind.store(0);
    return false;
}

}  // namespace kx2
