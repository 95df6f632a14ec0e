/*
 * Builds vertex masks for nine regions, then uses them twice: once to hand out skin quads and once
 * to colour vertices. Some masks come straight from the model's groups; crown, neck, shoulder and
 * cheek are derived from the skin mask and the face extents, so those extents must be measured
 * first. The region table and the mask list run in parallel, and their shared order decides who
 * wins an overlap. Quads are claimed first come, first served in that order, while vertices are
 * painted in reverse, so both favour the same region.
 */
#include "model/region_wire_cache.h"

#include <algorithm>
#include <cmath>

#include "model/vez_model.h"

namespace kx2 {

namespace {

// Vertex count the group table and the template agree on.
int vertex_count(const VezModel& model) { return static_cast<int>(model.template_verts.rows()); }

// Guards the mask lookups: a quad corner may index a mask only after passing this test.
bool valid_vertex(int v, int n) { return v >= 0 && v < n; }

// Colour channels are 0 to 255 here and are divided by 255 when copied into the cache. The last
// row of the table has no mask and takes what the other nine leave.
struct RegionRow {
    const char* name;
    int r, g, b;
};

// Drawing order; a quad goes to the first region that claims it.
constexpr RegionRow kRegionRows[10] = {
    {"eyes", 180, 200, 255},     {"nose", 180, 255, 200},     {"mouth", 255, 180, 180},
    {"ear", 255, 220, 160},      {"crown", 220, 180, 255},    {"forehead", 200, 230, 210},
    {"cheek", 210, 210, 230},    {"neck", 190, 220, 200},     {"shoulder", 220, 200, 180},
    {"skin", 170, 210, 240},
};

}  // namespace

// The cache is cleared before the checks, so a model without vertices or with fewer than three
// coordinates leaves it empty rather than stale.
void build_region_wire_cache(const VezModel& model, RegionWireCache& cache) {
    cache.wires.clear();
    cache.vertex_rgb.clear();
    const int n = vertex_count(model);
    if (n <= 0 || model.template_verts.cols() < 3) return;
    const size_t N = static_cast<size_t>(n);

    // The loops below index these masks up to N - 1 unchecked, so each needs an entry for every
    // template vertex.
    const std::vector<uint8_t> hockey = grp(model, {"hockey_mask"});
    const std::vector<uint8_t> ears = grp(model, {"ears"});
    const std::vector<uint8_t> nose = grp(model, {"nose_region"});
    const std::vector<uint8_t> eyes = grp(model, {"eyes"});
    const std::vector<uint8_t> forehead = grp(model, {"forehead_region"});
    const std::vector<uint8_t> skin = grp(model, {"skin_exterior"});
    const std::vector<uint8_t> lips = grp(model, {"upper_lip_region", "lower_lip_region"});

    auto x = [&](size_t v) { return model.template_verts(static_cast<Eigen::Index>(v), 0); };
    auto y = [&](size_t v) { return model.template_verts(static_cast<Eigen::Index>(v), 1); };

    // Extents of the face; an empty mask leaves its bound at 0.
    double ytop = 0.0, ylow = 0.0, xwide = 0.0;
    // The flags let the first vertex replace the initial 0. Without them, a forehead lying wholly
    // at negative y would report a top of 0.
    bool any_forehead = false, any_hockey = false;
    for (size_t v = 0; v < N; ++v) {
        if (forehead[v]) {
            ytop = any_forehead ? std::max(ytop, y(v)) : y(v);
            any_forehead = true;
        }
        if (hockey[v]) {
            ylow = any_hockey ? std::min(ylow, y(v)) : y(v);
            xwide = any_hockey ? std::max(xwide, std::fabs(x(v))) : std::fabs(x(v));
            any_hockey = true;
        }
    }

    std::vector<uint8_t> crown(N, 0), neck(N, 0), shoulder(N, 0), cheek(N, 0);
    for (size_t v = 0; v < N; ++v) {
        if (!skin[v]) continue;
        if (!hockey[v] && !ears[v] && y(v) > ytop) crown[v] = 1;
        // Skin below the face is split by the face's half-width: with xwide 0.08, a vertex at x =
        // -0.1 is shoulder and one at x = 0.05 is neck.
        if (y(v) < ylow) {
            if (std::fabs(x(v)) > xwide) shoulder[v] = 1;
            else neck[v] = 1;
        }
        if (hockey[v] && !eyes[v] && !nose[v] && !lips[v] && !forehead[v]) cheek[v] = 1;
    }
    // Must stay in the order of the first nine rows of kRegionRows, since both loops below pair
    // them by index.
    const std::vector<uint8_t>* masks[9] = {&eyes, &nose, &lips, &ears, &crown, &forehead, &cheek, &neck, &shoulder};

    // Skin quads: all four corners on the skin.
    std::vector<int32_t> skin_quads;
    const Eigen::MatrixXi& Q = model.quads;
    if (Q.cols() >= 4) {
        for (Eigen::Index q = 0; q < Q.rows(); ++q) {
            bool ok = true;
            for (int k = 0; k < 4 && ok; ++k) {
                const int v = Q(q, k);
                // The range test comes first, so a negative or too large corner drops the quad
                // before the mask is read.
                ok = valid_vertex(v, n) && skin[static_cast<size_t>(v)];
            }
            if (ok) skin_quads.push_back(static_cast<int32_t>(q));
        }
    }

    std::vector<uint8_t> taken(skin_quads.size(), 0);
    auto colour_of = [](const RegionRow& row, RegionWire& w) {
        w.r = static_cast<float>(row.r) / 255.f;
        w.g = static_cast<float>(row.g) / 255.f;
        w.b = static_cast<float>(row.b) / 255.f;
    };
    for (int r = 0; r < 9; ++r) {
        RegionWire wire;
        wire.name = kRegionRows[r].name;
        colour_of(kRegionRows[r], wire);
        const std::vector<uint8_t>& m = *masks[r];
        for (size_t i = 0; i < skin_quads.size(); ++i) {
            if (taken[i]) continue;
            int inside = 0;
            for (int k = 0; k < 4; ++k) inside += m[static_cast<size_t>(Q(skin_quads[i], k))] ? 1 : 0;
            // Half the corners are enough. A quad with two eye and two nose corners qualifies for
            // both and goes to the eyes, which are tried first.
            if (inside >= 2) {
                taken[i] = 1;
                wire.quads.push_back(skin_quads[i]);
            }
        }
        // A region without quads gets no entry, so a position in wires is not a row number; the
        // name identifies the region.
        if (!wire.quads.empty()) cache.wires.push_back(std::move(wire));
    }
    RegionWire rest;
    rest.name = kRegionRows[9].name;
    colour_of(kRegionRows[9], rest);
    for (size_t i = 0; i < skin_quads.size(); ++i)
        if (!taken[i]) rest.quads.push_back(skin_quads[i]);
    if (!rest.quads.empty()) cache.wires.push_back(std::move(rest));

    // Vertex colours: later rows first so that earlier rows win.
    cache.vertex_rgb.resize(N * 3);
    for (size_t v = 0; v < N; ++v) {
        cache.vertex_rgb[3 * v] = kRegionRows[9].r / 255.f;
        cache.vertex_rgb[3 * v + 1] = kRegionRows[9].g / 255.f;
        cache.vertex_rgb[3 * v + 2] = kRegionRows[9].b / 255.f;
    }
    // A vertex in both the eyes and nose masks is painted by row 1, then overwritten by row 0. The
    // group masks are not limited to skin here, unlike the quads.
    for (int r = 8; r >= 0; --r) {
        const std::vector<uint8_t>& m = *masks[r];
        for (size_t v = 0; v < N; ++v) {
            if (!m[v]) continue;
            cache.vertex_rgb[3 * v] = kRegionRows[r].r / 255.f;
            cache.vertex_rgb[3 * v + 1] = kRegionRows[r].g / 255.f;
            cache.vertex_rgb[3 * v + 2] = kRegionRows[r].b / 255.f;
        }
    }
}

}  // namespace kx2
