#pragma once
// The face reshape's warp field for one frame: cheeks slimmed and a stretch
// of the lower face contour lifted, features held still, background following
// up to a fixed outer boundary, folds prevented.
#include "beauty/reshape_anatomy.h"
#include "beauty/reshape_types.h"

namespace kx2 {

// Throws std::invalid_argument "Reshape: invalid frame dimensions" when the
// size is not positive, the anatomy is empty or the frame's arrays do not
// match the anatomy's vertex count. Pure: safe on several threads at once.
ReshapeField build_reshape_field(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame,
                                 const ReshapeSettings& settings, int width, int height);

// The same into a field kept between frames: its per-pixel planes keep their
// memory when the size stays, and every value is rewritten. After a throw the
// field's contents are unspecified.
void build_reshape_field_into(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame,
                              const ReshapeSettings& settings, int width, int height, ReshapeField& out);

// The same field the long way, for tests: both first passes built every
// time and the contour warp's spline evaluated on every grid cell. Its
// offsets, influences and masks equal build_reshape_field's (a zero may
// differ in sign).
ReshapeField build_reshape_field_reference(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame,
                                           const ReshapeSettings& settings, int width, int height);

}  // namespace kx2
