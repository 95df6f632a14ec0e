// Metal Shading Language of the beauty kernels. Every unit repeats the
// helpers it needs so each compiles on its own; fast math is off.
#include "beauty/beauty_gpu/kx2beauty_msl.h"

// The macros here expand to string literals that the compiler joins with the kernel text after
// them. The result is one array per kernel, whose size KX2_ENTRY can measure.
#define KX2_MSL_HEAD "#include <metal_stdlib>\nusing namespace metal;\n"

#define KX2_MSL_HSL \
    "static float3 rgb_to_hsl(float r, float g, float b) {\n" \
    "  float mx = max(r, max(g, b)); float mn = min(r, min(g, b)); float d = mx - mn;\n" \
    "  float l = (mx + mn) * 0.5f;\n" \
    "  if (d < 0.000001f) return float3(0.0f, 0.0f, l);\n" \
    "  float s = l > 0.5f ? d / (2.0f - mx - mn) : d / (mx + mn);\n" \
    "  float h;\n" \
    "  if (mx == r) { h = (g - b) / d; if (g < b) h += 6.0f; }\n" \
    "  else if (mx == g) { h = (b - r) / d + 2.0f; }\n" \
    "  else { h = (r - g) / d + 4.0f; }\n" \
    "  return float3(h / 6.0f, s, l);\n" \
    "}\n" \
    "static float hue_distance(float a, float b) {\n" \
    "  float d = a - b; if (d > 0.5f) d -= 1.0f; if (d < -0.5f) d += 1.0f; return d;\n" \
    "}\n" \
    "static float smooth01(float m) { return m * m * (3.0f - 2.0f * m); }\n"

// Gives one colour channel between the low level p and the high level q, from the hue offset by a
// third for red and minus a third for blue. The offset can leave 0..1 by less than one turn, so a
// single wrap each way is enough. At hue 0 red lands on q while green and blue land on p.
#define KX2_MSL_HSL_BACK \
    "static float hue_channel(float p, float q, float t) {\n" \
    "  if (t < 0.0f) t += 1.0f; if (t > 1.0f) t -= 1.0f;\n" \
    "  if (t < 1.0f / 6.0f) return p + (q - p) * 6.0f * t;\n" \
    "  if (t < 0.5f) return q;\n" \
    "  if (t < 2.0f / 3.0f) return p + (q - p) * (2.0f / 3.0f - t) * 6.0f;\n" \
    "  return p;\n" \
    "}\n"

// Maps floats to unsigned integers in the same order, because the depth pass works with integer
// atomics. Positive values get the top bit set and negative ones have all bits inverted: -2
// becomes 0x3FFFFFFF, -1 becomes 0x407FFFFF and 1 becomes 0xBF800000. depth_from_key undoes it. A
// pixel still holding 0xFFFFFFFF decodes to NaN, and a comparison with that is false.
#define KX2_MSL_DEPTH_KEY \
    "static uint depth_key(float f) { uint b = as_type<uint>(f); return (b & 0x80000000u) ? ~b : (b | 0x80000000u); }\n" \
    "static float depth_from_key(uint k) { uint b = (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k; return as_type<float>(b); }\n"

// tri_setup checks the indices before using them, then accepts one winding only: corners (0,0),
// (0,10), (10,0) give area -100 and pass, the reverse order gives +100 and is refused, as are
// slivers near zero. The box is clipped to the image while still in floats, so huge coordinates
// never reach the int conversion, and boxes over 2000 pixels on a side are refused. bary divides
// by the signed area, so inside weights are positive: (2,2) gives 0.6, 0.2 and 0.2.
#define KX2_MSL_TRI \
    "struct Tri { float x[3]; float y[3]; float z[3]; float area; int bx0; int bx1; int by0; int by1; };\n" \
    "static bool tri_setup(thread Tri& t, device const int* tri, uint f, int nv, device const float* p2,\n" \
    "                      device const float* p3, bool use_z, int w, int h) {\n" \
    "  int idx[3];\n" \
    "  for (int k = 0; k < 3; ++k) { idx[k] = tri[3 * f + k]; if (idx[k] < 0 || idx[k] >= nv) return false; }\n" \
    "  for (int k = 0; k < 3; ++k) {\n" \
    "    t.x[k] = p2[2 * idx[k]]; t.y[k] = p2[2 * idx[k] + 1]; t.z[k] = use_z ? p3[3 * idx[k] + 2] : 0.0f;\n" \
    "    if (!isfinite(t.x[k]) || !isfinite(t.y[k])) return false;\n" \
    "  }\n" \
    "  t.area = (t.x[1] - t.x[0]) * (t.y[2] - t.y[0]) - (t.y[1] - t.y[0]) * (t.x[2] - t.x[0]);\n" \
    "  if (!isfinite(t.area) || t.area > -0.000001f) return false;\n" \
    "  float lx = max(floor(min(t.x[0], min(t.x[1], t.x[2]))), 0.0f);\n" \
    "  float hx = min(ceil(max(t.x[0], max(t.x[1], t.x[2]))), float(w - 1));\n" \
    "  float ly = max(floor(min(t.y[0], min(t.y[1], t.y[2]))), 0.0f);\n" \
    "  float hy = min(ceil(max(t.y[0], max(t.y[1], t.y[2]))), float(h - 1));\n" \
    "  if (hx < lx || hy < ly || hx - lx > 2000.0f || hy - ly > 2000.0f) return false;\n" \
    "  t.bx0 = int(lx); t.bx1 = int(hx); t.by0 = int(ly); t.by1 = int(hy);\n" \
    "  return true;\n" \
    "}\n" \
    "static float3 bary(thread const Tri& t, float px, float py) {\n" \
    "  float a = ((t.x[1] - px) * (t.y[2] - py) - (t.y[1] - py) * (t.x[2] - px)) / t.area;\n" \
    "  float b = ((t.x[2] - px) * (t.y[0] - py) - (t.y[2] - py) * (t.x[0] - px)) / t.area;\n" \
    "  return float3(a, b, 1.0f - a - b);\n" \
    "}\n"

// Goes from sRGB through linear light and XYZ to Lab, then returns hue / 360, chroma / 128 and
// lightness / 105, which brings the three to similar scales for the limits in ShineMix. Input is
// clamped to 0..1 first, so pow does not see a negative base. White has Y = 1 and L = 100, which
// returns as about 0.952.
#define KX2_MSL_LCH \
    "static float lab_f(float t) { return t > 0.008856f ? pow(t, 1.0f / 3.0f) : 7.787f * t + 0.137931f; }\n" \
    "static float3 shine_lch(float3 c) {\n" \
    "  float3 lin;\n" \
    "  for (int k = 0; k < 3; ++k) { float v = clamp(c[k], 0.0f, 1.0f);\n" \
    "    lin[k] = v <= 0.04045f ? v / 12.92f : pow((v + 0.055f) / 1.055f, 2.4f); }\n" \
    "  float X = (0.412453f * lin.x + 0.357580f * lin.y + 0.180423f * lin.z) / 0.950456f;\n" \
    "  float Y = 0.212671f * lin.x + 0.715160f * lin.y + 0.072169f * lin.z;\n" \
    "  float Z = (0.019334f * lin.x + 0.119193f * lin.y + 0.950227f * lin.z) / 1.088754f;\n" \
    "  float a = 500.0f * (lab_f(X) - lab_f(Y)); float b = 200.0f * (lab_f(Y) - lab_f(Z));\n" \
    "  float hue = atan2(b, a) * 57.29577951f; if (hue < 0.0f) hue += 360.0f;\n" \
    "  float L = Y > 0.008856f ? 116.0f * lab_f(Y) - 16.0f : 903.3f * Y;\n" \
    "  return float3(hue / 360.0f, sqrt(a * a + b * b) / 128.0f, L / 105.0f);\n" \
    "}\n"

// For kernels that work on an image by column and row; their bodies rely on the parameter being
// called gid.
#define KX2_GID2 "uint2 gid [[thread_position_in_grid]]"
// For kernels over a flat run of pixels, rows, columns or triangles; their bodies rely on the name
// i.
#define KX2_GID1 "uint i [[thread_position_in_grid]]"

namespace hostweave {
namespace gpu_kernels {
namespace kx2beauty {
namespace {

// The fields of P are 4 bytes each and follow the slot numbers the processor body reads, here w,
// h, r. With w = 5, x = 4 and r = 1 the columns read are 3, 4, 4, and the sum is still divided by
// 3.
const char kBoxH[] = KX2_MSL_HEAD
    "struct P { int w; int h; int r; };\n"
    "kernel void BoxH(constant P& p [[buffer(0)]], device const float* src [[buffer(1)]],\n"
    "                 device float* dst [[buffer(2)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.w || int(gid.y) >= p.h) return;\n"
    "  int x = int(gid.x), y = int(gid.y); float s = 0.0f;\n"
    "  for (int k = -p.r; k <= p.r; ++k) s += src[y * p.w + clamp(x + k, 0, p.w - 1)];\n"
    "  dst[y * p.w + x] = s / float(2 * p.r + 1);\n"
    "}\n";

// Run after BoxH with the same radius, it completes a square mean: r = 2 costs 5 + 5 reads per
// pixel instead of 25. It needs the whole row pass finished first, since it reads rows written by
// other threads.
const char kBoxV[] = KX2_MSL_HEAD
    "struct P { int w; int h; int r; };\n"
    "kernel void BoxV(constant P& p [[buffer(0)]], device const float* src [[buffer(1)]],\n"
    "                 device float* dst [[buffer(2)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.w || int(gid.y) >= p.h) return;\n"
    "  int x = int(gid.x), y = int(gid.y); float s = 0.0f;\n"
    "  for (int k = -p.r; k <= p.r; ++k) s += src[clamp(y + k, 0, p.h - 1) * p.w + x];\n"
    "  dst[y * p.w + x] = s / float(2 * p.r + 1);\n"
    "}\n";

// The buffer indices equal the argument numbers of the processor body, with 0 for the parameters,
// so one set of bindings serves both back ends.
const char kCopy[] = KX2_MSL_HEAD
    "struct P { uint n; };\n"
    "kernel void Copy(constant P& p [[buffer(0)]], device const float* src [[buffer(1)]],\n"
    "                 device float* dst [[buffer(2)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  dst[i] = src[i];\n"
    "}\n";

// Clears or presets a float plane, for example the E plane to 0 before MaxMinColAdd starts adding
// to it.
const char kFill[] = KX2_MSL_HEAD
    "struct P { uint n; float v; };\n"
    "kernel void Fill(constant P& p [[buffer(0)]], device float* dst [[buffer(1)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  dst[i] = p.v;\n"
    "}\n";

// Three distances from the wanted colour, each in units of its falloff, and the largest one sets
// the key. With lmax = 0.7 and lt = 0.1, a lightness of 0.75 gives 0.5, so the key is 0.5 when hue
// and saturation are inside their ranges. ht, st and lt are divisors and must be positive.
const char kKeyer[] = KX2_MSL_HEAD KX2_MSL_HSL
    "struct P { uint n; float hc; float hs; float smin; float smax; float lmin; float lmax;\n"
    "           float ht; float st; float lt; };\n"
    "kernel void Keyer(constant P& p [[buffer(0)]], device const float* R [[buffer(1)]],\n"
    "                  device const float* G [[buffer(2)]], device const float* B [[buffer(3)]],\n"
    "                  device float* outm [[buffer(4)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  float3 c = rgb_to_hsl(R[i], G[i], B[i]);\n"
    "  float eh = max(0.0f, fabs(hue_distance(c.x, p.hc)) - p.hs) / p.ht;\n"
    "  float es = fabs(c.y - clamp(c.y, p.smin, p.smax)) / p.st;\n"
    "  float el = fabs(c.z - clamp(c.z, p.lmin, p.lmax)) / p.lt;\n"
    "  float d = clamp(max(eh, max(es, el)), 0.0f, 1.0f);\n"
    "  outm[i] = smooth01(1.0f - d);\n"
    "}\n";

// Reads and rewrites the key in place. Three quarters of the falloff distance away from the
// removed colour, d is 0.75, smooth01(0.25) is 0.15625 and the key keeps 0.84375 of its value.
const char kRemoveMul[] = KX2_MSL_HEAD KX2_MSL_HSL
    "struct P { uint n; float rh; float rs; float rl; float ht; float st; float lt; };\n"
    "kernel void RemoveMul(constant P& p [[buffer(0)]], device const float* R [[buffer(1)]],\n"
    "                      device const float* G [[buffer(2)]], device const float* B [[buffer(3)]],\n"
    "                      device float* keyer [[buffer(4)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  float3 c = rgb_to_hsl(R[i], G[i], B[i]);\n"
    "  float d = max(fabs(hue_distance(c.x, p.rh)) / p.ht, max(fabs(c.y - p.rs) / p.st, fabs(c.z - p.rl) / p.lt));\n"
    "  keyer[i] *= 1.0f - smooth01(1.0f - clamp(d, 0.0f, 1.0f));\n"
    "}\n";

// Needs the mask, key and exclusion planes finished beforehand. With has_excl at 0 the exclusion
// values are not read, but the argument still takes its place in the binding order.
const char kEffective[] = KX2_MSL_HEAD
    "struct P { uint n; int has_excl; };\n"
    "kernel void Effective(constant P& p [[buffer(0)]], device const float* mask [[buffer(1)]],\n"
    "                      device const float* keyer [[buffer(2)]], device const float* excl [[buffer(3)]],\n"
    "                      device float* eff [[buffer(4)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  float e = mask[i] * keyer[i];\n"
    "  if (p.has_excl != 0) e *= 1.0f - excl[i];\n"
    "  eff[i] = e;\n"
    "}\n";

const char kChokeRemap[] = KX2_MSL_HEAD
    "struct P { uint n; float lo; float hi; };\n"
    "kernel void ChokeRemap(constant P& p [[buffer(0)]], device const float* blurred [[buffer(1)]],\n"
    "                       device float* mask [[buffer(2)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  float v = blurred[i];\n"
    "  if (v <= p.lo) { mask[i] = 0.0f; return; }\n"
    "  if (v >= p.hi) { mask[i] = 1.0f; return; }\n"
    "  float k = (v - p.lo) / (p.hi - p.lo);\n"
    "  mask[i] = k * k * (3.0f - 2.0f * k);\n"
    "}\n";

// Works on eff in place, so it belongs once at the end of building the matte: a second run would
// apply the post exclusion twice, turning a factor of 0.5 into 0.25.
const char kFinalize[] = KX2_MSL_HEAD
    "struct P { uint n; int has_post; };\n"
    "kernel void Finalize(constant P& p [[buffer(0)]], device const float* mask [[buffer(1)]],\n"
    "                     device const float* post [[buffer(2)]], device float* eff [[buffer(3)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  float e = eff[i];\n"
    "  if (!(mask[i] >= 0.001f)) e = 0.0f;\n"
    "  if (p.has_post != 0) e *= 1.0f - post[i];\n"
    "  eff[i] = e;\n"
    "}\n";

// All three planes move toward 1 by the mask value, so a mask of 1 paints pure white and 0 leaves
// the pixel alone.
const char kMaskOver[] = KX2_MSL_HEAD
    "struct P { uint n; };\n"
    "kernel void MaskOver(constant P& p [[buffer(0)]], device float* R [[buffer(1)]], device float* G [[buffer(2)]],\n"
    "                     device float* B [[buffer(3)]], device const float* m [[buffer(4)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  float a = m[i];\n"
    "  R[i] = R[i] * (1.0f - a) + a; G[i] = G[i] * (1.0f - a) + a; B[i] = B[i] * (1.0f - a) + a;\n"
    "}\n";

// Threads past n must not return early: each lane has to store its zero, because acc starts
// undefined, and each has to reach every barrier. The barrier after each round makes sure acc[tid
// + s] is complete before another thread adds it. The array has 256 entries, so the group width in
// metal_entries must stay 256, and the grid has to be made of whole groups.
const char kMaskSum[] = KX2_MSL_HEAD
    "struct P { uint n; };\n"
    "kernel void MaskSum(constant P& p [[buffer(0)]], device const float* R [[buffer(1)]],\n"
    "                    device const float* G [[buffer(2)]], device const float* B [[buffer(3)]],\n"
    "                    device const float* m [[buffer(4)]], device float* partials [[buffer(5)]],\n"
    "                    uint i [[thread_position_in_grid]], uint tid [[thread_index_in_threadgroup]],\n"
    "                    uint grp [[threadgroup_position_in_grid]]) {\n"
    "  threadgroup float4 acc[256];\n"
    "  float4 v = float4(0.0f);\n"
    "  if (i < p.n && m[i] > 0.01f) v = float4(R[i] * m[i], G[i] * m[i], B[i] * m[i], m[i]);\n"
    "  acc[tid] = v;\n"
    "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
    "  for (uint s = 128; s > 0; s >>= 1) {\n"
    "    if (tid < s) acc[tid] += acc[tid + s];\n"
    "    threadgroup_barrier(mem_flags::mem_threadgroup);\n"
    "  }\n"
    "  if (tid == 0) { partials[4 * grp] = acc[0].x; partials[4 * grp + 1] = acc[0].y;\n"
    "                  partials[4 * grp + 2] = acc[0].z; partials[4 * grp + 3] = acc[0].w; }\n"
    "}\n";

// Adds up the four-float partials of MaskSum, which must have finished, in a single group of 256
// threads. A plane of 1,000,000 pixels leaves 3907 partials, so a thread adds 15 or 16 of them
// before the same tree reduction. Only thread 0 writes the result.
const char kMaskSumFinal[] = KX2_MSL_HEAD
    "struct P { uint ngroups; };\n"
    "kernel void MaskSumFinal(constant P& p [[buffer(0)]], device const float* partials [[buffer(1)]],\n"
    "                         device float* result [[buffer(2)]], uint tid [[thread_index_in_threadgroup]]) {\n"
    "  threadgroup float4 acc[256];\n"
    "  float4 v = float4(0.0f);\n"
    "  for (uint k = tid; k < p.ngroups; k += 256)\n"
    "    v += float4(partials[4 * k], partials[4 * k + 1], partials[4 * k + 2], partials[4 * k + 3]);\n"
    "  acc[tid] = v;\n"
    "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
    "  for (uint s = 128; s > 0; s >>= 1) {\n"
    "    if (tid < s) acc[tid] += acc[tid + s];\n"
    "    threadgroup_barrier(mem_flags::mem_threadgroup);\n"
    "  }\n"
    "  if (tid == 0) { result[0] = acc[0].x; result[1] = acc[0].y; result[2] = acc[0].z; result[3] = acc[0].w; }\n"
    "}\n";

// sums is the output of MaskSumFinal: three weighted colour totals and then the total weight, so
// sums[0] / sums[3] is the mean red under the mask. Source 0.6, mean 0.4 and mask 0.25 give w =
// 0.5 and a result of 0.5. Results go to separate planes, and the source stays as it was.
const char kMeanFill[] = KX2_MSL_HEAD
    "struct P { uint n; };\n"
    "kernel void MeanFill(constant P& p [[buffer(0)]], device const float* R [[buffer(1)]],\n"
    "                     device const float* G [[buffer(2)]], device const float* B [[buffer(3)]],\n"
    "                     device const float* m [[buffer(4)]], device const float* sums [[buffer(5)]],\n"
    "                     device float* oR [[buffer(6)]], device float* oG [[buffer(7)]],\n"
    "                     device float* oB [[buffer(8)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  if (sums[3] < 1.0f) { oR[i] = R[i]; oG[i] = G[i]; oB[i] = B[i]; return; }\n"
    "  float w = min(2.0f * m[i], 1.0f);\n"
    "  oR[i] = R[i] * w + (sums[0] / sums[3]) * (1.0f - w);\n"
    "  oG[i] = G[i] * w + (sums[1] / sums[3]) * (1.0f - w);\n"
    "  oB[i] = B[i] * w + (sums[2] / sums[3]) * (1.0f - w);\n"
    "}\n";

// Bilinear sampling in which tap returns 0 outside the image, so the uncovered border fills with
// zeros instead of repeated edge pixels. With dx = 0.25, column 10 samples 9.75 and mixes 0.25 of
// column 9 with 0.75 of column 10. The range test comes before the int conversion, which a far-off
// coordinate would overflow; positions beyond it have no source pixel under them and stay 0.
const char kShift[] = KX2_MSL_HEAD
    "struct P { int w; int h; float dx; float dy; };\n"
    "static float tap(device const float* s, int w, int h, int x, int y) {\n"
    "  return (x < 0 || y < 0 || x >= w || y >= h) ? 0.0f : s[y * w + x];\n"
    "}\n"
    "kernel void Shift(constant P& p [[buffer(0)]], device const float* src [[buffer(1)]],\n"
    "                  device float* dst [[buffer(2)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.w || int(gid.y) >= p.h) return;\n"
    "  float dx = isfinite(p.dx) ? p.dx : 0.0f; float dy = isfinite(p.dy) ? p.dy : 0.0f;\n"
    "  float sx = float(gid.x) - dx, sy = float(gid.y) - dy;\n"
    "  float v = 0.0f;\n"
    "  if (sx > -2.0f && sx < float(p.w) + 1.0f && sy > -2.0f && sy < float(p.h) + 1.0f) {\n"
    "    float fx0 = floor(sx), fy0 = floor(sy); int x0 = int(fx0), y0 = int(fy0);\n"
    "    float fx = sx - fx0, fy = sy - fy0;\n"
    "    float top = (1.0f - fx) * tap(src, p.w, p.h, x0, y0) + fx * tap(src, p.w, p.h, x0 + 1, y0);\n"
    "    float bot = (1.0f - fx) * tap(src, p.w, p.h, x0, y0 + 1) + fx * tap(src, p.w, p.h, x0 + 1, y0 + 1);\n"
    "    v = (1.0f - fy) * top + fy * bot;\n"
    "  }\n"
    "  dst[gid.y * p.w + gid.x] = v;\n"
    "}\n";

// Relaxed ordering is enough because each minimum stands alone and the values are read only after
// the pass. The four slots need a high preset, and a slot that still holds it afterwards means
// that no pixel was above eps.
const char kMaskBounds[] = KX2_MSL_HEAD
    "struct P { int w; int h; float eps; };\n"
    "kernel void MaskBounds(constant P& p [[buffer(0)]], device const float* m [[buffer(1)]],\n"
    "                       device atomic_uint* b [[buffer(2)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.w || int(gid.y) >= p.h) return;\n"
    "  if (!(m[gid.y * p.w + gid.x] > p.eps)) return;\n"
    "  atomic_fetch_min_explicit(&b[0], gid.x, memory_order_relaxed);\n"
    "  atomic_fetch_min_explicit(&b[1], gid.y, memory_order_relaxed);\n"
    "  atomic_fetch_min_explicit(&b[2], uint(p.w - 1) - gid.x, memory_order_relaxed);\n"
    "  atomic_fetch_min_explicit(&b[3], uint(p.h - 1) - gid.y, memory_order_relaxed);\n"
    "}\n";

// Lets later passes run on the small rectangle instead of the whole frame. The destination is
// packed with a row length of cw, not w, so the passes that follow must be given cw as their
// width.
const char kCrop[] = KX2_MSL_HEAD
    "struct P { int w; int x0; int y0; int cw; int ch; };\n"
    "kernel void Crop(constant P& p [[buffer(0)]], device const float* src [[buffer(1)]],\n"
    "                 device float* dst [[buffer(2)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.cw || int(gid.y) >= p.ch) return;\n"
    "  dst[gid.y * p.cw + gid.x] = src[(p.y0 + int(gid.y)) * p.w + p.x0 + int(gid.x)];\n"
    "}\n";

// Writes the packed rectangle back at the place Crop took it from, which only works with the same
// x0, y0, cw and ch.
const char kUncrop[] = KX2_MSL_HEAD
    "struct P { int w; int x0; int y0; int cw; int ch; };\n"
    "kernel void Uncrop(constant P& p [[buffer(0)]], device const float* src [[buffer(1)]],\n"
    "                   device float* dst [[buffer(2)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.cw || int(gid.y) >= p.ch) return;\n"
    "  dst[(p.y0 + int(gid.y)) * p.w + p.x0 + int(gid.x)] = src[gid.y * p.cw + gid.x];\n"
    "}\n";

// With ratio, ew and E not negative, each distance is at least 1, the plain step between
// neighbours, and colour change or E only lengthens it. The same kernel serves both directions and
// has to run once per axis, because the two filters need different neighbours.
const char kDtEdge[] = KX2_MSL_HEAD
    "struct P { int w; int h; int axis; float ratio; float ew; };\n"
    "kernel void DtEdge(constant P& p [[buffer(0)]], device const float* R [[buffer(1)]],\n"
    "                   device const float* G [[buffer(2)]], device const float* B [[buffer(3)]],\n"
    "                   device const float* E [[buffer(4)]], device float* d [[buffer(5)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.w || int(gid.y) >= p.h) return;\n"
    "  int i = int(gid.y) * p.w + int(gid.x); float s = 0.0f;\n"
    "  if (p.axis == 0 && gid.x > 0) s = fabs(R[i] - R[i - 1]) + fabs(G[i] - G[i - 1]) + fabs(B[i] - B[i - 1]);\n"
    "  if (p.axis != 0 && gid.y > 0) s = fabs(R[i] - R[i - p.w]) + fabs(G[i] - G[i - p.w]) + fabs(B[i] - B[i - p.w]);\n"
    "  float v = 1.0f + p.ratio * s;\n"
    "  if (p.ew > 0.0f) v += p.ew * E[i];\n"
    "  d[i] = v;\n"
    "}\n";

// The dispatch is one thread per row, h in all. One dx plane drives all three colours, so they
// stop at the same edges and no colour fringes appear. In a flat area with k = 0.5 a is 0.61,
// while across a distance of 5 it falls to 0.08.
const char kDtRows[] = KX2_MSL_HEAD
    "struct P { int w; int h; float k; };\n"
    "kernel void DtRows(constant P& p [[buffer(0)]], device float* R [[buffer(1)]], device float* G [[buffer(2)]],\n"
    "                   device float* B [[buffer(3)]], device const float* dx [[buffer(4)]], " KX2_GID1 ") {\n"
    "  if (int(i) >= p.h) return;\n"
    "  int o = int(i) * p.w;\n"
    "  for (int x = 1; x < p.w; ++x) { float a = exp(-p.k * dx[o + x]);\n"
    "    R[o + x] = (1.0f - a) * R[o + x] + a * R[o + x - 1];\n"
    "    G[o + x] = (1.0f - a) * G[o + x] + a * G[o + x - 1];\n"
    "    B[o + x] = (1.0f - a) * B[o + x] + a * B[o + x - 1]; }\n"
    "  for (int x = p.w - 2; x >= 0; --x) { float a = exp(-p.k * dx[o + x + 1]);\n"
    "    R[o + x] = (1.0f - a) * R[o + x] + a * R[o + x + 1];\n"
    "    G[o + x] = (1.0f - a) * G[o + x] + a * G[o + x + 1];\n"
    "    B[o + x] = (1.0f - a) * B[o + x] + a * B[o + x + 1]; }\n"
    "}\n";

// The dispatch is one thread per column, w in all. dy[j] is the gap to the row above, so the
// downward pass uses dy[j] and the upward pass dy[j + w], the same gap seen from the other side.
const char kDtCols[] = KX2_MSL_HEAD
    "struct P { int w; int h; float k; };\n"
    "kernel void DtCols(constant P& p [[buffer(0)]], device float* R [[buffer(1)]], device float* G [[buffer(2)]],\n"
    "                   device float* B [[buffer(3)]], device const float* dy [[buffer(4)]], " KX2_GID1 ") {\n"
    "  if (int(i) >= p.w) return;\n"
    "  int x = int(i);\n"
    "  for (int y = 1; y < p.h; ++y) { int j = y * p.w + x; float a = exp(-p.k * dy[j]);\n"
    "    R[j] = (1.0f - a) * R[j] + a * R[j - p.w];\n"
    "    G[j] = (1.0f - a) * G[j] + a * G[j - p.w];\n"
    "    B[j] = (1.0f - a) * B[j] + a * B[j - p.w]; }\n"
    "  for (int y = p.h - 2; y >= 0; --y) { int j = y * p.w + x; float a = exp(-p.k * dy[j + p.w]);\n"
    "    R[j] = (1.0f - a) * R[j] + a * R[j + p.w];\n"
    "    G[j] = (1.0f - a) * G[j] + a * G[j + p.w];\n"
    "    B[j] = (1.0f - a) * B[j] + a * B[j + p.w]; }\n"
    "}\n";

// Needs a radius of zero or more. With w = 10, x = 1 and r = 3 the window runs from column 0 to 4.
// Maximum and minimum go to separate planes because the column pass needs both.
const char kMaxMinRow[] = KX2_MSL_HEAD
    "struct P { int w; int h; int r; };\n"
    "kernel void MaxMinRow(constant P& p [[buffer(0)]], device const float* src [[buffer(1)]],\n"
    "                      device float* mx [[buffer(2)]], device float* mn [[buffer(3)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.w || int(gid.y) >= p.h) return;\n"
    "  int o = int(gid.y) * p.w; int a = max(0, int(gid.x) - p.r), b = min(p.w - 1, int(gid.x) + p.r);\n"
    "  float hi = src[o + a], lo = src[o + a];\n"
    "  for (int x = a + 1; x <= b; ++x) { hi = max(hi, src[o + x]); lo = min(lo, src[o + x]); }\n"
    "  mx[o + int(gid.x)] = hi; mn[o + int(gid.x)] = lo;\n"
    "}\n";

// Maxima are taken from mx and minima from mn, so the spread is that of the full square around the
// pixel. Both planes must be complete before this starts, since the loop crosses rows written by
// other threads.
const char kMaxMinColAdd[] = KX2_MSL_HEAD
    "struct P { int w; int h; int r; };\n"
    "kernel void MaxMinColAdd(constant P& p [[buffer(0)]], device const float* mx [[buffer(1)]],\n"
    "                         device const float* mn [[buffer(2)]], device float* E [[buffer(3)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.w || int(gid.y) >= p.h) return;\n"
    "  int x = int(gid.x); int a = max(0, int(gid.y) - p.r), b = min(p.h - 1, int(gid.y) + p.r);\n"
    "  float hi = mx[a * p.w + x], lo = mn[a * p.w + x];\n"
    "  for (int y = a + 1; y <= b; ++y) { hi = max(hi, mx[y * p.w + x]); lo = min(lo, mn[y * p.w + x]); }\n"
    "  E[int(gid.y) * p.w + x] += hi - lo;\n"
    "}\n";

// detail sets how much of A - C returns: 0 gives Bb alone, and where Bb equals C a value of 1
// gives A back.
const char kSkinCombine[] = KX2_MSL_HEAD
    "struct P { int w; int h; float detail; };\n"
    "kernel void SkinCombine(constant P& p [[buffer(0)]], device const float* A [[buffer(1)]],\n"
    "                        device const float* Bb [[buffer(2)]], device const float* C [[buffer(3)]],\n"
    "                        device float* o [[buffer(4)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.w || int(gid.y) >= p.h) return;\n"
    "  int i = int(gid.y) * p.w + int(gid.x);\n"
    "  o[i] = Bb[i] + p.detail * (A[i] - C[i]);\n"
    "}\n";

// amt fades the effect: at 0 the result is S itself, at 1 it is S times the full ratio. B1 is only
// read, but B3 is overwritten, so its old content has to be used up by this pass.
const char kShineScale[] = KX2_MSL_HEAD
    "struct P { int w; int h; float amt; };\n"
    "kernel void ShineScale(constant P& p [[buffer(0)]], device const float* S [[buffer(1)]],\n"
    "                       device const float* B1 [[buffer(2)]], device float* B3 [[buffer(3)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.w || int(gid.y) >= p.h) return;\n"
    "  int i = int(gid.y) * p.w + int(gid.x);\n"
    "  float ratio = B1[i] > 0.001f ? min(B1[i], B3[i]) / B1[i] : 1.0f;\n"
    "  B3[i] = S[i] * (1.0f - p.amt + p.amt * ratio);\n"
    "}\n";

// The nine limits are single floats on purpose: a float3 in Metal is aligned to 16 bytes and would
// shift the fields away from the packed 4-byte slots the caller fills. The squared distances add
// up in the exponent, so two components each one width outside give exp(-1), about 0.37, where one
// alone gives 0.61.
const char kShineMix[] = KX2_MSL_HEAD KX2_MSL_LCH
    "struct P { int w; int h; float lo0; float lo1; float lo2; float hi0; float hi1; float hi2;\n"
    "           float wd0; float wd1; float wd2; };\n"
    "kernel void ShineMix(constant P& p [[buffer(0)]], device float* R [[buffer(1)]], device float* G [[buffer(2)]],\n"
    "                     device float* B [[buffer(3)]], device const float* sR [[buffer(4)]],\n"
    "                     device const float* sG [[buffer(5)]], device const float* sB [[buffer(6)]], " KX2_GID2 ") {\n"
    "  if (int(gid.x) >= p.w || int(gid.y) >= p.h) return;\n"
    "  int i = int(gid.y) * p.w + int(gid.x);\n"
    "  float3 k = shine_lch(float3(sR[i], sG[i], sB[i]));\n"
    "  float d0 = max(0.0f, max(k.x - p.hi0, p.lo0 - k.x)) / p.wd0;\n"
    "  float d1 = max(0.0f, max(k.y - p.hi1, p.lo1 - k.y)) / p.wd1;\n"
    "  float d2 = max(0.0f, max(k.z - p.hi2, p.lo2 - k.z)) / p.wd2;\n"
    "  float key = exp(-0.5f * (d0 * d0 + d1 * d1 + d2 * d2));\n"
    "  R[i] += key * (sR[i] - R[i]); G[i] += key * (sG[i] - G[i]); B[i] += key * (sB[i] - B[i]);\n"
    "}\n";

// blurred should be a blur of the same src, so that their difference holds only texture finer than
// the blur radius. The sum is clamped because added grain can push bright or dark pixels out of
// 0..1.
const char kGrainAdd[] = KX2_MSL_HEAD
    "struct P { uint n; float amt; };\n"
    "kernel void GrainAdd(constant P& p [[buffer(0)]], device float* beauty [[buffer(1)]],\n"
    "                     device const float* src [[buffer(2)]], device const float* blurred [[buffer(3)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  beauty[i] = clamp(beauty[i] + (src[i] - blurred[i]) * p.amt, 0.0f, 1.0f);\n"
    "}\n";

// Converts to HSL, offsets the three parts and converts back in place. The branch for almost no
// saturation writes plain grey. With no offsets, (0.8, 0.4, 0.2) has lightness 0.5 and saturation
// 0.6, so q is 0.8 and pp is 0.2, and the three hue_channel calls return the original colour.
const char kColorCorrect[] = KX2_MSL_HEAD KX2_MSL_HSL KX2_MSL_HSL_BACK
    "struct P { uint n; float hs; float ss; float ls; };\n"
    "kernel void ColorCorrect(constant P& p [[buffer(0)]], device float* R [[buffer(1)]],\n"
    "                         device float* G [[buffer(2)]], device float* B [[buffer(3)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  float3 c = rgb_to_hsl(R[i], G[i], B[i]);\n"
    "  float h = c.x + p.hs; if (h < 0.0f) h += 1.0f; if (h > 1.0f) h -= 1.0f;\n"
    "  float s = clamp(c.y + p.ss, 0.0f, 1.0f), l = clamp(c.z + p.ls, 0.0f, 1.0f);\n"
    "  if (s < 0.000001f) { R[i] = l; G[i] = l; B[i] = l; return; }\n"
    "  float q = l < 0.5f ? l * (1.0f + s) : l + s - l * s; float pp = 2.0f * l - q;\n"
    "  R[i] = hue_channel(pp, q, h + 1.0f / 3.0f); G[i] = hue_channel(pp, q, h); B[i] = hue_channel(pp, q, h - 1.0f / 3.0f);\n"
    "}\n";

// The last blend of the retouched planes into the frame planes: a matte of 0.25 keeps three
// quarters of the frame. It runs after Finalize, which has set the matte to zero outside the mask.
const char kComposite[] = KX2_MSL_HEAD
    "struct P { uint n; };\n"
    "kernel void Composite(constant P& p [[buffer(0)]], device float* R [[buffer(1)]], device float* G [[buffer(2)]],\n"
    "                      device float* B [[buffer(3)]], device const float* bR [[buffer(4)]],\n"
    "                      device const float* bG [[buffer(5)]], device const float* bB [[buffer(6)]],\n"
    "                      device const float* m [[buffer(7)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  float a = m[i];\n"
    "  if (!(a >= 0.001f)) return;\n"
    "  R[i] = R[i] * (1.0f - a) + bR[i] * a; G[i] = G[i] * (1.0f - a) + bG[i] * a; B[i] = B[i] * (1.0f - a) + bB[i] * a;\n"
    "}\n";

// A separate integer version exists because a preset such as all bits set is a NaN when seen as a
// float, while here the bits arrive exactly as given.
const char kFillU[] = KX2_MSL_HEAD
    "struct P { uint n; uint v; };\n"
    "kernel void FillU(constant P& p [[buffer(0)]], device uint* dst [[buffer(1)]], " KX2_GID1 ") {\n"
    "  if (i >= p.n) return;\n"
    "  dst[i] = p.v;\n"
    "}\n";

// Samples each pixel once, at its centre, and counts edges as inside, so a pixel on a shared edge
// may be written by both triangles; the atomic minimum makes the order irrelevant. Depth is
// interpolated with the same weights as the corners, and the smaller value wins.
const char kDepthRaster[] = KX2_MSL_HEAD KX2_MSL_DEPTH_KEY KX2_MSL_TRI
    "struct P { int nf; int nv; int w; int h; };\n"
    "kernel void DepthRaster(constant P& p [[buffer(0)]], device const float* p2 [[buffer(1)]],\n"
    "                        device const float* p3 [[buffer(2)]], device const int* tri [[buffer(3)]],\n"
    "                        device atomic_uint* depth [[buffer(4)]], " KX2_GID1 ") {\n"
    "  if (int(i) >= p.nf) return;\n"
    "  Tri t;\n"
    "  if (!tri_setup(t, tri, i, p.nv, p2, p3, true, p.w, p.h)) return;\n"
    "  for (int y = t.by0; y <= t.by1; ++y)\n"
    "    for (int x = t.bx0; x <= t.bx1; ++x) {\n"
    "      float3 b = bary(t, float(x) + 0.5f, float(y) + 0.5f);\n"
    "      if (b.x < 0.0f || b.y < 0.0f || b.z < 0.0f) continue;\n"
    "      float z = b.x * t.z[0] + b.y * t.z[1] + b.z * t.z[2];\n"
    "      if (!(z == z)) continue;\n"
    "      atomic_fetch_min_explicit(&depth[y * p.w + x], depth_key(z), memory_order_relaxed);\n"
    "    }\n"
    "}\n";

// Takes four staggered samples per pixel and averages only those that hit, so rim pixels keep full
// strength: two hits of 0.6 and 0.8 give 0.7, not 0.35. The slack of 0.0001 stops samples on a
// shared edge from falling between two triangles. The slack of 0.0005 in depth keeps a surface
// from hiding itself, as the stored depth was taken at the pixel centre. Pixels without a hit are
// not written, and max with 0 keeps the bits in an order the atomic maximum can use.
const char kMaskRaster[] = KX2_MSL_HEAD KX2_MSL_DEPTH_KEY KX2_MSL_TRI
    "struct P { int nf; int nv; int w; int h; int weight_base; int use_depth; };\n"
    "constant float SX[4] = {0.375f, 0.875f, 0.125f, 0.625f};\n"
    "constant float SY[4] = {0.125f, 0.375f, 0.625f, 0.875f};\n"
    "static float clean(float v) { return isfinite(v) ? v : 0.0f; }\n"
    "kernel void MaskRaster(constant P& p [[buffer(0)]], device const float* p2 [[buffer(1)]],\n"
    "                       device const float* p3 [[buffer(2)]], device const int* tri [[buffer(3)]],\n"
    "                       device const float* weights [[buffer(4)]], device const uint* depth [[buffer(5)]],\n"
    "                       device atomic_uint* outm [[buffer(6)]], " KX2_GID1 ") {\n"
    "  if (int(i) >= p.nf) return;\n"
    "  int i0 = tri[3 * i], i1 = tri[3 * i + 1], i2 = tri[3 * i + 2];\n"
    "  if (i0 < 0 || i1 < 0 || i2 < 0 || i0 >= p.nv || i1 >= p.nv || i2 >= p.nv) return;\n"
    "  float w0 = clean(weights[p.weight_base + i0]), w1 = clean(weights[p.weight_base + i1]),\n"
    "        w2 = clean(weights[p.weight_base + i2]);\n"
    "  if (!(w0 > 0.0f || w1 > 0.0f || w2 > 0.0f)) return;\n"
    "  Tri t;\n"
    "  if (!tri_setup(t, tri, i, p.nv, p2, p3, p.use_depth != 0, p.w, p.h)) return;\n"
    "  for (int y = t.by0; y <= t.by1; ++y)\n"
    "    for (int x = t.bx0; x <= t.bx1; ++x) {\n"
    "      float sum = 0.0f; int count = 0;\n"
    "      for (int s = 0; s < 4; ++s) {\n"
    "        float3 b = bary(t, float(x) + SX[s], float(y) + SY[s]);\n"
    "        if (b.x < -0.0001f || b.y < -0.0001f || b.z < -0.0001f) continue;\n"
    "        if (p.use_depth != 0) {\n"
    "          float z = b.x * t.z[0] + b.y * t.z[1] + b.z * t.z[2];\n"
    "          if (!(z <= depth_from_key(depth[y * p.w + x]) + 0.0005f)) continue;\n"
    "        }\n"
    "        sum += b.x * w0 + b.y * w1 + b.z * w2; ++count;\n"
    "      }\n"
    "      if (count == 0) continue;\n"
    "      float v = max(sum / float(count), 0.0f);\n"
    "      atomic_fetch_max_explicit(&outm[y * p.w + x], as_type<uint>(v), memory_order_relaxed);\n"
    "    }\n"
    "}\n";

// sizeof gives the text length only because each source is an array; a pointer would yield the
// pointer's size. The 1 taken off is the closing zero byte.
#define KX2_ENTRY(name, src, tw, th) {name, src, sizeof(src) - 1, tw, th}

}  // namespace

// The last two numbers are the thread-group size: 16 x 16 for image kernels, 256 x 1 for flat
// pixel runs and 64 x 1 for rows, columns and triangles. The sizes of MaskSum and MaskSumFinal are
// tied to their 256-entry arrays. Each name must match the kernel function in its source and the
// entry in kBodies, and kKernelCount has to grow with the table, or an added row will not compile.
const MetalEntry metal_entries[kKernelCount] = {
    KX2_ENTRY("BoxH", kBoxH, 16, 16),
    KX2_ENTRY("BoxV", kBoxV, 16, 16),
    KX2_ENTRY("Copy", kCopy, 256, 1),
    KX2_ENTRY("Fill", kFill, 256, 1),
    KX2_ENTRY("Keyer", kKeyer, 256, 1),
    KX2_ENTRY("RemoveMul", kRemoveMul, 256, 1),
    KX2_ENTRY("Effective", kEffective, 256, 1),
    KX2_ENTRY("ChokeRemap", kChokeRemap, 256, 1),
    KX2_ENTRY("Finalize", kFinalize, 256, 1),
    KX2_ENTRY("MaskOver", kMaskOver, 256, 1),
    KX2_ENTRY("MaskSum", kMaskSum, 256, 1),
    KX2_ENTRY("MaskSumFinal", kMaskSumFinal, 256, 1),
    KX2_ENTRY("MeanFill", kMeanFill, 256, 1),
    KX2_ENTRY("Shift", kShift, 16, 16),
    KX2_ENTRY("MaskBounds", kMaskBounds, 16, 16),
    KX2_ENTRY("Crop", kCrop, 16, 16),
    KX2_ENTRY("Uncrop", kUncrop, 16, 16),
    KX2_ENTRY("DtEdge", kDtEdge, 16, 16),
    KX2_ENTRY("DtRows", kDtRows, 64, 1),
    KX2_ENTRY("DtCols", kDtCols, 64, 1),
    KX2_ENTRY("MaxMinRow", kMaxMinRow, 16, 16),
    KX2_ENTRY("MaxMinColAdd", kMaxMinColAdd, 16, 16),
    KX2_ENTRY("SkinCombine", kSkinCombine, 16, 16),
    KX2_ENTRY("ShineScale", kShineScale, 16, 16),
    KX2_ENTRY("ShineMix", kShineMix, 16, 16),
    KX2_ENTRY("GrainAdd", kGrainAdd, 256, 1),
    KX2_ENTRY("ColorCorrect", kColorCorrect, 256, 1),
    KX2_ENTRY("Composite", kComposite, 256, 1),
    KX2_ENTRY("FillU", kFillU, 256, 1),
    KX2_ENTRY("DepthRaster", kDepthRaster, 64, 1),
    KX2_ENTRY("MaskRaster", kMaskRaster, 64, 1),
};

}  // namespace kx2beauty
}  // namespace gpu_kernels
}  // namespace hostweave
