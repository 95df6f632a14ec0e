// Loads the synthetic head as the process-wide head model, once per test
// executable (the deformer and the viewer read that one).
#pragma once

#include <cstdlib>
#include <string>

#include "model/vez_globals.h"
#include "model/vez_model_hooks.h"

namespace pinstest {

inline void load_global_head() {
    static bool done = [] {
        const char* dir = std::getenv("KX2_FIXTURE_DIR");
        const std::string base = std::string(dir ? dir : "fixtures") + "/";
        kx2::vez_load_hooks().find_file = [base](const char* name) { return base + name; };
        kx2::ensure_vez_model_loaded();
        return true;
    }();
    (void)done;
}

}  // namespace pinstest
