/*
 * Hands out random non-zero instance ids, records who owns them, and derives from an id the paths
 * of that instance's disk files.
 */
#include "zerirora/zerirora_instance.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "src/log.h"
#include "zerirora/zerirora_globals.h"

namespace kx2 {
namespace {

std::string hex16(uint64_t id) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
    return buf;
}

}  // namespace

bool claim_instance_id(uint64_t id, const void* owner) {
    std::lock_guard<std::mutex> lock(g_at_mtx);
    // emplace leaves an existing entry alone, so a repeat claim by the same owner succeeds and one
    // by another owner fails.
    auto ins = g_at_instance_owners.emplace(id, const_cast<void*>(owner));
    return ins.second || ins.first->second == owner;
}

uint64_t alloc_instance_id(const void* owner) {
    std::random_device rd("/dev/urandom");
    const uint64_t seed = (static_cast<uint64_t>(rd()) << 32) | static_cast<uint64_t>(rd());
    std::mt19937_64 gen(seed);
    // The range starts at 1, so 0 is never drawn.
    std::uniform_int_distribution<uint64_t> dist(1, ~uint64_t(0));
    for (;;) {
        const uint64_t id = dist(gen);
        // With no owner the id is returned unregistered; otherwise an id held by another owner
        // leads to a new draw.
        if (!owner || claim_instance_id(id, owner)) return id;
    }
}

std::string at_cache_path(uint64_t id) {
    const std::string root = hostweave::diag::detail::root_dir();
    if (root.empty()) return std::string();
    const std::string dir = root + "/alltracker";
    ::mkdir(dir.c_str(), 0755);
    return dir + "/" + hex16(id) + ".atfold";
}

std::string zerirora_package_path(uint64_t id) {
    const char* env = std::getenv("KX2_ZERIRORA_PACKAGE_DIR");
    if (!env || !*env) return std::string();
    ::mkdir(env, 0755);
    return std::string(env) + "/" + hex16(id) + ".hlpkg";
}

bool copy_zerirora_disk_file(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty() || from == to) return false;
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // An empty source puts nothing into out, which sets its failbit, so the copy then returns
    // false.
    out << in.rdbuf();
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace kx2
