// What an Analyze run decides before it touches a frame: the mode flags, its
// settings from the effect's current parameter values, the networks the mode
// needs (each with its fallback or an abort), the diagnostic line, and after
// the subject pick the solver configuration and the camera.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "solve/solver_records.h"
#include "src/analysis_context.h"

namespace kx2 {

class Kx2Engine;

// The effect's current value of a parameter, or the fallback.
using ParamLookup = std::function<double(const char* id, double fallback)>;

struct SolveModeFlags {
    int corr_source = 0;  // 0 Dense (A1), 1 Sapiens-Only, 2 Sapiens+A1SapiensRGB, 3 V1 FLAME, 4 DedUzarazeru
    bool landmark_led = false;
    bool orthographic = false;
};

SolveModeFlags solve_mode_flags(const ParamLookup& param);

struct AnalysisSettings {
    SolveModeFlags mode;
    bool use_gpu = true;
    int head_select = 0;
    int detector_backend = 0;  // as chosen by the user
    bool scrfd_only = false;
    bool hot_landmarks = false;
    bool use_a1_identity = false;
    bool sam2_masking = true;
    bool shelf_correction = false;
    bool raw_box = false;
    bool a1_use_sapiens_lm = true;
    bool show_live_preview = false;
    int solver = 2;  // 0 Rigid, 1 Articulated, 2 RI2_B
    hostweave::SourceColorTransform footage = hostweave::SourceColorTransform::SceneLinear;
    std::string diagnostic_line;
};

// Where the set-up finds its networks and data; every member can be
// replaced by tests. Null engine members mean the process-wide engine.
struct ModelSetupEnv {
    Kx2Engine* engine = nullptr;
    std::mutex* engine_mu = nullptr;
    std::atomic<bool>* engine_ready = nullptr;
    bool pin_lm_ok = false;     // pin_vertex_map.npz loaded with the head model
    bool sapiens_lm_ok = false; // sapiens308_to_vez.npz loaded with the head model
    bool lip_seam_ready = false;
    std::function<std::string(const char*)> find_file;  // kx2_find_file
    std::function<std::string()> pose_model;             // the Sapiens pose file, fp16 preferred
    std::function<void(const std::string&)> log_error;   // kx2_trace_err
    std::function<void(const std::string&)> log_info;    // the diagnostic log at INFO
};

// The environment of the running process: the shared engine, the head
// model's data flags, the file lookup and the log.
ModelSetupEnv process_model_setup_env();

// Steps before the subject pick. False when the run must stop (the reason is
// already logged and is also in *abort_reason).
bool set_up_analysis(const ParamLookup& param, ModelSetupEnv& env, AnalysisSettings& out, std::string* abort_reason);

// After the subject pick: the run's solver configuration and camera.
// Why the run cannot use its footage colour: scene-linear is chosen while
// the clip reaches the effect as 8-bit codes (code_bits 8), which only
// display-referred footage does; the networks would see the colours lifted
// by the linear curve. Empty when the choice can stand.
std::string footage_colour_refusal(const AnalysisSettings& s, int code_bits);

SolverConfig run_solver_config(const ParamLookup& param);
CameraK run_camera(int width, int height, double pixel_aspect);

// The depth-seed network, wanted for a perspective RI2_B run outside V1.
// False when it was wanted and failed (the run goes on without a seed).
bool load_depth_seed_network(const AnalysisSettings& s, ModelSetupEnv& env);

}  // namespace kx2
