#include "uv/kx2_synthetic_grain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "src/filters_scratch.h"
#include "src/parallel_range.h"
#include "uv/grain_noise_lanes.h"
#include "uv/uv_rewrap_grain.h"
#include "uv/uv_triangle_bins.h"

namespace {

constexpr uint32_t K1 = 747796405u, K2 = 2891336453u, K3 = 277803737u, G = 2654435761u,
                   F = 0x85EBCA6Bu;

inline uint32_t P(uint32_t s) { return ((s >> ((s >> 28) + 4)) ^ s) * K3; }
inline uint32_t Hh(uint32_t u) {
    const uint32_t w = P(u * K1 + K2);
    return w ^ (w >> 22);
}
inline float S(float u) { return u * u * (3.0f - 2.0f * u); }

// Integer cell of a coordinate; huge or non-finite coordinates wrap onto a
// fixed range instead of overflowing the conversion.
inline int64_t cell_of(double f) {
    if (!std::isfinite(f)) return 0;
    f = std::min(std::max(f, -1e15), 1e15);
    return static_cast<int64_t>(std::floor(f));
}

inline float corner(uint32_t kx, uint32_t ky) {
    return static_cast<float>(static_cast<int32_t>(Hh(kx ^ ky))) * (1.0f / 2147483648.0f);
}

float encode(float x, int colorspace) {
    if (colorspace == 1) {
        x = x <= 0.0031308f ? 12.92f * x : 0.3226f * std::sqrt(x) + 0.6774f * std::sqrt(std::sqrt(x));
    } else if (colorspace == 2) {
        x = x <= 0.0078125f ? 10.5402f * x + 0.0729055f : (std::log2(x) + 9.72f) / 17.52f;
    }
    return std::min(std::max(x, 0.0f), 1.0f);
}

void response_table(const kx2::SyntheticGrainSettings& s, float* table) {
    const float m = std::max(0.002f, s.midpoint);
    const float r = s.dark_rolloff < 0.001f ? 0.001f : std::min(m - 0.001f, s.dark_rolloff);
    for (int i = 0; i < 256; ++i) {
        const float x = encode(i * 0.00392157f, s.colorspace);
        float v;
        if (x >= m) {
            const float u = (1.0f - m) > 0.001f ? (x - m) / (1.0f - m) : 1.0f;
            v = s.mid + (s.hi - s.mid) * S(u);
        } else if (m - 0.0005f <= r) {
            v = s.shadow + (s.mid - s.shadow) * S(x / m);
        } else if (x < r) {
            const float u = r <= 0.001f ? 0.0f : x / r;
            v = s.shadow + (s.mid - s.shadow) * S(u);
        } else {
            v = s.mid;
        }
        table[i] = v;
    }
}

}  // namespace

namespace {

// value_at along one row: the row's cell and weight, and the corners of the
// last column cell, which neighbouring pixels share. Gives value_at's own
// values.
struct RowValues {
    float fy;
    uint32_t seed;
    int64_t iy;
    float wy;
    uint32_t ky0, ky1;
    int64_t ix = 0;
    bool have = false;
    float c[4];

    RowValues(float fy_, uint32_t seed_) : fy(fy_), seed(seed_), iy(cell_of(fy_)) {
        wy = std::isfinite(fy) ? S(static_cast<float>(fy - static_cast<double>(iy))) : 0.0f;
        ky0 = static_cast<uint32_t>(iy) * G, ky1 = static_cast<uint32_t>(iy + 1) * G;
    }

    __attribute__((noinline)) float at(float fx) {
        const int64_t x = cell_of(fx);
        const float wx = std::isfinite(fx) ? S(static_cast<float>(fx - static_cast<double>(x))) : 0.0f;
        if (!have || x != ix) {
            const uint32_t kx0 = Hh(seed + static_cast<uint32_t>(x)), kx1 = Hh(seed + static_cast<uint32_t>(x + 1));
            c[0] = corner(kx0, ky0), c[1] = corner(kx1, ky0), c[2] = corner(kx0, ky1), c[3] = corner(kx1, ky1);
            ix = x;
            have = true;
        }
        const float top = (1.0f - wx) * c[0] + wx * c[1];
        const float bot = (1.0f - wx) * c[2] + wx * c[3];
        return (1.0f - wy) * top + wy * bot;
    }
};

// The grain noise along one row, one or two octaves.
struct RowNoise {
    RowValues base, fine;
    float inverse_cell, x_scale;
    bool two_octaves;

    RowNoise(float fy, uint32_t seed, float inverse, bool octaves, float xs)
        : base(fy, seed), fine(2.0f * fy, seed + 0x12345678u), inverse_cell(inverse), x_scale(xs),
          two_octaves(octaves) {}

    // Column x in the host's whole-frame columns.
    __attribute__((noinline)) float at(double x) {
        const float fx = static_cast<float>(x) * inverse_cell * x_scale;
        float v = base.at(fx);
        if (two_octaves) v = 0.667f * v + 0.333f * fine.at(2.0f * fx);
        return v;
    }
};

}  // namespace

void grain_noise_scalar_scanline(float* out, int count, float y, uint32_t seed, float inverse_cell,
                                 bool two_octaves, int x_start, float x_scale, float y_scale) {
    if (!out) return;
    RowNoise noise(y * inverse_cell * y_scale, seed, inverse_cell, two_octaves, x_scale);
    for (int i = 0; i < count; ++i) out[i] = noise.at(static_cast<double>(x_start) + i);
}

namespace kx2 {
namespace {

constexpr float kGrainMinAlpha = 1e-5f, kGrainMinWeight = 1e-5f;

void grain_over_mask(hostweave::ImageBuf& image, int offset_x, int offset_y, double time, double frame_rate,
                     float downsample, float pixel_aspect, const SyntheticGrainSettings& s, const float* mask,
                     int mask_x0, int mask_y0, int mask_w, int mask_h, float strength, float min_alpha);

}  // namespace

void apply_rewrap_synthetic_grain(hostweave::ImageBuf& image, const hostweave::ImageBuf& reference,
                                  int offset_x, int offset_y, float sensitivity,
                                  const SyntheticGrainSettings& settings, double time,
                                  double frame_rate, float downsample, float pixel_aspect) {
    if (!(settings.intensity >= 1e-4f) || !(settings.mix >= 0.001f)) return;
    // Pooled: a fresh frame-sized mask would cost a page fault a page.
    hostweave::filters_detail::ScratchFloats mask_plane(
        image.usable() ? static_cast<size_t>(image.width) * static_cast<size_t>(image.height) : 0);
    std::vector<float>& mask = mask_plane.vec();
    int x0 = 0, y0 = 0, w = 0, h = 0;
    // Mask values of at most kGrainMinWeight add no grain, so the mask need
    // only cover the box that holds the larger ones.
    if (!uvgrain::build_rewrap_diff_mask_near_changes(image, reference, offset_x, offset_y, sensitivity,
                                                      kGrainMinWeight, mask, x0, y0, w, h))
        return;
    // The mask's cut of nearly clear pixels is left to the grain, which skips
    // pixels below the same alpha as it reads them: one pass less over the
    // frame, and rows the mask leaves empty never read their pixels.
    grain_over_mask(image, offset_x, offset_y, time, frame_rate, downsample, pixel_aspect, settings,
                    mask.data(), x0, y0, w, h, 1.0f, uvgrain::kDiffMaskMinAlpha);
}

void apply_synthetic_grain_in_place(hostweave::ImageBuf& image, int offset_x, int offset_y,
                                    double time, double frame_rate, float downsample,
                                    float pixel_aspect, const SyntheticGrainSettings& s,
                                    const float* mask, int mask_x0, int mask_y0, int mask_w,
                                    int mask_h, float strength) {
    grain_over_mask(image, offset_x, offset_y, time, frame_rate, downsample, pixel_aspect, s, mask, mask_x0,
                    mask_y0, mask_w, mask_h, strength, kGrainMinAlpha);
}

namespace {

// The grain over pixels of alpha at least min_alpha (and at least
// kGrainMinAlpha) where the mask, if any, weighs more than kGrainMinWeight.
void grain_over_mask(hostweave::ImageBuf& image, int offset_x, int offset_y, double time, double frame_rate,
                     float downsample, float pixel_aspect, const SyntheticGrainSettings& s, const float* mask,
                     int mask_x0, int mask_y0, int mask_w, int mask_h, float strength, float min_alpha) {
    if (!image.usable() || image.width < 1 || image.height < 1) return;
    if (!(s.intensity >= 1e-4f) || !(s.mix >= 0.001f)) return;
    if (mask && (mask_w < 1 || mask_h < 1)) return;

    const double fv = time * frame_rate;
    int64_t n = 0;
    if (std::isfinite(fv)) {
        const double c = std::min(std::max(fv, -9e15), 9e15);
        n = static_cast<int64_t>(c + std::copysign(0.49999999999999994, c));
        if (n < 0) n = 0;
    }
    const float tf = static_cast<float>(time);
    uint32_t tbits;
    std::memcpy(&tbits, &tf, sizeof(tbits));
    const uint32_t t = tbits + static_cast<uint32_t>(s.seed) * K1 + static_cast<uint32_t>(n) * F;
    const uint32_t h = t * K1 + K2;
    const uint32_t seed0 = h ^ (h >> 16);
    const uint32_t v = seed0 * K1;
    const uint32_t w1 = P(v + 905269864u), w2 = P(v + 924831434u);
    const uint32_t seeds[3] = {seed0, w1 ^ (w1 >> 22), w2 ^ (w2 >> 22)};

    float table[256];
    response_table(s, table);

    const float base = downsample * s.size;
    const float factors[3] = {s.size_r, s.size_g, s.size_b};
    const float A = s.aspect;
    const float ax = A > 0.0f ? 1.0f / (std::fabs(A) + 1.0f) : 1.0f;
    const float ay = A < 0.0f ? 1.0f / (std::fabs(A) + 1.0f) : 1.0f;
    const float pa = std::isfinite(pixel_aspect) ? pixel_aspect : 1.0f;
    const float xs = ax / std::max(0.01f, pa), ys = ay;
    float inverse[3];
    bool octaves[3];
    for (int c = 0; c < 3; ++c) {
        const float sc = (1.0f + 2.0f * s.softness) * base * factors[c];
        const float cell = std::isfinite(sc) ? std::max(0.1f, sc) : 0.1f;
        inverse[c] = 1.0f / cell;
        octaves[c] = std::min(sc * xs, sc * ys) >= 2.0f;
    }
    const float amp[3] = {s.intensity * s.amp_r, s.intensity * s.amp_g, s.intensity * s.amp_b};
    const bool colour = s.saturation >= 0.001f;

    const int W = image.width;
    const float alpha_floor = std::max(min_alpha, kGrainMinAlpha);

    // Rows are independent: each worker draws its own rows' noise into its
    // own lines. The grain reaches only the rows of the head, so the rows go
    // out in small bands to whichever worker is free.
    const int y_first = mask ? static_cast<int>(std::clamp<long long>(mask_y0, 0, image.height)) : 0;
    const int y_end =
        mask ? static_cast<int>(std::clamp<long long>(static_cast<long long>(mask_y0) + mask_h, 0, image.height))
             : image.height;
    const int rows_in = std::max(0, y_end - y_first);
    kx2::uvr::for_each_band((rows_in + kx2::uvr::kBandRows - 1) / kx2::uvr::kBandRows, [&](int band) {
        const int row0 = y_first + kx2::uvr::band_first_row(band), row1 = y_first + kx2::uvr::band_end_row(band, rows_in);
        thread_local std::vector<float> rows[3];
        // Room for the last block of eight noise columns.
        for (auto& r : rows)
            if (r.size() < static_cast<size_t>(W) + 8) r.resize(static_cast<size_t>(W) + 8);
        for (int y = row0; y < row1; ++y) {
            int c0 = 0, c1 = W;
            // The mask row, indexed by image column over [c0, c1).
            const float* mrow = nullptr;
            if (mask) {
                if (y < mask_y0 || y >= static_cast<long long>(mask_y0) + mask_h) continue;
                c0 = std::max(mask_x0, 0);
                c1 = static_cast<int>(std::min<long long>(static_cast<long long>(mask_x0) + mask_w, W));
                if (c0 >= c1) continue;
                mrow = mask + static_cast<size_t>(y - mask_y0) * mask_w;
            }
            // The weight of column x in [c0, c1); the mask is read before the
            // pixel, so that columns it leaves out never load their pixels.
            auto weight = [&](int x) -> float { return mrow ? strength * mrow[x - mask_x0] : 1.0f; };
            hostweave::Pixel* row = image.row(y);
            auto reached = [&](int x) {
                if (mrow && !(weight(x) > kGrainMinWeight)) return false;
                return row[x].a >= alpha_floor;
            };
            int first = c0;
            while (first < c1 && !reached(first)) ++first;
            if (first >= c1) continue;
            int last = c1 - 1;
            while (!reached(last)) --last;
            const int xs0 = static_cast<int>(static_cast<long long>(offset_x) + first);
            const float yy = static_cast<float>(static_cast<long long>(offset_y) + y);
            // A column's noise depends on the column alone: only the pixels
            // the grain reaches compute theirs (a sparse mask leaves most of
            // the span untouched).
            const int planes = colour ? 3 : 1;
            RowNoise noise[3] = {{yy * inverse[0] * ys, seeds[0], inverse[0], octaves[0], xs},
                                 {yy * inverse[1] * ys, seeds[1], inverse[1], octaves[1], xs},
                                 {yy * inverse[2] * ys, seeds[2], inverse[2], octaves[2], xs}};
            // Eight columns at a time where the lanes serve (one octave),
            // else column by column.
            for (int b = first; b <= last; b += 8) {
                const int n = std::min(8, last - b + 1);
                unsigned want = 0;
                for (int k = 0; k < n; ++k) want |= static_cast<unsigned>(reached(b + k)) << k;
                if (want == 0) continue;
                for (int c = 0; c < planes; ++c) {
                    float* dst = rows[c].data() + (b - first);
                    const RowValues& rv = noise[c].base;
                    if (!octaves[c] &&
                        grain::noise_lanes8(grain::NoiseRowKeys{rv.seed, rv.wy, rv.ky0, rv.ky1},
                                            static_cast<int64_t>(xs0) + (b - first), inverse[c], xs, dst))
                        continue;
                    for (unsigned m = want; m != 0; m &= m - 1) {
                        const int k = __builtin_ctz(m);
                        dst[k] = noise[c].at(static_cast<double>(xs0) + (b + k - first));
                    }
                }
            }
            for (int x = first; x <= last; ++x) {
                if (!reached(x)) continue;
                hostweave::Pixel& p = row[x];
                const float a = p.a;
                const float m = weight(x);
                float L = 0.2126f * p.r + 0.7152f * p.g + 0.0722f * p.b;
                if (a <= 0.999f) L /= a;
                const float li = 255.0f * L;
                const int idx = std::isfinite(li) ? static_cast<int>(std::min(std::max(li, 0.0f), 255.0f)) : 0;
                const int k = x - first;
                float nz[3];
                if (!colour) {
                    nz[0] = nz[1] = nz[2] = rows[0][k];
                } else {
                    const float g = (rows[0][k] + rows[1][k] + rows[2][k]) * 0.333333f * (1.0f - s.saturation);
                    for (int c = 0; c < 3; ++c) nz[c] = s.saturation * rows[c][k] + g;
                }
                const float q = a * table[idx] * s.mix * m;
                float* ch[3] = {&p.r, &p.g, &p.b};
                float d[3];
                float lim = 1.0f;
                for (int c = 0; c < 3; ++c) {
                    d[c] = q * nz[c] * amp[c];
                    // The smaller room on either side, whichever way the step
                    // goes, so the grain stays symmetric about the pixel and
                    // fades out towards 0 and alpha instead of clipping on one
                    // side only. Room for the whole step gives a quotient of at
                    // least 1, which leaves the limit as it is: only a step
                    // that needs more divides.
                    const float ad = std::fabs(d[c]);
                    if (ad > 1e-10f) {
                        const float room = std::min(a - *ch[c], *ch[c]);
                        if (!(room >= ad)) lim = std::min(lim, room / ad);
                    }
                }
                lim = std::max(0.0f, lim);
                if (!std::isfinite(lim)) continue;
                for (int c = 0; c < 3; ++c) *ch[c] += lim * d[c];
            }
        }
    });
}

}  // namespace

}  // namespace kx2
