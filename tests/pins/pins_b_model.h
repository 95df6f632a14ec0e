// The synthetic full-size head for the face-tool tests, loaded once per test
// executable.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "model/vez_model.h"

namespace pinsb {

inline const kx2::VezModel& head() {
    static std::unique_ptr<kx2::VezModel> model = [] {
        const char* d = std::getenv("KX2_FIXTURE_DIR");
        auto m = std::make_unique<kx2::VezModel>();
        std::string err;
        if (!m->load(std::string(d ? d : "fixtures") + "/vez_head.npz", &err)) m.reset();
        return m;
    }();
    if (!model) {
        ADD_FAILURE() << "synthetic head missing: build kx2_fixture_vez";
        static kx2::VezModel empty;
        return empty;
    }
    return *model;
}

}  // namespace pinsb
