// Checks of a network's output before it is decoded. Outputs are outside
// data: a corrupt or different model may return short tensors, NaN, Inf or
// values far beyond any image, and none of them may reach an integer
// conversion or an index. Each check returns an empty string when the output
// is usable, else a message that names the network and the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

// Largest magnitude accepted from any network output. Positions, sizes,
// scores, logits, depths and features of the networks we run stay many
// orders below it; anything beyond means the model is not the one expected,
// and every decoder can turn values inside it into pixel positions without
// leaving the range of int32.
constexpr float kNetworkOutputLimit = 1.0e6f;

// At least `need` values, and the first `need` of them finite and within
// +-limit.
std::string network_output_error(const std::string& network, const std::string& output,
                                 const float* values, size_t count, size_t need,
                                 float limit = kNetworkOutputLimit);
inline std::string network_output_error(const std::string& network, const std::string& output,
                                        const std::vector<float>& values, size_t need,
                                        float limit = kNetworkOutputLimit) {
    return network_output_error(network, output, values.data(), values.size(), need, limit);
}

}  // namespace kx2
