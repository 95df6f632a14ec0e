// What an analysis button's handler sees of the host: the clip as 8-bit
// frames, keyframe and record writes by frame index, and the progress hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hostweave {

struct SpentBuffers;

// An 8-bit frame: four bytes per pixel in the order alpha, red, green, blue,
// top row first, rows packed. When ok is false the rest is empty.
struct SourceFrame {
    bool ok = false;
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
};

// How get_source_frame turns the host's colour into display-referred bytes.
enum class SourceColorTransform : int32_t {
    DisplayReferred = 0,  // Rec. 709 / sRGB footage: unchanged
    LogC3 = 1,
    SceneLinear = 2,
};

// The conversion of one red, green or blue value v (0..1; byte / 255 for
// 8-bit input) to a display byte.
uint8_t source_color_byte(double v, SourceColorTransform t);

// The 256-entry table of source_color_byte over byte inputs; the identity for
// DisplayReferred and for unknown codes.
void build_source_color_table(SourceColorTransform t, uint8_t table[256]);

class AnalysisContext {
public:
    int32_t source_downsample = 1;  // values below 1 count as 1
    std::function<bool(double)> progress_hook;

    // Reports progress through the hook; false when the user asked to stop.
    // An empty hook never stops.
    bool report_progress(double fraction) const { return progress_hook ? progress_hook(fraction) : true; }

    // The host's message display: the closing word of a run (done, cancelled,
    // or why not), error for failures and refusals. An empty hook shows nothing.
    std::function<void(bool error, const std::string& text)> message_hook;
    void post_message(bool error, const std::string& text) const {
        if (message_hook) message_hook(error, text);
    }

    // Spent frame buffers that get_source_frame may write its frame into
    // instead of fresh memory (a run hands them back once it is done with
    // a frame). Null: every frame in fresh memory.
    std::shared_ptr<SpentBuffers> spent_frames;

    // 0..5
    virtual int frame_count() = 0;
    virtual double frame_time(int i) = 0;
    virtual double frame_rate() = 0;
    virtual int source_width() = 0;
    virtual int source_height() = 0;
    virtual double pixel_aspect_ratio() { return 1.0; }
    // 6..8
    virtual SourceFrame get_source_frame(int i, SourceColorTransform t) = 0;
    virtual std::string resolve_source_path(int i) { return std::string(); }
    virtual std::string debug_resolve_source_path(int i) { return resolve_source_path(i); }
    // 9..12: writes by frame index
    virtual void write_float(const std::string& id, int frame, double v) = 0;
    virtual void write_point2d(const std::string& id, int frame, double x, double y) = 0;
    virtual void write_arbitrary(const std::string& id, int frame, const void* bytes, size_t n) = 0;
    virtual void delete_keys(const std::string& id, int from, int to) {}
    // 13..16: reads by frame index
    virtual bool read_arbitrary(const std::string& id, int frame, std::vector<uint8_t>& out) { return false; }
    virtual bool read_float(const std::string& id, int frame, double& v) { return false; }
    virtual bool read_point2d(const std::string& id, int frame, double& x, double& y) { return false; }
    virtual int current_frame_index() { return -1; }
    // 17, 18: commits what the context buffered
    virtual ~AnalysisContext() = default;
    // 19: 8 when frame i reaches the effect as 8-bit codes (an 8-bit image, or
    // a deeper one holding only multiples of 1/255); 0 when finer or unknown.
    // Added after the destructor so the earlier slots keep their places.
    virtual int source_code_bits(int i) { return 0; }
};

}  // namespace hostweave
