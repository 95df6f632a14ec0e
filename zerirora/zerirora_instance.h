// The identity of an effect instance on disk: a random 64-bit id kept in the
// project, the process-wide table of which instance owns which id, and the
// per-instance file paths derived from it.
#pragma once

#include <cstdint>
#include <string>

namespace kx2 {

constexpr uint32_t kInstanceIdTag = 0x494E5354u;  // 'INST'

// A new random non-zero id, registered to `owner` (when given) under g_at_mtx;
// an id another owner holds is never handed out.
uint64_t alloc_instance_id(const void* owner);

// Registers `id` to `owner` unless another owner holds it. Returns true when
// `owner` holds it afterwards.
bool claim_instance_id(uint64_t id, const void* owner);

// <data folder>/alltracker/<id as 16 hex digits>.atfold; empty without a data folder.
std::string at_cache_path(uint64_t id);
// $KX2_ZERIRORA_PACKAGE_DIR/<16 hex digits>.hlpkg; empty when the variable is unset.
std::string zerirora_package_path(uint64_t id);
// Streams one file into another; false for empty or equal paths or a missing source.
bool copy_zerirora_disk_file(const std::string& from, const std::string& to);

}  // namespace kx2
