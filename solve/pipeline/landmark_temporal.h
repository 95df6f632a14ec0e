// Temporal front end of the landmark-led solve: the head-box continuity
// test, the landmark jitter measure, the pin jitter gate and the Gaussian
// smoothing of landmark targets over the passed frames.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx2 {

// One frame's rows. In the merged store the first rows are exactly the
// frame's landmark rows, followed by its dense (A1) rows.
struct LandmarkFrameRows {
  std::vector<int32_t> vertices;
  Eigen::MatrixXd targets = Eigen::MatrixXd(0, 2);
  std::vector<double> weights;
  std::vector<float> mask;
  int32_t mask_w = 0;
  int32_t mask_h = 0;
  std::array<double, 4> crop_rect{};
};

// True when the new head box's centre lies more than half the anchor's
// width (at least 1) away from the anchor's centre.
bool head_box_jumped(const std::array<float, 4>& anchor, const std::array<float, 4>& box);

// RMS length of the second differences of every vertex seen in three
// consecutive listed frames (0 without any).
double landmark_jitter_rms(const std::vector<LandmarkFrameRows>& rows, const std::vector<int32_t>& frames);

// Drops landmark vertices whose second-difference RMS exceeds threshold_px
// from the landmark and merged rows (unless a frame would keep fewer than 6
// landmark rows); logs its lines. Returns the dropped vertices.
std::vector<int32_t> pin_jitter_gate(std::vector<LandmarkFrameRows>& landmarks, std::vector<LandmarkFrameRows>& merged,
                                     const std::vector<int32_t>& frames, double threshold_px,
                                     const std::function<void(const std::string&)>& log);

// Gaussian smoothing (sigma in frames) of the landmark targets, and of their
// weights when with_weights, over the passed frames; the merged rows follow.
void smooth_landmarks(std::vector<LandmarkFrameRows>& landmarks, std::vector<LandmarkFrameRows>& merged,
                      const std::vector<uint8_t>& passed, const std::vector<int32_t>& frames, double sigma,
                      bool with_weights);

}  // namespace kx2
