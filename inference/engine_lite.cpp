// The subject's head box per frame: detection, refinement by the face
// detector inside the person box, pose key points as the last resort.
#include <algorithm>
#include <cmath>

#include "inference/engine.h"
#include "inference/engine_boxes.h"
#include "inference/person_box_ops.h"

namespace kx2 {

namespace {

// Finds the head box or boxes of a frame and derives a crop from each. process_frame_lite runs one
// detector, narrows the result to the subject if one is given, and then either takes a detection
// as the head or sends the person box to headbox_scrfd_or_sapiens2. That method picks a face by
// identity, else by overlap with the previous head, else by score, and then refines it on tighter
// windows. heads, crops and sources grow together, so one index means the same head in all three.
float dot_shorter(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
    return static_cast<float>(s);
}

// Copies only the box and score, which lets person_iou compare a head with detected faces.
PersonBox as_person(const HeadBox& h) {
    PersonBox p;
    p.x0 = h.x0;
    p.y0 = h.y0;
    p.x1 = h.x1;
    p.y1 = h.y1;
    p.score = h.score;
    return p;
}

}  // namespace

// source becomes 1 for a face, 2 for the pose network and 0 for neither. similarity is -2 when no
// identity was compared, -1 when no face matched the previous head, and otherwise the best cosine
// found. Both are set before the first return, so they are defined on failure too.
bool Kx2Engine::headbox_scrfd_or_sapiens2(const uint8_t* frame, int32_t width, int32_t height,
                                          const PersonBox& person, int32_t person_index,
                                          float face_score_threshold, HeadBox& head,
                                          int32_t* source, const std::vector<float>* reference,
                                          const HeadBox* previous, float* similarity) {
    if (source) *source = 0;
    if (similarity) *similarity = -2.f;
    if (!frame || width <= 0 || height <= 0) return false;
    // Faces here are embedded by alignment, so a reference made from a head box (kind 1) is not
    // comparable and identity is left out.
    const bool identity = reference && !reference->empty() && facerec_loaded.load() &&
                          reid_ref_kind.load() == 0;
    auto fallback = [&]() {
        const bool ok = run_sapiens_head(frame, width, height, person, person_index, head);
        if (ok && source) *source = 2;
        return ok;
    };
    if (!scrfd_loaded.load()) return fallback();
    const int32_t x0 = std::max(0, engine_detail::round_half_away(person.x0));
    const int32_t y0 = std::max(0, engine_detail::round_half_away(person.y0));
    const int32_t x1 = std::min(width, engine_detail::round_half_away(person.x1));
    const int32_t y1 = std::min(height, engine_detail::round_half_away(person.y1));
    if (x1 - x0 < 2 || y1 - y0 < 2) return fallback();
    const std::vector<PersonBox> faces =
        detect_faces_in_rect(frame, width, height, x0, y0, x1, y1, face_score_threshold);

    int picked = -1;
    float best_sim = -2.f;
    if (identity && !faces.empty()) {
        for (size_t i = 0; i < faces.size(); ++i) {
            std::vector<float> e;
            if (!embed_face_aligned(frame, width, height, faces[i], e) || e.empty()) continue;
            const float s = dot_shorter(e, *reference);
            if (s > best_sim) {
                best_sim = s;
                picked = static_cast<int>(i);
            }
        }
        // With a best similarity of 0.18 the faces are taken to be other people, and the frame
        // fails instead of falling back to the pose network. A best_sim still at -2 means no face
        // could be embedded, and the choice passes to the next rule.
        if (best_sim > -2.f && best_sim < 0.25f) {
            if (similarity) *similarity = best_sim;
            return false;
        }
    }
    if (picked < 0 && previous) {
        if (faces.empty()) return fallback();
        const PersonBox prev = as_person(*previous);
        const float pw = previous->x1 - previous->x0, ph = previous->y1 - previous->y0;
        // A previous head of one pixel or less would make the size ratios meaningless, so only
        // overlap counts then.
        const bool check_size = pw > 1.f && ph > 1.f;
        float best_iou = 0.f;
        for (size_t i = 0; i < faces.size(); ++i) {
            const PersonBox& f = faces[i];
            if (check_size) {
                const float rw = (f.x1 - f.x0) / pw, rh = (f.y1 - f.y0) / ph;
                // A previous width of 100 admits faces about 75 to 133 wide, and height likewise.
                // Written as a negated range so that a NaN ratio is refused as well.
                if (!(rw >= 0.75f && rw <= 1.33f && rh >= 0.75f && rh <= 1.33f)) continue;
            }
            const float v = person_iou(f, prev);
            if (v > best_iou) {
                best_iou = v;
                picked = static_cast<int>(i);
            }
        }
        // Faces were found but none continues the previous head, so there is no fallback: another
        // person's face must not take over the track.
        if (picked < 0 || best_iou < 0.3f) {
            if (similarity) *similarity = -1.f;
            return false;
        }
    }
    // Reached only without an identity match and without a previous head. The highest score wins,
    // and the earlier face on a tie.
    if (picked < 0) {
        if (faces.empty()) return fallback();
        picked = 0;
        for (size_t i = 1; i < faces.size(); ++i)
            if (faces[i].score > faces[static_cast<size_t>(picked)].score) picked = static_cast<int>(i);
    }
    if (similarity) *similarity = best_sim;
    PersonBox cur = faces[static_cast<size_t>(picked)];
    // Detects again in a window around the current face, up to three times. Any round that finds
    // nothing better placed to continue from ends the loop and keeps the last good face.
    for (int round = 0; round < 3; ++round) {
        const float cx = 0.5f * (cur.x0 + cur.x1), cy = 0.5f * (cur.y0 + cur.y1);
        // The window is a square three times the longer side: a face of 80 x 100 gets 300 pixels,
        // 150 each way from its centre, before clipping.
        const float l = 3.f * std::max(cur.x1 - cur.x0, cur.y1 - cur.y0);
        // Converting a float outside the range of int32_t is undefined, so the value is clamped
        // first, and a non-finite one becomes 0.
        auto trunc_i = [](float v) {
            return std::isfinite(v) ? static_cast<int32_t>(std::clamp(v, -2.0e9f, 2.0e9f)) : 0;
        };
        const int32_t lx = trunc_i(std::max(0.f, cx - l / 2.f));
        const int32_t ly = trunc_i(std::max(0.f, cy - l / 2.f));
        const int32_t hx = trunc_i(std::min(static_cast<float>(width), cx + l / 2.f));
        const int32_t hy = trunc_i(std::min(static_cast<float>(height), cy + l / 2.f));
        if (hx - lx < 2 || hy - ly < 2) break;
        const std::vector<PersonBox> again =
            detect_faces_in_rect(frame, width, height, lx, ly, hx, hy, face_score_threshold);
        if (again.empty()) break;
        int bi = -1;
        float biou = 0.f;
        for (size_t i = 0; i < again.size(); ++i) {
            // Overlap with the current face, not score, decides here, so that the refinement does
            // not jump to a neighbour inside the wider window.
            const float v = person_iou(again[i], cur);
            if (v > biou) {
                biou = v;
                bi = static_cast<int>(i);
            }
        }
        if (bi < 0 || biou <= 0.2f) break;
        const PersonBox next = again[static_cast<size_t>(bi)];
        const float ncx = 0.5f * (next.x0 + next.x1), ncy = 0.5f * (next.y0 + next.y1);
        // Taken over before the distance test, so the newest box is kept even when this round is
        // the last.
        cur = next;
        const float mx = ncx - cx, my = ncy - cy;
        // Compares squared distances: 2.25 is a centre shift of 1.5 pixels, below which the box
        // counts as settled.
        if (mx * mx + my * my < 2.25f) break;
    }
    head = {cur.x0, cur.y0, cur.x1, cur.y1, cur.score, person_index};
    if (source) *source = 1;
    return true;
}

// Returns empty lists when the pipeline is not ready, the frame is unusable or the subject is not
// found. subject is both input and output: it is overwritten with the matching detection, and left
// alone when nothing matches.
LiteFrameResult Kx2Engine::process_frame_lite(const uint8_t* frame, int32_t width,
                                              int32_t height, float aspect, PersonBox* subject,
                                              bool raw_box, bool face_detector_only,
                                              const HeadBox* given_head,
                                              const std::vector<float>* reference,
                                              const HeadBox* previous, float* similarity) {
    LiteFrameResult r;
    if (!pipeline_ready.load()) return r;
    // Comes before the frame check and uses only the frame's size, so a null frame is accepted
    // with a given head.
    if (given_head) {
        r.heads.push_back(*given_head);
        r.crops.push_back(compute_head_crop(*given_head, width, height, aspect));
        r.sources.push_back(5);
        return r;
    }
    if (!frame || width <= 0 || height <= 0) return r;
    std::vector<PersonBox> d;
    bool heads = false, rescued = false;
    const bool head_detector = detector_backend.load() == 2 && redazadadu_loaded.load();
    if (head_detector) {
        d = detect_heads_redazadadu(frame, width, height, 0.5f);
        heads = true;
    } else if (face_detector_only) {
        if (scrfd_loaded.load()) d = detect_faces_scrfd(frame, width, height, 0.5f);
    } else {
        // With a subject to match against, weaker detections are let in at 0.2; without one each
        // detection may become a head, so 0.4 is asked.
        d = run_rtmdet(frame, width, height, subject ? 0.2f : 0.4f, 0.75f);
    }
    if (subject) {
        int idx = -1;
        if (heads || face_detector_only) {
            if (!d.empty()) {
                if (heads) {
                    float best = 0.f;
                    for (size_t i = 0; i < d.size(); ++i) {
                        const PersonBox& c = d[i];
                        const float ca = std::max(1.f, (c.x1 - c.x0) * (c.y1 - c.y0));
                        // Overlap area with the current box; the clamps at 0 keep boxes apart on
                        // both axes from yielding a positive product.
                        auto inter = [&](float ax0, float ay0, float ax1, float ay1) {
                            return std::max(0.f, std::min(c.x1, ax1) - std::max(c.x0, ax0)) *
                                   std::max(0.f, std::min(c.y1, ay1) - std::max(c.y0, ay0));
                        };
                        // The share of the head box lying inside the subject, not an IoU, since a
                        // head is small beside a whole person.
                        const float frac =
                            inter(subject->x0, subject->y0, subject->x1, subject->y1) /
                            std::max(1.f, ca);
                        // Marks a box that does not qualify. best starts at 0, so such a box can
                        // never be chosen.
                        float value = -1.f;
                        if (previous) {
                            const float pa = std::max(1.f, (previous->x1 - previous->x0) *
                                                               (previous->y1 - previous->y0));
                            const float pi = inter(previous->x0, previous->y0, previous->x1, previous->y1);
                            const float iou = pi / std::max(1.f, ca + pa - pi);
                            // IoU 0.6, share 0.9 and score 0.8 give 1.508; the score's small
                            // weight settles little more than near ties. Either overlap is enough
                            // to qualify, so a head that has left the old subject box can still be
                            // followed.
                            if (iou >= 0.3f || frac >= 0.5f) value = iou + frac + 0.01f * c.score;
                        } else if (frac >= 0.5f) {
                            value = frac + 0.01f * c.score;
                        }
                        if (value > best) {
                            best = value;
                            idx = static_cast<int>(i);
                        }
                    }
                } else {
                    idx = best_person(d, *subject, 0.15f);
                }
            }
            if (idx < 0) {
                // The head or face run did not find the subject, so whole persons are searched.
                // rescued records that d now holds person boxes, which must not be taken as heads
                // further down.
                d = run_rtmdet(frame, width, height, 0.2f, 0.75f);
                rescued = true;
                idx = best_person(d, *subject, 0.15f);
            }
        } else {
            idx = best_person(d, *subject, 0.15f);
        }
        if (idx < 0) return r;
        *subject = d[static_cast<size_t>(idx)];
        // Only the match goes on, so its person_index below is 0 whatever its place was in the
        // detector's list.
        d = {d[static_cast<size_t>(idx)]};
    }
    if (d.empty()) return r;
    for (size_t i = 0; i < d.size(); ++i) {
        HeadBox head;
        int32_t source = 3;
        // True when the detection already is a head or face, or when the caller wants the box as
        // it is. source then stays 3.
        const bool direct = raw_box || (face_detector_only && !rescued) ||
                            (!face_detector_only && heads && !rescued);
        if (direct) {
            head = {d[i].x0, d[i].y0, d[i].x1, d[i].y1, d[i].score, static_cast<int32_t>(i)};
        } else if (!headbox_scrfd_or_sapiens2(frame, width, height, d[i], static_cast<int32_t>(i),
                                              0.5f, head, &source, reference, previous,
                                              similarity)) {
            // A person without a head adds to none of the lists, so a position in them can differ
            // from the detection's index, which person_index keeps.
            continue;
        }
        r.heads.push_back(head);
        r.crops.push_back(compute_head_crop(head, width, height, aspect));
        r.sources.push_back(source);
    }
    return r;
}

}  // namespace kx2
