// Turning a solved sequence into what the rest of the effect reads: the pose
// keys (head_pos, pitch, yaw, roll, scale), the six face-region point keys
// and one vez_data record per written frame, each carrying its teeth
// push-back.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "solve/solver_records.h"

namespace hostweave {
class AnalysisContext;
}

namespace kx2 {

struct VezModel;

// Per-vertex weights of the six face regions, one float per model vertex.
struct FaceRegionWeights {
    bool valid = false;
    std::vector<float> left_eye, right_eye, nose, lips, left_mouth, right_mouth;
};

// Valid only when the model is loaded and holds the groups left_eye,
// right_eye and nose_region; lips and mouth sides are zero where their
// groups are missing.
FaceRegionWeights build_face_region_weights(const VezModel& model);

// Keys left_eye_pos .. lips_pos at the frame: each region's weighted 3-D
// centroid of `verts` (N x 3 row-major), projected. Weak perspective:
// u = s x + tx, v = s y + ty with t = (tx, ty, s); perspective: the pinhole
// camera. A region with almost no weight, or behind the camera, gets no key.
void write_face_region_point2ds(hostweave::AnalysisContext& ctx, int frame, int width, int height,
                                const std::vector<double>& verts, bool weak_perspective, const double t[3],
                                const CameraK& camera, const FaceRegionWeights& weights);

// Decomposition R = Ry(yaw) Rx(pitch) Rz(roll) of a row-major rotation, radians.
struct PoseAngles {
    double pitch = 0.0;
    double yaw = 0.0;
    double roll = 0.0;
};
PoseAngles pose_angles(const std::array<double, 9>& R);

// The head position in plate pixels: (tx, ty) in weak perspective, the
// projected origin otherwise. False for a perspective depth of zero or a
// non-finite result (no head position exists then).
bool head_position_px(const FrameResult& f, bool weak_perspective, const CameraK& camera, double& u, double& v);

// The camera-space head of one frame (weak perspective: rotated only),
// 17,821 rows of x, y, z, from the model's posing with the frame's teeth
// push-back applied.
std::vector<double> vez_camera_verts_fr(const VezModel& model, const FrameResult& f, const std::vector<double>& identity,
                                        bool weak_perspective);

// What the writer works with besides the context and the frames.
struct PoseKeyframeJob {
    const std::vector<FrameResult>* results = nullptr;
    std::vector<uint8_t> valid;      // one byte per frame: usable solve
    std::vector<int> solved;         // frames to write when valid is not used
    bool use_valid = false;
    int frame_count = 0;
    int width = 0;
    int height = 0;
    bool weak_perspective = false;
    CameraK camera;
    std::vector<double> identity;    // 253
    double progress_from = 0.0;
    double progress_to = 1.0;
    // The head model for teeth push-back and face-region points; null or not
    // loaded leaves both out. model_mu is held around the push-back only.
    const VezModel* model = nullptr;
    std::mutex* model_mu = nullptr;
};

// Frames whose camera-space meshes the writer poses at a time, on the row
// workers, ahead of writing their keys in order on the calling thread: a few
// per worker, so that the meshes held stay small however long the clip.
int pose_keyframe_mesh_block();

// Writes the keys and records in frame order; returns the (frame, result)
// pairs selected, whole even when the progress hook stopped the loop (then
// cancelled is true and later frames have no keys).
std::vector<std::pair<int, int>> write_pose_keyframes(hostweave::AnalysisContext& ctx, const PoseKeyframeJob& job,
                                                      bool& cancelled);

// The same with the process-wide head model when it is ready.
PoseKeyframeJob pose_keyframe_job_with_shared_model();

}  // namespace kx2
