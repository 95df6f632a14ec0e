// The synthetic head, loaded once per test executable.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "model/vez_model.h"

namespace kx2test {

// Resolves fixture paths from KX2_FIXTURE_DIR, or "fixtures" when unset, and lends tests a head
// model that stays owned here.
inline std::string render_fixture(const std::string& name) {
    const char* d = std::getenv("KX2_FIXTURE_DIR");
    return (d ? std::string(d) : std::string("fixtures")) + "/" + name;
}

inline const kx2::VezModel* render_head() {
    // A failed load is kept too: the first caller records the failure, later ones just get null.
    static std::unique_ptr<kx2::VezModel> model = [] {
        auto m = std::make_unique<kx2::VezModel>();
        std::string err;
        if (!m->load(render_fixture("vez_head.npz"), &err)) {
            ADD_FAILURE() << "vez_head.npz: " << err;
            return std::unique_ptr<kx2::VezModel>();
        }
        return m;
    }();
    return model.get();
}

// Use directly in a void test body, since GTEST_SKIP returns from the enclosing function.
#define KX2_REQUIRE_HEAD(m)                      \
    const kx2::VezModel* m = kx2test::render_head(); \
    if (m == nullptr) GTEST_SKIP() << "no head fixture"

}  // namespace kx2test
