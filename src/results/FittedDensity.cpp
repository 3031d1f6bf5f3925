#include "results/FittedDensity.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "preparation/InputData.hpp"

namespace ostrel {

FittedDensity::FittedDensity(const InputData& data, const MinimizeScore& search)
    : leftBoundary(data.leftBoundary),
      rightBoundary(data.rightBoundary),
      multipliers(search.lagrangeMultipliers()),
      valuesKept(data.samplePointsUsed),
      valuesDropped(static_cast<int>(data.sortedSample.size()) - data.samplePointsUsed),
      outcome(search.outcome),
      evaluationCount(search.evaluationCount),
      finalScore(search.lastGlobalScore),
      threshold(search.lowerThreshold) {
    // The plot grid follows the fine integration grid, midpoints included; its
    // last point (the right boundary) starts no interval.
    const double width = rightBoundary - leftBoundary;
    const std::size_t count = static_cast<std::size_t>(2 * data.integrationPointsAdjusted - 2);
    plotSteps.resize(count);
    plotPoints.resize(count);
    plotDensity.resize(count);
    plotCdf.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
        plotSteps[j] = width * data.fineSpacing[j];
    }
    double x = leftBoundary;
    total = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        plotPoints[j] = x;
        plotDensity[j] = unnormalised(x);
        total += plotDensity[j] * plotSteps[j];
        x += plotSteps[j];
    }
    double running = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        plotDensity[j] = plotDensity[j] / total;
        running += plotDensity[j] * plotSteps[j];
        plotCdf[j] = running;
    }
}

FittedDensity::~FittedDensity() = default;

double FittedDensity::series(double x) const {
    const double t = ((2.0 * x - rightBoundary) - leftBoundary) / (rightBoundary - leftBoundary);
    double h = multipliers[0];
    double previous = 1.0;
    double current = t;
    for (std::size_t k = 1; k < multipliers.size(); ++k) {
        h += multipliers[k] * current;
        const double next = 2.0 * t * current - previous;
        previous = current;
        current = next;
    }
    return h;
}

double FittedDensity::unnormalised(double x) const {
    return std::exp(series(x)) / ((rightBoundary - leftBoundary) * 0.5);
}

double FittedDensity::density(double x) const {
    if (x < leftBoundary || x > rightBoundary) {
        return 0.0;
    }
    return unnormalised(x) / total;
}

double FittedDensity::logDensity(double x) const {
    if (x < leftBoundary || x > rightBoundary) {
        return -std::numeric_limits<double>::infinity();
    }
    return series(x) - std::log((rightBoundary - leftBoundary) * 0.5) - std::log(total);
}

}  // namespace ostrel
