// The tracking pre-pass of Analyze: detect every head on every frame at the
// tracking resolution, follow them with the head tracker, capture the clicked
// subject's identity embedding, and choose the subject track; boxes come back
// in source pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "inference/person_box.h"
#include "tracking/subject_selection.h"

namespace kx2 {

class Kx2Engine;

struct TrackPipelineResult {
    struct TrackBoxId {
        PersonBox box;
        int id = 0;
    };
    std::vector<PersonBox> boxes;
    std::vector<uint8_t> valid;
    std::vector<int> track_ids;
    bool merged = false;
    bool ran = false;
    bool cancelled = false;
    int locked_frames = 0;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> track_widths, track_heights;
    std::vector<int> source_widths, source_heights;
    std::vector<std::vector<TrackBoxId>> track_boxes;
};

using TrackFetchFn = std::function<bool(int frame, std::vector<uint8_t>& pixels, int& width,
                                        int& height)>;
using TrackProgressFn = std::function<bool(int permille)>;
using TrackLogFn = std::function<void(const std::string& line)>;

// What the pre-pass needs of the inference engine. run_track_pipeline fills
// it from the engine; tests and tools may drive the pass through their own.
struct TrackPipelineBackend {
    std::function<int()> detector_backend;      // 2 = head detector
    std::function<bool()> redazadadu_loaded;
    std::function<bool()> facerec_loaded;
    std::function<bool(const std::string& path, bool use_gpu)> init_facerec;
    std::function<void(int kind)> set_reid_ref_kind;
    std::function<std::vector<PersonBox>(const uint8_t*, int, int, float)> detect_faces_scrfd;
    std::function<std::vector<PersonBox>(const uint8_t*, int, int, float)> detect_heads_redazadadu;
    std::function<std::vector<PersonBox>(const uint8_t*, int, int, float)> detect_persons;
    std::function<bool(const uint8_t*, int, int, const PersonBox&, std::vector<float>&)> embed_person_aligned;
    std::function<bool(const uint8_t*, int, int, const PersonBox&, int, HeadBox&)> run_sapiens_head;
};

TrackPipelineBackend track_backend_of(Kx2Engine& engine);

TrackPipelineResult run_track_pipeline(int frame_count, int width, int height,
                                       const PersonBox& click_box,
                                       std::vector<float>& lock_embedding, Kx2Engine& engine,
                                       const std::string& facerec_path, bool use_gpu,
                                       const TrackFetchFn& fetch, const TrackProgressFn& progress,
                                       const TrackLogFn& log, bool keep_frames, int click_frame,
                                       bool use_scrfd, float click_x, float click_y);

TrackPipelineResult run_track_pipeline(int frame_count, int width, int height,
                                       const PersonBox& click_box,
                                       std::vector<float>& lock_embedding,
                                       const TrackPipelineBackend& backend,
                                       const std::string& facerec_path, bool use_gpu,
                                       const TrackFetchFn& fetch, const TrackProgressFn& progress,
                                       const TrackLogFn& log, bool keep_frames, int click_frame,
                                       bool use_scrfd, float click_x, float click_y);

}  // namespace kx2
