// Silhouette containment rows: model vertices that project onto background
// pixels of the head crop's foreground mask get a target at the nearest
// foreground pixel.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

// Process-wide silhouette vertex list, read from sil_head_vertices.npy.
bool load_sil_head_vertices(const std::string& path, std::string& error);
bool sil_head_ready();
const std::vector<int32_t>& sil_head_vertices();

// Appends a row for every model vertex (row of `projected`, mask pixels) that
// lands outside the mask, aimed at its nearest inside pixel by 4-connected
// flood order. Returns the number of rows added.
int32_t sil_augment(std::vector<int32_t>& vertex_ids, Eigen::MatrixXd& targets, std::vector<double>& weights,
                    const float* mask, int32_t width, int32_t height, const Eigen::MatrixXd& projected,
                    const double* crop_rect, double weight_factor, const std::vector<uint8_t>* skip = nullptr);

// Exact Euclidean nearest-inside map (column and row of the nearest pixel
// whose mask value is above 0.5). False, outputs untouched, when there is no
// mask, no size or no inside pixel.
bool nearest_inside_edt(const float* mask, int32_t width, int32_t height, std::vector<int32_t>& nearest_x,
                        std::vector<int32_t>& nearest_y);

// Mean of the weights times factor; 0 with no rows.
double sil_row_weight(const std::vector<double>& weights, double factor);

// Appends rows for the listed vertices (positions in plate pixels) that fall
// on background pixels of the mask image. Returns the number added.
int32_t sil_contain_rows(std::vector<int32_t>& vertex_ids, Eigen::MatrixXd& targets, std::vector<double>& weights,
                         const float* mask, int32_t width, int32_t height, const std::vector<int32_t>& nearest_x,
                         const std::vector<int32_t>& nearest_y, const Eigen::MatrixXd& projected_plate,
                         const double* crop_rect, const std::vector<int32_t>& vertices, double weight);

// (tx + s (R p).x, ty + s (R p).y) per row; pose = tx, ty, s.
Eigen::MatrixXd project_weak_persp(const Eigen::MatrixXd& points, const Eigen::Matrix3d& R, const double* pose);

}  // namespace kx2
