// Minimum-cost pairing of the rows and columns of a rectangular cost matrix,
// with pairs above a cost bound dropped after the optimum is found.
#pragma once

#include <utility>
#include <vector>

namespace kx2 {

struct Assignment {
    std::vector<std::pair<int, int>> matches;  // (row, column), ascending column
    std::vector<int> unmatched_rows;
    std::vector<int> unmatched_cols;
};

// cost: rows x cols, row-major; rows or cols may be 0. Costs must be finite.
Assignment hungarian_assign(const std::vector<double>& cost, int rows, int cols, double max_cost);

}  // namespace kx2
