/*
 * Paints a texture onto the frame by walking the head's triangles in list order and blending
 * texels into the pixels they cover. A triangle must first pass the index, mask, winding, area and
 * span tests; its bounding box is then scanned with barycentric weights that yield both depth and
 * UV. A depth buffer local to the call decides which triangle may write a pixel, so nothing
 * carries over between calls.
 */
#include "effect/render/add_texture.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/vez_model.h"

namespace kx2 {

namespace {

// A null weight array counts as an empty group, so a mask the model lacks excludes nothing. The
// index is not checked here.
bool in(const float* w, int v) { return w != nullptr && w[v] >= 0.5f; }

// Triangles wider than this are projection accidents, not skin.
constexpr double kMaxTriangleSpan = 4000.0;

}  // namespace

int rasterize_vez_texture(const hostweave::ImageBuf& dst, const std::vector<float>& screen,
                          const std::vector<float>& cam, const Eigen::MatrixXi& triangles,
                          const Eigen::MatrixXf& triangle_uvs, const hostweave::ImageBuf& texture, float front_sign,
                          float depth_bias, float min_area, bool flip, const TextureMaskWeights& wts) {
    if (!texture.valid || !texture.usable() || !dst.usable()) return 0;
    const Eigen::Index T = triangles.rows();
    if (T == 0 || triangles.cols() < 3 || triangle_uvs.cols() < 2 || triangle_uvs.rows() < 3 * T) return 0;
    if (screen.size() < 2 * static_cast<size_t>(kVezVerts) || cam.size() < 3 * static_cast<size_t>(kVezVerts)) return 0;

    const int W = dst.width, H = dst.height;
    // Starting at infinity lets the first finite depth at a pixel pass the test.
    std::vector<float> zbuf(static_cast<size_t>(W) * static_cast<size_t>(H), std::numeric_limits<float>::infinity());
    const float bias = std::isfinite(depth_bias) ? depth_bias : 0.f;
    const int tw = texture.width, th = texture.height;
    int written = 0;

    for (Eigen::Index t = 0; t < T; ++t) {
        const int v[3] = {triangles(t, 0), triangles(t, 1), triangles(t, 2)};
        bool bad = false;
        // Indices are checked before the mask tests and coordinate reads, which use them
        // unchecked.
        for (int k = 0; k < 3; ++k) bad = bad || v[k] < 0 || v[k] >= kVezVerts;
        if (bad) continue;
        // The masks differ in strictness: one oral-cavity vertex drops the triangle, an eye or the
        // tongue needs all three, and the sockets need two. Triangles on the rim of an eye or the
        // tongue therefore stay.
        if (in(wts.oral_cavity, v[0]) || in(wts.oral_cavity, v[1]) || in(wts.oral_cavity, v[2])) continue;
        auto all3 = [&](const float* w) { return in(w, v[0]) && in(w, v[1]) && in(w, v[2]); };
        if (all3(wts.left_eye) || all3(wts.right_eye) || all3(wts.tongue)) continue;
        const int sockets = (in(wts.eye_sockets, v[0]) ? 1 : 0) + (in(wts.eye_sockets, v[1]) ? 1 : 0) +
                            (in(wts.eye_sockets, v[2]) ? 1 : 0);
        if (sockets >= 2) continue;
        double x[3], y[3], z[3];
        for (int k = 0; k < 3; ++k) {
            x[k] = screen[2 * v[k]];
            y[k] = screen[2 * v[k] + 1];
            z[k] = cam[3 * v[k] + 2];
            bad = bad || !std::isfinite(x[k]) || !std::isfinite(y[k]);
        }
        if (bad) continue;
        // E is twice the signed screen area, and its sign gives the winding. Corners (0,0),
        // (10,0), (0,10) give E = 100, kept when front_sign is positive. Near-zero areas are
        // dropped because the weights below divide by E.
        const double E = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
        if (std::fabs(E) < 1e-6 || E * front_sign <= 0.0) continue;
        if (min_area > 0.f && std::fabs(E) < min_area) continue;
        double J = 1.0;
        if (wts.skin_exterior != nullptr) {
            // J is the mean exterior weight. Weights 0.6, 0, 0 give 0.2 and pass; 0.3, 0, 0 give
            // 0.1 and are dropped. The negated comparison also drops a NaN mean.
            J = (static_cast<double>(wts.skin_exterior[v[0]]) + wts.skin_exterior[v[1]] + wts.skin_exterior[v[2]]) / 3.0;
            if (!(J >= 0.15)) continue;
        }
        const double minx = std::floor(std::min({x[0], x[1], x[2]})), maxx = std::ceil(std::max({x[0], x[1], x[2]}));
        const double miny = std::floor(std::min({y[0], y[1], y[2]})), maxy = std::ceil(std::max({y[0], y[1], y[2]}));
        if (maxx - minx > kMaxTriangleSpan || maxy - miny > kMaxTriangleSpan) continue;
        // Clamping before the cast keeps the values in int range, and the uneven limits make an
        // off-screen box empty. With W = 100, a box from 120 to 130 gives x0 = 100 and x1 = 99,
        // which the next test skips.
        const int x0 = static_cast<int>(std::clamp(minx, 0.0, static_cast<double>(W)));
        const int x1 = static_cast<int>(std::clamp(maxx, -1.0, static_cast<double>(W - 1)));
        const int y0 = static_cast<int>(std::clamp(miny, 0.0, static_cast<double>(H)));
        const int y1 = static_cast<int>(std::clamp(maxy, -1.0, static_cast<double>(H - 1)));
        if (x0 > x1 || y0 > y1) continue;
        // The less exterior a triangle is, the more of the bias is added to its depth: J = 0.4
        // with a bias of 2 adds 1.2. Without exterior weights J stays 1 and nothing is added.
        const float behind = static_cast<float>((1.0 - J) * bias);
        float u[3], vv[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = triangle_uvs(3 * t + k, 0);
            vv[k] = triangle_uvs(3 * t + k, 1);
        }
        for (int py = y0; py <= y1; ++py) {
            hostweave::Pixel* row = dst.row(py);
            const double cy = py + 0.5;
            for (int px = x0; px <= x1; ++px) {
                const double cx = px + 0.5;
                // Weights are taken at the pixel centre. Dividing by the signed E makes them
                // positive inside the triangle for either winding.
                const double wa = ((x[1] - cx) * (y[2] - cy) - (y[1] - cy) * (x[2] - cx)) / E;
                const double wb = ((x[2] - cx) * (y[0] - cy) - (y[2] - cy) * (x[0] - cx)) / E;
                const double wc = 1.0 - wa - wb;
                if (wa < 0.0 || wb < 0.0 || wc < 0.0) continue;
                const float d = static_cast<float>(wa * z[0] + wb * z[1] + wc * z[2]) + behind;
                float& zb = zbuf[static_cast<size_t>(py) * static_cast<size_t>(W) + static_cast<size_t>(px)];
                // Written as a negation so that a NaN depth, which was not filtered with x and y,
                // is rejected too.
                if (!(d < zb)) continue;
                // Depth is claimed before the texel is examined, so a transparent texel still
                // hides farther triangles later in the list.
                zb = d;
                double uu = wa * u[0] + wb * u[1] + wc * u[2];
                double vq = wa * vv[0] + wb * vv[1] + wc * vv[2];
                uu = std::isfinite(uu) ? std::clamp(uu, 0.0, 1.0) : 0.0;
                vq = std::isfinite(vq) ? std::clamp(vq, 0.0, 1.0) : 0.0;
                int col = static_cast<int>(std::floor(uu * (tw - 1)));
                // v points up while texture rows start at v = 1. With th = 5, v = 0.75 gives row
                // 1, or row 3 when flipped.
                int r = static_cast<int>(std::floor((1.0 - vq) * (th - 1)));
                if (flip) r = (th - 1) - r;
                col = std::clamp(col, 0, tw - 1);
                r = std::clamp(r, 0, th - 1);
                const hostweave::Pixel& tx = texture.row(r)[col];
                const float a = tx.a;
                if (!(a >= 0.004f) || !std::isfinite(tx.r) || !std::isfinite(tx.g) || !std::isfinite(tx.b)) continue;
                const float ac = std::min(a, 1.f);
                // The texel's colour is divided by its alpha before blending. Red 0.3 at alpha 0.5
                // becomes 0.6, and over a red of 0.2 the result is 0.5 * 0.2 + 0.5 * 0.6 = 0.4.
                const float cr = a > 1e-6f ? tx.r / a : tx.r, cg = a > 1e-6f ? tx.g / a : tx.g,
                            cb = a > 1e-6f ? tx.b / a : tx.b;
                hostweave::Pixel& p = row[px];
                p.r = (1.f - ac) * p.r + ac * cr;
                p.g = (1.f - ac) * p.g + ac * cg;
                p.b = (1.f - ac) * p.b + ac * cb;
                p.a = std::min(1.f, p.a + ac);
                ++written;
            }
        }
    }
    return written;
}

}  // namespace kx2
