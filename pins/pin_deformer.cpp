/*
 * Spreads a few pin offsets smoothly over a mesh. set_mesh splits the mesh into connected pieces
 * and builds a stiffness matrix for each; basis_for then solves, on the largest piece, how
 * strongly each pin moves each vertex; displacement multiplies those weights by the offsets and
 * lets the smaller pieces follow. Bases depend on the pins and settings but not on the offsets, so
 * dragging a pin reuses the cached solve. The mutex covers the cache during lookups, while the
 * mesh data is read without it, so set_mesh must finish before displacement runs.
 */
#include "pins/pin_deformer.h"

#include <Eigen/Geometry>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>

#include "model/vez_globals.h"
#include "model/vez_model.h"

namespace kx2 {
namespace pins {

namespace {

using Vec3 = Eigen::Vector3d;

int32_t find_root(std::vector<int32_t>& parent, int32_t v) {
    while (parent[static_cast<size_t>(v)] != v) {
        int32_t& p = parent[static_cast<size_t>(v)];
        p = parent[static_cast<size_t>(p)];  // path halving
        v = p;
    }
    return v;
}

// Neighbouring triangles both contribute to their shared edge, so a repeated neighbour adds to the
// existing weight instead of making a second entry.
void add_edge(std::vector<std::pair<int32_t, double>>& list, int32_t other, double w) {
    for (auto& e : list) {
        if (e.first == other) {
            e.second += w;
            return;
        }
    }
    list.emplace_back(other, w);
}

}  // namespace

void Deformer::set_mesh(const Eigen::Matrix<double, Eigen::Dynamic, 3>& V,
                        const Eigen::Matrix<int32_t, Eigen::Dynamic, 3>& T) {
    std::lock_guard<std::mutex> lock(mu_);
    // Cached weights are indexed by the old mesh's local vertices and mean nothing for a new one.
    cache_.clear();
    pieces.clear();
    const int32_t n = static_cast<int32_t>(V.rows());
    vertex_count = n;
    const size_t N = static_cast<size_t>(n);

    // A triangle with an index out of range is left out of both passes below, so it neither joins
    // pieces nor adds area or weight.
    auto valid = [&](Eigen::Index t) {
        for (int c = 0; c < 3; ++c)
            if (T(t, c) < 0 || T(t, c) >= n) return false;
        return true;
    };

    std::vector<int32_t> parent(N);
    for (int32_t i = 0; i < n; ++i) parent[static_cast<size_t>(i)] = i;
    for (Eigen::Index t = 0; t < T.rows(); ++t) {
        if (!valid(t)) continue;
        const int32_t a = T(t, 0), b = T(t, 1), c = T(t, 2);
        parent[static_cast<size_t>(find_root(parent, a))] = find_root(parent, b);
        parent[static_cast<size_t>(find_root(parent, b))] = find_root(parent, c);
    }

    // Pieces are numbered in order of their lowest vertex, and local_index is a vertex's position
    // in its piece's verts. A vertex used by no triangle becomes a piece of its own.
    piece_of.assign(N, -1);
    local_index.assign(N, -1);
    std::vector<int32_t> piece_of_root(N, -1);
    for (int32_t v = 0; v < n; ++v) {
        const int32_t r = find_root(parent, v);
        int32_t& p = piece_of_root[static_cast<size_t>(r)];
        if (p < 0) {
            p = static_cast<int32_t>(pieces.size());
            pieces.emplace_back();
        }
        piece_of[static_cast<size_t>(v)] = p;
        local_index[static_cast<size_t>(v)] = static_cast<int32_t>(pieces[static_cast<size_t>(p)].verts.size());
        pieces[static_cast<size_t>(p)].verts.push_back(v);
    }
    // The piece with the most vertices wins, the first one on a tie; -1 remains for a mesh without
    // vertices.
    main_piece = -1;
    for (size_t p = 0; p < pieces.size(); ++p)
        if (main_piece < 0 || pieces[p].verts.size() > pieces[static_cast<size_t>(main_piece)].verts.size())
            main_piece = static_cast<int32_t>(p);

    std::vector<double> area(N, 0.0);
    std::vector<std::vector<std::pair<int32_t, double>>> adj(N);
    for (Eigen::Index t = 0; t < T.rows(); ++t) {
        if (!valid(t)) continue;
        const int32_t idx[3] = {T(t, 0), T(t, 1), T(t, 2)};
        const Vec3 pa = V.row(idx[0]).transpose(), pb = V.row(idx[1]).transpose(), pc = V.row(idx[2]).transpose();
        // Each corner receives a third of the triangle's area.
        const double a3 = 0.5 * (pb - pa).cross(pc - pa).norm() / 3.0;
        for (int32_t v : idx) area[static_cast<size_t>(v)] += a3;
        for (int i = 0; i < 3; ++i) {
            const int32_t vi = idx[i], vj = idx[(i + 1) % 3], vh = idx[(i + 2) % 3];
            const Vec3 pi = V.row(vi).transpose();
            const Vec3 e1 = V.row(vj).transpose() - pi, e2 = V.row(vh).transpose() - pi;
            const double cr = e1.cross(e2).norm();
            // Half the cotangent of the angle at vi, credited to the opposite edge vj-vh. Edges
            // (1,0,0) and (1,1,0) have dot 1 and cross length 1, giving 0.5; a right angle gives
            // 0. A degenerate corner also gives 0, but its edge is still recorded, so the two
            // vertices stay neighbours.
            const double w = cr > 1e-14 ? 0.5 * e1.dot(e2) / cr : 0.0;
            add_edge(adj[static_cast<size_t>(vj)], vh, w);
            add_edge(adj[static_cast<size_t>(vh)], vj, w);
        }
    }

    for (Piece& pc : pieces) {
        const size_t S = pc.verts.size();
        pc.positions.resize(static_cast<Eigen::Index>(S), 3);
        double wsum = 0.0, asum = 0.0;
        size_t wcount = 0;
        for (size_t u = 0; u < S; ++u) {
            const int32_t g = pc.verts[u];
            pc.positions.row(static_cast<Eigen::Index>(u)) = V.row(g);
            asum += area[static_cast<size_t>(g)];
            for (const auto& e : adj[static_cast<size_t>(g)])
                if (e.second > 0.0) {
                    wsum += e.second;
                    ++wcount;
                }
        }
        // Lower limit for edge weights, 5% of the mean positive one: a mean of 0.5 gives 0.025.
        // Obtuse angles can make a cotangent weight negative, and raising it keeps the matrix
        // diagonally dominant.
        const double wmin = wcount > 0 ? 0.05 * wsum / static_cast<double>(wcount) : 0.05;
        // At least a thousandth of the mean vertex area, since basis_for divides by the mass and a
        // vertex with only degenerate triangles would otherwise have none.
        const double floor_mass = 0.001 * asum / static_cast<double>(S);
        pc.mass.resize(S);
        pc.neighbours.assign(S, {});
        std::vector<Eigen::Triplet<double>> trip;
        for (size_t u = 0; u < S; ++u) {
            const int32_t g = pc.verts[u];
            pc.mass[u] = std::max(floor_mass, area[static_cast<size_t>(g)]);
            double diag = 0.0;
            for (const auto& e : adj[static_cast<size_t>(g)]) {
                const double w = std::max(wmin, e.second);
                const int32_t lv = local_index[static_cast<size_t>(e.first)];
                pc.neighbours[u].emplace_back(lv, w);
                trip.emplace_back(static_cast<int>(u), lv, -w);
                diag += w;
            }
            // The diagonal is the sum of the row's weights plus a tiny extra. Without the extra a
            // constant vector would map to zero and the matrix would be singular.
            trip.emplace_back(static_cast<int>(u), static_cast<int>(u), diag + wmin * 1e-9);
        }
        pc.laplacian.resize(static_cast<Eigen::Index>(S), static_cast<Eigen::Index>(S));
        pc.laplacian.setFromTriplets(trip.begin(), trip.end());
    }

    // Vertices outside the main piece are not solved for; they copy the motion of the closest main
    // vertex, found here by a full search. Main-piece vertices keep -1, which displacement uses to
    // tell the two apart.
    nearest_main.assign(N, -1);
    const Piece& mp = pieces[static_cast<size_t>(main_piece < 0 ? 0 : main_piece)];
    for (int32_t v = 0; v < n && main_piece >= 0; ++v) {
        if (piece_of[static_cast<size_t>(v)] == main_piece) continue;
        double best = std::numeric_limits<double>::infinity();
        int32_t pick = -1;
        for (int32_t g : mp.verts) {
            const double d = (V.row(g) - V.row(v)).squaredNorm();
            if (d < best) {
                best = d;
                pick = g;
            }
        }
        nearest_main[static_cast<size_t>(v)] = pick;
    }
}

size_t Deformer::cached_bases() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cache_.size();
}

// Returns the weight matrix for a pin list, one row per main-piece vertex and one column per pin.
// The pin order is part of the key because it fixes the columns: {5, 9} and {9, 5} are separate
// entries. The lock is released during the solve, so two callers with the same new key may both
// build it.
std::shared_ptr<const Deformer::Basis> Deformer::basis_for(const std::vector<int32_t>& pins,
                                                           const DeformSettings& settings) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& b : cache_)
            if (b->pins == pins && b->settings.mode == settings.mode &&
                b->settings.rigid_radius == settings.rigid_radius && b->settings.falloff == settings.falloff)
                return b;
    }
    auto basis = std::make_shared<Basis>();
    basis->pins = pins;
    basis->settings = settings;
    if (main_piece < 0) {
        basis->ok = 0;
    } else {
        const Piece& mp = pieces[static_cast<size_t>(main_piece)];
        const int m = static_cast<int>(mp.verts.size());
        const int k = static_cast<int>(pins.size());
        std::vector<int> label(static_cast<size_t>(m), -1);
        std::vector<double> dist(static_cast<size_t>(m), std::numeric_limits<double>::infinity());
        using Item = std::pair<double, int>;
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
        for (int j = 0; j < k; ++j) {
            int32_t v = pins[static_cast<size_t>(j)];
            if (v < 0 || v >= vertex_count) continue;
            // A pin outside the main piece acts through its nearest main vertex. If an earlier pin
            // already holds that vertex, the earlier one keeps it and this pin's column stays
            // zero.
            if (piece_of[static_cast<size_t>(v)] != main_piece) v = nearest_main[static_cast<size_t>(v)];
            if (v < 0) continue;
            const int u = local_index[static_cast<size_t>(v)];
            if (label[static_cast<size_t>(u)] >= 0) continue;
            label[static_cast<size_t>(u)] = j;
            dist[static_cast<size_t>(u)] = 0.0;
            heap.emplace(0.0, u);
        }
        // Dijkstra search from all seeds at once, measuring length along edges, so each vertex
        // within rigid_radius joins its closest pin. With a radius of 0.03 and edges of 0.02, the
        // first ring (0.02) joins and the second (0.04) does not. Entries superseded by a shorter
        // path are skipped when popped.
        while (!heap.empty()) {
            const Item top = heap.top();
            heap.pop();
            const int u = top.second;
            if (top.first > dist[static_cast<size_t>(u)]) continue;
            for (const auto& e : mp.neighbours[static_cast<size_t>(u)]) {
                const int w = e.first;
                const double cand = top.first + (mp.positions.row(u) - mp.positions.row(w)).norm();
                if (cand <= settings.rigid_radius && cand < dist[static_cast<size_t>(w)]) {
                    dist[static_cast<size_t>(w)] = cand;
                    label[static_cast<size_t>(w)] = label[static_cast<size_t>(u)];
                    heap.emplace(cand, w);
                }
            }
        }
        // Labelled vertices follow their pin fully and are fixed at weight 1 in its column; the
        // others are the unknowns of the solve.
        basis->weights = Eigen::MatrixXd::Zero(m, k);
        std::vector<int> free_index(static_cast<size_t>(m), -1);
        std::vector<int> free_verts;
        for (int u = 0; u < m; ++u) {
            if (label[static_cast<size_t>(u)] >= 0) {
                basis->weights(u, label[static_cast<size_t>(u)]) = 1.0;
            } else {
                free_index[static_cast<size_t>(u)] = static_cast<int>(free_verts.size());
                free_verts.push_back(u);
            }
        }
        const int nf = static_cast<int>(free_verts.size());
        basis->ok = 1;
        // With no free vertex there is nothing to solve, and with no fixed one there is nothing to
        // solve from.
        if (nf > 0 && nf < m) {
            Eigen::SparseMatrix<double> A;
            if (settings.mode == 0) {
                A = mp.laplacian;
            } else {
                // The other modes use L * M^-1 * L, which also smooths the slope where the rigid
                // areas end, plus a mass term that pulls weights towards zero away from the pins.
                // A larger falloff weakens that pull: 0.5 adds 16 times the mass, 1.0 adds it
                // once. The lower limit on f prevents a division by zero.
                Eigen::VectorXd minv(m), mass(m);
                for (int u = 0; u < m; ++u) {
                    mass[u] = mp.mass[static_cast<size_t>(u)];
                    minv[u] = 1.0 / mass[u];
                }
                const Eigen::SparseMatrix<double> ML = minv.asDiagonal() * mp.laplacian;
                A = mp.laplacian * ML;
                const double f = std::max(1e-4, settings.falloff);
                const double f4 = f * f * f * f;
                for (int u = 0; u < m; ++u) A.coeffRef(u, u) += mass[u] / f4;
            }
            // Keeps the free rows and moves the known weights to the right-hand side. A fixed
            // vertex has weight 1 for one pin only, so its coefficient goes to that single column.
            // A free vertex with diagonal 1 and two fixed neighbours at -0.5, held by pins 0 and
            // 1, gets B = (0.5, 0.5) and so half of each pin.
            std::vector<Eigen::Triplet<double>> trip;
            Eigen::MatrixXd B = Eigen::MatrixXd::Zero(nf, k);
            for (int c = 0; c < A.outerSize(); ++c) {
                for (Eigen::SparseMatrix<double>::InnerIterator it(A, c); it; ++it) {
                    const int r = static_cast<int>(it.row());
                    const int fr = free_index[static_cast<size_t>(r)];
                    if (fr < 0) continue;
                    const int fc = free_index[static_cast<size_t>(c)];
                    if (fc >= 0)
                        trip.emplace_back(fr, fc, it.value());
                    else
                        B(fr, label[static_cast<size_t>(c)]) -= it.value();
                }
            }
            Eigen::SparseMatrix<double> Aff(nf, nf);
            Aff.setFromTriplets(trip.begin(), trip.end());
            // The system is symmetric, so reading the lower triangle suffices, and one
            // factorisation serves the columns of all pins.
            Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> ldlt;
            ldlt.compute(Aff);
            if (ldlt.info() != Eigen::Success) {
                basis->ok = 0;
            } else {
                const Eigen::MatrixXd X = ldlt.solve(B);
                if (ldlt.info() != Eigen::Success || !X.allFinite()) {
                    basis->ok = 0;
                } else {
                    for (int i = 0; i < nf; ++i) basis->weights.row(free_verts[static_cast<size_t>(i)]) = X.row(i);
                }
            }
        }
        // The smoother solve can overshoot; mode 2 trades some smoothness for weights within 0 to
        // 1, turning -0.03 into 0 and 1.08 into 1. Fixed rows are unaffected.
        if (basis->ok && settings.mode == 2) basis->weights = basis->weights.cwiseMax(0.0).cwiseMin(1.0);
    }
    // Failed bases are cached too, so the same pins and settings don't repeat a failing solve. The
    // oldest insertion is dropped first, and a hit does not renew an entry; a caller still holding
    // a dropped basis keeps it alive through its shared pointer.
    std::shared_ptr<const Basis> done = basis;
    std::lock_guard<std::mutex> lock(mu_);
    if (cache_.size() >= kCacheSize) cache_.pop_front();
    cache_.push_back(done);
    return done;
}

// Returns false with out untouched when no usable pin moves or the solve failed; otherwise out is
// resized to one row per mesh vertex.
bool Deformer::displacement(const std::vector<PinConstraint>& constraints, const DeformSettings& settings,
                            Eigen::Matrix<double, Eigen::Dynamic, 3>& out) {
    if (vertex_count < 1) return false;
    std::vector<int32_t> pin_list;
    std::vector<Vec3> offsets;
    bool moving = false;
    for (const PinConstraint& c : constraints) {
        if (c.vertex < 0 || c.vertex >= vertex_count) continue;
        // The first accepted constraint on a vertex wins. One rejected below for a non-finite
        // offset is not listed, so a later one on the same vertex can still count.
        if (std::find(pin_list.begin(), pin_list.end(), c.vertex) != pin_list.end()) continue;
        const Vec3 o(c.offset[0], c.offset[1], c.offset[2]);
        // A non-finite offset would spread over the whole mesh; such a pin
        // takes no part.
        if (!o.allFinite()) continue;
        pin_list.push_back(c.vertex);
        offsets.push_back(o);
        // A pin with zero offset still joins the list, because it holds its area in place while
        // others move.
        moving = moving || o.squaredNorm() > 0.0;
    }
    if (pin_list.empty() || !moving) return false;
    const std::shared_ptr<const Basis> basis = basis_for(pin_list, settings);
    if (!basis->ok) return false;
    const Eigen::Index k = static_cast<Eigen::Index>(pin_list.size());
    Eigen::MatrixXd D(k, 3);
    for (Eigen::Index j = 0; j < k; ++j) D.row(j) = offsets[static_cast<size_t>(j)].transpose();
    const Piece& mp = pieces[static_cast<size_t>(main_piece)];
    // Each vertex gets the weighted sum of the offsets: weights 0.25 and 0.75 with offsets of 0.04
    // and 0 along y give 0.01.
    const Eigen::MatrixXd main = basis->weights * D;
    out.setZero(vertex_count, 3);
    for (size_t u = 0; u < mp.verts.size(); ++u) out.row(mp.verts[u]) = main.row(static_cast<Eigen::Index>(u));
    for (int32_t v = 0; v < vertex_count; ++v) {
        const int32_t nm = nearest_main[static_cast<size_t>(v)];
        if (nm >= 0) out.row(v) = out.row(nm);
    }
    // Main-piece pins end exactly on their offsets. This matters when an earlier pin from another
    // piece took the same main vertex, which left this pin's column at zero. It runs after the
    // copy above, so the smaller pieces follow the solved motion.
    for (Eigen::Index j = 0; j < k; ++j) {
        const int32_t v = pin_list[static_cast<size_t>(j)];
        if (piece_of[static_cast<size_t>(v)] == main_piece) out.row(v) = D.row(j);
    }
    return true;
}

}  // namespace pins
}  // namespace kx2

// Shared deformer for the process-wide head model, null until that model is ready. Readiness is
// tested before call_once, so an early call does not use up the single setup. Concurrent first
// callers wait there until the mesh is set.
kx2::pins::Deformer* kx2_pin_deformer() {
    static kx2::pins::Deformer deformer;
    static std::once_flag once;
    if (!kx2::g_vez_model_ready.load()) return nullptr;
    std::call_once(once, [] {
        const kx2::VezModel& m = kx2::g_vez_model;
        // Triangles without exactly three columns can't be assigned to this type; they are
        // replaced by an empty list, which makes every vertex its own piece.
        Eigen::Matrix<int32_t, Eigen::Dynamic, 3> tris(m.triangles.rows(), 3);
        if (m.triangles.cols() == 3) tris = m.triangles;
        else tris.resize(0, 3);
        deformer.set_mesh(m.template_verts, tris);
    });
    return &deformer;
}
