#pragma once
// The VEZ head model: template mesh, identity and expression bases, four
// skinning joints, mesh topology and named vertex groups, loaded from
// vez_head.npz, plus the read-only posing operations over it.
//
// Every matrix is an Eigen matrix with Eigen's default column-major storage;
// the two bases keep the flat vertex-major layout the posing code reads.
#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

constexpr int kVezVerts = 17821;
constexpr int kVezCoords = 3;
constexpr int kVezRows = kVezVerts * kVezCoords;  // 53,463
constexpr int kVezIdentity = 253;
constexpr int kVezExpression = 383;
constexpr int kVezJoints = 4;

// Joint 0 is the root, joint 1 (the head joint) hangs from it, joints 2 and
// 3 hang from joint 1. Parents always have a lower index.
constexpr int kJointParents[kVezJoints] = {-1, 0, 1, 1};

struct VezModel {
    using MatX3d = Eigen::Matrix<double, Eigen::Dynamic, 3>;
    using MatX3f = Eigen::Matrix<float, Eigen::Dynamic, 3>;
    using Transforms = std::array<Eigen::Matrix4f, kVezJoints>;

    // Identity and expression basis rows of a chosen vertex list: row 3i + c
    // belongs to coordinate c of the list's i-th vertex.
    struct BasisSlice {
        Eigen::MatrixXd id;    // 3n x 253
        Eigen::MatrixXd expr;  // 3n x 383
    };

    bool loaded = false;                // true only after a complete load
    MatX3d template_verts;              // V x 3, one row per vertex
    // Identity basis, 253 x 3V: element (v*3 + c)*253 + j of data() is
    // vertex v, coordinate c, component j (so column v*3 + c is one row of
    // the 3V x 253 basis).
    Eigen::MatrixXd id_basis;
    Eigen::MatrixXd expr_basis;         // 383 x 3V, same layout
    Eigen::MatrixXf joint_id_basis;     // 253 x 12; column 3i + c = joint i, coord c
    Eigen::MatrixXf template_joints;    // 4 x 3
    Eigen::MatrixXf skin_weights;       // 4 x V, the weights skinning reads
    Eigen::MatrixXf skin_weights_loaded;  // 4 x V, as loaded, never changed
    bool head_weights_overridden = false;
    Eigen::MatrixXi quads;              // Q x 4
    Eigen::MatrixXi triangles;          // T x 3 (empty when absent)
    Eigen::MatrixXf triangle_uvs;       // 3T x 2, row 3t + k = corner k of triangle t
    std::vector<std::string> group_names;  // G names, archive order
    std::vector<float> group_weights;      // G x V: weight of v in g at g*V + v
    // Changes with every load or clear, so per-thread caches keyed by this
    // object's address can tell a reloaded model from the one they saw.
    uint64_t generation = 0;

    // Loads vez_head.npz; false when a required member is missing or
    // malformed, a value is not finite, or an index lies outside the mesh.
    // The reason goes to *error when given; nothing is logged.
    bool load(const std::string& path, std::string* error = nullptr);
    void clear_load_state();

    // Index of the first group with this exact name, or -1.
    int group_index(const std::string& name) const;
    // Weight of vertex v in group g (0 when either is out of range).
    float group_weight(int g, int v) const;

    // ---- posing (model space, model units; all const and thread-safe) ----
    static void rodrigues_f32(const float r[3], float R[9]);

    MatX3d posed_vertices(const Eigen::VectorXd& identity,
                          const Eigen::VectorXd& expression) const;
    // out[i] = posed_vertices(identity, expressions[i]) for every i, each the
    // same to the bit, with the expression basis read once for all of them (a
    // block of it at a time, on the process's row workers) instead of once
    // per expression. Meshes out already holds are written in place.
    void posed_vertices_many(const Eigen::VectorXd& identity, const std::vector<Eigen::VectorXd>& expressions,
                             std::vector<MatX3d>& out) const;
    MatX3d posed_vertices_at(const std::vector<int32_t>& indices,
                             const Eigen::VectorXd& identity,
                             const Eigen::VectorXd& expression) const;
    BasisSlice basis_at(const std::vector<int32_t>& indices) const;
    // The same rows written into the caller's storage, column-major with 3n
    // rows: id_rows 3n x 253, expr_rows 3n x 383 (a caller gathering many
    // lists in turn keeps one buffer instead of a slice each).
    void basis_rows(const std::vector<int32_t>& indices, double* id_rows, double* expr_rows) const;
    // Only the rows of indices [first, first + count) of that storage, at
    // their place in it (several threads may fill one list's storage in
    // blocks); the same values basis_rows writes there.
    void basis_row_block(const std::vector<int32_t>& indices, size_t first, size_t count, double* id_rows,
                         double* expr_rows) const;
    // Basis columns of a vertex list in single precision, scaled per vertex:
    // for each listed vertex, per coordinate x, y, z in turn, its identity
    // basis row (253 values, only with_identity) and its expression basis row
    // (383), all times scale[i]; zeros for a vertex off the mesh or a basis
    // the model lacks. With W = 253 + 383 (or 383) the output read as a 3W x n
    // matrix is the stacked weighted planes a Gram step takes; read as
    // W x 3n, column 3i + c is coordinate c of vertex i.
    void basis_columns(const std::vector<int32_t>& indices, const double* scale, bool with_identity,
                       float* out) const;
    // Expression offset (x, y, z) of vertex v for coefficients e; zero off the mesh.
    Eigen::Vector3d expression_offset(int32_t v, const Eigen::VectorXd& e) const;
    // rows.row(i) += expression_offset(indices[i], e) for every row that has
    // an index, with the same values, in less time over long lists.
    void add_expression_offsets(const std::vector<int32_t>& indices, const Eigen::VectorXd& e,
                                Eigen::Ref<Eigen::MatrixXd> rows) const;
    MatX3d posed_vertices_from_basis(const std::vector<int32_t>& indices,
                                     const BasisSlice& slice,
                                     const Eigen::VectorXd& identity,
                                     const Eigen::VectorXd& expression) const;
    // The same from basis rows held elsewhere (3n x 253 and 3n x 383).
    MatX3d posed_vertices_from_basis(const std::vector<int32_t>& indices,
                                     const Eigen::Ref<const Eigen::MatrixXd>& id_rows,
                                     const Eigen::Ref<const Eigen::MatrixXd>& expr_rows,
                                     const Eigen::VectorXd& identity,
                                     const Eigen::VectorXd& expression) const;

    // 4 x 3 bind joint positions for an identity (253 floats).
    Eigen::MatrixXf joint_positions_bind(const Eigen::VectorXf& identity) const;
    // joints 4 x 3, rotations 4 x 3 (rotation vectors), translation 3.
    // offsets (optional): row i adds to joint i's local translation for
    // i = 1..3 when it has more than i rows and at least 3 columns.
    void joint_transforms_world(const Eigen::MatrixXf& joints,
                                const Eigen::MatrixXf& rotations,
                                const Eigen::Vector3f& translation,
                                Transforms& out,
                                const Eigen::MatrixXf* offsets = nullptr) const;

    MatX3d forward(const Eigen::VectorXd& identity, const Eigen::VectorXd& expression,
                   const Eigen::MatrixXd& rotations, const Eigen::Vector3d& translation,
                   const Eigen::MatrixXf* offsets = nullptr) const;
    // Linear blend skinning of the whole V x 3 bind mesh.
    MatX3d articulated_from_bind(const MatX3f& bind_verts, const Eigen::MatrixXf& joints,
                                 const Eigen::MatrixXd& rotations,
                                 const Eigen::Vector3d& translation,
                                 const Eigen::MatrixXf* offsets = nullptr) const;
    // Skinning of the listed vertices of a full bind mesh; indices must be on the mesh.
    MatX3d articulated_from_bind_at(const MatX3f& bind_verts, const Eigen::MatrixXf& joints,
                                    const Eigen::MatrixXd& rotations,
                                    const Eigen::Vector3d& translation,
                                    const std::vector<int32_t>& indices,
                                    const Eigen::MatrixXf* offsets = nullptr) const;
    // Skinning of rows already gathered: row i is the bind position of indices[i].
    MatX3d articulated_from_bind_rows(const MatX3f& bind_rows, const Eigen::MatrixXf& joints,
                                      const Eigen::MatrixXd& rotations,
                                      const Eigen::Vector3d& translation,
                                      const std::vector<int32_t>& indices,
                                      const Eigen::MatrixXf* offsets = nullptr) const;

    // True when v indexes a vertex of this (loaded) model.
    bool on_mesh(int32_t v) const {
        return v >= 0 && v < kVezVerts && v < template_verts.rows();
    }
};

}  // namespace kx2
