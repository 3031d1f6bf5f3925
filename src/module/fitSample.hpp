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

// fitSample, or, when only centring on a round offset lets the values be
// fitted (InputData::centreOnRoundOffset's rule), the fit of the values less
// that offset, which offset receives; it receives 0 for a fit of the values as
// they are. A sample with a known bound is never centred here: the fit would
// read the bound in the values' units. Throws as fitSample does.
FittedDensity fitSampleCentred(std::vector<double> values, const InputParameters& parameters,
                               FitMethod method, double& offset);

// The direct fit reads the values where they are: it neither sorts nor copies
// them. The other methods take a copy. copyInto, when given, receives the
// count values as they are, for a caller that keeps them beside the fit: the
// direct fit of a large sample makes that copy on a core its walk leaves
// idle, every other fit after it is done.
FittedDensity fitSample(const double* values, std::size_t count,
                        const InputParameters& parameters, FitMethod method,
                        double* copyInto = nullptr);

// A weighted fit by the direct, refit or fast method: one finite non-negative
// weight per value, not all zero. A value of weight 0 is left out; the others
// count in proportion to their weight, and Kish's effective size
// (sum w)^2 / sum w^2 stands for the sample size. The support and tail warp
// come from the values of positive weight; the search, which chooses the
// refit's support and start, reads them unweighted. Equal weights give the
// unweighted fit. Throws std::invalid_argument for bad weights or the search.
FittedDensity fitWeightedSample(const double* values, const double* weights, std::size_t count,
                                const InputParameters& parameters, FitMethod method);

// The fit of values sorted ascending (a weight for each, or none), by a method
// other than the direct one.
FittedDensity fitSortedSample(std::vector<double> values, const std::vector<double>& weights,
                              const InputParameters& parameters, FitMethod method);

// Throws std::invalid_argument naming the first of count values that lies
// outside parameters' lowerBound or upperBound, and the bound it crosses.
void checkWithinBounds(const double* values, std::int64_t count,
                       const InputParameters& parameters);

}  // namespace ostrel
