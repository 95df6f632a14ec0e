/*
 * Brings a hand-painted set of vertex weights into the effect. The run function looks for the
 * zone's file from the plugin folder upward, reads its floats, rejects short or non-finite data,
 * smooths the weights over the mesh and stores them as one binary record. The mesh comes in as a
 * flat index list, the form packed_triangles produces.
 */
#include "effect/actions/painted_zone.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "model/vez_model.h"
#include "src/analysis_context.h"
#include "src/error_report.h"
#include "src/file_lookup.h"
#include "src/log.h"

namespace kx2 {

namespace {

constexpr int kFoldersTried = hostweave::lookup::kMaxFolders;

}  // namespace

// Corner c of triangle t lands at 3 * t + c, the layout smooth_zone_weights steps through.
std::vector<int32_t> packed_triangles(const VezModel& model) {
    std::vector<int32_t> out(static_cast<size_t>(model.triangles.rows()) * 3);
    for (Eigen::Index t = 0; t < model.triangles.rows(); ++t)
        for (int c = 0; c < 3 && c < model.triangles.cols(); ++c) out[3 * t + c] = model.triangles(t, c);
    return out;
}

// The first hit wins, so a file nearer to the plugin folder hides one of the same name further up.
// An empty folder name ends the search early.
std::string find_painted_zone_file(const std::string& plugin_dir, const std::string& file_name) {
    std::string dir = plugin_dir;
    for (int i = 0; i < kFoldersTried && !dir.empty(); ++i) {
        const std::string candidate = dir + "/paint_tool/painted/" + file_name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
        dir = hostweave::lookup::parent_dir(dir);
    }
    return std::string();
}

// Each pass gives a vertex half its own weight and half the mean of its neighbours. On a single
// triangle, weights 1, 0, 0 become 0.5, 0.25, 0.25. An edge shared by two triangles counts twice
// in that mean. Vertices without an edge keep their weight, as do all when the list is empty.
void smooth_zone_weights(std::vector<float>& w, const std::vector<int32_t>& tris, int passes) {
    const size_t V = w.size();
    std::vector<float> sum(V), prev(V);
    std::vector<float> count(V);
    for (int pass = 0; pass < passes; ++pass) {
        // Reading from a copy keeps the result independent of triangle order.
        prev = w;
        std::fill(sum.begin(), sum.end(), 0.f);
        std::fill(count.begin(), count.end(), 0.f);
        for (size_t t = 0; t + 2 < tris.size(); t += 3) {
            for (int e = 0; e < 3; ++e) {
                const int32_t a = tris[t + e];
                const int32_t b = tris[t + (e + 1) % 3];
                // Skips edges that point outside the weights, which would otherwise index past the
                // arrays.
                if (a < 0 || b < 0 || static_cast<size_t>(a) >= V || static_cast<size_t>(b) >= V) continue;
                sum[a] += prev[b];
                count[a] += 1.f;
                sum[b] += prev[a];
                count[b] += 1.f;
            }
        }
        for (size_t v = 0; v < V; ++v)
            if (count[v] > 0.f) w[v] = 0.5f * prev[v] + 0.5f * (sum[v] / count[v]);
    }
}

// Eight header bytes, the tag and the vertex count in little-endian order, then the weights.
// Missing weights stay zero and surplus ones are dropped.
std::vector<uint8_t> zone_paint_record(const std::vector<float>& weights) {
    std::vector<uint8_t> b(kZonePaintRecordBytes, 0);
    const uint32_t head[2] = {kZonePaintTag, static_cast<uint32_t>(kZonePaintVerts)};
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 4; ++i) b[4 * k + i] = static_cast<uint8_t>(head[k] >> (8 * i));
    std::memcpy(b.data() + 8, weights.data(), std::min(weights.size(), size_t(kZonePaintVerts)) * 4);
    return b;
}

void run_load_custom_zone_paint(hostweave::AnalysisContext& ctx, int zone, const PaintedZoneServices& s) {
    if (!s.model_ready || !s.model_ready()) {
        kx2_run_failed(ctx, "Load Painted Zone: VEZ model not loaded");
        return;
    }
    const std::string zone_name = "Custom " + std::to_string(zone);
    const std::string path = find_painted_zone_file(s.plugin_dir, zone_name + ".bin");
    if (path.empty()) {
        kx2_run_failed(ctx, "Load Painted Zone: no painted file found for '" + zone_name +
                               "' - paint and Save under that exact name in the Zone Paint tool first");
        return;
    }
    std::vector<float> w(kZonePaintVerts, 0.f);
    size_t got = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        got = std::fread(w.data(), 1, kZonePaintFileBytes, f);
        std::fclose(f);
    }
    // A file that could not be opened leaves got at 0 and ends here too.
    if (got < kZonePaintFileBytes) {
        kx2_run_failed(ctx, "Load Painted Zone: '" + path + "' is the wrong size (expected " +
                                   std::to_string(kZonePaintVerts) + " verts)");
        return;
    }
    // Must run before the smoothing, which would spread one NaN to its neighbours with each pass.
    for (float v : w) {
        if (!std::isfinite(v)) {
            kx2_run_failed(ctx, "Load Painted Zone: '" + path + "' holds weights that are not finite");
            return;
        }
    }
    smooth_zone_weights(w, s.triangles ? s.triangles() : std::vector<int32_t>());
    const std::vector<uint8_t> rec = zone_paint_record(w);
    // Any zone other than 1 or 2 is stored under the third id.
    const char* id = zone == 1 ? "custom1_data" : zone == 2 ? "custom2_data" : "custom3_data";
    ctx.write_arbitrary(id, 0, rec.data(), rec.size());
    char line[512];
    // A very long path is cut to fit the buffer; only the message is affected.
    std::snprintf(line, sizeof line, "Load Painted Zone: Custom %d loaded from '%s' (%d verts, smoothed)", zone,
                  path.c_str(), kZonePaintVerts);
    kx2_run_done(ctx, line);
}

}  // namespace kx2
