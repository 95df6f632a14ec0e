#include "inference/bilinear_table.h"

namespace kx2 {
namespace bilinear {

void resize_bytes_to_planes(const uint8_t* frame, int32_t width, int32_t height, int32_t dst_w,
                            int32_t dst_h, double ratio_x, double ratio_y, float* plane0,
                            float* plane1, float* plane2, int32_t dst_stride,
                            const int32_t src_byte[3], const float mean[3], const float stdev[3]) {
    if (!frame || width < 1 || height < 1 || dst_w < 1 || dst_h < 1) return;
    const std::vector<Tap> tx = taps(width, dst_w, ratio_x);
    const std::vector<Tap> ty = taps(height, dst_h, ratio_y);
    float* planes[3] = {plane0, plane1, plane2};
    float inv[3];
    for (int p = 0; p < 3; ++p) inv[p] = 1.f / stdev[p];
    const size_t stride = static_cast<size_t>(width) * 3;
    for (int32_t i = 0; i < dst_h; ++i) {
        const Tap& ry = ty[static_cast<size_t>(i)];
        const uint8_t* r0 = frame + static_cast<size_t>(ry.i0) * stride;
        const uint8_t* r1 = frame + static_cast<size_t>(ry.i1) * stride;
        const float wy = ry.w;
        for (int p = 0; p < 3; ++p) {
            const int32_t b = src_byte[p];
            float* out = planes[p] + static_cast<size_t>(i) * static_cast<size_t>(dst_stride);
            const float m = mean[p];
            const float s = inv[p];
            for (int32_t j = 0; j < dst_w; ++j) {
                const Tap& cx = tx[static_cast<size_t>(j)];
                const size_t a0 = static_cast<size_t>(cx.i0) * 3 + static_cast<size_t>(b);
                const size_t a1 = static_cast<size_t>(cx.i1) * 3 + static_cast<size_t>(b);
                const float top = r0[a0] + (static_cast<float>(r0[a1]) - r0[a0]) * cx.w;
                const float bot = r1[a0] + (static_cast<float>(r1[a1]) - r1[a0]) * cx.w;
                out[j] = ((top + (bot - top) * wy) - m) * s;
            }
        }
    }
}

}  // namespace bilinear
}  // namespace kx2
