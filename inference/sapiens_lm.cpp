/*
 * Turns heatmaps of a 308-point landmark network into weighted 2-D targets for head-model
 * vertices. Loading fills one process-wide mapping from an npz archive and the head model, and
 * must succeed before rows can be built. For each image the crop is framed into the network
 * tensor, the heatmaps are decoded to key points, and the offsets and scale returned by the
 * framing bring those points back to crop pixels. Single key points and averaged sets of them then
 * become rows, which are mapped to the plate either alone or added to existing targets with a
 * chosen share.
 */
#include "inference/sapiens_lm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "inference/mapping_npy.h"
#include "model/vez_model.h"

namespace kx2 {

namespace {

// Several key points whose mean position drives one vertex. members holds key point indices, not
// vertex ids; they are range-checked when the rows are built.
struct EarSet {
    std::vector<int32_t> members;
    int32_t vertex = -1;
    double spread = 0.0;
    bool body = false;
};

// vertex and spread have one entry per key point, while kept and iris hold key point indices into
// them. ready is set last in a successful load, so a failed one leaves the mapping unusable.
struct Mapping {
    std::vector<int32_t> vertex;
    std::vector<double> spread;
    std::vector<int32_t> kept;
    std::vector<int32_t> iris;
    std::vector<EarSet> sets;
    bool ready = false;
    void clear() { *this = Mapping(); }
};

Mapping& mapping() {
    static Mapping m;
    return m;
}

constexpr double kMaxSpread = 8.0;

// Nearest member to the set's mean template position; -1 for an empty set.
int32_t centre_vertex(const VezModel& model, const std::vector<int32_t>& set) {
    if (set.empty()) return -1;
    double mx = 0, my = 0, mz = 0;
    for (int32_t v : set) {
        mx += model.template_verts(v, 0);
        my += model.template_verts(v, 1);
        mz += model.template_verts(v, 2);
    }
    mx /= set.size();
    my /= set.size();
    mz /= set.size();
    // A member vertex is returned instead of the mean itself because a target needs a vertex id.
    // Equal distances keep the earlier member.
    int32_t best = -1;
    double best_d = 0;
    for (int32_t v : set) {
        const double dx = model.template_verts(v, 0) - mx, dy = model.template_verts(v, 1) - my,
                     dz = model.template_verts(v, 2) - mz;
        const double d = dx * dx + dy * dy + dz * dz;
        if (best < 0 || d < best_d) {
            best = v;
            best_d = d;
        }
    }
    return best;
}

// Moves the key points from 272 on that lie on an eye to the central pupil vertex of that eye, and
// records them in iris for a higher weight. If a vertex group is missing or either side has no
// pupil vertices, the mapping stays as loaded.
void retarget_iris(const VezModel& model, Mapping& m) {
    const int gp = model.group_index("pupils"), gl = model.group_index("left"),
              gle = model.group_index("left_eye"), gre = model.group_index("right_eye");
    if (gp < 0 || gl < 0 || gle < 0 || gre < 0) return;
    const int32_t nv = static_cast<int32_t>(std::min<int64_t>(model.template_verts.rows(), kVezVerts));
    std::vector<int32_t> left, right;
    for (int32_t v = 0; v < nv; ++v) {
        // Pupil vertices that are not in the \"left\" group count as right, so no separate right
        // group is needed.
        if (!(model.group_weight(gp, v) > 0.5f)) continue;
        (model.group_weight(gl, v) > 0.5f ? left : right).push_back(v);
    }
    const int32_t lc = centre_vertex(model, left), rc = centre_vertex(model, right);
    // Both centres must exist before the first change, so the two eyes are retargeted together or
    // not at all.
    if (lc < 0 || rc < 0) return;
    for (int32_t j = 272; j < kSapiensKeypoints; ++j) {
        const int32_t v = m.vertex[static_cast<size_t>(j)];
        if (v < 0 || v >= nv) continue;
        if (model.group_weight(gle, v) > 0.5f) {
            m.vertex[static_cast<size_t>(j)] = lc;
            m.iris.push_back(j);
        } else if (model.group_weight(gre, v) > 0.5f) {
            m.vertex[static_cast<size_t>(j)] = rc;
            m.iris.push_back(j);
        }
    }
}

bool is_iris(const Mapping& m, int32_t j) {
    return std::find(m.iris.begin(), m.iris.end(), j) != m.iris.end();
}

// Upper bound for vertex ids, taken from the smaller of the model's rows and kVezVerts. A model
// without template rows falls back to kVezVerts.
int32_t vertex_limit(const VezModel& model) {
    const int64_t rows = model.template_verts.rows();
    return static_cast<int32_t>(rows > 0 ? std::min<int64_t>(rows, kVezVerts) : kVezVerts);
}

}  // namespace

bool load_sapiens_lm_mapping(const std::string& path, const VezModel& model, std::string& error) {
    Mapping& m = mapping();
    // Clearing first means that a failed load also removes the mapping of an earlier one. Failures
    // after the mapping has been partly filled clear it again.
    m.clear();
    if (path.empty()) {
        error = "sapiens308_to_vez.npz not found";
        return false;
    }
    Npz npz;
    const NpzStatus st = npz.open(path);
    if (st == NpzStatus::cannot_open) {
        error = "cannot open " + path;
        return false;
    }
    if (st != NpzStatus::ok || npz.entries().empty()) {
        error = "not a zip/npz: " + path;
        return false;
    }
    const std::vector<int32_t> vertex = mapping_npy::ints(mapping_npy::find(npz, "vertex", false));
    const std::vector<double> spread = mapping_npy::doubles(mapping_npy::find(npz, "spread", false));
    const std::vector<double> h2c = mapping_npy::doubles(mapping_npy::find(npz, "head_to_crop", false));
    if (vertex.size() != kSapiensKeypoints || spread.size() != kSapiensKeypoints) {
        error = "mapping vertex/spread is not 308";
        return false;
    }
    // The mapping must have been made for the same framing as the factor 1.4 in
    // sapiens_lm_frame_518. The tolerance admits a value stored in single precision, which is off
    // by about 2.4e-8; NaN fails the negated test.
    if (h2c.empty() || !(std::fabs(h2c[0] - 1.4) <= 1e-6)) {
        char buf[64];
        if (h2c.empty()) std::snprintf(buf, sizeof(buf), "missing");
        else std::snprintf(buf, sizeof(buf), "%f", h2c[0]);
        error = std::string("mapping head_to_crop=") + buf + " but adapter is at 1.4";
        return false;
    }
    const int32_t limit = vertex_limit(model);
    for (size_t j = 0; j < vertex.size(); ++j) {
        // -1 is allowed and marks a key point without a vertex; such points are left out of kept
        // below.
        if (vertex[j] >= limit || vertex[j] < -1) {
            error = "mapping vertex " + std::to_string(vertex[j]) + " of key point " +
                    std::to_string(j) + " is not a head-model vertex";
            return false;
        }
    }
    m.vertex = vertex;
    m.spread = spread;
    // Must run before kept is built and after the range check, since it reads model weights at
    // these vertex ids.
    retarget_iris(model, m);
    for (int32_t j = 0; j < kSapiensKeypoints; ++j) {
        const double s = m.spread[static_cast<size_t>(j)];
        // A large spread drops the key point for good: 8.0 is still kept, 8.1 is not. Iris points
        // are judged by the spread stored in the archive, not by their new vertex.
        if (m.vertex[static_cast<size_t>(j)] >= 0 && std::isfinite(s) && s <= kMaxSpread)
            m.kept.push_back(j);
    }
    if (m.kept.empty()) {
        error = "no keypoint survives max_spread=8";
        m.clear();
        return false;
    }
    const std::vector<int32_t> ear_vertex = mapping_npy::ints(mapping_npy::find(npz, "ear_vertex", false));
    const std::vector<double> ear_spread = mapping_npy::doubles(mapping_npy::find(npz, "ear_spread", false));
    const std::vector<int32_t> ear_kind = mapping_npy::ints(mapping_npy::find(npz, "ear_kind", false));
    const std::vector<int32_t> ear_counts = mapping_npy::ints(mapping_npy::find(npz, "ear_counts", false));
    const std::vector<int32_t> ear_members = mapping_npy::ints(mapping_npy::find(npz, "ear_members", false));
    for (int32_t v : ear_vertex) {
        if (v >= limit) {
            error = "mapping ear vertex " + std::to_string(v) + " is not a head-model vertex";
            m.clear();
            return false;
        }
    }
    // The members of all sets lie end to end in one array, and cursor marks where the next set
    // starts. Counts of 3, 0 and 5 give the ranges 0..2, none and 3..7.
    uint64_t cursor = 0;
    for (size_t s = 0; s < ear_vertex.size(); ++s) {
        const int32_t count = s < ear_counts.size() ? std::max(0, ear_counts[s]) : 0;
        const int32_t kind = s < ear_kind.size() ? ear_kind[s] : 0;
        const double sp = s < ear_spread.size() ? ear_spread[s] : 0.0;
        const uint64_t begin = cursor;
        // Advances before any set is skipped; otherwise the sets after a skipped one would read
        // the wrong members.
        cursor += static_cast<uint64_t>(count);
        if (kind == 0) continue;
        EarSet set;
        // Stops at the end of the array, so counts that promise too many members give a shorter or
        // empty set.
        for (uint64_t c = begin; c < cursor && c < ear_members.size(); ++c)
            set.members.push_back(ear_members[static_cast<size_t>(c)]);
        if (ear_vertex[s] < 0 || !std::isfinite(sp)) continue;
        set.vertex = ear_vertex[s];
        set.spread = sp;
        // Kind 2 marks a body set, and other non-zero kinds count as ear sets.
        set.body = kind == 2;
        m.sets.push_back(std::move(set));
    }
    m.ready = true;
    return true;
}

bool sapiens_lm_ready() { return mapping().ready; }

// The list is empty while no mapping is loaded, and vertices appear in archive order.
std::vector<int32_t> sapiens_lm_body_anchor_vertices() {
    std::vector<int32_t> out;
    for (const EarSet& s : mapping().sets)
        if (s.body) out.push_back(s.vertex);
    return out;
}

// Lists vertices that rows may refer to, whatever the confidences of a given image. Ids can
// repeat, for instance when several iris points share one pupil centre.
std::vector<int32_t> sapiens_lm_all_vertices(bool include_body_sets) {
    const Mapping& m = mapping();
    std::vector<int32_t> out;
    for (int32_t j : m.kept) {
        const int32_t v = m.vertex[static_cast<size_t>(j)];
        if (v >= 0) out.push_back(v);
    }
    for (const EarSet& s : m.sets)
        if ((!s.body || include_body_sets) && s.vertex >= 0) out.push_back(s.vertex);
    return out;
}

bool sapiens_lm_frame_518(const uint8_t* crop, int32_t size, int32_t net_w, int32_t net_h,
                          std::vector<float>& tensor, double& offset_x, double& offset_y,
                          double& scale, std::string& error) {
    // crop must hold size x size interleaved RGB pixels; only the pointer and the sizes can be
    // checked here.
    if (net_w <= 0 || net_h <= 0 || size <= 0 || !crop) {
        error = "bad frame_518 args";
        return false;
    }
    const size_t bytes = static_cast<size_t>(size) * size * 3;
    const uint8_t mx = *std::max_element(crop, crop + bytes);
    if (mx <= 7) {
        error = "SapiensLM got an all-black crop (max " + std::to_string(mx) + ")";
        return false;
    }
    // The padding colour is the median of the bytes in the top-left corner, at most 8 x 8 pixels.
    // All three channels go into one list, so the padding is a single grey level. For a full
    // corner that is element 96 of 192.
    const int32_t msz = std::min(size, 8);
    std::vector<uint8_t> corner;
    for (int32_t y = 0; y < msz; ++y)
        for (int32_t x = 0; x < msz; ++x)
            for (int c = 0; c < 3; ++c) corner.push_back(crop[(static_cast<size_t>(y) * size + x) * 3 + c]);
    std::nth_element(corner.begin(), corner.begin() + static_cast<std::ptrdiff_t>(corner.size() / 2), corner.end());
    const uint8_t fill = corner[corner.size() / 2];

    // The canvas has the network's aspect ratio and is 1.302 times the crop's height. For size 100
    // and a 3:4 network, ch is 130.2 and cw is 97.65, so the canvas is 98 x 130 with dx = -1 and
    // dy = 13. The crop is centred across and starts a tenth of the height down.
    const double ch = size * 0.93 * 1.4;
    const double cw = ch * net_w / net_h;
    const int32_t cwi = static_cast<int32_t>(std::round(cw)), chi = static_cast<int32_t>(std::round(ch));
    const int32_t dx = static_cast<int32_t>(std::round((cw - size) / 2.0));
    const int32_t dy = static_cast<int32_t>(std::round(0.1 * ch));
    if (cwi < 1 || chi < 1) {
        error = "bad frame_518 args";
        return false;
    }
    std::vector<uint8_t> canvas(static_cast<size_t>(cwi) * chi * 3, fill);
    for (int32_t y = 0; y < size; ++y) {
        const int32_t cy = y + dy;
        if (cy < 0 || cy >= chi) continue;
        for (int32_t x = 0; x < size; ++x) {
            const int32_t cx = x + dx;
            // On a canvas narrower than the crop dx is negative and the outer columns are cut: in
            // the example above, columns 0 and 99 fall outside.
            if (cx < 0 || cx >= cwi) continue;
            std::copy(crop + (static_cast<size_t>(y) * size + x) * 3,
                      crop + (static_cast<size_t>(y) * size + x) * 3 + 3,
                      canvas.data() + (static_cast<size_t>(cy) * cwi + cx) * 3);
        }
    }
    // Position p in the crop lies at p * scale + offset in network pixels. sapiens_lm_rows inverts
    // exactly this, so the three values must stay with the image they came from.
    scale = static_cast<double>(net_w) / cwi;
    offset_x = scale * dx;
    offset_y = scale * dy;

    static const float kMean[3] = {123.675f, 116.28f, 103.53f};
    static const float kStd[3] = {58.395f, 57.12f, 57.375f};
    const size_t plane = static_cast<size_t>(net_w) * net_h;
    tensor.assign(3 * plane, 0.f);
    for (int32_t r = 0; r < net_h; ++r) {
        // Samples at pixel centres with bilinear weights. The first rows of an enlarged image
        // would fall at a negative position, so the clamp repeats the edge pixel there.
        const double sy = std::clamp((r + 0.5) * chi / net_h - 0.5, 0.0, static_cast<double>(chi - 1));
        const int32_t y0 = static_cast<int32_t>(std::floor(sy));
        const int32_t y1 = std::min(chi - 1, y0 + 1);
        const double wy = sy - y0;
        for (int32_t i = 0; i < net_w; ++i) {
            const double sx = std::clamp((i + 0.5) * cwi / net_w - 0.5, 0.0, static_cast<double>(cwi - 1));
            const int32_t x0 = static_cast<int32_t>(std::floor(sx));
            const int32_t x1 = std::min(cwi - 1, x0 + 1);
            const double wx = sx - x0;
            const uint8_t* p00 = canvas.data() + (static_cast<size_t>(y0) * cwi + x0) * 3;
            const uint8_t* p01 = canvas.data() + (static_cast<size_t>(y0) * cwi + x1) * 3;
            const uint8_t* p10 = canvas.data() + (static_cast<size_t>(y1) * cwi + x0) * 3;
            const uint8_t* p11 = canvas.data() + (static_cast<size_t>(y1) * cwi + x1) * 3;
            for (int c = 0; c < 3; ++c) {
                const double top = p00[c] + (p01[c] - static_cast<double>(p00[c])) * wx;
                const double bot = p10[c] + (p11[c] - static_cast<double>(p10[c])) * wx;
                const double v = std::clamp(top + (bot - top) * wy + 0.5, 0.0, 255.0);
                // The interpolated value is rounded to a whole byte before normalising, so the
                // network gets the levels of an 8-bit image. The means and deviations are on the
                // 0..255 scale for that reason.
                const float b = static_cast<float>(static_cast<int32_t>(v));
                tensor[c * plane + static_cast<size_t>(r) * net_w + i] = (b - kMean[c]) / kStd[c];
            }
        }
    }
    return true;
}

// Finds the peak of each heatmap, refines it to a fraction of a cell and scales it to out_w x
// out_h. For sapiens_lm_rows these must be the network's input size, since the framing offsets are
// in those pixels. Bad arguments leave zero points with zero confidence.
void sapiens_lm_decode(const float* heatmaps, int32_t k, int32_t hm, int32_t wm, int32_t out_w,
                       int32_t out_h, std::vector<double>& keypoints,
                       std::vector<double>& confidences) {
    keypoints.assign(static_cast<size_t>(std::max(0, k)) * 2, 0.0);
    confidences.assign(static_cast<size_t>(std::max(0, k)), 0.0);
    if (!heatmaps || k <= 0 || hm <= 0 || wm <= 0) return;
    const size_t n = static_cast<size_t>(hm) * wm;
    for (int32_t j = 0; j < k; ++j) {
        const float* m = heatmaps + static_cast<size_t>(j) * n;
        size_t best = 0;
        for (size_t q = 1; q < n; ++q)
            if (m[q] > m[best]) best = q;
        const double p = m[best];
        const int32_t c = static_cast<int32_t>(best % wm), r = static_cast<int32_t>(best / wm);
        double col = c, row = r;
        // Fits a parabola through the peak and its two neighbours, which a peak on the border does
        // not have. With l = 0.4, p = 1.0 and rr = 0.8, d is 0.8 and the shift is 0.5 * 0.4 / 0.8
        // = 0.25 cells.
        if (c > 0 && c < wm - 1) {
            const double l = m[best - 1], rr = m[best + 1];
            const double d = 2 * p - l - rr;
            // A flat top has d near 0 and would make the division unstable, so the whole cell is
            // kept.
            if (d > 1e-6) col = c + std::clamp(0.5 * (rr - l) / d, -0.5, 0.5);
        }
        if (r > 0 && r < hm - 1) {
            const double u = m[best - wm], dn = m[best + wm];
            const double d = 2 * p - u - dn;
            if (d > 1e-6) row = r + std::clamp(0.5 * (dn - u) / d, -0.5, 0.5);
        }
        // Cell 10.25 of 64 becomes 41 for an output width of 256.
        keypoints[2 * j] = col / wm * out_w;
        keypoints[2 * j + 1] = row / hm * out_h;
        confidences[static_cast<size_t>(j)] = p;
    }
}

// Builds the rows for one image, replacing what rows held. It returns false with empty rows when
// nothing usable remains, so a true result means at least one row and weights with mean 1.
bool sapiens_lm_rows(const std::vector<double>& keypoints, const std::vector<double>& confidences,
                     double offset_x, double offset_y, double scale, int32_t size,
                     SapiensLMRows& rows, bool include_body_sets) {
    rows.clear();
    const Mapping& m = mapping();
    const size_t k = std::min(confidences.size(), keypoints.size() / 2);
    // The negated test also turns away a NaN scale.
    if (!(scale > 1e-12) || !m.ready || k == 0) return false;
    auto crop_pos = [&](size_t j, double& x, double& y) {
        x = (keypoints[2 * j] - offset_x) / scale;
        y = (keypoints[2 * j + 1] - offset_y) / scale;
        // A NaN position fails these comparisons and counts as outside the crop.
        return x >= 0 && x < size && y >= 0 && y < size;
    };
    for (int32_t j : m.kept) {
        // The network may deliver fewer points than the mapping knows; those beyond k are skipped.
        if (static_cast<size_t>(j) >= k) continue;
        const double c = confidences[static_cast<size_t>(j)];
        if (!(c > 0.3)) continue;
        double x, y;
        if (!crop_pos(static_cast<size_t>(j), x, y)) continue;
        // Confidence counts up and spread counts down: 0.8 with a spread of 2 gives 0.4, or 1.6
        // for an iris point. The lower limit guards against a spread of 0.
        double w = c / std::max(0.001, m.spread[static_cast<size_t>(j)]);
        if (is_iris(m, j)) w *= 4.0;
        rows.vertex_ids.push_back(m.vertex[static_cast<size_t>(j)]);
        rows.crop_xy.push_back(x);
        rows.crop_xy.push_back(y);
        rows.weights.push_back(w);
    }
    for (const EarSet& s : m.sets) {
        if (s.body && !include_body_sets) continue;
        if (s.members.empty()) continue;
        double sx = 0, sy = 0, sc = 0;
        int32_t n = 0;
        for (int32_t j : s.members) {
            // Member indices come straight from the archive, so both ends are checked before they
            // are used.
            if (j < 0 || static_cast<size_t>(j) >= k) continue;
            const double c = confidences[static_cast<size_t>(j)];
            if (!(c > 0.3)) continue;
            double x = (keypoints[2 * static_cast<size_t>(j)] - offset_x) / scale;
            double y = (keypoints[2 * static_cast<size_t>(j) + 1] - offset_y) / scale;
            // Members outside the crop still enter the mean; only the averaged position has to lie
            // inside.
            sx += x;
            sy += y;
            sc += c;
            ++n;
        }
        // Sets of 20 or more members need six confident ones, so that a few strays do not stand
        // for a large set. Smaller sets need one.
        const int32_t need = s.members.size() < 20 ? 1 : 6;
        if (n < need || n == 0) continue;
        const double x = sx / n, y = sy / n;
        if (!(x >= 0 && x < size && y >= 0 && y < size)) continue;
        rows.vertex_ids.push_back(s.vertex);
        rows.crop_xy.push_back(x);
        rows.crop_xy.push_back(y);
        rows.weights.push_back((sc / n) / std::max(0.001, s.spread));
    }
    if (rows.weights.empty()) return false;
    double mean = 0;
    for (double w : rows.weights) mean += w;
    mean /= rows.weights.size();
    // Weights too small to divide by, or a NaN among them, give no rows at all.
    if (!(mean >= 1e-9)) {
        rows.clear();
        return false;
    }
    for (double& w : rows.weights) w /= mean;
    return true;
}

// Maps crop positions linearly into crop_box, given as x0, y0, x1, y1 in plate pixels. With a box
// from x = 100 to 300 and size 400, fx is 0.5 and crop x 40 lands at 120. The outputs are cleared
// before the rows are read, so they must not be the same vectors as the inputs.
void lm_rows_to_plate(std::vector<int32_t>& vertex_ids, std::vector<double>& targets,
                      std::vector<double>& weights, const std::vector<int32_t>& row_ids,
                      const std::vector<double>& row_xy, const std::vector<double>& row_w,
                      const double crop_box[4], int32_t size) {
    vertex_ids.clear();
    targets.clear();
    weights.clear();
    // Uses only complete rows when the three inputs differ in length.
    const size_t n = std::min({row_ids.size(), row_xy.size() / 2, row_w.size()});
    if (n == 0 || size < 1 || !crop_box) return;
    const double fx = (crop_box[2] - crop_box[0]) / size, fy = (crop_box[3] - crop_box[1]) / size;
    for (size_t i = 0; i < n; ++i) {
        vertex_ids.push_back(row_ids[i]);
        targets.push_back(crop_box[0] + fx * row_xy[2 * i]);
        targets.push_back(crop_box[1] + fy * row_xy[2 * i + 1]);
        weights.push_back(row_w[i]);
    }
}

void sapiens_lm_to_plate(std::vector<int32_t>& vertex_ids, std::vector<double>& targets,
                         std::vector<double>& weights, const SapiensLMRows& rows,
                         const double crop_box[4], int32_t size) {
    lm_rows_to_plate(vertex_ids, targets, weights, rows.vertex_ids, rows.crop_xy, rows.weights,
                     crop_box, size);
}

// Adds rows to targets that already exist; with no earlier weights there is nothing to take a
// share of, and the outputs stay as they are.
void sapiens_lm_append_plate(std::vector<int32_t>& vertex_ids, std::vector<double>& targets,
                             std::vector<double>& weights, const SapiensLMRows& rows,
                             const double crop_box[4], int32_t size, double share) {
    if (size < 1 || !(share > 0) || rows.size() == 0 || weights.empty() || !crop_box) return;
    double e = 0;
    for (double w : weights) e += w;
    if (!(e > 0)) return;
    double r = 0;
    for (double w : rows.weights) r += w;
    // Scales the new weights so that they make up share of the combined sum. With share 0.25, e =
    // 30 and r = 5 the factor is 2, so the new rows add 10 to reach 40. The limits prevent a
    // division by zero at a share of 1 or a zero sum.
    const double factor = share / std::max(1.0 - share, 1e-9) * e / std::max(r, 1e-9);
    std::vector<int32_t> ids;
    std::vector<double> t, w;
    // Goes through temporary vectors because lm_rows_to_plate clears its outputs and would wipe
    // the existing targets.
    lm_rows_to_plate(ids, t, w, rows.vertex_ids, rows.crop_xy, rows.weights, crop_box, size);
    for (size_t i = 0; i < ids.size(); ++i) {
        vertex_ids.push_back(ids[i]);
        targets.push_back(t[2 * i]);
        targets.push_back(t[2 * i + 1]);
        weights.push_back(w[i] * factor);
    }
}

}  // namespace kx2
