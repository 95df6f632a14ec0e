/*
 * Solves the assignment problem with the potentials form of the Hungarian method, in time cubic in
 * the larger side. The matrix is padded to a square, rows are added one at a time along a cheapest
 * augmenting path, and the finished pairing is filtered by the cost bound. Since filtering comes
 * last, a pair over the bound is dropped, not paired anew.
 */
#include "tracking/hungarian.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kx2 {

Assignment hungarian_assign(const std::vector<double>& cost, int R, int C, double max_cost) {
    Assignment out;
    if (R <= 0 || C <= 0) {
        for (int r = 0; r < std::max(R, 0); ++r) out.unmatched_rows.push_back(r);
        for (int c = 0; c < std::max(C, 0); ++c) out.unmatched_cols.push_back(c);
        return out;
    }
    const int n = std::max(R, C);
    // A cost that is not a finite number would stall the search; such a
    // pair is treated like padding (never better than a real pair) and is
    // refused by the bound below.
    double largest = 0.0;
    bool any = false;
    for (size_t i = 0; i < static_cast<size_t>(R) * C; ++i)
        if (std::isfinite(cost[i])) {
            largest = any ? std::max(largest, cost[i]) : cost[i];
            any = true;
        }
    // Lies above the real costs when these are not negative: a largest cost of 0.9 gives 2.8.
    const double pad = 2.0 * largest + 1.0;
    std::vector<double> A(static_cast<size_t>(n) * n, pad);
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) {
            const double v = cost[static_cast<size_t>(r) * C + c];
            A[static_cast<size_t>(r) * n + c] = std::isfinite(v) ? v : pad;
        }

    const double inf = std::numeric_limits<double>::infinity();
    // Indices are 1-based: p[j] is the row held by column j, 0 meaning free, and column 0 is a
    // helper that holds the row being added.
    std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0), minv(n + 1);
    std::vector<int> p(n + 1, 0), way(n + 1, 0);
    std::vector<char> used(n + 1);
    for (int i = 1; i <= n; ++i) {
        p[0] = i;
        int j0 = 0;
        std::fill(minv.begin(), minv.end(), inf);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const int i0 = p[j0];
            double delta = inf;
            int j1 = 0;
            const double* row = &A[static_cast<size_t>(i0 - 1) * n];
            for (int j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const double cur = row[j - 1] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting both potentials by delta keeps the pairs already made at reduced cost zero
            // and brings column j1 to zero as well.
            for (int j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks the path back through way, moving rows over until the new one has a column.
        do {
            const int j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }

    std::vector<char> row_used(R, 0), col_used(C, 0);
    for (int c = 0; c < n; ++c) {
        const int r = p[c + 1] - 1;
        if (r < 0 || r >= R || c >= C) continue;
        // The original cost is tested, not the padded copy, so non-finite pairs fail here.
        const double v = cost[static_cast<size_t>(r) * C + c];
        if (std::isfinite(v) && v <= max_cost) {
            out.matches.emplace_back(r, c);
            row_used[r] = 1;
            col_used[c] = 1;
        }
    }
    for (int r = 0; r < R; ++r)
        if (!row_used[r]) out.unmatched_rows.push_back(r);
    for (int c = 0; c < C; ++c)
        if (!col_used[c]) out.unmatched_cols.push_back(c);
    return out;
}

}  // namespace kx2
