// Seams of the V1 track for tests and tools: the per-frame detector can be
// replaced (the FLAME side stays real), and the FLAME parameter block's
// evaluation into correspondences is reachable on its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tracking/kadrix_decode.h"
#include "tracking/kadrix_letterbox.h"
#include "tracking/v1_track.h"

namespace kx2 {
namespace v1_detail {

// Frame (packed BGR) -> decoded heads and the letterbox used; false when the
// inference failed.
using FrameDetector = std::function<bool(const uint8_t* bgr, int width, int height, float aspect,
                                         float threshold, std::vector<KadrixResult>& results,
                                         LetterboxInfo& info)>;

// Loads the FLAME tables and uses detector instead of the detection core.
bool init_with_detector(const std::string& flame_data_dir, FrameDetector detector,
                        std::string& error);

// The FLAME head of a block as 820 correspondences in frame pixels; false
// when the block is not finite or its evaluation is not.
bool params_to_correspondences(const float* block, float score, const LetterboxInfo& info,
                               int width, int height, std::vector<Correspondence>& out);

}  // namespace v1_detail
}  // namespace kx2
