/*
 * Reads an Analyze run's parameters into settings and loads the networks those settings call for
 * into the engine. set_up_analysis() works from the detector through the tracking source and
 * optional networks to the base engine, and later steps use the mode flags and loaded states that
 * earlier ones set. A network the mode cannot do without aborts the run with a reason; for others
 * the run goes on with less. ModelSetupEnv supplies the engine, its lock, the file lookup and the
 * log sinks, and process-wide ones stand in where it leaves them empty. The remaining functions
 * derive the solver weights, the camera and the depth seed.
 */
#include "effect/analysis/analysis_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "inference/engine.h"
#include "model/vez_globals.h"
#include "solve/lip_seam_rig.h"
#include "src/error_report.h"
#include "src/file_lookup.h"
#include "src/log.h"

namespace kx2 {

namespace {

constexpr const char* kRedaZadaduFile = "rfdetr-nano.onnx";
constexpr const char* kPinHeatmapFile = "pin_h02_flipfix_518_ts.onnx";
constexpr const char* kLipSegFile = "sapiens2_seg_0.4b_dml16.onnx";
constexpr const char* kA1File = "a1_sapiens2_segaug_full_518_ts.onnx";
constexpr const char* kSam2EncoderFile = "sam2.1_hiera_small_encoder_1024_ts.onnx";
constexpr const char* kSam2DecoderFile = "sam2.1_hiera_small_decoder_ts.onnx";
constexpr const char* kScrfdFile = "scrfd_10g_bnkps.onnx";
constexpr const char* kRtmdetFile = "rtmdet_m.onnx";
constexpr const char* kPoseFile = "pose_0.4b_fp32_768x576_ts.onnx";
constexpr const char* kDa3File = "da3base_depth_518.onnx";

// Choices and integers are truncated toward zero; a value that is not a
// number reads as the fallback.
int int_param(const ParamLookup& p, const char* id, int fallback) {
    const double v = p(id, fallback);
    if (!std::isfinite(v)) return fallback;
    // Clamped while still a double, because casting a value outside int's range is undefined: 3e9
    // becomes 2147483647.
    return static_cast<int>(std::max(-2147483647.0, std::min(2147483647.0, std::trunc(v))));
}

bool bool_param(const ParamLookup& p, const char* id, bool fallback) {
    const double v = p(id, fallback ? 1.0 : 0.0);
    // NaN compares unequal to zero and would read as true, so finiteness is tested first.
    return std::isfinite(v) ? v != 0.0 : fallback;
}

int rounded_param(const ParamLookup& p, const char* id) {
    const double v = p(id, 0.0);
    // Adds a half before the cast, so a choice that arrives as 2.9999 reads as 3, where
    // int_param() would give 2.
    return std::isfinite(v) ? static_cast<int>(std::max(-1e9, std::min(1e9, v + 0.5))) : 0;
}

Kx2Engine& engine_of(ModelSetupEnv& env) { return env.engine ? *env.engine : g_engine; }

std::string find(ModelSetupEnv& env, const char* name) {
    return env.find_file ? env.find_file(name) : kx2_find_file(name);
}

void err(ModelSetupEnv& env, const std::string& text) {
    if (env.log_error)
        env.log_error(text);
    else
        kx2_trace_err(text);
}

void info(ModelSetupEnv& env, const std::string& text) {
    if (env.log_info)
        env.log_info(text);
    else
        hostweave::diag::write(hostweave::LogLevel::Info, text);
}

// The constant false lets a caller log, fill in the reason and leave in one return statement.
// reason may be null; the text is logged either way.
bool abort_with(ModelSetupEnv& env, std::string* reason, const std::string& text) {
    err(env, text);
    if (reason) *reason = text;
    return false;
}

}  // namespace

SolveModeFlags solve_mode_flags(const ParamLookup& param) {
    SolveModeFlags f;
    f.corr_source = rounded_param(param, "corr_source");
    const int camera = rounded_param(param, "camera_model");
    f.landmark_led = f.corr_source == 1 || f.corr_source == 2 || f.corr_source == 4;
    // The camera choice matters only for sources outside 1 to 4. Source 3 is orthographic without
    // being landmark-led.
    f.orthographic = (f.corr_source >= 1 && f.corr_source <= 4) || camera == 1;
    return f;
}

ModelSetupEnv process_model_setup_env() {
    // Comes before the landmark flags are read below, so that they are taken after the load has
    // been attempted.
    ensure_vez_model_loaded();
    ModelSetupEnv env;
    env.engine = &g_engine;
    env.engine_mu = &g_engine_mtx;
    env.engine_ready = &g_engine_ready;
    env.pin_lm_ok = g_pin_lm_ok;
    env.sapiens_lm_ok = g_sapiens_lm_ok;
    env.lip_seam_ready = lip_seam_ready();
    return env;
}

bool set_up_analysis(const ParamLookup& param, ModelSetupEnv& env, AnalysisSettings& s, std::string* abort_reason) {
    Kx2Engine& eng = engine_of(env);
    // Clears what an earlier run left in s. After an abort, the fields not reached yet hold their
    // defaults.
    s = AnalysisSettings();

    s.use_gpu = bool_param(param, "use_gpu", true);
    s.head_select = int_param(param, "head_select", 0);
    s.detector_backend = int_param(param, "detector_backend", 0);
    s.scrfd_only = s.detector_backend == 1;

    // The tests run left to right, so the network is loaded only when chosen and not loaded yet.
    // The other loads below follow the same pattern.
    if (s.detector_backend == 2 && !eng.redazadadu_loaded.load() &&
        !eng.init_redazadadu(find(env, kRedaZadaduFile), s.use_gpu)) {
        err(env, std::string("Kadrix 2: Detector = RedaZadadu (RF-DETR) model failed to load (") + kRedaZadaduFile +
                     ") -- running RTMDet+SCRFD instead.");
    }
    // Reads the loaded flag again, since the attempt above may have changed it.
    const bool reda = s.detector_backend == 2 && eng.redazadadu_loaded.load();
    // The engine gets the detector that will really run, while s.detector_backend keeps the choice
    // as made: a requested 2 that failed to load is stored as 0, as is an unknown value.
    eng.detector_backend.store(reda ? 2 : (s.detector_backend == 1 ? 1 : 0));

    s.mode = solve_mode_flags(param);
    const int cs = s.mode.corr_source;
    const bool v1 = cs == 3;

    if (cs == 4) {
        // Without the vertex map the network is not even tried, and the message below then blames
        // the map and not the model file.
        if (env.pin_lm_ok && !eng.pin_heatmap_loaded.load()) eng.init_pin_heatmap(find(env, kPinHeatmapFile), s.use_gpu);
        s.hot_landmarks = env.pin_lm_ok && eng.pin_heatmap_loaded.load();
        if (!s.hot_landmarks) {
            const std::string reason = env.pin_lm_ok ? std::string("model failed to load (") + kPinHeatmapFile + ")"
                                                     : std::string("pin_vertex_map.npz not loaded");
            err(env, "Kadrix 2: Tracking Source = DedUzarazeru (Heatmap) " + reason + " -- running Sapiens-Only instead.");
        }
    }

    // The result is ignored on purpose of this branch: a failed load neither aborts nor changes a
    // setting here.
    if (s.use_gpu && s.hot_landmarks && env.lip_seam_ready && !eng.lipseg_loaded.load())
        eng.init_lip_seg(find(env, kLipSegFile), s.use_gpu);

    // Needs s.mode, so it must stay below solve_mode_flags(). Outside landmark-led runs the
    // parameter has no effect.
    s.use_a1_identity = bool_param(param, "use_a1_identity", false) && s.mode.landmark_led;

    // Source 0 needs this network for its tracking, the landmark-led sources only when A1 identity
    // is on. There is no fallback, so a failed load ends the run.
    if ((cs == 0 || s.use_a1_identity) && !eng.a1_loaded.load() && !eng.init_a1_sapiens2(find(env, kA1File), s.use_gpu))
        return abort_with(env, abort_reason,
                          std::string("Kadrix 2: A1 Dense requires ") + kA1File +
                              " (A1 Sapiens2 arm), which failed to load -- see the log above for why.");

    s.sam2_masking = bool_param(param, "sam2_masking", true);
    // Written on every run that gets this far, also when false, because a reused engine would
    // otherwise keep the previous run's gate.
    eng.sam2_gate_on.store(!v1 && s.sam2_masking);
    if (!s.sam2_masking) info(env, "Kadrix 2: SAM2 Masking off -- tracking un-matted");
    if (!v1 && s.sam2_masking && !eng.sam2_loaded.load() &&
        !eng.init_sam2(find(env, kSam2EncoderFile), find(env, kSam2DecoderFile), s.use_gpu))
        err(env, std::string("Kadrix 2: SAM2 overlap matting unavailable (") + kSam2EncoderFile + "/" +
                     kSam2DecoderFile + " failed to load) -- tracking continues un-matted.");

    // Fatal only when SCRFD is the sole detector. With another backend the run continues without
    // it.
    if (!v1 && !eng.scrfd_loaded.load() && !eng.init_scrfd(find(env, kScrfdFile), s.use_gpu)) {
        if (s.scrfd_only)
            return abort_with(env, abort_reason,
                              std::string("Kadrix 2: Detector = SCRFD Only requires ") + kScrfdFile +
                                  ", which failed to load -- see the log above for why. Aborting Analyze (SCRFD Only "
                                  "has no other detector to fall back to).");
        err(env, std::string("Kadrix 2: SCRFD (") + kScrfdFile +
                     ") unavailable -- SAM2 overlap gate disabled (falls back to never matting rather than matting off "
                     "RTMDet's loose person boxes).");
    }

    s.shelf_correction = s.mode.landmark_led && bool_param(param, "shelf_correction", false);
    // Source 2 is landmark-led too but never takes the raw box, whatever the parameter says.
    s.raw_box = s.mode.landmark_led && cs != 2 && bool_param(param, "raw_box", false);
    s.a1_use_sapiens_lm = bool_param(param, "a1_use_sapiens_lm", true);
    s.show_live_preview = bool_param(param, "show_live_preview", false);
    // V1 and landmark-led runs are fixed to solver 1; elsewhere the parameter decides, with 2 as
    // its default.
    s.solver = (!v1 && !s.mode.landmark_led) ? int_param(param, "solver", 2) : 1;
    const int fc = int_param(param, "footage_color", 2);
    s.footage = fc == 1 ? hostweave::SourceColorTransform::LogC3
                        : (fc == 2 ? hostweave::SourceColorTransform::SceneLinear
                                   : hostweave::SourceColorTransform::DisplayReferred);

    // V1 shows as Orthographic here, since it is not landmark-led but has the orthographic flag
    // set.
    const char* camera = cs == 2 ? "Sapiens+A1SapiensRGB"
                                 : (s.mode.landmark_led ? "Sapiens-Only"
                                                        : (s.mode.orthographic ? "Orthographic" : "Perspective"));
    const char* solver = s.solver == 2 ? "RI2_B" : (s.solver == 1 ? "Articulated" : "Rigid");
    // Asks the engine and not the parameter, so after a fallback the line names the detector in
    // use.
    const char* detector = (eng.detector_backend.load() == 2 && eng.redazadadu_loaded.load())
                               ? "RedaZadadu (RF-DETR)"
                               : (s.scrfd_only ? "SCRFD Only" : "RTMDet+SCRFD");
    char line[288];
    std::snprintf(line, sizeof line,
                  "Kadrix 2: Camera=%s Solver=%s Detector=%s  SIL_W=0.35  LM_FRAC=0.50  TEMPORAL=cauchy 0.30", camera,
                  solver, detector);
    s.diagnostic_line = line;
    info(env, s.diagnostic_line);

    if (!v1) {
        std::mutex& mu = env.engine_mu ? *env.engine_mu : g_engine_mtx;
        std::atomic<bool>& ready = env.engine_ready ? *env.engine_ready : g_engine_ready;
        // Held across both the test and the initialisation, so two runs starting together cannot
        // both initialise the engine.
        std::lock_guard<std::mutex> lock(mu);
        if (!ready.load()) {
            const std::string pose = env.pose_model ? env.pose_model() : kx2_find_model_prefer_fp16(kPoseFile);
            if (!eng.init(find(env, kRtmdetFile), pose, s.use_gpu))
                return abort_with(env, abort_reason, "Failed to init VEZ engine");
            // Set only after success, so a failed start is tried again by the next run.
            ready.store(true);
        }
    }

    if (s.mode.landmark_led && !env.sapiens_lm_ok)
        return abort_with(env, abort_reason,
                          "Kadrix 2: Sapiens-Only tracking requires the Sapiens landmark mapping "
                          "(sapiens308_to_vez.npz), which failed to load.");
    return true;
}

std::string footage_colour_refusal(const AnalysisSettings& s, int code_bits) {
    // An empty string means the clip is accepted. Only the pairing of scene-linear footage with
    // exactly 8 bits is refused.
    if (s.footage != hostweave::SourceColorTransform::SceneLinear || code_bits != 8) return std::string();
    return "Kadrix 2: Footage Color is \"Linear (32-bit EXR)\" but the clip holds 8-bit values - set Footage Color "
           "to \"Auto (Rec.709 / sRGB)\" for 8-bit footage";
}

SolverConfig run_solver_config(const ParamLookup& param) {
    SolverConfig c;  // the defaults are the run's values
    c.drop_occluders = bool_param(param, "occl_drop", true);
    c.drop_hair = bool_param(param, "hair_drop", false);
    const double off = param("off_face_weight", 10.0);
    // The parameter is a percentage: 10 gives a factor of 0.1. A value that is not finite counts
    // as 10, but finite ones are not clamped.
    c.off_face_factor = (std::isfinite(off) ? off : 10.0) / 100.0;
    return c;
}

CameraK run_camera(int width, int height, double p) {
    CameraK K;
    // The image height is the lower limit of fy. At 1920x1080, p = 1 gives fy = fx = 1920; p = 0.5
    // gives 960, which is raised to 1080, and fx becomes 2160.
    K.fy = std::max(width * p, static_cast<double>(height));
    // The floor on p keeps the division finite when p is zero or negative.
    K.fx = K.fy / std::max(p, 1e-6);
    K.cx = width / 2.0;
    K.cy = height / 2.0;
    return K;
}

bool load_depth_seed_network(const AnalysisSettings& s, ModelSetupEnv& env) {
    // True also means that no depth seed is needed: only solver 2 with a perspective camera,
    // outside V1, uses one.
    if (s.mode.corr_source == 3 || s.solver != 2 || s.mode.orthographic) return true;
    Kx2Engine& eng = engine_of(env);
    if (eng.da3_loaded.load() || eng.init_da3depth(find(env, kDa3File), s.use_gpu)) return true;
    err(env, std::string("Kadrix 2: DEPTH_SEED needs ") + kDa3File +
                 ", which failed to load -- solving without a depth seed (this is the pre-2026-08-19 behaviour, not a "
                 "crash).");
    // The caller learns that the seed is missing; nothing in the settings changes.
    return false;
}

}  // namespace kx2
