// Which analysed frame of a fold cache a render time falls on: see
// at::FoldRenderer::frame_index.
#pragma once

#include "zerirora/at_fold_renderer.h"
