/*
 * Poses a blend-shape mesh and skins it to a small joint tree. Bind positions are the template
 * plus identity and expression offsets, each a product of a basis (one column per vertex
 * coordinate) with coefficients, worked out for the whole mesh, for many expressions at once, or
 * for listed vertices only. Other routines copy basis parts out for a vertex list, so that later
 * posing or solving need not walk the full basis. Skinning then chains joint rotations from parent
 * to child and blends the moved points by weight; forward runs the whole path. Bases that don't
 * fit the template contribute nothing.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/huge_pages.h"
#include "model/vez_model.h"
#include "src/parallel_range.h"

namespace kx2 {
namespace {

using RowMapX3d = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>;

// The identity offsets of the last (model, identity) this thread posed. The
// model is recognised by address and load generation, so a model reloaded
// or replaced at the same address never hands back stale offsets.
struct IdentityMemo {
    // Compared as an address and never read through, so it may outlive the model it points to.
    const VezModel* model = nullptr;
    uint64_t generation = 0;
    Eigen::VectorXd id;
    Eigen::VectorXd off;
};
thread_local IdentityMemo t_memo;

// The identity offsets of the whole mesh (3V values, vertex by vertex), from
// this thread's memo when the same model and identity were posed last.
const Eigen::VectorXd& identity_offsets(const VezModel& model, const Eigen::VectorXd& identity) {
    IdentityMemo& m = t_memo;
    // The sizes are compared before the values because Eigen needs equal sizes for the elementwise
    // test. An identity that holds NaN never equals itself and would be computed again each time.
    const bool hit = m.model == &model && m.generation == model.generation && m.id.size() == identity.size() &&
                     (m.id.array() == identity.array()).all();
    if (!hit) {
        // With 10 coefficients and a basis of 40 rows, only the first 10 rows are used; with 50
        // coefficients, the last 10 are ignored.
        const Eigen::Index k = std::min<Eigen::Index>(model.id_basis.rows(), identity.size());
        m.off.noalias() = model.id_basis.topRows(k).transpose() * identity.head(k);
        m.id = identity;
        m.model = &model;
        m.generation = model.generation;
    }
    // The reference points into this thread's memo, so it holds only until the same thread asks
    // for another model or identity, or ends.
    return m.off;
}

// A coefficient vector takes part only when it is non-empty and non-zero;
// entries beyond the basis width are ignored.
bool term_active(const Eigen::VectorXd& coef) { return coef.size() > 0 && coef.squaredNorm() > 0.0; }

// Basis columns times coefficients, over the coefficients the basis has.
template <typename Basis>
double basis_dot(const Basis& basis, Eigen::Index col, const Eigen::VectorXd& coef) {
    const Eigen::Index k = std::min<Eigen::Index>(basis.rows(), coef.size());
    return basis.col(col).head(k).dot(coef.head(k));
}

// Asks for the three basis columns of vertex v (3 x rows doubles, contiguous)
// to be brought into the cache. Callers walking a vertex list touch the next
// vertex's columns while they work on the current one: the lists jump by
// whole columns, so the hardware prefetcher, which stops at page bounds,
// leaves most of each vertex's 6 to 9 KB to be fetched on demand. A hint
// only: what is computed does not change.
void prefetch_vertex_columns(const Eigen::MatrixXd& basis, int32_t v) {
    constexpr size_t kLine = 64;
    // Eigen stores the matrix by column, so vertex v starts 3 * v whole columns in: with 100 rows,
    // vertex 2 begins 600 doubles after the start.
    const char* from = reinterpret_cast<const char*>(basis.data() + static_cast<Eigen::Index>(v) * 3 * basis.rows());
    const size_t bytes = static_cast<size_t>(3 * basis.rows()) * sizeof(double);
    // Rounds down to a cache line so that a column starting mid-line has its first line fetched
    // too: address 100 gives 64.
    const uintptr_t first = reinterpret_cast<uintptr_t>(from) & ~uintptr_t(kLine - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(from) + bytes;
    for (uintptr_t a = first; a < end; a += kLine) __builtin_prefetch(reinterpret_cast<const void*>(a));
}

// The next listed vertex after position i that lies on the mesh, or -1.
int32_t next_on_mesh(const VezModel& m, const std::vector<int32_t>& indices, size_t i) {
    // Written as i + 1 rather than size() - 1, which would wrap around for an empty list.
    if (i + 1 >= indices.size()) return -1;
    const int32_t v = indices[i + 1];
    return m.on_mesh(v) ? v : -1;
}

// Reads a missing row, or a matrix with fewer than 3 columns, as zero. A short rotation or offset
// matrix therefore means no rotation or no shift for the remaining joints. Only the upper bound is
// tested, so r must not be negative.
Eigen::Vector3f row3f(const Eigen::MatrixXf& m, int r) {
    if (r < m.rows() && m.cols() >= 3) return m.row(r).head<3>().transpose();
    return Eigen::Vector3f::Zero();
}

// The comma initialiser fills row by row whatever the storage order of M, which matches the
// row-major R that rodrigues_f32 writes.
Eigen::Matrix3f rodrigues3f(const Eigen::Vector3f& r) {
    float v[3] = {r.x(), r.y(), r.z()};
    float R[9];
    VezModel::rodrigues_f32(v, R);
    Eigen::Matrix3f M;
    M << R[0], R[1], R[2], R[3], R[4], R[5], R[6], R[7], R[8];
    return M;
}

}  // namespace

// Turns an axis-angle vector into a row-major rotation matrix: its length is the angle in radians,
// its direction the axis. The work is done in double and rounded once at the end. For r = (0, 0,
// pi/2), c is about 0 and s and t about 1, so the rows come out as (0, -1, 0), (1, 0, 0), (0, 0,
// 1), which turns the x axis onto y.
void VezModel::rodrigues_f32(const float r[3], float R[9]) {
    const double x = r[0], y = r[1], z = r[2];
    const double th = std::sqrt(x * x + y * y + z * z);
    // Avoids dividing by a vanishing angle. The negated test is also true when th is NaN, so a NaN
    // input gives the identity as well; th < 1e-12 would let it through.
    if (!(th >= 1e-12)) {
        // Entries 0, 4 and 8 are the diagonal of the 3 x 3 matrix.
        for (int i = 0; i < 9; ++i) R[i] = (i % 4 == 0) ? 1.f : 0.f;
        return;
    }
    const double kx = x / th, ky = y / th, kz = z / th;
    const double c = std::cos(th), s = std::sin(th), t = 1.0 - c;
    const double M[9] = {c + t * kx * kx,      t * kx * ky - s * kz, t * kx * kz + s * ky,
                         t * kx * ky + s * kz, c + t * ky * ky,      t * ky * kz - s * kx,
                         t * kx * kz - s * ky, t * ky * kz + s * kx, c + t * kz * kz};
    for (int i = 0; i < 9; ++i) R[i] = static_cast<float>(M[i]);
}

// Poses the whole mesh in double. The identity term comes from the thread's memo, so posing one
// identity with changing expressions pays only for the expression product. A term whose basis
// doesn't have 3 columns per template vertex is left out.
VezModel::MatX3d VezModel::posed_vertices(const Eigen::VectorXd& identity,
                                          const Eigen::VectorXd& expression) const {
    MatX3d out = template_verts;
    const Eigen::Index V = out.rows();
    if (V == 0) return out;
    if (term_active(identity) && id_basis.cols() == 3 * V)
        out += RowMapX3d(identity_offsets(*this, identity).data(), V, 3);
    if (term_active(expression) && expr_basis.cols() == 3 * V) {
        // The product has 3V values in the order x, y, z of vertex 0, then vertex 1, which is why
        // it can be viewed as a row-major V x 3 matrix without copying.
        const Eigen::Index k = std::min<Eigen::Index>(expr_basis.rows(), expression.size());
        Eigen::VectorXd off = expr_basis.topRows(k).transpose() * expression.head(k);
        out += RowMapX3d(off.data(), V, 3);
    }
    return out;
}

// Gives one mesh per expression, all sharing one identity. Everything the workers share is sized
// or computed before the parallel part; inside it they only read that and write entries of their
// own block.
void VezModel::posed_vertices_many(const Eigen::VectorXd& identity, const std::vector<Eigen::VectorXd>& expressions,
                                   std::vector<MatX3d>& out) const {
    out.resize(expressions.size());
    if (expressions.empty()) return;
    const Eigen::Index V = template_verts.rows();
    const bool with_identity = V > 0 && term_active(identity) && id_basis.cols() == 3 * V;
    // Taken here, on the calling thread, because the memo is thread-local: the workers read the
    // caller's offsets through this pointer instead of each filling a memo. The memo must not
    // change until the parallel range is done.
    const Eigen::VectorXd* id_off = with_identity ? &identity_offsets(*this, identity) : nullptr;
    const bool with_expression = V > 0 && expr_basis.cols() == 3 * V;
    std::vector<char> posed(expressions.size(), 0);
    for (size_t f = 0; f < expressions.size(); ++f) {
        // Sizing all meshes up front keeps the workers from reallocating storage that others write
        // to. Old contents don't matter, since each entry is overwritten below.
        out[f].resize(V, 3);  // storage the caller's meshes already have is kept
        posed[f] = with_expression && term_active(expressions[f]);
    }
    // Blocks of entries (x, y, z of each vertex in turn), each written for
    // every mesh while its basis columns (about 0.2 MB) are in the core's
    // cache: the template, plus the identity offsets, plus the expression
    // offsets, added in the order posed_vertices adds them. A block starts
    // on a multiple of 8 entries, where the product kernel starts a group
    // of rows, so each offset comes out as the whole product gives it.
    constexpr Eigen::Index kBlock = 64;
    const Eigen::Index entries = 3 * V;
    // Rounds up so the tail gets a block: 100 vertices give 300 entries and (300 + 63) / 64 = 5
    // blocks, the last starting at 256 with 44 entries.
    const int blocks = static_cast<int>((entries + kBlock - 1) / kBlock);
    hostweave::ParallelRange(blocks, 1, [&](int b0, int b1) {
        // One stack buffer per range, reused for each mesh. It holds valid offsets only when
        // posed[f] is set, hence the same test before it is read.
        Eigen::Matrix<double, kBlock, 1> off;
        for (int b = b0; b < b1; ++b) {
            const Eigen::Index first = Eigen::Index(b) * kBlock, count = std::min(kBlock, entries - first);
            for (size_t f = 0; f < expressions.size(); ++f) {
                if (posed[f]) {
                    const Eigen::VectorXd& e = expressions[f];
                    const Eigen::Index k = std::min<Eigen::Index>(expr_basis.rows(), e.size());
                    off.head(count).noalias() =
                        expr_basis.middleCols(first, count).topRows(k).transpose() * e.head(k);
                }
                MatX3d& mesh = out[f];
                for (Eigen::Index i = 0; i < count; ++i) {
                    // Blocks don't line up with vertices: entry 64, the first of block 1, is v =
                    // 21, c = 1. Two blocks may thus share a vertex, but never a coordinate.
                    const Eigen::Index v = (first + i) / 3, c = (first + i) % 3;
                    double x = template_verts(v, c);
                    if (id_off) x += (*id_off)(first + i);
                    if (posed[f]) x += off(i);
                    mesh(v, c) = x;
                }
            }
        }
    });
}

// Poses only the listed vertices, one dot product per coordinate and basis, so the cost follows
// the list and not the mesh. Row i belongs to indices[i]; repeated ids are computed again, and ids
// off the mesh leave a zero row.
VezModel::MatX3d VezModel::posed_vertices_at(const std::vector<int32_t>& indices,
                                             const Eigen::VectorXd& identity,
                                             const Eigen::VectorXd& expression) const {
    const Eigen::Index n = static_cast<Eigen::Index>(indices.size());
    MatX3d out = MatX3d::Zero(n, 3);
    // The column count is what keeps the column index 3 * v + c in range for any v on the mesh.
    const bool use_id = term_active(identity) && id_basis.cols() == 3 * template_verts.rows();
    const bool use_ex = term_active(expression) && expr_basis.cols() == 3 * template_verts.rows();
    for (Eigen::Index i = 0; i < n; ++i) {
        const int32_t v = indices[static_cast<size_t>(i)];
        const int32_t ahead = next_on_mesh(*this, indices, static_cast<size_t>(i));
        if (ahead >= 0) {
            if (use_id) prefetch_vertex_columns(id_basis, ahead);
            if (use_ex) prefetch_vertex_columns(expr_basis, ahead);
        }
        // Skipped only after the prefetch, so an off-mesh entry still gets the next vertex's
        // columns under way.
        if (!on_mesh(v)) continue;
        for (int c = 0; c < 3; ++c) {
            double x = template_verts(v, c);
            const Eigen::Index col = static_cast<Eigen::Index>(v) * 3 + c;
            if (use_id) x += basis_dot(id_basis, col, identity);
            if (use_ex) x += basis_dot(expr_basis, col, expression);
            out(i, c) = x;
        }
    }
    return out;
}

// Copies the listed vertices' basis columns out as rows: three rows per listed vertex, one column
// per coefficient. Posing the list then becomes one plain matrix product, as
// posed_vertices_from_basis does.
VezModel::BasisSlice VezModel::basis_at(const std::vector<int32_t>& indices) const {
    const Eigen::Index rows = 3 * static_cast<Eigen::Index>(indices.size());
    BasisSlice s;
    // resize leaves the values unset; basis_rows writes each one.
    s.id.resize(rows, kVezIdentity);
    s.expr.resize(rows, kVezExpression);
    // Fresh slices: fewer page faults on huge pages.
    advise_huge_pages(s.id.data(), static_cast<size_t>(s.id.size()) * sizeof(double));
    // The advice has to come before basis_rows first writes the memory, because pages are given
    // out on first touch.
    advise_huge_pages(s.expr.data(), static_cast<size_t>(s.expr.size()) * sizeof(double));
    basis_rows(indices, s.id.data(), s.expr.data());
    return s;
}

// Both buffers are column-major with 3 * indices.size() rows, and must have room for kVezIdentity
// and kVezExpression columns.
void VezModel::basis_rows(const std::vector<int32_t>& indices, double* id_rows, double* expr_rows) const {
    basis_row_block(indices, 0, indices.size(), id_rows, expr_rows);
}

// Fills only the rows of count listed vertices from position first, in buffers laid out for the
// whole list. With 10 vertices, first = 4 and count = 3, it writes rows 12 to 20 of each 30-row
// column. Calls on separate blocks write separate rows, so they can run side by side.
void VezModel::basis_row_block(const std::vector<int32_t>& indices, size_t first, size_t count, double* id_rows,
                               double* expr_rows) const {
    const Eigen::Index rows = 3 * static_cast<Eigen::Index>(indices.size());
    // first is clamped before count so that the subtraction cannot wrap: first = 12 in a list of
    // 10 becomes 10, and count becomes 0.
    first = std::min(first, indices.size());
    count = std::min(count, indices.size() - first);
    const Eigen::Index begin = 3 * static_cast<Eigen::Index>(first);
    const Eigen::Index end = begin + 3 * static_cast<Eigen::Index>(count);
    // The row count must match exactly here, unlike in posing, because the copy below reads the
    // full width from each basis column.
    const bool has_id = id_basis.rows() == kVezIdentity && id_basis.cols() == 3 * template_verts.rows();
    const bool has_ex = expr_basis.rows() == kVezExpression && expr_basis.cols() == 3 * template_verts.rows();
    // Every value is written once: rows of on-mesh vertices from the basis,
    // the rest zero (no clearing pass over the whole, often ~100 MB, slice).
    // A basis column (one vertex coordinate) is contiguous and so is an
    // output column, so the copy goes in tiles of eight output rows: eight
    // basis columns read side by side, each output column written eight
    // values at a time.
    auto gather = [&](const Eigen::MatrixXd& basis, bool has, Eigen::Index width, double* out) {
        // Without a usable basis this block's rows are still written, as zeros, so the caller
        // never sees unset memory.
        if (!has) {
            for (Eigen::Index j = 0; j < width; ++j) std::fill(out + j * rows + begin, out + j * rows + end, 0.0);
            return;
        }
        constexpr int kTile = 8;
        const double* from[kTile];
        for (Eigen::Index r0 = begin; r0 < end; r0 += kTile) {
            // The last tile may be shorter: 9 rows make a tile of 8 and one of 1.
            const int tile = static_cast<int>(std::min<Eigen::Index>(kTile, end - r0));
            for (int k = 0; k < tile; ++k) {
                const Eigen::Index r = r0 + k;
                // Tiles of 8 cut across vertices, so each row finds its own: row 8 is coordinate 2
                // of list position 2.
                const int32_t v = indices[static_cast<size_t>(r / 3)];
                from[k] = on_mesh(v) ? basis.data() + (static_cast<Eigen::Index>(v) * 3 + r % 3) * basis.rows()
                                     : nullptr;
            }
            for (Eigen::Index j = 0; j < width; ++j) {
                // Columns are a whole list apart, not a block apart, whatever first and count are.
                double* to = out + j * rows + r0;
                for (int k = 0; k < tile; ++k) to[k] = from[k] ? from[k][j] : 0.0;
            }
        }
    };
    gather(id_basis, has_id, kVezIdentity, id_rows);
    gather(expr_basis, has_ex, kVezExpression, expr_rows);
}

// Writes the listed vertices' basis columns as floats, one output column of width values for each
// coordinate: identity first when asked for, then expression. Coordinate c of list position i
// starts at (3 * i + c) * width. scale needs one factor per listed vertex, and out room for 3 *
// width floats per vertex. Off-mesh ids and unusable bases give zeros, so the layout never shifts.
void VezModel::basis_columns(const std::vector<int32_t>& indices, const double* scale, bool with_identity,
                             float* out) const {
    constexpr Eigen::Index NI = kVezIdentity, NE = kVezExpression;
    const Eigen::Index width = (with_identity ? NI : 0) + NE;
    const bool has_id = id_basis.rows() == NI && id_basis.cols() == 3 * template_verts.rows();
    const bool has_ex = expr_basis.rows() == NE && expr_basis.cols() == 3 * template_verts.rows();
    for (size_t i = 0; i < indices.size(); ++i) {
        const int32_t v = indices[i];
        const int32_t ahead = next_on_mesh(*this, indices, i);
        if (ahead >= 0) {
            if (with_identity && has_id) prefetch_vertex_columns(id_basis, ahead);
            if (has_ex) prefetch_vertex_columns(expr_basis, ahead);
        }
        float* col = out + static_cast<Eigen::Index>(i) * 3 * width;
        for (int c = 0; c < 3; ++c, col += width) {
            // Vertex v's three basis columns lie next to each other.
            const Eigen::Index src = static_cast<Eigen::Index>(v) * 3 + c;
            // Without identity this part has length 0, so the expression part below starts right
            // at col.
            Eigen::Map<Eigen::VectorXf> id_part(col, with_identity ? NI : 0);
            Eigen::Map<Eigen::VectorXf> ex_part(col + id_part.size(), NE);
            if (with_identity) {
                // src means nothing for an id off the mesh, so on_mesh must be tested before the
                // column is read. Scaling happens in double, with one rounding to float after it.
                if (has_id && on_mesh(v))
                    id_part = (scale[i] * id_basis.col(src)).cast<float>();
                else
                    id_part.setZero();
            }
            if (has_ex && on_mesh(v))
                ex_part = (scale[i] * expr_basis.col(src)).cast<float>();
            else
                ex_part.setZero();
        }
    }
}

// Gives the expression's shift of a single vertex, without the template. The 3 x k block times k
// coefficients yields x, y, z; an empty e makes k = 0 and the shift zero.
Eigen::Vector3d VezModel::expression_offset(int32_t v, const Eigen::VectorXd& e) const {
    if (!on_mesh(v) || expr_basis.cols() != 3 * template_verts.rows()) return Eigen::Vector3d::Zero();
    const Eigen::Index k = std::min<Eigen::Index>(expr_basis.rows(), e.size());
    return expr_basis.middleCols(static_cast<Eigen::Index>(v) * 3, 3).topRows(k).transpose() * e.head(k);
}

// Adds to what rows already holds, so calling it twice adds the shift twice. rows needs 3 columns.
void VezModel::add_expression_offsets(const std::vector<int32_t>& indices, const Eigen::VectorXd& e,
                                      Eigen::Ref<Eigen::MatrixXd> rows) const {
    const bool has_ex = expr_basis.cols() == 3 * template_verts.rows();
    // The shorter of the two sets the count; rows beyond the list are left as they are.
    const Eigen::Index n = std::min<Eigen::Index>(rows.rows(), static_cast<Eigen::Index>(indices.size()));
    for (Eigen::Index i = 0; i < n; ++i) {
        const int32_t ahead = next_on_mesh(*this, indices, static_cast<size_t>(i));
        if (has_ex && ahead >= 0) prefetch_vertex_columns(expr_basis, ahead);
        rows.row(i) += expression_offset(indices[static_cast<size_t>(i)], e).transpose();
    }
}

VezModel::MatX3d VezModel::posed_vertices_from_basis(const std::vector<int32_t>& indices,
                                                     const BasisSlice& slice,
                                                     const Eigen::VectorXd& identity,
                                                     const Eigen::VectorXd& expression) const {
    return posed_vertices_from_basis(indices, slice.id, slice.expr, identity, expression);
}

// Poses listed vertices from rows copied earlier by basis_at or basis_rows. The list must be the
// one the rows were made from, in the same order: only the row count is compared, so a reordered
// list would mix one vertex's template with another's offsets. Off-mesh ids stay at zero, since
// their copied rows are zero too.
VezModel::MatX3d VezModel::posed_vertices_from_basis(const std::vector<int32_t>& indices,
                                                     const Eigen::Ref<const Eigen::MatrixXd>& id_rows,
                                                     const Eigen::Ref<const Eigen::MatrixXd>& expr_rows,
                                                     const Eigen::VectorXd& identity,
                                                     const Eigen::VectorXd& expression) const {
    const Eigen::Index n = static_cast<Eigen::Index>(indices.size());
    MatX3d out = MatX3d::Zero(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        const int32_t v = indices[static_cast<size_t>(i)];
        if (on_mesh(v)) out.row(i) = template_verts.row(v);
    }
    auto add = [&](const Eigen::Ref<const Eigen::MatrixXd>& part, const Eigen::VectorXd& coef) {
        // A slice of the wrong height is skipped, as its product could not be viewed as n rows of
        // 3.
        if (coef.size() == 0 || coef.norm() == 0.0 || part.rows() != 3 * n) return;
        const Eigen::Index k = std::min<Eigen::Index>(part.cols(), coef.size());
        Eigen::VectorXd off = part.leftCols(k) * coef.head(k);
        out += RowMapX3d(off.data(), n, 3);
    };
    add(id_rows, identity);
    add(expr_rows, expression);
    return out;
}

// Moves the template joints with the identity, so the skeleton follows the shape it is bound to. A
// template of unexpected shape is replaced by zeros, and the identity offsets are still added.
Eigen::MatrixXf VezModel::joint_positions_bind(const Eigen::VectorXf& identity) const {
    Eigen::MatrixXf J = Eigen::MatrixXf::Zero(kVezJoints, 3);
    if (template_joints.rows() == kVezJoints && template_joints.cols() == 3) J = template_joints;
    if (identity.size() > 0 && joint_id_basis.cols() == 12) {
        const Eigen::Index k = std::min<Eigen::Index>(joint_id_basis.rows(), identity.size());
        Eigen::VectorXf off = joint_id_basis.topRows(k).transpose() * identity.head(k);
        // off has 12 values, x, y, z per joint, so reading 3 * i + c relies on kVezJoints being at
        // most 4.
        for (int i = 0; i < kVezJoints; ++i)
            for (int c = 0; c < 3; ++c) J(i, c) += off(3 * i + c);
    }
    return J;
}

// Builds each joint's world transform from its parent's. A parent must have a lower index than its
// children, because out[p] is read in the same pass that fills it. With no rotation or
// translation, a root at (0, 1, 0) and a child at (0, 3, 0) give the child a local step of (0, 2,
// 0) and a world position of (0, 3, 0) again.
void VezModel::joint_transforms_world(const Eigen::MatrixXf& joints, const Eigen::MatrixXf& rotations,
                                      const Eigen::Vector3f& translation, Transforms& out,
                                      const Eigen::MatrixXf* offsets) const {
    for (int i = 0; i < kVezJoints; ++i) {
        Eigen::Matrix4f local = Eigen::Matrix4f::Identity();
        local.topLeftCorner<3, 3>() = rodrigues3f(row3f(rotations, i));
        const int p = kJointParents[i];
        if (p < 0) {
            // The translation enters only at a root and reaches the other joints through the
            // chain. offsets are not applied to roots.
            local.topRightCorner<3, 1>() = row3f(joints, i) + translation;
            out[i] = local;
        } else {
            Eigen::Vector3f t = row3f(joints, i) - row3f(joints, p);
            // The offset is added to the step in the parent's frame, so it turns with the parent
            // and carries on to all joints below.
            if (offsets && offsets->rows() > i && offsets->cols() >= 3) t += row3f(*offsets, i);
            local.topRightCorner<3, 1>() = t;
            out[i] = out[p] * local;
        }
    }
}

namespace {

// Linear blend skinning of rows with per-row vertex ids, in float.
template <typename WeightOf>
VezModel::MatX3d skin_rows(const VezModel& m, const VezModel::MatX3f& rows, const Eigen::MatrixXf& joints,
                           const Eigen::MatrixXd& rotations, const Eigen::Vector3d& translation,
                           const Eigen::MatrixXf* offsets, WeightOf weight_of) {
    // Rows or columns that rotations lacks stay zero, which means no rotation.
    Eigen::MatrixXf rot = Eigen::MatrixXf::Zero(kVezJoints, 3);
    for (int i = 0; i < kVezJoints && i < rotations.rows(); ++i)
        for (int c = 0; c < 3 && c < rotations.cols(); ++c) rot(i, c) = static_cast<float>(rotations(i, c));
    VezModel::Transforms T;
    m.joint_transforms_world(joints, rot, translation.cast<float>(), T, offsets);
    const Eigen::Index n = rows.rows();
    VezModel::MatX3f acc = VezModel::MatX3f::Zero(n, 3);
    Eigen::VectorXf w(n);
    for (int j = 0; j < kVezJoints; ++j) {
        const Eigen::Matrix3f R = T[j].topLeftCorner<3, 3>();
        // Takes the bind position of the joint out first, so that points turn about the joint and
        // not the origin. With no rotation and a joint still at its bind position, t is zero and
        // the points stay put.
        const Eigen::Vector3f t = T[j].topRightCorner<3, 1>() - R * row3f(joints, j);
        for (Eigen::Index i = 0; i < n; ++i) w(i) = weight_of(j, i);
        // Points are rows here, so R is applied transposed from the right.
        VezModel::MatX3f moved = rows * R.transpose();
        moved.rowwise() += t.transpose();
        // Weights are used as given, without normalising: a row whose weights are all zero ends at
        // the origin, and weights summing to 0.5 give half the blended position.
        acc.array() += moved.array().colwise() * w.array();
    }
    return acc.cast<double>();
}

}  // namespace

// Skins a full mesh: row i of bind_verts is taken as vertex i. Rows past the columns of
// skin_weights get zero weight.
VezModel::MatX3d VezModel::articulated_from_bind(const MatX3f& bind_verts, const Eigen::MatrixXf& joints,
                                                 const Eigen::MatrixXd& rotations,
                                                 const Eigen::Vector3d& translation,
                                                 const Eigen::MatrixXf* offsets) const {
    const Eigen::Index W = skin_weights.cols();
    return skin_rows(*this, bind_verts, joints, rotations, translation, offsets,
                     [&](int j, Eigen::Index i) -> float {
                         return (i < W && j < skin_weights.rows()) ? skin_weights(j, i) : 0.f;
                     });
}

// Skins a subset whose bind positions are already gathered: row i uses the weights of vertex
// indices[i]. Rows without an id, or with one outside the weights, get zero weight and end at the
// origin.
VezModel::MatX3d VezModel::articulated_from_bind_rows(const MatX3f& bind_rows, const Eigen::MatrixXf& joints,
                                                      const Eigen::MatrixXd& rotations,
                                                      const Eigen::Vector3d& translation,
                                                      const std::vector<int32_t>& indices,
                                                      const Eigen::MatrixXf* offsets) const {
    const Eigen::Index W = skin_weights.cols();
    return skin_rows(*this, bind_rows, joints, rotations, translation, offsets,
                     [&](int j, Eigen::Index i) -> float {
                         if (static_cast<size_t>(i) >= indices.size()) return 0.f;
                         const int32_t v = indices[static_cast<size_t>(i)];
                         return (v >= 0 && v < W && j < skin_weights.rows()) ? skin_weights(j, v) : 0.f;
                     });
}

// Picks the listed rows out of the full bind mesh and skins just those, with the same weights
// articulated_from_bind would use for them.
VezModel::MatX3d VezModel::articulated_from_bind_at(const MatX3f& bind_verts, const Eigen::MatrixXf& joints,
                                                    const Eigen::MatrixXd& rotations,
                                                    const Eigen::Vector3d& translation,
                                                    const std::vector<int32_t>& indices,
                                                    const Eigen::MatrixXf* offsets) const {
    MatX3f rows = MatX3f::Zero(static_cast<Eigen::Index>(indices.size()), 3);
    for (size_t i = 0; i < indices.size(); ++i) {
        const int32_t v = indices[i];
        // An id outside bind_verts leaves a point at the origin, which is still skinned if
        // skin_weights has a column for that id.
        if (v >= 0 && v < bind_verts.rows()) rows.row(static_cast<Eigen::Index>(i)) = bind_verts.row(v);
    }
    return articulated_from_bind_rows(rows, joints, rotations, translation, indices, offsets);
}

// The identity shapes both the vertices and the joints, while the expression moves vertices only.
// Offsets are summed in double and rounded to float just once, before skinning.
VezModel::MatX3d VezModel::forward(const Eigen::VectorXd& identity, const Eigen::VectorXd& expression,
                                   const Eigen::MatrixXd& rotations, const Eigen::Vector3d& translation,
                                   const Eigen::MatrixXf* offsets) const {
    const MatX3f bind = posed_vertices(identity, expression).cast<float>();
    const Eigen::MatrixXf J = joint_positions_bind(identity.cast<float>());
    return articulated_from_bind(bind, J, rotations, translation, offsets);
}

}  // namespace kx2
