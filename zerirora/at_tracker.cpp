/*
 * Tracks every pixel of a tile from frame 0 through a clip by running two ONNX graphs: one turns
 * frames into feature maps, the other refines motion and visibility over a window of seqlen
 * frames. A load must succeed before run_sliding, which moves the window on by half its length and
 * seeds it with the previous window's low-resolution estimates. Windows must therefore run in
 * order. The tile size fixes the feature size, and with it the buffer sizes used throughout.
 */
#include "zerirora/at_tracker.h"

#include <algorithm>
#include <cstring>

#include "src/onnx_session.h"

namespace at {
namespace {

bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Moves frames [h, S) of a buffer of S frames of `per` values to [0, S - h)
// and fills the freed tail with copies of the frame now at S - h - 1.
void shift_frames(std::vector<float>& buf, int S, int h, size_t per) {
    // Needs 0 < h < S. With S = 16 and h = 8, frames 8 to 15 move to 0 to 7, and the new frame 7
    // is then repeated in 8 to 15. memmove also allows a smaller h, where source and target
    // overlap. The factor 4 is the size of a float.
    std::memmove(buf.data(), buf.data() + static_cast<size_t>(h) * per, static_cast<size_t>(S - h) * per * 4);
    const float* last = buf.data() + static_cast<size_t>(S - h - 1) * per;
    for (int p = S - h; p < S; ++p) std::memcpy(buf.data() + static_cast<size_t>(p) * per, last, per * 4);
}

}  // namespace

Tracker::Tracker() : fmaps(new hostweave::OnnxSession), window(new hostweave::OnnxSession) {}
Tracker::~Tracker() = default;

// An even seqlen splits into two equal halves, which the half-window step in run_sliding depends
// on. A tile of 384 passes as 6 * 64.
bool Tracker::check_config(const TrackerConfig& config, std::string* error) {
    if (config.tile <= 0 || config.tile % 64 != 0)
        return fail(error, "tile must be a positive multiple of 64 (InputPadder rounds to 64)");
    if (config.seqlen < 4 || config.seqlen % 2 != 0) return fail(error, "seqlen must be even and >= 4");
    return true;
}

// loaded drops to false first and returns to true only when both graphs are in, so a failed reload
// leaves run_sliding refusing to work.
bool Tracker::load(const std::string& fmaps_path, const std::string& window_path, const TrackerConfig& config,
                   const std::string& runtime_folder, std::string* error) {
    loaded = false;
    tile = config.tile;
    seqlen = config.seqlen;
    extra = config.extra;
    if (!check_config(config, error)) return false;
    if (!fmaps->load(fmaps_path, true, runtime_folder)) return fail(error, "fmaps graph: " + fmaps->last_error);
    if (!window->load(window_path, true, runtime_folder)) return fail(error, "window graph: " + window->last_error);
    // Feature maps have an eighth of the tile's resolution: a tile of 384 gives 48 x 48 cells.
    feat_h = feat_w = tile / 8;
    loaded = true;
    return true;
}

// Follows the same steps as load, but takes both graphs from memory; a change to one belongs in
// the other too.
bool Tracker::load_from_memory(const void* fmaps_bytes, size_t fmaps_size, const void* window_bytes,
                               size_t window_size, const TrackerConfig& config, const std::string& runtime_folder,
                               std::string* error) {
    loaded = false;
    tile = config.tile;
    seqlen = config.seqlen;
    extra = config.extra;
    if (!check_config(config, error)) return false;
    if (!fmaps->load_from_buffer(fmaps_bytes, fmaps_size, true, runtime_folder))
        return fail(error, "fmaps graph: " + fmaps->last_error);
    if (!window->load_from_buffer(window_bytes, window_size, true, runtime_folder))
        return fail(error, "window graph: " + window->last_error);
    feat_h = feat_w = tile / 8;
    loaded = true;
    return true;
}

bool Tracker::fmaps_is_gpu() const { return fmaps && fmaps->loaded() && fmaps->gpu_active; }
bool Tracker::window_is_gpu() const { return window && window->loaded() && window->gpu_active; }

// Joins n separate planar frames into one batch, as the graph wants a single contiguous block.
// Each pointer must give tile * tile * 3 floats. features is replaced only on success.
bool Tracker::run_fmaps(const float* const* frames, int n, std::vector<float>& features, std::string* error) {
    const size_t per = static_cast<size_t>(tile) * tile * 3;
    std::vector<float> input(per * static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) std::memcpy(input.data() + per * i, frames[i], per * 4);
    hostweave::OnnxSession::OnnxInput in;
    in.name = "images";
    in.shape = {n, 3, tile, tile};
    // Only the pointer is handed over here, so input has to stay alive until the run below is
    // done.
    in.data = input.data();
    std::vector<hostweave::OnnxSession::OnnxOutput> outs;
    if (!fmaps->run_named({in}, outs) || outs.empty()) return fail(error, "fmaps: " + fmaps->last_error);
    const auto& o = outs[0];
    // Besides the rank and the channel count, the value count must be what
    // the window buffers are sized for; anything else would be read past.
    const size_t want = static_cast<size_t>(n) * channels * feat_h * feat_w;
    if (o.shape.size() != 4 || o.shape[1] != channels || o.data.size() != want)
        return fail(error, "fmaps: unexpected output shape");
    features = std::move(outs[0].data);
    return true;
}

// Starts advance by half a window and stop at the first one that reaches the end. F = 20 and S = 8
// give 0, 4, 8, 12; F = 21 adds 16, whose window runs three frames past the clip. A clip no longer
// than S gets the single start 0.
std::vector<int> sliding_window_starts(int F, int S) {
    std::vector<int> starts;
    const int h = S / 2;
    if (S < F && h > 0) {
        for (int s = 0;; s += h) {
            starts.push_back(s);
            if (s + S >= F) break;
        }
    } else {
        starts.push_back(0);
    }
    return starts;
}

// Both outputs are laid out as F frames of two planes of tile * tile values. They are cleared
// before the first window, so a failure or cancellation midway leaves them partly filled.
bool Tracker::run_sliding(const std::vector<const float*>& frames, std::vector<float>& disp,
                          std::vector<float>& visconf, const std::function<bool(double)>& progress,
                          std::string* error) {
    if (!loaded) return fail(error, "tracker not loaded");
    const int F = static_cast<int>(frames.size());
    if (F <= 2) return fail(error, "need more than 2 frames");
    const int S = seqlen, h = S / 2;
    const size_t P = static_cast<size_t>(tile) * tile;
    const size_t cell = static_cast<size_t>(feat_h) * feat_w;
    const size_t feat_per = static_cast<size_t>(channels) * cell;
    const size_t low_per = 2 * cell;

    const std::vector<int> starts = sliding_window_starts(F, S);
    const int W = static_cast<int>(starts.size());
    std::vector<const float*> padded(static_cast<size_t>(starts.back() + S));
    // Repeats the last frame until the final window is full: 21 frames with S = 8 become 24
    // entries.
    for (size_t i = 0; i < padded.size(); ++i) padded[i] = frames[std::min<size_t>(i, F - 1)];

    disp.assign(static_cast<size_t>(F) * 2 * P, 0.0f);
    visconf.assign(static_cast<size_t>(F) * 2 * P, 0.0f);

    std::vector<float> anchor;
    // Features of frame 0 are computed once and serve as the anchor in every window, so all
    // displacements refer to the same frame.
    if (!run_fmaps(&padded[0], 1, anchor, error)) return false;
    std::vector<float> feats;  // S x C x H8 x W8, filled by window 0
    std::vector<float> flows8(static_cast<size_t>(S) * low_per, 0.0f);
    std::vector<float> vis8(static_cast<size_t>(S) * low_per, 0.0f);
    std::vector<uint8_t> taken(padded.size(), 0);
    std::vector<float> fresh;

    for (int k = 0; k < W; ++k) {
        // Progress is reported before each window, and returning false there cancels the run. The
        // result of the closing call with 1.0 is ignored.
        const int s = starts[k];
        if (progress && !progress(static_cast<double>(k) / W)) return fail(error, "cancelled");
        if (k == 0) {
            std::fill(flows8.begin(), flows8.end(), 0.0f);
            std::fill(vis8.begin(), vis8.end(), 0.0f);
            if (!run_fmaps(&padded[s], S, feats, error)) return false;
        } else {
            // The second half of the last window becomes the first half of this one. Its estimates
            // carry over, and the new frames start from a copy of the latest estimate instead of
            // zero.
            shift_frames(flows8, S, h, low_per);
            shift_frames(vis8, S, h, low_per);
            shift_frames(feats, S, h, feat_per);
            // Only the new half needs features; the older half was shifted along. The fresh maps
            // overwrite the copies that shift_frames left in the tail. s + h is the right first
            // frame only because S - h equals h.
            if (!run_fmaps(&padded[s + h], S - h, fresh, error)) return false;
            std::memcpy(feats.data() + static_cast<size_t>(S - h) * feat_per, fresh.data(), fresh.size() * 4);
        }

        std::vector<hostweave::OnnxSession::OnnxInput> in(4);
        in[0].name = "fmap_anchor";
        in[0].shape = {1, channels, feat_h, feat_w};
        in[0].data = anchor.data();
        in[1].name = "fmaps2";
        in[1].shape = {1, S, channels, feat_h, feat_w};
        in[1].data = feats.data();
        in[2].name = "visconfs8";
        in[2].shape = {S, 2, feat_h, feat_w};
        in[2].data = vis8.data();
        in[3].name = "flows8";
        in[3].shape = {S, 2, feat_h, feat_w};
        in[3].data = flows8.data();
        std::vector<hostweave::OnnxSession::OnnxOutput> outs;
        if (!window->run_named(in, outs) || outs.size() < 4) return fail(error, "window: " + window->last_error);
        if (outs[0].data.size() < S * 2 * P || outs[1].data.size() < S * 2 * P ||
            outs[2].data.size() < flows8.size() || outs[3].data.size() < vis8.size())
            return fail(error, "window: output smaller than the window");
        // The graph returns flow before visibility, the reverse of the input order above. Both
        // buffers have the same size, so the size check would not catch a swap.
        std::memcpy(flows8.data(), outs[2].data.data(), flows8.size() * 4);
        std::memcpy(vis8.data(), outs[3].data.data(), vis8.size() * 4);

        // Later windows store only their new half, so shared frames keep the earlier window's
        // result. With S = 8, the window at start 4 fills frames 8 to 11.
        for (int p = (k == 0 ? 0 : S - h); p < S; ++p) {
            const int f = s + p;
            if (taken[f]) continue;
            taken[f] = 1;
            // Frames past the clip are padding; they fill the window but have no place in the
            // output.
            if (f >= F) continue;
            std::memcpy(disp.data() + static_cast<size_t>(f) * 2 * P, outs[0].data.data() + p * 2 * P, 2 * P * 4);
            std::memcpy(visconf.data() + static_cast<size_t>(f) * 2 * P, outs[1].data.data() + p * 2 * P,
                        2 * P * 4);
        }
    }
    if (progress) progress(1.0);
    return true;
}

}  // namespace at
