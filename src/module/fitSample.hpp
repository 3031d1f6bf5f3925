// The single entry for fitting one sample, shared by the package's bindings and
// the joint model's fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/FitMethod.hpp"
#include "config/InputParameters.hpp"
#include "results/FittedDensity.hpp"

namespace ostrel {

// One complete fit of one sample: sorted, prepared and fitted by the given
// method (the search alone is what the marginal pass of an estimation does).
// Throws std::invalid_argument, saying why, when the sample cannot be prepared.
FittedDensity fitSample(std::vector<double> values, const InputParameters& parameters,
                        FitMethod method = FitMethod::search);

// The direct fit reads the values where they are: it neither sorts nor copies
// them. The other methods take a copy.
FittedDensity fitSample(const double* values, std::size_t count,
                        const InputParameters& parameters, FitMethod method);

// Throws std::invalid_argument naming the first of count values that lies
// outside parameters' lowerBound or upperBound, and the bound it crosses.
void checkWithinBounds(const double* values, std::int64_t count,
                       const InputParameters& parameters);

}  // namespace ostrel
