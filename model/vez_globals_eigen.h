#pragma once
// Eigen views of the process-wide V x 3 fields (row-major storage). Only
// .cpp files include this.
#include <Eigen/Core>

#include <vector>

#include "model/vez_globals.h"

namespace kx2 {

using VezFieldMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>;

inline VezFieldMap vez_field_rows(const std::vector<double>& field) {
    return VezFieldMap(field.data(), static_cast<Eigen::Index>(field.size() / 3), 3);
}

}  // namespace kx2
