/*
 * Turns one clip frame's pixels into weighted pairs of head-model vertex and plate position,
 * written to that frame's slots in the run. run_pass1_frame checks its input, works out the scale
 * to the plate and picks a path: landmark_frame finds a head and fits landmarks on its crop, while
 * dense_frame matches network maps against the template and may add depth and extra landmarks.
 * Both fill the crop early but set frame_valid only once the rows are in place, so that flag
 * decides whether a frame counts. Workers may run different frames at once, sharing the log lock,
 * the first-frame flag and the template copy.
 */
#include "effect/analysis/pass1_frame.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "effect/analysis/analysis_debug_caches.h"
#include "inference/engine.h"
#include "inference/pin_lm.h"
#include "inference/sapiens_lm.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "solve/dense_correspondences.h"
#include "solve/pipeline/dense_frame_rows.h"
#include "solve/pipeline/shelf_prepass.h"
#include "src/log.h"
#include "zerirora/analyze_frame_cache.h"

namespace kx2 {

namespace {

using Clock = std::chrono::steady_clock;

// A landmark-led frame with fewer rows than this stays invalid; the dense path does not use the
// limit.
constexpr int kMinLandmarkRows = 20;
constexpr int kDenseSide = 518;

long long ms_since(Clock::time_point t0) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Workers of one batch log at the same time, so their lines go through the run's mutex one by one.
void log_line(OwnPathRun& run, hostweave::LogLevel level, const char* text) {
    std::lock_guard<std::mutex> lock(run.log_mu);
    hostweave::diag::write(level, text);
}

// Exact comparison is right here: a default, all-zero box is how the caller says that no subject
// is locked.
bool box_is_zero(const PersonBox& b) { return b.x0 == 0.f && b.y0 == 0.f && b.x1 == 0.f && b.y1 == 0.f; }

// The head model's template vertices as the correspondence builder takes
// them, converted once per model.
std::shared_ptr<const Eigen::MatrixXd> template_vertices(const VezModel& model) {
    // The statics are shared by all workers, hence the mutex. Callers get a shared pointer, so a
    // matrix still in use outlives its replacement when another model comes along.
    static std::mutex mu;
    static const VezModel* key = nullptr;
    static Eigen::Index rows = -1;
    static std::shared_ptr<const Eigen::MatrixXd> held;
    std::lock_guard<std::mutex> lock(mu);
    if (!held || key != &model || rows != model.template_verts.rows()) {
        held = std::make_shared<const Eigen::MatrixXd>(model.template_verts);
        key = &model;
        rows = model.template_verts.rows();
    }
    return held;
}

// Working-pixel to plate-pixel scale of one frame.
struct PlateScale {
    // Multiplies working pixels up to the plate: a 1920-wide frame on a 3840-wide plate has sx =
    // 2, so x = 100 becomes 200. The score in box() is no coordinate and passes through unscaled.
    double sx = 1.0, sy = 1.0;
    std::array<double, 4> rect(const HeadCrop& c) const { return {c.x0 * sx, c.y0 * sy, c.x1 * sx, c.y1 * sy}; }
    std::array<double, 5> box(const HeadBox& b) const { return {b.x0 * sx, b.y0 * sy, b.x1 * sx, b.y1 * sy, b.score}; }
};

// The rows a landmark network left, as the frame's three arrays.
struct LandmarkRows {
    // One entry a row in ids and weights, two in xy (x, then y); landmark_frame checks these
    // lengths before it accepts the rows.
    std::vector<int32_t> ids;
    std::vector<double> xy;
    std::vector<double> weights;
};

// Sapiens landmarks of a square crop of `side` pixels, mapped onto the plate
// rectangle of the crop. append_share > 0 appends to `out` with that share of
// the weight; otherwise `out` is replaced. False (with the reason logged when
// allowed) when the network input could not be made or the network failed.
bool sapiens_rows(OwnPathRun& run, const std::vector<uint8_t>& crop_pixels, int side, const double* plate_rect,
                  ShelfFrameCapture* shelf, const std::array<double, 4>& plate_head, double append_share,
                  LandmarkRows& out, int& appended) {
    // Zeroed first, so that every early return reports no added rows and leaves `out` as it was.
    appended = 0;
    std::vector<float> input;
    double ox = 0.0, oy = 0.0, scale = 1.0;
    std::string error;
    // ox, oy and scale record how the crop was placed in the network input; the later steps need
    // them to get back to crop pixels. Mind the argument order: 576 comes before 768 here and in
    // the decoder, but after it in the network call.
    if (!sapiens_lm_frame_518(crop_pixels.data(), side, 576, 768, input, ox, oy, scale, error)) {
        if (!run.first_frame_logged.load()) log_line(run, hostweave::LogLevel::Error, ("  Sapiens LM: " + error).c_str());
        return false;
    }
    std::vector<float> heat;
    int32_t k = 0, mh = 0, mw = 0;
    // The decoder gets a bare pointer, so the heat buffer must really hold k maps of mh x mw
    // values before it is read.
    if (!run.engine->run_sapiens_heatmap(input.data(), 768, 576, heat, k, mh, mw) || k <= 0 || mh <= 0 || mw <= 0 ||
        heat.size() < static_cast<size_t>(k) * static_cast<size_t>(mh) * static_cast<size_t>(mw))
        return false;
    std::vector<double> points, confidences;
    sapiens_lm_decode(heat.data(), k, mh, mw, 576, 768, points, confidences);
    // Captured before the rows are built, so a frame whose landmarks give no usable rows still
    // leaves its shelf data.
    if (shelf) shelf_capture_frame(points, confidences, ox, oy, scale, side, plate_rect, plate_head, *shelf);
    SapiensLMRows rows;
    if (!sapiens_lm_rows(points, confidences, ox, oy, scale, side, rows, false)) return false;
    // Only the growth counts when appending: 1000 rows before and 1200 after report 200. When
    // replacing, the whole new size is reported.
    const size_t before = out.ids.size();
    if (append_share > 0.0)
        sapiens_lm_append_plate(out.ids, out.xy, out.weights, rows, plate_rect, side, append_share);
    else
        sapiens_lm_to_plate(out.ids, out.xy, out.weights, rows, plate_rect, side);
    appended = static_cast<int>(out.ids.size() - (append_share > 0.0 ? before : 0));
    return true;
}

// The landmark-led frame: the head finder, then pin or Sapiens landmarks.
void landmark_frame(OwnPathRun& run, int f, const uint8_t* bgr, int w, int h, PersonBox* box, Clock::time_point t0,
                    const PlateScale& s) {
    const AnalysisSettings& st = *run.settings;
    Kx2Engine& engine = *run.engine;
    const int n = run.frame_count;
    const size_t fi = static_cast<size_t>(f);
    // The head-box sweep's result is passed on only if the sweep resolved this frame; the size
    // checks cover runs where the sweep left its arrays empty.
    const HeadBox* hint = fi < run.head_resolved.size() && run.head_resolved[fi] && fi < run.head_boxes.size()
                              ? &run.head_boxes[fi]
                              : nullptr;
    const LiteFrameResult lite = engine.process_frame_lite(bgr, w, h, static_cast<float>(run.pixel_aspect), box,
                                                           st.raw_box, st.scrfd_only, hint, nullptr, nullptr, nullptr);
    char line[256];
    if (lite.heads.empty() || lite.crops.empty()) {
        std::snprintf(line, sizeof line, "  frame %d/%d: no heads (%lldms)", f + 1, n, ms_since(t0));
        log_line(run, hostweave::LogLevel::Info, line);
        return;
    }
    // With a locked subject the first head is taken. Otherwise head_select is clamped to the heads
    // found: a selection of 5 with two heads takes index 1, and a negative one takes 0.
    const size_t idx = box ? 0 : static_cast<size_t>(std::min<int>(static_cast<int>(lite.heads.size()) - 1,
                                                                   std::max(0, st.head_select)));
    const HeadBox& head = lite.heads[idx];
    const HeadCrop& crop = lite.crops[std::min(idx, lite.crops.size() - 1)];
    Pass1Frame& out = run.frames[fi];
    // Written before the rows are known, since the landmark steps below map onto the plate through
    // it. A frame rejected later therefore keeps a crop without being valid.
    out.crop = s.rect(crop);
    const std::array<double, 5> plate_box = s.box(head);
    const std::array<double, 4> plate_head = {plate_box[0], plate_box[1], plate_box[2], plate_box[3]};

    // Stays empty when the chosen network fails or no landmark network is available, and the row
    // check below then rejects the frame.
    LandmarkRows rows;
    if (st.hot_landmarks) {
        std::vector<uint8_t> img;
        extract_head_crop_rgb518(bgr, w, h, crop, img, kDenseSide, nullptr);
        kx2_sam2_gate_landmark_crop(engine, bgr, w, h, crop, img, kDenseSide, &head);
        std::vector<float> coords, sigmas, visibility;
        int32_t count = 0;
        if (!engine.run_pin_heatmap(img, coords, sigmas, visibility, count)) {
            if (!run.first_frame_logged.load())
                log_line(run, hostweave::LogLevel::Error, "  DedUzarazeru: inference failed");
        } else {
            // The crop's own size in working pixels, not the 518 of the image fed to the network;
            // both pin calls must be given the same side.
            const int32_t side = static_cast<int32_t>(std::lround(crop.height));
            PinLMRows pins;
            pin_lm_rows(coords, sigmas, side, true, pins, visibility.empty() ? nullptr : &visibility);
            pin_lm_to_plate(rows.ids, rows.xy, rows.weights, pins, out.crop.data(), side);
        }
    } else if (g_sapiens_lm_ok) {
        // The crop is sampled near its native size within limits: a height of 500 gives 768, 1000
        // stays 1000, and 2000 gives 1536.
        const int side = std::min(1536, std::max(768, static_cast<int>(std::lround(crop.height))));
        std::vector<uint8_t> img;
        extract_head_crop_rgb518(bgr, w, h, crop, img, side, nullptr);
        kx2_sam2_gate_landmark_crop(engine, bgr, w, h, crop, img, side, &head);
        int appended = 0;
        ShelfFrameCapture* shelf =
            st.shelf_correction && fi < run.shelf_captures.size() ? &run.shelf_captures[fi] : nullptr;
        // A share of 0 selects replacement rather than appending. The return value can be ignored
        // because a failure leaves rows empty.
        sapiens_rows(run, img, side, out.crop.data(), shelf, plate_head, 0.0, rows, appended);
    }

    // Taken before the arrays are moved out, as the closing log line still needs it.
    const int count = static_cast<int>(rows.ids.size());
    // The length checks keep the three arrays in step, since later code indexes them by the same
    // row.
    if (count < kMinLandmarkRows || rows.xy.size() != 2 * rows.ids.size() || rows.weights.size() != rows.ids.size()) {
        std::snprintf(line, sizeof line, "  frame %d/%d: %d sapiens rows < MIN_ROWS=%d (%lldms)", f + 1, n, count,
                      kMinLandmarkRows, ms_since(t0));
        log_line(run, hostweave::LogLevel::Info, line);
        return;
    }
    out.vertex_ids = std::move(rows.ids);
    out.targets = std::move(rows.xy);
    out.weights = std::move(rows.weights);
    // Set only after the rows are stored; run_pass1 counts these flags and fails the run when none
    // is set.
    run.frame_valid[fi] = 1;
    sapiens_debug_store(f, plate_box.data(), out.crop.data(), out.targets, out.weights,
                        fi < run.lock_reacquired.size() && run.lock_reacquired[fi] != 0,
                        fi < run.lock_similarity.size() ? run.lock_similarity[fi] : 0.f);
    std::snprintf(line, sizeof line, "  frame %d/%d: %d sapiens rows (%lldms)", f + 1, n, count, ms_since(t0));
    log_line(run, hostweave::LogLevel::Info, line);
}

// Solver 2 prefers its own vertex list and falls back to the skin vertices when that list is
// empty. Null means that no subset is handed to the correspondence builder.
const std::vector<int32_t>* dense_vertex_subset(int solver) {
    if (solver == 2 && !g_vk_ri2.empty()) return &g_vk_ri2;
    if (!g_skin_verts.empty()) return &g_skin_verts;
    return nullptr;
}

// The size must match exactly: three planes at 518 x 518 need 804972 values. Requiring px > 0
// keeps an empty vector from passing as a map of zero pixels.
bool plane_of(const std::vector<float>& v, size_t planes, size_t px) { return px > 0 && v.size() == planes * px; }

// The dense frame: the dense head network, correspondences, depth and the
// optional landmark rows.
void dense_frame(OwnPathRun& run, int f, const uint8_t* bgr, int w, int h, PersonBox* box, Clock::time_point t0,
                 const PlateScale& s) {
    const AnalysisSettings& st = *run.settings;
    Kx2Engine& engine = *run.engine;
    const int n = run.frame_count;
    const size_t fi = static_cast<size_t>(f);
    // Depth costs another network run, so crop images are asked for only with solver 2, a
    // non-orthographic camera and the depth network loaded.
    const bool want_depth = st.solver == 2 && !st.mode.orthographic && engine.da3_loaded.load();
    std::vector<std::vector<uint8_t>> crop_images;
    Kx2EngineResult er = engine.process_frame_a1_sapiens2(bgr, w, h, static_cast<float>(run.pixel_aspect), box,
                                                          want_depth ? &crop_images : nullptr, st.scrfd_only);
    char line[512];
    if (er.heads.empty() || er.predictions.empty() || er.crops.empty()) {
        std::snprintf(line, sizeof line, "  frame %d/%d: no heads (%lldms)", f + 1, n, ms_since(t0));
        log_line(run, hostweave::LogLevel::Info, line);
        return;
    }
    const int heads = static_cast<int>(er.heads.size());
    size_t idx = box ? 0 : static_cast<size_t>(std::min(heads - 1, std::max(0, st.head_select)));
    // The three lists may differ in length, so the index is limited by the shortest. None is empty
    // after the check above, so the subtractions cannot wrap.
    idx = std::min({idx, er.predictions.size() - 1, er.crops.size() - 1});
    const HeadBox& head = er.heads[idx];
    const HeadCrop& crop = er.crops[idx];
    DensePrediction& dp = er.predictions[idx];
    Pass1Frame& out = run.frames[fi];
    out.crop = s.rect(crop);
    const std::array<double, 5> plate_box = s.box(head);
    const bool reacquired = fi < run.lock_reacquired.size() && run.lock_reacquired[fi] != 0;
    const float similarity = fi < run.lock_similarity.size() ? run.lock_similarity[fi] : 0.f;

    // Non-positive map sizes give 0, which plane_of refuses, so such a prediction ends as a frame
    // without correspondences.
    const size_t px = dp.map_width > 0 && dp.map_height > 0
                          ? static_cast<size_t>(dp.map_width) * static_cast<size_t>(dp.map_height)
                          : 0;
    std::vector<Correspondence> corr;
    std::vector<uint8_t> kept;
    // The canonical and confidence maps are required. Mask, occlusion and in-frame maps are
    // optional and go in as null when their size does not fit.
    if (run.model && plane_of(dp.canonical, 3, px) && plane_of(dp.confidence, 1, px)) {
        const std::shared_ptr<const Eigen::MatrixXd> verts = template_vertices(*run.model);
        const float* fg = plane_of(dp.mask, 1, px) ? dp.mask.data() : nullptr;
        const float* occ = plane_of(dp.occseg, 8, px) ? dp.occseg.data() : nullptr;
        const uint8_t* subject = dp.in_frame.size() == px ? dp.in_frame.data() : nullptr;
        corr = build_correspondences(dp.canonical.data(), dp.confidence.data(), fg, dp.map_height, dp.map_width,
                                     *verts, out.crop.data(), kDenseSide, run.solver, dense_vertex_subset(st.solver),
                                     occ, &kept, subject);
    }
    // Worked out now, because the prediction may be moved from by the time the maps are stored.
    const bool has_maps = !dp.seg.empty() || !dp.occseg.empty() || !dp.confidence.empty() || !dp.canonical.empty();
    // The frame's maps and landmark entries go to the debug caches once, when
    // the frame is done (or found without correspondences); the prediction's
    // maps move into the entry, as nothing reads them afterwards.
    auto store_maps = [&](const std::vector<double>& lm_xy, const std::vector<double>& lm_w) {
        // Call this at most once a frame and after the last read of dp, which is handed over here.
        // It captures plate_box, out and kept by reference, so it sees their state at the time of
        // the call.
        if (!has_maps) return;
        seg_cache_store(f, std::move(dp), out.crop.data(), &kept, w, h, st.footage, run.frame_cache.get());
        sapiens_debug_store(f, plate_box.data(), out.crop.data(), lm_xy, lm_w, reacquired, similarity);
        // What the caches did not take goes back for the next frames' runs.
        engine.give_back_dense_buffers(dp);
    };
    // The maps are still stored for such a frame, with no landmark entries, but frame_valid is not
    // set.
    if (corr.empty()) {
        store_maps({}, {});
        std::snprintf(line, sizeof line, "  frame %d/%d: %d heads, 0 corrs (%lldms)", f + 1, n, heads, ms_since(t0));
        log_line(run, hostweave::LogLevel::Info, line);
        return;
    }

    Eigen::MatrixXd targets;
    pack_correspondences(corr, out.vertex_ids, targets, out.weights);
    // Flattened row by row: the target of row 3 lands at positions 6 (x) and 7 (y).
    out.targets.resize(static_cast<size_t>(targets.rows()) * 2);
    for (Eigen::Index r = 0; r < targets.rows(); ++r) {
        out.targets[static_cast<size_t>(2 * r)] = targets(r, 0);
        out.targets[static_cast<size_t>(2 * r + 1)] = targets(r, 1);
    }
    // Done before any landmark rows are added, so the off-face factor touches the dense rows only.
    scale_off_face_rows(out.vertex_ids, out.weights, run.solver.off_face_factor, g_cranium, g_shelf);
    // PackedMask's assignment takes a const reference, so despite the move this packs a copy and
    // dp.mask keeps its values for store_maps.
    out.head_mask = std::move(dp.mask);
    out.mask_width = dp.map_width;
    out.mask_height = dp.map_height;
    // Counted before landmarks are appended, so that the log lines can report the two kinds
    // separately.
    const int dense_rows = out.rows();

    // A failed depth run does not fail the frame: the map is left empty and pass1_depth then
    // reports none.
    if (want_depth && idx < crop_images.size() && !crop_images[idx].empty()) {
        std::vector<float> depth;
        if (!engine.run_da3depth(crop_images[idx], depth)) depth.clear();
        // Read again only by the depth seed after the identity solve: it
        // waits in the run's file-mapped spill, not in memory.
        out.depth_spilled = !depth.empty() && run.depth_spill && run.depth_spill->store(f, depth);
        // Swapping with an empty vector gives the memory back, which clear() need not do. When the
        // spill does not take the map, it stays in the frame's record, and pass1_depth reads
        // whichever depth_spilled names.
        if (out.depth_spilled)
            std::vector<float>().swap(out.depth);
        else
            out.depth = std::move(depth);
    }

    LandmarkRows lm_rows;
    int lm = 0;
    // Optional extra rows; with the network missing or the setting off, lm stays 0 and the dense
    // rows stand alone.
    if (g_sapiens_lm_ok && st.a1_use_sapiens_lm) {
        std::vector<uint8_t> img;
        extract_head_crop_rgb518(bgr, w, h, crop, img, kDenseSide, nullptr);
        kx2_sam2_gate_landmark_crop(engine, bgr, w, h, crop, img, kDenseSide, &head);
        // The dense rows are lent to lm_rows so that the landmarks are appended behind them, then
        // moved back below. That must happen even when sapiens_rows fails, or the frame would lose
        // its dense rows.
        lm_rows.ids = std::move(out.vertex_ids);
        lm_rows.xy = std::move(out.targets);
        lm_rows.weights = std::move(out.weights);
        const std::array<double, 4> plate_head = {plate_box[0], plate_box[1], plate_box[2], plate_box[3]};
        // The share of 0.5 both selects appending and halves the landmark weights. No shelf
        // capture is taken on this path.
        sapiens_rows(run, img, kDenseSide, out.crop.data(), nullptr, plate_head, 0.5, lm_rows, lm);
        out.vertex_ids = std::move(lm_rows.ids);
        out.targets = std::move(lm_rows.xy);
        out.weights = std::move(lm_rows.weights);
    }
    run.frame_valid[fi] = 1;

    // The exchange lets exactly one worker through, even when several finish their first frames
    // together. It also silences the landmark-network errors that are logged only before the first
    // frame.
    if (!run.first_frame_logged.exchange(true)) {
        double x0 = 1e30, x1 = -1e30, y0 = 1e30, y1 = -1e30;
        // Covers the landmark rows as well as the dense ones, as they share the array by now.
        for (size_t r = 0; r + 1 < out.targets.size(); r += 2) {
            x0 = std::min(x0, out.targets[r]);
            x1 = std::max(x1, out.targets[r]);
            y0 = std::min(y0, out.targets[r + 1]);
            y1 = std::max(y1, out.targets[r + 1]);
        }
        double c0 = 1e30, c1 = -1e30;
        // Must come before store_maps, which gives the canonical map away.
        for (float v : dp.canonical) {
            c0 = std::min(c0, static_cast<double>(v));
            c1 = std::max(c1, static_cast<double>(v));
        }
        // The units differ within the line: crop, head box and src are in working pixels, x2d is
        // in plate pixels.
        std::snprintf(line, sizeof line,
                      "  frame %d: crop LTRB=[%.0f,%.0f,%.0f,%.0f] side=%.1f headbox=[%.0f,%.0f,%.0f,%.0f] "
                      "x2d=[%.0f..%.0f, %.0f..%.0f] canon=[%.4f,%.4f] corrs=%d lm=%d src=%dx%d",
                      f, crop.x0, crop.y0, crop.x1, crop.y1, crop.height, head.x0, head.y0, head.x1, head.y1, x0, x1,
                      y0, y1, c0, c1, dense_rows, lm, w, h);
        log_line(run, hostweave::LogLevel::Info, line);
    }
    if (has_maps) {
        std::vector<double> lm_xy, lm_w;
        if (lm > 0) {
            // The landmarks are the last lm rows: with 1200 rows and lm = 200 they start at row
            // 1000, so at 2000 in targets and 1000 in weights.
            const size_t first = out.vertex_ids.size() - static_cast<size_t>(lm);
            lm_xy.assign(out.targets.begin() + static_cast<std::ptrdiff_t>(2 * first), out.targets.end());
            lm_w.assign(out.weights.begin() + static_cast<std::ptrdiff_t>(first), out.weights.end());
        }
        store_maps(lm_xy, lm_w);
    }
    std::snprintf(line, sizeof line, "  frame %d/%d: %d corrs + %d lm (%lldms)", f + 1, n, dense_rows, lm,
                  ms_since(t0));
    log_line(run, hostweave::LogLevel::Info, line);
}

}  // namespace

void kx2_sam2_gate_landmark_crop(Kx2Engine& engine, const uint8_t* frame, int width, int height,
                                 const HeadCrop& crop, std::vector<uint8_t>& crop_pixels, int side,
                                 const HeadBox* head) {
    // The gate needs its switch on and both networks loaded; otherwise the crop goes on to the
    // landmark network unchanged.
    if (!engine.sam2_gate_on.load() || !engine.sam2_loaded.load() || !engine.scrfd_loaded.load()) return;
    // Faces are looked for in the whole frame, not the crop, so that other people's faces can be
    // told from the chosen head.
    const std::vector<PersonBox> faces = engine.detect_faces_scrfd(frame, width, height, 0.5f);
    // A negative result is only logged; the caller carries on with the crop and is not told.
    if (engine.sam2_gate_crop(faces, crop, crop_pixels, side, head, nullptr, nullptr) < 0)
        hostweave::diag::write(hostweave::LogLevel::Error,
                               "Kadrix 2: SAM2 isolate failed on the landmark crop - proceeding un-matted");
}

void run_pass1_frame(OwnPathRun& run, int frame, const uint8_t* bgr, int width, int height, const PersonBox& box,
                     bool redensify) {
    const Clock::time_point t0 = Clock::now();
    // Returns without a log line and without touching the frame's slots, so the arrays must be
    // sized before workers start.
    if (!run.settings || !run.engine || !bgr || width < 1 || height < 1 || frame < 0 ||
        static_cast<size_t>(frame) >= run.frames.size() || static_cast<size_t>(frame) >= run.frame_valid.size())
        return;
    // A local copy, because the frame functions take a pointer to a box they may change while the
    // caller's is const.
    PersonBox locked = box;
    PersonBox* subject = box_is_zero(box) ? nullptr : &locked;
    PlateScale s;
    // Taken from the pixels actually handed in, so a frame downscaled before this call still gets
    // targets in plate pixels.
    s.sx = static_cast<double>(run.plate_width) / std::max(width, 1);
    s.sy = static_cast<double>(run.plate_height) / std::max(height, 1);
    // Redensify forces the dense path in a landmark-led run too, and its rows replace those the
    // frame already had.
    if (run.settings->mode.landmark_led && !redensify)
        landmark_frame(run, frame, bgr, width, height, subject, t0, s);
    else
        dense_frame(run, frame, bgr, width, height, subject, t0, s);
}

}  // namespace kx2
