#include "inference/network_output_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "inference/engine.h"

namespace kx2 {

std::string network_output_error(const std::string& network, const std::string& output,
                                 const float* values, size_t count, size_t need, float limit) {
    if (count < need || (!values && need > 0))
        return network + " output " + output + " holds " + std::to_string(count) + " values (expected " +
               std::to_string(need) + ")";
    // Whole blocks are tested without a branch per value, so that the test
    // runs in vector lanes: a NaN fails the comparison, and so does an
    // infinity against a bound no larger than the largest finite float. Only
    // a block with a failure is gone through again value by value, for the
    // first failing value and its message.
    const float bound = std::min(limit, std::numeric_limits<float>::max());
    constexpr size_t kBlock = 256;
    for (size_t b = 0; b < need; b += kBlock) {
        const size_t e = std::min(need, b + kBlock);
        unsigned failed = 0;
        for (size_t i = b; i < e; ++i) failed |= !(std::fabs(values[i]) <= bound);
        if (!failed) continue;
        for (size_t i = b; i < e; ++i) {
            const float v = values[i];
            if (std::isfinite(v) && std::fabs(v) <= limit) continue;
            char text[64];
            std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
            return network + " output " + output + " holds " +
                   (std::isfinite(v) ? "the out-of-range value " : "the value ") + text + " at index " +
                   std::to_string(i);
        }
    }
    return std::string();
}

bool engine_output_ok(const char* network, const char* output, const std::vector<float>& values,
                      size_t need) {
    const std::string why = network_output_error(network, output, values, need);
    if (why.empty()) return true;
    engine_log(2, "Kx2Engine: " + why);
    return false;
}

}  // namespace kx2
