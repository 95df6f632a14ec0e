// Process-wide state of the Zerirora render side: the fold renderers by fold
// key (least recently used first), which instance block owns which instance
// identity, and the shared atlas subdivision. Every reader and writer of
// g_at_cache and g_at_instance_owners holds g_at_mtx; g_subdiv_mtx is taken
// only inside g_at_mtx.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace at {
struct Subdiv;
}

namespace kx2 {

struct AtRenderer;

extern std::mutex g_at_mtx;
extern std::vector<std::pair<std::string, std::shared_ptr<AtRenderer>>> g_at_cache;
extern std::unordered_map<uint64_t, void*> g_at_instance_owners;

extern std::mutex g_subdiv_mtx;
extern std::shared_ptr<const at::Subdiv> g_subdiv_ptr;
extern int32_t g_subdiv_level;  // -1 until a subdivision is built

}  // namespace kx2
