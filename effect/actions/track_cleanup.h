// Track clean-up: the tracking keys of the playhead frame or of a frame
// range are deleted and the two per-frame solve records inside it rebuilt
// by interpolating between the surviving records on either side.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <string>

namespace hostweave {
class AnalysisContext;
}

namespace kx2 {

constexpr size_t kVezSlots = 416;
using VezArbSlots = std::array<double, kVezSlots>;  // slot 0 holds the tag
using ShelfRotation = std::array<double, 9>;

// vez_data at a frame: true for a record of at least 3,264 bytes with the
// tag; the rest of a short record reads as zeros. out is untouched on false.
bool read_vez_at(hostweave::AnalysisContext& ctx, int frame, VezArbSlots& out);
// vez_shelf_data at a frame: true for 80 bytes or more with the tag.
bool read_shelf_at(hostweave::AnalysisContext& ctx, int frame, ShelfRotation& out);

// Spherical interpolation of two row-major rotations along the shorter arc.
void kx2_slerp_R(const double Ra[9], const double Rb[9], double t, double out[9]);

// The record between P (t = 0) and N (t = 1), rotation aside: every value
// slot interpolated, the one-jaw switch from the nearer side.
void blend_slots(const VezArbSlots& P, const VezArbSlots& N, double t, VezArbSlots& r);

struct TrackCleanupServices {
    // The effect's current parameter values (cleanup_in, cleanup_out).
    const std::unordered_map<std::string, double>* current_params = nullptr;
    // Drops the embedded Zerirora fold, which no longer matches the track.
    std::function<void(hostweave::AnalysisContext&, const std::string& reason)> invalidate_zerirora;
};

void run_track_cleanup(hostweave::AnalysisContext& ctx, bool at_playhead, const TrackCleanupServices& services);

}  // namespace kx2
