// What Pass 1 keeps of one frame for the shoulder-shelf clip pass: the head
// box and the plate positions of the three body-anchor landmarks.
#pragma once

#include <array>

namespace kx2 {

struct ShelfFrameCapture {
  bool captured = false;
  std::array<double, 4> head_box{};  // x0, y0, x1, y1, plate pixels
  bool complete = false;
  std::array<std::array<double, 2>, 3> anchor_px{};
};

}  // namespace kx2
