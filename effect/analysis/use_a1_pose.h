// Use A1 Pose: frames whose landmark-solved head turns far from the camera get
// the dense head network's rows merged in and are solved again.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "effect/analysis/own_path_run.h"

namespace kx2 {

// Head turn of a solved frame in degrees (the neck joint folded in when set).
double a1_turn_angle_deg(const FrameResult& result);
// 1 from 40 degrees, a ramp from 25 to 40, else 0.
double a1_pose_gate(double angle_deg);

// Appends the rows whose vertex is not a landmark vertex, weighted so that
// together they weigh gate x half the frame's present weight. False (frame
// unchanged) when nothing survives or the frame has no weight of its own.
bool merge_a1_rows(Pass1Frame& frame, const std::vector<int32_t>& vertices, const std::vector<double>& targets,
                   const std::vector<double>& weights, const std::unordered_set<int32_t>& landmark_vertices,
                   double gate);

}  // namespace kx2
