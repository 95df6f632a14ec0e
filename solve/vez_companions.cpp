/*
 * Loads the head model's companion files through a callback, each independently, so one failed
 * file does not stop the others.
 */
#include "solve/vez_companions.h"

#include <string>

#include "inference/model_mapping_stub.h"
#include "model/vez_globals.h"
#include "model/vez_model_hooks.h"
#include "solve/lip_seam_rig.h"

namespace kx2 {

namespace {

// The error text is cleared between loads so that no message carries over. Both landmark results
// stay in global flags, while the rig's result is only logged here.
void load_vez_companions(const VezModel& m, const VezLoadHooks& hooks) {
    std::string error;
    g_sapiens_lm_ok = load_sapiens_lm_mapping(hooks.find_file("sapiens308_to_vez.npz"), m, error);
    if (!g_sapiens_lm_ok) hooks.trace_err("Kadrix 2: Sapiens LM mapping: " + error);
    else hooks.log(0, "Kadrix 2: Sapiens LM mapping loaded (frame_518 h2c=1.4)");
    error.clear();
    g_pin_lm_ok = load_pin_lm_mapping(hooks.find_file("pin_vertex_map.npz"), error);
    if (!g_pin_lm_ok) hooks.trace_err("Kadrix 2: DedUzarazeru pin mapping: " + error);
    else
        hooks.log(0, "Kadrix 2: DedUzarazeru pin mapping loaded (" + std::to_string(pin_lm_n_pins()) + " pins)");
    error.clear();
    if (load_lip_seam_rig(hooks.find_file("lip_seam_rig.npz"), error))
        hooks.log(0, "Kadrix 2: lip seam rig loaded");
    else
        hooks.trace_err("Kadrix 2: lip seam rig: " + error + " (lip seam pass off)");
}

}  // namespace

// Registering again passes the same function pointer; no file is read until the model loader calls
// it.
void install_vez_companion_loader() { set_vez_companion_loader(&load_vez_companions); }

}  // namespace kx2
