/*
 * Shrinks wide frames to the tracking width, paints people out of a frame, and repairs per-frame
 * head boxes after detection. The functions share no state and work in place on the caller's
 * vectors, except for the box scaling and the bystander lookup, which return new values. Bad sizes
 * and short buffers leave the input as it was. Gap filling marks the frames it fills as valid, so
 * a median pass run after it treats them like detected ones, while one run before it skips them.
 */
#include "tracking/track_resolution.h"

#include "tracking/track_pipeline.h"

#include <algorithm>
#include <cmath>

namespace kx2 {

// The height follows the width's scale and is rounded to an even number by rounding half of it and
// doubling. For 3840x2160, half is 540 and the result 1920x1080; for 1998x1080, half is about
// 518.9, which gives 1038. The minimum of 2 keeps very flat frames from rounding to zero rows.
void sapiens_track_dims(int w, int h, int& out_w, int& out_h) {
    if (w <= kTrackMaxWidth) {
        out_w = w;
        out_h = h;
        return;
    }
    out_w = kTrackMaxWidth;
    const double half = static_cast<double>(kTrackMaxWidth) / w * h * 0.5;
    out_h = std::max(2, static_cast<int>(2 * std::lround(half)));
}

// On an early return w and h keep their values, so callers must take the size from them afterwards
// and not assume a reduction took place.
void downscale_for_sapiens_track(std::vector<uint8_t>& pixels, int& w, int& h) {
    if (w <= kTrackMaxWidth || h < 1) return;
    if (pixels.size() < static_cast<size_t>(w) * h * 3) return;  // not a whole frame
    int W = 0, H = 0;
    sapiens_track_dims(w, h, W, H);
    std::vector<uint8_t> out(static_cast<size_t>(W) * H * 3, 0);
    std::vector<int> cs(W), ce(W);
    for (int j = 0; j < W; ++j) {
        const int s = static_cast<int>(static_cast<double>(w) / W * j);
        // Each output column averages source columns s up to but not including e. At 2400 to 1920
        // the step is 1.25, so column 3 covers 3 and 4 while column 4 covers only 5. The s + 1
        // guarantees at least one source column, and the cap at w stops a read past the row.
        const int e = std::min(w, std::max(s + 1, static_cast<int>(static_cast<double>(w) / W * (j + 1))));
        cs[j] = s;
        ce[j] = e;
    }
    for (int i = 0; i < H; ++i) {
        const int t = static_cast<int>(static_cast<double>(h) / H * i);
        // The lower bound of t + 1 matters when the output is taller than the source: a frame one
        // row high becomes two rows, and both read row 0.
        const int u = std::min(h, std::max(t + 1, static_cast<int>(static_cast<double>(h) / H * (i + 1))));
        for (int j = 0; j < W; ++j) {
            uint64_t sum[3] = {0, 0, 0};
            const int64_t count = static_cast<int64_t>(u - t) * (ce[j] - cs[j]);
            if (count <= 0) continue;
            for (int y = t; y < u; ++y) {
                const uint8_t* row = pixels.data() + (static_cast<size_t>(y) * w + cs[j]) * 3;
                for (int x = 0; x < ce[j] - cs[j]; ++x) {
                    sum[0] += row[3 * x];
                    sum[1] += row[3 * x + 1];
                    sum[2] += row[3 * x + 2];
                }
            }
            uint8_t* o = out.data() + (static_cast<size_t>(i) * W + j) * 3;
            for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(sum[c] / count);
        }
    }
    pixels.swap(out);
    w = W;
    h = H;
}

PersonBox scale_person_box(const PersonBox& box, double sx, double sy) {
    // Starting from a copy carries the score and the other fields over; only the corners are
    // scaled.
    PersonBox b = box;
    b.x0 = static_cast<float>(box.x0 * sx);
    b.x1 = static_cast<float>(box.x1 * sx);
    b.y0 = static_cast<float>(box.y0 * sy);
    b.y1 = static_cast<float>(box.y1 * sy);
    return b;
}

namespace {

struct Rect {
    int c0, c1, r0, r1;  // inclusive
    bool empty() const { return c0 > c1 || r0 > r1; }
};

// Clamps a float coordinate into the int range before truncation.
int trunc_clamped(float v) {
    // Converting a float outside the int range is undefined in C++, hence the limits. NaN fails
    // both comparisons and would reach the cast, which is why blackout_person_boxes tests
    // finite_box before growing a box.
    if (v < -1e9f) return -1000000000;
    if (v > 1e9f) return 1000000000;
    return static_cast<int>(v);
}

// The margin is a fraction of the box's own size, added on both sides. With x from 100 to 200 and
// a margin of 0.25 the columns are 75 to 225, cut to 199 in a frame 200 wide. A box wholly outside
// the frame comes out with c0 above c1 or r0 above r1, which empty() reports.
Rect grown(const PersonBox& b, int w, int h, float margin) {
    const float bw = b.x1 - b.x0, bh = b.y1 - b.y0;
    Rect r;
    r.c0 = std::max(0, trunc_clamped(b.x0 - margin * bw));
    r.c1 = std::min(w - 1, trunc_clamped(b.x1 + margin * bw));
    r.r0 = std::max(0, trunc_clamped(b.y0 - margin * bh));
    r.r1 = std::min(h - 1, trunc_clamped(b.y1 + margin * bh));
    return r;
}

bool finite_box(const PersonBox& b) {
    return std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1);
}

}  // namespace

void blackout_person_boxes(std::vector<uint8_t>& pixels, int w, int h,
                           const std::vector<PersonBox>& persons, const PersonBox* keep,
                           float margin) {
    if (w < 1 || h < 1 || persons.empty()) return;
    if (pixels.size() < static_cast<size_t>(w) * h * 3) return;
    // This starts as an empty rectangle, so without a usable keep box nothing is protected.
    Rect prot{1, 0, 1, 0};
    // The kept box grows by the same margin as the others, so if it is also listed in persons, its
    // whole rectangle stays untouched.
    if (keep && finite_box(*keep)) prot = grown(*keep, w, h, margin);
    for (const PersonBox& p : persons) {
        if (!finite_box(p)) continue;
        const Rect r = grown(p, w, h, margin);
        if (r.empty()) continue;
        for (int y = r.r0; y <= r.r1; ++y) {
            uint8_t* row = pixels.data() + static_cast<size_t>(y) * w * 3;
            const bool crosses = !prot.empty() && y >= prot.r0 && y <= prot.r1;
            for (int x = r.c0; x <= r.c1; ++x) {
                if (crosses && x >= prot.c0 && x <= prot.c1) continue;
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = 0;
            }
        }
    }
}

void median3_head_boxes(std::vector<HeadBox>& boxes, const std::vector<uint8_t>& valid) {
    const size_t n = boxes.size();
    if (n < 3 || valid.size() < n) return;
    // Medians are taken from this copy, so a frame already smoothed does not influence the next
    // one. The first and last frames lack a neighbour and stay as they are.
    const std::vector<HeadBox> in = boxes;
    auto med = [](float a, float b, float c) { return std::max(std::min(a, std::max(b, c)), std::min(b, c)); };
    for (size_t i = 1; i + 1 < n; ++i) {
        if (!valid[i - 1] || !valid[i] || !valid[i + 1]) continue;
        const HeadBox &a = in[i - 1], &b = in[i], &c = in[i + 1];
        auto cx = [](const HeadBox& q) { return 0.5f * (q.x0 + q.x1); };
        auto cy = [](const HeadBox& q) { return 0.5f * (q.y0 + q.y1); };
        auto bw = [](const HeadBox& q) { return q.x1 - q.x0; };
        auto bh = [](const HeadBox& q) { return q.y1 - q.y0; };
        // Centre and size are filtered separately, so a jump in position does not distort the
        // size. Centres 100, 160, 104 with width 40 throughout give centre 104 and x from 84 to
        // 124.
        const float mx = med(cx(a), cx(b), cx(c)), my = med(cy(a), cy(b), cy(c));
        const float mw = med(bw(a), bw(b), bw(c)), mh = med(bh(a), bh(b), bh(c));
        HeadBox& o = boxes[i];
        o.x0 = mx - 0.5f * mw;
        o.x1 = mx + 0.5f * mw;
        o.y0 = my - 0.5f * mh;
        o.y1 = my + 0.5f * mh;
    }
}

int interpolate_head_gaps(std::vector<HeadBox>& boxes, std::vector<uint8_t>& valid, int max_gap) {
    const int n = static_cast<int>(boxes.size());
    if (n < 2 || static_cast<int>(valid.size()) != n) return 0;
    int filled = 0;
    int f = 0;
    while (f < n) {
        if (valid[f]) {
            ++f;
            continue;
        }
        const int g = f;
        int e = g;
        while (e < n && !valid[e]) ++e;
        // A gap is filled only when it has a valid box on both sides and is no longer than
        // max_gap; leading, trailing and longer gaps stay invalid.
        if (g >= 1 && e < n && e - g <= max_gap) {
            const HeadBox a = boxes[g - 1], b = boxes[e];
            for (int k = 1; k <= e - g; ++k) {
                // Dividing by the gap length plus one spaces the filled frames evenly between the
                // two ends. For three missing frames t is 0.25, 0.5 and 0.75, so x0 going from 100
                // to 140 passes 110, 120 and 130.
                const float t = static_cast<float>(k) / static_cast<float>(e - g + 1);
                HeadBox& o = boxes[g + k - 1];
                o.x0 = a.x0 + t * (b.x0 - a.x0);
                o.y0 = a.y0 + t * (b.y0 - a.y0);
                o.x1 = a.x1 + t * (b.x1 - a.x1);
                o.y1 = a.y1 + t * (b.y1 - a.y1);
                o.score = a.score + t * (b.score - a.score);
                // An index cannot be blended, so the one from before the gap is carried on.
                o.person_index = a.person_index;
                valid[g + k - 1] = 1;
                ++filled;
            }
        }
        f = e;
    }
    return filled;
}

std::vector<PersonBox> bystander_boxes(const TrackPipelineResult& track, int frame) {
    std::vector<PersonBox> out;
    // A frame out of range yields no boxes. If track_ids is empty, every box of the frame counts
    // as a bystander.
    if (frame < 0 || size_t(frame) >= track.track_boxes.size()) return out;
    for (const TrackPipelineResult::TrackBoxId& tb : track.track_boxes[size_t(frame)])
        if (std::find(track.track_ids.begin(), track.track_ids.end(), tb.id) == track.track_ids.end())
            out.push_back(tb.box);
    return out;
}

}  // namespace kx2
