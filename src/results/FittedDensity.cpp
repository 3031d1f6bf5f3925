#include "results/FittedDensity.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "engine/LikelihoodFit.hpp"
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
      threshold(search.lowerThreshold),
      fitLeft(data.leftBoundary),
      fitRight(data.rightBoundary) {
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

FittedDensity::FittedDensity(const InputData& data, const LikelihoodFit& fit,
                             const TailWarp& tailWarp)
    : leftBoundary(tailWarp.active ? tailWarp.backward(data.leftBoundary) : data.leftBoundary),
      rightBoundary(tailWarp.active ? tailWarp.backward(data.rightBoundary) : data.rightBoundary),
      multipliers(fit.multipliers),
      valuesKept(data.samplePointsUsed),
      valuesDropped(static_cast<int>(data.sortedSample.size()) - data.samplePointsUsed),
      finalScore(fit.score),
      threshold(fit.threshold),
      newtonSteps(fit.newtonSteps),
      guardActed(fit.guardActed),
      warp(tailWarp),
      fitLeft(data.leftBoundary),
      fitRight(data.rightBoundary) {
    // lambda_0 as the quadrature has it: the density of one unit over [0, 1].
    const int terms = static_cast<int>(multipliers.size());
    multipliers[0] -=
        SeriesDistribution(multipliers, SeriesDistribution::panelsFor(terms)).logMass -
        std::log(2.0);
    buildDistribution();
}

void FittedDensity::buildDistribution() {
    const int terms = static_cast<int>(multipliers.size());
    distribution = SeriesDistribution(multipliers, SeriesDistribution::panelsFor(terms));
}

FittedDensity::~FittedDensity() = default;

bool FittedDensity::accurate() const {
    return !distribution.multipliers.empty();
}

double FittedDensity::argument(double x) const {
    const double u = warp.active ? warp.forward(x) : x;
    const double t = ((2.0 * u - fitRight) - fitLeft) / (fitRight - fitLeft);
    return std::min(std::max(t, -1.0), 1.0);
}

double FittedDensity::reportedMass() const {
    if (accurate()) {
        return 1.0;
    }
    // density() is exp(h(t)) / total per half-width; over t that is the
    // series' integral divided by total.
    const SeriesDistribution exact(
        multipliers, SeriesDistribution::panelsFor(static_cast<int>(multipliers.size())));
    return std::exp(exact.logMass) / total;
}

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
    if (accurate()) {
        return std::exp(logDensity(x));
    }
    return unnormalised(x) / total;
}

double FittedDensity::logDensity(double x) const {
    if (x < leftBoundary || x > rightBoundary) {
        return -std::numeric_limits<double>::infinity();
    }
    if (accurate()) {
        const double perUnit = distribution.logDensity(argument(x)) -
                               std::log((fitRight - fitLeft) * 0.5);
        return warp.active ? perUnit + warp.logSlope(x) : perUnit;
    }
    return series(x) - std::log((rightBoundary - leftBoundary) * 0.5) - std::log(total);
}

double FittedDensity::cdf(double x) const {
    if (std::isnan(x)) {
        return x;
    }
    if (x >= rightBoundary) {
        return 1.0;
    }
    if (accurate()) {
        return x <= leftBoundary ? 0.0 : distribution.cdf(argument(x));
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
    if (accurate()) {
        const double t = distribution.quantile(p);
        const double u = fitLeft + (t + 1.0) * 0.5 * (fitRight - fitLeft);
        const double x = warp.active ? warp.backward(u) : u;
        return std::min(std::max(x, leftBoundary), rightBoundary);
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
