// A run of the clip's own solve path over the synthetic head: Pass 1 rows
// projected from a clip with known identity, expressions and poses, as the
// later stages find them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../../solve/pipeline/clip_scene.h"
#include "effect/analysis/analysis_progress.h"
#include "effect/analysis/own_path_run.h"
#include "src/memory_analysis_context.h"

namespace kx2test {

struct OwnClip {
    ClipTruth truth;
    hostweave::MemoryAnalysisContext ctx;
    kx2::AnalysisSettings settings;
    std::unique_ptr<kx2::OwnPathRun> run = std::make_unique<kx2::OwnPathRun>();
    bool weak = false;

    // n frames; every `step`-th visible skin vertex becomes a row. With
    // host_frames the host serves n opaque grey frames of the plate size.
    OwnClip(int n, bool weak_camera, unsigned seed = 7, double id_sigma = 0.0, double ex_sigma = 0.0, int step = 2,
            bool host_frames = false)
        : truth(make_clip(n, seed, id_sigma, ex_sigma)),
          ctx(kPlateW, kPlateH,
              std::vector<std::vector<uint8_t>>(host_frames ? size_t(n) : 0,
                                                std::vector<uint8_t>(size_t(kPlateW) * kPlateH * 4, 128))),
          weak(weak_camera) {
        settings.mode.corr_source = 0;
        settings.mode.orthographic = weak_camera;
        kx2::OwnPathRun& r = *run;
        r.ctx = &ctx;
        r.settings = &settings;
        r.model = &pipeline_model().model;
        r.camera = kPlateK;
        r.frame_count = n;
        r.plate_width = kPlateW;
        r.plate_height = kPlateH;
        r.plan = kx2::progress_plan(false, false);
        r.size_arrays();
        for (int k = 0; k < n; ++k) {
            kx2::Pass1Frame& f = r.frames[size_t(k)];
            const std::vector<int32_t> vis = visible_skin(truth, k);
            for (size_t i = 0; i < vis.size(); i += size_t(step)) {
                const Eigen::Vector2d u =
                    project_any(truth, k, truth.X[size_t(k)].row(vis[i]).transpose(), weak_camera);
                f.vertex_ids.push_back(vis[i]);
                f.targets.push_back(u.x());
                f.targets.push_back(u.y());
                f.weights.push_back(1.0);
            }
            const std::array<float, 4> c = crop_of(truth, k, weak_camera);
            f.crop = {c[0], c[1], c[2], c[3]};
            r.frame_valid[size_t(k)] = 1;
        }
    }

    // Every progress answer the stages ask for is recorded in seen and granted.
    void record_progress(std::vector<double>& seen) {
        ctx.progress_hook = [&seen](double v) {
            seen.push_back(v);
            return true;
        };
    }

    void landmark_led(bool on) {
        settings.mode.landmark_led = on;
        run->plan = kx2::progress_plan(on, false);
    }
};

}  // namespace kx2test

namespace kx2test {

// The identity stage's answer taken from the truth: the clip's identity and,
// for each keyframe position, that frame's true pose.
inline void known_identity(OwnClip& clip, const std::vector<int>& keyframes) {
    kx2::OwnPathRun& r = *clip.run;
    r.solved.clear();
    for (int f = 0; f < r.frame_count; ++f)
        if (r.frame_valid[size_t(f)]) r.solved.push_back(f);
    r.keyframes = keyframes;
    r.identity = clip.truth.identity;
    r.identity_result = kx2::IdentityResult();
    r.identity_result.identity = r.identity;
    for (int k : keyframes) {
        const int f = r.solved[size_t(k)];
        kx2::FrameResult fr;
        kx2::rotation_to_row_major(clip.truth.R[size_t(f)], fr.R);
        const Eigen::Vector3d t = clip.weak ? clip.truth.weak[size_t(f)] : clip.truth.t[size_t(f)];
        fr.t = {t.x(), t.y(), t.z()};
        fr.expression.assign(383, 0.0);
        fr.joints.assign(12, 0.0);
        r.identity_result.frames.push_back(fr);
    }
}

}  // namespace kx2test
