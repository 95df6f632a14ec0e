/*
 * Splits triangles at their edge midpoints and records, for each resulting vertex, its weights on
 * the base vertices. BuildSubdiv starts with identity rows, lets subdivide_once refine topology,
 * UVs and rows level by level, then flattens the rows into row_start, col and val. The final
 * positions come from those rows, and lift and lift_mask apply the same rows to other per-vertex
 * data. Base vertices keep their indices and new ones are appended, so the first coarse_verts rows
 * stay identities.
 */
#include "zerirora/at_subdiv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace at {
namespace {

// One base vertex and its weight. The weights of a row add up to 1, and after at most three
// halvings they are multiples of 1/8, which a float holds exactly.
struct Entry {
    int32_t col;
    float val;
};
using Row = std::vector<Entry>;

// The same key for both directions: (7, 3) and (3, 7) both give 3 in the high half and 7 in the
// low half. Neighbouring triangles thus find each other's midpoint.
uint64_t edge_key(int32_t p, int32_t q) {
    const int32_t lo = std::min(p, q), hi = std::max(p, q);
    return (static_cast<uint64_t>(static_cast<uint32_t>(lo)) << 32) | static_cast<uint32_t>(hi);
}

// Working state of one subdivision step.
struct Level {
    int32_t verts = 0;
    int32_t uv_count = 0;
    std::unordered_map<uint64_t, int32_t> vert_mid;
    // Kept apart from vert_mid because an edge on a UV seam has one vertex midpoint but a separate
    // UV midpoint for each side.
    std::unordered_map<uint64_t, int32_t> uv_mid;
    std::vector<float> uvs;
    std::vector<int32_t> tris;
    std::vector<int32_t> uv_tris;
    std::vector<std::pair<int32_t, int32_t>> parents;  // per new vertex (lower, higher)
};

// emplace leaves an existing key alone, so only the first triangle on an edge creates a vertex.
// parents grows in step with the indices, which lets subdivide_once match parent pair k to vertex
// first_new + k.
int32_t mid(Level& L, int32_t p, int32_t q) {
    auto it = L.vert_mid.emplace(edge_key(p, q), L.verts);
    if (it.second) {
        L.parents.emplace_back(std::min(p, q), std::max(p, q));
        ++L.verts;
    }
    return it.first->second;
}

int32_t uvmid(Level& L, const std::vector<float>& start_uvs, int32_t p, int32_t q) {
    auto it = L.uv_mid.emplace(edge_key(p, q), L.uv_count);
    if (it.second) {
        const size_t lo = static_cast<size_t>(std::min(p, q)), hi = static_cast<size_t>(std::max(p, q));
        L.uvs.push_back(0.5f * (start_uvs[2 * lo] + start_uvs[2 * hi]));
        L.uvs.push_back(0.5f * (start_uvs[2 * lo + 1] + start_uvs[2 * hi + 1]));
        ++L.uv_count;
    }
    return it.first->second;
}

// Halves both rows and merges entries on the same base vertex. Averaging {0: 0.5, 1: 0.5} with {1:
// 1} gives {0: 0.25, 1: 0.75}.
Row average(const Row& a, const Row& b) {
    Row out;
    out.reserve(a.size() + b.size());
    for (const Entry& e : a) out.push_back({e.col, 0.5f * e.val});
    for (const Entry& e : b) {
        auto it = std::find_if(out.begin(), out.end(), [&](const Entry& x) { return x.col == e.col; });
        if (it != out.end()) it->val += 0.5f * e.val;
        else out.push_back({e.col, 0.5f * e.val});
    }
    std::sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return x.col < y.col; });
    return out;
}

// Works in L and swaps into s only at the end, so lookups during the loop see the old UVs and
// counts.
bool subdivide_once(Subdiv& s, std::vector<Row>& rows) {
    Level L;
    L.verts = s.verts;
    L.uv_count = s.uv_count;
    L.uvs = s.uvs;
    const size_t old_tris = s.tris.size() / 3;
    L.tris.reserve(old_tris * 12);
    L.uv_tris.reserve(old_tris * 12);
    const int32_t first_new = s.verts;
    for (size_t t = 0; t < old_tris; ++t) {
        const int32_t A = s.tris[3 * t], B = s.tris[3 * t + 1], C = s.tris[3 * t + 2];
        const int32_t tA = s.uv_tris[3 * t], tB = s.uv_tris[3 * t + 1], tC = s.uv_tris[3 * t + 2];
        // Indices past the arrays are dropped like negative ones rather than
        // followed out of bounds.
        if (A < 0 || B < 0 || C < 0 || A >= s.verts || B >= s.verts || C >= s.verts) continue;
        if (tA < 0 || tB < 0 || tC < 0 || tA >= s.uv_count || tB >= s.uv_count || tC >= s.uv_count) continue;
        // Reached only when all six indices are valid, so a dropped triangle adds no midpoints of
        // its own.
        const int32_t mAB = mid(L, A, B), mBC = mid(L, B, C), mCA = mid(L, C, A);
        const int32_t uAB = uvmid(L, s.uvs, tA, tB), uBC = uvmid(L, s.uvs, tB, tC), uCA = uvmid(L, s.uvs, tC, tA);
        // Three corner triangles around A, B and C, then the middle one, all with the winding of
        // the original. ut must follow the same order to keep both index lists parallel.
        const int32_t vt[12] = {A, mAB, mCA, mAB, B, mBC, mCA, mBC, C, mAB, mBC, mCA};
        const int32_t ut[12] = {tA, uAB, uCA, uAB, tB, uBC, uCA, uBC, tC, uAB, uBC, uCA};
        L.tris.insert(L.tris.end(), vt, vt + 12);
        L.uv_tris.insert(L.uv_tris.end(), ut, ut + 12);
        // Guard the counts: four billion vertices would overflow the indices.
        if (L.verts < 0 || L.uv_count < 0 || L.tris.size() > static_cast<size_t>(INT32_MAX)) return false;
    }
    // Resized before the loop so that the references to parent rows stay valid. Parents are
    // vertices of the previous level, so their rows are already complete.
    rows.resize(static_cast<size_t>(L.verts));
    for (size_t k = 0; k < L.parents.size(); ++k)
        rows[static_cast<size_t>(first_new) + k] =
            average(rows[static_cast<size_t>(L.parents[k].first)], rows[static_cast<size_t>(L.parents[k].second)]);
    s.tris.swap(L.tris);
    s.uv_tris.swap(L.uv_tris);
    s.uvs.swap(L.uvs);
    s.verts = L.verts;
    s.uv_count = L.uv_count;
    return true;
}

}  // namespace

bool BuildSubdiv(Subdiv& s, int levels, const float* pos, int vert_count, const int32_t* tris, int tri_count,
                 const int32_t* uv_tris, const float* uvs, int uv_count) {
    // Clears the result first, so the input pointers must not point into s.
    s = Subdiv();
    if (!uvs || !uv_tris || !tris || !pos || tri_count <= 0 || vert_count <= 0 || uv_count <= 0) return false;
    const size_t nt = static_cast<size_t>(tri_count);
    // With zero levels the mesh is copied unchanged and the rows are identities.
    s.levels = levels < 1 ? 0 : std::min(levels, 3);
    s.tris.assign(tris, tris + 3 * nt);
    s.uv_tris.assign(uv_tris, uv_tris + 3 * nt);
    s.uvs.assign(uvs, uvs + 2 * static_cast<size_t>(uv_count));
    s.verts = s.coarse_verts = vert_count;
    s.uv_count = uv_count;
    std::vector<Row> rows(static_cast<size_t>(vert_count));
    for (int32_t i = 0; i < vert_count; ++i) rows[static_cast<size_t>(i)] = {{i, 1.0f}};
    for (int l = 0; l < s.levels; ++l) {
        if (!subdivide_once(s, rows)) {
            s = Subdiv();
            return false;
        }
    }
    s.tri_count = static_cast<int32_t>(s.tris.size() / 3);
    // Running totals of the row lengths: lengths 1, 1 and 2 give 0, 1, 2, 4, and row i spans
    // row_start[i] up to row_start[i + 1].
    s.row_start.assign(static_cast<size_t>(s.verts) + 1, 0);
    for (int32_t i = 0; i < s.verts; ++i)
        s.row_start[i + 1] = s.row_start[i] + static_cast<int32_t>(rows[static_cast<size_t>(i)].size());
    s.col.reserve(static_cast<size_t>(s.row_start.back()));
    s.val.reserve(static_cast<size_t>(s.row_start.back()));
    for (const Row& r : rows)
        for (const Entry& e : r) {
            s.col.push_back(e.col);
            s.val.push_back(e.val);
        }
    s.pos.assign(3 * static_cast<size_t>(s.verts), 0.0f);
    for (int32_t i = 0; i < s.verts; ++i)
        for (int32_t j = s.row_start[i]; j < s.row_start[i + 1]; ++j)
            for (int d = 0; d < 3; ++d) {
                // Summed straight from the base positions, so base vertices come out unchanged
                // with weight 1.
                float& o = s.pos[3 * static_cast<size_t>(i) + d];
                o = std::fma(s.val[static_cast<size_t>(j)], pos[3 * static_cast<size_t>(s.col[j]) + d], o);
            }
    s.built = true;
    return true;
}

void Subdiv::lift(const float* base, int dims, std::vector<float>& out) const {
    const size_t nv = verts > 0 ? static_cast<size_t>(verts) : 0;
    // Sized and zeroed before the checks, so a rejected call still leaves zeros of the expected
    // length. base must hold coarse_verts * dims floats and must not lie inside out.
    out.assign(dims > 0 ? nv * static_cast<size_t>(dims) : 0, 0.0f);
    if (!base || dims < 1 || nv == 0 || !built || row_start.size() != nv + 1) return;
    const size_t D = static_cast<size_t>(dims);
    for (size_t i = 0; i < nv; ++i)
        for (int32_t j = row_start[i]; j < row_start[i + 1]; ++j) {
            const float w = val[static_cast<size_t>(j)];
            const float* b = base + static_cast<size_t>(col[static_cast<size_t>(j)]) * D;
            for (size_t d = 0; d < D; ++d) out[i * D + d] += w * b[d];
        }
}

void Subdiv::lift_mask(const std::vector<uint8_t>& base, std::vector<uint8_t>& out) const {
    const size_t nv = verts > 0 ? static_cast<size_t>(verts) : 0;
    out.assign(nv, 0);
    if (!built || base.size() < static_cast<size_t>(coarse_verts) || row_start.size() != nv + 1) return;
    for (size_t i = 0; i < nv; ++i) {
        // Starts false for an empty row, which would otherwise count as fully set. A midpoint
        // between a set and a clear vertex gets 0, so the mask doesn't grow past its base
        // vertices.
        bool all = row_start[i + 1] > row_start[i];
        for (int32_t j = row_start[i]; j < row_start[i + 1] && all; ++j)
            all = base[static_cast<size_t>(col[static_cast<size_t>(j)])] != 0;
        out[i] = all ? 1 : 0;
    }
}

}  // namespace at
