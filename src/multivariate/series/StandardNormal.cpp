// The normal quantile by Halley steps on std::erfc from a rational first guess.
#include "multivariate/series/StandardNormal.hpp"

#include <cmath>
#include <limits>

namespace ostrel {

StandardNormal::~StandardNormal() = default;

double StandardNormal::cdf(double z) {
    return 0.5 * std::erfc(-z / std::sqrt(2.0));
}

double StandardNormal::density(double z) {
    return std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::acos(-1.0));
}

double StandardNormal::quantile(double p) {
    if (!(p >= 0.0 && p <= 1.0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (p == 0.0) {
        return -std::numeric_limits<double>::infinity();
    }
    if (p == 1.0) {
        return std::numeric_limits<double>::infinity();
    }
    // Abramowitz and Stegun 26.2.23, within 4.5e-4 of the quantile; the
    // lower half is mirrored so that the guess reads the smaller tail.
    const double tail = p < 0.5 ? p : 1.0 - p;
    const double s = std::sqrt(-2.0 * std::log(tail));
    double z = s - (2.515517 + s * (0.802853 + s * 0.010328)) /
                       (1.0 + s * (1.432788 + s * (0.189269 + s * 0.001308)));
    if (p < 0.5) {
        z = -z;
    }
    // Halley's steps on Phi(z) - p converge cubically: two reach the last
    // bits from the guess, the third confirms them.
    for (int step = 0; step < 3; ++step) {
        const double error = cdf(z) - p;
        const double ratio = error / density(z);
        z -= ratio / (1.0 + 0.5 * z * ratio);
    }
    return z;
}

}  // namespace ostrel
