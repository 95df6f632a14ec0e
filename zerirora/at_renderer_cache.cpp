/*
 * Turns embedded fold bytes into renderers and shares them through a small list ordered from least
 * to most recently used. Both entry points first check the bytes against the state record, then
 * form a key and search or build under g_at_mtx. A build deserialises the fold, subdivides the
 * base mesh if the fold asks for it, and stores the result at the back. Callers hold shared
 * pointers, so eviction or clearing doesn't destroy a renderer still in use.
 */
#include "zerirora/at_renderer_cache.h"

#include <cstdio>
#include <vector>

#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "uv/kx2_uv_gpu.h"
#include "zerirora/zerirora_globals.h"

namespace kx2 {
namespace {

// The head model's template mesh as plain arrays; filled on first need once
// the model is ready, under g_at_mtx.
struct TemplateMesh {
    bool filled = false;
    std::vector<float> pos;
    std::vector<int32_t> tris;
    std::vector<float> corner_uvs;
};

// The caller must hold g_at_mtx. The arrays are copied from the model once and then reused; filled
// is set last, so an exception midway leaves the copy to be redone on the next call.
TemplateMesh& template_mesh_locked() {
    static TemplateMesh m;
    if (m.filled) return m;
    const VezModel& model = g_vez_model;
    const auto rows = model.template_verts.rows();
    m.pos.resize(static_cast<size_t>(rows) * 3);
    for (Eigen::Index v = 0; v < rows; ++v)
        for (int c = 0; c < 3; ++c) m.pos[static_cast<size_t>(v) * 3 + c] = static_cast<float>(model.template_verts(v, c));
    std::vector<int> tris;
    pack_vez_uv_mesh(model, tris, m.corner_uvs);
    m.tris.assign(tris.begin(), tris.end());
    m.filled = true;
    return m;
}

}  // namespace

std::string at_renderer_key(const at::ZeriroraStateArb& state, const at::FoldParams& p) {
    // Falloff counts to four decimals only: 0.12341 and 0.12344 both print as 0.1234 and share one
    // renderer.
    char buf[96];
    std::snprintf(buf, sizeof buf, "embedded:%08x:%u|%.4f|%d", state.hash, state.byte_count,
                  static_cast<double>(p.falloff), p.feather_rings);
    return buf;
}

void clear_at_renderers() {
    std::lock_guard<std::mutex> lock(g_at_mtx);
    g_at_cache.clear();
}

namespace {

std::shared_ptr<AtRenderer> lookup_or_build_locked(const AtBaseMesh& mesh, const at::FoldParams& p,
                                                   const std::string& key, const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < g_at_cache.size(); ++i) {
        if (g_at_cache[i].first != key) continue;
        if (i + 1 != g_at_cache.size()) {
            // Moved out before the erase, which shifts the later entries down. Putting it at the
            // back leaves the least recently used entry at the front.
            auto hit = std::move(g_at_cache[i]);
            g_at_cache.erase(g_at_cache.begin() + static_cast<std::ptrdiff_t>(i));
            g_at_cache.push_back(std::move(hit));
        }
        return g_at_cache.back().second;
    }
    at::FoldCache cache;
    if (!at::DeserializeFoldCache(cache, bytes, size)) return {};
    auto r = std::make_shared<AtRenderer>();
    const uint32_t L = cache.subdiv;
    if (L > 0 && mesh.pos && mesh.tris && mesh.corner_uvs) {
        // Taken while g_at_mtx is already held, so code needing both locks must keep that order.
        // Holding it through the build also stops two threads from making the same subdivision.
        std::lock_guard<std::mutex> sub_lock(g_subdiv_mtx);
        if (g_subdiv_ptr && g_subdiv_level == static_cast<int32_t>(L)) {
            r->subdiv = g_subdiv_ptr;
        } else {
            auto s = std::make_shared<at::Subdiv>();
            // The UVs are stored per corner and not shared, so the index list just counts up:
            // triangle 1 uses UVs 3, 4 and 5.
            std::vector<int32_t> uv_tris(3 * static_cast<size_t>(mesh.tri_count));
            for (size_t i = 0; i < uv_tris.size(); ++i) uv_tris[i] = static_cast<int32_t>(i);
            if (at::BuildSubdiv(*s, static_cast<int>(L), mesh.pos, mesh.verts, mesh.tris, mesh.tri_count,
                                uv_tris.data(), mesh.corner_uvs, 3 * mesh.tri_count)) {
                g_subdiv_ptr = s;
                g_subdiv_level = static_cast<int32_t>(L);
                r->subdiv = s;
            }
        }
    }
    // A fold made for a subdivided mesh is refused when the subdivision is missing; it doesn't
    // fall back to the coarse mesh. Failures aren't cached, so the next call tries again.
    if (L > 0 && !r->subdiv) return {};
    bool ok;
    if (r->subdiv) {
        const at::Subdiv& s = *r->subdiv;
        ok = r->renderer.Build(cache, s.pos.data(), s.verts, s.tris.data(), s.tri_count, p);
    } else {
        ok = r->renderer.Build(cache, mesh.pos, mesh.verts, mesh.tris, mesh.tri_count, p);
    }
    if (!ok) return {};
    // Moved only after Build has read it.
    r->cache = std::move(cache);
    g_at_cache.emplace_back(key, r);
    // One entry was added, so dropping one from the front restores the limit.
    if (g_at_cache.size() > kAtRendererCacheSize) g_at_cache.erase(g_at_cache.begin());
    return r;
}

}  // namespace

std::shared_ptr<AtRenderer> get_at_renderer_on(const AtBaseMesh& mesh, const at::FoldParams& p,
                                               const at::ZeriroraStateArb& state, const uint8_t* bytes, size_t size) {
    if (!at::ZeriroraStateMatches(state, bytes, size)) return {};
    const std::string key = at_renderer_key(state, p);
    std::lock_guard<std::mutex> lock(g_at_mtx);
    return lookup_or_build_locked(mesh, p, key, bytes, size);
}

std::shared_ptr<AtRenderer> get_at_renderer(const at::FoldParams& p, const at::ZeriroraStateArb& state,
                                            const uint8_t* bytes, size_t size) {
    if (!g_vez_model_ready.load(std::memory_order_acquire)) return {};
    if (!at::ZeriroraStateMatches(state, bytes, size)) return {};
    const std::string key = at_renderer_key(state, p);
    std::lock_guard<std::mutex> lock(g_at_mtx);
    TemplateMesh& m = template_mesh_locked();
    AtBaseMesh mesh;
    mesh.pos = m.pos.data();
    mesh.verts = static_cast<int>(m.pos.size() / 3);
    mesh.tris = m.tris.data();
    mesh.tri_count = static_cast<int>(m.tris.size() / 3);
    mesh.corner_uvs = m.corner_uvs.data();
    return lookup_or_build_locked(mesh, p, key, bytes, size);
}

}  // namespace kx2
