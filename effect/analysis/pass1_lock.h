// Keeps Pass 1 on the locked subject, frame by frame on the host thread:
// either the pre-pass's boxes (other people's tracks blacked out) or, without
// them, re-detection near the last box with recovery by face identity.
#pragma once

#include <cstdint>
#include <vector>

#include "effect/analysis/own_path_run.h"
#include "inference/person_box.h"

namespace kx2 {

// Face-identity similarity a re-detection must exceed to take the subject back.
constexpr float kLockRecoverySimilarity = 0.35f;

// Dot product over the shorter of the two embeddings.
float embedding_similarity(const std::vector<float>& a, const std::vector<float>& b);

struct SubjectLockFollower {
    explicit SubjectLockFollower(OwnPathRun& run);

    bool active() const { return locked_; }
    // Following takes the pre-pass's boxes: no detection on the host thread.
    bool follows_prepass() const { return use_prepass_; }
    // Frame f at its working size (w x h; fetched as source_w x source_h):
    // the subject's box in working pixels, or false when the frame has none.
    // May black out bystanders in pixels.
    bool follow(int f, std::vector<uint8_t>& pixels, int w, int h, int source_w, int source_h, PersonBox& box);
    // The instance's lock box becomes the last source-pixel subject box.
    void write_back();

private:
    bool from_prepass(int f, std::vector<uint8_t>& pixels, int w, int h, int source_w, int source_h, PersonBox& box);
    bool by_detection(int f, const std::vector<uint8_t>& pixels, int w, int h, int source_w, int source_h,
                      PersonBox& box);
    void capture_embedding(const std::vector<uint8_t>& pixels, int w, int h);

    OwnPathRun& run_;
    bool locked_ = false;
    bool use_prepass_ = false;
    bool have_current_ = false;
    bool blackout_logged_ = false;
    PersonBox current_;      // working pixels of the last frame followed
    PersonBox last_source_;  // source pixels
};

}  // namespace kx2
