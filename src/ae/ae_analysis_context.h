// The analysis context of one analysis run: the effect layer's frame span and
// size, and key writes buffered until the context is destroyed.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/ae/ae_types.h"
#include "src/analysis_context.h"

namespace hostweave {
namespace ae {

// Carries the timing, source size and key traffic of one analysis run between an effect and the
// host. The plain getters answer from members stored in the object, while source frames, paths and
// key reads have methods of their own. Writes and deletes collect in the pending maps, keyed by
// stream id, and the destructor hands them over through flush_writes. The object's lifetime is
// therefore the unit of commit.
class AEAnalysisContext : public AnalysisContext {
public:
    explicit AEAnalysisContext(PF_InData* in_data);
    ~AEAnalysisContext() override;
    // Copying is barred because each copy would hold the same pending keys and commit them again
    // in its own destructor.
    AEAnalysisContext(const AEAnalysisContext&) = delete;
    AEAnalysisContext& operator=(const AEAnalysisContext&) = delete;

    int frame_count() override { return frame_count_; }
    double frame_time(int i) override;
    double frame_rate() override { return frame_rate_; }
    int source_width() override { return source_w_; }
    int source_height() override { return source_h_; }
    double pixel_aspect_ratio() override { return pixel_aspect_; }
    SourceFrame get_source_frame(int i, SourceColorTransform t) override;
    std::string resolve_source_path(int i) override;
    std::string debug_resolve_source_path(int i) override;
    void write_float(const std::string& id, int frame, double v) override;
    void write_point2d(const std::string& id, int frame, double x, double y) override;
    void write_arbitrary(const std::string& id, int frame, const void* bytes, size_t n) override;
    void delete_keys(const std::string& id, int from, int to) override;
    bool read_arbitrary(const std::string& id, int frame, std::vector<uint8_t>& out) override;
    bool read_float(const std::string& id, int frame, double& v) override;
    bool read_point2d(const std::string& id, int frame, double& x, double& y) override;
    int current_frame_index() override;

    double frame_duration() const { return frame_duration_; }
    double layer_in_point() const { return layer_in_point_; }

private:
    // Commits the buffers; run once, by the destructor.
    void flush_writes();
    A_Time frame_host_time(int frame) const;
    A_Time layer_time_of(int frame);
    template <class Copy>
    bool read_stream(const std::string& id, int frame, Copy&& copy);

    PF_InData* in_;
    SPBasicSuite* basic_;
    AEGP_LayerH layer_ = nullptr;
    AEGP_EffectRefH effect_handle_ = nullptr;
    // The rate and the duration are stored separately and must stay reciprocal: 30 frames per
    // second goes with 1/30 s per frame.
    double frame_rate_ = 30.0;
    double frame_duration_ = 1.0 / 30.0;
    double layer_duration_ = 0.0;
    double layer_in_point_ = 0.0;
    int frame_count_ = 0;
    int source_w_ = 0;
    int source_h_ = 0;
    double pixel_aspect_ = 0.0;

    // Each map goes from stream id to frame to value, so a stream holds at most one pending value
    // per frame, and iteration runs in rising frame order whatever the order of the writes.
    std::map<std::string, std::map<int, double>> pending_floats_;
    std::map<std::string, std::map<int, std::pair<double, double>>> pending_points_;
    std::map<std::string, std::map<int, std::vector<uint8_t>>> pending_arbs_;
    // A vector rather than a map, so several ranges for one id can wait side by side, overlapping
    // ones included.
    std::map<std::string, std::vector<std::pair<int, int>>> pending_deletes_;
};

}  // namespace ae
}  // namespace hostweave
