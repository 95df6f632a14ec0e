/*
 * Reads and writes the .kxlmk sidecar, which holds weighted landmarks and scored body points for
 * each frame. After the magic come version, frame count and plate size, then for each frame a
 * count n with n landmark records and a count m with m body records. Loading checks each count
 * against the bytes left before allocating, and refuses values that are not finite. Saving applies
 * the same finiteness rule first, then reads its own result back through the loader.
 */
#include "effect/actions/landmark_file.h"

#include <cmath>

#include "effect/actions/packed_file_io.h"
#include "effect/actions/track_file.h"

namespace kx2 {

namespace {

constexpr char kLmkMagic[4] = {'K', 'X', 'L', 'M'};
// x, y and weight as three doubles. A body record is x, y and score as three floats, so a frame
// with 2 landmarks and 1 body point takes 8 + 48 + 12 = 68 bytes.
constexpr uint64_t kLandmarkRecordBytes = 24;
constexpr uint64_t kBodyRecordBytes = 12;
constexpr uint64_t kFrameBlockMinBytes = 8;  // n and m

// err may be null when the caller wants no message.
void set_err(std::string* err, const std::string& msg) {
    if (err) *err = msg;
}

}  // namespace

std::string LmkSidecarPathFor(const std::string& track_path) { return kx2_sibling_path(track_path, ".kxlmk"); }

// out is reset at the start and filled as reading proceeds, so after a failure it can hold part of
// the file. loaded is set only once the last frame has been read.
bool LoadLmkSidecar(LmkSidecar& out, const std::string& path, std::string* err) {
    out = LmkSidecar{};
    PackedReader in;
    if (!in.open(path)) {
        set_err(err, "cannot open " + path);
        return false;
    }
    char magic[4];
    // Neither array has a terminator, hence the explicit length of 4 for both strings.
    if (!in.bytes(magic, 4) || std::string(magic, 4) != std::string(kLmkMagic, 4)) {
        set_err(err, "not an .kxlmk file: " + path);
        return false;
    }
    int32_t version = 0;
    int32_t n_frames = 0;
    if (!in.i32(version) || !in.i32(n_frames) || !in.i32(out.plate_w) || !in.i32(out.plate_h) || version != 1 ||
        n_frames < 0) {
        set_err(err, "unsupported or truncated .kxlmk header: " + path);
        return false;
    }
    const std::string truncated = "truncated .kxlmk: " + path;
    // Each frame needs at least its two counts, so 1000 frames need 8000 bytes. Testing this
    // before the resizes keeps a damaged count from causing a huge allocation, and the 64-bit
    // product cannot overflow.
    if (static_cast<uint64_t>(n_frames) * kFrameBlockMinBytes > in.remaining()) {
        set_err(err, truncated);
        return false;
    }
    out.num_frames = n_frames;
    out.landmarks.resize(static_cast<size_t>(n_frames));
    out.landmark_weights.resize(static_cast<size_t>(n_frames));
    out.body_points.resize(static_cast<size_t>(n_frames));
    out.body_scores.resize(static_cast<size_t>(n_frames));
    for (int32_t i = 0; i < n_frames; ++i) {
        const std::string non_finite = "non-finite value in .kxlmk (frame " + std::to_string(i) + "): " + path;
        int32_t n = 0;
        // The same test guards the record arrays. A count of zero is valid and leaves the frame's
        // vectors empty, so frame numbers still match.
        if (!in.i32(n) || n < 0 || static_cast<uint64_t>(n) * kLandmarkRecordBytes > in.remaining()) {
            set_err(err, truncated);
            return false;
        }
        if (n > 0) {
            std::vector<double>& xy = out.landmarks[i];
            std::vector<double>& wt = out.landmark_weights[i];
            // Coordinates are interleaved: record r has x at 2r and y at 2r + 1, and its weight at
            // r in the other vector.
            xy.resize(2 * static_cast<size_t>(n));
            wt.resize(static_cast<size_t>(n));
            for (int32_t r = 0; r < n; ++r) {
                if (!in.f64(xy[2 * r]) || !in.f64(xy[2 * r + 1]) || !in.f64(wt[r])) {
                    set_err(err, truncated);
                    return false;
                }
                if (!std::isfinite(xy[2 * r]) || !std::isfinite(xy[2 * r + 1]) || !std::isfinite(wt[r])) {
                    set_err(err, non_finite);
                    return false;
                }
            }
        }
        int32_t m = 0;
        if (!in.i32(m) || m < 0 || static_cast<uint64_t>(m) * kBodyRecordBytes > in.remaining()) {
            set_err(err, truncated);
            return false;
        }
        if (m > 0) {
            std::vector<float>& pts = out.body_points[i];
            std::vector<float>& sc = out.body_scores[i];
            pts.resize(2 * static_cast<size_t>(m));
            sc.resize(static_cast<size_t>(m));
            for (int32_t r = 0; r < m; ++r) {
                if (!in.f32(pts[2 * r]) || !in.f32(pts[2 * r + 1]) || !in.f32(sc[r])) {
                    set_err(err, truncated);
                    return false;
                }
                if (!std::isfinite(pts[2 * r]) || !std::isfinite(pts[2 * r + 1]) || !std::isfinite(sc[r])) {
                    set_err(err, non_finite);
                    return false;
                }
            }
        }
    }
    out.loaded = true;
    return true;
}

bool SaveLmkSidecar(const LmkSidecar& sc, const std::string& path, std::string* err) {
    if (sc.num_frames < 0) {
        set_err(err, "SaveLmkSidecar: negative num_frames");
        return false;
    }
    // A file the reader would refuse is not written at all.
    auto finite = [](const auto& v) {
        for (auto x : v)
            if (!std::isfinite(x)) return false;
        return true;
    };
    // The vectors may be shorter than num_frames; a frame beyond their end has nothing to check
    // and is written with a count of zero.
    for (int32_t i = 0; i < sc.num_frames; ++i) {
        const size_t fi = static_cast<size_t>(i);
        const bool ok = (fi >= sc.landmarks.size() || finite(sc.landmarks[fi])) &&
                        (fi >= sc.landmark_weights.size() || finite(sc.landmark_weights[fi])) &&
                        (fi >= sc.body_points.size() || finite(sc.body_points[fi])) &&
                        (fi >= sc.body_scores.size() || finite(sc.body_scores[fi]));
        if (!ok) {
            set_err(err, "SaveLmkSidecar: frame " + std::to_string(i) + " holds a value that is not finite");
            return false;
        }
    }
    PackedWriter w;
    w.bytes(kLmkMagic, 4);
    w.i32(1);
    w.i32(sc.num_frames);
    w.i32(sc.plate_w);
    w.i32(sc.plate_h);
    for (int32_t i = 0; i < sc.num_frames; ++i) {
        const size_t fi = static_cast<size_t>(i);
        const std::vector<double>* xy = fi < sc.landmarks.size() ? &sc.landmarks[fi] : nullptr;
        const std::vector<double>* wt = fi < sc.landmark_weights.size() ? &sc.landmark_weights[fi] : nullptr;
        // The coordinates decide the count, and an odd one left over is dropped: 5 values give 2
        // records.
        const size_t n = xy ? xy->size() / 2 : 0;
        w.i32(static_cast<int32_t>(n));
        for (size_t r = 0; r < n; ++r) {
            w.f64((*xy)[2 * r]);
            w.f64((*xy)[2 * r + 1]);
            // A missing weight is written as 1, whereas a missing body score below becomes 0.
            w.f64(wt && r < wt->size() ? (*wt)[r] : 1.0);
        }
        const std::vector<float>* pts = fi < sc.body_points.size() ? &sc.body_points[fi] : nullptr;
        const std::vector<float>* scores = fi < sc.body_scores.size() ? &sc.body_scores[fi] : nullptr;
        const size_t m = pts ? pts->size() / 2 : 0;
        w.i32(static_cast<int32_t>(m));
        for (size_t r = 0; r < m; ++r) {
            w.f32((*pts)[2 * r]);
            w.f32((*pts)[2 * r + 1]);
            w.f32(scores && r < scores->size() ? (*scores)[r] : 0.0f);
        }
    }
    // The check rereads the file at the path it is given and accepts it only if it loads in full
    // with the same number of frames.
    return w.publish(path, err, [&sc](const std::string& tmp) {
        LmkSidecar back;
        return LoadLmkSidecar(back, tmp) && back.num_frames == sc.num_frames;
    });
}

}  // namespace kx2
