// The live preview of an Analyze run. The effect draws nothing of its own
// here: the preview only counts the frames the passes read, for whatever
// host-side view may want to show them.
#pragma once

#include <atomic>

#include "effect/analysis/analysis_frame_source.h"
#include "effect/analysis/analysis_settings.h"

namespace kx2 {

struct LivePreview {
    std::atomic<int> frames_seen{0};
};

// The preview of one effect object (made on first use, kept for the process).
LivePreview& live_preview_of(const void* effect);

// The preview the run hands to the tracking pre-pass: the effect's own
// object, announced in the log, when the run shows a live preview and its
// source is not DedUzarazeru; null otherwise.
LivePreview* open_live_preview(const AnalysisSettings& s, LivePreview& effect_preview);

// The fetch as given, counting each frame it delivers into the preview
// (the fetch unchanged without a preview).
AnalysisFrameFetch preview_counting_fetch(AnalysisFrameFetch fetch, LivePreview* preview);

}  // namespace kx2
