// Every key and record an Analyze run writes is held here until the run
// completes. A cancelled or failed run drops the lot, so the layer keeps the
// previous track whole; a completed run first clears the previous run's keys
// and records over the analysed range, then replays its own writes in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/analysis_context.h"

namespace kx2 {

// The per-frame keys and records an Analyze writes (pose keys, face-region
// points, per-frame records); all of them are cleared before a new track is
// stored over the same range.
const std::vector<std::string>& analyze_per_frame_ids();

class StagedAnalysisContext : public hostweave::AnalysisContext {
public:
    // The host's frames, sizes and reads pass through; its progress and
    // message hooks are shared.
    explicit StagedAnalysisContext(hostweave::AnalysisContext& host);

    int frame_count() override { return host_.frame_count(); }
    double frame_time(int i) override { return host_.frame_time(i); }
    double frame_rate() override { return host_.frame_rate(); }
    int source_width() override { return host_.source_width(); }
    int source_height() override { return host_.source_height(); }
    double pixel_aspect_ratio() override { return host_.pixel_aspect_ratio(); }
    hostweave::SourceFrame get_source_frame(int i, hostweave::SourceColorTransform t) override {
        return host_.get_source_frame(i, t);
    }
    std::string resolve_source_path(int i) override { return host_.resolve_source_path(i); }
    std::string debug_resolve_source_path(int i) override { return host_.debug_resolve_source_path(i); }
    int current_frame_index() override { return host_.current_frame_index(); }

    void write_float(const std::string& id, int frame, double v) override;
    void write_point2d(const std::string& id, int frame, double x, double y) override;
    void write_arbitrary(const std::string& id, int frame, const void* bytes, size_t n) override;
    void delete_keys(const std::string& id, int from, int to) override;

    // A staged value wins; a staged delete hides the host's value.
    bool read_arbitrary(const std::string& id, int frame, std::vector<uint8_t>& out) override;
    bool read_float(const std::string& id, int frame, double& v) override;
    bool read_point2d(const std::string& id, int frame, double& x, double& y) override;

    // Ids cleared over [from, to] when the run commits, before its writes.
    void clear_on_commit(const std::vector<std::string>& ids, int from, int to);

    size_t staged_writes() const { return ops_.size(); }
    // Hands everything to the host in order; afterwards nothing is staged.
    void commit();
    // Forgets everything staged.
    void discard();

private:
    enum class Kind { Float, Point, Arb, Delete };
    struct Op {
        Kind kind;
        std::string id;
        int frame;
        int frame_to;
        double a;
        double b;
        std::vector<uint8_t> bytes;
    };
    // Index of the last staged write or delete touching (id, frame), or -1.
    long last_touch(const std::string& id, int frame, Kind write_kind) const;

    hostweave::AnalysisContext& host_;
    std::vector<Op> ops_;
    std::vector<std::pair<std::string, std::pair<int, int>>> clears_;
};

}  // namespace kx2
