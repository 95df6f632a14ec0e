// What the render's debug views draw of the last Analyze: the lookup of a
// frame's dense-map debug maps, the confidence, canonical-position and
// correspondence-gate renderers that stretch a small map over its crop
// rectangle of the frame, and the rectangle outline of the detection view.
#pragma once

#include "src/image_buf.h"
#include "zerirora/analyze_frame_cache.h"

namespace kx2 {

// The frame's maps: the process-wide segmentation cache's entry first,
// completed (crop, scale, gate, canonical) from the instance's analysis frame
// cache when that holds the frame; else the frame cache's maps alone. False
// when neither has the frame.
bool seg_cache_lookup(int frame, AnalyzeFrameCache* cache, A1DebugMaps& out);

// (ox, oy): where plate pixel (0, 0) lies in the image. opacity in 0..1.
void render_confidence_map(const A1DebugMaps& maps, float opacity, const hostweave::ImageBuf& image, int ox, int oy);
void render_canonical_map(const A1DebugMaps& maps, float opacity, const hostweave::ImageBuf& image, int ox, int oy);
void render_gate_map(const A1DebugMaps& maps, float opacity, const hostweave::ImageBuf& image, int ox, int oy);

// One-pixel outline in plate pixels, written opaque and clamped to the image.
void draw_rect_outline(const hostweave::ImageBuf& image, int ox, int oy, float x0, float y0, float x1, float y1,
                       float r, float g, float b);

}  // namespace kx2
