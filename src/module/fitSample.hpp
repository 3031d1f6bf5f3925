#pragma once

#include <cstdint>
#include <vector>

#include "config/InputParameters.hpp"
#include "results/FittedDensity.hpp"

namespace ostrel {

// One complete fit of one sample, as the marginal pass of an estimation makes
// it: sorted, prepared, searched. Throws std::invalid_argument, saying why, when
// the sample cannot be prepared.
FittedDensity fitSample(std::vector<double> values, const InputParameters& parameters);

// Throws std::invalid_argument naming the first of count values that lies
// outside parameters' lowerBound or upperBound, and the bound it crosses.
void checkWithinBounds(const double* values, std::int64_t count,
                       const InputParameters& parameters);

}  // namespace ostrel
