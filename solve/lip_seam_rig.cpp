/*
 * Reads index lists from an npz archive into one process-wide rig and cuts a clipped crop around
 * the lips out of landmark points. A load fills a local rig, checks its indices and only then
 * moves it into the global, so a failed load keeps the earlier rig. The crop query depends on the
 * lips mask built during loading and returns false until a load has succeeded.
 */
#include "solve/lip_seam_rig.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/npz.h"

namespace kx2 {
namespace {

constexpr int kVerts = 17821;
const char* const kExportTool = "tools/export_lip_seam_rig.py";

LipSeamRig g_rig;

}  // namespace

std::vector<int32_t> npz_int_list(Npz& z, const std::string& name) {
    const std::string want = name + ".npy";
    bool present = false;
    for (const ZipEntry& e : z.entries())
        if (e.name == want) {
            present = true;
            break;
        }
    if (!present) return {};
    NpzBytes b = z.raw(want);
    if (!b) return {};
    NpyHeader h;
    uint64_t off = 0;
    // A zero-dimensional array takes this branch: the header fields are inspected even after a
    // failed parse, and an integer with an empty shape whose bytes fit in the buffer becomes a
    // one-element list.
    if (!parse_npy_header(b.data, b.size, h, off)) {
        // A NumPy scalar: no dimension, one element.
        if (!h.is_int || !h.shape.empty() || h.item_size <= 0 || off > b.size || b.size - off < static_cast<uint64_t>(h.item_size))
            return {};
        // Starting from zero leaves the upper bytes clear for narrow items. On a little-endian
        // machine a 4-byte -1 reads as 0xFFFFFFFF and narrows back to -1.
        int64_t v = 0;
        std::memcpy(&v, b.data + off, static_cast<size_t>(h.item_size));
        return {static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu))};
    }
    return read_i32(b);
}

bool load_lip_seam_rig(const std::string& path, std::string& error) {
    Npz z;
    switch (z.open(path)) {
        case NpzStatus::ok: break;
        case NpzStatus::cannot_open: error = "cannot open " + path; return false;
        case NpzStatus::empty:
        case NpzStatus::not_zip: error = "not a valid npz (zip) file: " + path; return false;
    }
    LipSeamRig r;
    r.upper = npz_int_list(z, "upper");
    r.lower = npz_int_list(z, "lower");
    r.anchors = npz_int_list(z, "anchors");
    r.lips_all = npz_int_list(z, "lips_all");
    r.lf = npz_int_list(z, "lf");
    r.skull = npz_int_list(z, "skull");
    if (r.upper.empty() || r.lower.empty() || r.anchors.empty() || r.lips_all.empty() || r.lf.empty() ||
        r.skull.empty()) {
        error = std::string("lip_seam_rig.npz missing upper/lower/anchors/lips_all/lf/skull - rerun ") + kExportTool;
        return false;
    }
    // Every vertex list is indexed into the mesh later, so all of them are
    // checked here, and the expression components against the basis width.
    for (const std::vector<int32_t>* list : {&r.upper, &r.lower, &r.anchors, &r.lips_all, &r.skull})
        for (int32_t v : *list)
            if (static_cast<uint32_t>(v) > static_cast<uint32_t>(kVerts - 1)) {
                error = "lip_seam_rig.npz vertex out of range";
                return false;
            }
    // The unsigned cast folds the negative test into the upper bound: -1 becomes 4294967295 and
    // fails just as 383 does, while 382 still passes.
    for (int32_t k : r.lf)
        if (static_cast<uint32_t>(k) > 382u) {
            error = "lip_seam_rig.npz expression component out of range";
            return false;
        }
    r.lips_mask.assign(kVerts, 0);
    for (int32_t v : r.lips_all) r.lips_mask[static_cast<size_t>(v)] = 1;
    r.ready = 1;
    // The move also installs an empty skull_template, whose zero rows no longer match the
    // non-empty skull list.
    g_rig = std::move(r);
    return true;
}

bool lip_seam_ready() { return g_rig.ready != 0; }

LipSeamRig& lip_seam_rig() { return g_rig; }

bool lip_seam_rect(const std::vector<int32_t>& vertices, const Eigen::MatrixXd& points, int32_t width,
                   int32_t height, double scale, int32_t rect[4]) {
    if (!g_rig.ready || vertices.empty()) return false;
    double x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
    int count = 0;
    // Pairs stop at the shorter of the two inputs, and points with fewer than two columns give no
    // pairs.
    const size_t n = std::min(vertices.size(), static_cast<size_t>(points.cols() >= 2 ? points.rows() : 0));
    for (size_t j = 0; j < n; ++j) {
        const uint32_t v = static_cast<uint32_t>(vertices[j]);
        if (v > static_cast<uint32_t>(kVerts - 1) || !g_rig.lips_mask[v]) continue;
        const double x = points(static_cast<Eigen::Index>(j), 0), y = points(static_cast<Eigen::Index>(j), 1);
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        ++count;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    // At least six finite lip points are needed before a box is formed.
    if (count <= 5) return false;
    const double cx = 0.5 * (x0 + x1), cy = 0.5 * (y0 + y1);
    // Lips spanning x 100 to 160 and y 200 to 220 at scale 1.5 give half = 60 * 1.5 * 0.5 = 45, so
    // the crop is 85, 165, 175, 255 before clipping.
    const double half = std::max(x1 - x0, y1 - y0) * scale * 0.5;
    // Clamping comes before the cast because converting an out-of-range double to int32_t is
    // undefined.
    auto clampi = [](double v) { return static_cast<int32_t>(std::max(-2147483000.0, std::min(2147483000.0, std::trunc(v)))); };
    rect[0] = std::max(clampi(cx - half), 0);
    rect[1] = std::max(clampi(cy - half), 0);
    rect[2] = std::min(clampi(cx + half), width);
    rect[3] = std::min(clampi(cy + half), height);
    // Clipping at the image border can leave the crop non-square. The rectangle is already written
    // when this size test returns false.
    return rect[2] - rect[0] >= 8 && rect[3] - rect[1] >= 8;
}

}  // namespace kx2
