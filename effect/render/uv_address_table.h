// The process-wide UV address table of the head model, kept for one atlas
// side at a time; the Zerirora offset and occlusion steps map atlas texels
// back onto the plate with it.
#pragma once

#include <memory>

#include "effect/render/render_caches.h"

namespace kx2 {

struct VezModel;

// True when g_uv_addr holds a valid table for side S, building it when
// needed. False for S < 8, a model without triangles or UVs, or a table that
// covers nothing.
bool ensure_uv_addr(const VezModel& model, int S);

// The current table (null before the first build). Read it through this
// snapshot: a later build for another side replaces the pointer, not the table.
std::shared_ptr<const UvAddrTable> uv_addr_snapshot();

}  // namespace kx2
