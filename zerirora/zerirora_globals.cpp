/*
 * Gives the shared render state its single definition, with the containers empty at start-up.
 */
#include "zerirora/zerirora_globals.h"

namespace kx2 {

std::mutex g_at_mtx;
std::vector<std::pair<std::string, std::shared_ptr<AtRenderer>>> g_at_cache;
std::unordered_map<uint64_t, void*> g_at_instance_owners;

std::mutex g_subdiv_mtx;
std::shared_ptr<const at::Subdiv> g_subdiv_ptr;
int32_t g_subdiv_level = -1;

}  // namespace kx2
