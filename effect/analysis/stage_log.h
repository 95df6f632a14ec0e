// Timing and INFO lines of the run's own solve stages.
#pragma once

#include <chrono>
#include <string>

#include "src/log.h"

namespace kx2 {

using StageClock = std::chrono::steady_clock;

inline long long stage_ms_since(StageClock::time_point t0) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(StageClock::now() - t0).count());
}

inline void stage_info(const std::string& line) { hostweave::diag::write(hostweave::LogLevel::Info, line); }

}  // namespace kx2
