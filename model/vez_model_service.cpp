// The process-wide head model: loaded once on first success, with the vertex
// masks, weight fields and companion data derived from it.
#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "model/region_wire_cache.h"
#include "model/mesh_weights.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "model/vez_model_hooks.h"
#include "src/error_report.h"
#include "src/file_lookup.h"
#include "src/log.h"
#include "src/usage_events.h"

namespace kx2 {

VezLoadHooks vez_default_load_hooks() {
    VezLoadHooks h;
    h.find_file = [](const char* name) { return kx2_find_file(name); };
    h.plugin_dir = [] { return kx2_plugin_dir(); };
    h.log = [](int level, const std::string& text) {
        // The level is passed on by number, so the LogLevel enumerators have to follow the hook's
        // 0, 1, 2 order.
        hostweave::diag::write(static_cast<hostweave::LogLevel>(level), text);
    };
    h.trace_err = [](const std::string& text) { kx2_trace_err(text); };
    h.event = [](const char* event, const std::vector<std::pair<std::string, std::string>>& props) {
        hostweave::crash::capture_event(event, props);
    };
    return h;
}

namespace {
std::atomic<VezModelPrepare> g_vez_model_prepare{nullptr};
}  // namespace

void set_vez_model_prepare(VezModelPrepare fn) { g_vez_model_prepare.store(fn); }

VezLoadHooks& vez_load_hooks() {
    // Built on the first call, and the language makes that initialization thread-safe. Callers get
    // a reference to the one instance, so assigning a member replaces that service for later
    // loads.
    static VezLoadHooks hooks = vez_default_load_hooks();
    return hooks;
}

namespace {

std::atomic<VezCompanionLoader> g_companion_loader{nullptr};

}  // namespace

namespace {

std::atomic<const char*> g_plugin_file{".ofx.bundle"};
std::string g_vez_last_event;  // "found/ready" of the last usage event; under g_vez_model_mu

// The usage event goes out when the load state changes, not on every retry.
void send_load_event(const VezLoadHooks& hooks, bool found, bool ready) {
    // A missing file gives "0/0", a file that fails to load "1/0" and a success "1/1". Retries
    // that end the same way build the same string and stop at the comparison.
    const std::string state = std::string(found ? "1" : "0") + "/" + (ready ? "1" : "0");
    if (state == g_vez_last_event) return;
    g_vez_last_event = state;
    hooks.event("kadrix2_vez_load", {{"found", found ? "1" : "0"}, {"ready", ready ? "1" : "0"}});
}

}  // namespace

void set_vez_plugin_file(const char* file_kind) {
    // Only the pointer is stored, so the text must stay alive as long as messages may name it, as
    // a string literal does. Null or empty text leaves the current value in place.
    if (file_kind != nullptr && file_kind[0] != 0) g_plugin_file.store(file_kind);
}

const char* vez_plugin_file() { return g_plugin_file.load(); }

void set_vez_companion_loader(VezCompanionLoader loader) {
    // Pairs with the acquire load in build_derived, so whatever the installing thread wrote before
    // this call is visible when the loader runs.
    g_companion_loader.store(loader, std::memory_order_release);
}

namespace {

constexpr int V = kVezVerts;
constexpr auto kRetryPeriod = std::chrono::seconds(2);

// Marks the members (weight above 0.5) of the first group of this name.
void mark_group(const VezModel& m, const char* name, std::vector<uint8_t>& mask) {
    // An unknown group leaves the mask as it is, and members are only ever set, so calls for
    // several groups on one mask add up to their union.
    const int g = m.group_index(name);
    if (g < 0) return;
    for (int v = 0; v < V; ++v)
        if (m.group_weight(g, v) > 0.5f) mask[static_cast<size_t>(v)] = 1;
}

std::vector<uint8_t> mask_of(const VezModel& m, std::initializer_list<const char*> groups) {
    std::vector<uint8_t> mask(V, 0);
    for (const char* g : groups) mark_group(m, g, mask);
    return mask;
}

// Copies row c of the identity basis into a flat V x 3 field, scaling each vertex by its feather
// value, or by 1 when feather is null. Vertex 10, coordinate 1 reads column 31 and lands in
// out[31]. A basis of the wrong shape yields zeros at full length, so callers can still index
// every vertex.
std::vector<double> identity_component(const VezModel& m, int c, const std::vector<double>* feather) {
    std::vector<double> out(static_cast<size_t>(V) * 3, 0.0);
    if (m.id_basis.rows() != kVezIdentity || m.id_basis.cols() != kVezRows) return out;
    for (int v = 0; v < V; ++v)
        for (int k = 0; k < 3; ++k) {
            const double f = feather ? (*feather)[static_cast<size_t>(v)] : 1.0;
            out[static_cast<size_t>(v) * 3 + k] = m.id_basis(c, v * 3 + k) * f;
        }
    return out;
}

// Heights (template y) of a group's members: lowest and highest.
void group_heights(const VezModel& m, const char* name, double& lo, double& hi) {
    // These sentinels survive when the group is absent or has no members, leaving lo above hi.
    // Callers detect that by testing lo < 1e299 before using either height.
    lo = 1e300;
    hi = -1e300;
    const int g = m.group_index(name);
    if (g < 0) return;
    for (int v = 0; v < V; ++v)
        if (m.group_weight(g, v) > 0.5f) {
            lo = std::min(lo, m.template_verts(v, 1));
            hi = std::max(hi, m.template_verts(v, 1));
        }
}

// Needs a loaded g_vez_model and g_vez_model_mu held. The order matters: the neck step reads
// g_shelf and g_cranium, the jowl step reads the vertex normals, the chin step reuses the jowl
// distances, and the leak check reads the finished fields.
void build_derived(VezLoadHooks& hooks) {
    const VezModel& m = g_vez_model;

    // Vertex lists and masks.
    g_skin_verts.clear();
    if (int g = m.group_index("skin_exterior"); g >= 0)
        for (int v = 0; v < V; ++v)
            if (m.group_weight(g, v) > 0.5f) g_skin_verts.push_back(v);
    {
        // Going through a mask lists a vertex that belongs to several of these groups just once,
        // and the rising scan keeps the list ascending.
        std::vector<uint8_t> ri2 = mask_of(m, {"skin_exterior", "left_eye", "right_eye"});
        g_vk_ri2.clear();
        for (int v = 0; v < V; ++v)
            if (ri2[static_cast<size_t>(v)]) g_vk_ri2.push_back(v);
    }
    {
        // The rigid mask is the complement of this union, so a group the model lacks leaves its
        // vertices counted as rigid.
        std::vector<uint8_t> nonrigid =
            mask_of(m, {"upper_teeth_and_gums", "lower_teeth_and_gums", "tongue", "mouth_sock", "left_eye",
                        "right_eye", "chin_region", "lower_lip", "lower_lip_region", "upper_lip",
                        "upper_lip_region", "left_cheek_region", "right_cheek_region", "left_parotid_region",
                        "right_parotid_region"});
        g_rigid_tight.assign(V, 0);
        for (int v = 0; v < V; ++v) g_rigid_tight[static_cast<size_t>(v)] = nonrigid[static_cast<size_t>(v)] ? 0 : 1;
    }
    g_shelf.assign(V, 0);
    g_cranium.assign(V, 0);
    {
        const int hg = m.group_index("hockey_mask");
        const int sg = m.group_index("skin_exterior");
        if (hg >= 0 && sg >= 0) {
            double h = 1e300;
            for (int v = 0; v < V; ++v)
                if (m.group_weight(hg, v) > 0.5f) h = std::min(h, m.template_verts(v, 1));
            // Without any hockey_mask member h is still 1e300, which would put all skin on the
            // shelf; this test leaves both masks zero instead.
            if (h < 1e299) {
                for (int v = 0; v < V; ++v) {
                    if (!(m.group_weight(sg, v) > 0.5f)) continue;
                    // Since h is the lowest mask height, no mask member can lie below it. With h =
                    // -0.05, skin at y = -0.06 is shelf, skin at exactly -0.05 outside the mask is
                    // cranium, and mask members are neither.
                    if (m.template_verts(v, 1) < h) g_shelf[static_cast<size_t>(v)] = 1;
                    else if (m.group_weight(hg, v) <= 0.5f) g_cranium[static_cast<size_t>(v)] = 1;
                }
            }
        }
    }

    build_region_wire_cache(m, g_region_wire);

    // Template vertex normals.
    g_vez_vnrm.assign(static_cast<size_t>(V) * 3, 0.0);
    {
        std::vector<int> contributions(V, 0);
        const Eigen::MatrixXi& T = m.triangles;
        // The optional triangle table is 0 x 0 when absent. The normals then stay zero at full
        // length.
        if (T.cols() >= 3) {
            for (Eigen::Index f = 0; f < T.rows(); ++f) {
                const int a = T(f, 0), b = T(f, 1), c = T(f, 2);
                const Eigen::Vector3d pa = m.template_verts.row(a), pb = m.template_verts.row(b),
                                      pc = m.template_verts.row(c);
                const Eigen::Vector3d n = (pb - pa).cross(pc - pa);
                const double len = n.norm();
                // Skips triangles with almost no area, whose direction is meaningless; the negated
                // form would reject NaN as well.
                if (!(len >= 1e-12)) continue;
                for (int v : {a, b, c}) {
                    // Dividing by the length first gives each face the same say in the vertex
                    // normal, whatever its area.
                    for (int k = 0; k < 3; ++k) g_vez_vnrm[static_cast<size_t>(v) * 3 + k] += n(k) / len;
                    ++contributions[static_cast<size_t>(v)];
                }
            }
        }
        for (int v = 0; v < V; ++v) {
            double* r = &g_vez_vnrm[static_cast<size_t>(v) * 3];
            const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            // Opposed faces can cancel to a zero sum, which is left at zero rather than divided
            // by.
            if (contributions[static_cast<size_t>(v)] > 0 && len > 0.0)
                for (int k = 0; k < 3; ++k) r[k] /= len;
        }
    }

    const MeshEdgeGraph graph = build_mesh_edge_graph(m.triangles, V);
    const MeshPoints tpl = m.template_verts;

    // Neck.
    std::vector<uint8_t> neck_protect = mask_of(m, {"hockey_mask"});
    for (int v = 0; v < V; ++v)
        if (g_cranium[static_cast<size_t>(v)]) neck_protect[static_cast<size_t>(v)] = 1;
    // The shelf and the protected set come from the masks above. The result scales identity
    // components 1 and 0 below, while the three headshape fields take their components unscaled.
    const std::vector<double> feather = neck_feather(tpl, g_shelf, neck_protect, graph, 8);
    g_neck_basis_001 = identity_component(m, 1, &feather);
    g_neck_basis_000 = identity_component(m, 0, &feather);
    g_headshape_basis_001 = identity_component(m, 1, nullptr);
    g_headshape_basis_002 = identity_component(m, 2, nullptr);
    g_headshape_basis_007 = identity_component(m, 7, nullptr);

    // Jowl.
    const std::vector<double> geo = geodesic_distance(tpl, m.triangles, mask_of(m, {"chin_region"}));
    const std::vector<uint8_t> jowl_protect =
        mask_of(m, {"eyes", "eye_sockets", "left_orbital_region", "right_orbital_region", "nose_region",
                    "upper_lip", "lower_lip", "upper_lip_region", "lower_lip_region", "mouth_sock",
                    "upper_teeth_and_gums", "lower_teeth_and_gums", "tongue"});
    g_jowl_weight = jowl_region_weight(geo, jowl_protect, graph, 0.12, 10);
    {
        MeshPoints nrm(V, 3);
        for (int v = 0; v < V; ++v)
            for (int k = 0; k < 3; ++k) nrm(v, k) = g_vez_vnrm[static_cast<size_t>(v) * 3 + k];
        // Smoothing works on a copy, so g_vez_vnrm keeps the unsmoothed normals.
        const MeshPoints push = smooth_vector_field(nrm, graph, 15);
        g_jowl_push_dir.assign(static_cast<size_t>(V) * 3, 0.0);
        for (int v = 0; v < V; ++v)
            for (int k = 0; k < 3; ++k) g_jowl_push_dir[static_cast<size_t>(v) * 3 + k] = push(v, k);
    }

    // Chin drop.
    const std::vector<uint8_t> chin_protect =
        mask_of(m, {"eyes", "eye_sockets", "left_orbital_region", "right_orbital_region", "nose_region",
                    "upper_lip", "lower_lip", "upper_lip_region", "mouth_sock", "upper_teeth_and_gums",
                    "lower_teeth_and_gums", "tongue"});
    // Unlike jowl_protect, the chin set leaves out lower_lip_region, so vertices found only in
    // that group may take a chin drop weight.
    double chin_lo, chin_hi, lip_lo, lip_hi;
    group_heights(m, "chin_region", chin_lo, chin_hi);
    group_heights(m, "lower_lip", lip_lo, lip_hi);
    // Both groups need members, otherwise a 1e300 sentinel would enter the weight as a height. The
    // third height passed lies 0.045 below the lowest chin vertex: chin_lo = -0.10 gives -0.145.
    if (chin_lo < 1e299 && lip_lo < 1e299)
        g_chin_drop_weight =
            chin_drop_region_weight(geo, tpl, chin_hi, lip_lo, chin_lo - 0.045, chin_protect, graph, 0.12, 4);
    else
        g_chin_drop_weight.assign(V, 0.0);
    g_chin_drop_dir.assign(static_cast<size_t>(V) * 3, 0.0);
    for (int v = 0; v < V; ++v) g_chin_drop_dir[static_cast<size_t>(v) * 3 + 1] = -1.0;
    // A plain bool, which lock-free readers may trust only after seeing g_vez_model_ready, stored
    // later with release order.
    g_model_adjust_ready = true;

    // Leak check: the adjustment fields must be exactly zero where they are
    // protected.
    double neck_shape = 0.0, neck_size = 0.0, jowl = 0.0, chin_drop = 0.0;
    for (int v = 0; v < V; ++v) {
        const size_t i = static_cast<size_t>(v);
        if (neck_protect[i]) {
            const double* a = &g_neck_basis_001[i * 3];
            const double* b = &g_neck_basis_000[i * 3];
            neck_shape = std::max(neck_shape, std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]));
            neck_size = std::max(neck_size, std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]));
        }
        if (jowl_protect[i]) jowl = std::max(jowl, std::fabs(g_jowl_weight[i]));
        if (chin_protect[i]) chin_drop = std::max(chin_drop, std::fabs(g_chin_drop_weight[i]));
    }
    char leak[220];
    std::snprintf(leak, sizeof(leak),
                  "Kadrix 2: Model Adjustments masks ready -- max leak onto face/cranium: neck_shape=%.3e "
                  "neck_size=%.3e, onto mouth/nose/eyes: jowl=%.3e chin_drop=%.3e (want 0.0 for all)",
                  neck_shape, neck_size, jowl, chin_drop);
    // The comparison with zero is exact on purpose: even a leak of 1e-12 goes to the error trace.
    // Loading carries on either way.
    if (neck_shape == 0.0 && neck_size == 0.0 && jowl == 0.0 && chin_drop == 0.0) hooks.log(0, leak);
    else hooks.trace_err(leak);

    // Companion data.
    if (VezCompanionLoader loader = g_companion_loader.load(std::memory_order_acquire)) loader(m, hooks);

    int shelf_count = 0;
    for (uint8_t b : g_shelf) shelf_count += b ? 1 : 0;
    char line[160];
    std::snprintf(line, sizeof(line), "Kadrix 2: VEZ loaded  skin=%d  ri2_vk=%d  shelf=%d",
                  static_cast<int>(g_skin_verts.size()), static_cast<int>(g_vk_ri2.size()), shelf_count);
    hooks.log(0, line);
}

}  // namespace

// Returning does not mean success: after a failure, or inside the retry period, the ready flag is
// still false. Once it is set, calls cost one atomic load and take no lock.
void ensure_vez_model_loaded() {
    if (g_vez_model_ready.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_vez_model_mu);
    // Another thread may have finished the load while this one waited for the mutex; loading again
    // would overwrite data that readers already use without a lock.
    if (g_vez_model_ready.load(std::memory_order_acquire)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < g_vez_retry_at) return;

    VezLoadHooks& hooks = vez_load_hooks();
    const std::string path = hooks.find_file("vez_head.npz");
    std::string why;
    // An empty path skips the load. A failed load can leave the model partly filled, which is
    // harmless to readers that test the ready flag, and the next load clears it first.
    const bool ok = !path.empty() && g_vez_model.load(path, &why);
    if (!ok) {
        // The period counts from the start of the attempt, as now was read before loading. An
        // attempt begun at 10.0 s blocks calls until 12.0 s, and one that itself took 3 s allows
        // the next call to retry at once.
        g_vez_retry_at = now + kRetryPeriod;
        char msg[512];
        if (!path.empty()) {
            // The loader's reason rides along so a broken file says what is wrong with it.
            std::snprintf(msg, sizeof(msg), "Kadrix 2: vez_head.npz failed to load: %s (%s)", path.c_str(),
                          why.c_str());
        } else {
            std::snprintf(msg, sizeof(msg),
                          "Kadrix 2: vez_head.npz not found (plugin_dir=%s) -- looking again every 2s; put the "
                          "file in ONNX_models/ next to the %s or set KX2_ONNX_MODELS",
                          hooks.plugin_dir().c_str(), vez_plugin_file());
        }
        // Reports a failure once, then stays quiet until the text changes, for instance when a
        // missing file turns up but is broken.
        if (g_vez_last_fail != msg) {
            g_vez_last_fail = msg;
            hooks.trace_err(g_vez_last_fail);
        }
        send_load_event(hooks, !path.empty(), false);
        return;
    }
    build_derived(hooks);
    // Runs after the derived data is built, so masks and fields reflect the model as loaded and do
    // not follow changes made here. The mutex is still held, as for the companion loader.
    if (const VezModelPrepare prepare = g_vez_model_prepare.load()) prepare(g_vez_model);
    send_load_event(hooks, true, true);
    // Must stay the last step: the release store publishes all the writes above to threads whose
    // acquire load sees true, and those threads read without the mutex.
    g_vez_model_ready.store(true, std::memory_order_release);
}

// Clears the retry time and both remembered messages too, so the next call loads at once and
// reports afresh. The hooks, companion loader, prepare function and plug-in file name stay as
// installed.
void vez_model_reset_for_tests() {
    std::lock_guard<std::mutex> lock(g_vez_model_mu);
    g_vez_model_ready.store(false);
    g_vez_model.clear_load_state();
    g_vez_retry_at = std::chrono::steady_clock::time_point{};
    g_vez_last_fail.clear();
    g_vez_last_event.clear();
    g_skin_verts.clear();
    g_vk_ri2.clear();
    g_rigid_tight.clear();
    g_shelf.clear();
    g_cranium.clear();
    g_region_wire = RegionWireCache{};
    for (std::vector<double>* f : {&g_vez_vnrm, &g_neck_basis_001, &g_neck_basis_000, &g_headshape_basis_001,
                                   &g_headshape_basis_002, &g_headshape_basis_007, &g_jowl_weight,
                                   &g_jowl_push_dir, &g_chin_drop_weight, &g_chin_drop_dir})
        f->clear();
    g_model_adjust_ready = false;
    g_sapiens_lm_ok = false;
    g_pin_lm_ok = false;
}

}  // namespace kx2
