// An analysis context over frames and key stores held in memory, for test
// hosts and tools that run an effect's analyses without a real host.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/analysis_context.h"

namespace hostweave {

class MemoryAnalysisContext : public AnalysisContext {
public:
    // Frames as the host would hand them over: 8-bit, alpha, red, green, blue,
    // top row first. All must share one size; a frame of another size is
    // served as not ok.
    MemoryAnalysisContext(int width, int height, std::vector<std::vector<uint8_t>> frames, double fps = 24.0);

    std::map<std::string, std::map<int, double>> float_keys;
    std::map<std::string, std::map<int, std::pair<double, double>>> point_keys;
    std::map<std::string, std::map<int, std::vector<uint8_t>>> records;
    std::map<int, std::string> source_paths;
    int current_index = -1;
    double start_time = 0.0;

    int frame_count() override { return static_cast<int>(frames_.size()); }
    double frame_time(int i) override { return start_time + i / fps_; }
    double frame_rate() override { return fps_; }
    int source_width() override { return width_; }
    int source_height() override { return height_; }
    SourceFrame get_source_frame(int i, SourceColorTransform t) override;
    std::string resolve_source_path(int i) override;
    void write_float(const std::string& id, int frame, double v) override;
    void write_point2d(const std::string& id, int frame, double x, double y) override;
    void write_arbitrary(const std::string& id, int frame, const void* bytes, size_t n) override;
    void delete_keys(const std::string& id, int from, int to) override;
    bool read_arbitrary(const std::string& id, int frame, std::vector<uint8_t>& out) override;
    bool read_float(const std::string& id, int frame, double& v) override;
    bool read_point2d(const std::string& id, int frame, double& x, double& y) override;
    int current_frame_index() override { return current_index; }

private:
    int width_;
    int height_;
    double fps_;
    std::vector<std::vector<uint8_t>> frames_;
};

}  // namespace hostweave
