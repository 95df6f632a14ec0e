// Repair of bad frames: single-frame pose jumps, unsolved frames and frames
// turned away from the camera, found with thresholds taken from the clip.
#pragma once

#include "solve/sequence/sequence_records.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kx2 {

struct BadFrameConfig {
  double facing_deg = 90.0;  // turned further than this: expression held
  double jump_mult = 4.0;    // multiple of the clip's median deviation
  int32_t max_gap = 72;      // longest run that still gets a pose
};

struct BadFrameReport {
  std::vector<uint8_t> pose_filled;
  std::vector<uint8_t> expr_held;
  int32_t jump_count = 0;
  int32_t facing_count = 0;
  int32_t gaps_filled = 0;
  int32_t pose_filled_count = 0;
  int32_t expr_held_count = 0;
};

// Changes the frames in place and reports what it did.
BadFrameReport repair_bad_frames(std::vector<SolveFrame>& frames, const BadFrameConfig& config,
                                 const SequenceLog& log);

// Unit quaternion (x, y, z, w) of a row-major rotation, and the rotation of
// slerp(q0, q1, u) written back row-major.
std::array<double, 4> rotation_quat(const std::array<double, 9>& R);
std::array<double, 4> quat_slerp(const std::array<double, 4>& q0, const std::array<double, 4>& q1, double u);
std::array<double, 9> quat_rotation(const std::array<double, 4>& q);

}  // namespace kx2
