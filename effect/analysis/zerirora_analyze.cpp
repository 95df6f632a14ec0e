// Analyze Zerirora: the stored head solve of every frame baked into 640-unit
// vertex positions exactly as the viewer draws the head, the Zerirora
// pipeline run over the clip's frames, and the resulting fold embedded in the
// project. Also the records the Analyze run resets and the instance's id.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "effect/analysis/exr_frame_reader.h"
#include "effect/analysis/zerirora_embed.h"
#include "effect/kadrix2_plugin.h"
#include "effect/records/vez_records.h"
#include "effect/render/plate_projection.h"
#include "effect/render/render_pose.h"
#include "inference/engine.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "src/cpu_count.h"
#include "src/error_report.h"
#include "src/file_lookup.h"
#include "src/log.h"
#include "zerirora/analyze_frame_cache.h"
#include "zerirora/at_renderer_cache.h"
#include "zerirora/fast_analyze_gate.h"
#include "zerirora/hlpkg.h"
#include "zerirora/zerirora_instance.h"
#include "zerirora/zerirora_masks.h"
#include "zerirora/zerirora_pipeline.h"

namespace {

using hostweave::LogLevel;
using Inst = Kadrix2Plugin::InstanceData;
// Bakes the stored head solves into projected vertices, runs the fold pipeline over them and the
// clip's frames, and embeds the result in the project. The bake must succeed for the whole clip
// before the pipeline is configured; the pipeline then pulls images and, in birth grid mode, class
// maps through callbacks that try the instance's frame cache first. The callbacks share
// ctx.source_downsample, which is restored after the run. A prepared package is used only when the
// instance has both a stored id and a frame fingerprint, and invalidation resets that fingerprint
// along with the cached frames and the embedded fold.
constexpr int kV = kx2::kVezVerts;
// A record carries its tag in the first four bytes; one with a different tag is treated as if it
// were absent.
constexpr uint32_t kTrustTag = 0x45585452u;
constexpr uint32_t kShelfTag = 0x53484C46u;

void log_info(const std::string& s) { hostweave::diag::write(LogLevel::Info, s); }

// A read past the end gives 0, so a short record simply fails the tag comparison. The memcpy
// avoids an unaligned access.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v = 0;
    if (b.size() >= off + 4) std::memcpy(&v, b.data() + off, 4);
    return v;
}

// all640 holds T blocks of kV x, y pairs, so vertex v of frame f starts at (f * kV + v) * 2. A
// frame that could not be projected keeps its block, filled with NaN, so later offsets stay valid.
struct Bake {
    std::vector<float> all640;
    int T = 0, W = 0, H = 0;
    float aspect = 1.0f;
};

// Every frame's head as render draws it, in 640-unit plate space.
bool build_all640_for_zerirora(const Kadrix2Plugin& p, hostweave::AnalysisContext& ctx, Bake& out,
                               bool report_progress) {
    // Loading must come before the ready flag is read, and the flag before the global model is
    // used. Failures to load or read a solve are reported here, so callers only need to stop on
    // false; an empty clip or a cancelled run returns false without a message.
    kx2::ensure_vez_model_loaded();
    if (!kx2::g_vez_model_ready.load()) {
        kx2_run_failed(ctx, "Zerirora: VEZ model not loaded");
        return false;
    }
    const kx2::VezModel& model = kx2::g_vez_model;
    const int T = ctx.frame_count();
    if (T <= 0) return false;
    out.T = T;
    out.W = ctx.source_width();
    out.H = ctx.source_height();
    // The floor keeps a zero or negative ratio out of the projection.
    out.aspect = static_cast<float>(std::max(1e-6, ctx.pixel_aspect_ratio()));

    const std::vector<double> identity = kx2::read_identity_record(ctx);
    // K is passed on only for a perspective record. Otherwise the projection gets a null pointer,
    // and an orthographic track also hands over its translation.
    kx2::CameraK K{};
    const kx2::TrackCameraKind kind = kx2::read_track_camera_record(ctx, K);
    const bool ortho = kind == kx2::TrackCameraKind::Ortho;
    const bool has_k = kind == kx2::TrackCameraKind::Perspective;

    const double sens = p.param_or("pos_sensitivity", 15), rebuild = p.param_or("pose_rebuild", 1);
    const bool zero_expr = p.param_or("zero_expressions", 0) != 0, zero_jaw = p.param_or("zero_jaw", 0) != 0;
    const double mouth1 = p.param_or("vez_mouth1", 0), movement = p.param_or("facial_movement", 1);
    const double subdue = p.param_or("expr_subdue", 0);
    // The seven values are passed by position, so their order must match what build_shape_adjust
    // reads.
    const double adj[7] = {p.param_or("neck_shape", 0),      p.param_or("neck_size", 0),
                           p.param_or("jowl_coverage", 0),   p.param_or("chin_drop", 0),
                           p.param_or("head_fat_skinny", 0), p.param_or("head_neck_length", 0),
                           p.param_or("head_wide_thin", 0)};
    kx2::VezModel::MatX3d shape;
    const bool has_shape = kx2::build_shape_adjust(adj, shape);
    kx2::ShelfSplice splice;
    // The static part of the splice is built once for the clip; the loop fills in its rotation for
    // each frame that has one.
    const bool has_shelf =
        p.param_or("shelf_correction", 0) != 0 && kx2::build_shelf_splice_static(model, identity, splice);

    out.all640.assign(static_cast<size_t>(T) * kV * 2, 0.0f);
    int baked = 0, unreadable = 0;
    std::vector<uint8_t> bytes;
    std::vector<float> frame640;
    for (int f = 0; f < T; ++f) {
        // The bake takes the first two percent of the progress range and can be cancelled between
        // frames.
        if (report_progress && ctx.progress_hook && !ctx.progress_hook(0.02 * f / T)) return false;
        bytes.clear();
        // One missing or short solve ends the whole bake, so the pipeline is never started on a
        // track with gaps.
        if (!ctx.read_arbitrary("vez_data", f, bytes) || bytes.size() < 3264) {
            kx2_run_failed(ctx, "Zerirora: frame " + std::to_string(f) +
                                    " has no VEZ solve; fill/clean the track before analyzing");
            return false;
        }
        kx2::VezRecord rec;
        if (!kx2::decode_vez_record(bytes, rec)) {
            kx2_run_failed(ctx, "Zerirora: frame " + std::to_string(f) +
                                    " has invalid VEZ data; fill/clean the track before analyzing");
            return false;
        }
        kx2::PoseOverride o;
        // The sensitivity is a percentage: the default 15 becomes a gain of 0.15.
        o.pos_gain = sens / 100.0;
        o.new_way = rebuild != 0 ? 1 : 0;
        double hx = 50, hy = 50;
        // The override is applied only if all five keys can be read. When one fails, the partly
        // filled o is discarded and the frame keeps the pose of its solve.
        if (ctx.read_float("pitch", f, o.pitch_deg) && ctx.read_float("yaw", f, o.yaw_deg) &&
            ctx.read_float("roll", f, o.roll_deg) && ctx.read_float("scale", f, o.scale_override) &&
            ctx.read_point2d("head_pos", f, hx, hy)) {
            o.head_pos_x = hx;
            o.head_pos_y = hy;
            kx2::apply_pose_override(model, rec, o, identity, ortho, has_k ? &K : nullptr, out.W, out.H, out.aspect);
            ++baked;
        } else {
            ++unreadable;
        }
        bool has_trust = false;
        float trust = 0.0f;
        bytes.clear();
        // The trust value is a float right after the tag. Without a valid record the subdue amount
        // is used unweighted.
        if (ctx.read_arbitrary("kx2_expr_trust", f, bytes) && bytes.size() >= 20 && u32_at(bytes, 0) == kTrustTag) {
            std::memcpy(&trust, bytes.data() + 4, 4);
            has_trust = true;
        }
        auto& e = rec.expression;
        if (zero_expr) {
            std::fill(e.begin(), e.end(), 0.0);
        } else {
            // Clears entries 200 to 206, with a size test for shorter vectors. This comes before
            // the scaling and the mouth offset, so a mouth offset still opens a zeroed jaw.
            if (zero_jaw)
                for (int k = 200; k <= 206 && k < static_cast<int>(e.size()); ++k) e[k] = 0.0;
            const int mv = static_cast<int>(movement);
            // Choices 2, 3 and 4 keep 0.45, 0.2 and none of the expression; any other value keeps
            // all of it.
            const double m = mv == 2 ? 0.45 : mv == 3 ? 0.2 : mv == 4 ? 0.0 : 1.0;
            double u = std::min(std::max(subdue / 100.0, 0.0), 1.0);
            if (has_trust) {
                const double w = trust < 0 ? 1.0 : 1.0 - std::min(static_cast<double>(trust), 1.0);
                // Higher trust weakens the subduing, down to 0.35 of the setting. At subdue 50 and
                // trust 0.8, w is 0.2, the factor is 0.48 and u becomes 0.24, so with full
                // movement the expression is scaled by 0.76. Negative trust counts as zero trust.
                u *= 0.35 + 0.65 * w;
            }
            const double s = m * (1.0 - u);
            // Near 1 the coefficients are left exactly as stored instead of being multiplied.
            if (s < 0.999)
                for (double& c : e) c *= s;
        }
        // Added after scaling, so neither the movement choice nor the subdue setting reduces this
        // offset.
        if (mouth1 != 0 && e.size() > 200) e[200] += mouth1;
        // Starts as null for every frame, because splice is reused and would otherwise carry over
        // the rotation of an earlier frame.
        const kx2::ShelfSplice* use_splice = nullptr;
        bytes.clear();
        if (has_shelf && ctx.read_arbitrary("vez_shelf_data", f, bytes) && bytes.size() >= 80 &&
            u32_at(bytes, 0) == kShelfTag) {
            // Nine row-major doubles start at byte 8 and end at byte 80, hence the size test.
            // Index 5 lands in row 1, column 2.
            double r[9];
            std::memcpy(r, bytes.data() + 8, sizeof r);
            for (int i = 0; i < 9; ++i) splice.rotation(i / 3, i % 3) = r[i];
            use_splice = &splice;
        }
        const kx2::VezModel::MatX3d cam =
            kx2::vez_camera_verts(model, rec, identity, ortho, has_shape ? &shape : nullptr, use_splice);
        kx2::vez_project_640(cam, out.W, out.H, out.aspect, frame640, has_k ? &K : nullptr,
                             ortho ? rec.t.data() : nullptr);
        // A projection that came back too short is marked with NaN, which the bounding box loop
        // below skips.
        if (frame640.size() >= static_cast<size_t>(kV) * 2)
            std::copy(frame640.begin(), frame640.begin() + 2 * kV, out.all640.begin() + static_cast<size_t>(f) * kV * 2);
        else
            std::fill(out.all640.begin() + static_cast<size_t>(f) * kV * 2,
                      out.all640.begin() + static_cast<size_t>(f + 1) * kV * 2, std::nanf(""));
    }
    if (T < 3) {
        kx2_run_failed(ctx, "Zerirora: fewer than 3 frames have a solve - run Analyze first");
        return false;
    }
    // The largest head side over all frames, in plate pixels; it is used only in the log line.
    double bbox = 0;
    std::vector<float> buf(2 * kV);
    for (int f = 0; f < T; ++f) {
        kx2::verts_640_to_buffer(out.all640.data() + static_cast<size_t>(f) * kV * 2, kV, out.W, out.H, out.aspect, 1,
                                 1, buf.data());
        float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
        bool any = false;
        for (int v = 0; v < kV; ++v) {
            if (!std::isfinite(buf[2 * v]) || !std::isfinite(buf[2 * v + 1])) continue;
            any = true;
            x0 = std::min(x0, buf[2 * v]), x1 = std::max(x1, buf[2 * v]);
            y0 = std::min(y0, buf[2 * v + 1]), y1 = std::max(y1, buf[2 * v + 1]);
        }
        if (any) bbox = std::max(bbox, static_cast<double>(std::max(x1 - x0, y1 - y0)));
    }
    bool id_nonzero = false;
    for (double c : identity) id_nonzero = id_nonzero || std::fabs(c) > 1e-8;
    // Decoded again from the record, so the logged t0 is the stored translation before any pose
    // override.
    kx2::VezRecord first;
    bytes.clear();
    if (ctx.read_arbitrary("vez_data", 0, bytes)) kx2::decode_vez_record(bytes, first);
    char line[512];
    std::snprintf(line, sizeof line,
                  "Zerirora: bake camera=%s identity=%s t0=(%.1f,%.1f,%.2f) plate=%dx%d bbox=%.0f frames=%d/%d "
                  "aligned[shape=%d shelf=%d zero_expr=%d zero_jaw=%d move=%d subdue=%.0f] pose=baked(%d/%d frames, %s, sens=%.2f)",
                  ortho ? "ortho" : has_k ? "persp-K" : "persp-default", id_nonzero ? "yes" : "zero", first.t[0],
                  first.t[1], first.t[2], out.W, out.H, bbox, T, T, has_shape ? 1 : 0, has_shelf ? 1 : 0,
                  zero_expr ? 1 : 0, zero_jaw ? 1 : 0, static_cast<int>(movement), subdue, baked, baked + unreadable,
                  rebuild != 0 ? "new-way" : "old-way", sens / 100.0);
    log_info(line);
    // Unreadable keys are only a notice: those frames were baked with the solve's own pose and the
    // run goes on.
    if (unreadable > 0)
        kx2_trace_err("Zerirora: " + std::to_string(unreadable) +
                      " frame(s) had no readable Head Tracking keys; those frames baked the solve's own pose");
    return true;
}

hostweave::SourceColorTransform source_transform(const Kadrix2Plugin& p) {
    auto it = p.current_params.find("footage_color");
    // A missing parameter means scene linear, while a value other than 1 or 2 means display
    // referred, so the two cases must stay apart.
    if (it == p.current_params.end()) return hostweave::SourceColorTransform::SceneLinear;
    const double v = it->second;
    if (v == 1) return hostweave::SourceColorTransform::LogC3;
    if (v == 2) return hostweave::SourceColorTransform::SceneLinear;
    return hostweave::SourceColorTransform::DisplayReferred;
}

uint64_t stored_instance_id(hostweave::AnalysisContext& ctx, std::vector<uint8_t>* raw) {
    std::vector<uint8_t> b;
    // Zero is the answer for a missing, short or wrongly tagged record, so zero cannot serve as a
    // real id. The raw bytes are handed back only on success.
    if (!ctx.read_arbitrary("vez_instance_id", 0, b) || b.size() < 16 || u32_at(b, 0) != kx2::kInstanceIdTag) return 0;
    uint64_t id = 0;
    std::memcpy(&id, b.data() + 8, 8);
    if (raw) *raw = b;
    return id;
}

void write_instance_id(hostweave::AnalysisContext& ctx, uint64_t id, const std::vector<uint8_t>* over) {
    uint8_t rec[16] = {0};
    // Starting from the old record keeps its bytes 4 to 7; the tag and the id are then written
    // over it.
    if (over && over->size() >= 16) std::memcpy(rec, over->data(), 16);
    const uint32_t tag = kx2::kInstanceIdTag;
    std::memcpy(rec, &tag, 4);
    std::memcpy(rec + 8, &id, 8);
    ctx.write_arbitrary("vez_instance_id", 0, rec, sizeof rec);
}

// Reduces an ARGB frame by n in each direction (the whole part of the size),
// each output pixel the rounded mean of its n x n block: a full-size file
// frame at the size the host renders when asked for 1/n.
void box_reduce_argb(std::vector<uint8_t>& argb, int& w, int& h, int n) {
    if (n <= 1) return;
    // Leftover columns and rows are dropped: a width of 1921 halves to 960. A frame smaller than n
    // gives an empty result, which the caller must check for.
    const int ow = w / n, oh = h / n;
    std::vector<uint8_t> out(static_cast<size_t>(std::max(ow, 0)) * std::max(oh, 0) * 4);
    const uint32_t area = static_cast<uint32_t>(n) * static_cast<uint32_t>(n);
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x)
            for (int c = 0; c < 4; ++c) {
                uint32_t sum = 0;
                for (int dy = 0; dy < n; ++dy) {
                    const uint8_t* row = argb.data() + (static_cast<size_t>(y * n + dy) * w + static_cast<size_t>(x) * n) * 4;
                    for (int dx = 0; dx < n; ++dx) sum += row[dx * 4 + c];
                }
                // Adding half the area rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 =
                // 3. The 32-bit sum cannot overflow for n up to 4096.
                out[(static_cast<size_t>(y) * ow + x) * 4 + c] = static_cast<uint8_t>((sum + area / 2) / area);
            }
    argb.swap(out);
    w = ow;
    h = oh;
}

// argmax over plane-major class scores; ties keep the lowest class.
void argmax_classes(const std::vector<float>& scores, int n, size_t count, std::vector<uint8_t>& out) {
    out.assign(count, 0);
    // Too few scores leave the whole map at class 0 instead of reading past the end. The score of
    // class c at pixel p is at c * count + p, so with three pixels, class 1 at pixel 1 is index 4.
    if (n < 1 || scores.size() < static_cast<size_t>(n) * count) return;
    for (size_t p = 0; p < count; ++p) {
        float best = -1e30f;
        for (int c = 0; c < n; ++c)
            if (scores[static_cast<size_t>(c) * count + p] > best) {
                best = scores[static_cast<size_t>(c) * count + p];
                out[p] = static_cast<uint8_t>(c);
            }
    }
}

}  // namespace

void Kadrix2Plugin::run_zerirora_analyze(hostweave::AnalysisContext& ctx, bool prepare_only) {
    Inst* inst = static_cast<Inst*>(current_instance);
    // The prepared package lives under KX2_ZERIRORA_PACKAGE_DIR; without it
    // there is nothing a prepare-only call can prepare, and it says so.
    // The package is keyed by the clip's frames as Analyze fingerprinted them.
    const uint64_t id = stored_instance_id(ctx, nullptr);
    const uint64_t source_hash = inst ? inst->frame_cache_source_hash : 0;
    // Stays empty if the id or the fingerprint is zero. A normal run then continues with an empty
    // package path, while a prepare-only call stops.
    const std::string package = id != 0 && source_hash != 0 ? kx2::zerirora_package_path(id) : std::string();
    if (prepare_only && package.empty()) {
        // Tests the conditions in order and names the first one that is missing. The path is asked
        // for again because an empty package alone does not tell an unset directory from a missing
        // fingerprint.
        const char* why = id == 0 ? "this instance has no id yet (run Analyze first)"
                          : kx2::zerirora_package_path(id).empty() ? "KX2_ZERIRORA_PACKAGE_DIR is not set"
                                                                    : "the clip's frames have no fingerprint yet (run Analyze first)";
        log_info(std::string("Zerirora: prepare-only skipped: ") + why);
        return;
    }
    Bake bake;
    // A prepare-only bake reports no progress, and so cannot be cancelled through the progress
    // hook.
    if (!build_all640_for_zerirora(*this, ctx, bake, !prepare_only)) {
        if (prepare_only) log_info("Zerirora: prepare-only stopped: the head solve could not be baked");
        return;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "Zerirora: bake applies model adjustments chin_drop=%.1f jowl=%.1f fat=%.2f neck=%.2f/%.2f shelf=%d + "
                  "per-frame head tracking pose",
                  param_or("chin_drop", 0), param_or("jowl_coverage", 0), param_or("head_fat_skinny", 0),
                  param_or("neck_shape", 0), param_or("neck_size", 0), param_or("shelf_correction", 0) != 0 ? 1 : 0);
    log_info(line);

    const hostweave::SourceColorTransform transform = source_transform(*this);
    // The local shared pointer keeps the cache alive for this run even if the instance's pointer
    // is exchanged meanwhile.
    std::shared_ptr<kx2::AnalyzeFrameCache> cache = inst ? std::atomic_load(&inst->frame_cache) : nullptr;

    kx2::ZeriroraPipelineConfig cfg;
    cfg.pixel_aspect = bake.aspect;
    cfg.plate_width = bake.W;
    cfg.plate_height = bake.H;
    cfg.footage_color = static_cast<int32_t>(transform);
    cfg.birth_grid = static_cast<int32_t>(param_or("birth_grid", 0));
    cfg.soft_tissue_focus = cfg.birth_grid == 1 ? 1 : 0;
    cfg.source_res = static_cast<int32_t>(param_or("zerirora_res", 0));
    // Capped at 5, and anything below 2 becomes 1: 0 gives 1, 3 stays 3 and 9 gives 5.
    int refs = std::min(static_cast<int>(param_or("at_references", 1)), 5);
    cfg.references = refs < 2 ? 1 : refs;
    cfg.falloff_mm = static_cast<float>(param_or("at_falloff_mm", 8));
    cfg.smoothing = static_cast<int32_t>(param_or("at_smoothing", 3));
    cfg.strength = static_cast<float>(param_or("at_strength", 1));
    // Birth grid mode replaces these three settings whatever the config held before.
    if (cfg.birth_grid == 1) {
        cfg.use_neighbours = false;
        cfg.mad_k = -1.0f;
        cfg.grid_spacing = 8.0f;
    }
    cfg.prepare_only = prepare_only;
    cfg.start_time = ctx.frame_time(0);
    cfg.package_path = package;
    cfg.fmaps_model_path = kx2_find_file("alltracker_fmaps.onnx");
    cfg.window_model_path = kx2_find_file("alltracker_window.onnx");
    cfg.mesh_hash = kx2::package_hash_file(kx2_find_file("vez_head.npz"));
    cfg.source_hash = source_hash;
    const bool use_gpu = param_or("use_gpu", 1) != 0;
    if (cfg.birth_grid == 1) {
        // These are the three model files the engine loads below. Keep both lists in step, or the
        // hash will no longer follow the models that make the class maps.
        cfg.model_hash = kx2::combine_zerirora_model_hashes(
            {kx2::package_hash_file(kx2_find_file("rtmdet_m.onnx")),
             kx2::package_hash_file(kx2_find_model_prefer_fp16("pose_0.4b_fp32_768x576_ts.onnx")),
             kx2::package_hash_file(kx2_find_file("a1_sapiens2_segaug_full_518_ts.onnx"))});
        // Creates a cache if the instance has none, so that class maps computed in this run can be
        // stored.
        if (inst && !cache) {
            auto made = std::make_shared<kx2::AnalyzeFrameCache>(bake.T, kx2::AnalyzeFrameCache::kDefaultBudget);
            std::atomic_exchange(&inst->frame_cache, made);
            cache = made;
        }
        // When class maps for every frame are cached at this plate size and colour transform, no
        // network has to run and model loading is skipped.
        const bool covered = cache && cache->frame_count() >= bake.T &&
                             cache->complete_modal_coverage(bake.W, bake.H, transform);
        if (!covered) {
            kx2::g_engine.sam2_gate_on.store(param_or("sam2_masking", 1) != 0);
            // Held across check and initialisation, so two runs taking this lock cannot both
            // initialise the shared engine. The ready flag is set only after success, and the
            // second model is loaded only into a ready engine.
            std::lock_guard<std::mutex> lock(kx2::g_engine_mtx);
            if (!kx2::g_engine_ready.load() &&
                kx2::g_engine.init(kx2_find_file("rtmdet_m.onnx"),
                                   kx2_find_model_prefer_fp16("pose_0.4b_fp32_768x576_ts.onnx"), use_gpu))
                kx2::g_engine_ready.store(true);
            if (kx2::g_engine_ready.load() && !kx2::g_engine.a1_loaded.load())
                kx2::g_engine.init_a1_sapiens2(kx2_find_file("a1_sapiens2_segaug_full_518_ts.onnx"), use_gpu);
        }
    }

    const int plate_w = bake.W, plate_h = bake.H, T = bake.T;
    // In After Effects an EXR sequence can be read from its files instead of
    // being rendered by the host, when the host says nothing else shapes the
    // layer's pixels.
    std::vector<std::string> exr_paths;
    std::unique_ptr<kx2::ExrStreamWindow> exr_window;
    // Only at full resolution, and only if the gate agrees; otherwise no window is made and fetch
    // goes from the cache straight to the host.
    if (host_build() == kx2::HostBuild::AfterEffects && ctx.source_downsample <= 1) {
        const kx2::FastAnalyzeGate gate = kx2::check_fast_analyze_gate(host_in);
        if (!gate.ok) {
            log_info("Zerirora: EXR fast path skipped (" + gate.reason + ")");
        } else if (kx2::is_direct_exr_path(ctx.resolve_source_path(0))) {
            log_info("Zerirora: direct-file EXR fast path engaged");
            for (int i = 0; i < T; ++i) exr_paths.push_back(ctx.resolve_source_path(i));
            // Between 1 and 12 decoding threads, never more than the 12 frames the window is built
            // for.
            const int workers = std::max(1, std::min(static_cast<int>(hostweave::usable_cpu_count()), 12));
            exr_window = std::make_unique<kx2::ExrStreamWindow>(exr_paths, transform, 12, workers);
            exr_window->prime(0);
        }
    }
    // The callbacks below hold raw pointers to these locals, so they must not outlive this
    // function, and exr_paths must not change from here on.
    kx2::ExrStreamWindow* const window = exr_window.get();
    const std::vector<std::string>* const paths = &exr_paths;
    // The pipeline sets the reduction through this, and fetch reads it from ctx on its next call,
    // so the order of the two calls decides the size of the image.
    const kx2::ZeriroraSetDownsample set_ds = [&ctx](int32_t n) { ctx.source_downsample = n; };
    const kx2::ZeriroraFetchFrame fetch = [&ctx, cache, plate_w, plate_h, T, transform, window, paths](
                                              int32_t i, std::vector<uint8_t>& bytes, int32_t& w, int32_t& h) {
        int cw = 0, ch = 0;
        // The cache is used only at full size and only if it covers the clip and matches the plate
        // size and transform.
        if (ctx.source_downsample <= 1 && cache && cache->frame_count() >= T &&
            cache->compatible(plate_w, plate_h, transform) && cache->CopyArgb(i, transform, bytes, cw, ch) &&
            !bytes.empty()) {
            w = cw;
            h = ch;
            return true;
        }
        // The files hold full-size frames; only frames of the plate's size
        // count. When the pipeline asks for 1/n of the plate, the frame is
        // reduced to the size the host would render.
        if (window != nullptr) {
            // A frame the window does not deliver is decoded on its own before the host is asked.
            bool got = window->take(i, bytes, cw, ch);
            if (!got && i >= 0 && static_cast<size_t>(i) < paths->size() && !(*paths)[i].empty())
                got = kx2::decode_exr_argb((*paths)[i], transform, bytes, cw, ch);
            if (got && cw == plate_w && ch == plate_h && !bytes.empty()) {
                // With a 4096 x 2160 plate and n = 4 the pipeline gets 1024 x 540. An empty result
                // falls through to the host.
                box_reduce_argb(bytes, cw, ch, std::max(1, static_cast<int>(ctx.source_downsample)));
                if (!bytes.empty()) {
                    w = cw;
                    h = ch;
                    return true;
                }
            }
        }
        // Last resort for a frame of another size or an unreadable file.
        hostweave::SourceFrame f = ctx.get_source_frame(i, transform);
        if (!f.ok || f.pixels.empty()) return false;
        bytes.swap(f.pixels);
        w = f.width;
        h = f.height;
        return true;
    };
    // Stays empty outside birth grid mode, the only mode for which a class map source is set up.
    kx2::ZeriroraFetchModal modal;
    if (cfg.birth_grid == 1) {
        // The subject box is copied here, so all frames of the run get the same hint.
        const bool has_subject = inst && inst->has_last_subject;
        const kx2::PersonBox subject = inst ? inst->last_subject : kx2::PersonBox();
        const float aspect = bake.aspect;
        modal = [&ctx, cache, plate_w, plate_h, transform, has_subject, subject, aspect](
                    int32_t i, int32_t W, int32_t H, std::vector<uint8_t>& map, int32_t& mw, int32_t& mh, float* box) {
            map.clear();
            float stored[4];
            int pw = 0, ph = 0;
            if (cache && cache->CopyModal(i, plate_w, plate_h, transform, map, pw, ph, stored)) {
                // The stored box is in plate pixels and is scaled to the size asked for: with a
                // 1920 wide plate and W = 960, an edge at 800 moves to 400. The map keeps its own
                // size, returned in mw and mh.
                const float sx = static_cast<float>(W) / std::max(plate_w, 1), sy = static_cast<float>(H) / std::max(plate_h, 1);
                box[0] = stored[0] * sx, box[2] = stored[2] * sx, box[1] = stored[1] * sy, box[3] = stored[3] * sy;
                mw = pw;
                mh = ph;
                return true;
            }
            if (!kx2::g_engine.a1_loaded.load()) return false;
            kx2::PersonBox hint = subject;
            // The last subject is also in plate pixels, so the hint needs the same scaling when a
            // reduced size is asked for.
            if (has_subject && (W != plate_w || H != plate_h)) {
                const float sx = static_cast<float>(W) / std::max(plate_w, 1), sy = static_cast<float>(H) / std::max(plate_h, 1);
                hint.x0 *= sx, hint.x1 *= sx, hint.y0 *= sy, hint.y1 *= sy;
            }
            hostweave::SourceFrame f = ctx.get_source_frame(i, transform);
            // The conversion and the network take W and H as the image size, so a frame of any
            // other size is refused.
            if (!f.ok || f.width != W || f.height != H) return false;
            std::vector<uint8_t> bgr;
            kx2::argb_to_bgr(f.pixels, W, H, bgr);
            kx2::Kx2EngineResult r =
                kx2::g_engine.process_frame_a1_sapiens2(bgr.data(), W, H, aspect, has_subject ? &hint : nullptr, nullptr, false);
            if (r.predictions.empty() || r.predictions[0].occseg.empty() || r.crops.empty()) return false;
            const auto& pr = r.predictions[0];
            // Collapses eight score planes to one class byte per pixel.
            argmax_classes(pr.occseg, 8, static_cast<size_t>(pr.map_width) * pr.map_height, map);
            mw = pr.map_width;
            mh = pr.map_height;
            box[0] = r.crops[0].x0, box[1] = r.crops[0].y0, box[2] = r.crops[0].x1, box[3] = r.crops[0].y1;
            if (cache) cache->StoreModal(i, mw, mh, W, H, transform, box, map.data(), map.size());
            return true;
        };
    }
    // Without a hook the answer is true, so the pipeline keeps going.
    const kx2::ZeriroraProgress progress = [&ctx](double f) { return ctx.progress_hook ? ctx.progress_hook(f) : true; };
    const kx2::ZeriroraLog log = [](const std::string& s) { log_info(s); };

    const int32_t saved = ctx.source_downsample;
    kx2::ZeriroraPipelineResult res =
        kx2::run_zerirora_pipeline(kx2::g_vez_model, T, bake.all640, cfg, set_ds, fetch, modal, progress, log);
    // Put back whatever the outcome, because the pipeline may have left its own reduction in ctx.
    ctx.source_downsample = saved;

    // Leaves before the embedding, so a prepare-only run does not change the fold stored in the
    // project.
    if (prepare_only) {
        log_info("Zerirora: prepare-only finished: " + res.message);
        return;
    }
    if (res.ok) {
        size_t n = 0;
        std::string err;
        if (kx2::embed_zerirora_fold(ctx, res.cache, &n, &err)) {
            // Set only after the fold has been embedded, so a failed embedding does not mark it as
            // loaded.
            if (inst) inst->zerirora_cache_loaded = true;
            const char* where = host_build() == kx2::HostBuild::AfterEffects ? "the AE project" : "the project";
            kx2_run_done(ctx, "Zerirora: embedded " + std::to_string(n) + " cache bytes in " + where);
        } else {
            kx2_run_failed(ctx, "Zerirora: could not embed cache in project: " + err);
        }
    } else if (!res.cancelled && !res.message.empty()) {
        // A cancelled run ends without an error message.
        kx2_run_failed(ctx, res.message);
    }
}

void Kadrix2Plugin::invalidate_zerirora_cache(hostweave::AnalysisContext& ctx, const char* reason) {
    const uint8_t zeros[16] = {0};
    // The records are overwritten with zero bytes rather than removed: sixteen for the state and a
    // single one for the fold.
    ctx.write_arbitrary("zerirora_state", 0, zeros, sizeof zeros);
    ctx.write_arbitrary("zerirora_cache", 0, zeros, 1);
    kx2::clear_at_renderers();
    if (Inst* inst = static_cast<Inst*>(current_instance)) {
        inst->zerirora_cache_loaded = false;
        // With a zero fingerprint, a later analysis uses no prepared package until a new one has
        // been set.
        inst->frame_cache_source_hash = 0;
        // The exchange empties the shared pointer in one step. A run that already holds its own
        // copy keeps those frames until it ends.
        std::shared_ptr<kx2::AnalyzeFrameCache> old = std::atomic_exchange(&inst->frame_cache, std::shared_ptr<kx2::AnalyzeFrameCache>());
        old.reset();
    }
    log_info(std::string("Zerirora: cleared embedded fold after ") + (reason ? reason : ""));
}

void Kadrix2Plugin::ensure_instance_id(hostweave::AnalysisContext& ctx) {
    Inst* inst = static_cast<Inst*>(current_instance);
    std::vector<uint8_t> raw;
    const uint64_t stored = stored_instance_id(ctx, &raw);
    // No stored id means a first run: a new id is allocated and written with no old record to
    // preserve.
    if (stored == 0) {
        const uint64_t id = kx2::alloc_instance_id(inst);
        write_instance_id(ctx, id, nullptr);
        if (inst) inst->instance_id = id;
        return;
    }
    // An id that can be claimed is kept. Without an instance there is nothing to claim it for, and
    // the record stays as it is.
    if (!inst || kx2::claim_instance_id(stored, inst)) {
        if (inst) inst->instance_id = stored;
        return;
    }
    // Another instance of this process holds the id: this one is a duplicate
    // that came with the record, so it gets its own id and a copy of the files.
    const uint64_t fresh = kx2::alloc_instance_id(inst);
    bool copied = false;
    // Skips copying when no new id was obtained or it equals the old one, which would copy a file
    // onto itself.
    if (fresh != 0 && fresh != stored) {
        // The two copies are made in separate statements so that success of the first does not
        // skip the second. One success is enough to log the duplicate as cloned.
        const bool a = kx2::copy_zerirora_disk_file(kx2::at_cache_path(stored), kx2::at_cache_path(fresh));
        const bool b = kx2::copy_zerirora_disk_file(kx2::zerirora_package_path(stored), kx2::zerirora_package_path(fresh));
        copied = a || b;
    }
    char line[220];
    if (copied)
        std::snprintf(line, sizeof line, "Zerirora: duplicate instance -- cloned fold %016llx -> %016llx",
                      static_cast<unsigned long long>(stored), static_cast<unsigned long long>(fresh));
    else
        std::snprintf(line, sizeof line, "Zerirora: duplicate instance -- new cache %016llx (no source fold from %016llx)",
                      static_cast<unsigned long long>(fresh), static_cast<unsigned long long>(stored));
    log_info(line);
    // The old record is passed along so its remaining bytes survive. The instance cannot be null
    // here, since that case returned above.
    write_instance_id(ctx, fresh, &raw);
    inst->instance_id = fresh;
}
