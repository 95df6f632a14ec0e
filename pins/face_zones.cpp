/*
 * Divides the head's vertices into draggable zones and links each zone to a hint and to the
 * controls it moves. zones() paints a zone id on every vertex from the vertex groups and the neck
 * field, with later layers replacing earlier ones. build_handles picks grab vertices out of that
 * map, and zone_handles caches them for drawing. On a drag, zone_controls hands the solver the
 * slider indices to vary.
 */
#include "pins/face_zones.h"

#include <cmath>
#include <mutex>
#include <string>

#include "pins/face_controls.h"
#include "pins/face_groups.h"

namespace kx2 {
namespace face {
namespace {

void mark(const VezModel& model, std::vector<uint8_t>& z, std::initializer_list<const char*> groups,
          uint8_t id) {
    for (const char* g : groups) {
        const std::vector<uint8_t> m = group_mask(model, g);
        for (size_t i = 0; i < m.size() && i < z.size(); ++i)
            if (m[i]) z[i] = id;
    }
}

// The candidate nearest to the candidates' centroid, first in vertex order
// among equals; -1 for no candidates.
int nearest_to_centroid(const VezModel& model, const std::vector<int>& cand) {
    // Also keeps the division by the candidate count below away from zero.
    if (cand.empty()) return -1;
    const auto& T = model.template_verts;
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (int v : cand) c += T.row(v).transpose();
    c /= static_cast<double>(cand.size());
    int best = -1;
    double bd = 0.0;
    for (int v : cand) {
        const double d = (T.row(v).transpose() - c).squaredNorm();
        if (best < 0 || d < bd) {
            best = v;
            bd = d;
        }
    }
    return best;
}

// The order of the add calls is the order of the list: head, eye regions, eyeballs, jaw, then
// mouth corner, cheek, ear and neck for each side, 14 entries at most. A zone without candidates
// is left out, and the tongue gets no handle.
void build_handles(const VezModel& model, std::vector<ZoneHandle>& out) {
    out.clear();
    const auto& T = model.template_verts;
    const int n = static_cast<int>(T.rows());
    const std::vector<uint8_t> skin = group_mask(model, "skin_exterior");
    const std::vector<uint8_t> mask = group_mask(model, "hockey_mask");
    const std::vector<uint8_t> chin = group_mask(model, "chin_region");
    const std::vector<uint8_t> z = zones(model);
    auto add = [&out](int v, int zone) {
        if (v >= 0) out.push_back(ZoneHandle{v, zone});
    };

    // Head: the highest skin vertex on the midline, on the face's side.
    double mean_z = 0.0, mask_z = 0.0;
    int mask_n = 0;
    for (int i = 0; i < n; ++i) {
        mean_z += T(i, 2);
        if (mask[i]) {
            mask_z += T(i, 2);
            ++mask_n;
        }
    }
    if (n > 0) mean_z /= n;
    // The facing direction is measured: a mask whose mean Z lies below the whole head's mean puts
    // the face towards negative Z. Without mask vertices the face is taken to look towards
    // positive Z.
    const bool front_neg = mask_n > 0 && mask_z / mask_n < mean_z;
    {
        int best = -1;
        for (int i = 0; i < n; ++i) {
            // Only vertices within 0.01 of X = 0 count as midline; the negated test also drops a
            // NaN coordinate.
            if (z[i] != kZoneHead || !skin[i] || !(std::fabs(T(i, 0)) < 0.01)) continue;
            if (front_neg ? !(T(i, 2) < mean_z) : !(T(i, 2) > mean_z)) continue;
            if (best < 0 || T(i, 1) > T(best, 1)) best = i;
        }
        add(best, kZoneHead);
    }

    // Eye regions: the upper lid just above the eye when there is one.
    for (int side = 0; side < 2; ++side) {
        const int region = side == 0 ? kZoneEyeRegionL : kZoneEyeRegionR;
        const int eye = side == 0 ? kZoneEyeL : kZoneEyeR;
        // With no eyeball vertices this stays hugely negative, the lid band below matches nothing,
        // and the whole region's skin supplies the handle.
        double top = -1e300;
        for (int i = 0; i < n; ++i)
            if (z[i] == eye) top = std::max(top, T(i, 1));
        std::vector<int> lid, all;
        for (int i = 0; i < n; ++i) {
            if (z[i] != region || !skin[i]) continue;
            all.push_back(i);
            // With the eyeball's top at 0.030, a vertex at 0.035 counts as lid and one at 0.045
            // does not.
            if (top < T(i, 1) && T(i, 1) < top + 0.012) lid.push_back(i);
        }
        add(nearest_to_centroid(model, lid.empty() ? all : lid), region);
    }

    for (int eye : {kZoneEyeL, kZoneEyeR}) {
        std::vector<int> c;
        for (int i = 0; i < n; ++i)
            if (z[i] == eye) c.push_back(i);
        add(nearest_to_centroid(model, c), eye);
    }

    {
        std::vector<int> c, fallback;
        for (int i = 0; i < n; ++i) {
            if (z[i] != kZoneJaw || !skin[i]) continue;
            fallback.push_back(i);
            // Chin vertices are preferred; the rest of the jaw skin serves only when the jaw zone
            // holds no chin skin.
            if (chin[i]) c.push_back(i);
        }
        add(nearest_to_centroid(model, c.empty() ? fallback : c), kZoneJaw);
    }

    const NeckField& neck = neck_field(model);
    for (int side = 0; side < 2; ++side) {
        // X of exactly 0 belongs to side 0 alone, so no vertex is a candidate on both sides.
        auto on_side = [&](int i) { return side == 0 ? T(i, 0) <= 0.0 : T(i, 0) > 0.0; };
        for (int zone : {kZoneMouthCorner, kZoneCheek, kZoneEar}) {
            std::vector<int> c;
            for (int i = 0; i < n; ++i)
                if (z[i] == zone && skin[i] && on_side(i)) c.push_back(i);
            add(nearest_to_centroid(model, c), zone);
        }
        int best = -1;
        for (int i = 0; i < n; ++i) {
            if (z[i] != kZoneNeck || !on_side(i)) continue;
            // Stricter than the 0.5 that makes a vertex part of the zone: the handle takes over
            // nine tenths of the push, so it visibly answers the drag. The outermost such vertex
            // wins.
            if (!(i < neck.weight.size() && neck.weight(i) > 0.9)) continue;
            if (best < 0 || std::fabs(T(i, 0)) > std::fabs(T(best, 0))) best = i;
        }
        add(best, kZoneNeck);
    }
}

}  // namespace

// The order of the layers decides overlaps. A vertex with neck weight 0.6 that is also in
// chin_region first becomes kZoneNeck and then kZoneJaw. Moving a mark call changes which zone
// wins.
std::vector<uint8_t> zones(const VezModel& model) {
    const auto& T = model.template_verts;
    const int n = static_cast<int>(T.rows());
    std::vector<uint8_t> z(static_cast<size_t>(n), kZoneHead);

    // Without this group there is no lower edge to compare with: K would stay at 1e300 and the
    // whole head would fall into kZoneNone.
    if (model.group_index("hockey_mask") >= 0) {
        const std::vector<uint8_t> mask = group_mask(model, "hockey_mask");
        double K = 1e300;
        for (int i = 0; i < n; ++i)
            if (mask[i]) K = std::min(K, T(i, 1));
        for (int i = 0; i < n; ++i)
            if (T(i, 1) < K) z[i] = kZoneNone;
    }
    // Runs after the cut at K so that neck vertices below the face get back a zone that can be
    // dragged.
    const NeckField& neck = neck_field(model);
    for (int i = 0; i < n && i < neck.weight.size(); ++i)
        if (neck.weight(i) > 0.5) z[i] = kZoneNeck;

    mark(model, z, {"upper_lip", "lower_lip", "mouth_sock", "upper_lip_region", "lower_lip_region", "chin_region"},
         kZoneJaw);
    mark(model, z, {"tongue", "gums", "teeth"}, kZoneTongue);
    mark(model, z, {"left_brow_region", "left_orbital_region", "left_infraorbital_region"}, kZoneEyeRegionL);
    mark(model, z, {"right_brow_region", "right_orbital_region", "right_infraorbital_region"}, kZoneEyeRegionR);
    mark(model, z, {"left_eye"}, kZoneEyeL);
    mark(model, z, {"right_eye"}, kZoneEyeR);
    mark(model, z, {"ears"}, kZoneEar);
    mark(model, z, {"left_cheek_region", "right_cheek_region", "left_zygomatic_region", "right_zygomatic_region"},
         kZoneCheek);

    // Mouth corners: the outer part of the lips, whatever zone it had.
    std::vector<uint8_t> lips(static_cast<size_t>(n), 0);
    for (const char* g : {"upper_lip", "lower_lip", "upper_lip_region", "lower_lip_region"}) {
        const std::vector<uint8_t> m = group_mask(model, g);
        for (int i = 0; i < n; ++i) lips[i] |= m[i];
    }
    double m = 0.0;
    bool any_lip = false;
    for (int i = 0; i < n; ++i)
        if (lips[i]) {
            m = std::max(m, std::fabs(T(i, 0)));
            any_lip = true;
        }
    // The cut is relative to the widest lip vertex: with m = 0.025, lip vertices at 0.015 or more
    // from X = 0, on either side, become corners.
    if (any_lip)
        for (int i = 0; i < n; ++i)
            if (lips[i] && std::fabs(T(i, 0)) >= 0.6 * m) z[i] = kZoneMouthCorner;
    return z;
}

const std::vector<ZoneHandle>& zone_handles(const VezModel& model) {
    static std::mutex mu;
    static std::vector<ZoneHandle> handles;
    static const VezModel* owner = nullptr;
    // Building calls neck_field, which takes its own mutex while this one is held. Nothing in the
    // neck code may call zone_handles, or the two would deadlock.
    std::lock_guard<std::mutex> lock(mu);
    if (owner != &model) {
        build_handles(model, handles);
        owner = &model;
    }
    return handles;
}

const char* zone_label(int zone) {
    switch (zone) {
        case kZoneHead: return "Head: drag to turn / nod";
        case kZoneEyeRegionL:
        case kZoneEyeRegionR: return "Eye: drag up/down to open/close, sideways to glance";
        case kZoneEyeL:
        case kZoneEyeR: return "Gaze: drag to aim the eyes";
        case kZoneJaw: return "Jaw: drag down to open the mouth";
        case kZoneTongue: return "Tongue: drag down to stick it out";
        case kZoneMouthCorner: return "Mouth corner: pull out to smile, in to pucker";
        case kZoneEar: return "Ear: drag in / out (Head Shape 8)";
        case kZoneCheek: return "Cheek: drag out to widen the face (Head Shape 7)";
        case kZoneNeck: return "Neck: drag the side of the neck out to thicken it";
        default: return "";
    }
}

ZoneControls zone_controls(int zone) {
    ZoneControls c;
    // A negative b means a single control; index[1] is then -1 and must not be used as a
    // subscript, so readers go by count.
    auto set = [&c](int a, int b) {
        c.index[0] = a;
        c.index[1] = b;
        c.count = b < 0 ? 1 : 2;
    };
    switch (zone) {
        case kZoneHead: set(kHeadYaw, kHeadPitch); break;
        case kZoneEyeRegionL: set(kEyeL, kGazeYaw); break;
        case kZoneEyeRegionR: set(kEyeR, kGazeYaw); break;
        case kZoneEyeL:
        case kZoneEyeR: set(kGazeYaw, kGazePitch); break;
        case kZoneJaw: set(kJawOpen, -1); break;
        case kZoneTongue: set(kTongue, -1); break;
        case kZoneMouthCorner: set(kSmile, -1); break;
        // Index 17 is kShape1 + 7, the slider Head Shape 8; the cheek's 16 is Head Shape 7. Both
        // numbers must move along if kInfo is reordered, as must the hints in zone_label.
        case kZoneEar: set(17, -1); break;
        case kZoneCheek: set(16, -1); break;
        case kZoneNeck: set(kNeckThick, -1); break;
        default: break;
    }
    return c;
}

}  // namespace face
}  // namespace kx2
