// Box scoring shared by the engine's per-frame subject pick and the head
// tracker: overlap, best match against a reference box, and which detected
// face inside a person to embed.
#pragma once

#include <utility>
#include <vector>

#include "inference/person_box.h"

namespace kx2 {

// Intersection over union; 0 when the union is (nearly) empty.
float person_iou(const PersonBox& a, const PersonBox& b);

// Index of the box with the highest IoU against ref above min_iou, else -1.
int best_person(const std::vector<PersonBox>& persons, const PersonBox& ref, float min_iou);

// Which face to embed: by similarity when given (at least min_sim), else the
// face nearest the centre (ties: higher score). {index or -1, similarity}.
std::pair<int, float> pick_scrfd_face(const std::vector<PersonBox>& faces, float centre_x,
                                      float centre_y, float scale_x, float scale_y,
                                      const std::vector<float>* sims, float min_sim);

}  // namespace kx2
