#pragma once
// The lip-seam rig: head-model vertex lists and expression components on
// which the lip-seam fit works, read once per process from lip_seam_rig.npz.
#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

class Npz;

struct LipSeamRig {
    std::vector<int32_t> upper, lower, anchors, lips_all, lf, skull;
    std::vector<uint8_t> lips_mask;  // 17,821 bytes, 1 for every lips_all vertex
    // Template positions of the skull vertices (rounded to float); filled by
    // the first fit and again whenever its row count differs from skull's.
    Eigen::Matrix<double, Eigen::Dynamic, 3> skull_template;
    uint8_t ready = 0;
};

// Replaces the process-wide rig on success; leaves it untouched on failure.
bool load_lip_seam_rig(const std::string& path, std::string& error);
bool lip_seam_ready();
// The process-wide rig (read by the lip-seam pass).
LipSeamRig& lip_seam_rig();

// Square crop around the lips from landmark rows (vertices[j] at points row j).
bool lip_seam_rect(const std::vector<int32_t>& vertices, const Eigen::MatrixXd& points, int32_t width,
                   int32_t height, double scale, int32_t rect[4]);

// Integer list of the member stored exactly as name + ".npy" (8-byte values
// narrowed to their low 32 bits); empty when absent or not an integer array.
// A 0-d array counts as one element.
std::vector<int32_t> npz_int_list(Npz& archive, const std::string& name);

}  // namespace kx2
