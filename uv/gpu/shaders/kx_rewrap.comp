#version 450
// UV atlas onto the plate: one invocation per (triangle, row), run as a
// depth pass, an owner pass and then a colour pass. Where triangles tie at
// the nearest depth the one with the lowest index owns the pixel, so the
// result never depends on the order in which work groups run.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba32f) uniform image2D canvasImage;

struct Vertex { float x; float y; float z; float nx; float ny; float nz; };
struct Triangle { uint v0; uint v1; uint v2; uint padding; };
struct TriUV { float u0; float v0; float u1; float v1; float u2; float v2; float pad0; float pad1; };

layout(std430, set = 0, binding = 1) readonly buffer VertexBuffer { Vertex verts[]; };
layout(std430, set = 0, binding = 2) readonly buffer TriangleBuffer { Triangle tris[]; };
layout(std140, set = 0, binding = 3) uniform UniformBuffer {
    int screenWidth;
    int screenHeight;
    int atlasWidth;
    int atlasHeight;
    int numTriangles;
};
layout(std430, set = 0, binding = 4) buffer DepthBuffer { uint depthsAsUint[]; };
layout(std430, set = 0, binding = 5) readonly buffer TriangleUVBuffer { TriUV triUVs[]; };
layout(set = 0, binding = 6, rgba32f) uniform readonly image2D atlasImage;
layout(std430, set = 0, binding = 7) buffer CoverageBuffer { uint coverageBits[]; };
layout(std430, set = 0, binding = 8) buffer WrittenBuffer { uint writtenFlags[]; };
layout(std430, set = 0, binding = 9) buffer OwnerBuffer { uint owners[]; };

layout(push_constant) uniform PushConstants {
    int passMode;     // 0 depth, 1 colour, 2 owner
    int replaceMode;  // 1 replace, 0 composite
};

vec3 bary(vec2 p, vec2 a, vec2 b, vec2 c, float invArea) {
    float w0 = ((b.x - p.x) * (c.y - p.y) - (c.x - p.x) * (b.y - p.y)) * invArea;
    float w1 = ((c.x - p.x) * (a.y - p.y) - (a.x - p.x) * (c.y - p.y)) * invArea;
    return vec3(w0, w1, 1.0 - w0 - w1);
}

// Keys that order like the floats: the smallest depth gives the smallest key.
uint depthKey(float z) {
    uint u = floatBitsToUint(z);
    return (u & 0x80000000u) != 0u ? ~u : (u | 0x80000000u);
}

vec4 sampleAtlasBilinear(vec2 pos, ivec2 m) {
    vec2 t = pos - vec2(0.5);
    vec2 f = floor(t);
    vec2 a = t - f;
    ivec2 c0 = ivec2(clamp(f, vec2(0.0), vec2(m)));
    ivec2 c1 = ivec2(clamp(f + vec2(1.0), vec2(0.0), vec2(m)));
    vec4 top = mix(imageLoad(atlasImage, ivec2(c0.x, c0.y)), imageLoad(atlasImage, ivec2(c1.x, c0.y)), a.x);
    vec4 bottom = mix(imageLoad(atlasImage, ivec2(c0.x, c1.y)), imageLoad(atlasImage, ivec2(c1.x, c1.y)), a.x);
    return mix(top, bottom, a.y);
}

// Alpha-aware read: taps without content (alpha at most 0.01) get no weight.
bool sampleAtlasBilinearSmart(vec2 pos, ivec2 m, out vec4 outc) {
    vec2 t = pos - vec2(0.5);
    vec2 f = floor(t);
    vec2 a = t - f;
    ivec2 c0 = ivec2(clamp(f, vec2(0.0), vec2(m)));
    ivec2 c1 = ivec2(clamp(f + vec2(1.0), vec2(0.0), vec2(m)));
    vec4 p00 = imageLoad(atlasImage, ivec2(c0.x, c0.y));
    vec4 p10 = imageLoad(atlasImage, ivec2(c1.x, c0.y));
    vec4 p01 = imageLoad(atlasImage, ivec2(c0.x, c1.y));
    vec4 p11 = imageLoad(atlasImage, ivec2(c1.x, c1.y));
    bool h00 = p00.x > 0.01, h10 = p10.x > 0.01, h01 = p01.x > 0.01, h11 = p11.x > 0.01;
    outc = vec4(0.0);
    if (!(h00 || h10 || h01 || h11)) return false;
    float w00 = h00 ? (1.0 - a.x) * (1.0 - a.y) : 0.0;
    float w10 = h10 ? a.x * (1.0 - a.y) : 0.0;
    float w01 = h01 ? (1.0 - a.x) * a.y : 0.0;
    float w11 = h11 ? a.x * a.y : 0.0;
    float sum = w00 + w10 + w01 + w11;
    // Content only under taps of weight 0: nothing to normalise, count it as empty.
    if (!(sum > 0.0)) return false;
    outc = (w00 * p00 + w10 * p10 + w01 * p01 + w11 * p11) / sum;
    return true;
}

void main() {
    uint triIdx = gl_GlobalInvocationID.x;
    int rowOffset = int(gl_GlobalInvocationID.y);
    if (int(triIdx) >= numTriangles) return;
    Triangle tri = tris[triIdx];
    uint nv = uint(verts.length());
    if (tri.v0 >= nv || tri.v1 >= nv || tri.v2 >= nv) return;
    Vertex a = verts[tri.v0];
    Vertex b = verts[tri.v1];
    Vertex c = verts[tri.v2];
    TriUV uv = triUVs[triIdx];
    vec2 v0p = vec2(a.x, a.y), v1p = vec2(b.x, b.y), v2p = vec2(c.x, c.y);
    float area = (v1p.x - v0p.x) * (v2p.y - v0p.y) - (v2p.x - v0p.x) * (v1p.y - v0p.y);
    if (!(abs(area) >= 1e-6)) return;
    float invArea = 1.0 / area;
    vec2 mn = min(v0p, min(v1p, v2p));
    vec2 mx = max(v0p, max(v1p, v2p));
    float fx0 = max(0.0, floor(mn.x));
    float fx1 = min(float(screenWidth - 1), ceil(mx.x));
    float fy0 = max(0.0, floor(mn.y));
    float fy1 = min(float(screenHeight - 1), ceil(mx.y));
    if (!(fx1 >= fx0) || !(fy1 >= fy0)) return;
    if (fx1 - fx0 > 2000.0 || fy1 - fy0 > 2000.0) return;
    int minX = int(fx0), maxX = int(fx1), minY = int(fy0), maxY = int(fy1);
    int py = minY + rowOffset;
    if (py > maxY) return;
    ivec2 am = ivec2(atlasWidth - 1, atlasHeight - 1);
    vec2 amf = vec2(float(atlasWidth - 1), float(atlasHeight - 1));
    for (int px = minX; px <= maxX; ++px) {
        vec2 pf = vec2(float(px), float(py));
        bool interior = true;
        for (int k = 0; k < 4 && interior; ++k) {
            vec2 corner = pf + vec2(float(k & 1), float(k >> 1));
            vec3 w = bary(corner, v0p, v1p, v2p, invArea);
            if (w.x < 0.0 || w.y < 0.0 || w.z < 0.0) interior = false;
        }
        int grid = interior ? 1 : 4;
        float stepSize = interior ? 1.0 : 0.25;
        float minDepth = 1e30;
        uint hitBits = 0u;
        vec4 colorAccum = vec4(0.0);
        int geoSamples = 0;
        int colorSamples = 0;
        for (int sj = 0; sj < grid; ++sj) {
            for (int si = 0; si < grid; ++si) {
                vec2 sp = pf + vec2((float(si) + 0.5) * stepSize, (float(sj) + 0.5) * stepSize);
                vec3 sw = bary(sp, v0p, v1p, v2p, invArea);
                if (sw.x < 0.0 || sw.y < 0.0 || sw.z < 0.0) continue;
                hitBits |= 1u << uint(4 * sj + si);
                float sz = sw.x * a.z + sw.y * b.z + sw.z * c.z;
                minDepth = min(minDepth, sz);
                geoSamples += 1;
                if (passMode != 0) {
                    float u = sw.x * uv.u0 + sw.y * uv.u1 + sw.z * uv.u2;
                    float v = sw.x * uv.v0 + sw.y * uv.v1 + sw.z * uv.v2;
                    vec2 tap = vec2(u * amf.x, (1.0 - v) * amf.y);
                    if (replaceMode != 0) {
                        colorAccum += sampleAtlasBilinear(tap, am);
                        colorSamples += 1;
                    } else {
                        vec4 sc;
                        if (sampleAtlasBilinearSmart(tap, am, sc)) {
                            colorAccum += sc;
                            colorSamples += 1;
                        }
                    }
                }
            }
        }
        if (geoSamples == 0) continue;
        uint outIdx = uint(py) * uint(screenWidth) + uint(px);
        uint depthBits = depthKey(minDepth);
        if (passMode == 0) {
            atomicMin(depthsAsUint[outIdx], depthBits);
            atomicOr(coverageBits[outIdx], interior ? 0xFFFFu : hitBits);
            continue;
        }
        if (colorSamples == 0) continue;
        if (depthBits != depthsAsUint[outIdx]) continue;
        if (passMode == 2) {
            atomicMin(owners[outIdx], triIdx);
            continue;
        }
        if (owners[outIdx] != triIdx) continue;
        vec4 src = colorAccum / float(colorSamples);
        vec4 result;
        if (replaceMode != 0) {
            result = src;
        } else {
            vec4 dst = imageLoad(canvasImage, ivec2(px, py));
            result = src + dst * (1.0 - src.x);
        }
        imageStore(canvasImage, ivec2(px, py), result);
        writtenFlags[outIdx] = 1u;
    }
}
