// The render-time fold cache: the embedded `zerirora_cache` bytes, once the
// `zerirora_state` record vouches for them, become one shared renderer per
// fold and build parameters, kept in a short least-recently-used list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zerirora/at_fold.h"
#include "zerirora/at_fold_cache.h"
#include "zerirora/at_fold_renderer.h"
#include "zerirora/at_subdiv.h"

namespace kx2 {

struct AtRenderer {
    std::shared_ptr<const at::Subdiv> subdiv;  // empty for the base mesh
    at::FoldRenderer renderer;
    at::FoldCache cache;  // kept for the track overlays
};

constexpr size_t kAtRendererCacheSize = 4;

// The base mesh a renderer is built on: positions (3 floats a vertex) and
// triangles, plus the per-corner UVs (6 floats a triangle) a subdivision needs.
struct AtBaseMesh {
    const float* pos = nullptr;
    int verts = 0;
    const int32_t* tris = nullptr;
    int tri_count = 0;
    const float* corner_uvs = nullptr;
};

// "embedded:%08x:%u|%.4f|%d" of the hash, byte count, falloff and feather rings.
std::string at_renderer_key(const at::ZeriroraStateArb& state, const at::FoldParams& params);

// Renderer of the embedded fold on the head model's template mesh; empty when
// the model is not loaded, the state does not vouch for the bytes, or no
// renderer can be built.
std::shared_ptr<AtRenderer> get_at_renderer(const at::FoldParams& params, const at::ZeriroraStateArb& state,
                                            const uint8_t* bytes, size_t size);

// The same on a given base mesh.
std::shared_ptr<AtRenderer> get_at_renderer_on(const AtBaseMesh& mesh, const at::FoldParams& params,
                                               const at::ZeriroraStateArb& state, const uint8_t* bytes, size_t size);

// Drops every cached renderer; the writers of the embedded fold call it.
void clear_at_renderers();

}  // namespace kx2
