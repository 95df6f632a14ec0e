#include "inference/network_output_check.h"

#include <cmath>
#include <cstdio>

#include "inference/engine.h"

namespace kx2 {

std::string network_output_error(const std::string& network, const std::string& output,
                                 const float* values, size_t count, size_t need, float limit) {
    const std::string where = network + " output " + output;
    if (count < need || (!values && need > 0))
        return where + " holds " + std::to_string(count) + " values (expected " + std::to_string(need) + ")";
    for (size_t i = 0; i < need; ++i) {
        const float v = values[i];
        if (std::isfinite(v) && std::fabs(v) <= limit) continue;
        char text[64];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
        return where + " holds " + (std::isfinite(v) ? "the out-of-range value " : "the value ") + text +
               " at index " + std::to_string(i);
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
