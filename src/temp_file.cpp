/*
 * Closes a finished temporary file, checks it and moves it over its target by rename, so the
 * target is touched only once each check has passed.
 */
#include "src/temp_file.h"

#include <sys/stat.h>

namespace hostweave {

TempCommit commit_temp_file(std::FILE* file, const std::string& temp_path, const std::string& target_path,
                            int64_t expected_size, const std::function<bool(const std::string&)>& verify) {
    bool ok = file != nullptr;
    if (file) {
        ok = std::fflush(file) == 0 && std::ferror(file) == 0;
        // fclose stands left of the &&, so the stream is released even when the flush has already
        // failed.
        ok = (std::fclose(file) == 0) && ok;
    }
    if (ok && expected_size >= 0) {
        struct stat st {};
        ok = ::stat(temp_path.c_str(), &st) == 0 && static_cast<int64_t>(st.st_size) == expected_size;
    }
    ok = ok && (!verify || verify(temp_path));
    if (!ok) {
        std::remove(temp_path.c_str());
        return TempCommit::write_failed;
    }
    if (std::rename(temp_path.c_str(), target_path.c_str()) != 0) {
        std::remove(temp_path.c_str());
        return TempCommit::rename_failed;
    }
    return TempCommit::ok;
}

}  // namespace hostweave
