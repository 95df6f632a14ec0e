// The synthetic head as the pipeline tests use it: the full solve model
// bundle, loaded once per test executable through the real loader.
#pragma once

#include "solve/pipeline/solve_model_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace kx2test {

inline std::string fixture_path(const std::string& name) {
  const char* d = std::getenv("KX2_FIXTURE_DIR");
  return std::string(d ? d : "fixtures") + "/" + name;
}

inline const kx2::SolveModelData& pipeline_model() {
  static std::unique_ptr<kx2::SolveModelData> data = [] {
    auto d = std::make_unique<kx2::SolveModelData>();
    std::string error;
    if (!kx2::load_solve_model(fixture_path("vez_head.npz"), *d, &error)) d.reset();
    return d;
  }();
  if (!data) {
    ADD_FAILURE() << "synthetic head missing: build kx2_fixture_vez";
    static kx2::SolveModelData empty;
    return empty;
  }
  return *data;
}

}  // namespace kx2test
