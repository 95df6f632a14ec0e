// Frame and box helpers beside the tracking pre-pass: the tracking
// resolution (at most 1920 wide), blacking out other people, and the
// smoothing and gap filling of the subject's per-frame head boxes.
#pragma once

#include <cstdint>
#include <vector>

#include "inference/person_box.h"

namespace kx2 {

constexpr int kTrackMaxWidth = 1920;

void sapiens_track_dims(int w, int h, int& out_w, int& out_h);
// Area-average reduction of a packed BGR frame wider than 1920 pixels.
void downscale_for_sapiens_track(std::vector<uint8_t>& pixels, int& w, int& h);
PersonBox scale_person_box(const PersonBox& box, double sx, double sy);
void blackout_person_boxes(std::vector<uint8_t>& pixels, int w, int h,
                           const std::vector<PersonBox>& persons, const PersonBox* keep,
                           float margin);
struct TrackPipelineResult;
// Boxes of frame's other tracks: those whose id is not one of the subject's.
std::vector<PersonBox> bystander_boxes(const TrackPipelineResult& track, int frame);
void median3_head_boxes(std::vector<HeadBox>& head_boxes, const std::vector<uint8_t>& valid);
int interpolate_head_gaps(std::vector<HeadBox>& head_boxes, std::vector<uint8_t>& valid,
                          int max_gap);

}  // namespace kx2
