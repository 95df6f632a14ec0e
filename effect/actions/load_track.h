// Load Track: a head solve from a track file put onto the effect's layer as
// the keys and records Analyze writes, with the landmark file, the mouth
// file and the dense tracks found beside it.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hostweave {
class AnalysisContext;
}
namespace at {
struct Tracks;
}

namespace kx2 {

struct VezModel;

// The usage event of one load: the pairs in the order they were set, with
// ("result", result) appended and the event sent when it goes out of scope.
struct LoadTrackReport {
    using Sender = std::function<void(const char*, const std::vector<std::pair<std::string, std::string>>&)>;
    explicit LoadTrackReport(Sender send) : send_(std::move(send)) {}
    ~LoadTrackReport();
    LoadTrackReport(const LoadTrackReport&) = delete;
    LoadTrackReport& operator=(const LoadTrackReport&) = delete;
    void set(const std::string& key, long long value) { props.emplace_back(key, std::to_string(value)); }
    void set_text(const std::string& key, const std::string& value) { props.emplace_back(key, value); }

    std::string result = "aborted";
    std::vector<std::pair<std::string, std::string>> props;

private:
    Sender send_;
};

struct LoadTrackServices {
    // Loads the head model on first need; the model is then g_vez_model
    // unless `model` names another.
    std::function<bool()> model_ready;
    const VezModel* model = nullptr;
    const std::unordered_map<std::string, double>* current_params = nullptr;  // track_ref_width/height
    std::function<void(hostweave::AnalysisContext&, const std::string&)> invalidate_zerirora;
    // Builds the Zerirora fold from dense tracks and the per-frame projected
    // head (frame-major, 17,821 x 2 floats a frame); empty: not in this build.
    std::function<void(hostweave::AnalysisContext&, const at::Tracks&, const std::vector<float>&, int, int, int,
                       float)>
        finish_fold;
    std::function<void()> pin_weights_on;
    LoadTrackReport::Sender send_event;  // empty: the usage-event queue
};

// Copy of text without leading and trailing space, tab, line feed and
// carriage return.
std::string kx2_trim_copy(std::string text);

void load_track_from_path(hostweave::AnalysisContext& ctx, const std::string& path, const LoadTrackServices& s);

// Where the path comes from: a host script's hand-off (After Effects; empty
// function elsewhere), the .kxtrack beside the layer's footage, then, when
// allowed, the open dialog (empty answer: cancelled or no dialog).
struct LoadTrackPathSources {
    std::function<std::string()> script_path;
    std::function<std::string()> open_dialog;
};

void run_load_track(hostweave::AnalysisContext& ctx, bool allow_picker, const LoadTrackServices& s,
                    const LoadTrackPathSources& sources);

}  // namespace kx2
