// One frame of Pass 1: the head networks on one frame and the frame's
// correspondences (landmark rows or dense rows with optional landmark rows)
// in plate pixels, with the side products the later stages read.
#pragma once

#include <cstdint>
#include <vector>

#include "effect/analysis/own_path_run.h"
#include "inference/head_crop.h"
#include "inference/person_box.h"

namespace kx2 {

class Kx2Engine;

// Mattes bystanders out of a head crop in place when the frame has two or more
// faces and another face overlaps the one nearest the crop centre. Acts only
// with the engine's gate switch on and the matting and face networks loaded.
// head may be null (the nearest face's box is the subject then).
void kx2_sam2_gate_landmark_crop(Kx2Engine& engine, const uint8_t* frame, int width, int height,
                                 const HeadCrop& crop, std::vector<uint8_t>& crop_pixels, int side,
                                 const HeadBox* head);

}  // namespace kx2
