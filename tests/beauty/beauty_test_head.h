// The synthetic head for the beauty tests: loaded once per executable,
// posed with a small turn and projected into a small frame, plus a light
// copy of its groups that tests may extend.
#pragma once

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "beauty/beauty_zones.h"
#include "model/vez_model.h"

namespace kx2test {

inline std::string beauty_fixture(const std::string& name) {
    const char* d = std::getenv("KX2_FIXTURE_DIR");
    return (d ? std::string(d) : std::string("fixtures")) + "/" + name;
}

struct ProjectedHead {
    int width = 0, height = 0;
    std::vector<float> v2, v3;  // frame pixels; camera space (z = depth)
    std::vector<int> tris;      // row-major triples
};

// The model as loaded; null (and the test skipped by the caller) when the
// fixture cannot be read.
inline const kx2::VezModel* head_model() {
    static std::unique_ptr<kx2::VezModel> model = [] {
        auto m = std::make_unique<kx2::VezModel>();
        std::string err;
        if (!m->load(beauty_fixture("vez_head.npz"), &err)) {
            ADD_FAILURE() << "vez_head.npz: " << err;
            return std::unique_ptr<kx2::VezModel>();
        }
        return m;
    }();
    return model.get();
}

// Template, groups and mesh only: what the weight builders read.
inline kx2::VezModel light_copy(const kx2::VezModel& m) {
    kx2::VezModel c;
    c.template_verts = m.template_verts;
    c.group_names = m.group_names;
    c.group_weights = m.group_weights;
    c.triangles = m.triangles;
    return c;
}

// A group the head does not carry (the optional painted ones).
inline void add_group(kx2::VezModel& m, const std::string& name, const std::vector<float>& w) {
    m.group_names.push_back(name);
    m.group_weights.insert(m.group_weights.end(), w.begin(), w.end());
}

// New weights for a group the head carries; false when it has no such group.
inline bool set_group(kx2::VezModel& m, const std::string& name, const std::vector<float>& w) {
    const int g = m.group_index(name);
    const size_t n = static_cast<size_t>(m.template_verts.rows());
    if (g < 0 || w.size() != n || m.group_weights.size() < (static_cast<size_t>(g) + 1) * n) return false;
    std::copy(w.begin(), w.end(), m.group_weights.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(g) * n));
    return true;
}

// Turned `yaw` radians about the vertical axis and seen from the front: the
// head's face (+z in the model) looks at the camera; y runs down the frame.
inline ProjectedHead project_head(const kx2::VezModel& m, int width, int height, double yaw = 0.15) {
    ProjectedHead p;
    p.width = width;
    p.height = height;
    const int nv = static_cast<int>(m.template_verts.rows());
    p.v2.resize(2 * nv);
    p.v3.resize(3 * nv);
    const double f = 0.85 * height / 0.3, cx = 0.5 * width, cy = 0.5 * height, dist = 1.0;
    const double c = std::cos(yaw), s = std::sin(yaw);
    for (int v = 0; v < nv; ++v) {
        const double X = m.template_verts(v, 0), Y = m.template_verts(v, 1), Z = m.template_verts(v, 2);
        const double xr = c * X + s * Z, zr = -s * X + c * Z;
        // Front faces of the mesh come out with negative signed area.
        const double xc = xr, yc = -(Y - 0.22), zc = dist - zr;
        p.v3[3 * v] = static_cast<float>(xc);
        p.v3[3 * v + 1] = static_cast<float>(yc);
        p.v3[3 * v + 2] = static_cast<float>(zc);
        p.v2[2 * v] = static_cast<float>(f * xc / zc + cx);
        p.v2[2 * v + 1] = static_cast<float>(f * yc / zc + cy);
    }
    const int nt = static_cast<int>(m.triangles.rows());
    p.tris.resize(3 * nt);
    for (int t = 0; t < nt; ++t)
        for (int k = 0; k < 3; ++k) p.tris[3 * t + k] = m.triangles(t, k);
    return p;
}

// The head projected into a frame of height `head_h`, placed at (left, top)
// in a larger frame of w x h.
inline ProjectedHead placed_head(const kx2::VezModel& m, int w, int h, int head_h, int left, int top) {
    ProjectedHead p = project_head(m, head_h * 4 / 3, head_h);
    p.width = w;
    p.height = h;
    for (size_t i = 0; i < p.v2.size(); i += 2) p.v2[i] += static_cast<float>(left), p.v2[i + 1] += static_cast<float>(top);
    return p;
}

// A skin-coloured frame with noise (alpha, red, green, blue).
inline std::vector<float> noisy_skin(int width, int height, float noise, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-noise, noise);
    std::vector<float> img(4 * static_cast<size_t>(width) * height);
    for (size_t i = 0; i < img.size() / 4; ++i) {
        img[4 * i] = 0.75f + 0.25f * static_cast<float>(i % 3) / 2.f;
        img[4 * i + 1] = 0.80f + u(rng);
        img[4 * i + 2] = 0.60f + u(rng);
        img[4 * i + 3] = 0.50f + u(rng);
    }
    return img;
}

}  // namespace kx2test
