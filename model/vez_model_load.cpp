#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include "model/huge_pages.h"
#include "model/npz.h"
#include "model/vez_model.h"

namespace kx2 {
namespace {

std::atomic<uint64_t> g_vez_generation{0};

// True when a header describes float32 data of exactly `count` elements that
// fit in a member of `size` bytes whose data start at `off` (shape not
// otherwise consulted, like the rest of the loader's float members).
bool f32_of_count(const NpyHeader& h, uint64_t off, uint64_t size, uint64_t count) {
    if (!h.is_float || h.item_size != 4) return false;
    uint64_t n = 1;
    for (int32_t d : h.shape) {
        if (d <= 0) return false;
        n *= static_cast<uint64_t>(d);  // each d <= 1e8 and the product is checked below
        if (n > count) return false;
    }
    return n == count && off <= size && size - off >= count * 4;
}

// Locates the float32 elements of a member that must hold exactly `count`
// of them.
bool f32_elements(NpzBytes b, uint64_t count, const uint8_t*& data) {
    if (!b) return false;
    NpyHeader h;
    uint64_t off = 0;
    if (!parse_npy_header(b.data, b.size, h, off) || !f32_of_count(h, off, b.size, count)) return false;
    data = b.data + off;
    return true;
}

float f32_at(const uint8_t* p, uint64_t i) {
    float f;
    std::memcpy(&f, p + 4 * i, 4);
    return f;
}

bool all_finite(const float* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) return false;
    return true;
}

enum class BasisResult { ok, bad_member, not_finite };

// Any NaN or infinity among n float32 values (exponent bits all set).
bool f32_all_finite(const uint8_t* p, uint64_t n) {
    uint32_t bad = 0;
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t u;
        std::memcpy(&u, p + 4 * i, 4);
        bad |= static_cast<uint32_t>((u & 0x7F800000u) == 0x7F800000u);
    }
    return bad == 0;
}

// Components of a basis read and moved per step: 64 x 53,463 float32 (13.7
// MB), one buffer for the whole basis instead of the member whole in memory.
constexpr int kBasisStep = 64;

// Moves components k0 .. k0 + nk of a component-major basis (src holds nk
// rows of kVezRows float32) into the vertex-major layout of the model
// (element (v*3 + c)*K + k), widening to double. Works in 8 x 8 blocks so
// that each destination store covers a run of eight consecutive doubles and
// the destination is written front to back.
void move_components(const float* src, int k0, int nk, int K, double* dst) {
    const uint64_t rows = kVezRows;
    for (int r0 = 0; r0 < kVezRows; r0 += 8) {
        const int nr = std::min(8, kVezRows - r0);
        for (int b0 = 0; b0 < nk; b0 += 8) {
            const int nb = std::min(8, nk - b0);
            float t[8][8];
            for (int kk = 0; kk < nb; ++kk)
                std::memcpy(t[kk], src + static_cast<uint64_t>(b0 + kk) * rows + static_cast<uint64_t>(r0),
                            4 * static_cast<size_t>(nr));
            for (int rr = 0; rr < nr; ++rr) {
                double* d = dst + static_cast<size_t>(r0 + rr) * K + k0 + b0;
                for (int kk = 0; kk < nb; ++kk) d[kk] = t[kk][rr];
            }
        }
    }
}

// Reads a K x 3V float32 basis member a step of components at a time,
// straight from the archive (stored or deflated), into the model's layout.
// A broken member is reported before a non-finite value, as when it was
// read whole; on failure out is left empty.
BasisResult load_basis(Npz& npz, const char* name, int K, Eigen::MatrixXd& out) {
    const uint64_t rows = kVezRows;
    NpzMember member;
    NpyHeader h;
    uint64_t off = 0;
    if (!member.open(npz, name) || !member.header(h, off) ||
        !f32_of_count(h, off, member.size(), rows * static_cast<uint64_t>(K)))
        return BasisResult::bad_member;
    out.resize(K, kVezRows);
    advise_huge_pages(out.data(), static_cast<size_t>(out.size()) * sizeof(double));
    const int step = std::min(kBasisStep, K);
    std::unique_ptr<float[]> piece(new float[static_cast<size_t>(step) * rows]);
    bool finite = true;
    for (int k0 = 0; k0 < K; k0 += step) {
        const int nk = std::min(step, K - k0);
        const size_t count = static_cast<size_t>(nk) * rows;
        if (!member.read(reinterpret_cast<uint8_t*>(piece.get()), count * 4)) {
            out.resize(0, 0);
            return BasisResult::bad_member;
        }
        finite = finite && f32_all_finite(reinterpret_cast<const uint8_t*>(piece.get()), count);
        if (finite) move_components(piece.get(), k0, nk, K, out.data());
    }
    const bool whole = member.finish();
    if (!whole || !finite) {
        out.resize(0, 0);
        return whole ? BasisResult::not_finite : BasisResult::bad_member;
    }
    return BasisResult::ok;
}

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Copies a row-major index table and checks every index against the mesh.
bool index_table(const std::vector<int32_t>& flat, int rows, int cols, Eigen::MatrixXi& out) {
    out.resize(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int32_t v = flat[static_cast<size_t>(r) * cols + c];
            if (v < 0 || v >= kVezVerts) {
                out.resize(0, 0);
                return false;
            }
            out(r, c) = v;
        }
    return true;
}

}  // namespace

void VezModel::clear_load_state() {
    loaded = false;
    template_verts.resize(0, 3);
    id_basis.resize(0, 0);
    expr_basis.resize(0, 0);
    joint_id_basis.resize(0, 0);
    template_joints.resize(0, 0);
    skin_weights.resize(0, 0);
    skin_weights_loaded.resize(0, 0);
    head_weights_overridden = false;
    quads.resize(0, 0);
    triangles.resize(0, 0);
    triangle_uvs.resize(0, 0);
    group_names.clear();
    group_weights.clear();
    generation = ++g_vez_generation;
}

bool VezModel::load(const std::string& path, std::string* error) {
    clear_load_state();
    Npz npz;
    switch (npz.open(path)) {
        case NpzStatus::ok: break;
        case NpzStatus::cannot_open: return fail(error, "cannot read the file");
        case NpzStatus::empty: return fail(error, "file is empty or too large");
        case NpzStatus::not_zip: return fail(error, "not a NumPy archive");
    }
    auto missing = [&](const char* name) {
        return fail(error, std::string("member ") + name + " is missing or not float32 of the expected size");
    };

    // Template.
    {
        const uint8_t* p = nullptr;
        if (!f32_elements(npz.raw("template_vertex_positions"), kVezRows, p))
            return missing("template_vertex_positions");
        template_verts.resize(kVezVerts, 3);
        for (int v = 0; v < kVezVerts; ++v)
            for (int c = 0; c < 3; ++c) {
                const float f = f32_at(p, static_cast<uint64_t>(v) * 3 + c);
                if (!std::isfinite(f)) return fail(error, "template_vertex_positions holds a non-finite value");
                template_verts(v, c) = f;
            }
        npz.drop("template_vertex_positions");
    }
    switch (load_basis(npz, "vertex_identity_basis", kVezIdentity, id_basis)) {
        case BasisResult::ok: break;
        case BasisResult::bad_member: return missing("vertex_identity_basis");
        case BasisResult::not_finite: return fail(error, "vertex_identity_basis holds a non-finite value");
    }
    switch (load_basis(npz, "expression_basis", kVezExpression, expr_basis)) {
        case BasisResult::ok: break;
        case BasisResult::bad_member: return missing("expression_basis");
        case BasisResult::not_finite: return fail(error, "expression_basis holds a non-finite value");
    }
    // Small float members: read row-major into the given shape.
    auto small = [&](const char* name, int rows, int cols, Eigen::MatrixXf& out) {
        const uint8_t* p = nullptr;
        if (!f32_elements(npz.raw(name), static_cast<uint64_t>(rows) * cols, p)) return missing(name);
        out.resize(rows, cols);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) out(r, c) = f32_at(p, static_cast<uint64_t>(r) * cols + c);
        if (!all_finite(out.data(), static_cast<size_t>(out.size())))
            return fail(error, std::string(name) + " holds a non-finite value");
        return true;
    };
    if (!small("skinning_weights", kVezJoints, kVezVerts, skin_weights)) return false;
    skin_weights_loaded = skin_weights;
    head_weights_overridden = false;
    if (!small("template_joint_positions", kVezJoints, 3, template_joints)) return false;
    if (!small("joint_identity_basis", kVezIdentity, 12, joint_id_basis)) return false;

    // Quads (required).
    {
        std::vector<int32_t> shape;
        std::vector<int32_t> q = npz.ints("quads", &shape);
        if (q.empty() || shape.empty() || shape[0] <= 0 ||
            q.size() != 4ull * static_cast<uint64_t>(shape[0]))
            return fail(error, "member quads is missing or not an integer Q x 4 table");
        if (!index_table(q, shape[0], 4, quads))
            return fail(error, "quads hold a vertex index outside the mesh");
    }
    // Triangles (optional, but an index outside the mesh is a broken file).
    {
        std::vector<int32_t> shape;
        std::vector<int32_t> t = npz.ints("triangles", &shape);
        if (!t.empty() && !shape.empty() && shape[0] > 0 &&
            t.size() == 3ull * static_cast<uint64_t>(shape[0])) {
            if (!index_table(t, shape[0], 3, triangles))
                return fail(error, "triangles hold a vertex index outside the mesh");
        }
    }
    // Triangle UVs (optional).
    {
        std::vector<float> uv = read_f32(npz.raw("triangle_uvs"));
        if (uv.size() >= 2 && uv.size() % 2 == 0 && all_finite(uv.data(), uv.size())) {
            const int rows = static_cast<int>(uv.size() / 2);
            triangle_uvs.resize(rows, 2);
            for (int r = 0; r < rows; ++r) {
                triangle_uvs(r, 0) = uv[2 * static_cast<size_t>(r)];
                triangle_uvs(r, 1) = uv[2 * static_cast<size_t>(r) + 1];
            }
        }
    }
    // Vertex groups (optional, both members or neither).
    {
        NpzBytes wb = npz.raw("vertex_groups");
        NpzBytes nb = npz.raw("vertex_group_names");
        if (wb && nb) {
            std::vector<std::string> names = read_strings(nb);
            std::vector<float> w = read_f32(wb);
            NpyHeader h = read_header(wb);
            if (!names.empty() && h.shape.size() == 2 && h.shape[1] == kVezVerts &&
                static_cast<size_t>(h.shape[0]) == names.size() &&
                w.size() == names.size() * static_cast<size_t>(kVezVerts) &&
                all_finite(w.data(), w.size())) {
                group_names = std::move(names);
                group_weights = std::move(w);
            }
        }
    }
    loaded = true;
    generation = ++g_vez_generation;
    return true;
}

int VezModel::group_index(const std::string& name) const {
    for (size_t g = 0; g < group_names.size(); ++g)
        if (group_names[g] == name) return static_cast<int>(g);
    return -1;
}

float VezModel::group_weight(int g, int v) const {
    if (g < 0 || v < 0 || v >= kVezVerts) return 0.f;
    const size_t i = static_cast<size_t>(g) * kVezVerts + static_cast<size_t>(v);
    return i < group_weights.size() ? group_weights[i] : 0.f;
}

}  // namespace kx2
