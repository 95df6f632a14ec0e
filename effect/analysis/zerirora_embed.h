// Putting a finished Zerirora fold into the project: the fold cache bytes in
// `zerirora_cache`, their guard in `zerirora_state`, and the render-time
// renderers dropped so the next render rebuilds from the new bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zerirora/at_fold_cache.h"

namespace hostweave {
class AnalysisContext;
}

namespace kx2 {

// Serialises the cache and checks that the embedded-form reader accepts the
// bytes before anything is written. False (and nothing written) otherwise,
// with the reason in `error`.
bool embed_zerirora_fold(hostweave::AnalysisContext& ctx, const at::FoldCache& cache, size_t* byte_count,
                         std::string* error);

}  // namespace kx2
