#version 450
// Plate to UV atlas: one invocation per triangle, run as an owner pass and
// then a colour pass. Where footprints overlap the triangle with the highest
// index owns the texel, so the result never depends on the order in which
// work groups run.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba32f) uniform readonly image2D plateImage;
layout(set = 0, binding = 1, rgba32f) uniform writeonly image2D atlasImage;

struct Vertex { float x; float y; };
struct Triangle { uint v0; uint v1; uint v2; uint padding; };
struct TriUV { float u0; float v0; float u1; float v1; float u2; float v2; float pad0; float pad1; };

layout(std430, set = 0, binding = 2) readonly buffer VertexBuffer { Vertex verts[]; };
layout(std430, set = 0, binding = 3) readonly buffer TriangleBuffer { Triangle tris[]; };
layout(std140, set = 0, binding = 4) uniform UniformBuffer {
    int plateWidth;
    int plateHeight;
    int atlasWidth;
    int atlasHeight;
    int numTriangles;
};
layout(std430, set = 0, binding = 5) readonly buffer TriangleUVBuffer { TriUV triUVs[]; };
layout(std430, set = 0, binding = 6) buffer OwnerBuffer { uint owners[]; };

layout(push_constant) uniform PushConstants {
    int passMode;  // 0 owner, 1 colour
};

vec4 samplePlateBilinear(vec2 pos, ivec2 m) {
    vec2 t = pos - vec2(0.5);
    vec2 f = floor(t);
    vec2 a = t - f;
    ivec2 c0 = ivec2(clamp(f, vec2(0.0), vec2(m)));
    ivec2 c1 = ivec2(clamp(f + vec2(1.0), vec2(0.0), vec2(m)));
    vec4 top = mix(imageLoad(plateImage, ivec2(c0.x, c0.y)), imageLoad(plateImage, ivec2(c1.x, c0.y)), a.x);
    vec4 bottom = mix(imageLoad(plateImage, ivec2(c0.x, c1.y)), imageLoad(plateImage, ivec2(c1.x, c1.y)), a.x);
    return mix(top, bottom, a.y);
}

vec3 bary(vec2 p, vec2 a, vec2 b, vec2 c, float invArea) {
    float w0 = ((b.x - p.x) * (c.y - p.y) - (c.x - p.x) * (b.y - p.y)) * invArea;
    float w1 = ((c.x - p.x) * (a.y - p.y) - (a.x - p.x) * (c.y - p.y)) * invArea;
    return vec3(w0, w1, 1.0 - w0 - w1);
}

void main() {
    uint t = gl_GlobalInvocationID.x;
    if (int(t) >= numTriangles) return;
    Triangle tri = tris[t];
    uint nv = uint(verts.length());
    if (tri.v0 >= nv || tri.v1 >= nv || tri.v2 >= nv) return;
    vec2 p0 = vec2(verts[tri.v0].x, verts[tri.v0].y);
    vec2 p1 = vec2(verts[tri.v1].x, verts[tri.v1].y);
    vec2 p2 = vec2(verts[tri.v2].x, verts[tri.v2].y);
    TriUV uv = triUVs[t];
    vec2 am = vec2(float(atlasWidth - 1), float(atlasHeight - 1));
    vec2 a0 = vec2(uv.u0 * am.x, (1.0 - uv.v0) * am.y);
    vec2 a1 = vec2(uv.u1 * am.x, (1.0 - uv.v1) * am.y);
    vec2 a2 = vec2(uv.u2 * am.x, (1.0 - uv.v2) * am.y);
    float area = (a1.x - a0.x) * (a2.y - a0.y) - (a2.x - a0.x) * (a1.y - a0.y);
    if (!(abs(area) >= 1e-6)) return;
    float invArea = 1.0 / area;
    vec2 mn = min(a0, min(a1, a2));
    vec2 mx = max(a0, max(a1, a2));
    // Clamp in float first so that huge or non-finite corners cannot overflow the int conversion.
    float fx0 = max(0.0, floor(mn.x));
    float fx1 = min(float(atlasWidth - 1), ceil(mx.x));
    float fy0 = max(0.0, floor(mn.y));
    float fy1 = min(float(atlasHeight - 1), ceil(mx.y));
    if (!(fx1 >= fx0) || !(fy1 >= fy0)) return;
    if (fx1 - fx0 > 2000.0 || fy1 - fy0 > 2000.0) return;
    int x0 = int(fx0), x1 = int(fx1), y0 = int(fy0), y1 = int(fy1);
    ivec2 pm = ivec2(plateWidth - 1, plateHeight - 1);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            vec3 w = bary(vec2(float(x) + 0.5, float(y) + 0.5), a0, a1, a2, invArea);
            if (w.x < -1e-4 || w.y < -1e-4 || w.z < -1e-4) continue;
            uint idx = uint(y) * uint(atlasWidth) + uint(x);
            if (passMode == 0) {
                atomicMax(owners[idx], t + 1u);
                continue;
            }
            if (owners[idx] != t + 1u) continue;
            vec2 s = w.x * p0 + w.y * p1 + w.z * p2;
            imageStore(atlasImage, ivec2(x, y), samplePlateBilinear(s, pm));
        }
    }
}
