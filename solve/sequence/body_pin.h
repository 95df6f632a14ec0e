// Body pin: a motion of its own for the bust, measured from the shoulder key
// points of the body network, and optionally the re-expression of every
// solved frame as body rotation times head joint.
#pragma once

#include "model/vez_model.h"
#include "solve/sequence/sequence_records.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kx2 {

struct BodyPinConfig {
  double smooth_sigma = 1.0;    // Gaussian width of the body tracks, frames
  bool shoulder_placed = true;  // place the body on the observed shoulder midpoint
  bool root_pin = false;        // re-express frames as body R x head joint
  bool vez_only = false;        // keep the neck translation at zero
  double neck_cap_deg = 40.0;   // largest body-to-head angle; <= 0 disables
};

// Frames are weak perspective (offset x, y in pixels, scale third). body
// points: per frame the 17 COCO key points as x, y pairs in plate pixels.
// body_rotations (row-major, model to camera) and body_valid get n entries
// once a shoulder track exists. True when the frames were re-expressed.
bool apply_body_pin(int32_t n, std::vector<SolveFrame>& frames, const std::vector<double>& identity,
                    const VezModel& model, const std::vector<uint8_t>& shelf_mask,
                    const std::vector<std::vector<float>>& body_points, const std::vector<uint8_t>& body_observed,
                    const BodyPinConfig& config, std::vector<std::array<double, 9>>& body_rotations,
                    std::vector<uint8_t>& body_valid, const SequenceLog& log);

// Masked Gaussian smoothing with linear gap fill (values has n entries).
void body_smooth_track(std::vector<double>& values, const std::vector<uint8_t>& valid, int n, double sigma);

}  // namespace kx2
