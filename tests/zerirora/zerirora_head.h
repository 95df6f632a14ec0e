// The full-size synthetic head as plain mesh arrays, loaded once per test
// executable.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model/vez_model.h"
#include "uv/kx2_uv_gpu.h"

namespace zerirora_test {

struct HeadMesh {
    std::string error;
    int verts = 0;
    int tri_count = 0;
    std::vector<int32_t> tris;     // 3 per triangle
    std::vector<int32_t> uv_tris;  // (3k, 3k+1, 3k+2)
    std::vector<float> uvs;        // 2 per triangle corner
    std::vector<float> pos;        // 3 per vertex, metres
};

// The static local is built on the first call and kept until the program ends, so callers may hold
// the reference. A failed load is kept as well: error stays set, tri_count stays 0, and later
// calls do not try again.
inline const HeadMesh& head_mesh() {
    static const std::unique_ptr<HeadMesh> h = [] {
        std::unique_ptr<HeadMesh> out(new HeadMesh);
        const char* dir = std::getenv("KX2_FIXTURE_DIR");
        kx2::VezModel model;
        if (!model.load(std::string(dir ? dir : "fixtures") + "/vez_head.npz", &out->error)) return out;
        std::vector<int> tris;
        kx2::pack_vez_uv_mesh(model, tris, out->uvs);
        out->tris.assign(tris.begin(), tris.end());
        out->tri_count = static_cast<int>(tris.size() / 3);
        // Every triangle corner has its own UV pair, so corner i simply reads pair i and no UV is
        // shared between triangles.
        for (int i = 0; i < 3 * out->tri_count; ++i) out->uv_tris.push_back(i);
        out->verts = static_cast<int>(model.template_verts.rows());
        for (int i = 0; i < out->verts; ++i)
            for (int c = 0; c < 3; ++c) out->pos.push_back(static_cast<float>(model.template_verts(i, c)));
        return out;
    }();
    return *h;
}

}  // namespace zerirora_test

// This declares H in the caller's scope, so use it once per scope and only in functions returning
// void, since ASSERT_GT returns on failure.
#define REQUIRE_HEAD_MESH()                                  \
    const zerirora_test::HeadMesh& H = zerirora_test::head_mesh(); \
    ASSERT_GT(H.tri_count, 0) << "synthetic head did not load: " << H.error
