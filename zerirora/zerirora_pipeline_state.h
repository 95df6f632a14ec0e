// What the first half of the Zerirora pipeline (inputs, atlas, births) hands
// to the second (tracking, fold, crawl). Internal to the pipeline's files.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "zerirora/at_address_table.h"
#include "zerirora/at_atlas_store.h"
#include "zerirora/at_tiles.h"
#include "zerirora/zerirora_pipeline.h"

namespace kx2 {
namespace zpipe {

struct State {
    const VezModel* model = nullptr;
    int32_t T = 0;
    int32_t V = 0;
    int32_t F = 0;
    double aspect = 1.0;
    std::vector<int32_t> tris;     // 3F vertex indices
    std::vector<int32_t> corners;  // 0 .. 3F-1
    std::vector<float> uvs;        // 6F
    at::AddressTable table;
    at::FloatAtlasStore atlas;
    std::vector<const float*> frames;  // T atlas frame addresses
    std::vector<uint8_t> birth_mask;
    std::vector<at::Tile> tiles;
    std::vector<float> frontality;
    std::vector<int> refs;
};

// printf into a buffer of `size` bytes (longer text is cut).
inline std::string fmt(size_t size, const char* format, ...) {
    std::vector<char> buf(size);
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf.data(), size, format, ap);
    va_end(ap);
    return std::string(buf.data());
}

// Second half: tracking, track set, fold, fold-cache file, crawl, result.
void track_and_fold(State& st, const std::vector<float>& all640, const ZeriroraPipelineConfig& cfg,
                    const ZeriroraProgress& progress, const ZeriroraLog& log, ZeriroraPipelineResult& res);

}  // namespace zpipe
}  // namespace kx2
