/*
 * Turns the head model's vertex data into byte masks holding 0 or 1, and 640-unit points into
 * buffer pixels. For the atlas masks, vertex-group weights are reduced to a per-vertex test, and
 * mark_texels spreads that test over the texels through the address table, which names the
 * triangle covering a texel. soft_tissue_atlas_mask chains the others: birth mask, then erosion,
 * then an intersection with the painted groups. The state shared between calls is the face-region
 * table, which is read and filled under one mutex.
 */
#include "zerirora/zerirora_masks.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "model/vez_model.h"
#include "src/process_objects.h"
#include "zerirora/at_address_table.h"

namespace kx2 {
namespace {

// Held through both the lookup and the build in face_region_mask, so two threads asking for the
// same model cannot compute its mask twice or meet a half-done insertion.
std::mutex g_face_region_mutex;

// Keyed by the model object and its vertex count, so that a model built
// later at the address of a destroyed one of another size gets its own mask;
// entries are never changed or removed while the binary is loaded (the host's
// unload gives the table back).
using FaceRegionKey = std::pair<const VezModel*, size_t>;
// A std::map keeps its entries in place when others are inserted, so the references
// face_region_mask hands out stay valid after the lock is released.
hostweave::ProcessObject<std::map<FaceRegionKey, std::vector<uint8_t>>> g_face_region_table;
std::map<FaceRegionKey, std::vector<uint8_t>>& face_region_table() { return g_face_region_table.get(); }

// Sets every covered texel whose triangle's three (valid) vertices satisfy `pick`.
template <typename Pick>
bool mark_texels(const at::AddressTable& table, const int32_t* tris, int tri_count, int verts,
                 std::vector<uint8_t>& out, Pick pick) {
    const int S = table.side;
    out.assign(static_cast<size_t>(S) * S, 0);
    bool any = false;
    // Bounded by both sizes, so texels beyond a short triangle list simply stay 0.
    for (size_t i = 0; i < out.size() && i < table.tri.size(); ++i) {
        const int t = table.tri[i];
        if (t < 0 || t >= tri_count) continue;
        const int32_t* v = tris + 3 * static_cast<size_t>(t);
        // Must come before `pick`: the callers' lambdas index per-vertex arrays with these values
        // and check nothing themselves.
        if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[0] >= verts || v[1] >= verts || v[2] >= verts) continue;
        if (pick(v)) {
            out[i] = 1;
            any = true;
        }
    }
    return any;
}

}  // namespace

// A vertex's value is the mean z of the unit normals of its triangles, unweighted by area. Two
// triangles with z 0.9 and -0.8 average 0.05, which is not above 0.1, so their shared vertex stays
// 0.
std::vector<uint8_t> compute_face_region(const VezModel& model) {
    const Eigen::Index n = model.template_verts.rows();
    std::vector<uint8_t> mask(static_cast<size_t>(n), 0);
    std::vector<double> nz(static_cast<size_t>(n), 0.0);
    std::vector<int> count(static_cast<size_t>(n), 0);
    if (model.triangles.cols() >= 3)
        for (Eigen::Index t = 0; t < model.triangles.rows(); ++t) {
            const int a = model.triangles(t, 0), b = model.triangles(t, 1), c = model.triangles(t, 2);
            if (a < 0 || b < 0 || c < 0 || a >= n || b >= n || c >= n) continue;
            double e1[3], e2[3];
            for (int k = 0; k < 3; ++k) {
                e1[k] = model.template_verts(b, k) - model.template_verts(a, k);
                e2[k] = model.template_verts(c, k) - model.template_verts(a, k);
            }
            const double nx = e1[1] * e2[2] - e1[2] * e2[1], ny = e1[2] * e2[0] - e1[0] * e2[2];
            const double nzz = e1[0] * e2[1] - e1[1] * e2[0];
            const double len = std::sqrt(nx * nx + ny * ny + nzz * nzz);
            // A zero-area triangle has no direction to normalise, so it adds 0 to the sum but is
            // still counted, which pulls the mean towards 0.
            const double z = len > 0.0 ? nzz / len : nzz;
            for (int v : {a, b, c}) {
                nz[static_cast<size_t>(v)] += z;
                ++count[static_cast<size_t>(v)];
            }
        }
    // The count test keeps vertices that no valid triangle uses at 0 and avoids dividing by zero
    // for them.
    for (size_t v = 0; v < mask.size(); ++v)
        if (count[v] > 0 && nz[v] / count[v] > 0.1) mask[v] = 1;
    return mask;
}

const std::vector<uint8_t>& face_region_mask(const VezModel& model) {
    std::lock_guard<std::mutex> lock(g_face_region_mutex);
    auto& table = face_region_table();
    const FaceRegionKey key(&model, static_cast<size_t>(model.template_verts.rows()));
    auto it = table.find(key);
    if (it != table.end()) return it->second;
    return table.emplace(key, compute_face_region(model)).first->second;
}

bool face_atlas_birth_mask(const VezModel& model, const at::AddressTable& table, const int32_t* tris,
                           int tri_count, std::vector<uint8_t>& out) {
    // Sized before the checks, so a refused call still leaves an all-zero mask of the table's
    // size. A false return can also mean that the groups exist but no texel qualified.
    out.assign(static_cast<size_t>(std::max(table.side, 0)) * std::max(table.side, 0), 0);
    const int gh = model.group_index("hockey_mask"), gs = model.group_index("skin_exterior");
    if (gh < 0 || gs < 0 || model.group_weights.empty() || !table.valid || !tris) return false;
    const int V = static_cast<int>(model.template_verts.rows());
    std::vector<uint8_t> ok(static_cast<size_t>(V), 0);
    for (int v = 0; v < V; ++v) ok[v] = model.group_weight(gh, v) > 0.5f && model.group_weight(gs, v) > 0.5f;
    return mark_texels(table, tris, tri_count, V, out,
                       [&](const int32_t* t) { return ok[t[0]] && ok[t[1]] && ok[t[2]]; });
}

// Keeps the largest weight per vertex over the listed groups and skips names the model lacks. When
// none of the names is found, `out` is left as it was.
bool atlas_paint_group_union(const VezModel& model, const at::AddressTable& table, const int32_t* tris,
                             int tri_count, const char* const* names, int name_count, float threshold,
                             std::vector<uint8_t>& out) {
    if (name_count < 1 || !names || !table.valid || !tris) return false;
    const int V = static_cast<int>(model.template_verts.rows());
    std::vector<float> w(static_cast<size_t>(V), 0.0f);
    bool any_group = false;
    for (int k = 0; k < name_count; ++k) {
        if (!names[k]) continue;
        const int g = model.group_index(names[k]);
        if (g < 0) continue;
        any_group = true;
        for (int v = 0; v < V; ++v) w[v] = std::max(w[v], model.group_weight(g, v));
    }
    if (!any_group) return false;
    // One corner above the threshold is enough, so the result reaches across triangles that
    // straddle a group's border, unlike the birth mask, which needs all three.
    return mark_texels(table, tris, tri_count, V, out, [&](const int32_t* t) {
        return w[t[0]] > threshold || w[t[1]] > threshold || w[t[2]] > threshold;
    });
}

void atlas_erode(std::vector<uint8_t>& mask, int S, int passes) {
    if (passes <= 0 || S <= 0 || mask.size() != static_cast<size_t>(S) * S) return;
    // Each pass reads `mask` and writes `next`; clearing in place would let one cleared texel
    // clear its neighbours within the same pass. A filled 5 x 5 square becomes 3 x 3, then a
    // single texel.
    std::vector<uint8_t> next(mask.size());
    for (int p = 0; p < passes; ++p) {
        for (int y = 0; y < S; ++y)
            for (int x = 0; x < S; ++x) {
                bool keep = true;
                for (int dy = -1; dy <= 1 && keep; ++dy)
                    for (int dx = -1; dx <= 1 && keep; ++dx) {
                        const int xx = x + dx, yy = y + dy;
                        keep = xx >= 0 && yy >= 0 && xx < S && yy < S && mask[static_cast<size_t>(yy) * S + xx];
                    }
                next[static_cast<size_t>(y) * S + x] = keep ? 1 : 0;
            }
        mask.swap(next);
    }
}

void erode_open_border(std::vector<uint8_t>& mask, int w, int h) {
    if (w < 1 || h < 1 || mask.size() < static_cast<size_t>(w) * h) return;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool keep = mask[static_cast<size_t>(y) * w + x] != 0;
            for (int dy = -1; dy <= 1 && keep; ++dy)
                for (int dx = -1; dx <= 1 && keep; ++dx) {
                    const int xx = x + dx, yy = y + dy;
                    // Skipping outside cells is what lets a fully set mask survive unchanged, edge
                    // rows included.
                    if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                    keep = mask[static_cast<size_t>(yy) * w + xx] != 0;
                }
            out[static_cast<size_t>(y) * w + x] = keep ? 1 : 0;
        }
    std::copy(out.begin(), out.end(), mask.begin());
}

bool soft_tissue_atlas_mask(const VezModel& model, const at::AddressTable& table, const int32_t* tris,
                            int tri_count, std::vector<uint8_t>& out) {
    std::vector<uint8_t> birth;
    if (!face_atlas_birth_mask(model, table, tris, tri_count, birth)) return false;
    // Sixteen passes take 16 texels off both sides of a strip: one 33 texels wide keeps a single
    // line, and one 32 wide disappears.
    atlas_erode(birth, table.side, 16);
    static const char* const kGroups[7] = {"forehead_region", "painted_cheeks", "painted_chin", "chin_region",
                                           "upper_lip",       "lower_lip",      "painted_nasolabial"};
    std::vector<uint8_t> paint;
    // A false return also covers groups that mark no texel; the eroded birth mask is then used
    // whole.
    if (atlas_paint_group_union(model, table, tris, tri_count, kGroups, 7, 0.2f, paint))
        for (size_t i = 0; i < birth.size(); ++i) birth[i] = birth[i] && paint[i];
    out.swap(birth);
    return std::any_of(out.begin(), out.end(), [](uint8_t b) { return b != 0; });
}

// A 1920 x 1080 plate at aspect 1 gives 640 / 1920 = 1/3. At aspect 2, a 1000 x 1080 plate is 2000
// units wide and gives 0.32.
double plate_640_scale(int w, int h, double a) {
    return 640.0 / std::max(1.0, std::max(static_cast<double>(h), static_cast<double>(w) * a));
}

// Dividing by `s`, and by the aspect for x, gives plate pixels; sx and sy then rescale to the
// delivered buffer. On a 1920 x 1080 plate at aspect 1, x = 320 becomes 960, or 480 with sx = 0.5.
void verts_640_to_buffer(const float* pts, int count, int w, int h, double a, double sx, double sy, float* out) {
    const double s = plate_640_scale(w, h, a);
    for (int i = 0; i < count; ++i) {
        out[2 * i] = static_cast<float>(pts[2 * i] / s / a * sx);
        out[2 * i + 1] = static_cast<float>(pts[2 * i + 1] / s * sy);
    }
}

}  // namespace kx2
