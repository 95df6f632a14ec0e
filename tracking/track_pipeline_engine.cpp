// The pre-pass over the process's inference engine.
#include "inference/engine.h"
#include "tracking/track_pipeline.h"

namespace kx2 {

// The functions in the returned backend hold the engine by reference, so the engine must outlive
// the backend and any copy of it.
TrackPipelineBackend track_backend_of(Kx2Engine& e) {
    TrackPipelineBackend b;
    // The atomics are loaded inside the lambdas, not when the backend is built, so a detector
    // switch or a model loaded during a pass, for instance through init_facerec, shows up at the
    // next call.
    b.detector_backend = [&e] { return static_cast<int>(e.detector_backend.load()); };
    b.redazadadu_loaded = [&e] { return e.redazadadu_loaded.load(); };
    b.facerec_loaded = [&e] { return e.facerec_loaded.load(); };
    b.init_facerec = [&e](const std::string& path, bool gpu) { return e.init_facerec(path, gpu); };
    b.set_reid_ref_kind = [&e](int kind) { e.reid_ref_kind.store(kind); };
    b.detect_faces_scrfd = [&e](const uint8_t* px, int w, int h, float t) {
        return e.detect_faces_scrfd(px, w, h, t);
    };
    b.detect_heads_redazadadu = [&e](const uint8_t* px, int w, int h, float t) {
        return e.detect_heads_redazadadu(px, w, h, t);
    };
    b.detect_persons = [&e](const uint8_t* px, int w, int h, float t) {
        return e.detect_persons(px, w, h, t);
    };
    b.embed_person_aligned = [&e](const uint8_t* px, int w, int h, const PersonBox& p,
                                  std::vector<float>& out) {
        // The engine's last argument has no counterpart in TrackPipelineBackend and is fixed to
        // nullptr here.
        return e.embed_person_aligned(px, w, h, p, out, nullptr);
    };
    b.run_sapiens_head = [&e](const uint8_t* px, int w, int h, const PersonBox& p, int index,
                              HeadBox& head) { return e.run_sapiens_head(px, w, h, p, index, head); };
    return b;
}

TrackPipelineResult run_track_pipeline(int frame_count, int width, int height,
                                       const PersonBox& click_box,
                                       std::vector<float>& lock_embedding, Kx2Engine& engine,
                                       const std::string& facerec_path, bool use_gpu,
                                       const TrackFetchFn& fetch, const TrackProgressFn& progress,
                                       const TrackLogFn& log, bool keep_frames, int click_frame,
                                       bool use_scrfd, float click_x, float click_y) {
    // The backend argument selects the other overload, which does the work; passing the engine on
    // instead would recurse without end. The temporary backend lives until that call returns, so
    // the pass may hold it by reference but must not keep the reference afterwards.
    return run_track_pipeline(frame_count, width, height, click_box, lock_embedding,
                              track_backend_of(engine), facerec_path, use_gpu, fetch, progress, log,
                              keep_frames, click_frame, use_scrfd, click_x, click_y);
}

}  // namespace kx2
