// A tiny effect for driving the OpenFX adapter end to end: pass-through with
// a gain and a banner, an analysis that keys a pose and writes one record per
// frame, and a probe that shows the record render reads back.
#pragma once

#include <cstdint>

namespace hwtest {

// The per-frame record the test analysis writes into "vez_data".
struct ProbeRecord {
  uint32_t tag;      // 'TVEZ'
  int32_t frame;     // analysis frame index
  float luma;        // mean source luminance of the frame, 0..1
  float time;        // host time of the frame
};
constexpr uint32_t kProbeTag = 0x5A455654u;  // "TVEZ" little-endian

}  // namespace hwtest
