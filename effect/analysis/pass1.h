// Pass 1's host side (run_pass1 in own_path_run.h) and the batch size the
// run opens its frame source with.
#pragma once

namespace kx2 {

// Frames per Pass 1 batch: 1 in landmark-led runs, else the hardware
// threads (at least 1).
int pass1_batch_size(bool landmark_led);

}  // namespace kx2
