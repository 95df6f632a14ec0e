// printf-style formatting into a std::string, for log lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace hostweave {

// At most 1,023 characters; longer results are cut.
inline std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string format_text(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

}  // namespace hostweave
