/*
 * Keeps one preview object per effect instance, created on first request, and counts the frames a
 * run fetches for it. A run asks whether its settings want a preview and passes the answer to the
 * fetch wrapper; a null preview gives the fetch back unchanged.
 */
#include "effect/analysis/live_preview.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "src/log.h"
#include "src/process_objects.h"

namespace kx2 {

namespace {

// The open previews by effect instance, given back when the host unloads the
// binary (every instance is gone by then).
struct LivePreviews {
    std::mutex mu;
    std::map<const void*, std::unique_ptr<LivePreview>> by_effect;
};
hostweave::ProcessObject<LivePreviews> g_previews;

}  // namespace

LivePreview& live_preview_of(const void* effect) {
    LivePreviews& all = g_previews.get();
    std::lock_guard<std::mutex> lock(all.mu);
    std::unique_ptr<LivePreview>& p = all.by_effect[effect];
    // The map owns the object through a pointer, so the returned reference stays valid when other
    // effects add entries.
    if (!p) p.reset(new LivePreview);
    return *p;
}

LivePreview* open_live_preview(const AnalysisSettings& s, LivePreview& effect_preview) {
    if (!s.show_live_preview || s.mode.corr_source == 4) return nullptr;
    hostweave::diag::write(hostweave::LogLevel::Info, "Kadrix 2: Live Preview - window opened");
    return &effect_preview;
}

AnalysisFrameFetch preview_counting_fetch(AnalysisFrameFetch fetch, LivePreview* preview) {
    if (!preview || !fetch) return fetch;
    // Holds the bare preview pointer, so the preview must outlive the returned function. Failed
    // fetches are not counted.
    return [fetch = std::move(fetch), preview](int f, std::vector<uint8_t>& px, int& w, int& h) {
        const bool ok = fetch(f, px, w, h);
        if (ok) preview->frames_seen.fetch_add(1);
        return ok;
    };
}

}  // namespace kx2
