// The synthetic head of the fixtures, loaded once per test program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "model/vez_model.h"

namespace kx2 {

inline const VezModel* synthetic_head() {
    static std::unique_ptr<VezModel> model = [] {
        const char* dir = std::getenv("KX2_FIXTURE_DIR");
        auto m = std::make_unique<VezModel>();
        std::string err;
        if (!m->load(std::string(dir ? dir : "fixtures") + "/vez_head.npz", &err)) {
            ADD_FAILURE() << "vez_head.npz: " << err;
            return std::unique_ptr<VezModel>();
        }
        return m;
    }();
    return model.get();
}

}  // namespace kx2
