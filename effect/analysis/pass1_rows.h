// A Pass 1 frame's rows as the fits take them. Rows past the shortest of the
// three arrays are left out, so a malformed frame never reads past its ends.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "effect/analysis/own_path_run.h"

namespace kx2 {

struct FrameRows {
    std::vector<int32_t> vertices;
    Eigen::MatrixXd targets;  // rows x 2, plate pixels
    std::vector<double> weights;
    int rows() const { return static_cast<int>(vertices.size()); }
};

inline int usable_row_count(const Pass1Frame& f) {
    return static_cast<int>(std::min({f.vertex_ids.size(), f.targets.size() / 2, f.weights.size()}));
}

inline FrameRows frame_rows(const Pass1Frame& f) {
    FrameRows out;
    const int n = usable_row_count(f);
    out.vertices.assign(f.vertex_ids.begin(), f.vertex_ids.begin() + n);
    out.weights.assign(f.weights.begin(), f.weights.begin() + n);
    out.targets.resize(n, 2);
    for (int r = 0; r < n; ++r) {
        out.targets(r, 0) = f.targets[size_t(2 * r)];
        out.targets(r, 1) = f.targets[size_t(2 * r + 1)];
    }
    return out;
}

}  // namespace kx2
