/*
 * Scores a series density against a fixed sample: the multipliers become a distribution, its CDF
 * is taken at the sample points, and the QZ table turns those values into one score.
 */
#include "engine/SampleScore.hpp"

#include "engine/SeriesDistribution.hpp"

namespace ostrel {

SampleScore::SampleScore(std::vector<double> ascending)
    : points(std::move(ascending)), cdf(points.size()) {}

SampleScore::~SampleScore() = default;

// Overwrites the cdf member on each call, so threads must not share one object.
double SampleScore::of(const std::vector<double>& multipliers) {
    const int terms = static_cast<int>(multipliers.size());
    const SeriesDistribution distribution(multipliers, SeriesDistribution::panelsFor(terms));
    const int n = static_cast<int>(points.size());
    distribution.cdfAscending(points.data(), n, cdf.data());
    return qz.globalScore(cdf.data(), n);
}

double SampleScore::threshold(double confidence) const {
    return qz.scoreAtProbability(confidence);
}

}  // namespace ostrel
