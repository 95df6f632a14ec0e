// Identity keyframes of the run's own path: which solved frames the identity
// fit takes and how they are named in the log.
#pragma once

#include <string>
#include <vector>

namespace kx2 {

// Most keyframes the identity fit takes: 10 for landmark-led runs without the
// dense keyframe pass, else one per 15 clip frames between 3 and 10.
int identity_keyframe_max(int frame_count, bool landmark_led, bool use_a1_identity);

// Keyframes' frame numbers counted from 1, joined by ",".
std::string keyframe_label(const std::vector<int>& solved, const std::vector<int>& keyframes);

}  // namespace kx2
