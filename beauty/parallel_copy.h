// Large float copies split over the row workers (internal to the beauty
// library): a single thread cannot fill the memory bandwidth of the frame
// buffers the zone retouch moves around.
#pragma once

#include <cstddef>

namespace kx2 {

// dst[0..count) = src[0..count); the ranges must not overlap.
void copy_floats(float* dst, const float* src, size_t count);

// For y in [0, rows): dst + y * dst_stride gets `width` floats from
// src + y * src_stride.
void copy_rows(float* dst, size_t dst_stride, const float* src, size_t src_stride, size_t width, int rows);

}  // namespace kx2
