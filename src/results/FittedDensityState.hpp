#pragma once

#include <vector>

#include "engine/MinimizeScore.hpp"

namespace ostrel {

// What a FittedDensity is rebuilt from: the fitted series, the widths of its
// plot intervals and how the search went. Everything else a FittedDensity
// holds (plot points, densities, the distribution function) is recomputed
// from these by the same code that made it first, so a rebuilt density gives
// the same doubles, bit for bit.
struct FittedDensityState {
    double leftBoundary = 0.0;
    double rightBoundary = 0.0;
    std::vector<double> multipliers;
    std::vector<double> plotSteps;
    int valuesKept = 0;
    int valuesDropped = 0;
    SearchOutcome outcome = SearchOutcome::notRun;
    int evaluationCount = 0;
    double finalScore = 0.0;
    double threshold = 0.0;
};

}  // namespace ostrel
