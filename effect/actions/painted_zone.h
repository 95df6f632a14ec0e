// Load Painted Zone: per-vertex weights painted in the Zone Paint tool for
// one of the custom beauty zones, found under "paint_tool/painted" beside
// the plug-in, smoothed over the head mesh and stored in the zone's record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hostweave {
class AnalysisContext;
}

namespace kx2 {

struct VezModel;

constexpr uint32_t kZonePaintTag = 0x435A4F4Eu;
constexpr int kZonePaintVerts = 17821;
constexpr size_t kZonePaintFileBytes = kZonePaintVerts * 4;       // 71,284
constexpr size_t kZonePaintRecordBytes = 8 + kZonePaintFileBytes;  // 71,292

struct PaintedZoneServices {
    std::function<bool()> model_ready;   // loads the head model on first need
    std::string plugin_dir;              // where the search starts
    // F x 3 vertex indices of the head mesh, asked once the model is ready.
    std::function<std::vector<int32_t>()> triangles;
};

// The head model's triangles, packed triangle after triangle.
std::vector<int32_t> packed_triangles(const VezModel& model);

// The painted file for "Custom N" in dir or one of its five parents, or "".
std::string find_painted_zone_file(const std::string& plugin_dir, const std::string& file_name);

// Four passes of neighbour averaging over the triangle edges; edges whose
// ends are not vertices of the weight list are ignored.
void smooth_zone_weights(std::vector<float>& w, const std::vector<int32_t>& triangles, int passes = 4);

std::vector<uint8_t> zone_paint_record(const std::vector<float>& weights);

void run_load_custom_zone_paint(hostweave::AnalysisContext& ctx, int zone, const PaintedZoneServices& services);

}  // namespace kx2
