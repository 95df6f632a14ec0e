/*
 * Turns the people a detector finds on one frame into a locked subject or a pending pick.
 * pick_subject detects, falls back to frame 0, notes the frame used and its size in the instance,
 * then either calls lock_subject or stores the boxes as candidates.
 */
#include "effect/analysis/subject_pick.h"

#include <algorithm>

namespace kx2 {

void lock_subject(Kadrix2Plugin::InstanceData& inst, const PersonBox& box) {
    inst.locked_subject = box;
    inst.head_locked = true;
    inst.lock_point_x = 0.5f * (box.x0 + box.x1);
    inst.lock_point_y = 0.5f * (box.y0 + box.y1);
    // The embedding belongs to the person locked before. run_tracking_prepass hands it to the
    // tracker, so it must not outlive a change of subject.
    inst.reference_embedding.clear();
    inst.has_reference_embedding = false;
    inst.reference_embedding_mode = 0;
}

PickOutcome pick_subject(const PickRequest& req, const PickDetect& detect, Kadrix2Plugin::InstanceData* inst,
                         int* people_found) {
    const int first = req.pick_frame < 1 ? 0 : req.pick_frame;
    int w = 0, h = 0, frame = first;
    std::vector<PersonBox> people = detect ? detect(first, w, h) : std::vector<PersonBox>();
    if (people.empty() && first != 0) {
        // The stored frame number has to match the frame whose boxes and size are kept.
        frame = 0;
        people = detect ? detect(0, w, h) : std::vector<PersonBox>();
    }
    if (people_found) *people_found = static_cast<int>(people.size());
    if (people.empty()) return PickOutcome::NoPeople;
    if (inst) {
        inst->pick_frame_width = w;
        inst->pick_frame_height = h;
        inst->pick_frame = frame;
    }
    if (people.size() == 1) {
        if (inst) {
            lock_subject(*inst, people[0]);
            inst->pick_pending = false;
            inst->pick_candidates.clear();
        }
        return PickOutcome::Locked;
    }
    if (req.build == HostBuild::AfterEffects) {
        if (!inst) return PickOutcome::Locked;  // nothing to arm: the run goes on without a lock
        inst->pick_candidates.clear();
        for (const PersonBox& b : people) inst->pick_candidates.push_back(Kadrix2Plugin::PickCandidate{b});
        inst->pick_pending = true;
        inst->head_locked = false;
        inst->pick_hover = -1;
        return PickOutcome::ViewerPickArmed;
    }
    if (inst) {
        // Clamped at both ends: with 3 people, head_select 7 takes index 2 and -1 takes index 0.
        // The list is not empty here, so size() - 1 cannot wrap.
        const size_t k = std::min(people.size() - 1, static_cast<size_t>(std::max(0, req.head_select)));
        lock_subject(*inst, people[k]);
    }
    return PickOutcome::Locked;
}

}  // namespace kx2
