// The inside of the mouth (teeth, gums, tongue, mouth sock) as vertex and
// triangle sets of one head model, and the poke test that tells how much of
// the teeth shows through the lips for one posed head.
#pragma once

#include "model/vez_model.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace kx2 {

struct MouthSets {
  const VezModel* model = nullptr;           // the object the sets were built for
  std::vector<uint8_t> interior;             // per vertex: teeth, gums, tongue or sock
  std::vector<uint8_t> tri_interior;         // per triangle: all corners interior
  std::vector<uint8_t> tri_teeth;            // per triangle: all corners teeth or gums
  std::vector<int32_t> moved;                // teeth, gums and tongue, ascending
  std::vector<int32_t> upper_teeth;          // rigid reference of the push-back
  Eigen::Matrix<double, Eigen::Dynamic, 3> upper_teeth_template;  // float-rounded
  Eigen::MatrixXi triangles;                 // T x 3 copy of the model's list
};

// The sets of this model object, built on first use. Shared ownership keeps
// a record valid for its readers even when another model object asks for
// its own sets at the same time.
std::shared_ptr<const MouthSets> mouth_sets_for(const VezModel& model);

// Side of the square poke raster, in cells.
constexpr int kPokeRaster = 384;

// Rasterises the model's triangles into a kPokeRaster^2 depth buffer: x, y are
// cell coordinates and z depths per vertex; a non-zero mask byte leaves that
// triangle out. ids gets the front triangle (-1 none), depth its depth
// (+infinity where nothing was drawn).
void poke_raster(const MouthSets& sets, const std::vector<double>& x, const std::vector<double>& y,
                 const std::vector<double>& z, const std::vector<uint8_t>* mask, std::vector<int32_t>& ids,
                 std::vector<double>& depth);
// Two poke_raster calls over the same projected vertices in one pass, each
// with its own mask; every buffer ends as its own call would leave it.
void poke_raster_pair(const MouthSets& sets, const std::vector<double>& x, const std::vector<double>& y,
                      const std::vector<double>& z, const std::vector<uint8_t>* mask_a, std::vector<int32_t>& ids_a,
                      std::vector<double>& depth_a, const std::vector<uint8_t>* mask_b, std::vector<int32_t>& ids_b,
                      std::vector<double>& depth_b);

// Number of raster cells in which teeth or gums are the front surface while
// the outer surface lies less than 12 mm behind them. vertices: V x 3 posed
// in model space; rotation: model to camera.
int32_t teeth_back_poke(const VezModel& model, const VezModel::MatX3d& vertices, const Eigen::Matrix3d& rotation);

}  // namespace kx2
