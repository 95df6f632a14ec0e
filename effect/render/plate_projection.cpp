/*
 * Turns camera-space head vertices into pixel positions in two steps: a projection into 640-unit
 * space, then a conversion that divides the 640 scale out again and applies the pixel factors.
 * Both steps derive that scale from W, H and aspect, so the two calls must get the same values or
 * the points shift and change size. The overlay function repeats both steps only when the head had
 * to be pushed away from the camera; otherwise it starts from the points it was given.
 */
#include "effect/render/plate_projection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/render_context.h"

namespace kx2 {

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
}

// The floors keep both divisions finite for an empty plate. With W 1920, H 1080 and aspect 1 the
// candidates are 0.593 and 0.333, and the smaller one makes the longer side span 640.
float plate_640_scale(int W, int H, float aspect) {
    const float a = std::max(aspect, 1e-6f);
    const float h = static_cast<float>(std::max(1, H));
    const float wa = std::max(1.0f, static_cast<float>(W) * a);
    return std::min(640.0f / h, 640.0f / wa);
}

void vez_project_640(const VezModel::MatX3d& cam, int W, int H, float aspect, std::vector<float>& out,
                     const CameraK* K, const double* weak) {
    const Eigen::Index n = cam.rows();
    out.resize(static_cast<size_t>(n) * 2);
    const float a = std::max(aspect, 1e-6f);
    const float s = plate_640_scale(W, H, a);
    // The weak track never reads z, so depth cannot reject a vertex here. Its x is in plate pixels
    // and takes the aspect; vez_640_to_buffer divides s and a out again, leaving (k X + tx) sx.
    if (weak != nullptr) {
        const double tx = weak[0], ty = weak[1], k = weak[2];
        for (Eigen::Index i = 0; i < n; ++i) {
            const double X = cam(i, 0), Y = cam(i, 1);
            if (std::isfinite(X) && std::isfinite(Y)) {
                out[2 * i] = static_cast<float>((k * X + tx) * s * a);
                out[2 * i + 1] = static_cast<float>((k * Y + ty) * s);
            } else {
                out[2 * i] = out[2 * i + 1] = kNaN;
            }
        }
        return;
    }
    float fx, fy, cx, cy;
    if (K != nullptr) {
        // Only s is applied, not the aspect, so the camera's horizontal values are taken as
        // already being in square pixels.
        fx = s * static_cast<float>(K->fx);
        fy = s * static_cast<float>(K->fy);
        cx = s * static_cast<float>(K->cx);
        cy = s * static_cast<float>(K->cy);
    } else {
        // For 1920 x 1080 at aspect 1, f is 1920 and s is 1/3, giving a focal length of 640 and a
        // centre of (320, 180).
        const float Wa = static_cast<float>(W) * a;
        const float f = std::max(static_cast<float>(H), Wa);
        fx = fy = s * f;
        cx = s * Wa / 2.0f;
        cy = s * static_cast<float>(H) / 2.0f;
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        const double X = cam(i, 0), Y = cam(i, 1), Z = cam(i, 2);
        // A z at or behind the camera would divide by zero or mirror the point through the centre.
        // The rejected vertex keeps its slot, so index i still means vertex i.
        if (std::isfinite(X) && std::isfinite(Y) && std::isfinite(Z) && Z > 1e-6) {
            out[2 * i] = static_cast<float>(X * fx / Z + cx);
            out[2 * i + 1] = static_cast<float>(Y * fy / Z + cy);
        } else {
            out[2 * i] = out[2 * i + 1] = kNaN;
        }
    }
}

void vez_640_to_buffer(const std::vector<float>& p640, int W, int H, float aspect, float sx, float sy,
                       std::vector<float>& out) {
    const float a = std::max(aspect, 1e-6f);
    const float s = plate_640_scale(W, H, a);
    const size_t n = p640.size() / 2;
    out.resize(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // With s 1/3, a 1 and sx 0.5, an x of 320 becomes 960 plate pixels and then 480 buffer
        // pixels. NaN passes through unchanged.
        out[2 * i] = p640[2 * i] / s / a * sx;
        out[2 * i + 1] = p640[2 * i + 1] / s * sy;
    }
}

void kx2_legacy_plate_size(hostweave::RenderContext& ctx, const hostweave::ImageBuf& buf, double dsx, double dsy,
                           int& W, int& H) {
    const double sx = std::max(dsx, 1e-6), sy = std::max(dsy, 1e-6);
    // Host values are clamped before rounding so that no cast can overflow.
    auto round_px = [](double v) {
        if (!std::isfinite(v)) return 0;
        return static_cast<int>(std::lround(std::clamp(v, -1e9, 1e9)));
    };
    W = round_px(ctx.comp_width() / sx);
    H = round_px(ctx.comp_height() / sy);
    // Each axis falls back on its own, and a non-finite composition size arrives here as 0.
    if (W <= 1) W = round_px(buf.width / sx);
    if (H <= 1) H = round_px(buf.height / sy);
    W = std::max(W, 1);
    H = std::max(H, 1);
}

double vez_push_in_front_of_camera(VezModel::MatX3d& cam, double near_z, double margin) {
    double zmin = std::numeric_limits<double>::infinity();
    for (Eigen::Index i = 0; i < cam.rows(); ++i)
        if (std::isfinite(cam(i, 2))) zmin = std::min(zmin, cam(i, 2));
    // Written as a negation so that a NaN near_z moves nothing; with no finite z, zmin stays
    // infinite and also ends here.
    if (!(near_z > zmin)) return 0.0;
    // With near_z 0.001, margin 0.08 and a nearest z of -0.05, d is 0.131 and the nearest vertex
    // ends at 0.081.
    const double d = near_z - zmin + margin;
    for (Eigen::Index i = 0; i < cam.rows(); ++i)
        if (std::isfinite(cam(i, 2))) cam(i, 2) += d;
    return d;
}

void vez_overlay_screen_verts(const VezModel::MatX3d& cam, const std::vector<float>& buffer_points,
                              const std::vector<float>& cam_f, bool use_as_given, int W, int H, float aspect,
                              const CameraK* K, float sx, float sy, float ox, float oy, std::vector<float>& screen,
                              std::vector<float>& cam_out, double& push, int flip_height) {
    push = 0.0;
    const std::vector<float>* pts = &buffer_points;
    const std::vector<float>* cams = &cam_f;
    // Declared outside the block below because pts and cams may still point at them in the final
    // copy.
    std::vector<float> moved_pts, moved_cam;
    if (!use_as_given) {
        VezModel::MatX3d copy = cam;
        push = vez_push_in_front_of_camera(copy, 0.001, 0.08);
        if (push > 0.0) {
            std::vector<float> p640;
            vez_project_640(copy, W, H, aspect, p640, K, nullptr);
            vez_640_to_buffer(p640, W, H, aspect, sx, sy, moved_pts);
            moved_cam.resize(static_cast<size_t>(copy.rows()) * 3);
            for (Eigen::Index i = 0; i < copy.rows(); ++i)
                for (int c = 0; c < 3; ++c) moved_cam[3 * i + c] = static_cast<float>(copy(i, c));
            pts = &moved_pts;
            cams = &moved_cam;
        }
    }
    // The frame's arrays may be shorter than the mesh; missing points stay NaN.
    const size_t n = static_cast<size_t>(cam.rows());
    screen.assign(2 * n, kNaN);
    cam_out.assign(3 * n, kNaN);
    // Whole points are counted, so a trailing partial point is ignored.
    const size_t np = std::min(n, pts->size() / 2), nc = std::min(n, cams->size() / 3);
    for (size_t i = 0; i < np; ++i) {
        screen[2 * i] = ox + (*pts)[2 * i];
        const float y = oy + (*pts)[2 * i + 1];
        // Positions are continuous, so the flip has no minus one: in a height of 100, a pixel
        // centre at 0.5 goes to 99.5.
        screen[2 * i + 1] = flip_height >= 1 ? static_cast<float>(flip_height) - y : y;
    }
    std::copy(cams->begin(), cams->begin() + static_cast<std::ptrdiff_t>(3 * nc), cam_out.begin());
}

}  // namespace kx2
