// Shared by the Analyze end-to-end tests: the model folder of stand-in
// networks for the synthetic head clip, reading the clip's truth and
// comparing the pose keys of a kx2-ofxhost --show-keys dump with it.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

namespace e2etest {

// Fills dir with links to the stand-in networks, the colour-decoding dense
// network and the synthetic head; with clip_landmarks also the landmark
// networks that read the clip and their mappings, else the head's own key
// point mapping. Empty on success, else the link that failed.
std::string link_clip_models(const std::string& fixtures, const std::string& dir, bool clip_landmarks);

// The same for the table's heads: head B's model and the networks that read
// its colour box when head_b; with every_standin also the remaining stand-in
// networks (SAM2, point map, lip segmentation), as a full install has them.
std::string link_table_models(const std::string& fixtures, const std::string& dir, bool head_b, bool every_standin);

struct TruthFrame {
    int frame = 0;
    bool outlier = false;
    std::array<double, 9> R{};
    std::array<double, 3> t{};
};

// truth.txt rows: frame, outlier, R (9, row-major), t (3).
std::vector<TruthFrame> read_truth(const std::string& clip);
// steady.txt, the same rows for the path the head follows without its
// jitter and its jump (empty when the clip has none).
std::vector<TruthFrame> read_steady(const std::string& clip);

// "@frame = a" or "@frame = a,b" lines after "param ID " in a --show-keys dump.
std::map<int, std::vector<double>> keys_of(const std::string& out, const std::string& id);
int key_count(const std::string& out, const std::string& id);

// R = Ry(yaw) Rx(pitch) Rz(roll), the decomposition the pose keys use.
std::array<double, 9> rotation_from_keys(double pitch_deg, double yaw_deg, double roll_deg);
// Angle (degrees) of the rotation between two rotations.
double angle_between(const std::array<double, 9>& a, const std::array<double, 9>& b);

// How the truth's translation and the scale key read. Orthographic: t is
// (head x px, head y px, pixels per metre) and the scale key is pixels per
// metre. Perspective: t is the head origin in camera metres and the scale key
// is its depth, with the focal length focal_px and the principal point at the
// frame's centre.
struct PoseCompare {
    int width = 0;
    int height = 0;
    bool perspective_truth = false;
    bool perspective_keys = false;
    double focal_px = 0.0;
};

// One compared frame's errors.
struct FrameErrors {
    int frame = 0;
    double rotation_deg = 0.0;        // keyed rotation
    double posed_rotation_deg = 0.0;  // the posed head (root and neck joints); the keyed one without a record
    double position_px = 0.0;
    double scale_pct = 0.0;
};

// Per-frame errors of the pitch, yaw, roll, head_pos and scale keys (and of
// the vez_data records' posed head) against the truth, the outlier left out;
// frames without one of the keys go to missing.
std::vector<FrameErrors> frame_errors(const std::string& out, const std::vector<TruthFrame>& truth,
                                      const PoseCompare& how, std::vector<int>* missing);

// The vez_track_k record of a --show-keys dump names the perspective camera.
bool perspective_track(const std::string& out);

struct PoseErrors {
    double worst_rotation_deg = 0.0;
    double mean_rotation_deg = 0.0;
    double worst_position_px = 0.0;
    double mean_position_px = 0.0;
    double worst_scale_pct = 0.0;
    int frames = 0;               // compared frames (the outlier is left out)
    std::vector<int> missing;     // frames without one of the pose keys
};

// Frame-to-frame jitter of the keys: the RMS second difference of the keyed
// rotation (degrees, on the rotation group) and of the keyed head position
// (px) over the frames whose neighbours are keyed, the second differences
// that touch frame `skip` left out.
struct KeyJitter {
    double rotation_deg = 0.0;
    double position_px = 0.0;
    int triples = 0;
};
KeyJitter key_jitter(const std::string& out, const PoseCompare& how, int skip);

// Per-frame errors of the pitch, yaw, roll, head_pos and scale keys against
// the truth, printed one line per frame under the tag; scale as the pixels
// per metre at the head origin.
PoseErrors compare_pose_keys(const std::string& out, const std::vector<TruthFrame>& truth, const PoseCompare& how,
                             const std::string& tag);

}  // namespace e2etest
