/*
 * Rasterises a UV layout into a square grid that holds, per cell, a triangle index and three
 * corner weights, then turns a continuous atlas position into a weighted set of mesh vertices.
 * BuildAddressTable fills the grid, AddressAt blends four neighbouring cells into twelve vertex
 * and weight pairs, and Predict sums per-vertex values with them. The grid stores triangle numbers
 * rather than vertices, so one table serves whichever vertex numbering the lookup's triangle list
 * uses. Failed builds and lookups are reported through the valid flags.
 */
#include "zerirora/at_address_table.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace at {

void BuildAddressTable(AddressTable& table, int side, const int32_t* uv_tris, int tri_count, const float* uvs,
                       int uv_count) {
    table.side = side;
    // Cleared before the input checks, so a refused build cannot pass for the previous one,
    // although tri and bary then keep their old contents.
    table.valid = false;
    table.covered = 0;
    table.overlap = 0.0f;
    if (uv_count <= 0 || !uv_tris || !uvs || side < 2 || tri_count <= 0) return;
    const size_t cells = static_cast<size_t>(side) * static_cast<size_t>(side);
    table.tri.assign(cells, -1);
    table.bary.assign(cells * 3, 0.0f);
    std::vector<uint8_t> count(cells, 0);
    // Also the last cell index, which is why it serves as the upper clamp below. With side 5, u =
    // 0.5 lands on column 2 and v = 1 on row 0.
    const double scale = side - 1;

    for (int j = 0; j < tri_count; ++j) {
        const int32_t* t = uv_tris + 3 * static_cast<size_t>(j);
        // Skipped triangles still use up their number j, which keeps the stored indices in step
        // with the mesh triangle list.
        if (t[0] < 0 || t[0] >= uv_count || t[1] < 0 || t[1] >= uv_count || t[2] < 0 || t[2] >= uv_count)
            continue;
        double col[3], row[3];
        bool finite = true;
        for (int k = 0; k < 3; ++k) {
            col[k] = static_cast<double>(uvs[2 * static_cast<size_t>(t[k])]) * scale;
            row[k] = (1.0 - static_cast<double>(uvs[2 * static_cast<size_t>(t[k]) + 1])) * scale;
            finite = finite && std::isfinite(col[k]) && std::isfinite(row[k]);
        }
        // A UV that is not a number would make the texel box meaningless.
        if (!finite) continue;
        // Twice the signed area in grid units. The numerators of la and lb carry the same sign, so
        // both windings work; a sliver would divide by nearly zero.
        const double det = (col[1] - col[0]) * (row[2] - row[0]) - (row[1] - row[0]) * (col[2] - col[0]);
        if (std::fabs(det) < 1e-9) continue;
        const double cmin = std::min({col[0], col[1], col[2]}), cmax = std::max({col[0], col[1], col[2]});
        const double rmin = std::min({row[0], row[1], row[2]}), rmax = std::max({row[0], row[1], row[2]});
        // Clipping happens in double, before the casts to int, because a huge UV would not fit an
        // int. With side 5, a triangle on columns 6 to 7 gives c0 = 6 and c1 = 4 and is skipped.
        const double c0 = std::max(0.0, std::floor(cmin)), c1 = std::min(scale, std::ceil(cmax));
        const double r0 = std::max(0.0, std::floor(rmin)), r1 = std::min(scale, std::ceil(rmax));
        if (c0 > c1 || r0 > r1) continue;
        for (int r = static_cast<int>(r0); r <= static_cast<int>(r1); ++r) {
            const double pr = r + 0.5;
            for (int c = static_cast<int>(c0); c <= static_cast<int>(c1); ++c) {
                const double pc = c + 0.5;
                // Weights of corners 0 and 1, each the area opposite the corner over the whole.
                // For corners (0,0), (4,0), (0,4) and point (0.5,0.5), det is 16, la = 12/16 =
                // 0.75, and lb and lc are 0.125.
                const double la = ((col[1] - pc) * (row[2] - pr) - (row[1] - pr) * (col[2] - pc)) / det;
                const double lb = ((col[2] - pc) * (row[0] - pr) - (row[2] - pr) * (col[0] - pc)) / det;
                const double lc = 1.0 - la - lb;
                // The slack keeps points on a shared edge from being lost to rounding, so stored
                // weights can be slightly negative.
                if (la < -1e-4 || lb < -1e-4 || lc < -1e-4) continue;
                const size_t cell = static_cast<size_t>(r) * static_cast<size_t>(side) + static_cast<size_t>(c);
                // Saturates, since wrapping to 0 would make a covered cell look empty. Where
                // triangles overlap, the highest index wins because later ones overwrite.
                if (count[cell] < 255) ++count[cell];
                table.tri[cell] = j;
                table.bary[3 * cell] = static_cast<float>(la);
                table.bary[3 * cell + 1] = static_cast<float>(lb);
                table.bary[3 * cell + 2] = static_cast<float>(lc);
            }
        }
    }
    int64_t covered = 0, multi = 0;
    for (uint8_t n : count) {
        covered += n >= 1;
        multi += n >= 2;
    }
    table.covered = static_cast<int32_t>(covered);
    table.overlap = covered > 0 ? static_cast<float>(multi) / static_cast<float>(covered) : 0.0f;
    table.valid = covered > 0;
}

SurfaceAddress AddressAt(const AddressTable& table, const int32_t* tris, float x, float y) {
    return AddressAt(table, tris, std::numeric_limits<int>::max(), x, y);
}

SurfaceAddress AddressAt(const AddressTable& table, const int32_t* tris, int tri_count, float x, float y) {
    SurfaceAddress a;
    const int S = table.side;
    if (!tris || !table.valid || S < 2 || tri_count <= 0 ||
        table.tri.size() != static_cast<size_t>(S) * static_cast<size_t>(S) || table.bary.size() != 3 * table.tri.size())
        return a;
    // A point that is not finite has no place on the atlas: no address,
    // never a table index.
    if (!std::isfinite(x) || !std::isfinite(y)) return a;
    // Holds the floor at S - 2 so that a next cell exists: S = 5 gives 3.999, hence cell 3 and
    // fraction 0.999.
    const float hi = static_cast<float>(S) - 1.001f;
    x = std::min(std::max(x, 0.0f), hi);
    y = std::min(std::max(y, 0.0f), hi);
    const int c = static_cast<int>(std::floor(x)), r = static_cast<int>(std::floor(y));
    const float fx = x - static_cast<float>(c), fy = y - static_cast<float>(r);
    // For a large S the float limit can round up to S - 1; the clamp then keeps the neighbour
    // inside the grid.
    const int rr[4] = {r, r, std::min(r + 1, S - 1), std::min(r + 1, S - 1)};
    const int cc[4] = {c, std::min(c + 1, S - 1), c, std::min(c + 1, S - 1)};
    const float bw[4] = {(1 - fy) * (1 - fx), (1 - fy) * fx, fy * (1 - fx), fy * fx};
    double raw[12];
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        const size_t cell = static_cast<size_t>(rr[k]) * static_cast<size_t>(S) + static_cast<size_t>(cc[k]);
        const int32_t t = table.tri[cell];
        const bool has = t >= 0 && t < tri_count;
        // An unusable cell borrows triangle 0's corners with zero weight, so tris must hold at
        // least one triangle.
        const int32_t* corners = tris + 3 * static_cast<size_t>(has ? t : 0);
        for (int m = 0; m < 3; ++m) {
            a.vert[3 * k + m] = corners[m];
            raw[3 * k + m] = has ? static_cast<double>(table.bary[3 * cell + m] * bw[k]) : 0.0;
            sum += raw[3 * k + m];
        }
    }
    // Rescales over the cells that were covered: if one cell with blend weight 0.25 contributes,
    // its weights grow fourfold and sum to 1 again.
    a.valid = sum > 1e-6;
    const double inv = a.valid ? 1.0 / sum : 0.0;
    for (int k = 0; k < 12; ++k) a.weight[k] = static_cast<float>(raw[k] * inv);
    return a;
}

// Gives (0, 0) for null values or an all-zero address, so callers need the valid flag to tell that
// from a real result. Vertex indices are not range-checked here.
void Predict(const SurfaceAddress& address, const float* values, float& x, float& y) {
    double sx = 0.0, sy = 0.0;
    if (values) {
        for (int k = 0; k < 12; ++k) {
            if (address.weight[k] == 0.0f) continue;  // invalid entries may name vertex 0 only
            const size_t v = static_cast<size_t>(address.vert[k]);
            sx += static_cast<double>(address.weight[k]) * values[2 * v];
            sy += static_cast<double>(address.weight[k]) * values[2 * v + 1];
        }
    }
    x = static_cast<float>(sx);
    y = static_cast<float>(sy);
}

}  // namespace at
