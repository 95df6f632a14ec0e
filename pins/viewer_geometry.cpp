/*
 * Turns a snapshot of the rendered head into the wire the viewer draws and the answers to what
 * lies under the mouse. build_preview_edges chooses the quads and numbers their vertices;
 * preview_xy or preview_xy_deformed then fill positions in that same ids order, so vertex v of an
 * edge is found at xy[2 * remap[v]]. The hit tests work on the snapshot alone and skip points
 * whose coordinates are not finite, which is also how the preview marks a vertex it could not
 * place. The only state kept between calls is the mouth mask in hidden_vertices, held under a
 * mutex.
 */
#include "pins/viewer_geometry.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

namespace kx2 {
namespace pins {

const char* const kPreviewHiddenGroups[4] = {"upper_teeth_and_gums", "lower_teeth_and_gums", "tongue",
                                             "mouth_sock"};

namespace {

bool finite2(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

size_t vertex_count(const ViewFrame& f) { return f.xy.size() / 2; }

// There is no bounds check here: callers first make sure that v is below cam.size() / 3.
Eigen::Vector3d cam_of(const ViewFrame& f, size_t v) {
    return Eigen::Vector3d(f.cam[3 * v], f.cam[3 * v + 1], f.cam[3 * v + 2]);
}

void put(std::vector<float>& xy, size_t k, const Eigen::Vector2d& p) {
    xy[2 * k] = static_cast<float>(p.x());
    xy[2 * k + 1] = static_cast<float>(p.y());
}

// The return by value copies what the Map looks at, so the result does not depend on the lifetime
// of v.
Eigen::VectorXd to_vector(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

}  // namespace

namespace {

// One byte per vertex, 1 in a mouth-interior group; kept for the last model
// asked about (every redraw needs it).
std::shared_ptr<const std::vector<uint8_t>> hidden_vertices(const VezModel& model) {
    static std::mutex mu;
    // Shared ownership lets a caller go on reading its mask while another call replaces the cached
    // one.
    static std::shared_ptr<const std::vector<uint8_t>> cached;
    static const VezModel* owner = nullptr;
    static uint64_t generation = 0;
    std::lock_guard<std::mutex> lock(mu);
    // An address can be reused by a later model, so the generation has to match as well before the
    // mask is reused.
    if (cached && owner == &model && generation == model.generation) return cached;
    auto hidden = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(kVezVerts), 0);
    for (const char* name : kPreviewHiddenGroups) {
        const int g = model.group_index(name);
        // A group the model does not have hides nothing; the other groups still apply.
        if (g < 0) continue;
        for (int v = 0; v < kVezVerts; ++v)
            if (model.group_weight(g, v) > 0.5f) (*hidden)[static_cast<size_t>(v)] = 1;
    }
    cached = hidden;
    owner = &model;
    generation = model.generation;
    return cached;
}

}  // namespace

// Quads are filtered first and thinned afterwards, so the stride spreads the loss evenly over the
// quads that would really be drawn.
std::vector<int32_t> preview_edges(const VezModel& model, const ViewFrame& frame, int max_edges) {
    std::vector<int32_t> out;
    if (frame.cam.size() != 3 * static_cast<size_t>(kVezVerts)) return out;
    const std::shared_ptr<const std::vector<uint8_t>> mask = hidden_vertices(model);
    const std::vector<uint8_t>& hidden = *mask;
    std::vector<int32_t> kept;
    kept.reserve(static_cast<size_t>(model.quads.rows()));
    for (Eigen::Index q = 0; q < model.quads.rows(); ++q) {
        // One hidden or out-of-range corner drops the whole quad, so quads straddling the border
        // of a hidden group go too. The range test comes before the mask lookup it protects.
        bool ok = model.quads.cols() >= 4;
        for (int c = 0; c < 4 && ok; ++c) {
            const int v = model.quads(q, c);
            ok = v >= 0 && v < kVezVerts && hidden[static_cast<size_t>(v)] == 0;
        }
        if (!ok) continue;
        const Eigen::Vector3d p0 = cam_of(frame, static_cast<size_t>(model.quads(q, 0)));
        const Eigen::Vector3d p1 = cam_of(frame, static_cast<size_t>(model.quads(q, 1)));
        const Eigen::Vector3d p2 = cam_of(frame, static_cast<size_t>(model.quads(q, 2)));
        // The first three corners give the normal, and a quad is kept when it points against the
        // viewing direction: the ray to p0 in perspective, +z when orthographic. With p0 =
        // (0,0,10), p1 = (0,1,10), p2 = (1,1,10) the normal is (0,0,-1) and the product -10, so it
        // is kept. An edge-on quad gives 0 and is dropped, as is one with NaN corners.
        const Eigen::Vector3d n = (p1 - p0).cross(p2 - p0);
        const Eigen::Vector3d view = frame.projector.ortho ? Eigen::Vector3d(0, 0, 1) : p0;
        if (n.dot(view) < 0.0) kept.push_back(static_cast<int32_t>(q));
    }
    const int k = static_cast<int>(kept.size());
    // Each quad yields two edges, hence max_edges / 2. The division rounds down, so max_edges
    // steers the density and is not a hard cap: 1000 quads with max_edges 600 give stride 3, 334
    // quads and 668 edges. The outer max keeps the stride from becoming 0, which would never end
    // the loop.
    const int stride = std::max(1, k / std::max(1, max_edges / 2));
    out.reserve(4 * static_cast<size_t>(k / stride + 1));
    for (int i = 0; i < k; i += stride) {
        const Eigen::Index q = kept[static_cast<size_t>(i)];
        // Sides 2-3 and 3-0 appear only where another kept quad lists them as its own 0-1 or 1-2.
        out.insert(out.end(), {model.quads(q, 0), model.quads(q, 1), model.quads(q, 1), model.quads(q, 2)});
    }
    return out;
}

void build_preview_edges(const VezModel& model, const ViewFrame& frame, std::vector<int32_t>& edges,
                         std::vector<int32_t>& remap, std::vector<int32_t>& ids) {
    // The largest int makes the stride 1, so no front-facing quad is thinned out.
    edges = preview_edges(model, frame, std::numeric_limits<int>::max());
    remap.assign(frame.cam.size() / 3, -1);
    ids.clear();
    for (int32_t v : edges) {
        // A vertex gets its number on first sight and is skipped afterwards. Edges 7-3, 3-9 give
        // ids {7, 3, 9} with remap[7] = 0, remap[3] = 1 and remap[9] = 2.
        if (v < 0 || static_cast<size_t>(v) >= remap.size() || remap[static_cast<size_t>(v)] >= 0) continue;
        remap[static_cast<size_t>(v)] = static_cast<int32_t>(ids.size());
        ids.push_back(v);
    }
}

void preview_xy(const VezModel& model, const ViewFrame& frame, const PoseState& pose,
                const std::vector<int32_t>& ids, std::vector<float>& xy, const Eigen::VectorXd* identity) {
    // Filled with NaN first, so a vertex for which no camera row comes back stays marked as
    // unplaced and xy still has two entries per id.
    xy.assign(2 * ids.size(), std::numeric_limits<float>::quiet_NaN());
    if (ids.empty()) return;
    const Eigen::VectorXd id = identity != nullptr ? *identity : to_vector(frame.identity);
    const Eigen::MatrixXd* offsets = frame.offsets.rows() > 0 ? &frame.offsets : nullptr;
    const VezModel::MatX3d cam = camera_verts_at(model, id, pose, frame.projector.ortho, ids, offsets);
    for (size_t k = 0; k < ids.size() && static_cast<Eigen::Index>(k) < cam.rows(); ++k)
        put(xy, k, frame.projector.project(cam.row(static_cast<Eigen::Index>(k)).transpose(), pose.t));
}

void preview_xy_deformed(const ViewFrame& frame, const Eigen::Matrix<double, Eigen::Dynamic, 3>& displacement,
                         const std::vector<int32_t>& ids, std::vector<float>& xy) {
    xy.assign(2 * ids.size(), std::numeric_limits<float>::quiet_NaN());
    const size_t n = frame.cam.size() / 3;
    const bool deform = static_cast<size_t>(displacement.rows()) * 3 == frame.cam.size();
    for (size_t k = 0; k < ids.size(); ++k) {
        const int32_t v = ids[k];
        if (v < 0 || static_cast<size_t>(v) >= n) continue;
        Eigen::Vector3d p = cam_of(frame, static_cast<size_t>(v));
        // The displacement is a difference in model space, so it is only rotated into camera
        // space; adding the translation would shift the vertex twice.
        if (deform) p += frame.pose.R * displacement.row(v).transpose();
        put(xy, k, frame.projector.project(p, frame.pose.t));
    }
}

// Measures to where each pin is meant to be, its vertex plus the offset keyed at this time, while
// hit_pin measures to where the vertex is drawn. Starting best_d2 at the squared radius makes a
// pin exactly on the radius count.
int hit_pin_target(const ViewFrame& frame, const PinArb& arb, double time, double x, double y, double radius) {
    if (!arb_valid(arb)) return -1;
    const size_t n = frame.cam.size() / 3;
    int best = -1;
    double best_d2 = radius * radius;
    for (int i = 0; i < arb.pin_count; ++i) {
        const Pin& p = arb.pins[i];
        if (p.vertex < 0 || static_cast<size_t>(p.vertex) >= n) continue;
        const Offset3 o = offset_at(p, time);
        const Eigen::Vector3d q =
            cam_of(frame, static_cast<size_t>(p.vertex)) + frame.pose.R * Eigen::Vector3d(o[0], o[1], o[2]);
        const Eigen::Vector2d t = frame.projector.project(q, frame.pose.t);
        if (!t.allFinite()) continue;
        const double d2 = (t.x() - x) * (t.x() - x) + (t.y() - y) * (t.y() - y);
        if (d2 <= best_d2) {
            best_d2 = d2;
            best = i;
        }
    }
    return best;
}

int pick_vertex(const ViewFrame& frame, double x, double y, double radius) {
    if (frame.width <= 0 || frame.xy.empty()) return -1;
    const size_t n = vertex_count(frame);
    // Unless there is a depth for each vertex, depth is ignored throughout and the nearest vertex
    // wins.
    const bool depths = frame.depth.size() >= n;
    const double r2 = radius * radius;
    int best = -1;
    double best_d2 = 0.0, best_z = 0.0;
    for (size_t v = 0; v < n; ++v) {
        const float px = frame.xy[2 * v], py = frame.xy[2 * v + 1];
        if (!finite2(px, py)) continue;
        const double d2 = (px - x) * (px - x) + (py - y) * (py - y);
        // Written as a negation so that a NaN distance is rejected too.
        if (!(d2 <= r2)) continue;
        const double z = depths ? static_cast<double>(frame.depth[v]) : 0.0;
        bool take = best < 0;
        if (!take && !depths) take = d2 < best_d2;
        // Depths within 1e-4 count as equal and the distance on the plate decides. Against a best
        // at depth 5.0 and 2 pixels, a vertex at 4.9 and 8 pixels wins for being in front, and one
        // at 5.00005 and 1 pixel wins for being closer to the mouse.
        if (!take && depths) take = z < best_z - 1e-4 || (std::fabs(z - best_z) <= 1e-4 && d2 < best_d2);
        if (take) {
            best = static_cast<int>(v);
            best_d2 = d2;
            best_z = z;
        }
    }
    return best;
}

Offset3 drag_to_head_delta(const ViewFrame& frame, int vertex, double dx, double dy) {
    Offset3 zero{{0.0, 0.0, 0.0}};
    if (vertex < 0 || frame.jac.size() < 4 * static_cast<size_t>(vertex) + 4) return zero;
    const float* j = &frame.jac[4 * static_cast<size_t>(vertex)];
    const double a = j[0], b = j[1], c = j[2], d = j[3];
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d)) return zero;
    const double det = a * d - b * c;
    // A nearly singular derivative would turn a small drag into a huge offset; the negation also
    // catches NaN.
    if (!(std::fabs(det) >= 1e-12)) return zero;
    // Inverts the 2x2 derivative (a b; c d) of plate position by camera x and y, leaving camera
    // depth unchanged. With a = 100, d = -100, b = c = 0, a drag of (10, 5) gives a move of (0.1,
    // -0.05, 0).
    const Eigen::Vector3d cam_move((d * dx - b * dy) / det, (a * dy - c * dx) / det, 0.0);
    // The transpose of a rotation is its inverse, so this takes the move from camera space back to
    // model space.
    const Eigen::Vector3d m = frame.rot.transpose() * cam_move;
    return Offset3{{m.x(), m.y(), m.z()}};
}

bool vertex_visible(const ViewFrame& frame, int vertex, double radius, double depth_eps) {
    const size_t n = vertex_count(frame);
    if (vertex < 0 || static_cast<size_t>(vertex) >= n) return false;
    const float vx = frame.xy[2 * vertex], vy = frame.xy[2 * vertex + 1];
    if (!finite2(vx, vy)) return false;
    // Without depths nothing can be shown to lie in front, so the vertex counts as visible.
    if (frame.depth.size() < n) return true;
    const double z = frame.depth[static_cast<size_t>(vertex)];
    const double r2 = radius * radius;
    for (size_t v = 0; v < n; ++v) {
        const float px = frame.xy[2 * v], py = frame.xy[2 * v + 1];
        if (!finite2(px, py)) continue;
        const double d2 = (px - vx) * (px - vx) + (py - vy) * (py - vy);
        // Smaller depth is nearer. The loop also meets the vertex itself, which cannot hide itself
        // as long as depth_eps is not negative.
        if (d2 <= r2 && frame.depth[v] < z - depth_eps) return false;
    }
    return true;
}

int hit_pin(const ViewFrame& frame, const PinArb& arb, double x, double y, double radius) {
    if (!arb_valid(arb)) return -1;
    const size_t n = vertex_count(frame);
    int best = -1;
    double best_d2 = radius * radius;
    for (int i = 0; i < arb.pin_count; ++i) {
        const int v = arb.pins[i].vertex;
        if (v < 0 || static_cast<size_t>(v) >= n) continue;
        const float px = frame.xy[2 * v], py = frame.xy[2 * v + 1];
        if (!finite2(px, py)) continue;
        const double d2 = (px - x) * (px - x) + (py - y) * (py - y);
        if (d2 <= best_d2) {
            best_d2 = d2;
            best = i;
        }
    }
    return best;
}

double pick_radius(const ViewFrame& frame, double fraction, double minimum) {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool any = false;
    for (size_t v = 0; v < vertex_count(frame); ++v) {
        const float px = frame.xy[2 * v], py = frame.xy[2 * v + 1];
        if (!finite2(px, py)) continue;
        // The first finite vertex seeds the box; starting from the zeros would stretch it to the
        // plate origin.
        if (!any) {
            x0 = x1 = px;
            y0 = y1 = py;
            any = true;
        }
        x0 = std::min<double>(x0, px), x1 = std::max<double>(x1, px);
        y0 = std::min<double>(y0, py), y1 = std::max<double>(y1, py);
    }
    if (!any) return minimum;
    // The radius grows with the head on screen: a 400 by 600 box with fraction 0.02 and minimum 4
    // gives 12, while a 100 by 150 box gives 3 and falls back to 4.
    return std::max(fraction * std::max(x1 - x0, y1 - y0), minimum);
}

}  // namespace pins
}  // namespace kx2
