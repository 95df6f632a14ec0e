// Shared state of one compute-device beauty pass and the small dispatch
// helpers its frame and zone steps use. Internal to the beauty library.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "src/gpu/compute_device.h"

namespace kx2 {

struct BeautyZoneConfig;

namespace beauty_gpu {

struct Ctx {
    gpu::Device* dev = nullptr;
    std::string* err = nullptr;   // the pass's reason text
    int32_t w = 0, h = 0;
    uint32_t n = 0;               // w x h
};

// A parameter block of 4-byte scalars, in order.
class Params {
public:
    Params& i(int32_t v) { return put(&v); }
    Params& u(uint32_t v) { return put(&v); }
    Params& f(float v) { return put(&v); }
    const void* data() const { return words_.data(); }
    size_t size() const { return 4 * words_.size(); }

private:
    template <class T>
    Params& put(const T* v) {
        uint32_t w;
        std::memcpy(&w, v, 4);
        words_.push_back(w);
        return *this;
    }
    std::vector<uint32_t> words_;
};

inline uint32_t round256(uint32_t count) { return (count + 255u) / 256u * 256u; }

inline bool run(Ctx& c, const char* kernel, uint32_t gx, uint32_t gy, const Params& p,
                std::initializer_list<gpu::Buf*> bufs) {
    return c.dev->dispatch(kernel, gx, gy, p.data(), p.size(), bufs, c.err);
}
inline bool run1d(Ctx& c, const char* kernel, uint32_t count, const Params& p, std::initializer_list<gpu::Buf*> bufs) {
    return run(c, kernel, round256(count), 1, p, bufs);
}
inline gpu::Buf* slot(Ctx& c, int32_t index, size_t bytes) { return c.dev->buffer(index, bytes, c.err); }

bool copy(Ctx& c, gpu::Buf* src, gpu::Buf* dst, uint32_t count);
bool fill(Ctx& c, gpu::Buf* buf, uint32_t count, float value);
// Three box passes per axis approximating a Gaussian (nothing below 0.5).
bool gauss(Ctx& c, gpu::Buf* image, gpu::Buf* scratch, int32_t w, int32_t h, float sigma);

// One zone's retouch on the frame planes; exclusion and post may be null.
bool zone(Ctx& c, gpu::Buf* const planes[3], gpu::Buf* zone_mask, gpu::Buf* exclusion, gpu::Buf* post, bool face,
          const BeautyZoneConfig& cfg);

}  // namespace beauty_gpu
}  // namespace kx2
