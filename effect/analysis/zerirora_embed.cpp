/*
 * Turns a fold cache into bytes, tests them by reading them back into a scratch cache, and then
 * stores them with a 16-byte state record. Each check runs ahead of the first write, so a refusal
 * leaves both stored records untouched.
 */
#include "effect/analysis/zerirora_embed.h"

#include "src/analysis_context.h"
#include "zerirora/at_renderer_cache.h"

namespace kx2 {

bool embed_zerirora_fold(hostweave::AnalysisContext& ctx, const at::FoldCache& cache, size_t* byte_count,
                         std::string* error) {
    std::vector<uint8_t> bytes;
    std::string err;
    if (!at::SerializeFoldCache(cache, bytes, &err)) {
        if (error) *error = err;
        return false;
    }
    if (bytes.empty() || bytes.size() >= (uint64_t(1) << 32)) {
        if (error) *error = bytes.empty() ? "empty fold cache" : "fold cache of 4 GiB or more";
        return false;
    }
    // The render reads the record back with the embedded-form reader; a
    // record it would refuse must not replace a working one.
    at::FoldCache check;
    if (!at::DeserializeFoldCache(check, bytes.data(), bytes.size(), &err)) {
        if (error) *error = "the fold cache would not read back (" + err + ")";
        return false;
    }
    // The state is computed from the same bytes that are stored, so the two records have to be
    // written as a pair.
    const at::ZeriroraStateArb state = at::MakeZeriroraState(bytes);
    uint8_t rec[16];
    at::EncodeZeriroraState(state, rec);
    ctx.write_arbitrary("zerirora_cache", 0, bytes.data(), bytes.size());
    ctx.write_arbitrary("zerirora_state", 0, rec, sizeof rec);
    // Dropped after both writes; done earlier, a render could rebuild from the old record.
    clear_at_renderers();
    if (byte_count) *byte_count = bytes.size();
    return true;
}

}  // namespace kx2
