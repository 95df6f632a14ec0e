// The diagnostic log redirected to the scratch data folder; each capture
// reads the lines written since it was made.
#pragma once

#include <cstdlib>
#include <string>

#include "src/log.h"
#include "test_files.h"

namespace kx2test {

class LogCapture {
public:
    LogCapture() {
        static const bool once = [] {
            ::setenv("XDG_DATA_HOME", scratch("xdg").c_str(), 1);
            ::unsetenv("HOSTWEAVE_LOG");
            hostweave::diag::detail::reset_for_tests();
            hostweave::diag::write(hostweave::LogLevel::Info, "track file tests");
            return true;
        }();
        (void)once;
        start_ = read_file(hostweave::diag::detail::state().path).size();
    }
    std::string text() const {
        const auto b = read_file(hostweave::diag::detail::state().path);
        return b.size() > start_ ? std::string(b.begin() + start_, b.end()) : std::string();
    }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    size_t start_ = 0;
};

}  // namespace kx2test
