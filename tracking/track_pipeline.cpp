/*
 * Turns a clip and an optional click into one subject box per frame. A reference embedding is
 * captured around the clicked frame if the caller has none. The caller's thread then fetches
 * frames into a bounded pipe while a second thread shrinks, detects and tracks them, filling a
 * table of fragments. Once that thread is joined, short holes are filled, one subject is selected
 * and its remaining holes are interpolated. Detection and tracking work at a reduced size, so
 * results are scaled back to source pixels at the end.
 */
#include "tracking/track_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <thread>

#include "tracking/frame_pipe.h"
#include "tracking/head_tracker.h"
#include "tracking/track_resolution.h"

namespace kx2 {
namespace {

using Clock = std::chrono::steady_clock;

// Frames fetched ahead of the tracking: enough to cover one fetch's jitter.
constexpr size_t kTrackPipeDepth = 2;

// Formats into a fixed stack buffer; vsnprintf cuts text beyond 1023 characters instead of
// overrunning it.
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}
double secs_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// One embedding already computed for the current frame, keyed by the exact box coordinates. An
// empty embedding is stored too, so a box that failed is not tried again within the frame.
struct EmbedMemoEntry {
    float x0, y0, x1, y1;
    std::vector<float> embedding;
};

}  // namespace

// lock_embedding is both input and output: a non-empty one is used as it is, an empty one may be
// filled from the clicked area. Fewer than one frame returns an untouched result. Exceptions from
// fetch or from the tracking thread reach the caller, after the thread has been joined.
TrackPipelineResult run_track_pipeline(int frame_count, int width, int height,
                                       const PersonBox& click_box_src,
                                       std::vector<float>& lock_embedding,
                                       const TrackPipelineBackend& be,
                                       const std::string& facerec_path, bool use_gpu,
                                       const TrackFetchFn& fetch, const TrackProgressFn& progress,
                                       const TrackLogFn& log, bool keep_frames, int click_frame,
                                       bool use_scrfd, float click_x, float click_y) {
    TrackPipelineResult res;
    if (frame_count < 1) return res;
    const auto t_start = Clock::now();

    const bool head_detector = be.detector_backend() == 2 && be.redazadadu_loaded();
    if (log && head_detector && !use_scrfd)
        log("[track] pre-pass detector: RedaZadadu - SORT tracks head boxes, not RTMDet persons");
    // Sized up front so the tracking thread can store by frame index without the vectors
    // reallocating. An entry whose pixels stay empty marks a frame that was not kept.
    if (keep_frames) {
        res.frames.assign(frame_count, {});
        res.track_widths.assign(frame_count, 0);
        res.track_heights.assign(frame_count, 0);
        res.source_widths.assign(frame_count, 0);
        res.source_heights.assign(frame_count, 0);
    }

    // The click arrives in source pixels, while detections come in tracking pixels, so the box is
    // brought to the tracking size before anything is compared with it.
    int tw0 = width, th0 = height;
    sapiens_track_dims(width, height, tw0, th0);
    PersonBox click_box = click_box_src;
    if (height >= 1 && width > kTrackMaxWidth) {
        const double sx = static_cast<double>(kTrackMaxWidth) / width;
        const double sy = static_cast<double>(th0) / height;
        click_box = scale_person_box(click_box_src, sx, sy);
    }
    // A box must be more than one tracking pixel wide and high to count as a click; an empty or
    // zero box selects the mode without a click.
    const bool click_lock = click_box.x1 > click_box.x0 + 1 && click_box.y1 > click_box.y0 + 1;
    if (!click_lock && log)
        log("[track] no click lock -- SORT keeps each head, then the track with the most coverage x face keypoints");

    if (!lock_embedding.empty() && !be.facerec_loaded() && !facerec_path.empty()) {
        if (!be.init_facerec(facerec_path, use_gpu) && log)
            log("[track] AuraFace failed to load -- re-ID after occlusions is off this run");
    }

    // One detector serves both the reference capture and the main loop, so their boxes are
    // comparable. use_scrfd takes precedence over the head detector; persons are the fallback,
    // with a lower score threshold of 0.2 instead of 0.5.
    auto detect = [&](const uint8_t* px, int w, int h) {
        if (use_scrfd) return be.detect_faces_scrfd(px, w, h, 0.5f);
        if (head_detector) return be.detect_heads_redazadadu(px, w, h, 0.5f);
        return be.detect_persons(px, w, h, 0.2f);
    };

    // The order of the conditions matters: the recogniser is loaded only when there is a click, no
    // embedding yet and a model path. A failed load skips the capture.
    if (click_lock && lock_embedding.empty() && !facerec_path.empty() &&
        be.init_facerec(facerec_path, use_gpu)) {
        const int tries = std::min(frame_count, 10);
        const int start = std::max(0, std::min(click_frame, frame_count - 1));
        static const char* kModes[2] = {"aligned face",
                                        "head-box fallback - SCRFD could not align a face here"};
        bool captured = false;
        std::vector<uint8_t> px;
        // Every candidate frame is tried in mode 0 before any is tried in mode 1, so an aligned
        // face a few frames later wins over the fallback on the clicked frame. The backend keeps
        // the kind that was set last.
        for (int mode = 0; mode < 2 && !captured; ++mode) {
            be.set_reid_ref_kind(mode);
            for (int i = 0; i < tries && !captured; ++i) {
                // Clamped to the last frame: with 100 frames and a click on 97, the tries read 97,
                // 98, and then 99 for the rest.
                const int f = std::min(start + i, frame_count - 1);
                int w = 0, h = 0;
                if (!fetch(f, px, w, h)) continue;
                downscale_for_sapiens_track(px, w, h);
                const std::vector<PersonBox> dets = detect(px.data(), w, h);
                // The click point is scaled by the size of this fetched frame: x = 1000 in a 1920
                // wide source becomes 500 at a width of 960. A negative coordinate means no point,
                // and the middle of the click box stands in.
                const float rx = (click_x >= 0.f && width > 0)
                                     ? click_x * (static_cast<float>(w) / static_cast<float>(width))
                                     : 0.5f * (click_box.x0 + click_box.x1);
                const float ry = (click_y >= 0.f && height > 0)
                                     ? click_y * (static_cast<float>(h) / static_cast<float>(height))
                                     : 0.5f * (click_box.y0 + click_box.y1);
                // Stays the click box itself if no detection has its centre inside it, so an
                // embedding is still attempted.
                PersonBox eb = click_box;
                double best = 1e30;
                for (const PersonBox& d : dets) {
                    const float cx = 0.5f * (d.x0 + d.x1), cy = 0.5f * (d.y0 + d.y1);
                    if (cx < click_box.x0 || cx > click_box.x1 || cy < click_box.y0 || cy > click_box.y1)
                        continue;
                    // Squared distance is enough for ranking; on a tie the earlier detection
                    // stays.
                    const double d2 = static_cast<double>(cx - rx) * (cx - rx) +
                                      static_cast<double>(cy - ry) * (cy - ry);
                    if (d2 < best) {
                        best = d2;
                        eb = d;
                    }
                }
                std::vector<float> e;
                if (be.embed_person_aligned(px.data(), w, h, eb, e) && !e.empty()) {
                    lock_embedding = e;
                    captured = true;
                    if (log)
                        log(fmt("Kadrix 2: pre-pass lock embedding captured on frame %d (AuraFace-v1, "
                                "%s, occlusion recovery armed)",
                                f, kModes[mode]));
                }
            }
        }
        if (!captured && log)
            log("Kadrix 2: pre-pass lock embedding NOT captured (aligned and head-box both failed on "
                "every candidate frame) - re-ID after an occlusion/dip-out will not fire this run");
    }
    const auto t_loop = Clock::now();

    HeadTracker tracker;
    TrackTable table;
    std::vector<EmbedMemoEntry> memo;
    // True only during tracker.update. The memo key holds no frame number, so cached embeddings
    // may be used only while one frame is being processed.
    bool in_loop = false;
    long long embeds = 0, memo_hits = 0;
    // Written by the tracking thread and read here only after the join, which is why they need no
    // lock.
    double fetch_s = 0.0, track_s = 0.0;
    // Prefilled with the nominal size so that a frame whose fetch failed can still be scaled back
    // if interpolation gives it a box.
    std::vector<int> src_w(frame_count, width), src_h(frame_count, height);

    // Counts every request, memo hits included. A failed embedding is returned as an empty vector,
    // and coordinates are compared exactly because the same box is expected to come back
    // unchanged.
    auto embed_frame = [&](const uint8_t* image, int w, int h, const PersonBox& b) {
        ++embeds;
        if (in_loop) {
            for (const auto& m : memo)
                if (m.x0 == b.x0 && m.y0 == b.y0 && m.x1 == b.x1 && m.y1 == b.y1) {
                    ++memo_hits;
                    return m.embedding;
                }
        }
        std::vector<float> e;
        if (!be.embed_person_aligned(image, w, h, b, e)) e.clear();
        if (in_loop) memo.push_back({b.x0, b.y0, b.x1, b.y1, e});
        return e;
    };

    res.ran = true;
    // The fetches stay on this thread; detection and tracking follow them, in
    // order, on a thread of their own, a few frames behind at most.
    FramePipe pipe(kTrackPipeDepth);
    std::exception_ptr track_error;
    // Until the join, this thread alone touches the tracker, table, memo and kept frames; the
    // caller's thread works only with the pipe, fetch, progress and the cancelled flag. log is
    // therefore called from here during the loop. Locals are captured by reference, so every way
    // out must join first.
    std::thread tracking([&] {
        try {
            PipedFrame in;
            while (pipe.pop(in)) {
                const int f = in.frame;
                // A failed fetch reaches neither detector nor tracker and leaves a hole in the
                // table.
                if (!in.ok) continue;
                fetch_s += in.fetch_ms / 1000.0;
                src_w[f] = in.width;
                src_h[f] = in.height;
                std::vector<uint8_t>& px = in.pixels;
                int w = in.width, h = in.height;
                // Saved before the downscale changes w and h; the source size is needed for the
                // log and the kept frames.
                const int sw = w, sh = h;
                const auto t1 = Clock::now();
                downscale_for_sapiens_track(px, w, h);
                const long long resize_ms = ms_since(t1);
                const auto t2 = Clock::now();
                const std::vector<PersonBox> dets = detect(px.data(), w, h);
                const long long detect_ms = ms_since(t2);
                const auto t3 = Clock::now();
                // Must come before update, or a box with equal coordinates would receive the
                // previous frame's embedding.
                memo.clear();
                in_loop = true;
                const auto reported = tracker.update(dets, px.data(), w, h, embed_frame);
                in_loop = false;
                const long long track_ms = ms_since(t3);
                track_s += secs_between(t3, Clock::now());
                const auto t4 = Clock::now();
                for (const auto& r : reported) table[r.id][f] = r.box;
                if (log)
                    log(fmt("  pre-pass frame %d/%d: fetch=%lldms resize=%lldms detect=%lldms track=%lldms "
                            "preview=%lldms (%d persons, %d tracks, %dx%d->%dx%d)",
                            f + 1, frame_count, static_cast<long long>(in.fetch_ms), resize_ms, detect_ms, track_ms,
                            ms_since(t4), static_cast<int>(dets.size()), static_cast<int>(reported.size()), sw, sh, w,
                            h));
                // Last use of the pixels: they are either moved into the result or handed back for
                // the fetching side to reuse.
                if (keep_frames) {
                    res.frames[f] = std::move(px);
                    res.track_widths[f] = w;
                    res.track_heights[f] = h;
                    res.source_widths[f] = sw;
                    res.source_heights[f] = sh;
                } else {
                    pipe.give_back(std::move(px));
                }
            }
        } catch (...) {
            // An exception leaving a thread function would end the process, so it is stored for
            // the caller. The abort makes push fail, which stops the fetch loop.
            track_error = std::current_exception();
            pipe.abort();
        }
    });
    try {
        for (int f = 0; f < frame_count; ++f) {
            // Progress is in thousandths of the frames fetched: frame 50 of 200 gives 250, and
            // 1000 is not reached here. The long long keeps f * 1000 from overflowing on very long
            // clips.
            if (progress && !progress(static_cast<int>(static_cast<long long>(f) * 1000 / frame_count))) {
                res.cancelled = true;
                break;
            }
            PipedFrame out;
            out.frame = f;
            out.pixels = pipe.take_buffer();
            const auto t0 = Clock::now();
            out.ok = fetch(f, out.pixels, out.width, out.height);
            out.fetch_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!pipe.push(std::move(out))) break;  // the tracking side gave up
        }
    } catch (...) {
        // Abort first, so that the tracking thread does not keep waiting for frames and the join
        // can return. Destroying a thread that is still joinable would terminate the process.
        pipe.abort();
        tracking.join();
        throw;
    }
    pipe.close();
    tracking.join();
    // Checked before cancellation, so a tracking error is reported even if the user cancelled as
    // well.
    if (track_error) std::rethrow_exception(track_error);
    const auto t_loop_end = Clock::now();
    // A cancelled result has ran set but no boxes or valid flags; frames already kept remain in
    // it.
    if (res.cancelled) return res;

    res.boxes.assign(frame_count, PersonBox{});
    res.valid.assign(frame_count, 0);
    // Runs before the selection, which therefore sees the filled fragments. Boxes on frames 10 and
    // 19 leave 8 missing frames, which are filled; 10 and 20 leave 9, which are not.
    const int gap_filled = fill_track_gaps(table, frame_count, 8);
    if (gap_filled > 0 && log)
        log(fmt("[track] fill_track_gaps: interpolated %d hole frame(s) (same id, gap <= %d)", gap_filled, 8));

    // The click point in tracking pixels; -1 in both tells the selection that there is none.
    float cpx = -1.f, cpy = -1.f;
    if (height >= 1 && width > 0 && click_x >= 0.f && click_y >= 0.f) {
        cpx = click_x * static_cast<float>(tw0) / static_cast<float>(width);
        cpy = click_y * static_cast<float>(th0) / static_cast<float>(height);
    }
    // Copies a kept frame instead of fetching it again, since the original stays in the result.
    // Frames not kept are fetched and shrunk, so both paths deliver tracking-size pixels.
    auto sel_fetch = [&](int f, std::vector<uint8_t>& out, int& w, int& h) {
        if (keep_frames && f >= 0 && f < frame_count && !res.frames[f].empty()) {
            out = res.frames[f];
            w = res.track_widths[f];
            h = res.track_heights[f];
            return true;
        }
        if (!fetch(f, out, w, h)) return false;
        downscale_for_sapiens_track(out, w, h);
        return true;
    };
    auto sel_probe = [&](const std::vector<uint8_t>& p, int w, int h, const PersonBox& b, HeadBox& hb) {
        return be.run_sapiens_head(p.data(), w, h, b, 0, hb);
    };
    // in_loop is false by now, so these embeddings bypass the memo, though they still count in the
    // timing line.
    auto sel_embed = [&](const std::vector<uint8_t>& p, int w, int h, const PersonBox& b) {
        return embed_frame(p.data(), w, h, b);
    };
    SubjectSelection sel = select_subject(table, frame_count, lock_embedding, sel_fetch, sel_probe,
                                          sel_embed, log, click_lock ? &click_box : nullptr,
                                          click_frame, cpx, cpy);
    const auto t_sel_end = Clock::now();
    if (log)
        log(fmt("[track] timing: ref-capture %.1f s, pre-pass %.1f s (%d frames; fetch %.1f s, track "
                "%.1f s, %lld embeds of which %lld memo hits), select_subject %.1f s",
                secs_between(t_start, t_loop), secs_between(t_loop, t_loop_end), frame_count, fetch_s,
                track_s, embeds, memo_hits, secs_between(t_loop_end, t_sel_end)));
    // Holes of any length between two valid subject frames are bridged. Frames before the first
    // and after the last valid one have nothing to interpolate from.
    const int subj_filled = fill_subject_gaps(sel, frame_count, -1);
    if (subj_filled > 0 && log)
        log(fmt("[track] fill_subject_gaps: interpolated %d hole frame(s) across the merged subject "
                "(post-select, unlimited gap)",
                subj_filled));

    // Uses each frame's own size, as fetched frames may differ from the nominal one. With a source
    // width of 1920 and a tracking width of 960 the factor is 2, so x0 = 100 becomes 200. The max
    // avoids a division by zero.
    auto to_source = [&](const PersonBox& b, int f) {
        int tw = src_w[f], th = src_h[f];
        sapiens_track_dims(src_w[f], src_h[f], tw, th);
        return scale_person_box(b, static_cast<double>(src_w[f]) / std::max(1, tw),
                                static_cast<double>(src_h[f]) / std::max(1, th));
    };
    // Runs after the gap filling, so locked_frames includes interpolated frames. Invalid frames
    // keep a default box.
    for (int f = 0; f < frame_count; ++f) {
        if (!sel.valid[f]) continue;
        res.boxes[f] = to_source(sel.boxes[f], f);
        res.valid[f] = 1;
        ++res.locked_frames;
    }
    res.track_ids = sel.track_ids;
    res.merged = sel.merged;
    // Turns the table from id-then-frame into a list per frame, for all fragments and not just the
    // subject's. Ids ascend within each frame because the map is ordered.
    res.track_boxes.assign(frame_count, {});
    for (const auto& kv : table)
        for (const auto& fb : kv.second)
            if (fb.first >= 0 && fb.first < frame_count)
                res.track_boxes[fb.first].push_back({to_source(fb.second, fb.first), kv.first});
    if (log)
        log(fmt("Kadrix 2: SORT tracking pre-pass - %d/%d frames locked (%d track id(s) merged, %s)",
                res.locked_frames, frame_count, static_cast<int>(res.track_ids.size()),
                res.merged ? "face-match" : "face-kp fallback"));
    return res;
}

}  // namespace kx2
