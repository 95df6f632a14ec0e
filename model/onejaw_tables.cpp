#include <cmath>

#include "model/onejaw_rig.h"

namespace kx2 {
namespace {

// Rest position (metres, rig frame) of upper-teeth vertex 15621 + k of the
// development head; its mouth is laid out by the same rule.
Eigen::Vector3d upper_tooth_position(int k) {
    const double a = (k % 36) / 35.0 * 2.6 - 1.3;
    const int layer = (k / 36) % 40;
    const double r = 0.028 - 0.0002 * layer;
    return Eigen::Vector3d(r * std::sin(a), 0.239 + 0.00005 * (k % 7), 0.034 + r * std::cos(a));
}

std::vector<int32_t> range(int32_t first, int32_t last) {
    std::vector<int32_t> v;
    for (int32_t i = first; i <= last; ++i) v.push_back(i);
    return v;
}

// Tables of the development head: the production mesh's tables have the
// same sizes, orders and bounds and replace these when it ships.
OneJawTables build() {
    OneJawTables t;
    constexpr int kUpper = 934;
    t.upper.resize(kUpper);
    t.upper_ref.resize(kUpper, 3);
    for (int k = 0; k < kUpper; ++k) {
        const int off = static_cast<int>((static_cast<int64_t>(k) * 1427) / (kUpper - 1));
        t.upper[static_cast<size_t>(k)] = 15621 + off;
        t.upper_ref.row(k) = upper_tooth_position(off).transpose();
    }
    t.bend_idx = range(14676, 15608);
    t.bend_w.resize(t.bend_idx.size());
    for (size_t i = 0; i < t.bend_w.size(); ++i)
        t.bend_w[i] = i < 140 ? 0.0 : static_cast<double>(i - 140) / static_cast<double>(t.bend_w.size() - 141);
    t.moving = range(13236, 15608);
    t.allteeth = range(13236, 17048);
    // Skin around the mouth: rows 30.. of the 251-wide skin grid.
    t.skin_idx = range(7530, 7530 + 3585 - 1);
    t.skin_w.resize(t.skin_idx.size());
    for (size_t i = 0; i < t.skin_w.size(); ++i)
        t.skin_w[i] = std::max(0.0010017378770132773, 1.0 - static_cast<double>(i) / 3585.0);
    // Socket surface: the triangles of rows 36..39 of the skin grid plus six of row 40.
    constexpr int kCols = 251;
    t.sock_tris.resize(2014, 3);
    int f = 0;
    for (int r = 36; r <= 40 && f < 2014; ++r)
        for (int c = 0; c < kCols && f < 2014; ++c) {
            const int a = r * kCols + c, b = r * kCols + (c + 1) % kCols;
            t.sock_tris.row(f++) << a, b, b + kCols;
            if (f < 2014) t.sock_tris.row(f++) << a, b + kCols, a + kCols;
        }
    // Points below the socket rows, inside the skin set.
    for (int k = 0; k < 406; ++k) t.sock_pts.push_back(7530 + 3 * k);
    return t;
}

}  // namespace

const OneJawTables& onejaw_tables() {
    static const OneJawTables tables = build();
    return tables;
}

}  // namespace kx2
