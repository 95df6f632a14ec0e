/*
 * Turns EXR files into 8-bit BGR or ARGB frames, singly, in parallel batches or as a prefetched
 * stream. Each decode checks the header and file length before pixels are allocated, then converts
 * the floats through the footage transform. The batch form shares one atomic index among its
 * threads and leaves a failed file's slot empty. ExrStreamWindow builds on the batch form: take
 * serves frames from the installed window, and when the index reaches the next window it installs
 * that one and starts decoding the one after in the background.
 */
#include "effect/analysis/exr_frame_reader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>

#include <sys/stat.h>

#include "model/huge_pages.h"
#include "src/exr_image.h"
#include "zerirora/argb_to_bgr.h"

namespace kx2 {

namespace {

// Larger images than this are refused before tinyexr allocates for them.
constexpr int64_t kMaxExrSide = 32768;
// 2^28 pixels allows 16384 x 16384 exactly, while 32768 x 32768 passes the side limit but not this
// one. At four floats a pixel the limit already means 4 GiB.
constexpr int64_t kMaxExrPixels = int64_t(1) << 28;

// Returns false so that callers can set the reason and leave in one statement; error may be null.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Checks the header's data window before any pixel allocation: its size, and
// that a file of this length could hold it (a damaged header is refused before
// anything is allocated for it).
bool check_exr_header(const std::string& path, std::string* error) {
    int64_t w = 0, h = 0;
    std::string detail;
    switch (hostweave::read_exr_data_window(path, w, h, &detail)) {
        case hostweave::ExrHeaderStatus::ok: break;
        case hostweave::ExrHeaderStatus::not_exr: return fail(error, "not an EXR file or unreadable: " + path);
        case hostweave::ExrHeaderStatus::unsupported:
            return fail(error, "multi-part or deep EXR is not supported: " + path);
        case hostweave::ExrHeaderStatus::bad_header: return fail(error, "bad EXR header in " + path + ": " + detail);
    }
    // The side limits come before the product, so w * h is at most 2^30 when it is evaluated and
    // cannot overflow.
    if (w <= 0 || h <= 0 || w > kMaxExrSide || h > kMaxExrSide || w * h > kMaxExrPixels)
        return fail(error, "EXR image size " + std::to_string(w) + " x " + std::to_string(h) + " out of range: " + path);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return fail(error, "not an EXR file or unreadable: " + path);
    if (!hostweave::exr_pixels_fit_file(w, h, int64_t(st.st_size)))
        return fail(error, "EXR image size " + std::to_string(w) + " x " + std::to_string(h) + " is more than the " +
                               std::to_string(st.st_size) + "-byte file can hold: " + path);
    return true;
}

// Encodes linear light with the Rec.709 curve, clamps to 0..1 and applies a further power of about
// 1/1.15. For example 0.18 becomes about 0.409, then 0.460, which is byte 117. NaN passes through
// the clamps, because comparisons with it are false, and is left to to_byte.
float rec709_encode(float c) {
    c = std::max(c, 0.0f);
    c = c < 0.018f ? 4.5f * c : 1.099f * std::pow(c, 0.45f) - 0.099f;
    return std::pow(std::min(std::max(c, 0.0f), 1.0f), 0.86956525f);
}

// Returns linear light: 0.391 gives about 0.18. Inputs below the cut use the straight segment,
// which can go negative (0 gives about -0.017); rec709_encode clamps that to black.
float logc3_decode(float c) {
    return c > 0.14965783f ? (std::pow(10.0f, (c - 0.385537f) / 0.24719f) - 0.052272f) / 5.555556f
                           : (c - 0.092809f) / 5.367655f;
}

// Clamps first and then rounds by adding a half, so 0.5 gives 128 and anything above 1, infinity
// included, gives 255.
uint8_t to_byte(float v) {
    if (!(v == v)) v = 0.0f;  // NaN from a damaged file reads as black
    return static_cast<uint8_t>(static_cast<int>(255.0f * std::min(std::max(v, 0.0f), 1.0f) + 0.5f));
}

}  // namespace

bool is_exr_path(const std::string& p) {
    if (p.size() < 4) return false;
    const char* e = p.c_str() + p.size() - 4;
    return e[0] == '.' && (e[1] == 'e' || e[1] == 'E') && (e[2] == 'x' || e[2] == 'X') && (e[3] == 'r' || e[3] == 'R');
}

void argb_to_bgr(const std::vector<uint8_t>& argb, int width, int height, std::vector<uint8_t>& bgr) {
    if (width <= 0 || height <= 0 || argb.size() != static_cast<size_t>(width) * height * 4) {
        bgr.clear();
        return;
    }
    const size_t bytes = static_cast<size_t>(width) * height * 3;
    // The reserve must come before the resize, which would otherwise allocate the memory itself.
    reserve_on_huge_pages(bgr, bytes);
    bgr.resize(bytes);
    argb_pixels_to_bgr(argb.data(), width, height, bgr.data());
}

// LogC3 is first brought to linear light so that both transforms share one encoding; with any
// other transform the value is only clamped and scaled.
uint8_t exr_channel_byte(float c, hostweave::SourceColorTransform t) {
    if (t == hostweave::SourceColorTransform::SceneLinear)
        c = rec709_encode(c);
    else if (t == hostweave::SourceColorTransform::LogC3)
        c = rec709_encode(logc3_decode(c));
    return to_byte(c);
}

bool decode_exr_8bit(const std::string& path, hostweave::SourceColorTransform transform, std::vector<uint8_t>* bgr,
                     std::vector<uint8_t>* argb, int& width, int& height, std::string* error) {
    // Cleared first and set only at the very end, so a failed decode reports size 0 x 0.
    width = height = 0;
    if (!check_exr_header(path, error)) return false;
    std::vector<float> pixels;
    int w = 0, h = 0;
    std::string detail;
    bool decoded = false;
    // An out-of-memory error is turned into an ordinary failure here, because the batch decoder
    // calls this from std::thread workers, where an escaping exception would end the program.
    try {
        decoded = hostweave::load_exr_rgba(path, pixels, w, h, &detail);
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory decoding " + path);
    }
    if (!decoded) return fail(error, "cannot decode EXR " + path + ": " + detail);
    if (w <= 0 || h <= 0) return fail(error, "EXR " + path + " has no pixels");
    const float* rgba = pixels.data();
    const size_t n = static_cast<size_t>(w) * h;
    try {
        if (bgr) bgr->resize(n * 3);
        if (argb) argb->resize(n * 4);
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory decoding " + path);
    }
    for (size_t i = 0; i < n; ++i) {
        const float* px = rgba + 4 * i;
        const uint8_t r = exr_channel_byte(px[0], transform);
        const uint8_t g = exr_channel_byte(px[1], transform);
        const uint8_t b = exr_channel_byte(px[2], transform);
        if (bgr) {
            (*bgr)[3 * i] = b;
            (*bgr)[3 * i + 1] = g;
            (*bgr)[3 * i + 2] = r;
        }
        // Alpha is coverage, not colour, so it skips the transform and is only scaled to a byte.
        if (argb) {
            (*argb)[4 * i] = to_byte(px[3]);
            (*argb)[4 * i + 1] = r;
            (*argb)[4 * i + 2] = g;
            (*argb)[4 * i + 3] = b;
        }
    }
    width = w;
    height = h;
    return true;
}

bool decode_exr_bgr(const std::string& path, hostweave::SourceColorTransform transform, std::vector<uint8_t>& bgr,
                    int& width, int& height) {
    return decode_exr_8bit(path, transform, &bgr, nullptr, width, height);
}

bool decode_exr_argb(const std::string& path, hostweave::SourceColorTransform transform, std::vector<uint8_t>& argb,
                     int& width, int& height) {
    return decode_exr_8bit(path, transform, nullptr, &argb, width, height);
}

// The argb flag picks the one output that is filled. The call returns after all files have been
// tried, and a failure shows only as an empty frame of size 0.
void decode_exr_sequence_parallel_impl(const std::vector<std::string>& paths, hostweave::SourceColorTransform transform,
                                       int workers, bool argb, std::vector<std::vector<uint8_t>>& frames,
                                       std::vector<int>& widths, std::vector<int>& heights) {
    const int count = static_cast<int>(paths.size());
    // Sized before any thread starts: each worker then writes only the slots of the indices it
    // claimed, so no lock is needed.
    frames.assign(paths.size(), std::vector<uint8_t>());
    widths.assign(paths.size(), 0);
    heights.assign(paths.size(), 0);
    if (count == 0) return;
    std::atomic<int> next{0};
    auto work = [&] {
        // fetch_add hands each index to exactly one worker, so a slow file delays only the thread
        // that holds it.
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            if (paths[i].empty()) continue;
            std::vector<uint8_t> px;
            int w = 0, h = 0;
            const bool ok = argb ? decode_exr_8bit(paths[i], transform, nullptr, &px, w, h)
                                 : decode_exr_8bit(paths[i], transform, &px, nullptr, w, h);
            if (!ok) continue;
            frames[i] = std::move(px);
            widths[i] = w;
            heights[i] = h;
        }
    };
    // The calling thread is one of the n workers: 8 workers for 5 files gives n = 5, four new
    // threads plus this one. A count of 0 or less still leaves the caller to do the work.
    const int n = std::max(1, std::min(workers, count));
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    for (int t = 1; t < n; ++t) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
}

void decode_exr_sequence_parallel(const std::vector<std::string>& paths, hostweave::SourceColorTransform transform,
                                  int workers, std::vector<std::vector<uint8_t>>& bgr, std::vector<int>& widths,
                                  std::vector<int>& heights) {
    decode_exr_sequence_parallel_impl(paths, transform, workers, false, bgr, widths, heights);
}

void decode_exr_argb_sequence_parallel(const std::vector<std::string>& paths, hostweave::SourceColorTransform transform,
                                       int workers, std::vector<std::vector<uint8_t>>& argb, std::vector<int>& widths,
                                       std::vector<int>& heights) {
    decode_exr_sequence_parallel_impl(paths, transform, workers, true, argb, widths, heights);
}

// ---- streaming window ----

ExrStreamWindow::ExrStreamWindow(std::vector<std::string> paths, hostweave::SourceColorTransform transform,
                                 int window_size, int workers)
    : paths_(std::move(paths)), transform_(transform), window_size_(std::max(1, window_size)),
      workers_(std::max(1, workers)) {}

// The background decode reads members through this, so it has to finish before they are destroyed.
ExrStreamWindow::~ExrStreamWindow() {
    if (pending_.valid()) pending_.wait();
}

// Runs on the background thread while take changes win_, so it may read only members that stay
// fixed after construction. A start outside the list gives a Win whose start is -1.
ExrStreamWindow::Win ExrStreamWindow::decode(int start) const {
    Win w;
    const int count = static_cast<int>(paths_.size());
    if (start < 0 || start >= count) return w;
    // The last window may be short: 10 paths in windows of 4 start at 0, 4 and 8, the last holding
    // 2 frames.
    const int n = std::min(count - start, window_size_);
    std::vector<std::string> slice(paths_.begin() + start, paths_.begin() + start + n);
    decode_exr_sequence_parallel_impl(slice, transform_, workers_, true, w.frames, w.widths, w.heights);
    w.start = start;
    return w;
}

// A start past the end launches nothing, which is how prefetching stops after the last window.
void ExrStreamWindow::launch(int start) {
    if (start < 0 || start >= static_cast<int>(paths_.size())) return;
    if (pending_.valid()) pending_.wait();
    pending_start_ = start;
    pending_ = std::async(std::launch::async, [this, start] { return decode(start); });
}

void ExrStreamWindow::prime(int index) {
    if (win_.start < 0 && !pending_.valid()) launch(index);
}

// With a window of 4 holding frames 0 to 3, take(4) installs 4 to 7 and launches 8, while take(6)
// is refused. A refused index changes neither the windows nor the outputs.
bool ExrStreamWindow::take(int index, std::vector<uint8_t>& argb, int& width, int& height) {
    if (index < 0 || index >= static_cast<int>(paths_.size())) return false;
    const bool inside = win_.start >= 0 && index >= win_.start &&
                        index < win_.start + static_cast<int>(win_.frames.size());
    if (!inside) {
        // Once a window is installed, only the frame right after it may move the stream on. Before
        // that, the first request must match the primed start, or may be any frame if nothing was
        // primed.
        const bool installed = win_.start >= 0;
        const bool served = installed ? index == win_.start + static_cast<int>(win_.frames.size())
                                      : (!pending_.valid() || index == pending_start_);
        if (!served) return false;
        // get waits if the prefetch is still running and leaves pending_ invalid, so launch below
        // has nothing to wait for. Frames of the old window that were not taken are dropped.
        if (pending_.valid() && pending_start_ == index) {
            win_ = pending_.get();
        } else {
            if (pending_.valid()) pending_.get();
            win_ = decode(index);
        }
        pending_start_ = -1;
        if (win_.start < 0) return false;
        launch(win_.start + static_cast<int>(win_.frames.size()));
    }
    const size_t off = static_cast<size_t>(index - win_.start);
    // Empty means either that the file failed to decode or that the frame was already taken.
    if (win_.frames[off].empty()) return false;
    argb = std::move(win_.frames[off]);
    // A moved-from vector has no guaranteed content, so it is replaced to make sure a second take
    // of this frame fails.
    win_.frames[off] = std::vector<uint8_t>();
    width = win_.widths[off];
    height = win_.heights[off];
    return true;
}

}  // namespace kx2
