#include "effect/render/render_caches.h"

namespace kx2 {

std::shared_ptr<const UvAddrTable> g_uv_addr;
std::mutex g_uv_addr_mtx;
std::vector<uint8_t> g_vez_face_region;

}  // namespace kx2
