/*
 * Resizes an interleaved 8-bit picture bilinearly into three float planes and normalises it in the
 * same pass. The entry point computes the taps, byte offsets and normalising factors once, and the
 * row loops then only read them. Two byte orders go to a templated loop and any other to a general
 * one; both do the same arithmetic.
 */
#include "inference/bilinear_table.h"

namespace kx2 {
namespace bilinear {

namespace {

// Shared by all rows of one resize. inv and bias turn (v - mean) / stdev into one multiplication
// and one addition per sample.
struct Setup {
    std::vector<Tap> tx, ty;
    std::vector<int32_t> off0, off1;  // byte offsets of both taps of every column
    float inv[3], bias[3];
};

// The byte order is a template argument for the two orders in use, so the
// inner loop reads fixed offsets.
template <int B0, int B1, int B2>
void rows_fixed(const Setup& s, const uint8_t* frame, size_t stride, int32_t dst_w, int32_t dst_h,
                float* const planes[3], int32_t dst_stride, const int32_t*) {
    const int32_t* off0 = s.off0.data();
    const int32_t* off1 = s.off1.data();
    const Tap* tx = s.tx.data();
    for (int32_t i = 0; i < dst_h; ++i) {
        const Tap& ry = s.ty[static_cast<size_t>(i)];
        const uint8_t* r0 = frame + static_cast<size_t>(ry.i0) * stride;
        const uint8_t* r1 = frame + static_cast<size_t>(ry.i1) * stride;
        const float wy = ry.w;
        // Rows advance by dst_stride, not dst_w, so the picture can sit inside a larger plane
        // whose remaining columns stay untouched.
        const size_t row = static_cast<size_t>(i) * static_cast<size_t>(dst_stride);
        float* o0 = planes[0] + row;
        float* o1 = planes[1] + row;
        float* o2 = planes[2] + row;
        for (int32_t j = 0; j < dst_w; ++j) {
            const uint8_t* a0 = r0 + off0[j];
            const uint8_t* a1 = r0 + off1[j];
            const uint8_t* c0 = r1 + off0[j];
            const uint8_t* c1 = r1 + off1[j];
            const float wx = tx[j].w;
            // Blends along the upper row, then the lower one, and the two results by wy below.
            // Upper bytes 10 and 20 with wx = 0.25 give 12.5; a lower result of 30 with wy = 0.5
            // makes 21.25 before normalising.
            const float t0 = a0[B0] + (static_cast<float>(a1[B0]) - a0[B0]) * wx;
            const float d0 = c0[B0] + (static_cast<float>(c1[B0]) - c0[B0]) * wx;
            const float t1 = a0[B1] + (static_cast<float>(a1[B1]) - a0[B1]) * wx;
            const float d1 = c0[B1] + (static_cast<float>(c1[B1]) - c0[B1]) * wx;
            const float t2 = a0[B2] + (static_cast<float>(a1[B2]) - a0[B2]) * wx;
            const float d2 = c0[B2] + (static_cast<float>(c1[B2]) - c0[B2]) * wx;
            o0[j] = (t0 + (d0 - t0) * wy) * s.inv[0] + s.bias[0];
            o1[j] = (t1 + (d1 - t1) * wy) * s.inv[1] + s.bias[1];
            o2[j] = (t2 + (d2 - t2) * wy) * s.inv[2] + s.bias[2];
        }
    }
}

// Handles byte orders known only at run time, finishing one plane's row before the next.
void rows_any(const Setup& s, const uint8_t* frame, size_t stride, int32_t dst_w, int32_t dst_h,
              float* const planes[3], int32_t dst_stride, const int32_t* src_byte) {
    for (int32_t i = 0; i < dst_h; ++i) {
        const Tap& ry = s.ty[static_cast<size_t>(i)];
        const uint8_t* r0 = frame + static_cast<size_t>(ry.i0) * stride;
        const uint8_t* r1 = frame + static_cast<size_t>(ry.i1) * stride;
        const size_t row = static_cast<size_t>(i) * static_cast<size_t>(dst_stride);
        for (int p = 0; p < 3; ++p) {
            const int32_t b = src_byte[p];
            float* o = planes[p] + row;
            for (int32_t j = 0; j < dst_w; ++j) {
                const size_t k0 = static_cast<size_t>(s.off0[static_cast<size_t>(j)] + b);
                const size_t k1 = static_cast<size_t>(s.off1[static_cast<size_t>(j)] + b);
                const float wx = s.tx[static_cast<size_t>(j)].w;
                const float t = r0[k0] + (static_cast<float>(r0[k1]) - r0[k0]) * wx;
                const float d = r1[k0] + (static_cast<float>(r1[k1]) - r1[k0]) * wx;
                o[j] = (t + (d - t) * ry.w) * s.inv[p] + s.bias[p];
            }
        }
    }
}

}  // namespace

// The source rows must be packed at width * 3 bytes, and stdev must not contain 0. Each plane
// needs room for dst_h rows at dst_stride. A null frame or a size below 1 returns with the planes
// unwritten.
void resize_bytes_to_planes(const uint8_t* frame, int32_t width, int32_t height, int32_t dst_w,
                            int32_t dst_h, double ratio_x, double ratio_y, float* plane0,
                            float* plane1, float* plane2, int32_t dst_stride,
                            const int32_t src_byte[3], const float mean[3], const float stdev[3]) {
    if (!frame || width < 1 || height < 1 || dst_w < 1 || dst_h < 1) return;
    Setup s;
    s.tx = taps(width, dst_w, ratio_x);
    s.ty = taps(height, dst_h, ratio_y);
    s.off0.resize(static_cast<size_t>(dst_w));
    s.off1.resize(static_cast<size_t>(dst_w));
    for (int32_t j = 0; j < dst_w; ++j) {
        // Counted in bytes at three per pixel, so column 10 starts at 30; the channel's own byte
        // is added in the row loops.
        s.off0[static_cast<size_t>(j)] = s.tx[static_cast<size_t>(j)].i0 * 3;
        s.off1[static_cast<size_t>(j)] = s.tx[static_cast<size_t>(j)].i1 * 3;
    }
    for (int p = 0; p < 3; ++p) {
        s.inv[p] = 1.f / stdev[p];
        // With mean 123.675 and stdev 58.395, inv is about 0.01712 and bias about -2.118, so byte
        // 0 gives -2.118 and byte 255 about 2.249.
        s.bias[p] = -mean[p] * s.inv[p];
    }
    float* const planes[3] = {plane0, plane1, plane2};
    const size_t stride = static_cast<size_t>(width) * 3;
    // One thread: the engine's callers already run frames on worker threads.
    if (src_byte[0] == 2 && src_byte[1] == 1 && src_byte[2] == 0)
        rows_fixed<2, 1, 0>(s, frame, stride, dst_w, dst_h, planes, dst_stride, src_byte);
    else if (src_byte[0] == 0 && src_byte[1] == 1 && src_byte[2] == 2)
        rows_fixed<0, 1, 2>(s, frame, stride, dst_w, dst_h, planes, dst_stride, src_byte);
    else
        rows_any(s, frame, stride, dst_w, dst_h, planes, dst_stride, src_byte);
}

}  // namespace bilinear
}  // namespace kx2
