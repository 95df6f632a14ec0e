// Track files (.kxtrack): a head solve that leaves the project and comes
// back onto any layer, plus the sibling-path rules shared by the files that
// sit beside a track (.kxlmk, .attracks, the mouth file) and the camera
// rescale applied when a track lands on a plate of another size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "solve/solver_records.h"

namespace kx2 {

constexpr int kIdentityDim = 253;
constexpr int kExpressionDim = 383;
constexpr int kTrackJointValues = 12;
constexpr uint32_t kTrackFileNewestVersion = 5;

struct TrackSidecarFrame {
    bool valid = false;
    std::array<double, 9> R{};         // row-major, model to camera
    std::array<double, 3> t{};         // perspective: camera translation; ortho: x, y px and scale
    std::vector<double> expression;    // kExpressionDim
    std::array<double, 12> joints{};   // four rotation vectors
    std::array<double, 3> neck_t{};
    double teeth_mm = 0.0;
};

struct TrackSidecar {
    int32_t num_frames = 0;
    CameraK K;
    int32_t plate_w = 0;
    int32_t plate_h = 0;
    std::vector<double> identity;      // kIdentityDim
    std::vector<TrackSidecarFrame> frames;
    bool loaded = false;
    bool ortho = false;
    bool body_pin_track = false;
    bool teeth = false;
};

// Every operation that can fail writes one message to *err (when given) and
// returns false.
bool LoadTrackSidecar(TrackSidecar& out, const std::string& path, std::string* err = nullptr);
// Writes path + ".tmp", checks its size and renames it onto path; the
// temporary is removed on failure and path is never left half written.
bool SaveTrackSidecar(const TrackSidecar& sc, const std::string& path, std::string* err = nullptr);

// Moves freshly written staging files to their final names as one pair; the
// previous files are kept as ".bak" until the new ones are in place and are
// restored when a rename fails.
bool PublishTrackSidecarPair(const std::string& staged_track, const std::string& final_track,
                             const std::string& staged_attracks, const std::string& final_attracks,
                             bool has_attracks, std::string* err = nullptr);

// The camera of a plate from_w x from_h carried over to to_w x to_h.
void ScaleCameraK(CameraK& K, int from_w, int from_h, int to_w, int to_h);

// Plate side inferred from a centred principal point: round(2 c), or 0 when
// c gives no usable size.
int32_t plate_side_from_centre(double c);

// Exact byte sizes of the format, for readers and tests.
size_t track_file_header_bytes(uint32_t version);            // magic .. flags
size_t track_file_record_bytes(uint32_t version, bool teeth);

}  // namespace kx2

// The sibling file of path with ext (".kxlmk", ".attracks", ...): only the
// last extension of the file name is replaced; both separators count.
std::string kx2_sibling_path(const std::string& path, const char* ext);
