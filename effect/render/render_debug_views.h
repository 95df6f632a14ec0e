// The render's inspection views of what the last Analyze stored for the
// frame: the segmentation map, the three dense-map views, and the detections
// with their landmarks. Every missing piece of data shows a banner.
#pragma once

#include "src/image_buf.h"

namespace hostweave {
class RenderContext;
}

namespace kx2 {

struct AnalyzeFrameCache;

// Draws the view display_mode or seg_solo asks for over the plate copy.
// (ox, oy): where plate pixel (0, 0) lies in the output. True when the render
// ends here (the solo segmentation map).
bool draw_render_debug_views(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, int display_mode,
                             bool seg_solo, AnalyzeFrameCache* cache, int ox, int oy);

// The landmark colour of a confidence c in 0..1: red through yellow to green.
void landmark_colour(float c, float rgb[3]);

}  // namespace kx2
