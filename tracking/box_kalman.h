// One tracked box over the frames of a clip: an eight-state constant-velocity
// Kalman filter over centre, aspect and height, the bookkeeping the head
// tracker needs, and the last few identity embeddings for re-identification.
// Plain arrays here; the matrix algebra lives in the .cpp.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "inference/person_box.h"
#include "inference/person_box_ops.h"

namespace kx2 {

struct KalmanTrack {
    int id = 0;
    int hits = 1;
    int time_since_update = 0;
    float score = 0.f;
    bool confirmed = false;
    std::vector<std::vector<float>> embeddings;  // oldest first, at most kMaxEmbeddings
    int last_embed_frame = -1;
    bool merge_searched = false;
    PersonBox last_box;
    int last_frame = 0;
    std::array<double, 8> x{};   // cx, cy, a, h, vcx, vcy, va, vh
    std::array<double, 64> P{};  // row-major 8 x 8

    static constexpr std::size_t kMaxEmbeddings = 5;

    KalmanTrack() = default;
    KalmanTrack(int id, const PersonBox& box, float score, int frame);

    void predict();
    void kf_update(const std::array<double, 4>& z);
    void update(const PersonBox& box, float score, int frame);
    void reupdate(const PersonBox& box, int frame);
    PersonBox box() const;
    void add_embedding(const std::vector<float>& e);
    std::vector<float> embedding() const;

    // Measurement vector (cx, cy, w / h, h) of a box.
    static std::array<double, 4> measure(const PersonBox& box);
    // The process-wide transition (8 x 8) and measurement (4 x 8) matrices,
    // row-major, built once.
    static const std::array<double, 64>& F();
    static const std::array<double, 32>& H();
    // Process and measurement noise diagonals for a state height h.
    static void noise(double h, std::array<double, 8>& q_diag, std::array<double, 4>& r_diag);
};

// Fraction of a's area that lies inside b; 0 for an empty a.
float box_containment(const PersonBox& a, const PersonBox& b);

// Cosine similarity over the common prefix; 0 for empty or near-zero vectors.
float cosine_sim(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace kx2
