/*
 * Turns a zone index and the model's named groups into one weight per head-model vertex, which the
 * beauty pass then rasterises into masks. The builders find rows by name through group_row and
 * mostly merge them by taking the larger weight at each vertex, so overlapping groups never add
 * up. build_zone_weights is the main entry: it picks one source for the zone, then applies the
 * additions for eyes and face. The tables are indexed by zone number, so their order must match
 * the BeautyZone enum.
 */
#include "beauty/beauty_zones.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "model/vez_model.h"

namespace kx2 {

// Row position is the zone index. The first number must equal the count of names listed before it,
// since only that many slots are read and the rest are null.
const BeautyZoneDef kZoneDefs[kBeautyZoneCount] = {
    {"Face", "face", {"hockey_mask"}, 1, 1},
    {"Eyes", "eyes", {"eye_sockets", "eye_exteriors"}, 2, 0},
    {"Nasolabial", "nasolabial", {}, 0, 0},
    {"Cheeks", "cheeks", {}, 0, 0},
    {"Jawline", "jawline", {}, 0, 0},
    {"Neck", "neck", {"skin_exterior"}, 1, 0},
    {"Forehead", "forehead", {"forehead_region"}, 1, 0},
    {"Chin", "chin", {"chin_region"}, 1, 0},
    {"T-Zone", "tzone", {"forehead_region", "nose_region"}, 2, 0},
    {"Upper Lip", "upperlip", {"upper_lip_region"}, 1, 0},
    {"Lips", "lips", {}, 0, 0},
    {"Custom 1", "custom1", {}, 0, 0},
    {"Custom 2", "custom2", {}, 0, 0},
    {"Custom 3", "custom3", {}, 0, 0},
};

const char* const kPaintedGroup[kBeautyZoneCount] = {
    "painted_face",  "painted_eyes",      "painted_nasolabial", "painted_cheeks",
    "painted_jawline", "painted_neck",    nullptr,              "painted_chin",
    "painted_tzone", "painted_upper_lip", nullptr,              "painted_custom1",
    "painted_custom2", "painted_custom3",
};

const char* const kOralCavityGroups[4] = {"upper_teeth_and_gums", "lower_teeth_and_gums", "tongue",
                                          "mouth_sock"};

const BeautyZoneDef& beauty_zone_def(int zone) {
    static const BeautyZoneDef kNone = {"", "", {}, 0, 0};
    // The unsigned cast folds both bounds into one test: -1 becomes a huge value and fails just as
    // 14 does.
    if (static_cast<unsigned>(zone) >= static_cast<unsigned>(kBeautyZoneCount)) return kNone;
    return kZoneDefs[zone];
}

// For these zones the pass hands the retouch a null exclusion mask; Nasolabial still has the lips
// taken off afterwards as its post mask.
bool beauty_zone_skips_exclusion(int zone) {
    return zone == kZoneNasolabial || zone == kZoneJawline || zone == kZoneNeck || zone == kZoneChin ||
           zone == kZoneLips;
}

namespace {

using Weights = std::vector<float>;

// The group's row of weights, or null when the model has no complete row of
// that exact name (first match wins).
const float* group_row(const VezModel& model, const char* name) {
    if (name == nullptr) return nullptr;
    const int g = model.group_index(name);
    if (g < 0) return nullptr;
    const size_t begin = static_cast<size_t>(g) * kBeautyVertexCount;
    // Guards against a weight array shorter than the name list: group 2 starts at 35642 and needs
    // 53463 floats to be present.
    if (model.group_weights.size() < begin + kBeautyVertexCount) return nullptr;
    return model.group_weights.data() + begin;
}

void max_with(Weights& w, const float* row) {
    // A null row leaves the weights untouched, which lets callers merge optional groups without
    // checking for them first.
    if (row == nullptr) return;
    for (int v = 0; v < kBeautyVertexCount; ++v) w[v] = std::max(w[v], row[v]);
}

void max_with(Weights& w, const VezModel& model, const char* name) { max_with(w, group_row(model, name)); }

Weights zeros() { return Weights(kBeautyVertexCount, 0.f); }

double smoothstep(double e0, double e1, double x) {
    const double width = e1 - e0;
    double c = (x - e0) / width;
    c = std::min(1.0, std::max(0.0, c));
    return c * c * (3.0 - 2.0 * c);
}

// Reaches the face weights up over the forehead, bounded by a curve over
// the brow and by the forehead's own half width.
void forehead_extension(Weights& w, const VezModel& model) {
    const float* skin = group_row(model, "skin_exterior");
    const float* forehead = group_row(model, "forehead_region");
    if (skin == nullptr || forehead == nullptr) return;
    if (model.template_verts.rows() != kBeautyVertexCount) return;
    // Largest distance from the x = 0 plane among vertices weighted over 0.5. If there are none it
    // stays 0, which makes `side` 0 everywhere, so nothing is added.
    double half = 0.0;
    for (int v = 0; v < kBeautyVertexCount; ++v)
        if (forehead[v] > 0.5f) half = std::max(half, std::fabs(model.template_verts(v, 0)));
    for (int v = 0; v < kBeautyVertexCount; ++v) {
        const double s = skin[v];
        if (!(s > 0.0)) continue;
        const double x = model.template_verts(v, 0);
        const double y = model.template_verts(v, 1);
        const double z = model.template_verts(v, 2);
        // The upper limit drops away from the middle: 0.39 at x = 0, 0.37 at x = 0.05. There `top`
        // fades from 1 to 0 between y = 0.36 and 0.37.
        const double curve = 0.39 - 8.0 * x * x;
        const double front = smoothstep(0.0, 0.02, z);
        const double above = smoothstep(0.33, 0.345, y);
        const double top = 1.0 - smoothstep(curve - 0.01, curve, y);
        const double side = 1.0 - smoothstep(half - 0.012, half, std::fabs(x));
        const float value = static_cast<float>(s * front * above * top * side);
        // Taking the larger value means the extension can only raise the face weights, never lower
        // them.
        w[v] = std::max(w[v], value);
    }
}

}  // namespace

std::vector<float> build_group_weights(const VezModel& model, const char* name) {
    Weights w = zeros();
    if (const float* row = group_row(model, name)) std::copy(row, row + kBeautyVertexCount, w.begin());
    return w;
}

std::vector<float> build_lips_native_weights(const VezModel& model) {
    Weights w = zeros();
    max_with(w, model, "upper_lip");
    max_with(w, model, "lower_lip");
    return w;
}

std::vector<float> build_mouth_side_native_weights(const VezModel& model, bool left) {
    const float* side = group_row(model, left ? "left" : "right");
    // Without the side group the result is zeros rather than the whole lips, so one side's mask
    // never covers both.
    if (side == nullptr) return zeros();
    Weights w = build_lips_native_weights(model);
    for (int v = 0; v < kBeautyVertexCount; ++v) w[v] *= side[v];
    return w;
}

std::vector<float> build_face_exclusion_weights(const VezModel& model) {
    static const char* const kGroups[] = {"excl_eyes_margin", "left_brow_region", "right_brow_region",
                                          "excl_nostrils"};
    // Starts from the lips, so the face's post mask removes them along with the eye margin, brows
    // and nostrils.
    Weights w = build_lips_native_weights(model);
    for (const char* g : kGroups) max_with(w, model, g);
    return w;
}

std::vector<float> build_exclusion_weights(const VezModel& model) {
    Weights w = zeros();
    max_with(w, model, "eye_sockets");
    max_with(w, model, "mouth_sock");
    return w;
}

std::vector<float> build_oral_cavity_weights(const VezModel& model) {
    Weights w = zeros();
    for (const char* g : kOralCavityGroups) max_with(w, model, g);
    return w;
}

std::vector<float> build_zone_weights(const VezModel& model, int zone, bool add_sides,
                                      const std::vector<float>* custom) {
    Weights w = zeros();
    if (zone < 0 || zone >= kBeautyZoneCount) return w;
    // Size alone decides here, since the pass always supplies a pointer. Custom weights also
    // bypass the eye sides and forehead extension below, while an array of any other length is
    // ignored.
    if (custom != nullptr && custom->size() == static_cast<size_t>(kBeautyVertexCount)) return *custom;
    if (zone == kZoneLips) return build_lips_native_weights(model);

    const BeautyZoneDef& def = kZoneDefs[zone];
    const float* painted = zone == kZoneForehead ? nullptr : group_row(model, kPaintedGroup[zone]);
    // A painted row wins by being present, even if its weights are all zero.
    if (painted != nullptr) {
        std::copy(painted, painted + kBeautyVertexCount, w.begin());
    } else if (zone == kZoneNeck) {
        const float* skin = group_row(model, "skin_exterior");
        const float* mask = group_row(model, "hockey_mask");
        if (skin != nullptr && mask != nullptr) {
            // Skin minus mask leaves what the mask does not cover: 0.9 and 0.3 give 0.6, and a
            // negative difference becomes 0. Without a mask group the whole skin row is used.
            for (int v = 0; v < kBeautyVertexCount; ++v) w[v] = std::max(0.f, skin[v] - mask[v]);
        } else if (skin != nullptr) {
            std::copy(skin, skin + kBeautyVertexCount, w.begin());
        }
    } else {
        // The clamp keeps the loop inside the fixed groups array; a zone with no groups and no
        // painted row stays at zeros.
        const int count = std::min(std::max(0, static_cast<int>(def.group_count)), kBeautyZoneMaxGroups);
        for (int g = 0; g < count; ++g) max_with(w, model, def.groups[g]);
    }
    if (zone == kZoneEyes && add_sides) max_with(w, model, "painted_eye_sides");
    // Applies on top of either source, painted or region groups.
    if (zone == kZoneFace) {
        forehead_extension(w, model);
        max_with(w, model, "middle_brow_region");
    }
    return w;
}

}  // namespace kx2
