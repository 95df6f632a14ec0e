// The subject an Analyze run follows: people are looked for on the pick frame
// (then frame 0), the only one is locked at once, and with several the After
// Effects build arms the viewer's head pick while the OpenFX build locks the
// one head_select names.
#pragma once

#include <functional>
#include <vector>

#include "effect/host_build.h"
#include "effect/kadrix2_plugin.h"
#include "inference/person_box.h"

namespace kx2 {

// People found on one frame; empty when the frame is not available.
using PickDetect = std::function<std::vector<PersonBox>(int frame, int& width, int& height)>;

enum class PickOutcome { Locked, NoPeople, ViewerPickArmed };

struct PickRequest {
    HostBuild build = HostBuild::OpenFX;
    int pick_frame = 0;   // the playhead; below 1 means frame 0
    int head_select = 0;  // 0..7
};

// Locks a person into the instance (box, centre, emptied embedding).
void lock_subject(Kadrix2Plugin::InstanceData& inst, const PersonBox& box);

// Without instance data the pick still runs and reports, but stores nothing.
PickOutcome pick_subject(const PickRequest& req, const PickDetect& detect, Kadrix2Plugin::InstanceData* inst,
                         int* people_found);

}  // namespace kx2
