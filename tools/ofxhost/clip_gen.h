// A short synthetic clip: a head-like blob moving over a soft background.
#pragma once

#include <string>

#include "tools/ofxhost/pixels.h"

namespace ofxhost {

void synth_frame(int width, int height, int index, int count, FloatImage &out);
// Writes `count` frames named frame_0000.<ext> into `dir` (created if missing).
bool write_synthetic_clip(const std::string &dir, int width, int height, int count, bool exr, std::string &err);

}  // namespace ofxhost
