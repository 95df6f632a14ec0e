// The per-frame render. Until the render driver takes over, the plate passes
// through unchanged so that hosts show the source rather than garbage.
#include <algorithm>

#include "effect/kadrix2_plugin.h"

void Kadrix2Plugin::render(hostweave::RenderContext& ctx) {
    hostweave::ImageBuf in = ctx.input();
    hostweave::ImageBuf out = ctx.output();
    if (!in.valid || !out.valid || !in.usable() || !out.usable()) return;
    const int32_t w = std::min(in.width, out.width);
    const int32_t h = std::min(in.height, out.height);
    for (int32_t y = 0; y < h; ++y) std::copy(in.row(y), in.row(y) + w, out.row(y));
}
