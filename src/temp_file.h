// Finishing a file that was written under a temporary name: the one place
// that decides when such a file is good enough to replace its target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace hostweave {

enum class TempCommit { ok, write_failed, rename_failed };

// Flushes and closes `file` (null: the write never started), then checks that
// the stream saw no error, that the temporary holds `expected_size` bytes
// (when not negative) and that `verify` accepts it (when given), and renames
// it over `target_path`. On any failure the temporary is removed. A failing
// close counts as a failed write: buffered data may be lost, and a short file
// must never replace a good one. Callers word their own messages.
TempCommit commit_temp_file(std::FILE* file, const std::string& temp_path, const std::string& target_path,
                            int64_t expected_size = -1,
                            const std::function<bool(const std::string&)>& verify = {});

}  // namespace hostweave
