// The sparse pin deformer: pinned head-mesh vertices with 3-D offsets become a
// smooth displacement of the whole mesh. A small patch around each pin moves
// rigidly; beyond it the pin's influence fades over a screened biharmonic
// field. The per-pin weight field depends only on which vertices are pinned
// and the settings, so it is built once per pin set and shared from a small
// cache of immutable bases.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pins/pin_set.h"

namespace kx2 {
namespace pins {

struct DeformSettings {
    int32_t mode = 2;             // 0 harmonic, 1 screened biharmonic, 2 the same clamped to [0, 1]
    double rigid_radius = 0.006;  // metres of surface distance
    double falloff = 0.06;        // metres
};

class Deformer {
public:
    struct Piece {
        std::vector<int32_t> verts;
        Eigen::Matrix<double, Eigen::Dynamic, 3> positions;
        std::vector<std::vector<std::pair<int32_t, double>>> neighbours;
        Eigen::SparseMatrix<double> laplacian;
        std::vector<double> mass;
    };

    struct Basis {
        std::vector<int32_t> pins;
        DeformSettings settings;
        Eigen::MatrixXd weights;  // main-piece vertices x pins
        uint8_t ok = 0;
    };

    static constexpr size_t kCacheSize = 8;

    Deformer() = default;

    // vertices n x 3; triangles T x 3 (rows with an index outside [0, n) are
    // ignored). Rebuilds everything and empties the cache.
    void set_mesh(const Eigen::Matrix<double, Eigen::Dynamic, 3>& vertices,
                  const Eigen::Matrix<int32_t, Eigen::Dynamic, 3>& triangles);

    std::shared_ptr<const Basis> basis_for(const std::vector<int32_t>& pins, const DeformSettings& settings);

    // One displacement row per mesh vertex into `out` (n x 3); false, with
    // `out` untouched, when there is nothing to apply or no usable basis.
    bool displacement(const std::vector<PinConstraint>& constraints, const DeformSettings& settings,
                      Eigen::Matrix<double, Eigen::Dynamic, 3>& out);

    int32_t vertex_count = 0;
    int32_t main_piece = -1;
    std::vector<int32_t> piece_of;
    std::vector<int32_t> local_index;
    std::vector<int32_t> nearest_main;
    std::vector<Piece> pieces;

    size_t cached_bases() const;

private:
    mutable std::mutex mu_;
    std::deque<std::shared_ptr<const Basis>> cache_;
};

}  // namespace pins
}  // namespace kx2

// The process-wide deformer over the head model's template mesh; null while
// the head model is not ready.
kx2::pins::Deformer* kx2_pin_deformer();
