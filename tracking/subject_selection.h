// From the tracker's table of fragments to one subject track over the clip:
// short-hole filling inside fragments, the choice of the subject (click,
// reference face, or coverage times face evidence), identity merging, and
// interpolation of the holes of the merged subject.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "inference/person_box.h"
#include "inference/person_box_ops.h"

namespace kx2 {

// Track id -> frame index -> box, both ascending.
using TrackTable = std::map<int, std::map<int, PersonBox>>;

struct SubjectSelection {
    std::vector<PersonBox> boxes;
    std::vector<uint8_t> valid;
    std::vector<int> track_ids;
    bool merged = false;
};

using SelectFetchFn = std::function<bool(int frame, std::vector<uint8_t>& pixels, int& width,
                                         int& height)>;
using SelectHeadProbeFn = std::function<bool(const std::vector<uint8_t>& pixels, int width,
                                             int height, const PersonBox& person, HeadBox& head)>;
using SelectEmbedFn = std::function<std::vector<float>(const std::vector<uint8_t>& pixels,
                                                       int width, int height,
                                                       const PersonBox& person)>;
using SelectLogFn = std::function<void(const std::string& line)>;

SubjectSelection select_subject(const TrackTable& tracks, int frame_count,
                                const std::vector<float>& ref_embedding,
                                const SelectFetchFn& fetch, const SelectHeadProbeFn& head_probe,
                                const SelectEmbedFn& embed, const SelectLogFn& log,
                                const PersonBox* click_box, int click_frame, float click_x,
                                float click_y);

// Linear boxes in holes of at most max_gap frames inside each fragment.
int fill_track_gaps(TrackTable& tracks, int frame_count, int max_gap);

// Linear boxes between valid subject frames; max_gap < 0 means unlimited.
int fill_subject_gaps(SubjectSelection& selection, int frame_count, int max_gap);


}  // namespace kx2
