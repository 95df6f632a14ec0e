#pragma once
// Small meshes and images for the UV kernel tests.
#include <cstdint>
#include <vector>

namespace uvtest {

struct Mesh {
    std::vector<int> tris;      // 3 a triangle
    std::vector<float> uvs;     // 6 a triangle
    std::vector<float> xy;      // 2 a vertex, plate pixels
    std::vector<float> xyz;     // 3 a vertex, camera space
    std::vector<uint8_t> flags; // 1 a vertex
    int verts() const { return static_cast<int>(xy.size() / 2); }
    int count() const { return static_cast<int>(tris.size() / 3); }
    const bool* flag_ptr() const { return reinterpret_cast<const bool*>(flags.data()); }
    void add_vertex(float x, float y, float z = 1.0f) {
        xy.push_back(x);
        xy.push_back(y);
        xyz.push_back(x);
        xyz.push_back(y);
        xyz.push_back(z);
        flags.push_back(1);
    }
    void add_tri(int a, int b, int c, float u0, float v0, float u1, float v1, float u2, float v2) {
        tris.insert(tris.end(), {a, b, c});
        uvs.insert(uvs.end(), {u0, v0, u1, v1, u2, v2});
    }
};

// A (n x n)-cell grid: plate rectangle [px0, px1] x [py0, py1], UV square
// [u0, u1] x [v0, v1] (v up, so plate row py0 maps to v1), depth z.
inline Mesh grid(int n, float px0, float py0, float px1, float py1, float u0 = 0.0f,
                 float v0 = 0.0f, float u1 = 1.0f, float v1 = 1.0f, float z = 1.0f) {
    Mesh m;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            m.add_vertex(px0 + (px1 - px0) * i / n, py0 + (py1 - py0) * j / n, z);
    auto U = [&](int i) { return u0 + (u1 - u0) * i / n; };
    auto V = [&](int j) { return v1 - (v1 - v0) * j / n; };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            m.add_tri(a, b, d, U(i), V(j), U(i + 1), V(j), U(i + 1), V(j + 1));
            m.add_tri(a, d, c, U(i), V(j), U(i + 1), V(j + 1), U(i), V(j + 1));
        }
    return m;
}

// Gives the mesh a tilted depth so that no two triangles tie at a pixel.
inline void tilt(Mesh& m) {
    for (int v = 0; v < m.verts(); ++v)
        m.xyz[3 * v + 2] = 1.0f + 0.001f * m.xy[2 * v] + 0.0023f * m.xy[2 * v + 1];
}

// Packed image (alpha, red, green, blue) whose channels are affine in x, y
// at pixel centres: bilinear reads inside it are exact.
inline std::vector<float> affine_image(int w, int h, float alpha = 1.0f) {
    std::vector<float> img(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &img[(static_cast<size_t>(y) * w + x) * 4];
            const float cx = x + 0.5f, cy = y + 0.5f;
            p[0] = alpha;
            p[1] = 0.1f + 0.01f * cx;
            p[2] = 0.2f + 0.005f * cy;
            p[3] = 0.3f + 0.002f * cx + 0.003f * cy;
        }
    return img;
}

inline void affine_value(float x, float y, float alpha, float* out) {
    out[0] = alpha;
    out[1] = 0.1f + 0.01f * x;
    out[2] = 0.2f + 0.005f * y;
    out[3] = 0.3f + 0.002f * x + 0.003f * y;
}

}  // namespace uvtest
