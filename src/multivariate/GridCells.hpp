#pragma once

#include <cstdint>
#include <vector>

#include "multivariate/Variable.hpp"

namespace ostrel {

// How many conditional cells of the grid estimation of these variables (in
// column order) come back empty: fewer than 5 rows, or rows whose values of
// the cell's variable are all equal. It runs the same marginal passes as the
// estimation, so its bins are the estimation's, but fits no cell.
std::int64_t countEmptyGridCells(std::vector<Variable> variables, std::int32_t gridCount);

}  // namespace ostrel
