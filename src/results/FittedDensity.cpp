#include "results/FittedDensity.hpp"

#include <algorithm>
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
    // The running sum ends at 1 only up to rounding; dividing by its last
    // value makes the distribution function end at exactly 1.
    const double scale = plotCdf[count - 1];
    cdfSlope.resize(count);
    cdfEnd.resize(count);
    cdfBelow.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
        cdfSlope[j] = plotDensity[j] / scale;
        cdfEnd[j] = plotCdf[j] / scale;
        cdfBelow[j] = j == 0 ? 0.0 : cdfEnd[j - 1];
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

double FittedDensity::cdf(double x) const {
    if (std::isnan(x)) {
        return x;
    }
    // Plot points can repeat the left boundary (steps below the spacing of
    // doubles there), and the interval found for it would not start at 0.
    if (x <= leftBoundary) {
        return 0.0;
    }
    if (x >= rightBoundary) {
        return 1.0;
    }
    // The last interval starting at or below x holds it.
    const auto after = std::upper_bound(plotPoints.begin(), plotPoints.end(), x);
    if (after == plotPoints.begin()) {
        return 0.0;
    }
    const std::size_t j = static_cast<std::size_t>(after - plotPoints.begin()) - 1;
    double value = cdfBelow[j] + cdfSlope[j] * (x - plotPoints[j]);
    // Capped at the interval's end so that rounding cannot make the function
    // decrease where the next interval starts.
    value = std::min(value, cdfEnd[j]);
    return std::min(std::max(value, 0.0), 1.0);
}

double FittedDensity::quantile(double p) const {
    if (!(p >= 0.0 && p <= 1.0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (p >= 1.0) {
        return rightBoundary;
    }
    // The first interval whose end reaches p holds the quantile.
    const std::size_t last = cdfEnd.size() - 1;
    const std::size_t j = std::min(
        static_cast<std::size_t>(std::lower_bound(cdfEnd.begin(), cdfEnd.end(), p) - cdfEnd.begin()),
        last);
    const double slope = cdfSlope[j];
    const double offset = slope > 0.0 ? (p - cdfBelow[j]) / slope : 0.0;
    const double value = plotPoints[j] + std::min(std::max(offset, 0.0), plotSteps[j]);
    return std::min(std::max(value, leftBoundary), rightBoundary);
}

}  // namespace ostrel
