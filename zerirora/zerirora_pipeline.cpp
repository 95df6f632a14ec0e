/*
 * Brings a clip from per-frame vertices and a frame callback to the point where tracking can
 * start. The three-plane float atlas of every frame is either unwrapped from the source or
 * restored from a package, and a restored one is trusted only after sampled frames have been
 * recomputed and compared. From the atlas come the birth mask, then the tiles, and the vertices
 * give the frontality scores and reference frames. Results collect in one zpipe::State whose
 * fields later steps read, so the steps must keep their order. A fresh result is written as a
 * package before the state goes to zpipe::track_and_fold.
 */
#include "zerirora/zerirora_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>

#include "model/vez_model.h"
#include "uv/UVProjection.h"
#include "uv/kx2_uv_gpu.h"
#include "zerirora/hlpkg.h"
#include "zerirora/zerirora_masks.h"
#include "zerirora/zerirora_pipeline_state.h"
#include "zerirora/zerirora_render_helpers.h"

namespace kx2 {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int S = kZeriroraAtlas;
// Texels in one colour plane. Channel c of a stored frame starts at c * kPlane, so a frame takes 3
// * kPlane floats.
constexpr size_t kPlane = static_cast<size_t>(S) * S;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct PrefetchedFrame {
    std::vector<uint8_t> bytes;
    int32_t width = 0;
    int32_t height = 0;
    bool ok = false;
};

// A fetched frame must hold its announced pixels; a short vector is refused
// so the conversion never reads past it.
bool frame_usable(const PrefetchedFrame& f) {
    // The cast comes first so that the whole product is computed in size_t and not in 32 bits.
    return f.ok && f.width > 0 && f.height > 0 && !f.bytes.empty() &&
           f.bytes.size() >= static_cast<size_t>(f.width) * f.height * 4;
}

PrefetchedFrame fetch_now(const ZeriroraFetchFrame& fetch, int i) {
    PrefetchedFrame f;
    f.ok = fetch(i, f.bytes, f.width, f.height);
    return f;
}

// Maps 0..1 to 0..255 without rounding: 0.5 gives 127.5, 1.2 gives 255, -0.1 gives 0. NaN becomes
// 0, which matters for the audit in step 7, because a NaN never compares equal, even to itself.
float q(float v) { return (v < 0.0f || std::isnan(v)) ? 0.0f : (v > 1.0f ? 255.0f : v * 255.0f); }

// Unwraps one fetched frame onto a fresh 1024 x 1024 x 4 atlas. The vertex
// scale follows the size the frame was actually delivered at.
struct Unwrapper {
    // These are references, so the unwrapper must not outlive them, and it follows the vertices a
    // package hit has put into all640.
    const zpipe::State& st;
    const std::vector<float>& all640;
    const ZeriroraPipelineConfig& cfg;
    std::vector<float> verts, image, atlas;
    std::vector<uint8_t> enable;

    // Frame i's block starts at i * V * 2 floats. The last two factors turn plate pixels into
    // delivered pixels: a 960-wide frame of a 1920-wide plate gives 0.5.
    void map_vertices(int i, int w, int h) {
        verts.resize(2 * static_cast<size_t>(st.V));
        verts_640_to_buffer(all640.data() + static_cast<size_t>(i) * st.V * 2, st.V, cfg.plate_width,
                            cfg.plate_height, st.aspect, static_cast<double>(w) / cfg.plate_width,
                            static_cast<double>(h) / cfg.plate_height, verts.data());
    }
    void convert(const PrefetchedFrame& f) {
        const size_t n = static_cast<size_t>(f.width) * f.height * 4;
        image.resize(n);
        for (size_t k = 0; k < n; ++k) image[k] = f.bytes[k] / 255.0f;
    }
    // Projects with the vertices of the latest map_vertices call, so that call must come first,
    // for the same frame and size. The output is cleared beforehand, so texels the projection does
    // not write read as 0.
    void unwrap_image(const std::vector<float>& img, int w, int h, std::vector<float>& out) {
        out.assign(kPlane * 4, 0.0f);
        // These bytes are passed on as bool, so they must hold nothing but 0 or 1.
        if (enable.size() != static_cast<size_t>(st.V)) enable.assign(static_cast<size_t>(st.V), 1);
        UVProjectUnwrap(out.data(), S, S, img.data(), w, h, st.tris.data(), st.F, st.uvs.data(), verts.data(), st.V,
                        reinterpret_cast<const bool*>(enable.data()));
    }
};

}  // namespace

// Returns the divisor for the source render size. A `source_res` outside 1..3 selects Auto, and 3
// means a divisor of 4.
int zerirora_source_reduction(int source_res, double head_size, const char** mode_name) {
    const char* name = "Auto";
    int n;
    switch (source_res) {
        case 1: n = 1, name = "Full"; break;
        case 2: n = 2, name = "Half"; break;
        case 3: n = 4, name = "Quarter"; break;
        default: {
            // Auto picks the divisor that still leaves about one source pixel per texel across the
            // head: 700 px gives 1, 2600 px gives 2 (2.54 cut down), and 5000 px gives 4, the
            // ceiling.
            const double r = head_size / 1024.0;
            n = r >= 4.0 ? 4 : (r >= 1.0 ? static_cast<int>(r) : 1);
            n = std::min(std::max(n, 1), 4);
        }
    }
    if (mode_name) *mode_name = name;
    return n;
}

// `all640` is both input and output: a package hit replaces it with the stored vertices. Early
// endings are told through `message` and `cancelled` in the returned result.
ZeriroraPipelineResult run_zerirora_pipeline(const VezModel& model, int32_t T, std::vector<float>& all640,
                                             const ZeriroraPipelineConfig& cfg,
                                             const ZeriroraSetDownsample& set_source_downsample,
                                             const ZeriroraFetchFrame& fetch_frame,
                                             const ZeriroraFetchModal& fetch_modal, const ZeriroraProgress& progress,
                                             const ZeriroraLog& log) {
    ZeriroraPipelineResult res;
    auto say = [&](const std::string& s) {
        if (log) log(s);
    };
    // `logged` is false for argument errors, which then appear in the result's message alone.
    auto stop = [&](const std::string& m, bool logged) {
        res.message = m;
        if (logged) say(m);
        return res;
    };
    // 1. Checks.
    if (T < 1 || !fetch_frame) return stop("Zerirora: bad args", false);
    // Both sizes are divisors in map_vertices, so zero has to be refused here.
    if (cfg.plate_width < 1 || cfg.plate_height < 1) return stop("Zerirora: plate dims unset", false);
    const int V = static_cast<int>(model.template_verts.rows());
    // Two floats per vertex and frame: 100 frames of 5000 vertices need 1,000,000. A longer vector
    // is accepted.
    if (V < 1 || all640.size() < static_cast<size_t>(T) * V * 2) return stop("Zerirora: all640 size mismatch", false);

    zpipe::State st;
    st.model = &model;
    st.T = T;
    st.V = V;
    // The floor keeps the division by the aspect in verts_640_to_buffer finite when the setting is
    // zero or negative.
    st.aspect = std::max(1e-6, static_cast<double>(cfg.pixel_aspect));

    // 2. UV layout.
    {
        std::vector<int> tris;
        pack_vez_uv_mesh(model, tris, st.uvs);
        st.tris.assign(tris.begin(), tris.end());
    }
    st.F = static_cast<int32_t>(st.tris.size() / 3);
    // The layout has a UV point per triangle corner, so the address table gets its own index list
    // 0, 1, 2, ... in place of the mesh indices. Triangle t owns corners 3t to 3t + 2 and keeps
    // the number it has in st.tris, which the mask functions rely on when they look a texel's
    // triangle up there.
    st.corners.resize(3 * static_cast<size_t>(st.F));
    for (size_t k = 0; k < st.corners.size(); ++k) st.corners[k] = static_cast<int32_t>(k);
    at::BuildAddressTable(st.table, S, st.corners.data(), st.F, st.uvs.data(), 3 * st.F);
    if (!st.table.valid) return stop("Zerirora: VEZ UV address table is empty", true);

    // 3. Atlas store.
    std::string err;
    if (!st.atlas.Create(static_cast<uint64_t>(T), 3 * kPlane, &err)) return stop("Zerirora: " + err, true);
    say(st.atlas.bytes().mapped_base() ? "Zerirora: atlas storage uses OS-mapped backing"
                                       : "Zerirora: mapped atlas unavailable; using heap fallback");
    if (cfg.birth_grid == 1 && !fetch_modal)
        say("Zerirora: birth_grid=geo+seg but no modal fetch -- A1 skin/hair exclusion disabled, birth grid falls "
            "back to the geometric gate alone");
    // These pointers lead into st.atlas and are taken before it is filled; the package reader and
    // the build both write to that same storage.
    st.frames.resize(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) st.frames[i] = st.atlas.frame(static_cast<uint64_t>(i));

    // 4. Identity and package restore.
    const uint64_t uv_hash = package_fnv1a(st.uvs.data(), st.uvs.size() * sizeof(float),
                                           package_fnv1a(st.tris.data(), st.tris.size() * sizeof(int32_t)));
    ZeriroraIdentityInputs in;
    in.all640 = all640.data();
    in.all640_count = all640.size();
    in.first_frame = 0;
    in.frame_count = T;
    in.plate_width = cfg.plate_width;
    in.plate_height = cfg.plate_height;
    in.pixel_aspect = st.aspect;
    in.footage_color = cfg.footage_color;
    in.atlas_size = S;
    in.mesh_hash = cfg.mesh_hash;
    in.uv_layout_hash = uv_hash;
    in.source_hash = cfg.source_hash;
    in.model_hash = cfg.model_hash;
    in.birth_grid = cfg.birth_grid;
    in.source_resolution = cfg.source_res;
    in.float_atlas = true;
    // Taken from the caller's vertices, so it must be made before a package hit overwrites all640.
    // The same identity is used to read, to choose the audit frames and to write.
    const PackageIdentity identity = make_zerirora_package_identity(in);
    if (cfg.prepare_only && cfg.package_path.empty()) return stop("Zerirora: prepare_only requires package_path", false);
    ZeriroraPackage pkg;
    bool published = false;
    if (!cfg.package_path.empty()) {
        // Lets the reader write straight into the atlas store, and refuses a wrong frame size or
        // index with null. A read that fails midway can leave frames filled; build() then stores
        // all T frames over them.
        const PackageFrameSink sink = [&](int32_t f, size_t bytes) -> uint8_t* {
            if (bytes != kZeriroraAtlasFrameBytes || f < 0 || f >= T) return nullptr;
            return reinterpret_cast<uint8_t*>(st.atlas.frame(static_cast<uint64_t>(f)));
        };
        std::string perr;
        if (!read_zerirora_package_streamed(cfg.package_path, identity, pkg, sink, &perr)) {
            say("Zerirora: input package miss (" + perr + ") - building fresh");
        } else if (pkg.vertex_count == static_cast<uint32_t>(V) && pkg.verts.size() == static_cast<size_t>(T) * V * 2 &&
                   pkg.birth_mask.size() == kPlane && pkg.frontality.size() == static_cast<size_t>(T)) {
            all640 = pkg.verts;
            // Provisional: both flags are cleared again if the audit in step 7 fails. `published`
            // means a package for this run stands at the path, whether found there or written in
            // step 11.
            res.package_hit = published = true;
            say("Zerirora: input package HIT - atlas build and birth gates will be restored, not recomputed");
        } else {
            say("Zerirora: input package rejected on shape check - building fresh");
        }
    }

    // 5. Source resolution.
    std::vector<float> vbuf(2 * static_cast<size_t>(V));
    // The longest side, in plate pixels, of the vertex bounding box over all frames. A frame with
    // a 900 x 1300 box raises it to at least 1300.
    double head = 0.0;
    for (int f = 0; f < T; ++f) {
        verts_640_to_buffer(all640.data() + static_cast<size_t>(f) * V * 2, V, cfg.plate_width, cfg.plate_height,
                            st.aspect, 1, 1, vbuf.data());
        // The box starts inside out, so a frame without a finite vertex has a negative extent and
        // contributes nothing.
        float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
        for (int v = 0; v < V; ++v) {
            const float x = vbuf[2 * v], y = vbuf[2 * v + 1];
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        if (x1 - x0 > 0 && y1 - y0 > 0) head = std::max(head, static_cast<double>(std::max(x1 - x0, y1 - y0)));
    }
    const char* mode = "Auto";
    const int n = zerirora_source_reduction(cfg.source_res, head, &mode);
    say(zpipe::fmt(256, "Zerirora: plate %dx%d, head bbox %.0f px, %s -> 1/%d source render into %dx%d atlas (%.2f src px per texel)",
                   cfg.plate_width, cfg.plate_height, head, mode, n, S, S, head / (n * 1024.0)));
    res.source_downsample = n;
    // Called before the first fetch, so that the build and the audit both request frames with the
    // reduction already set.
    if (set_source_downsample) set_source_downsample(n);
    // Alpha-weighted sums per texel over the frames, filled while building and compared in step 8.
    // After a package hit they stay zero and are not read.
    std::vector<double> cover(kPlane, 0.0), nonskin(kPlane, 0.0);

    Unwrapper uw{st, all640, cfg, {}, {}, {}, {}};
    const int want_w = std::max(1, cfg.plate_width / n), want_h = std::max(1, cfg.plate_height / n);
    bool told_size = false;
    auto note_size = [&](const PrefetchedFrame& f) {
        // One pixel of slack allows for rounding: a plate width of 1921 halved is 960 here, and a
        // host that delivers 961 raises no notice. The notice is given once per run.
        if (told_size || (std::abs(f.width - want_w) <= 1 && std::abs(f.height - want_h) <= 1)) return;
        told_size = true;
        say(zpipe::fmt(192, "Zerirora: frames arrive at %dx%d instead of %dx%d; vertices follow the delivered size",
                       f.width, f.height, want_w, want_h));
    };
    // Drops channel 0, the alpha, and splits the interleaved colours into planes: element 4t + 1
    // goes to plane 0, 4t + 2 to plane 1 and 4t + 3 to plane 2.
    auto store_atlas = [&](int i, const std::vector<float>& a) {
        float* dst = st.atlas.frame(static_cast<uint64_t>(i));
        for (size_t t = 0; t < kPlane; ++t)
            for (int c = 0; c < 3; ++c) dst[c * kPlane + t] = q(a[4 * t + 1 + c]);
    };

    // 6. Atlas build.
    auto build = [&]() -> bool {
        const bool seg = cfg.birth_grid == 1 && static_cast<bool>(fetch_modal);
        const auto t_stage = Clock::now();
        double t_fetch = 0, t_conv = 0, t_unwrap = 0, t_seg = 0;
        // Futures sit in frame order, so the front one belongs to frame i. Those from std::async
        // wait for their task when destroyed, so an early return blocks until the running fetches
        // finish and none outlives `fetch_frame`.
        std::deque<std::future<PrefetchedFrame>> queue;
        int next = 0;
        // With a window of 4 and 10 frames, frames 0 to 3 start here, and taking frame 0 starts
        // frame 4. `fetch_frame` is then called from several threads at once and must allow that;
        // a window below 2 keeps the calls on this thread, one at a time.
        if (cfg.prefetch_window >= 2)
            for (; next < std::min(cfg.prefetch_window, T); ++next)
                queue.push_back(std::async(std::launch::async, [&fetch_frame, next] { return fetch_now(fetch_frame, next); }));
        int unwrapped = 0;
        std::vector<uint8_t> map;
        std::vector<float> skin, skin_atlas;
        for (int i = 0; i < T; ++i) {
            // The build covers progress 0.05 to 0.35; frame 50 of 100 reports 0.2. In prepare-only
            // mode the callback is not asked, so it cannot cancel the build.
            if (!cfg.prepare_only && progress && !progress(0.05 + 0.3 * i / T)) {
                res.cancelled = true;
                res.message = "cancelled";
                return false;
            }
            auto t0 = Clock::now();
            PrefetchedFrame fr;
            if (cfg.prefetch_window < 2) {
                fr = fetch_now(fetch_frame, i);
            } else {
                fr = queue.front().get();
                queue.pop_front();
                if (next < T) {
                    // `next` is captured by value because it is incremented while the task may
                    // still be starting.
                    queue.push_back(std::async(std::launch::async, [&fetch_frame, next] { return fetch_now(fetch_frame, next); }));
                    ++next;
                }
            }
            t_fetch += ms_since(t0);
            // One unusable frame ends the build, so a finished atlas has no gaps.
            if (!frame_usable(fr)) {
                res.message = "Zerirora: source frame " + std::to_string(i) +
                              " could not be rendered; analysis stopped before tracking";
                say(res.message);
                return false;
            }
            note_size(fr);
            uw.map_vertices(i, fr.width, fr.height);
            t0 = Clock::now();
            uw.convert(fr);
            t_conv += ms_since(t0);
            t0 = Clock::now();
            uw.unwrap_image(uw.image, fr.width, fr.height, uw.atlas);
            t_unwrap += ms_since(t0);
            store_atlas(i, uw.atlas);
            if (seg) {
                t0 = Clock::now();
                int32_t mw = 0, mh = 0;
                float box[4] = {0, 0, 0, 0};
                // Cleared so that a failed fetch cannot leave the previous frame's map in use. A
                // frame whose map is missing, too short or not convertible adds nothing to the
                // sums and has no say in the exclusion.
                map.clear();
                if (fetch_modal(i, fr.width, fr.height, map, mw, mh, box) && !map.empty() &&
                    map.size() >= static_cast<size_t>(std::max(mw, 0)) * std::max(mh, 0) &&
                    build_zerirora_skin_argb(map.data(), mw, mh, box, uw.image.data(), uw.image.size(), fr.width,
                                             fr.height, skin)) {
                    // Reuses the vertices mapped above, so skin values land on the same texels as
                    // the colours.
                    uw.unwrap_image(skin, fr.width, fr.height, skin_atlas);
                    for (size_t t = 0; t < kPlane; ++t) {
                        const float a = skin_atlas[4 * t];
                        if (a > 0) {
                            // Alpha is the weight: with alpha 0.5 and a skin value of 0.2, `cover`
                            // grows by 0.5 and `nonskin` by 0.4.
                            cover[t] += a;
                            nonskin[t] += a * (1.0 - skin_atlas[4 * t + 1]);
                        }
                    }
                }
                t_seg += ms_since(t0);
            }
            ++unwrapped;
        }
        say(zpipe::fmt(256, "Zerirora: atlas build %d frame(s) in %.0f ms (fetch=%.0f convert=%.0f unwrap=%.0f seg=%.0f)",
                       unwrapped, ms_since(t_stage), t_fetch, t_conv, t_unwrap, t_seg));
        // Bad frames have already returned, so the count equals T here and this turns away clips
        // of one or two frames.
        if (unwrapped < 3) {
            res.message = "Zerirora: fewer than 3 frames could be unwrapped";
            say(res.message);
            return false;
        }
        return true;
    };

    if (!res.package_hit) {
        if (!build()) return res;
    } else {
        // 7. Sampling audit of the restored atlas.
        const std::vector<int32_t> audit = zerirora_audit_frames(T, identity.all640_hash, 50);
        // An empty audit list counts as a failure, so a package is not accepted without at least
        // one frame compared.
        bool passed = !audit.empty();
        for (size_t k = 0; k < audit.size() && passed; ++k) {
            const int j = audit[k];
            PrefetchedFrame fr = fetch_now(fetch_frame, j);
            if (j < 0 || j >= T || !frame_usable(fr)) {
                passed = false;
                break;
            }
            uw.map_vertices(j, fr.width, fr.height);
            uw.convert(fr);
            uw.unwrap_image(uw.image, fr.width, fr.height, uw.atlas);
            const float* stored = st.atlas.frame(static_cast<uint64_t>(j));
            // Exact comparison is meant: the stored values went through the same mapping,
            // conversion, unwrap and q(), so an unchanged source should reproduce them bit for
            // bit. A single differing value rejects the package.
            for (size_t t = 0; t < kPlane && passed; ++t)
                for (int c = 0; c < 3; ++c)
                    if (q(uw.atlas[4 * t + 1 + c]) != stored[c * kPlane + t]) {
                        passed = false;
                        break;
                    }
        }
        if (passed) {
            say("Zerirora: input package sampling audit passed (" + std::to_string(audit.size()) + " frame(s))");
        } else {
            say("Zerirora: input package sampling audit failed - invalidating and rebuilding cold");
            // Clearing the flags sends steps 8 to 11 down the fresh path, so the gates are
            // recomputed and a new package is written.
            res.package_hit = published = false;
            std::remove(cfg.package_path.c_str());
            if (!build()) return res;
        }
    }

    // 8. Birth gates.
    auto t_gate = Clock::now();
    if (res.package_hit) {
        // The stored mask was saved after all the gates below, so none of them is applied again.
        st.birth_mask = pkg.birth_mask;
    } else {
        st.birth_mask.assign(kPlane, 0);
        // Starts from the middle frame, for example frame 2 of 5. A texel counts as covered when
        // its three channels sum to more than 1 on the 0..255 scale, so 0.2 + 0.3 + 0.4 is treated
        // as empty.
        const float* mid = st.frames[static_cast<size_t>(T / 2)];
        for (size_t t = 0; t < kPlane; ++t)
            st.birth_mask[t] = mid[t] + mid[kPlane + t] + mid[2 * kPlane + t] > 1.0f ? 1 : 0;
        auto count = [&](const std::vector<uint8_t>& m) {
            return static_cast<size_t>(std::count_if(m.begin(), m.end(), [](uint8_t b) { return b != 0; }));
        };
        if (cfg.birth_grid != 2) {
            std::vector<uint8_t> face;
            // On false the mask stays as it was, and a soft-tissue request is still tried on its
            // own.
            if (!face_atlas_birth_mask(model, st.table, st.tris.data(), st.F, face)) {
                say("Zerirora: hockey_mask/skin_exterior not in the model -- birth grid left ungated");
            } else {
                const size_t before = count(st.birth_mask);
                for (size_t t = 0; t < kPlane; ++t) st.birth_mask[t] = st.birth_mask[t] && face[t];
                say(zpipe::fmt(192, "Zerirora: face-geometry gate %zu -> %zu valid texels", before, count(st.birth_mask)));
            }
            if (cfg.soft_tissue_focus == 1) {
                std::vector<uint8_t> soft;
                if (!soft_tissue_atlas_mask(model, st.table, st.tris.data(), st.F, soft)) {
                    say("Zerirora: soft-tissue focus requested but mask empty -- keeping face-oval births");
                } else {
                    const size_t before = count(st.birth_mask);
                    for (size_t t = 0; t < kPlane; ++t) st.birth_mask[t] = st.birth_mask[t] && soft[t];
                    say(zpipe::fmt(192, "Zerirora: soft-tissue focus %zu -> %zu valid texels (forehead/cheek/chin/lip, hairline dropped)",
                                   before, count(st.birth_mask)));
                }
            }
        }
        // Without segmentation `cover` is zero everywhere, `pass` stays full and this stage
        // changes nothing. With it, cover 10 and nonskin 2.5 give 0.25, above 0.2, and block the
        // texel. Texels without coverage are let through.
        std::vector<uint8_t> pass(kPlane, 1);
        for (size_t t = 0; t < kPlane; ++t)
            if (cover[t] > 0 && nonskin[t] / cover[t] > 0.2) pass[t] = 0;
        // Widens the blocked areas by one texel in all directions. The open-border version is used
        // so that texels on the atlas edge are not lost merely for lying there.
        erode_open_border(pass, S, S);
        const size_t before = count(st.birth_mask);
        for (size_t t = 0; t < kPlane; ++t) st.birth_mask[t] = st.birth_mask[t] && pass[t];
        const size_t after = count(st.birth_mask);
        if (after != before) say(zpipe::fmt(192, "Zerirora: A1 skin/hair exclusion %zu -> %zu valid texels", before, after));
    }
    say(zpipe::fmt(128, "Zerirora: birth gates %.0f ms", ms_since(t_gate)));

    // 9. Tile planning.
    auto t_plan = Clock::now();
    at::PlanConfig plan;
    // A zero or negative setting falls back to 26. The spacing that PlanTiles gives back is what
    // gets reported, not this request.
    plan.stride = cfg.grid_spacing > 0 ? cfg.grid_spacing : 26.0f;
    float spacing = 0;
    st.tiles = at::PlanTiles(S, plan, st.birth_mask.data(), &spacing);
    res.birth_spacing = spacing;
    res.tiles = static_cast<int32_t>(st.tiles.size());
    size_t births = 0;
    // `pts` holds x, y pairs, hence the halving.
    for (const auto& t : st.tiles) births += t.pts.size() / 2;
    res.births = static_cast<int32_t>(births);
    // Comes before the package write, so a run with too few births leaves no new package behind.
    if (st.tiles.empty() || births < 16) return stop("Zerirora: too few trackable points in the atlas", true);
    say(zpipe::fmt(192, "Zerirora: atlas %d, %zu tile(s), stride %.2f, %zu births (plan %.0f ms)", S, st.tiles.size(),
                   spacing, births, ms_since(t_plan)));

    // 10. Frontality and reference frames.
    auto t_ref = Clock::now();
    {
        const std::vector<uint8_t>& region = face_region_mask(model);
        std::vector<int32_t> a, b;
        int centre = 0;
        double best_z = -1e9;
        for (int v = 0; v < V && v < static_cast<int>(region.size()); ++v) {
            if (!region[v]) continue;
            // Splits the forward-facing vertices by the sign of x, leaving out a band of 0.005 on
            // both sides of the middle. `centre` is the one with the greatest z; on a tie the
            // first stays, and with an empty region it remains vertex 0.
            const double x = model.template_verts(v, 0), z = model.template_verts(v, 2);
            if (x > 0.005) a.push_back(v);
            if (x < -0.005) b.push_back(v);
            if (z > best_z) {
                best_z = z;
                centre = v;
            }
        }
        // The shorter list sets the count, so an index below `pairs` is valid in both.
        const int pairs = static_cast<int>(std::min(a.size(), b.size()));
        st.frontality = res.package_hit ? pkg.frontality
                                        : at::Frontality(all640.data(), T, V, a.data(), b.data(), pairs, centre);
        // The requested number of references is held to 1..5: 0 becomes 1, and 9 becomes 5.
        st.refs = at::PickReferences(st.frontality, std::min(std::max(cfg.references, 1), 5), 2);
        res.reference_count = static_cast<int32_t>(st.refs.size());
    }
    say(zpipe::fmt(128, "Zerirora: frontality+refs %.0f ms", ms_since(t_ref)));

    // 11. Package write.
    if (!res.package_hit && !cfg.package_path.empty()) {
        auto t_write = Clock::now();
        ZeriroraPackage out;
        out.identity = identity;
        out.vertex_count = static_cast<uint32_t>(V);
        out.float_atlas = true;
        // Cut to exactly T * V * 2 floats, since the shape check on reading demands that size and
        // the caller's vector may be longer.
        out.verts.assign(all640.begin(), all640.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(T) * V * 2));
        out.birth_mask = st.birth_mask;
        out.frontality = st.frontality;
        out.reference_candidates.assign(st.refs.begin(), st.refs.end());
        // Hands frames to the writer straight from the atlas store, in the same layout and byte
        // size that the sink in step 4 accepts.
        const PackageFrameSource source = [&](int32_t f) -> const uint8_t* {
            return reinterpret_cast<const uint8_t*>(st.atlas.frame(static_cast<uint64_t>(f)));
        };
        std::string werr;
        // A failed write is logged and the run goes on, since tracking works from the atlas in
        // memory.
        if (write_zerirora_package_streamed(cfg.package_path, out, kZeriroraAtlasFrameBytes, source, &werr)) {
            res.package_written = published = true;
            // Three planes of 1024 x 1024 four-byte floats make 12 MB per frame, so 100 frames are
            // reported as 1200 MB.
            say(zpipe::fmt(256, "Zerirora: input package written (%.0f MB in %.0f ms) - the next identical analyze skips the atlas build entirely",
                           T * 12.0, ms_since(t_write)));
        } else {
            say("Zerirora: package write failed: " + werr);
        }
    }
    res.birth_mask = st.birth_mask;

    // 12. Prepare-only ending.
    if (cfg.prepare_only) {
        // True for a package that passed its audit as well as for one just written, so a repeated
        // prepare run succeeds without writing.
        say(published ? "Zerirora: prepared input package finalized" : "Zerirora: prepared input package was not published");
        res.message = published ? "prepare_only ok" : "prepare_only miss";
        return res;
    }
    // By now the atlas, address table, tiles, frontality and references in `st` are all filled.
    // `st` is local, so the atlas store is released when this function returns.
    zpipe::track_and_fold(st, all640, cfg, progress, log, res);
    return res;
}

}  // namespace kx2
