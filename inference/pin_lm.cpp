/*
 * Turns the output of a pin network into weighted 2-D targets for head-model vertices. A
 * process-wide mapping is filled from an npz archive by the loader, and the lookups and the row
 * builder read it; until a load succeeds they report nothing and make no rows. The row builder
 * converts normalised positions to crop pixels and derives each weight from the predicted sigma,
 * the pin's own weight and, if switched on by the environment, its visibility. A last step maps
 * the rows from the crop to the plate.
 */
#include "inference/pin_lm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "inference/mapping_npy.h"
#include "inference/sapiens_lm.h"
#include "model/vez_model.h"

namespace kx2 {

namespace {

// vertex, name_weight and is_jaw68 run in parallel, one entry per pin, and the loader enforces
// equal lengths. The ear and body arrays are optional; kind_ready tells whether the sets derived
// from them can be used.
struct Mapping {
    std::vector<int32_t> vertex;
    std::vector<float> name_weight;
    std::vector<int32_t> is_jaw68;
    std::vector<int32_t> is_ear;
    std::vector<int32_t> is_body;
    std::vector<int32_t> ear_side;
    std::unordered_set<int32_t> ear_verts;
    std::unordered_set<int32_t> body_verts;
    std::unordered_map<int32_t, int8_t> side;
    bool kind_ready = false;
    bool ready = false;
};

Mapping& mapping() {
    static Mapping m;
    return m;
}

void rebuild_kinds(Mapping& m) {
    m.ear_verts.clear();
    m.body_verts.clear();
    m.side.clear();
    m.kind_ready = false;
    const size_t p = m.vertex.size();
    // A length mismatch leaves kind_ready false, which turns off only the ear and body lookups;
    // the pins themselves remain usable.
    if (m.is_ear.size() != p || m.is_body.size() != p || m.ear_side.size() != p) return;
    for (size_t i = 0; i < p; ++i) {
        const int32_t v = m.vertex[i];
        if (m.is_ear[i] != 0) m.ear_verts.insert(v);
        if (m.is_body[i] != 0) m.body_verts.insert(v);
        // The low byte is read as a signed value, so both 255 and -1 are stored as -1. When
        // several pins share a vertex, the last non-zero side wins.
        if (m.ear_side[i] != 0) m.side[v] = static_cast<int8_t>(static_cast<uint8_t>(m.ear_side[i] & 0xFF));
    }
    m.kind_ready = true;
}

}  // namespace

namespace pin_lm_detail {

// 0 means that visibility is ignored. Unset, non-numeric, negative and non-finite settings all end
// there, since atof gives 0 for text it cannot read.
double parse_vis_pow(const char* text) {
    if (!text) return 0.0;
    const double v = std::atof(text);
    return std::isfinite(v) && v > 0.0 ? v : 0.0;
}

// The result stays within 1e-4..1, so raising it to a power never gives 0. \"0.5\" is kept, \"3\"
// and \"inf\" become 1, and \"abc\" or \"nan\" become 1e-4.
double parse_vis_floor(const char* text) {
    if (!text) return 1e-4;
    const double v = std::atof(text);
    if (!std::isfinite(v)) return v > 0 ? 1.0 : 1e-4;
    return std::clamp(v, 1e-4, 1.0);
}

double vis_pow() {
    static const double v = parse_vis_pow(std::getenv("KX2_PIN_VIS_POW"));
    return v;
}

double vis_floor() {
    static const double v = parse_vis_floor(std::getenv("KX2_PIN_VIS_FLOOR"));
    return v;
}

}  // namespace pin_lm_detail

bool load_pin_lm_mapping(const std::string& path, std::string& error) {
    Mapping& m = mapping();
    Npz npz;
    const NpzStatus st = npz.open(path);
    if (st == NpzStatus::cannot_open) {
        error = "cannot open " + path;
        return false;
    }
    if (st == NpzStatus::empty) {
        error = "empty file: " + path;
        return false;
    }
    if (st != NpzStatus::ok || npz.entries().empty()) {
        error = "not a valid npz (zip) file: " + path;
        return false;
    }
    const mapping_npy::Member mv = mapping_npy::find(npz, "vertex", true);
    const mapping_npy::Member mw = mapping_npy::find(npz, "name_weight", true);
    const mapping_npy::Member mj = mapping_npy::find(npz, "is_jaw68", true);
    if (!mv.present || !mw.present || !mj.present) {
        error = "pin_vertex_map.npz missing vertex/name_weight/is_jaw68 - rerun "
                "tools/export_pin_vertex_map.py";
        return false;
    }
    // The new mapping is built aside and moved into place only after every check, so readers never
    // meet a half-filled one.
    Mapping next;
    next.vertex = mapping_npy::ints(mv);
    for (double d : mapping_npy::doubles(mw)) next.name_weight.push_back(static_cast<float>(d));
    next.is_jaw68 = mapping_npy::ints(mj);
    const size_t p = next.vertex.size();
    bool ok = p > 0 && next.name_weight.size() == p && next.is_jaw68.size() == p;
    if (!ok) {
        error = "pin_vertex_map.npz arrays malformed or size-mismatched";
    } else {
        for (size_t i = 0; i < p && ok; ++i) {
            if (!std::isfinite(next.name_weight[i])) {
                error = "pin_vertex_map.npz name_weight of pin " + std::to_string(i) + " is not finite";
                ok = false;
                break;
            }
            // The vertex ids are handed out unchecked later on, so their range is enforced here.
            if (next.vertex[i] < 0 || next.vertex[i] >= kVezVerts) {
                error = "pin_vertex_map.npz vertex " + std::to_string(next.vertex[i]) + " of pin " +
                        std::to_string(i) + " is not a head-model vertex";
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        m = Mapping();
        return false;
    }
    const mapping_npy::Member me = mapping_npy::find(npz, "is_ear", true);
    const mapping_npy::Member mb = mapping_npy::find(npz, "is_body", true);
    const mapping_npy::Member ms = mapping_npy::find(npz, "ear_side", true);
    if (me.present && mb.present && ms.present) {
        next.is_ear = mapping_npy::ints(me);
        next.is_body = mapping_npy::ints(mb);
        next.ear_side = mapping_npy::ints(ms);
    }
    rebuild_kinds(next);
    next.ready = true;
    m = std::move(next);
    return true;
}

bool pin_lm_ready() { return mapping().ready; }
int pin_lm_n_pins() { return mapping().ready ? static_cast<int>(mapping().vertex.size()) : 0; }
bool pin_lm_kind_flags_ready() { return mapping().ready && mapping().kind_ready; }

// The flags were given per pin but are looked up per vertex: one flagged pin is enough to mark a
// vertex shared by several.
bool pin_lm_vert_is_ear(int32_t vertex) {
    const Mapping& m = mapping();
    return m.ready && m.kind_ready && m.ear_verts.count(vertex) != 0;
}

bool pin_lm_vert_is_body(int32_t vertex) {
    const Mapping& m = mapping();
    return m.ready && m.kind_ready && m.body_verts.count(vertex) != 0;
}

int pin_lm_vert_ear_side(int32_t vertex) {
    const Mapping& m = mapping();
    if (!m.ready || !m.kind_ready) return 0;
    const auto it = m.side.find(vertex);
    return it == m.side.end() ? 0 : it->second;
}

void pin_lm_rows(const std::vector<float>& coords_in, const std::vector<float>& sigma_in,
                 int32_t size, bool skip_jaw_pins, PinLMRows& rows,
                 const std::vector<float>* visibility_in) {
    rows.clear();
    const Mapping& m = mapping();
    const size_t pins = m.vertex.size();
    if (size <= 0 || !m.ready || coords_in.size() < 2 * pins || sigma_in.size() < pins) return;
    const float* coords = coords_in.data();
    const float* log_sigma = sigma_in.data();
    // A visibility array that is too short is ignored, whereas short coordinates or sigmas end the
    // call without rows.
    const float* visibility =
        visibility_in && visibility_in->size() >= pins ? visibility_in->data() : nullptr;
    const double p = visibility ? pin_lm_detail::vis_pow() : 0.0;
    const double floor_v = pin_lm_detail::vis_floor();
    std::vector<double> w;
    for (size_t o = 0; o < m.vertex.size(); ++o) {
        if (skip_jaw_pins && m.is_jaw68[o] != 0) continue;
        // Maps -1..1 onto 0..size: with size 512, -0.5 becomes 128 and 0.25 becomes 320.
        const double x = size * 0.5 * (coords[2 * o] + 1.0);
        const double y = size * 0.5 * (coords[2 * o + 1] + 1.0);
        double s = log_sigma[o];
        // A NaN sigma is treated as the least certain one. The clamp keeps exp(-2s), which is 1 /
        // sigma squared, finite and above zero.
        s = std::isnan(s) ? 8.0 : std::clamp(s, -8.0, 8.0);
        double wt = std::exp(-2.0 * s) * m.name_weight[o];
        if (visibility && p > 0.0) {
            // The logit becomes a probability: 0 gives 0.5, which with a power of 2 scales the
            // weight by 0.25. The argument order of std::max matters here, since a NaN probability
            // then yields floor_v.
            const double v = 1.0 / (1.0 + std::exp(-static_cast<double>(visibility[o])));
            wt *= std::pow(std::max(floor_v, v), p);
        }
        // The power widens the gap between strong and weak pins: a weight of 4 becomes 8. The
        // lower limit comes first because a negative base would give NaN.
        wt = std::pow(std::max(wt, 1e-9), 1.5);
        rows.vertex_ids.push_back(m.vertex[o]);
        rows.crop_xy.push_back(x);
        rows.crop_xy.push_back(y);
        w.push_back(wt);
    }
    if (w.empty()) return;
    double mean = 0;
    for (double v : w) mean += v;
    mean /= static_cast<double>(w.size());
    // The mean covers only the pins kept above, so skipped jaw pins do not shift the scale:
    // weights 1 and 3 become 0.5 and 1.5.
    for (double v : w) rows.weights.push_back(static_cast<float>(v / std::max(1e-9, mean)));
}

void pin_lm_to_plate(std::vector<int32_t>& vertex_ids, std::vector<double>& targets,
                     std::vector<double>& weights, const PinLMRows& rows, const double crop_box[4],
                     int32_t size) {
    // Replaces the contents of the three output vectors rather than appending to them.
    lm_rows_to_plate(vertex_ids, targets, weights, rows.vertex_ids, rows.crop_xy, rows.weights,
                     crop_box, size);
}

}  // namespace kx2
