// Export Track: the current solve of one effect instance written as a track
// file, with the instance's dense atlas tracks beside it when its embedded
// Zerirora fold cache covers the same frames. Both files are published as
// one pair.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "effect/records/vez_records.h"
#include "effect/render/render_pose.h"
#include "solve/solver_records.h"

namespace hostweave {
class AnalysisContext;
}

namespace kx2 {

// (record in and out, override, identity, orthographic, camera or null,
// plate width, pixel aspect, plate height)
using PoseOverrideFn = std::function<void(VezRecord&, const PoseOverride&, const std::vector<double>&, bool,
                                          const CameraK*, int, double, int)>;

// What Export Track needs of the dense tracker's embedded fold cache.
struct FoldCacheTracks {
    // The frame count of an embedded fold cache, or -1 when the bytes do not
    // decode as one.
    std::function<int(const std::vector<uint8_t>&)> frames;
    // Whether the cache's tracker payload rebuilds a dense track set.
    std::function<bool(const std::vector<uint8_t>&)> rebuild;
    // Writes the rebuilt track set as an .attracks file at the path.
    std::function<bool(const std::vector<uint8_t>&, const std::string&, std::string&)> save;
};

struct ExportTrackServices {
    std::function<std::string()> save_path;  // empty answer: cancelled
    std::function<bool()> model_ready;       // loads the head model on first need
    PoseOverrideFn apply_pose_override;      // empty: no key can be applied
    FoldCacheTracks fold_tracks;             // empty: no dense tracks go along
    double pos_sensitivity = 15.0;           // "Position Sensitivity", percent
    double pose_rebuild = 1.0;               // "Pose Rebuild": 0 old way, else new way
};

void run_export_track(hostweave::AnalysisContext& ctx, const ExportTrackServices& services);

}  // namespace kx2
