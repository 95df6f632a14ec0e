// "Stabilize Head" in the render: the guard that warps the finished output so
// that the tracked head holds the pose of the clip's reference frame.
#pragma once

#include "uv/kx2_stabilize.h"

namespace hostweave {
class RenderContext;
struct ImageBuf;
}  // namespace hostweave

namespace kx2 {

struct RenderFrameGeometry;
struct VezModel;

// The guard of this render (unarmed when the head cannot be measured). The
// reference is the head of the record in force at the clip's first frame
// (time 0), read through the context; see render_stabilize.cpp.
StabilizeGuard make_render_stabilizer(hostweave::RenderContext& ctx, hostweave::ImageBuf& out, const VezModel& model,
                                      const RenderFrameGeometry& g);

}  // namespace kx2
