#pragma once
// The process-wide head model and the masks, weight fields and companion
// data derived from it once it has loaded. Callers run
// ensure_vez_model_loaded() and then test g_vez_model_ready before any use.
//
// Deliberately free of Eigen: include model/vez_model.h to read g_vez_model,
// and model/vez_globals_eigen.h for matrix views of the V x 3 fields.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "model/region_wire_cache.h"

namespace kx2 {

struct VezModel;

// The shared model; guarded by g_vez_model_mu while loading and for the one
// later write (the head-joint skinning-weight override).
extern VezModel g_vez_model;
extern std::mutex g_vez_model_mu;
// Set (release) once the model and everything below are complete; never cleared.
extern std::atomic<bool> g_vez_model_ready;
extern std::chrono::steady_clock::time_point g_vez_retry_at;
extern std::string g_vez_last_fail;

// Vertex index lists (ascending) and one-byte-per-vertex masks (1 = member).
extern std::vector<int32_t> g_skin_verts;   // "skin_exterior"
extern std::vector<int32_t> g_vk_ri2;       // skin_exterior + left_eye + right_eye
extern std::vector<uint8_t> g_rigid_tight;  // in none of the non-rigid groups
extern std::vector<uint8_t> g_shelf;        // skin below the whole hockey mask
extern std::vector<uint8_t> g_cranium;      // skin at/above it, outside the mask

extern RegionWireCache g_region_wire;

// V x 3 fields are stored row-major: element (v, c) at v*3 + c.
extern std::vector<double> g_vez_vnrm;             // unit template normals
extern std::vector<double> g_neck_basis_001;       // identity comp. 1 x neck feather
extern std::vector<double> g_neck_basis_000;       // identity comp. 0 x neck feather
extern std::vector<double> g_headshape_basis_001;  // identity comp. 1
extern std::vector<double> g_headshape_basis_002;  // identity comp. 2
extern std::vector<double> g_headshape_basis_007;  // identity comp. 7
extern std::vector<double> g_jowl_weight;          // V
extern std::vector<double> g_jowl_push_dir;        // V x 3 smoothed normals
extern std::vector<double> g_chin_drop_weight;     // V
extern std::vector<double> g_chin_drop_dir;        // V x 3, every row (0, -1, 0)
extern bool g_model_adjust_ready;
extern bool g_sapiens_lm_ok;
extern bool g_pin_lm_ok;

// Loads vez_head.npz on first success and derives everything above; while
// the file is missing or broken it retries at most every 2 seconds.
void ensure_vez_model_loaded();

}  // namespace kx2
