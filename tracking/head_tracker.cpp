/*
 * Follows person boxes from frame to frame and keeps their ids stable. One update call filters the
 * boxes, predicts the tracks, assigns by overlap, recovers lost tracks, retires stale ones, starts
 * new ones and refreshes embeddings. The matching stages work on the boxes earlier ones left free,
 * so reordering them changes who gets which id. Expiry and refresh intervals are counted in
 * frame_no, so update must run once per frame, in order, even when nothing was detected.
 */
#include "tracking/head_tracker.h"

#include <algorithm>
#include <cmath>

#include "tracking/hungarian.h"

namespace kx2 {
namespace {

// Clamping each side keeps a box inverted on both axes from getting a positive area; it counts as
// 0.
float box_area(const PersonBox& b) {
    return std::max(0.f, b.x1 - b.x0) * std::max(0.f, b.y1 - b.y0);
}

// Drops whole-frame "group" boxes that hold two or more of the other boxes.
std::vector<PersonBox> drop_group_boxes(const std::vector<PersonBox>& kept, int width, int height) {
    if (width < 1 || height < 1 || kept.size() < 3) return kept;
    const float frame_area = static_cast<float>(width) * static_cast<float>(height);
    std::vector<PersonBox> out;
    for (size_t i = 0; i < kept.size(); ++i) {
        const PersonBox& big = kept[i];
        bool remove = false;
        // At 1920 x 1080 a box must cover 1762560 pixels to be a candidate. Containment is tested
        // against kept rather than out, so the result does not depend on box order.
        if (box_area(big) >= 0.85f * frame_area) {
            int inside = 0;
            for (size_t j = 0; j < kept.size(); ++j) {
                if (j == i || !(box_area(kept[j]) > 0.f)) continue;
                if (box_containment(kept[j], big) >= 0.9f) ++inside;
            }
            remove = inside >= 2;
        }
        if (!remove) out.push_back(big);
    }
    return out;
}

}  // namespace

bool HeadTracker::seen_with_other(int id) const {
    for (const auto& pr : cooccur)
        if (pr.first == id || pr.second == id) return true;
    return false;
}

// Pairs are stored with the smaller id first, so the lookup has to order its arguments the same
// way.
bool HeadTracker::seen_together(int a, int b) const {
    return cooccur.count({std::min(a, b), std::max(a, b)}) > 0;
}

std::vector<HeadTracker::Reported> HeadTracker::update(const std::vector<PersonBox>& detections,
                                                       const uint8_t* image, int width,
                                                       int height, const EmbedFn& embed) {
    ++frame_no;
    // Without a callback or an image the appearance stages are skipped, and overlap and the
    // single-box join do the work alone.
    const bool appearance = static_cast<bool>(embed) && image != nullptr;
    auto embed_box = [&](const PersonBox& b) { return embed(image, width, height, b); };

    std::vector<PersonBox> kept;
    for (const PersonBox& d : detections) {
        // A box with a corner that is not a number cannot be tracked.
        const bool finite = std::isfinite(d.x0) && std::isfinite(d.y0) && std::isfinite(d.x1) &&
                            std::isfinite(d.y1);
        // A NaN score fails this comparison too and drops the box.
        if (finite && d.score >= params.min_score) kept.push_back(d);
    }
    const std::vector<PersonBox> D = drop_group_boxes(kept, width, height);

    for (KalmanTrack& t : live_tracks) t.predict();

    const int T = static_cast<int>(live_tracks.size());
    const int N = static_cast<int>(D.size());
    std::vector<double> cost(static_cast<size_t>(T) * N);
    for (int t = 0; t < T; ++t) {
        const PersonBox tb = live_tracks[t].box();
        for (int d = 0; d < N; ++d)
            cost[static_cast<size_t>(t) * N + d] = 1.0 - person_iou(tb, D[d]);
    }
    // The bound turns min_iou into a cost: at 0.30 it is 0.70, so an IoU of 0.45 (cost 0.55) may
    // pair and one of 0.20 (cost 0.80) may not.
    const Assignment as = hungarian_assign(cost, T, N, 1.0 - params.min_iou);
    for (const auto& m : as.matches) live_tracks[m.first].update(D[m.second], D[m.second].score, frame_no);

    std::vector<char> box_free(N, 1), track_free(T, 1);
    for (const auto& m : as.matches) {
        box_free[m.second] = 0;
        track_free[m.first] = 0;
    }

    // Re-identification of lost tracks against the unmatched boxes.
    std::vector<char> reidentified(T, 0);
    if (appearance && !as.unmatched_rows.empty()) {
        // Only lost tracks with a stored embedding can be compared; a track is removed once
        // claimed, so two boxes cannot take the same one.
        std::vector<int> candidates;
        for (int t : as.unmatched_rows)
            if (!live_tracks[t].embeddings.empty()) candidates.push_back(t);
        for (int d : as.unmatched_cols) {
            if (candidates.empty()) break;
            std::vector<float> e = embed_box(D[d]);
            if (e.empty()) continue;
            float best = -2.f;
            size_t best_k = 0;
            for (size_t k = 0; k < candidates.size(); ++k) {
                const float s = cosine_sim(e, live_tracks[candidates[k]].embedding());
                if (s > best) {
                    best = s;
                    best_k = k;
                }
            }
            if (best >= params.reid_sim) {
                KalmanTrack& t = live_tracks[candidates[best_k]];
                t.reupdate(D[d], frame_no);
                t.update(D[d], D[d].score, frame_no);
                t.add_embedding(e);
                t.last_embed_frame = frame_no;
                reidentified[candidates[best_k]] = 1;
                track_free[candidates[best_k]] = 0;
                candidates.erase(candidates.begin() + static_cast<long>(best_k));
                box_free[d] = 0;
            }
        }
    }

    // Single lost track and single new box: join them unless appearance says no.
    if (as.unmatched_rows.size() == 1 && !reidentified[as.unmatched_rows[0]]) {
        // Counts what re-identification left over; with two or more free boxes the pairing would
        // be ambiguous and no join is made.
        int free_box = -1, free_count = 0;
        for (int d = 0; d < N; ++d)
            if (box_free[d]) {
                ++free_count;
                free_box = d;
            }
        if (free_count == 1) {
            const int ti = as.unmatched_rows[0];
            KalmanTrack& t = live_tracks[ti];
            // Appearance gets a say only for a track that has been seen beside another one and has
            // an embedding. Otherwise, or when embedding the box fails, the join goes ahead with
            // no test of distance or overlap.
            bool join = true;
            if (seen_with_other(t.id) && !t.embeddings.empty() && appearance) {
                const std::vector<float> e = embed_box(D[free_box]);
                if (!e.empty()) join = cosine_sim(e, t.embedding()) >= params.reid_sim;
            }
            if (join) {
                t.reupdate(D[free_box], frame_no);
                t.update(D[free_box], D[free_box].score, frame_no);
                if (appearance) {
                    const std::vector<float> e = embed_box(D[free_box]);
                    if (!e.empty()) {
                        t.add_embedding(e);
                        t.last_embed_frame = frame_no;
                    }
                }
                box_free[free_box] = 0;
                track_free[ti] = 0;
            }
        }
    }

    // Retirement of tracks missed too long; their identity stays for revival.
    std::vector<KalmanTrack> alive;
    alive.reserve(live_tracks.size());
    for (KalmanTrack& t : live_tracks) {
        if (t.time_since_update > params.max_age) {
            // Without an embedding there is nothing to recognise the track by later, so no entry
            // is kept.
            if (!t.embeddings.empty()) dead.push_back({t.id, t.embedding(), frame_no});
        } else {
            alive.push_back(std::move(t));
        }
    }
    live_tracks.swap(alive);
    // Expired before the births so that old entries cannot be revived: with dead_ttl 60, an entry
    // from frame 100 lasts through frame 160.
    dead.erase(std::remove_if(dead.begin(), dead.end(),
                              [&](const DeadEntry& e) { return frame_no - e.frame > params.dead_ttl; }),
               dead.end());

    // Births, possibly under a revived identity.
    for (int d = 0; d < N; ++d) {
        if (!box_free[d]) continue;
        const PersonBox& b = D[d];
        int id = -1;
        std::vector<float> e;
        if (appearance && !dead.empty()) {
            e = embed_box(b);
            if (!e.empty()) {
                float best = -2.f;
                size_t best_k = 0;
                for (size_t k = 0; k < dead.size(); ++k) {
                    const float s = cosine_sim(e, dead[k].embedding);
                    if (s > best) {
                        best = s;
                        best_k = k;
                    }
                }
                if (best >= params.reid_sim) {
                    id = dead[best_k].id;
                    // Removed so that a second box in this frame cannot claim the same id.
                    dead.erase(dead.begin() + static_cast<long>(best_k));
                }
            }
        }
        const bool revived = id >= 0;
        if (!revived) id = next_id++;
        KalmanTrack t(id, b, b.score, frame_no);
        // A revived track already has its older id, so it skips the merge search and does not wait
        // for min_hits.
        if (revived) {
            t.add_embedding(e);
            t.last_embed_frame = frame_no;
            t.confirmed = true;
            t.merge_searched = true;
        }
        live_tracks.push_back(std::move(t));
    }

    for (KalmanTrack& t : live_tracks)
        if (t.hits >= params.min_hits) t.confirmed = true;

    // Two ids updated in one frame are taken to be different people. The merge search below uses
    // these pairs as a veto, so they are recorded first. Tracks can share an id after a merge,
    // which the a != b test leaves out.
    for (size_t i = 0; i < live_tracks.size(); ++i) {
        if (live_tracks[i].time_since_update != 0) continue;
        for (size_t j = i + 1; j < live_tracks.size(); ++j) {
            if (live_tracks[j].time_since_update != 0) continue;
            const int a = live_tracks[i].id, b = live_tracks[j].id;
            if (a != b) cooccur.insert({std::min(a, b), std::max(a, b)});
        }
    }

    // Embedding refresh, and a one-time search for an older identity.
    if (appearance) {
        for (size_t i = 0; i < live_tracks.size(); ++i) {
            KalmanTrack& t = live_tracks[i];
            if (t.time_since_update != 0) continue;
            // Due at the first chance, then at embed_interval spacing until more than four
            // embeddings are held: after frame 10 comes frame 40. A failed embedding leaves
            // last_embed_frame as it is, so the track stays due.
            const bool due = t.last_embed_frame == -1 ||
                             (t.embeddings.size() <= 4 &&
                              frame_no - t.last_embed_frame >= params.embed_interval);
            if (!due) continue;
            std::vector<float> e = embed_box(t.last_box);
            if (e.empty()) continue;
            t.add_embedding(e);
            t.last_embed_frame = frame_no;
            if (t.merge_searched) continue;
            // Set before the outcome is known: the search runs once per track, whether or not it
            // finds anything.
            t.merge_searched = true;
            const std::vector<float> q = t.embedding();
            float best = -2.f;
            int win_dead = -1, win_live = -1;
            for (size_t k = 0; k < dead.size(); ++k) {
                if (seen_together(t.id, dead[k].id)) continue;
                const float s = cosine_sim(q, dead[k].embedding);
                if (s > best) {
                    best = s;
                    win_dead = static_cast<int>(k);
                    // At most one of the two winners is set, and the strict comparison lets a dead
                    // entry win a tie with a live track.
                    win_live = -1;
                }
            }
            for (size_t k = 0; k < live_tracks.size(); ++k) {
                if (k == i || live_tracks[k].embeddings.empty()) continue;
                if (seen_together(t.id, live_tracks[k].id)) continue;
                const float s = cosine_sim(q, live_tracks[k].embedding());
                if (s > best) {
                    best = s;
                    win_live = static_cast<int>(k);
                    win_dead = -1;
                }
            }
            if ((win_dead >= 0 || win_live >= 0) && best >= params.reid_sim) {
                if (win_dead >= 0) {
                    // Only the id changes hands; the track keeps its own motion state. The dead
                    // entry goes, whereas a live winner stays in the list under the same id.
                    t.id = dead[win_dead].id;
                    dead.erase(dead.begin() + win_dead);
                } else {
                    t.id = live_tracks[win_live].id;
                }
                t.confirmed = true;
            }
        }
    }

    std::vector<Reported> out;
    for (const KalmanTrack& t : live_tracks) {
        if (t.time_since_update != 0) continue;
        Reported r;
        r.box = t.box();
        r.box.score = t.score;
        r.id = t.id;
        out.push_back(r);
    }
    return out;
}

}  // namespace kx2
