/*
 * Links per-frame head detections into tracks with stable ids in one pass over the clip. The first
 * frame with detections seeds the tracks; later ones are matched greedily, first to ghosts, then
 * to active heads, and leftovers start new tracks. The chosen pairs collect in one list that
 * updates motion state and cache together, after which unmatched heads age, become ghosts or are
 * dropped. Ids count up from 0 and are not reused, so per-id flags can be indexed directly.
 */
#include "tracking/head_matching.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "tracking/kadrix_log.h"

namespace kx2 {
namespace {

struct TrackState {
    float x = 0.f, y = 0.f;
    std::array<float, kFlameIdentityCount> identity{};
    float scale = 0.f;
    float vx = 0.f, vy = 0.f;
    // Only its length is read, as a measure of how established the head is: 2, 5 and 10 entries
    // change the rules that apply to it.
    std::vector<std::pair<float, float>> history;
    int missed = 0;
};

float identity_distance(const HeadTrackingFrame& d, const std::array<float, kFlameIdentityCount>& id) {
    double s = 0.0;
    for (int k = 0; k < kFlameIdentityCount; ++k) {
        const double e = static_cast<double>(d.params[k]) - id[k];
        s += e * e;
    }
    return static_cast<float>(std::sqrt(s));
}

float dist(float ax, float ay, float bx, float by) {
    return std::sqrt((ax - bx) * (ax - bx) + (ay - by) * (ay - by));
}

TrackState state_of(const HeadTrackingFrame& d) {
    TrackState t;
    t.x = d.cx;
    t.y = d.cy;
    std::copy(d.params.begin(), d.params.begin() + kFlameIdentityCount, t.identity.begin());
    t.scale = d.scale;
    t.history.push_back({d.cx, d.cy});
    return t;
}

std::string f6(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
    return buf;
}

}  // namespace

int MatchHeadsAcrossFrames(const std::vector<FrameDetections>& frames, int frame_count,
                           MultiHeadCache& cache) {
    cache.tracks.clear();
    const float m = std::max(cache.canvas_width, cache.canvas_height);
    // The pixel gates are set for a longer side of 1920 and grow with the canvas: 3840 gives s = 2
    // and a normal gate of 200. An unset canvas falls back to s = 1.
    const float s = m > 0.f ? m / 1920.f : 1.f;
    kadrix_system_log("HeadTracker: canvas_max=" + f6(m) + " threshold_scale=" + f6(s) +
                      " normal_thresh=" + f6(100.f * s));
    const float reacquire = 150.f * s, normal = 100.f * s, crowded_gate = 75.f * s,
                crowded_cap = 50.f * s;
    int next_id = 0;
    std::map<int, TrackState> active, ghosts;
    bool started = false;
    const int n_frames = std::min<int>(frame_count, static_cast<int>(frames.size()));
    auto new_track_vector = [&](int id) {
        // One slot per clip frame, so frames where the head is not matched keep a default entry
        // with valid false.
        cache.tracks[id] = std::vector<HeadTrackingFrame>(static_cast<size_t>(std::max(frame_count, 0)));
    };

    for (int i = 0; i < n_frames; ++i) {
        const FrameDetections& D = frames[i];
        // Empty frames are skipped whole: no missed counter moves, so a run of them expires no
        // ghost and drops no head.
        if (D.empty()) continue;
        if (!started) {
            started = true;
            const int take = std::min<int>(static_cast<int>(D.size()), kMaxMatchedHeads);
            for (int k = 0; k < take; ++k) {
                const int id = next_id++;
                active[id] = state_of(D[k]);
                new_track_vector(id);
                cache.tracks[id][i] = D[k];
            }
            continue;
        }
        const size_t nd = D.size();
        // crowded marks detections whose square boxes, of side scale, overlap another by an IoU
        // above 0.3. Two heads of scale 100 set 50 apart horizontally share 5000 of 15000, or
        // 0.33, and both are marked.
        std::vector<char> crowded(nd, 0), taken(nd, 0);
        for (size_t a = 0; a < nd; ++a)
            for (size_t b = a + 1; b < nd; ++b) {
                float ha = 0.5f * D[a].scale, hb = 0.5f * D[b].scale;
                if (ha < 1.f) ha = 50.f;
                if (hb < 1.f) hb = 50.f;
                const float iw = std::max(0.f, std::min(D[a].cx + ha, D[b].cx + hb) -
                                                   std::max(D[a].cx - ha, D[b].cx - hb));
                const float ih = std::max(0.f, std::min(D[a].cy + ha, D[b].cy + hb) -
                                                   std::max(D[a].cy - ha, D[b].cy - hb));
                const float inter = iw * ih;
                const float uni = 4 * ha * ha + 4 * hb * hb - inter;
                if (uni > 0.f && inter / uni > 0.3f) crowded[a] = crowded[b] = 1;
            }
        std::vector<std::pair<size_t, int>> matches;
        // Frames with detections since each re-acquired ghost's last match:
        // its velocity is per frame, so its first step back spreads over them.
        std::map<int, int> reacquired_after;

        // Ghosts first.
        std::vector<int> ghost_ids;
        for (const auto& g : ghosts) ghost_ids.push_back(g.first);
        for (int id : ghost_ids) {
            TrackState& g = ghosts[id];
            // missed counts detection frames since the last match, so the ghost is extrapolated to
            // the current one: x = 400, vx = 5 and missed = 3 give 415.
            const float px = g.x + g.missed * g.vx, py = g.y + g.missed * g.vy;
            float best = 1e9f;
            int win = -1;
            for (size_t d = 0; d < nd; ++d) {
                if (taken[d]) continue;
                const float cost = dist(D[d].cx, D[d].cy, px, py) + 0.3f * identity_distance(D[d], g.identity) +
                                   0.2f * std::fabs(D[d].scale - g.scale);
                if (cost < best && cost < reacquire) {
                    best = cost;
                    win = static_cast<int>(d);
                }
            }
            if (win < 0) continue;
            // Saved before missed is reset, since the update step divides the jump by it. The copy
            // into active likewise has to precede the erase, after which g dangles.
            reacquired_after[id] = std::max(1, g.missed);
            g.missed = 0;
            active[id] = g;
            ghosts.erase(id);
            matches.emplace_back(static_cast<size_t>(win), id);
            taken[win] = 1;
            kadrix_system_log("Frame " + std::to_string(i) + ": ghost " + std::to_string(id) + " re-acquired");
        }
        std::vector<char> matched_id(kMaxMatchedHeads, 0);
        for (const auto& mt : matches) matched_id[mt.second] = 1;

        // Active heads, by id.
        for (auto& kv : active) {
            const int id = kv.first;
            TrackState& t = kv.second;
            if (matched_id[id] || t.missed > 60) continue;
            const size_t n = t.history.size();
            float best = 1e9f;
            int win = -1;
            for (size_t d = 0; d < nd; ++d) {
                if (taken[d]) continue;
                float cost = dist(D[d].cx, D[d].cy, t.x, t.y) + 0.3f * identity_distance(D[d], t.identity) +
                             0.2f * std::fabs(D[d].scale - t.scale);
                // Two or more positions give a velocity, so distance to the predicted point is
                // added, at weight 2 for crowded detections and 0.5 for others.
                if (n >= 2)
                    cost += dist(D[d].cx, D[d].cy, t.x + t.vx, t.y + t.vy) * (crowded[d] ? 2.0f : 0.5f);
                float gate = crowded[d] ? crowded_gate : normal;
                // Young heads get double the gate, 200 instead of 100 at s = 1, while established
                // ones face the stricter cap of 50 on crowded detections.
                if (n < 5) gate *= 2.f;
                if (crowded[d] && cost > crowded_cap && n >= 10) continue;
                if (cost < best && cost < gate) {
                    best = cost;
                    win = static_cast<int>(d);
                }
            }
            if (win < 0) continue;
            matches.emplace_back(static_cast<size_t>(win), id);
            matched_id[id] = 1;
            taken[win] = 1;
        }

        // New heads, at most eight over the clip.
        for (size_t d = 0; d < nd && next_id < kMaxMatchedHeads; ++d) {
            if (taken[d]) continue;
            const int id = next_id++;
            active[id] = state_of(D[d]);
            new_track_vector(id);
            // Queued like a match so that the update loop also writes the cache; the state already
            // equals the detection, so the velocity comes out as zero.
            matches.emplace_back(d, id);
            matched_id[id] = 1;
            taken[d] = 1;
            kadrix_system_log("Frame " + std::to_string(i) + ": new head " + std::to_string(id));
        }

        for (const auto& mt : matches) {
            const HeadTrackingFrame& det = D[mt.first];
            TrackState& t = active[mt.second];
            auto gap = reacquired_after.find(mt.second);
            const float steps = gap == reacquired_after.end() ? 1.f : static_cast<float>(gap->second);
            // Velocity has to be taken before x and y are overwritten. A ghost back after 4 steps
            // and 40 pixels gets 10 per frame, not 40.
            t.vx = (det.cx - t.x) / steps;
            t.vy = (det.cy - t.y) / steps;
            t.x = det.cx;
            t.y = det.cy;
            std::copy(det.params.begin(), det.params.begin() + kFlameIdentityCount, t.identity.begin());
            t.scale = 0.1f * det.scale + 0.9f * t.scale;
            t.history.push_back({det.cx, det.cy});
            if (t.history.size() >= 31) t.history.erase(t.history.begin(), t.history.end() - 30);
            t.missed = 0;
            cache.tracks[mt.second][i] = det;
        }

        // Misses of active heads: ghost beside another head, drop after 60, else wait.
        std::vector<int> active_ids;
        for (const auto& kv : active) active_ids.push_back(kv.first);
        for (int id : active_ids) {
            if (matched_id[id]) continue;
            TrackState& t = active[id];
            const int k = t.missed;
            t.missed = k + 1;
            bool near = false;
            for (size_t d = 0; d < nd; ++d) near = near || dist(D[d].cx, D[d].cy, t.x, t.y) < normal;
            // Ghosting is decided at the first miss only; a head with a short history or no
            // detection nearby stays active and is dropped at its 61st miss in a row.
            if (k == 0 && t.history.size() >= 10 && near) {
                ghosts[id] = t;
                active.erase(id);
                kadrix_system_log("Frame " + std::to_string(i) + ": head " + std::to_string(id) + " ghosted");
            } else if (k >= 60) {
                active.erase(id);
            }
        }
        std::vector<int> gids;
        for (const auto& g : ghosts) gids.push_back(g.first);
        // Heads ghosted just above are aged again here, from 1 to 2, which fits the two steps from
        // their last match to the next detection frame. A ghost last matched at detection frame 0
        // gets its final try at frame 15 and is then erased.
        for (int id : gids) {
            TrackState& g = ghosts[id];
            const int k = g.missed;
            g.missed = k + 1;
            if (k >= 15) {
                ghosts.erase(id);
                kadrix_system_log("Frame " + std::to_string(i) + ": ghost " + std::to_string(id) + " expired");
            }
        }
    }
    cache.head_count = next_id;
    cache.frame_count = frame_count;
    kadrix_system_log("HeadTracker: " + std::to_string(next_id) + " unique heads tracked");
    return next_id;
}

}  // namespace kx2
