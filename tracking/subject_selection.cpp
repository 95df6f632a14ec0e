/*
 * Chooses the track fragments that belong to one subject and lays their boxes out per frame.
 * select_subject gathers candidates, samples a few frames of each, compares faces with a reference
 * if there is one, and runs head probes where the choice needs them. A click decides first, then a
 * reference match, then coverage weighted by head score. Further fragments join only if they share
 * no frame with those already accepted. The two fill functions close holes by linear
 * interpolation, one in the track table and one in a finished selection.
 */
#include "tracking/subject_selection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "tracking/box_kalman.h"

namespace kx2 {
namespace {

// The result is cut at 1023 characters, so the longer log lines are built by appending pieces.
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Working record of one fragment. embed_frames runs parallel to embeddings, while sims leaves out
// empty embeddings and can be shorter. reid_score counts only with has_reid set, and face_kp stays
// 0 until the fragment is probed.
struct Cand {
    int id = 0;
    int frames = 0;
    std::vector<int> probe_frames;
    std::vector<float> sims;
    std::vector<std::vector<float>> embeddings;
    std::vector<int> embed_frames;  // probe frame of each embedding
    bool probed = false;
    float face_kp = 0.f;
    double reid_score = -1.0;
    bool has_reid = false;
};

using Clock = std::chrono::steady_clock;
double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// t = 0 gives a and t = 1 gives b. The score is blended too, so a filled box carries a score
// between those of its neighbours.
PersonBox lerp_box(const PersonBox& a, const PersonBox& b, float t) {
    PersonBox o;
    o.x0 = a.x0 + t * (b.x0 - a.x0);
    o.y0 = a.y0 + t * (b.y0 - a.y0);
    o.x1 = a.x1 + t * (b.x1 - a.x1);
    o.y1 = a.y1 + t * (b.y1 - a.y1);
    o.score = a.score + t * (b.score - a.score);
    return o;
}

}  // namespace

SubjectSelection select_subject(const TrackTable& tracks, int frame_count,
                                const std::vector<float>& ref_embedding,
                                const SelectFetchFn& fetch, const SelectHeadProbeFn& head_probe,
                                const SelectEmbedFn& embed, const SelectLogFn& log,
                                const PersonBox* click_box, int click_frame, float click_x,
                                float click_y) {
    SubjectSelection sel;
    frame_count = std::max(frame_count, 0);
    // Sized before the early return, so a caller can index both arrays by frame even when nothing
    // is selected.
    sel.boxes.assign(frame_count, PersonBox{});
    sel.valid.assign(frame_count, 0);
    if (frame_count == 0 || tracks.empty()) return sel;

    double t_fetch = 0, t_probe = 0, t_embed = 0;
    auto timed_fetch = [&](int f, std::vector<uint8_t>& px, int& w, int& h) {
        const auto t0 = Clock::now();
        const bool ok = fetch(f, px, w, h);
        t_fetch += secs(Clock::now() - t0);
        return ok;
    };

    // Candidates.
    std::vector<Cand> cands;
    // A clip of 6 frames lowers the minimum length to 6. If no fragment reaches the minimum, the
    // second loop takes them all, so cands is not empty from there on.
    const int min_frames = std::min(frame_count, 10);
    for (const auto& kv : tracks)
        if (static_cast<int>(kv.second.size()) >= min_frames) {
            Cand c;
            c.id = kv.first;
            cands.push_back(c);
        }
    if (cands.empty())
        for (const auto& kv : tracks) {
            Cand c;
            c.id = kv.first;
            cands.push_back(c);
        }

    // A negative coordinate means that no point was given. A point and a click box may also come
    // together.
    const bool has_point = click_x >= 0.f && click_y >= 0.f;
    const bool has_click = click_box != nullptr || has_point;
    const int cf = click_frame < 0 ? 0 : std::min(click_frame, frame_count - 1);
    // A click may name a fragment that was too short for the list above. It is added when its box
    // at exactly the click frame contains the point, or when its containment with the click box is
    // at least 0.25.
    if (has_click) {
        for (const auto& kv : tracks) {
            bool already = false;
            for (const Cand& c : cands) already = already || c.id == kv.first;
            if (already) continue;
            auto it = kv.second.find(cf);
            if (it == kv.second.end()) continue;
            const PersonBox& b = it->second;
            const bool inside = has_point && b.x0 <= click_x && click_x <= b.x1 &&
                                b.y0 <= click_y && click_y <= b.y1;
            const bool covered = click_box && box_containment(b, *click_box) >= 0.25f;
            if (inside || covered) {
                Cand c;
                c.id = kv.first;
                cands.push_back(c);
            }
        }
    }

    // Probe frames: up to five spread over each fragment, ends included.
    for (Cand& c : cands) {
        const auto& frag = tracks.at(c.id);
        c.frames = static_cast<int>(frag.size());
        std::vector<int> idx;
        for (const auto& fb : frag) idx.push_back(fb.first);
        const int cnt = static_cast<int>(idx.size());
        const int k = std::min(cnt, 5);
        for (int i = 0; i < k; ++i) {
            // Positions count the fragment's own boxes, not clip frames, so holes are never
            // sampled. With 21 boxes they are 0, 5, 10, 15 and 20; with 3 boxes each is taken. A
            // single box stays at position 0.
            long pos = 0;
            if (cnt > 1) pos = std::lround(static_cast<double>(i) * (cnt - 1) / (std::max(k, 2) - 1));
            pos = std::max(0L, std::min<long>(pos, cnt - 1));
            c.probe_frames.push_back(idx[pos]);
        }
        std::sort(c.probe_frames.begin(), c.probe_frames.end());
        c.probe_frames.erase(std::unique(c.probe_frames.begin(), c.probe_frames.end()),
                             c.probe_frames.end());
    }

    // Embedding probes.
    const bool has_ref = !ref_embedding.empty();
    int embed_probed = 0;
    // Done before the head probes, because a reference match can make those unnecessary.
    if (has_ref) {
        std::vector<uint8_t> px;
        for (Cand& c : cands) {
            const auto& frag = tracks.at(c.id);
            for (int f : c.probe_frames) {
                int w = 0, h = 0;
                if (!timed_fetch(f, px, w, h)) continue;
                ++embed_probed;
                const auto t0 = Clock::now();
                // An empty embedding is stored as well, so index k names the same probe in
                // embeddings and embed_frames; the comparison below skips it. A frame that cannot
                // be fetched adds to neither.
                c.embeddings.push_back(embed(px, w, h, frag.at(f)));
                t_embed += secs(Clock::now() - t0);
                c.embed_frames.push_back(f);
            }
        }
    }

    // Which candidate the click names.
    int clicked = -1;
    // Candidates compete in three ways at once: the smallest box around the point, the box centre
    // nearest to it, and the best containment with the click box. Where boxes of 200000 and 40000
    // square pixels both hold the point, the second wins, so a person in front of a larger one can
    // be picked.
    if (has_click) {
        double best_area = 1e30, best_dist = 1e30;
        float best_cont = 0.f;
        int area_id = -1, dist_id = -1, cont_id = -1;
        // The click frame is tried first, then its neighbours up to four frames away, the later
        // one before the earlier. A fragment with a short hole at the click can thus still be
        // named.
        static const int kOffsets[9] = {0, 1, -1, 2, -2, 3, -3, 4, -4};
        for (const Cand& c : cands) {
            const auto& frag = tracks.at(c.id);
            const PersonBox* b = nullptr;
            for (int off : kOffsets) {
                const int f = cf + off;
                if (f < 0 || f >= frame_count) continue;
                auto it = frag.find(f);
                if (it != frag.end()) {
                    b = &it->second;
                    break;
                }
            }
            if (!b) continue;
            if (has_point) {
                if (b->x0 <= click_x && click_x <= b->x1 && b->y0 <= click_y && click_y <= b->y1) {
                    const double area = std::max(
                        static_cast<double>((b->x1 - b->x0) * (b->y1 - b->y0)), 1.0);
                    if (area < best_area) {
                        best_area = area;
                        area_id = c.id;
                    }
                }
                const double dx = 0.5 * (b->x0 + b->x1) - click_x;
                const double dy = 0.5 * (b->y0 + b->y1) - click_y;
                const double d2 = dx * dx + dy * dy;
                if (d2 < best_dist) {
                    best_dist = d2;
                    dist_id = c.id;
                }
            }
            if (click_box) {
                const float cont = box_containment(*b, *click_box);
                if (cont > best_cont) {
                    best_cont = cont;
                    cont_id = c.id;
                }
            }
        }
        // With a point, the nearest centre answers whenever a candidate has a box near the click
        // frame, even if the point lies in none. The click box therefore decides only when no
        // point was given.
        if (area_id >= 0)
            clicked = area_id;
        else if (has_point && dist_id >= 0)
            clicked = dist_id;
        else if (cont_id >= 0 && best_cont >= 0.25f)
            clicked = cont_id;
    }

    // Re-identification against the reference face (and the clicked fragment's faces).
    std::vector<std::vector<float>> gallery;
    if (has_ref) {
        gallery.push_back(ref_embedding);
        // Faces of the clicked fragment widen the gallery, so other fragments can match a second
        // view of the same person. They need 0.45 against the reference, more than the 0.35 that
        // later counts as a match, which keeps faces unlike the reference out.
        if (clicked >= 0) {
            for (const Cand& c : cands) {
                if (c.id != clicked) continue;
                for (const auto& e : c.embeddings)
                    if (!e.empty() && cosine_sim(e, ref_embedding) >= 0.45f) gallery.push_back(e);
            }
        }
        for (Cand& c : cands) {
            std::string line;
            if (log) line = fmt("[track] select_subject: reid id=%d probes", c.id);
            for (size_t k = 0; k < c.embeddings.size(); ++k) {
                const auto& e = c.embeddings[k];
                if (e.empty()) {
                    if (log) line += fmt(" f%d:-", c.embed_frames[k]);
                    continue;
                }
                // The best similarity over the gallery counts. The clicked fragment meets its own
                // added faces here and so scores high, which does no harm, since the click accepts
                // it without looking at its score.
                float s = -1.f;
                for (const auto& g : gallery) s = std::max(s, g.empty() ? 0.f : cosine_sim(e, g));
                c.sims.push_back(s);
                if (log) line += fmt(" f%d:%.2f", c.embed_frames[k], s);
            }
            if (!c.sims.empty()) {
                std::vector<float> s = c.sims;
                std::sort(s.begin(), s.end(), std::greater<float>());
                // The mean of the two best probes: 0.6, 0.4 and 0.1 give 0.5. Poor probes do not
                // pull the score down, and one high probe alone cannot carry it when there are
                // others. A lone probe stands for itself.
                c.reid_score = s.size() >= 2 ? (static_cast<double>(s[0]) + s[1]) / 2.0 : s[0];
                c.has_reid = true;
            }
            if (log) {
                line += fmt(" -> best-%d %.3f (gallery %d face(s), merge >= %.2f)", 2,
                            c.has_reid ? c.reid_score : -1.0, static_cast<int>(gallery.size()),
                            0.35);
                log(line);
            }
        }
    }
    // True when a candidate reaches 0.35. The same limit is tested again per fragment when probing
    // and merging and is printed in the log lines, so these places must change together.
    bool ref_match = false;
    double best_reid = -1.0;
    for (const Cand& c : cands)
        if (c.has_reid) {
            best_reid = std::max(best_reid, c.reid_score);
            if (c.reid_score >= 0.35) ref_match = true;
        }

    // Head probes where the case needs them.
    int head_probed = 0, probed_cands = 0;
    // Averages the head score over the frames where a head was found. Failed fetches and probes
    // are left out of the mean, not counted as 0: scores of 0.9 and 0.7 from five frames give 0.8.
    // With no head at all face_kp is 0.
    auto probe = [&](Cand& c) {
        const auto& frag = tracks.at(c.id);
        std::vector<uint8_t> px;
        double sum = 0.0;
        int kept = 0;
        for (int f : c.probe_frames) {
            int w = 0, h = 0;
            if (!timed_fetch(f, px, w, h)) continue;
            ++head_probed;
            HeadBox hb;
            const auto t0 = Clock::now();
            const bool ok = head_probe(px, w, h, frag.at(f), hb);
            t_probe += secs(Clock::now() - t0);
            if (ok) {
                sum += hb.score;
                ++kept;
            }
        }
        c.probed = true;
        ++probed_cands;
        c.face_kp = kept > 0 ? static_cast<float>(sum / kept) : 0.f;
    };
    const char* mode = "";
    // The matched case below orders fragments by similarity and length alone, so head probes would
    // not change its result.
    if (clicked < 0 && has_ref && ref_match) {
        mode = "ref-face matched; ranking not consulted";
    } else if (clicked < 0) {
        mode = "top-1 ranking, pruned by coverage";
        std::vector<size_t> order(cands.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return cands[a].frames > cands[b].frames; });
        // Frames are an upper bound of frames * face_kp as long as head scores do not exceed 1.
        // Going from the longest fragment down, the loop stops once even a full score could not
        // beat the best. With 100, 80 and 60 frames and 0.7 for the first, best is 70: the 80 is
        // probed, the 60 is not.
        double best = -1.0;
        for (size_t i : order) {
            if (!(cands[i].frames > best)) break;
            probe(cands[i]);
            best = std::max(best, static_cast<double>(cands[i].frames) * cands[i].face_kp);
        }
    } else {
        mode = "click pinned; ranking only the ref-matched fragments";
        // Only fragments that may be merged are probed, since their rank decides which one is kept
        // when two of them overlap each other.
        for (Cand& c : cands)
            if (c.id != clicked && c.has_reid && c.reid_score >= 0.35) probe(c);
    }

    // Ranking by coverage times face evidence.
    std::vector<size_t> rank(cands.size());
    // Unprobed fragments have key 0 and fall behind those with a positive key; the stable sort
    // leaves equal keys in candidate order.
    for (size_t i = 0; i < rank.size(); ++i) rank[i] = i;
    auto key = [&](size_t i) { return static_cast<double>(cands[i].frames) * cands[i].face_kp; };
    std::stable_sort(rank.begin(), rank.end(), [&](size_t a, size_t b) { return key(a) > key(b); });
    if (log) {
        log(fmt("[track] select_subject: %d candidate(s), embed-probed %d frame(s), head-probed %d "
                "frame(s) on %d candidate(s) [%s] - fetch %.1fs, head-probe %.1fs, embed %.1fs",
                static_cast<int>(cands.size()), embed_probed, head_probed, probed_cands, mode,
                t_fetch, t_probe, t_embed));
        std::string line = "[track] select_subject: candidates";
        for (size_t i : rank) {
            const Cand& c = cands[i];
            if (c.probed)
                line += fmt(" id=%d frames=%d face_kp=%.3f", c.id, c.frames, c.face_kp);
            else
                line += fmt(" id=%d frames=%d face_kp=skip", c.id, c.frames);
        }
        log(line);
    }

    // Fragments that make up the subject.
    std::vector<uint8_t> occupied(frame_count, 0);
    // One person cannot have two boxes in the same frame, so a single frame shared with an
    // accepted fragment rules a merge out.
    auto overlaps = [&](int id) {
        for (const auto& fb : tracks.at(id))
            if (fb.first >= 0 && fb.first < frame_count && occupied[fb.first]) return true;
        return false;
    };
    auto accept = [&](int id) {
        sel.track_ids.push_back(id);
        for (const auto& fb : tracks.at(id))
            if (fb.first >= 0 && fb.first < frame_count) occupied[fb.first] = 1;
    };
    if (clicked >= 0) {
        // The click outranks the reference: this fragment is taken whatever its similarity, and
        // the others must both match and fit around it.
        accept(clicked);
        if (has_ref) {
            for (size_t i : rank) {
                const Cand& c = cands[i];
                if (c.id == clicked || !c.has_reid || c.reid_score < 0.35) continue;
                if (overlaps(c.id)) {
                    if (log)
                        log(fmt("[track] select_subject: id=%d matched ref-face (sim=%.3f) but "
                                "overlaps the clicked track -- rejected",
                                c.id, c.reid_score));
                    continue;
                }
                accept(c.id);
            }
        }
        sel.merged = sel.track_ids.size() >= 2;
        if (log)
            log(fmt("[track] select_subject: click pinned id=%d (%d fragment(s) merged)", clicked,
                    static_cast<int>(sel.track_ids.size())));
    } else if (!has_ref) {
        // Without a reference nothing ties fragments to one person, so only the top one is taken
        // and none is merged.
        accept(cands[rank[0]].id);
    } else if (!ref_match) {
        accept(cands[rank[0]].id);
        if (log)
            log(fmt("[track] select_subject: ref-face set but no candidate matched (best "
                    "sim=%.3f < %.3f) -- falling back to face_kp ranking",
                    best_reid, 0.35));
    } else {
        std::vector<const Cand*> matched;
        for (const Cand& c : cands)
            if (c.has_reid && c.reid_score >= 0.35) matched.push_back(&c);
        double best = -1.0;
        for (const Cand* c : matched) best = std::max(best, c->reid_score);
        // Similarities within 0.15 of the best count as equally good and are ordered by length
        // times similarity; the rest follow by similarity alone. With a best of 0.80, 300 frames
        // at 0.70 (210) go before 50 frames at 0.80 (40), while 0.60 falls into the rest. The
        // order matters, because the first is always accepted and blocks later ones that overlap
        // it.
        std::vector<const Cand*> near, rest;
        for (const Cand* c : matched) (c->reid_score >= best - 0.15 ? near : rest).push_back(c);
        std::stable_sort(near.begin(), near.end(), [](const Cand* a, const Cand* b) {
            return a->frames * a->reid_score > b->frames * b->reid_score;
        });
        std::stable_sort(rest.begin(), rest.end(),
                         [](const Cand* a, const Cand* b) { return a->reid_score > b->reid_score; });
        near.insert(near.end(), rest.begin(), rest.end());
        std::string line = "[track] select_subject: ref-face matched";
        for (size_t k = 0; k < near.size(); ++k) {
            if (k > 0 && overlaps(near[k]->id)) {
                if (log)
                    log(fmt("[track] select_subject: id=%d matched ref-face (sim=%.3f) but overlaps "
                            "a better-matching track's frames -- rejected as a different person, "
                            "not merged",
                            near[k]->id, near[k]->reid_score));
                continue;
            }
            accept(near[k]->id);
            line += fmt(" %d", near[k]->id);
        }
        sel.merged = true;
        if (log) log(line + " -- merging into one identity");
    }

    // Accepted fragments share no frame, so none overwrites another's box, whatever the order.
    // Frames in holes keep valid at 0.
    for (int id : sel.track_ids)
        for (const auto& fb : tracks.at(id))
            if (fb.first >= 0 && fb.first < frame_count) {
                sel.boxes[fb.first] = fb.second;
                sel.valid[fb.first] = 1;
            }
    return sel;
}

// Adds boxes to the fragments in place and returns how many. Holes longer than max_gap stay open,
// and so do those with an end outside the clip. A max_gap of 0 or less turns filling off.
int fill_track_gaps(TrackTable& tracks, int frame_count, int max_gap) {
    if (frame_count <= 0 || max_gap <= 0) return 0;
    int filled = 0;
    for (auto& kv : tracks) {
        auto& frag = kv.second;
        if (frag.size() < 2) continue;
        // Collected first and inserted after the walk, so the walk meets only the boxes that were
        // there before and the map does not change under its iterators.
        std::vector<std::pair<int, PersonBox>> add;
        auto it = frag.begin();
        auto nx = std::next(it);
        for (; nx != frag.end(); ++it, ++nx) {
            const int g = it->first, e = nx->first;
            const int hole = e - g - 1;
            if (hole < 1 || hole > max_gap || g < 0 || e >= frame_count) continue;
            for (int j = g + 1; j < e; ++j) {
                // Boxes at frames 10 and 14 leave a hole of 3, filled with t = 0.25, 0.5 and 0.75.
                const float t = static_cast<float>(j - g) / static_cast<float>(e - g);
                add.emplace_back(j, lerp_box(it->second, nx->second, t));
            }
        }
        for (auto& a : add) frag[a.first] = a.second;
        filled += static_cast<int>(add.size());
    }
    return filled;
}

// Works on the per-frame arrays, so it also bridges the space between two merged fragments. A
// negative max_gap means no limit here, unlike in fill_track_gaps, and 0 fills nothing. Frames
// before the first and after the last valid one stay empty. Arrays whose length is not frame_count
// are left untouched.
int fill_subject_gaps(SubjectSelection& s, int frame_count, int max_gap) {
    if (frame_count <= 0 || static_cast<int>(s.valid.size()) != frame_count ||
        static_cast<int>(s.boxes.size()) != frame_count)
        return 0;
    // The valid frames are listed before filling starts, so interpolated boxes do not become end
    // points themselves.
    std::vector<int> v;
    for (int f = 0; f < frame_count; ++f)
        if (s.valid[f]) v.push_back(f);
    int filled = 0;
    for (size_t k = 1; k < v.size(); ++k) {
        const int b = v[k - 1], e = v[k];
        if (e - b < 2) continue;
        if (max_gap >= 0 && e - b - 1 > max_gap) continue;
        const PersonBox A = s.boxes[b], B = s.boxes[e];
        for (int l = 1; l <= e - b - 1; ++l) {
            const float u = static_cast<float>(l) / static_cast<float>(e - b);
            s.boxes[b + l] = lerp_box(A, B, u);
            s.valid[b + l] = 1;
            ++filled;
        }
    }
    return filled;
}

}  // namespace kx2
