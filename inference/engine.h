// The process's one inference engine: a model session per network, the
// loaded and failed flags the rest of the effect reads, the load operations
// (GPU first, CPU retry) and the run operations of every network. The engine
// is built empty at load; the warm-up thread or Analyze fills it under
// g_engine_mtx.
#pragma once

#include <atomic>
#include <cstdint>
#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "inference/head_crop.h"
#include "inference/person_box.h"
#include "src/onnx_session.h"

namespace kx2 {

// Result of the dense per-frame path: index-aligned heads, predictions, crops.
struct Kx2EngineResult {
    std::vector<HeadBox> heads;
    std::vector<DensePrediction> predictions;
    std::vector<HeadCrop> crops;
};

// Result of the per-frame head finder; sources: 1 face inside the person box,
// 2 pose key points, 3 detection box as is, 5 the caller's head box.
struct LiteFrameResult {
    std::vector<HeadBox> heads;
    std::vector<HeadCrop> crops;
    std::vector<int32_t> sources;
};

constexpr int kEngineSessionCount = 15;

using Box4 = std::array<float, 4>;

class Kx2Engine {
public:
    // The seam every network load goes through; tests replace it to fail the
    // GPU request and watch the CPU retry.
    using SessionLoader = std::function<bool(hostweave::OnnxSession& session,
                                             const std::string& path, bool use_gpu)>;

    Kx2Engine();
    ~Kx2Engine();
    Kx2Engine(const Kx2Engine&) = delete;
    Kx2Engine& operator=(const Kx2Engine&) = delete;

    // Flags: read directly by the analysis driver and others; atomic because
    // the warm-up thread writes them while other threads may read.
    std::atomic<bool> pipeline_ready{false};
    std::atomic<bool> pointmap_loaded{false};
    std::atomic<bool> facerec_loaded{false};
    std::atomic<int32_t> reid_ref_kind{0};  // 0 aligned face, 1 head box
    std::atomic<bool> facerec_failed{false};
    std::atomic<bool> a1_loaded{false};
    std::atomic<bool> sam2_loaded{false};
    std::atomic<bool> sam2_gate_on{true};
    std::atomic<bool> da3_loaded{false}, da3_failed{false};
    std::atomic<bool> lipseg_loaded{false}, lipseg_failed{false};
    std::atomic<bool> scrfd_loaded{false};
    std::atomic<bool> pin_heatmap_loaded{false}, pin_heatmap_failed{false};
    std::atomic<bool> redazadadu_loaded{false}, redazadadu_failed{false};
    // 0 person + face detector, 1 face detector only, 2 head detector.
    std::atomic<int32_t> detector_backend{0};

    // Session table in slot order; slots 4 and 11 are never loaded.
    hostweave::OnnxSession sessions[kEngineSessionCount];
    hostweave::OnnxSession& rtmdet = sessions[0];
    hostweave::OnnxSession& sapiens = sessions[1];
    hostweave::OnnxSession& pointmap = sessions[2];
    hostweave::OnnxSession& facerec = sessions[3];
    hostweave::OnnxSession& a1 = sessions[5];
    hostweave::OnnxSession& scrfd = sessions[6];
    hostweave::OnnxSession& sam2_encoder = sessions[7];
    hostweave::OnnxSession& sam2_decoder = sessions[8];
    hostweave::OnnxSession& da3 = sessions[9];
    hostweave::OnnxSession& lipseg = sessions[10];
    hostweave::OnnxSession& pin_heatmap = sessions[12];
    hostweave::OnnxSession& redazadadu = sessions[13];
    hostweave::OnnxSession& rtmpose = sessions[14];

    std::atomic<bool> rtmpose_loaded{false}, rtmpose_failed{false};

    // ---- loading ----
    bool init(const std::string& rtmdet_path, const std::string& sapiens_path, bool use_gpu);
    bool init_pointmap(const std::string& path, bool use_gpu);
    bool init_da3depth(const std::string& path, bool use_gpu);
    bool init_lip_seg(const std::string& path, bool use_gpu);
    bool init_pin_heatmap(const std::string& path, bool use_gpu);
    bool init_rtmpose_body(const std::string& path, bool use_gpu);
    bool init_redazadadu(const std::string& path, bool use_gpu);
    bool init_scrfd(const std::string& path, bool use_gpu);
    bool init_facerec(const std::string& path, bool use_gpu);
    bool init_a1_sapiens2(const std::string& path, bool use_gpu);
    bool init_sam2(const std::string& encoder_path, const std::string& decoder_path, bool use_gpu);
    std::string model_placement();

    void set_session_loader(SessionLoader loader);  // empty restores the real load
    // Lets every session go and clears the loaded and failed-for-good flags,
    // so that the next use loads the networks again.
    void release_sessions();

    // ---- detection ----
    std::vector<PersonBox> run_rtmdet(const uint8_t* frame, int32_t width, int32_t height,
                                      float score_threshold, float containment_threshold);
    std::vector<PersonBox> detect_persons(const uint8_t* frame, int32_t width, int32_t height,
                                          float score_threshold);
    std::vector<PersonBox> detect_heads_redazadadu(const uint8_t* frame, int32_t width,
                                                   int32_t height, float score_threshold);
    std::vector<PersonBox> detect_faces_scrfd(const uint8_t* frame, int32_t width, int32_t height,
                                              float score_threshold);
    bool run_sapiens_head(const uint8_t* frame, int32_t width, int32_t height,
                          const PersonBox& person, int32_t person_index, HeadBox& head);
    std::vector<PickCandidate> detect_for_pick(const uint8_t* frame, int32_t width, int32_t height,
                                               bool heads_only);

    // ---- identity ----
    bool embed_face_aligned(const uint8_t* frame, int32_t width, int32_t height,
                            const PersonBox& face, std::vector<float>& embedding);
    bool embed_head_box(const uint8_t* frame, int32_t width, int32_t height, const HeadBox& head,
                        std::vector<float>& embedding);
    bool embed_person_aligned(const uint8_t* frame, int32_t width, int32_t height,
                              const PersonBox& person, std::vector<float>& embedding,
                              const std::vector<float>* reference);
    bool embed_person_for_reid_reference(const uint8_t* frame, int32_t width, int32_t height,
                                         const PersonBox& person, std::vector<float>& embedding);

    // ---- dense head network and isolation ----
    Kx2EngineResult process_frame_a1_sapiens2(const uint8_t* frame, int32_t width, int32_t height,
                                              float aspect, PersonBox* subject,
                                              std::vector<std::vector<uint8_t>>* crop_images,
                                              bool face_detector_only);
    bool run_a1_sapiens2(const uint8_t* frame, int32_t width, int32_t height, const HeadCrop& crop,
                         DensePrediction& prediction, std::vector<uint8_t>* crop_image,
                         const HeadBox* subject_head,
                         std::vector<std::pair<float, float>>* positives,
                         std::vector<std::pair<float, float>>* negatives,
                         const std::vector<PersonBox>* persons);
    // While on (a byte limit above 0), the dense network's buffers handed
    // back are kept for its next runs, so that frame after frame writes
    // into pages already mapped; 0 frees them and turns keeping off.
    void keep_dense_buffers(size_t max_bytes);
    // The prediction's float planes, handed back to the dense network (and
    // left empty).
    void give_back_dense_buffers(DensePrediction& prediction);
    // Makes and keeps the dense network's buffers for `frames` runs ahead
    // of them (see OnnxSession::make_buffers).
    void make_dense_buffers(int frames);
    bool sam2_gate_needed(const std::vector<PersonBox>& boxes, const PersonBox& subject) const;
    // Mattes bystanders out of a side x side crop in place when two or more
    // boxes are given and another overlaps the one nearest the crop centre
    // (subject: the given head, else that box). 0 nothing to do, 1 matted,
    // -1 the matting failed and the crop is as it was.
    int sam2_gate_crop(const std::vector<PersonBox>& boxes, const HeadCrop& crop, std::vector<uint8_t>& image,
                       int32_t side, const HeadBox* subject_head,
                       std::vector<std::pair<float, float>>* positives,
                       std::vector<std::pair<float, float>>* negatives);
    bool run_sam2_isolate(std::vector<uint8_t>& image, int32_t n, const HeadCrop& crop,
                          const Box4& subject, const std::vector<Box4>& others,
                          std::vector<std::pair<float, float>>* positives,
                          std::vector<std::pair<float, float>>* negatives);

    // ---- auxiliary networks ----
    bool run_pointmap(const uint8_t* frame, int32_t width, int32_t height,
                      std::vector<float>& points);
    bool run_da3depth(const std::vector<uint8_t>& crop518, std::vector<float>& depth);
    bool run_lip_seg(const uint8_t* frame, int32_t width, int32_t height, const int32_t rect[4],
                     std::vector<uint8_t>& labels);
    bool run_pin_heatmap(const std::vector<uint8_t>& crop518, std::vector<float>& coords,
                         std::vector<float>& log_sigmas, std::vector<float>& visibility,
                         int32_t& count);
    bool run_pin_heatmap(const std::vector<uint8_t>& crop518, std::vector<float>& coords,
                         std::vector<float>& log_sigmas, int32_t& count);
    bool run_rtmpose_body(const uint8_t* frame, int32_t width, int32_t height, const float box[4],
                          std::vector<float>& keypoints, std::vector<float>& scores);
    bool run_sapiens_heatmap(const float* tensor, int32_t h, int32_t w,
                             std::vector<float>& heatmaps, int32_t& count, int32_t& map_height,
                             int32_t& map_width);

    // ---- subject head box per frame ----
    bool headbox_scrfd_or_sapiens2(const uint8_t* frame, int32_t width, int32_t height,
                                   const PersonBox& person, int32_t person_index,
                                   float face_score_threshold, HeadBox& head, int32_t* source,
                                   const std::vector<float>* reference, const HeadBox* previous,
                                   float* similarity);
    LiteFrameResult process_frame_lite(const uint8_t* frame, int32_t width, int32_t height,
                                       float aspect, PersonBox* subject, bool raw_box,
                                       bool face_detector_only, const HeadBox* given_head,
                                       const std::vector<float>* reference,
                                       const HeadBox* previous, float* similarity);

private:
    bool load_session(hostweave::OnnxSession& s, const std::string& path, bool use_gpu);
    bool load_with_retry(hostweave::OnnxSession& s, const std::string& path, bool use_gpu,
                         const char* name, const char* loaded_message, std::atomic<bool>& loaded,
                         std::atomic<bool>* failed);
    std::vector<PersonBox> detect_faces_in_rect(const uint8_t* frame, int32_t width,
                                                int32_t height, int32_t x0, int32_t y0,
                                                int32_t x1, int32_t y1, float threshold);

    std::mutex loader_mu_;
    SessionLoader loader_;
};

// Head or face boxes as pick candidates: a box that encloses two or more of
// the others (a group box) is dropped.
std::vector<PickCandidate> pick_candidates_from_boxes(const std::vector<PersonBox>& boxes);

// IoU of two boxes of four floats (x0, y0, x1, y1).
float iou_boxes4(const Box4& a, const Box4& b);

// Where engine log lines go besides the diagnostic log (tests listen here).
using EngineLogHook = std::function<void(int level, const std::string& text)>;
void set_engine_log_hook(EngineLogHook hook);
void engine_log(int level, const std::string& text);
// True when the first `need` values of a network output are usable
// (network_output_error); otherwise logs why as an engine failure.
bool engine_output_ok(const char* network, const char* output, const std::vector<float>& values,
                      size_t need);

extern Kx2Engine g_engine;
extern std::mutex g_engine_mtx;
// Set once the person detector and the pose network are loaded; never cleared.
extern std::atomic<bool> g_engine_ready;

// Body of the detached warm-up thread (started once by the effect's idle
// handling): loads the pipeline networks and the dense head network into
// g_engine. The process's unload waits for a running body to finish.
void warm_load_engine_async(bool use_gpu);

// Runs the warm-up body on an explicit engine and flags (tests).
void warm_load_engine(Kx2Engine& engine, std::atomic<bool>& ready, bool use_gpu);

}  // namespace kx2
