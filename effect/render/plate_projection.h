// Placing the posed head on the frame: projection of camera-space vertices
// into the 640-unit plate space (the plate's longer square-pixel side spans
// 640 units), conversion to buffer pixels, the Old Way plate size, and the
// screen vertices the mesh overlays draw with. A vertex that cannot be
// projected carries NaN; every consumer skips non-finite points.
#pragma once

#include <vector>

#include "model/vez_model.h"
#include "solve/solver_records.h"
#include "src/image_buf.h"

namespace hostweave {
class RenderContext;
}

namespace kx2 {

// s = min(640 / max(1, H), 640 / max(1, W a)).
float plate_640_scale(int W, int H, float aspect);

// cam: camera-space vertices. out: 2 floats a vertex, resized to fit. K: the
// track camera (null: a centred camera whose focal length is the longer
// square-pixel side). weak: tx, ty, scale of a weak-perspective track (null
// for perspective).
void vez_project_640(const VezModel::MatX3d& cam, int W, int H, float aspect, std::vector<float>& out,
                     const CameraK* K, const double* weak);

// 640-unit points to pixels: x = x640 / s / a sx, y = y640 / s sy.
void vez_640_to_buffer(const std::vector<float>& p640, int W, int H, float aspect, float sx, float sy,
                       std::vector<float>& out);

// The plate size of Old Way poses in the After Effects build: the
// composition size over the downsample factors, else the buffer's, at least 1.
void kx2_legacy_plate_size(hostweave::RenderContext& ctx, const hostweave::ImageBuf& buf, double dsx, double dsy,
                           int& W, int& H);

// Moves every finite z back so that the nearest one sits margin beyond near;
// returns the distance moved (0 when nothing moved).
double vez_push_in_front_of_camera(VezModel::MatX3d& cam, double near_z, double margin);

// Screen and camera vertices for the overlays. buffer_points and cam_f are
// the frame's own (buffer pixels without the layer offset; camera floats);
// unless use_as_given, a head reaching behind the camera is pushed in front
// and re-projected in perspective. flip_height >= 1 flips y.
void vez_overlay_screen_verts(const VezModel::MatX3d& cam, const std::vector<float>& buffer_points,
                              const std::vector<float>& cam_f, bool use_as_given, int W, int H, float aspect,
                              const CameraK* K, float sx, float sy, float ox, float oy, std::vector<float>& screen,
                              std::vector<float>& cam_out, double& push, int flip_height);

}  // namespace kx2
