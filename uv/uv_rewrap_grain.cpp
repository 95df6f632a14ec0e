/*
 * Compares an output image with a reference image shifted by an offset, inside the rectangle where
 * the two overlap. The difference mask path turns colour differences into a 0 to 1 ramp, blurs it
 * and returns it with its position, over the whole overlap or over a box around the changed
 * pixels. The grain path blurs both images, takes what the blur removed as fine detail, and adds
 * the reference's detail to the output where the output has less of it. Masks are w values a row
 * and start at (x0, y0) of the output, so a mask means nothing without those four numbers.
 * Painting a mask reads the output's old alpha, which must be saved before the output is cleared.
 */
#include "uv/uv_rewrap_grain.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "src/filters_box.h"
#include "src/image_filters.h"
#include "src/parallel_range.h"

namespace uvgrain {
namespace {

using hostweave::ImageBuf;
using hostweave::Pixel;

bool has_pixels(const ImageBuf& im) { return im.valid && im.usable(); }

// Half-open as region_of fills it: x1 and y1 are one past the last pixel. differing_box and the
// boxes scanned in reinject_plate_grain use the same struct with x1 and y1 as the last pixel
// itself, so w() and h() are not valid on those.
struct Region {
    int x0, y0, x1, y1;
    int w() const { return x1 - x0; }
    int h() const { return y1 - y0; }
};

// Overlap of the output with the reference moved by (ox, oy), in output coordinates. With ox = -3,
// a reference 10 wide and an output 20 wide, x runs from 0 to 7. Without an overlap w() or h()
// comes out zero or negative, which callers must test before sizing a buffer.
Region region_of(const ImageBuf& out, const ImageBuf& ref, int ox, int oy) {
    Region r;
    // 64-bit sums: a host offset near INT_MAX must not wrap.
    r.x0 = std::max(ox, 0);
    r.y0 = std::max(oy, 0);
    r.x1 = static_cast<int>(std::min<long long>(static_cast<long long>(ox) + ref.width, out.width));
    r.y1 = static_cast<int>(std::min<long long>(static_cast<long long>(oy) + ref.height, out.height));
    return r;
}

float clamp_sensitivity(float s) {
    // Written as a negated test so that NaN also becomes 0.
    if (!(s > 0.0f)) return 0.0f;
    return std::min(s, 100.0f);
}

// Expects t already clamped to 0..1; outside that range the cubic leaves 0..1 as well. 0.25 gives
// 0.15625 and 0.5 gives 0.5.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

// alpha is the full-size copy made by save_alpha, since out has been cleared by the time this runs
// and its own alpha is gone. The rectangle must lie inside out, as nothing is checked here. Pixels
// outside it keep what they hold.
void paint_mask(ImageBuf& out, const std::vector<float>& alpha, const std::vector<float>& mask,
                int x0, int y0, int w, int h) {
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int x = x0 + i, y = y0 + j;
            // Opacity is made all or nothing, so a mask value over a pixel of alpha 0.5 is not
            // shown, even if it is above 0.
            const float o = alpha[static_cast<size_t>(y) * out.width + x] >= 0.9f ? 1.0f : 0.0f;
            const float v = o * mask[static_cast<size_t>(j) * w + i];
            out.at(x, y) = Pixel{v, v, v, o};
        }
}

std::vector<float> save_alpha(const ImageBuf& out) {
    std::vector<float> a(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) a[static_cast<size_t>(y) * out.width + x] = out.at(x, y).a;
    return a;
}

}  // namespace

namespace {

// The difference's threshold and ramp for a sensitivity.
void diff_threshold(float sensitivity, float& c, float& range) {
    const float s = clamp_sensitivity(sensitivity);
    // Higher sensitivity lowers the threshold: 0 gives c = 0.0085, 50 gives 0.0045 and 100 gives
    // 0.0005. As the ramp is 3c wide, a summed difference counts in full from 4c on, which is
    // 0.018 at sensitivity 50.
    c = 0.0005f + 0.008f * (1.0f - s / 100.0f);
    range = std::max(1e-6f, 3.0f * c);
}

// The difference mask's blur over the box (a part of the region, or all of
// it) into mask, box.w() values a row: the difference of each box pixel,
// then BlurMask's three box passes each way, read from the box alone.
void blur_diff_box(const ImageBuf& output, const ImageBuf& reference, int offset_x, int offset_y, float c,
                   float range, const Region& box, std::vector<float>& mask) {
    const int cols = box.w(), rows = box.h();
    mask.resize(static_cast<size_t>(cols) * rows);  // every element is written below
    // The difference rows go straight into the blur's horizontal passes as
    // they are loaded, so the unblurred mask is never written out and read
    // back; the blur's own arithmetic is BlurMask's.
    int sizes[3], radii[3];
    hostweave::filters_detail::BoxSizesForGauss(kDiffMaskSigma, sizes);
    for (int i = 0; i < 3; ++i) radii[i] = (sizes[i] - 1) / 2;
    const int ox = box.x0, oy = box.y0;
    auto load = [&](int, int j, float* row) {
        // j counts rows of the box, while the two images are read in their own coordinates. The
        // box must therefore lie inside region_of's overlap, or these pointers leave the images.
        const Pixel* o = output.row(oy + j) + ox;
        const Pixel* p = reference.row(oy + j - offset_y) + (ox - offset_x);
        for (int i = 0; i < cols; ++i) {
            const float d = std::fabs(o[i].r - p[i].r) + std::fabs(o[i].g - p[i].g) + std::fabs(o[i].b - p[i].b);
            float t = (d - c) / range;
            // A NaN difference fails the comparison and becomes 0, so it cannot spread through the
            // running sums of the blur.
            t = t > 0.0f ? std::min(t, 1.0f) : 0.0f;
            // Pixels that are not opaque start at 0, but the blur can still carry a neighbour's
            // value onto them. That is what the later cut in build_rewrap_diff_mask removes.
            row[i] = o[i].a < 0.9f ? 0.0f : smooth(t);
        }
    };
    float* planes[1] = {mask.data()};
    hostweave::filters_detail::BoxBlur3Fused(planes, 1, cols, rows, radii, load,
                                             [&](int j, int i, int n, float* const* outs) {
                                                 std::copy(outs[0], outs[0] + n,
                                                           mask.data() + static_cast<size_t>(j) * cols + i);
                                             });
}

// The three box radii of the difference mask's blur, summed: how far a
// value of the difference reaches each way.
int diff_blur_reach() { return 3 * hostweave::filters_detail::BoxRadiusForSigma(kDiffMaskSigma); }

// Whether the red, green or blue bits of any of the n pixels differ.
inline bool colours_differ(const Pixel* a, const Pixel* b, int n) {
    // Bits are compared, not float values: 0.0 and -0.0 count as different, and two NaNs with the
    // same bits count as equal. The memcpy of three words relies on r, g and b being the first
    // three floats of Pixel.
    uint32_t any = 0;
    for (int k = 0; k < n; ++k) {
        uint32_t u[3], v[3];
        std::memcpy(u, &a[k], sizeof u);
        std::memcpy(v, &b[k], sizeof v);
        any |= (u[0] ^ v[0]) | (u[1] ^ v[1]) | (u[2] ^ v[2]);
    }
    return any != 0;
}

// colours_differ over eight pixels, two at a time in a vector where AVX2 is
// built for.
inline bool colours_differ8(const Pixel* a, const Pixel* b) {
#if defined(__AVX2__)
    // Two pixels fill one vector, so lanes 3 and 7 are their alphas. The zeros there keep a
    // difference in alpha alone from counting, as in the scalar version.
    const __m256i rgb = _mm256_setr_epi32(-1, -1, -1, 0, -1, -1, -1, 0);
    __m256i any = _mm256_setzero_si256();
    for (int k = 0; k < 8; k += 2) {
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
        any = _mm256_or_si256(any, _mm256_xor_si256(u, v));
    }
    // testz gives 1 when no bit is set in both arguments, hence the negation.
    return !_mm256_testz_si256(any, rgb);
#else
    return colours_differ(a, b, 8);
#endif
}

// The box of the region's pixels whose red, green or blue differ from the
// reference's bits; x1 < 0 when none does. Elsewhere the difference is 0
// and so is the value the mask's blur starts from.
Region differing_box(const ImageBuf& output, const ImageBuf& reference, int offset_x, int offset_y,
                     const Region& r) {
    const int rows = r.h();
    // One slot per row, so parallel workers write to separate elements and need no lock. A row
    // without a difference keeps last at -1, which the merge below uses to skip it.
    std::vector<int> first(static_cast<size_t>(rows), INT_MAX), last(static_cast<size_t>(rows), -1);
    constexpr int kChunk = 8;
    hostweave::ParallelRange(rows, [&](int j0, int j1) {
        for (int j = j0; j < j1; ++j) {
            const int y = r.y0 + j, n = r.w();
            const Pixel* o = output.row(y) + r.x0;
            const Pixel* p = reference.row(y - offset_y) + (r.x0 - offset_x);
            // Eight pixels are skipped at a time, then single steps find the exact pixel. With n =
            // 20 and only pixel 5 different, the left scan stops at x = 5. From the right, 12 to
            // 19 are skipped as a block, then single steps bring e down to 6, so both ends are
            // pixel 5.
            int x = 0;
            while (x + kChunk <= n && !colours_differ8(o + x, p + x)) x += kChunk;
            while (x < n && !colours_differ(o + x, p + x, 1)) ++x;
            if (x >= n) continue;
            int e = n;  // x differs, so the scan from the right stops at x at the latest
            while (e - kChunk > x && !colours_differ8(o + e - kChunk, p + e - kChunk)) e -= kChunk;
            while (!colours_differ(o + e - 1, p + e - 1, 1)) --e;
            first[static_cast<size_t>(j)] = r.x0 + x;
            last[static_cast<size_t>(j)] = r.x0 + e - 1;
        }
    });
    Region b{INT_MAX, INT_MAX, -1, -1};
    for (int j = 0; j < rows; ++j) {
        if (last[static_cast<size_t>(j)] < 0) continue;
        b.x0 = std::min(b.x0, first[static_cast<size_t>(j)]);
        b.x1 = std::max(b.x1, last[static_cast<size_t>(j)]);
        b.y0 = std::min(b.y0, r.y0 + j);
        // Rows are visited in rising order, so the last one written is the lowest changed row.
        b.y1 = r.y0 + j;
    }
    return b;
}

}  // namespace

// On false the mask and the four position values are left as the caller passed them.
bool build_rewrap_diff_mask_uncut(const ImageBuf& output, const ImageBuf& reference, int offset_x,
                                  int offset_y, float sensitivity, std::vector<float>& mask, int& x0,
                                  int& y0, int& w, int& h) {
    if (!has_pixels(output) || !has_pixels(reference)) return false;
    const Region r = region_of(output, reference, offset_x, offset_y);
    if (r.w() <= 0 || r.h() <= 0) return false;
    x0 = r.x0;
    y0 = r.y0;
    w = r.w();
    h = r.h();
    float c, range;
    diff_threshold(sensitivity, c, range);
    blur_diff_box(output, reference, offset_x, offset_y, c, range, r, mask);
    return true;
}

bool build_rewrap_diff_mask_near_changes(const ImageBuf& output, const ImageBuf& reference, int offset_x,
                                         int offset_y, float sensitivity, float negligible,
                                         std::vector<float>& mask, int& x0, int& y0, int& w, int& h) {
    if (!has_pixels(output) || !has_pixels(reference)) return false;
    const Region r = region_of(output, reference, offset_x, offset_y);
    if (r.w() <= 0 || r.h() <= 0) return false;
    // The box comes back with its last column and row included, which is why one more is added
    // when the half-open box is built below.
    const Region changed = differing_box(output, reference, offset_x, offset_y, r);
    if (changed.x1 < 0) return false;  // the whole mask is 0
    float c, range;
    diff_threshold(sensitivity, c, range);
    // Each of the blur's passes is a running sum along a row or a column,
    // clamped at the ends. Left of and above the changed pixels by more than
    // the passes' reach its sums are exactly 0, so a box that starts there
    // gives the whole region's values. Right of and below them by as much,
    // every sum adds and takes off the same values and stays as it is, so a
    // box that ends there gives those values too, and the region's rows and
    // columns beyond it repeat its last column and row. Only when a repeated
    // value is above `negligible` does the box reach on to the region's edge.
    const int reach = diff_blur_reach() + 1;
    // With a reach of 7 and changes in columns 100 to 120, the box covers columns 93 up to but not
    // including 128, cut to the region. The right and lower ends are summed in 64 bits before
    // being cut.
    Region box{std::max(r.x0, changed.x0 - reach), std::max(r.y0, changed.y0 - reach),
               static_cast<int>(std::min<long long>(r.x1, static_cast<long long>(changed.x1) + reach + 1)),
               static_cast<int>(std::min<long long>(r.y1, static_cast<long long>(changed.y1) + reach + 1))};
    // Runs at most three times. A further pass happens only after x1 or y1 has moved to the
    // region's edge, and a side at the edge is no longer tested. The mask is blurred again from
    // the start, since its row length changes with the box.
    for (;;) {
        blur_diff_box(output, reference, offset_x, offset_y, c, range, box, mask);
        const int bw = box.w(), bh = box.h();
        bool right = false, down = false;
        // The last column stands for the region's columns to its right, so testing it is enough to
        // know whether they can be dropped. The last row does the same for the rows below.
        if (box.x1 < r.x1)
            for (int j = 0; j < bh && !right; ++j) right = mask[static_cast<size_t>(j) * bw + (bw - 1)] > negligible;
        if (box.y1 < r.y1)
            for (int i = 0; i < bw && !down; ++i) down = mask[static_cast<size_t>(bh - 1) * bw + i] > negligible;
        if (!right && !down) break;
        if (right) box.x1 = r.x1;
        if (down) box.y1 = r.y1;
    }
    x0 = box.x0;
    y0 = box.y0;
    w = box.w();
    h = box.h();
    return true;
}

bool build_rewrap_diff_mask(const ImageBuf& output, const ImageBuf& reference, int offset_x,
                            int offset_y, float sensitivity, std::vector<float>& mask, int& x0,
                            int& y0, int& w, int& h) {
    if (!build_rewrap_diff_mask_uncut(output, reference, offset_x, offset_y, sensitivity, mask, x0, y0, w, h))
        return false;
    // Has to follow the blur, because this clears values that the blur spread from opaque pixels
    // onto nearly transparent ones.
    kill_mask_off_head(mask, w, h, x0, y0, output, kDiffMaskMinAlpha);
    return true;
}

void show_rewrap_diff_mask(ImageBuf& output, const ImageBuf& reference, int offset_x, int offset_y,
                           float sensitivity) {
    if (!has_pixels(output)) return;
    // Alpha is copied and the mask is built while the output still holds its picture; clearing it
    // first would destroy the input of both.
    const auto alpha = save_alpha(output);
    std::vector<float> mask;
    int x0 = 0, y0 = 0, w = 0, h = 0;
    const bool built = build_rewrap_diff_mask(output, reference, offset_x, offset_y, sensitivity, mask,
                                              x0, y0, w, h);
    // The output is cleared even when no mask could be built, so a missing reference or no overlap
    // gives an empty picture and not the old one.
    clear_image(output);
    if (built) paint_mask(output, alpha, mask, x0, y0, w, h);
}

void kill_mask_off_head(std::vector<float>& mask, int w, int h, int x0, int y0, const ImageBuf& image,
                        float threshold) {
    // A mask shorter than w times h is left untouched, so the writes below stay inside it.
    if (!has_pixels(image) || mask.size() < static_cast<size_t>(w) * h) return;
    hostweave::ParallelRange(h, [&](int j0, int j1) {
        for (int j = j0; j < j1; ++j)
            for (int i = 0; i < w; ++i) {
                const int x = x0 + i, y = y0 + j;
                // Mask values that fall outside the image have no alpha to test and are kept.
                if (x < 0 || y < 0 || x >= image.width || y >= image.height) continue;
                if (threshold > image.at(x, y).a) mask[static_cast<size_t>(j) * w + i] = 0.0f;
            }
    });
}

void clear_image(ImageBuf& image) {
    if (!has_pixels(image)) return;
    for (int y = 0; y < image.height; ++y) std::fill(image.row(y), image.row(y) + image.width, Pixel{});
}

// Works out detail as image minus its blur, compares how much of it the plate and the output have
// locally, and builds a mask from the plate's surplus. The output then receives the plate's detail
// scaled by that mask and by amount, or is replaced by the mask when show_mask is set. With
// tight_box the work is limited to the surroundings of changed, opaque pixels.
void reinject_plate_grain(ImageBuf& output, const ImageBuf& reference, int offset_x, int offset_y,
                          float size, float amount, float sensitivity, bool show_mask, bool tight_box) {
    if (!has_pixels(output) || !has_pixels(reference)) return;
    // A NaN amount fails the comparison, so the output is left alone unless the mask is to be
    // shown.
    if (!(amount > 0.01f || show_mask)) return;
    const Region reg = region_of(output, reference, offset_x, offset_y);
    if (reg.x0 >= reg.x1 || reg.h() <= 0) return;
    if (!std::isfinite(size)) size = 0.0f;
    Region box = reg;
    // A displayed mask covers the whole overlap, so it skips this cut.
    if (!show_mask && tight_box) {
        const int rows = reg.h();
        std::vector<int> cf(rows, INT_MAX), cl(rows, -1), of(rows, INT_MAX), ol(rows, -1);
        hostweave::ParallelRange(rows, [&](int j0, int j1) {
            for (int j = j0; j < j1; ++j) {
                const int y = reg.y0 + j;
                for (int x = reg.x0; x < reg.x1; ++x) {
                    const Pixel& o = output.at(x, y);
                    const Pixel& p = reference.at(x - offset_x, y - offset_y);
                    // Compares float values, unlike colours_differ: 0.0 equals -0.0 here, and a
                    // NaN counts as a change.
                    if (o.r != p.r || o.g != p.g || o.b != p.b) {
                        cf[j] = std::min(cf[j], x);
                        cl[j] = x;
                    }
                    if (o.a >= 0.9f) {
                        of[j] = std::min(of[j], x);
                        ol[j] = x;
                    }
                }
            }
        });
        Region changed{INT_MAX, INT_MAX, -1, -1}, opaque{INT_MAX, INT_MAX, -1, -1};
        for (int j = 0; j < rows; ++j) {
            if (cl[j] >= 0) {
                changed.x0 = std::min(changed.x0, cf[j]);
                changed.x1 = std::max(changed.x1, cl[j]);
                changed.y0 = std::min(changed.y0, reg.y0 + j);
                changed.y1 = reg.y0 + j;
            }
            if (ol[j] >= 0) {
                opaque.x0 = std::min(opaque.x0, of[j]);
                opaque.x1 = std::max(opaque.x1, ol[j]);
                opaque.y0 = std::min(opaque.y0, reg.y0 + j);
                opaque.y1 = reg.y0 + j;
            }
        }
        // Without a changed pixel or without an opaque one the output stays as it is.
        if (changed.x1 < 0 || opaque.x1 < 0) return;
        const int bx0 = std::max(changed.x0, opaque.x0), bx1 = std::min(changed.x1, opaque.x1);
        const int by0 = std::max(changed.y0, opaque.y0), by1 = std::min(changed.y1, opaque.y1);
        // big and small are the rounded sigmas of the two BlurMask calls below, max(4, 4 * size)
        // and max(1, size), and must follow them if those change. The cap at 1000 comes before the
        // cast, so a huge size cannot overflow int.
        const int big = static_cast<int>(std::min(std::max(4.0f, 4.0f * size) + 0.5f, 1000.0f));
        const int small = static_cast<int>(std::min(std::max(1.0f, size) + 0.5f, 1000.0f));
        // Room for three box passes of each mask blur. With size 2, big is 8 and small is 2, so R
        // is 30 and the margin with the extra 64 is 94. If the changed and opaque columns meet in
        // 150 to 200, the box runs from 56 up to but not including 295.
        const int R = 3 * (std::min(big, 127) + std::min(small, 127));
        box.x0 = std::max(reg.x0, bx0 - (R + 64));
        box.x1 = std::min(reg.x1, bx1 + R + 65);
        box.y0 = std::max(reg.y0, by0 - (R + 64));
        box.y1 = std::min(reg.y1, by1 + R + 65);
        // Disjoint changed and opaque boxes leave nothing to work on.
        if (box.w() <= 0 || box.h() <= 0) return;
    }
    const int w = box.w(), h = box.h();
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<float> plate(n * 4), out(n * 4);
    hostweave::ParallelRange(h, [&](int j0, int j1) {
        for (int j = j0; j < j1; ++j)
            for (int i = 0; i < w; ++i) {
                const int x = box.x0 + i, y = box.y0 + j;
                const Pixel& o = output.at(x, y);
                const Pixel& p = reference.at(x - offset_x, y - offset_y);
                float* pp = &plate[(static_cast<size_t>(j) * w + i) * 4];
                float* op = &out[(static_cast<size_t>(j) * w + i) * 4];
                // Alpha goes first, so the colour loops below run over channels 1 to 3. These
                // copies also keep the unblurred values that the detail is later taken from.
                pp[0] = p.a; pp[1] = p.r; pp[2] = p.g; pp[3] = p.b;
                op[0] = o.a; op[1] = o.r; op[2] = o.g; op[3] = o.b;
            }
    });
    std::vector<float> plate_blur = plate, out_blur = out;
    hostweave::GaussianBlur4(plate_blur.data(), w, h, size);
    hostweave::GaussianBlur4(out_blur.data(), w, h, size);
    std::vector<float> pe(n), oe(n);
    hostweave::ParallelRange(h, [&](int j0, int j1) {
        // k runs over pixels of the box row after row, so a range of rows is one unbroken range of
        // k.
        for (size_t k = static_cast<size_t>(j0) * w; k < static_cast<size_t>(j1) * w; ++k) {
            float a = 0.0f, b = 0.0f;
            for (int c = 1; c < 4; ++c) {
                // Absolute values are summed, so lighter and darker grain add up and do not cancel
                // when the result is blurred.
                a += std::fabs(plate[k * 4 + c] - plate_blur[k * 4 + c]);
                b += std::fabs(out[k * 4 + c] - out_blur[k * 4 + c]);
            }
            pe[k] = a;
            oe[k] = b;
        }
    });
    // Wider than the detail blur, so single grains merge into a local level that can be compared
    // between the two images.
    const float energy_sigma = std::max(4.0f, 4.0f * size);
    hostweave::BlurMask(pe.data(), w, h, energy_sigma);
    hostweave::BlurMask(oe.data(), w, h, energy_sigma);
    // The share of the plate's detail that must be missing for a full mask value: 0.9 at
    // sensitivity 0, 0.15 at 100.
    const float t = 0.9f - 0.75f * clamp_sensitivity(sensitivity) / 100.0f;
    std::vector<float> mask(n, 0.0f);
    hostweave::ParallelRange(h, [&](int j0, int j1) {
        for (size_t k = static_cast<size_t>(j0) * w; k < static_cast<size_t>(j1) * w; ++k) {
            // Where the plate itself is nearly flat the mask stays 0, since the ratio below would
            // react to tiny differences. The negated test skips NaN too.
            if (!(pe[k] >= 0.0015f)) continue;
            // Only detail the output has lost counts; where it has more than the plate the result
            // is 0. With pe = 0.01 and oe = 0.004, sensitivity 0 gives 0.006 / 0.009, about 0.67,
            // while sensitivity 100 gives about 4, cut to 1.
            const float v = std::max(0.0f, pe[k] - oe[k]) / (pe[k] * t + 1e-6f);
            mask[k] = std::min(std::max(v, 0.0f), 1.0f);
        }
    });
    // Before the blur, pixels that are not opaque are emptied so they add nothing to it.
    // Afterwards the much lower limit clears just the nearly transparent ones, so the mask can
    // fade out over a soft edge.
    kill_mask_off_head(mask, w, h, box.x0, box.y0, output, 0.9f);
    hostweave::BlurMask(mask.data(), w, h, std::max(1.0f, size));
    kill_mask_off_head(mask, w, h, box.x0, box.y0, output, 1e-4f);
    if (show_mask) {
        // Alpha is saved only now because the cuts above still read the output's own alpha, and
        // clear_image wipes it.
        const auto alpha = save_alpha(output);
        clear_image(output);
        paint_mask(output, alpha, mask, box.x0, box.y0, w, h);
        return;
    }
    if (!(amount > 0.01f)) return;
    // amount is a percentage without an upper limit. At amount 50, a mask value of 0.8 and a plate
    // detail of 0.01 add 0.004.
    const float k = amount / 100.0f;
    hostweave::ParallelRange(h, [&](int j0, int j1) {
        for (int j = j0; j < j1; ++j)
            for (int i = 0; i < w; ++i) {
                const size_t q = static_cast<size_t>(j) * w + i;
                const float m = mask[q];
                if (!(m > 0.0f)) continue;
                Pixel& o = output.at(box.x0 + i, box.y0 + j);
                // The detail is signed, so it can darken as well as lighten. The sum is not
                // clamped, and alpha is not changed.
                o.r += m * k * (plate[q * 4 + 1] - plate_blur[q * 4 + 1]);
                o.g += m * k * (plate[q * 4 + 2] - plate_blur[q * 4 + 2]);
                o.b += m * k * (plate[q * 4 + 3] - plate_blur[q * 4 + 3]);
            }
    });
}

}  // namespace uvgrain

namespace kx2 {

void show_rewrap_diff_mask(hostweave::ImageBuf& output, const hostweave::ImageBuf& reference,
                           int offset_x, int offset_y, float sensitivity) {
    // The namespace prefix is needed: without it the name would find this function itself and
    // recurse.
    uvgrain::show_rewrap_diff_mask(output, reference, offset_x, offset_y, sensitivity);
}

// Passes tight_box as true, so callers from this namespace get the reduced work area unless they
// ask for the mask.
void reinject_plate_grain(hostweave::ImageBuf& output, const hostweave::ImageBuf& reference,
                          int offset_x, int offset_y, float size, float amount, float sensitivity,
                          bool show_mask) {
    uvgrain::reinject_plate_grain(output, reference, offset_x, offset_y, size, amount, sensitivity,
                                  show_mask, true);
}

}  // namespace kx2
