/*
 * Holds the storage for the shared head model, its lock and ready flag, and the data derived from
 * it. The loader fills them under the mutex and raises the ready flag last.
 */
#include "model/vez_globals.h"

#include "model/vez_model.h"

namespace kx2 {

VezModel g_vez_model;
std::mutex g_vez_model_mu;
std::atomic<bool> g_vez_model_ready{false};
// Starts at the clock's epoch, so the first load attempt is not held back.
std::chrono::steady_clock::time_point g_vez_retry_at{};
std::string g_vez_last_fail;

std::vector<int32_t> g_skin_verts;
std::vector<int32_t> g_vk_ri2;
std::vector<uint8_t> g_rigid_tight;
std::vector<uint8_t> g_shelf;
std::vector<uint8_t> g_cranium;

RegionWireCache g_region_wire;

std::vector<double> g_vez_vnrm;
std::vector<double> g_neck_basis_001;
std::vector<double> g_neck_basis_000;
std::vector<double> g_headshape_basis_001;
std::vector<double> g_headshape_basis_002;
std::vector<double> g_headshape_basis_007;
std::vector<double> g_jowl_weight;
std::vector<double> g_jowl_push_dir;
std::vector<double> g_chin_drop_weight;
std::vector<double> g_chin_drop_dir;
bool g_model_adjust_ready = false;
bool g_sapiens_lm_ok = false;
bool g_pin_lm_ok = false;

}  // namespace kx2
