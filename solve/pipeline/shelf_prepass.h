// Shoulder-shelf prepass: per-frame capture of three body-anchor positions
// from the Sapiens landmarks, then one clip pass that samples a point map at
// them, fits model anchors to camera anchors and smooths the rotations.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "solve/pipeline/shelf_capture.h"

namespace kx2 {

class Kx2Engine;
struct VezModel;

struct ShelfClipResult {
  bool ok = false;
  std::vector<Eigen::Matrix3d> rotations;  // model to camera, identity where none
  std::vector<uint8_t> valid;
  std::array<double, 3> anchor_centroid{};
};

using ShelfFetch = std::function<bool(int frame, std::vector<uint8_t>& pixels, int& width, int& height)>;
using ShelfCancel = std::function<bool(int frame, int frame_count)>;
// Camera-space point map of a frame: width x height pixels, x, y, z each.
using ShelfPointMap = std::function<bool(const uint8_t* pixels, int width, int height, std::vector<float>& points)>;

void shelf_capture_frame(const std::vector<double>& points, const std::vector<double>& confidences, double ox,
                         double oy, double scale, int32_t crop, const double* crop_rect,
                         const std::array<double, 4>& head_box, ShelfFrameCapture& capture);

ShelfClipResult shelf_run_clip_prepass(Kx2Engine& engine, const VezModel& model, const std::vector<double>& identity,
                                       const std::vector<ShelfFrameCapture>& captures, const ShelfFetch& fetch,
                                       int32_t box_window, int32_t rot_window, double box_fraction,
                                       int32_t min_samples, const ShelfCancel& cancel);

// The same pass over any point-map source (the engine form hands in its
// point-map network) and an explicit anchor list (the first three count).
ShelfClipResult shelf_run_clip_prepass_with(const ShelfPointMap& pointmap, const std::vector<int32_t>& anchors,
                                            const VezModel& model, const std::vector<double>& identity,
                                            const std::vector<ShelfFrameCapture>& captures, const ShelfFetch& fetch,
                                            int32_t box_window, int32_t rot_window, double box_fraction,
                                            int32_t min_samples, const ShelfCancel& cancel);

}  // namespace kx2
