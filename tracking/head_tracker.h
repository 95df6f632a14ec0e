// Predict-associate-update box tracker with an appearance layer: one Kalman
// track per target, assignment on 1 - IoU, and identity embeddings that
// re-find a target after an occlusion or an exit, even under a new track.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "tracking/box_kalman.h"

namespace kx2 {

class HeadTracker {
public:
    struct Params {
        float min_score = 0.25f;
        float min_iou = 0.30f;
        int max_age = 8;
        int min_hits = 5;
        float reid_sim = 0.35f;
        int dead_ttl = 60;
        int embed_interval = 30;
    };
    struct DeadEntry {
        int id = 0;
        std::vector<float> embedding;
        int frame = 0;
    };
    struct Reported {
        PersonBox box;
        int id = 0;
    };
    // Identity embedding of the person in box; empty when none could be made.
    using EmbedFn = std::function<std::vector<float>(const uint8_t* image, int width, int height,
                                                     const PersonBox& box)>;

    HeadTracker() = default;
    explicit HeadTracker(const Params& p) : params(p) {}

    std::vector<Reported> update(const std::vector<PersonBox>& detections, const uint8_t* image,
                                 int width, int height, const EmbedFn& embed);

    Params params;
    std::vector<KalmanTrack> live_tracks;
    std::vector<DeadEntry> dead;
    std::set<std::pair<int, int>> cooccur;
    int frame_no = 0;
    int next_id = 1;

private:
    bool seen_with_other(int id) const;
    bool seen_together(int a, int b) const;
};

}  // namespace kx2
