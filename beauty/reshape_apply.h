#pragma once
// Applying a reshape field to an image and drawing its guide overlay. Both
// work in the field's top-down pixels; flip_rows says the image's memory rows
// run bottom-up (a y-up host), in which case they flip around their work.
#include "beauty/reshape_types.h"

#include "src/image_buf.h"

namespace kx2 {

// Guide views of draw_reshape_overlay, in the order of the Guide View menu.
enum ReshapeGuideMode : int {
    kReshapeGuideAll = 0,
    kReshapeGuideFeatureHold = 1,
    kReshapeGuideSlimming = 2,
    kReshapeGuideChinLift = 3,
    kReshapeGuideArrows = 4,
};

// Bicubic backward warp with replicated edges, all four channels. Throws
// std::invalid_argument "Reshape: image/field mismatch" (image untouched).
void apply_reshape_field(hostweave::ImageBuf& image, const ReshapeField& field, bool flip_rows);

// Paints the chosen guides over the image; any other mode draws nothing.
// Throws std::invalid_argument "Reshape overlay: dimensions mismatch".
void draw_reshape_overlay(hostweave::ImageBuf& image, const ReshapeField& field, int mode, bool flip_rows);

}  // namespace kx2
