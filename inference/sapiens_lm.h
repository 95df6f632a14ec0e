// The pose network's 308 key points as weighted 2-D targets for head-model
// vertices: the key-point-to-vertex mapping (read once with the head model),
// the network input from a head crop, heatmap decoding and the rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

struct VezModel;

constexpr int32_t kSapiensKeypoints = 308;

// N rows: vertex ids, crop positions (x, y interleaved, crop pixels), weights (mean 1).
struct SapiensLMRows {
    std::vector<int32_t> vertex_ids;
    std::vector<double> crop_xy;
    std::vector<double> weights;
    size_t size() const { return vertex_ids.size(); }
    void clear() {
        vertex_ids.clear();
        crop_xy.clear();
        weights.clear();
    }
};

bool load_sapiens_lm_mapping(const std::string& path, const VezModel& model, std::string& error);
bool sapiens_lm_ready();
std::vector<int32_t> sapiens_lm_body_anchor_vertices();
std::vector<int32_t> sapiens_lm_all_vertices(bool include_body_sets);

// Places the size x size RGB crop on a canvas of the network's aspect and
// resizes it into a 3 x net_h x net_w tensor. A crop point (x, y) lands on
// network point (scale x + offset_x, scale y + offset_y).
bool sapiens_lm_frame_518(const uint8_t* crop, int32_t size, int32_t net_w, int32_t net_h,
                          std::vector<float>& tensor, double& offset_x, double& offset_y,
                          double& scale, std::string& error);

void sapiens_lm_decode(const float* heatmaps, int32_t k, int32_t hm, int32_t wm, int32_t out_w,
                       int32_t out_h, std::vector<double>& keypoints,
                       std::vector<double>& confidences);

bool sapiens_lm_rows(const std::vector<double>& keypoints, const std::vector<double>& confidences,
                     double offset_x, double offset_y, double scale, int32_t size,
                     SapiensLMRows& rows, bool include_body_sets);

// crop_box: x0, y0, x1, y1 of the frame rectangle the crop of side size covers.
void sapiens_lm_to_plate(std::vector<int32_t>& vertex_ids, std::vector<double>& targets,
                         std::vector<double>& weights, const SapiensLMRows& rows,
                         const double crop_box[4], int32_t size);
void sapiens_lm_append_plate(std::vector<int32_t>& vertex_ids, std::vector<double>& targets,
                             std::vector<double>& weights, const SapiensLMRows& rows,
                             const double crop_box[4], int32_t size, double share);

// Shared by the pin rows: crop positions to frame pixels.
void lm_rows_to_plate(std::vector<int32_t>& vertex_ids, std::vector<double>& targets,
                      std::vector<double>& weights, const std::vector<int32_t>& row_ids,
                      const std::vector<double>& row_xy, const std::vector<double>& row_w,
                      const double crop_box[4], int32_t size);

}  // namespace kx2
