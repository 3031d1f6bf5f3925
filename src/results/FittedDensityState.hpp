// What is kept of a fit so that it can be stored and rebuilt bit for bit.
#pragma once

#include <vector>

#include "config/FitMethod.hpp"
#include "engine/search/MinimizeScore.hpp"

namespace ostrel {

// What a FittedDensity is rebuilt from: the fitted series, the widths of its
// plot intervals (a search fit) or the interval and warp of its series (a
// likelihood fit), and how the fit went. Everything else a FittedDensity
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
    FitMethod method = FitMethod::search;
    int newtonSteps = 0;
    bool guardActed = false;
    bool warped = false;
    double warpCentre = 0.0;
    double warpScale = 1.0;
    double warpTailShare = 0.0;
    double fitLeft = 0.0;
    double fitRight = 0.0;
    double roundingStep = 0.0;
    // A mixture's weights and its components' multipliers one after another,
    // each as long as multipliers; empty for a single series.
    std::vector<double> mixtureWeights;
    std::vector<double> mixtureComponents;
};

}  // namespace ostrel
