// Density, distribution function, quantiles and draws of a mixture.
#include "multivariate/Mixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace ostrel {

namespace {

// Stop bisecting once the CDF is this close to the target probability.
constexpr double probabilityTolerance = 1e-12;
// Enough halvings to reach the spacing of doubles on any finite interval.
constexpr int maximumHalvings = 2100;

}  // namespace

Mixture::Mixture(std::vector<double> componentWeights,
                 std::vector<std::shared_ptr<const FittedDensity>> componentFits,
                 std::vector<double> componentOffsets)
    : weights(std::move(componentWeights)),
      fits(std::move(componentFits)),
      offsets(std::move(componentOffsets)) {
    // Both shift helpers index offsets by component, so an omitted list is filled with one zero
    // per fit.
    if (offsets.empty()) {
        offsets.assign(fits.size(), 0.0);
    }
}

// A zero offset is neither subtracted nor added, so that an uncentred
// component sees every point exactly as given (and -0.0 stays -0.0).
double Mixture::inComponent(std::size_t i, double x) const {
    return offsets[i] == 0.0 ? x : x - offsets[i];
}

double Mixture::outOfComponent(std::size_t i, double position) const {
    return offsets[i] == 0.0 ? position : position + offsets[i];
}

Mixture::~Mixture() = default;

double Mixture::density(double x) const {
    double sum = 0.0;
    for (std::size_t i = 0; i < fits.size(); ++i) {
        // The shift has slope one, so a component's density needs no rescaling when read in x's
        // units.
        sum += weights[i] * fits[i]->density(inComponent(i, x));
    }
    return sum;
}

double Mixture::logDensity(double x) const {
    // Were the terms NaN, std::max would keep the initial -inf and the point would pass for one
    // outside every support.
    if (std::isnan(x)) {
        return x;
    }
    std::vector<double> terms(fits.size());
    double largest = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < fits.size(); ++i) {
        terms[i] = std::log(weights[i]) + fits[i]->logDensity(inComponent(i, x));
        largest = std::max(largest, terms[i]);
    }
    // Subtracting an infinite largest term from itself would give NaN below.
    if (largest == -std::numeric_limits<double>::infinity()) {
        return largest;
    }
    double sum = 0.0;
    for (const double term : terms) {
        // With terms -1000 and -1001 a direct exp gives 0 for both; relative to the largest they
        // give 1 + 0.368, and the result is -1000 + 0.313.
        sum += std::exp(term - largest);
    }
    return largest + std::log(sum);
}

double Mixture::cdf(double x) const {
    if (std::isnan(x)) {
        return x;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < fits.size(); ++i) {
        sum += weights[i] * fits[i]->cdf(inComponent(i, x));
    }
    // Rounding in the weights and the sum can carry the total slightly past 1.
    return std::min(std::max(sum, 0.0), 1.0);
}

double Mixture::quantile(double p) const {
    // Written as a negated range test so that a NaN p is caught too.
    if (!(p >= 0.0 && p <= 1.0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // A single component needs no bisection: its own quantile, shifted back, is the answer.
    if (fits.size() == 1) {
        return outOfComponent(0, fits[0]->quantile(p));
    }
    double low = lowerBound();
    double high = upperBound();
    // The loop's invariant needs cdf(low) below p, which p = 0 cannot meet.
    if (p <= 0.0) {
        return low;
    }
    // cdf(low) < p <= cdf(high) holds throughout.
    for (int i = 0; i < maximumHalvings; ++i) {
        const double middle = low + (high - low) * 0.5;
        // No double lies strictly between the ends any more, so further halving cannot narrow the
        // interval.
        if (!(middle > low && middle < high)) {
            break;
        }
        const double value = cdf(middle);
        // Only a point whose CDF reaches p becomes high, which is why high and not the midpoint is
        // returned.
        if (value >= p) {
            high = middle;
            if (value - p <= probabilityTolerance) {
                break;
            }
        } else {
            low = middle;
        }
    }
    return high;
}

double Mixture::draw(double pick, double value) const {
    double total = 0.0;
    for (const double weight : weights) {
        total += weight;
    }
    // Scaling by the summed weights keeps the choice proportional even if they miss one by
    // rounding. Weights 0.2, 0.3, 0.5 with pick 0.4 pass over 0.2 and stop at 0.5, component 1.
    const double target = pick * total;
    double running = 0.0;
    // The last component stands if rounding leaves target no smaller than the full running sum.
    std::size_t chosen = fits.size() - 1;
    for (std::size_t i = 0; i < fits.size(); ++i) {
        running += weights[i];
        if (target < running) {
            chosen = i;
            break;
        }
    }
    return outOfComponent(chosen, fits[chosen]->quantile(value));
}

double Mixture::lowerBound() const {
    double bound = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < fits.size(); ++i) {
        // Each boundary is moved to x's units first, since components may have different offsets.
        bound = std::min(bound, outOfComponent(i, fits[i]->leftBoundary));
    }
    return bound;
}

double Mixture::upperBound() const {
    double bound = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < fits.size(); ++i) {
        bound = std::max(bound, outOfComponent(i, fits[i]->rightBoundary));
    }
    return bound;
}

}  // namespace ostrel
