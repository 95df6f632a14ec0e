// Loading the synthetic head and posing it against a numpy reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <memory>
#include <thread>

#include "model/npz.h"
#include "model/vez_model.h"
#include "tests/model/model_test_util.h"

using namespace kx2;

namespace {

// Inputs and expected outputs read from one reference archive. The inputs are identity,
// expression, translation, rotations, offsets and chosen; the other matrices hold the numpy
// results that the model's answers are measured against. All is kept in double except offsets,
// which the posing calls below take by pointer to a float matrix.
struct Reference {
    Eigen::VectorXd identity, expression, translation;
    Eigen::MatrixXd rotations, posed, posed_chosen, joints_bind, forward, forward_offsets;
    Eigen::MatrixXf offsets;
    std::vector<int32_t> chosen;
};

// Unpacks a row-major array element by element, because a plain Eigen matrix stores by column and
// mapping the data directly would scramble it. With three columns, flat element 7 lands at row 2,
// column 1. The integer division drops an incomplete last row, and an empty array gives a matrix
// with no rows.
Eigen::MatrixXd rows_of(const std::vector<double>& flat, int cols) {
    const int rows = static_cast<int>(flat.size()) / cols;
    Eigen::MatrixXd m(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) m(r, c) = flat[static_cast<size_t>(r) * cols + c];
    return m;
}

// The return type turns the map into an owned copy, so the result stays valid after the source
// vector is gone.
Eigen::VectorXd vec_of(const std::vector<double>& flat) {
    return Eigen::Map<const Eigen::VectorXd>(flat.data(), static_cast<Eigen::Index>(flat.size()));
}

// Shares one loaded model and one set of reference data among its tests, since the load is done
// per suite rather than per test. The tests must therefore leave model_ as they found it; those
// that move or reload a model do so on an object of their own.
class VezHead : public ::testing::Test {
protected:
    // Runs once before the first test and only records what happened. The load result and its
    // message are kept in statics, so that SetUp can report them in each test that depends on
    // them.
    static void SetUpTestSuite() {
        model_ = new VezModel;
        std::string err;
        loaded_ = model_->load(kx2test::fixture("vez_head.npz"), &err);
        load_error_ = err;
        Npz z;
        // Returning here leaves ref_ null, which SetUp turns into a failure of each test instead
        // of a crash on a missing reference.
        if (z.open(kx2test::fixture("vez_pose_reference.npz")) != NpzStatus::ok) return;
        ref_ = new Reference;
        ref_->identity = vec_of(z.doubles("identity"));
        ref_->expression = vec_of(z.doubles("expression"));
        ref_->translation = vec_of(z.doubles("translation"));
        ref_->rotations = rows_of(z.doubles("rotations"), 3);
        ref_->posed = rows_of(z.doubles("posed"), 3);
        ref_->posed_chosen = rows_of(z.doubles("posed_chosen"), 3);
        ref_->joints_bind = rows_of(z.doubles("joints_bind"), 3);
        ref_->forward = rows_of(z.doubles("forward"), 3);
        ref_->forward_offsets = rows_of(z.doubles("forward_offsets"), 3);
        // The archive values are read as double and narrowed once here, so each test passes the
        // same float offsets.
        ref_->offsets = rows_of(z.doubles("offsets"), 3).cast<float>();
        ref_->chosen = z.ints("chosen");
    }
    static void TearDownTestSuite() {
        delete model_;
        delete ref_;
    }
    // A fatal failure in SetUp makes the framework skip the test body, so the bodies can
    // dereference ref_ and use the model without checking again.
    void SetUp() override {
        ASSERT_TRUE(loaded_) << load_error_;
        ASSERT_NE(ref_, nullptr);
    }
    static VezModel* model_;
    static Reference* ref_;
    static bool loaded_;
    static std::string load_error_;
};
VezModel* VezHead::model_ = nullptr;
Reference* VezHead::ref_ = nullptr;
bool VezHead::loaded_ = false;
std::string VezHead::load_error_;

}  // namespace

TEST_F(VezHead, LoadsEveryMember) {
    const VezModel& m = *model_;
    EXPECT_TRUE(m.loaded);
    EXPECT_EQ(m.template_verts.rows(), kVezVerts);
    // These sizes count all entries of a basis. A basis has one row per coefficient and three
    // columns per vertex, so with the vertex count fixed they pin the number of coefficients as
    // well.
    EXPECT_EQ(m.id_basis.size(), 13526139);
    EXPECT_EQ(m.expr_basis.size(), 20476329);
    EXPECT_EQ(m.skin_weights.rows(), 4);
    EXPECT_EQ(m.skin_weights.cols(), kVezVerts);
    // Right after a load the working skin weights equal the copy kept from the file, and the
    // override flag is down.
    EXPECT_TRUE(m.skin_weights == m.skin_weights_loaded);
    EXPECT_FALSE(m.head_weights_overridden);
    EXPECT_EQ(m.quads.cols(), 4);
    EXPECT_GT(m.quads.rows(), 0);
    EXPECT_EQ(m.triangles.rows(), 2 * m.quads.rows());
    // UVs are stored per triangle corner, not per vertex: corner k of triangle t is row 3 * t + k.
    // This lets one vertex carry different UVs in different triangles.
    EXPECT_EQ(m.triangle_uvs.rows(), 3 * m.triangles.rows());
    EXPECT_GE(m.group_index("skin_exterior"), 0);
    EXPECT_GE(m.group_index("hockey_mask"), 0);
    EXPECT_EQ(m.group_index("no_such_group"), -1);
    // Group weights form one flat array with a full run of vertices for each group name.
    EXPECT_EQ(m.group_weights.size(), m.group_names.size() * kVezVerts);
    // Copies are deep; move assignment carries everything over.
    VezModel copy = *model_;
    VezModel moved;
    // The source is the local copy, so emptying it does not disturb the model the other tests
    // share.
    moved = std::move(copy);
    EXPECT_TRUE(moved.loaded);
    EXPECT_TRUE(moved.id_basis == model_->id_basis);
    EXPECT_EQ(moved.group_names, model_->group_names);
}

TEST_F(VezHead, CarriesEveryGroupTheEffectLooksUp) {
    // Names looked up by the solve, mouth, pins, wire overlay, beauty zones,
    // reshape anatomy and landmark mapping; each must have members.
    const char* const kNames[] = {
        "skin_exterior", "hockey_mask", "ears", "forehead_region", "chin_region", "upper_lip", "lower_lip",
        "upper_lip_region", "lower_lip_region", "mouth_sock", "tongue", "gums", "teeth", "upper_teeth_and_gums",
        "lower_teeth_and_gums", "left_eye", "right_eye", "eyes", "eye_sockets", "eye_interiors", "eye_exteriors",
        "scleras", "irises", "pupils", "left", "right", "nose_region", "left_brow_region", "right_brow_region",
        "middle_brow_region", "left_orbital_region", "right_orbital_region", "left_infraorbital_region",
        "right_infraorbital_region", "left_cheek_region", "right_cheek_region", "left_zygomatic_region",
        "right_zygomatic_region", "left_parotid_region", "right_parotid_region", "left_temple_region",
        "right_temple_region", "excl_eyes_margin", "excl_nostrils"};
    const VezModel& m = *model_;
    for (const char* name : kNames) {
        const int g = m.group_index(name);
        // This must be fatal, because the index goes straight into group_weight below and a
        // missing group gives -1.
        ASSERT_GE(g, 0) << name;
        int members = 0;
        // A vertex counts as a member only when its weight is strictly above one half, so a group
        // with nothing but faint weights fails here.
        for (int v = 0; v < kVezVerts; ++v) members += m.group_weight(g, v) > 0.5f ? 1 : 0;
        EXPECT_GT(members, 0) << name;
    }
    // UVs: no triangle wraps across the atlas; the seam's vertices carry
    // u = 0 on one side and u = 1 on the other.
    float widest = 0.f, umax = 0.f;
    for (Eigen::Index t = 0; t < m.triangles.rows(); ++t) {
        // Both start outside the 0 to 1 range on the far side, so the first corner replaces them.
        float lo = 2.f, hi = -1.f;
        for (int k = 0; k < 3; ++k) {
            lo = std::min(lo, m.triangle_uvs(3 * t + k, 0));
            hi = std::max(hi, m.triangle_uvs(3 * t + k, 0));
        }
        // Keeps the largest u span of the triangles seen so far. If a triangle at the seam used
        // 0.995 for two corners and 0 for the third, its span would be 0.995 and the limit of 0.01
        // would catch it.
        widest = std::max(widest, hi - lo);
        umax = std::max(umax, hi);
    }
    EXPECT_LT(widest, 0.01f);
    EXPECT_FLOAT_EQ(umax, 1.f);
}

// Goes from the whole mesh to gathered vertices, then to the raw basis storage, and last to joints
// and skinning. The blocks share only the fixture's data, so each can be read on its own.
TEST_F(VezHead, PosingMatchesNumpy) {
    {  // PosedWholeMeshMatchesNumpy
        VezModel::MatX3d p = model_->posed_vertices(ref_->identity, ref_->expression);
        EXPECT_LT((p - ref_->posed).cwiseAbs().maxCoeff(), 1e-5);
        // Zero coefficients give the template exactly.
        Eigen::VectorXd zid = Eigen::VectorXd::Zero(kVezIdentity), zex = Eigen::VectorXd::Zero(kVezExpression);
        // Exact equality is meant here: with zero coefficients nothing may be added that rounds.
        // Empty vectors must behave the same as full-length zero ones.
        EXPECT_TRUE(model_->posed_vertices(zid, zex) == model_->template_verts);
        EXPECT_TRUE(model_->posed_vertices(Eigen::VectorXd(), Eigen::VectorXd()) == model_->template_verts);
    }
    {  // PosedChosenVerticesMatchNumpy
        VezModel::MatX3d at = model_->posed_vertices_at(ref_->chosen, ref_->identity, ref_->expression);
        EXPECT_LT((at - ref_->posed_chosen).cwiseAbs().maxCoeff(), 1e-5);
        // Gathers the basis rows for the list once, so that posing can be repeated with other
        // coefficients without going back to the whole basis.
        VezModel::BasisSlice s = model_->basis_at(ref_->chosen);
        VezModel::MatX3d fb = model_->posed_vertices_from_basis(ref_->chosen, s, ref_->identity, ref_->expression);
        EXPECT_LT((fb - ref_->posed_chosen).cwiseAbs().maxCoeff(), 1e-5);
    }
    {  // OffMeshIndicesGiveZeroRows
        // One index just below the valid range, one inside it and one just past its end.
        std::vector<int32_t> idx = {-1, 5, kVezVerts};
        VezModel::MatX3d at = model_->posed_vertices_at(idx, ref_->identity, ref_->expression);
        VezModel::MatX3d whole = model_->posed_vertices(ref_->identity, ref_->expression);
        // A precision of 0 makes isZero demand exact zeros, not merely small values.
        EXPECT_TRUE(at.row(0).isZero(0));
        EXPECT_TRUE(at.row(2).isZero(0));
        EXPECT_LT((at.row(1) - whole.row(5)).cwiseAbs().maxCoeff(), 1e-9);
        VezModel::BasisSlice s = model_->basis_at(idx);
        // Each list entry owns three slice rows, one per coordinate. The entry -1 is rows 0 to 2
        // and the entry kVezVerts is rows 6 to 8, which are the top three and the bottom three.
        EXPECT_TRUE(s.id.topRows(3).isZero(0));
        EXPECT_TRUE(s.expr.bottomRows(3).isZero(0));
        VezModel::MatX3d fb = model_->posed_vertices_from_basis(idx, s, ref_->identity, ref_->expression);
        EXPECT_TRUE(fb.row(0).isZero(0));
        EXPECT_LT((fb.row(1) - whole.row(5)).cwiseAbs().maxCoeff(), 1e-9);
        // A slice made for another list adds no term.
        VezModel::BasisSlice other = model_->basis_at({1, 2});
        VezModel::MatX3d tpl = model_->posed_vertices_from_basis(idx, other, ref_->identity, ref_->expression);
        // The other slice has 6 rows where this list needs 9, so posing leaves its terms out and
        // row 1 is the bare template position of vertex 5.
        EXPECT_TRUE(tpl.row(1) == model_->template_verts.row(5));
    }
    {  // BasisRowsAreTheBasisColumnsOfEachVertexCoordinate
        // Eleven vertices (33 rows: tiles of eight and a short one), two off the mesh.
        const std::vector<int32_t> idx = {9, 4, -1, 12000, 4, kVezVerts, 0, 777, 3, 15000, 2};
        const Eigen::Index r = 3 * Eigen::Index(idx.size());
        // Filled with 42 so that any element left unwritten shows up. Rows of off-mesh entries
        // must be overwritten with zeros, not skipped.
        std::vector<double> rows(size_t(r) * (kVezIdentity + kVezExpression), 42.0);
        // Both outputs sit in one buffer: the identity block takes the first r * kVezIdentity
        // values and the expression block starts right behind it, each stored by column with r
        // rows.
        model_->basis_rows(idx, rows.data(), rows.data() + r * kVezIdentity);
        const Eigen::Map<const Eigen::MatrixXd> id_rows(rows.data(), r, kVezIdentity);
        const Eigen::Map<const Eigen::MatrixXd> ex_rows(rows.data() + r * kVezIdentity, r, kVezExpression);
        for (size_t i = 0; i < idx.size(); ++i)
            for (int c = 0; c < 3; ++c) {
                // The gathered rows are the transpose of the model's storage. For the first entry,
                // vertex 9, and c = 1, row 1 here must equal column 28 of the basis.
                const Eigen::Index row = 3 * Eigen::Index(i) + c;
                const bool on = idx[i] >= 0 && idx[i] < kVezVerts;
                for (Eigen::Index j = 0; j < kVezIdentity; ++j)
                    ASSERT_EQ(id_rows(row, j), on ? model_->id_basis(j, 3 * Eigen::Index(idx[i]) + c) : 0.0) << i;
                for (Eigen::Index j = 0; j < kVezExpression; ++j)
                    ASSERT_EQ(ex_rows(row, j), on ? model_->expr_basis(j, 3 * Eigen::Index(idx[i]) + c) : 0.0) << i;
            }
        const VezModel::BasisSlice s = model_->basis_at(idx);
        EXPECT_TRUE(s.id == id_rows);
        EXPECT_TRUE(s.expr == ex_rows);
        // Posing from rows held elsewhere gives the very values the slice gives.
        EXPECT_TRUE(model_->posed_vertices_from_basis(idx, id_rows, ex_rows, ref_->identity, ref_->expression) ==
                    model_->posed_vertices_from_basis(idx, s, ref_->identity, ref_->expression));
        // Filled in blocks (blocks not a multiple of the tile, one empty, the
        // last past the end), the storage ends up the same; every block
        // writes only its own rows.
        std::vector<double> blocks(rows.size(), 42.0);
        // Each pair is a first entry and a count. Together they cover entries 0 to 4, nothing, 5,
        // 6 to 9 and 10; the last asks for nine entries but only one is left.
        const size_t cuts[][2] = {{0, 5}, {5, 0}, {5, 1}, {6, 4}, {10, 9}};
        for (const auto& cut : cuts) {
            std::vector<double> before = blocks;
            model_->basis_row_block(idx, cut[0], cut[1], blocks.data(), blocks.data() + r * kVezIdentity);
            for (size_t k = 0; k < blocks.size(); ++k) {
                // The storage is by column with 33 rows, so the remainder gives the row in both
                // blocks. Element 40 is row 7 of column 1, which lies inside the first cut's rows
                // 0 to 14.
                const Eigen::Index row = Eigen::Index(k % size_t(r));
                const bool inside = row >= 3 * Eigen::Index(cut[0]) && row < 3 * Eigen::Index(cut[0] + cut[1]);
                if (!inside) ASSERT_EQ(blocks[k], before[k]) << cut[0] << " " << k;
            }
        }
        EXPECT_EQ(blocks, rows);
    }
    {  // BasisColumnsAreTheScaledSliceRows
        // Vertex 5 appears twice with different scales, so a result reused by vertex number alone
        // would give the wrong second set.
        const std::vector<int32_t> idx = {5, -1, 7, kVezVerts, 5};
        const std::vector<double> scale = {0.5, 2.0, 1.5, 3.0, -1.0};
        const VezModel::BasisSlice s = model_->basis_at(idx);
        for (bool with_id : {false, true}) {
            const Eigen::Index w = (with_id ? kVezIdentity : 0) + kVezExpression;
            std::vector<float> cols(idx.size() * 3 * size_t(w), 42.0f);
            model_->basis_columns(idx, scale.data(), with_id, cols.data());
            // Here the coefficients of one vertex coordinate lie next to each other, w floats at a
            // time, so each mapped column is one coordinate of one list entry. This is the
            // opposite layout to basis_rows.
            const Eigen::Map<const Eigen::MatrixXf> by_row(cols.data(), w, 3 * Eigen::Index(idx.size()));
            for (size_t i = 0; i < idx.size(); ++i)
                for (int c = 0; c < 3; ++c) {
                    const Eigen::Index r = 3 * Eigen::Index(i) + c;
                    Eigen::VectorXd want(w);
                    // Identity coefficients come first and expression coefficients follow; without
                    // identity the expression part starts at the front.
                    if (with_id) want << s.id.row(r).transpose(), s.expr.row(r).transpose();
                    else want = s.expr.row(r).transpose();
                    // The comparison is exact, so the order of work matters: the product is taken
                    // in double and narrowed afterwards. Narrowing the basis first could round
                    // differently.
                    EXPECT_TRUE(by_row.col(r) == (scale[i] * want).cast<float>()) << i << " " << c << " " << with_id;
                }
        }
        // The offset a coefficient vector gives is the slice row times it.
        for (size_t i = 0; i < idx.size(); ++i)
            for (int c = 0; c < 3; ++c)
                EXPECT_LT(std::abs(model_->expression_offset(idx[i], ref_->expression)(c) -
                                   s.expr.row(3 * Eigen::Index(i) + c).dot(ref_->expression)),
                          1e-12);
    }
    {  // JointsAndForwardMatchNumpy
        // Joints depend on the identity alone and come back in float, hence the cast before
        // comparing.
        Eigen::MatrixXf J = model_->joint_positions_bind(ref_->identity.cast<float>());
        EXPECT_LT((J.cast<double>() - ref_->joints_bind).cwiseAbs().maxCoeff(), 1e-5);
        VezModel::MatX3d f = model_->forward(ref_->identity, ref_->expression, ref_->rotations, ref_->translation);
        EXPECT_LT((f - ref_->forward).cwiseAbs().maxCoeff(), 1e-5);
        VezModel::MatX3d fo =
            model_->forward(ref_->identity, ref_->expression, ref_->rotations, ref_->translation, &ref_->offsets);
        EXPECT_LT((fo - ref_->forward_offsets).cwiseAbs().maxCoeff(), 1e-5);
        // The gathered forms agree with the whole mesh.
        VezModel::MatX3f bind = model_->posed_vertices(ref_->identity, ref_->expression).cast<float>();
        // This form starts from an already posed bind mesh and the joints instead of coefficients.
        // Its row i belongs to vertex chosen[i], so it is compared with that row of the whole
        // mesh.
        VezModel::MatX3d at =
            model_->articulated_from_bind_at(bind, J, ref_->rotations, ref_->translation, ref_->chosen, &ref_->offsets);
        for (size_t i = 0; i < ref_->chosen.size(); ++i)
            EXPECT_LT((at.row(static_cast<int>(i)) - fo.row(ref_->chosen[i])).cwiseAbs().maxCoeff(), 1e-6);
    }
    {  // RestPoseSkinningKeepsBindShape
        // One row per joint. With all rotations and the translation zero, skinning has nothing to
        // move, so the result must be the bind mesh.
        Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(4, 3);
        VezModel::MatX3d f = model_->forward(ref_->identity, ref_->expression, zero, Eigen::Vector3d::Zero());
        EXPECT_LT((f - ref_->posed).cwiseAbs().maxCoeff(), 1e-5);
    }
}

// The list forms (which touch the next vertex's basis ahead of use) give the
// very values of the vertex-at-a-time forms: long ascending lists as the
// dense rows come, shuffled lists with repeats, off-mesh entries in the
// middle and at the end, fewer rows than indices, short and zero
// coefficient vectors.
TEST_F(VezHead, ListFormsMatchVertexAtATime) {
    std::vector<int32_t> ascending, shuffled;
    for (int32_t v = 3; v < kVezVerts; v += 5) ascending.push_back(v);
    for (size_t i = 0; i < 900; ++i) shuffled.push_back(static_cast<int32_t>((i * 7919) % kVezVerts));
    // Guarantees at least one repeated vertex, far from its first place in the list.
    shuffled.push_back(shuffled[10]);
    const std::vector<std::vector<int32_t>> lists = {
        ascending, shuffled, {5, -1, 7, kVezVerts, 5, 12000, -3}, {kVezVerts - 1}, {}};
    const std::vector<Eigen::VectorXd> coefs = {ref_->expression, ref_->expression.head(10),
                                                Eigen::VectorXd::Zero(kVezExpression)};
    for (size_t l = 0; l < lists.size(); ++l) {
        const std::vector<int32_t>& idx = lists[l];
        const Eigen::Index n = static_cast<Eigen::Index>(idx.size());
        for (size_t c = 0; c < coefs.size(); ++c) {
            // The second count leaves the last two indices without an output row. For the
            // seven-entry list that is five rows, so 12000 and -3 must be ignored; the one-entry
            // list is clamped to no rows.
            for (Eigen::Index rows : {n, std::max<Eigen::Index>(n - 2, 0)}) {
                // A random start shows that the call adds to what is there. Both matrices begin
                // equal, so any overwrite or doubled term makes them differ.
                const Eigen::MatrixXd start = Eigen::MatrixXd::Random(rows, 3);
                Eigen::MatrixXd got = start, want = start;
                model_->add_expression_offsets(idx, coefs[c], got);
                for (Eigen::Index i = 0; i < rows; ++i)
                    want.row(i) += model_->expression_offset(idx[static_cast<size_t>(i)], coefs[c]).transpose();
                EXPECT_TRUE(got == want) << "list " << l << " coefficients " << c << " rows " << rows;
            }
            // Posing a list is posing each vertex on its own.
            const VezModel::MatX3d posed = model_->posed_vertices_at(idx, ref_->identity, coefs[c]);
            for (Eigen::Index i = 0; i < n; ++i) {
                const VezModel::MatX3d one =
                    model_->posed_vertices_at({idx[static_cast<size_t>(i)]}, ref_->identity, coefs[c]);
                EXPECT_TRUE(posed.row(i) == one.row(0)) << "list " << l << " row " << i;
            }
        }
        // Basis columns of a list are those of each vertex on its own.
        std::vector<double> scale(idx.size());
        // The scales run from 0.25 to 0.74 and repeat every 50 entries, so neighbouring entries
        // differ and none is zero.
        for (size_t i = 0; i < scale.size(); ++i) scale[i] = 0.25 + 0.01 * static_cast<double>(i % 50);
        for (bool with_id : {false, true}) {
            // Floats per vertex, with the three coordinates already counted in; entry i of the
            // full result therefore starts at i * w.
            const size_t w = 3 * static_cast<size_t>((with_id ? kVezIdentity : 0) + kVezExpression);
            std::vector<float> all(idx.size() * w), one(w);
            model_->basis_columns(idx, scale.data(), with_id, all.data());
            // Mismatches are counted and reported once, as the long list would otherwise print a
            // failure for each vertex.
            int differing = 0;
            for (size_t i = 0; i < idx.size(); ++i) {
                model_->basis_columns({idx[i]}, &scale[i], with_id, one.data());
                differing += !std::equal(one.begin(), one.end(), all.begin() + static_cast<std::ptrdiff_t>(i * w));
            }
            EXPECT_EQ(differing, 0) << "list " << l << " with identity " << with_id;
        }
    }
}

// Several expressions posed at once are each the mesh posed on its own, to
// the bit: full, short, zero and empty coefficient lists, with the identity
// and without, into fresh meshes and into meshes of an earlier call.
TEST_F(VezHead, ManyExpressionsPosedAtOnceMatchEachPosedAlone) {
    Eigen::VectorXd scaled = 0.5 * ref_->expression;
    // Makes the last coefficient surely nonzero, so this list must be applied through to its end
    // while the ten-entry one may stop early.
    scaled(kVezExpression - 1) = -0.75;
    const std::vector<Eigen::VectorXd> expressions = {ref_->expression, ref_->expression.head(10),
                                                      Eigen::VectorXd::Zero(kVezExpression), Eigen::VectorXd(),
                                                      scaled};
    // Meshes given back are written over (the second round reuses them).
    std::vector<VezModel::MatX3d> many(2, VezModel::MatX3d::Constant(3, 3, std::nan("")));
    // The second pass has no identity and gets meshes still holding the first pass's positions, so
    // stale values would show.
    for (const Eigen::VectorXd& identity : {ref_->identity, Eigen::VectorXd()}) {
        model_->posed_vertices_many(identity, expressions, many);
        ASSERT_EQ(many.size(), expressions.size());
        for (size_t e = 0; e < expressions.size(); ++e) {
            const VezModel::MatX3d one = model_->posed_vertices(identity, expressions[e]);
            // Must stop the loop iteration's test on a size mismatch, since the byte comparison
            // below reads as many values as the single mesh holds.
            ASSERT_EQ(many[e].rows(), one.rows());
            // Comparing bytes is stricter than ==, which would accept 0.0 against -0.0.
            EXPECT_EQ(0, std::memcmp(many[e].data(), one.data(), sizeof(double) * size_t(one.size())))
                << "expression " << e << (identity.size() ? " with identity" : " without identity");
        }
    }
    // With no expressions the output list is emptied, not left with the earlier meshes.
    model_->posed_vertices_many(ref_->identity, {}, many);
    EXPECT_TRUE(many.empty());
}

// Checks which offset entries reach a joint. An offset moves its own joint and those hanging from
// it, the row of joint 0 is ignored, and a matrix without three columns has no effect at all.
TEST_F(VezHead, OffsetShapesSelectJoints) {
    Eigen::MatrixXf J = model_->template_joints;
    Eigen::MatrixXf rot = Eigen::MatrixXf::Zero(4, 3);
    VezModel::Transforms plain, two_rows, two_cols, row0;
    model_->joint_transforms_world(J, rot, Eigen::Vector3f::Zero(), plain);
    Eigen::MatrixXf o2 = Eigen::MatrixXf::Constant(2, 3, 0.01f);
    model_->joint_transforms_world(J, rot, Eigen::Vector3f::Zero(), two_rows, &o2);
    EXPECT_FALSE(two_rows[1].isApprox(plain[1]));
    EXPECT_TRUE(two_rows[0].isApprox(plain[0]));
    // Joint 2 has no row in the two-row matrix, so its shift comes down from joint 1. It is 0.01
    // and not 0.02, which shows that row 0 adds nothing along the way.
    EXPECT_TRUE(two_rows[2].col(3).head<3>().isApprox(plain[2].col(3).head<3>() + Eigen::Vector3f::Constant(0.01f)));
    Eigen::MatrixXf oc = Eigen::MatrixXf::Constant(4, 2, 0.01f);
    model_->joint_transforms_world(J, rot, Eigen::Vector3f::Zero(), two_cols, &oc);
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(two_cols[j] == plain[j]);
    Eigen::MatrixXf o0 = Eigen::MatrixXf::Zero(4, 3);
    o0.row(0).setConstant(0.5f);
    model_->joint_transforms_world(J, rot, Eigen::Vector3f::Zero(), row0, &o0);
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(row0[j] == plain[j]);
}

// The two small vectors lie on either side of the angle below which the function returns the exact
// identity.
TEST(VezPosing, RodriguesThreshold) {
    float R[9];
    const float tiny[3] = {5e-13f, 0.f, 0.f};
    VezModel::rodrigues_f32(tiny, R);
    // In the row-by-row layout the diagonal is at 0, 4 and 8. Had this angle been applied,
    // elements 5 and 7 would be about 5e-13 in size instead of exactly 0.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(R[i], (i % 4 == 0) ? 1.f : 0.f);
    const float small[3] = {0.f, 0.f, 2e-12f};
    VezModel::rodrigues_f32(small, R);
    EXPECT_NE(R[3], 0.f);  // (1, 0) = s * kz
    const float quarter[3] = {0.f, 0.f, static_cast<float>(M_PI / 2)};
    VezModel::rodrigues_f32(quarter, R);
    EXPECT_NEAR(R[1], -1.f, 1e-6);  // (0, 1) = (1 - c) kx ky - s kz
    EXPECT_NEAR(R[3], 1.f, 1e-6);
}

// The identity memo is per thread and keyed by the model and its load, so a
// reload into the same object never hands back the previous offsets.
TEST_F(VezHead, MemoNeverServesAReloadedModel) {
    // A model of its own, because the test loads another file into it and the shared one must stay
    // as it is.
    auto m = std::make_unique<VezModel>();
    ASSERT_TRUE(m->load(kx2test::fixture("vez_head.npz")));
    // An empty expression leaves only the identity part, the one that is remembered between calls.
    VezModel::MatX3d a = m->posed_vertices(ref_->identity, Eigen::VectorXd());
    ASSERT_TRUE(m->load(kx2test::fixture("vez_variants/lite.npz")));  // all-zero bases
    // The object's address and the coefficients are the same as in the first call, so only the
    // load can tell the two apart.
    VezModel::MatX3d b = m->posed_vertices(ref_->identity, Eigen::VectorXd());
    EXPECT_TRUE(b == m->template_verts);
    // Proves that the first answer did hold identity offsets; without this the check above could
    // pass for nothing.
    EXPECT_FALSE(a == b);
    // A copy and another thread each compute their own answer.
    VezModel copy = *model_;
    VezModel::MatX3d c1 = copy.posed_vertices(ref_->identity, ref_->expression);
    VezModel::MatX3d c2;
    std::thread t([&] { c2 = model_->posed_vertices(ref_->identity, ref_->expression); });
    // The join must come before c2 is read, as the thread writes it by reference.
    t.join();
    EXPECT_TRUE(c1 == c2);
    // A, B, A on one thread.
    Eigen::VectorXd other = ref_->identity * 0.5;
    VezModel::MatX3d x1 = model_->posed_vertices(ref_->identity, Eigen::VectorXd());
    VezModel::MatX3d y1 = model_->posed_vertices(other, Eigen::VectorXd());
    VezModel::MatX3d x2 = model_->posed_vertices(ref_->identity, Eigen::VectorXd());
    // Returning to the first identity after another one must give the first answer again, whether
    // it was remembered or computed anew.
    EXPECT_TRUE(x1 == x2);
    EXPECT_FALSE(x1 == y1);
}


