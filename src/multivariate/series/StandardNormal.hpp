// The standard normal law's distribution function and its inverse: the
// probit coordinate of the series joint model maps probabilities through them.
#pragma once

namespace ostrel {

class StandardNormal {
public:
    virtual ~StandardNormal();

    // Phi(z) = P(Z <= z); NaN at NaN.
    static double cdf(double z);
    // The z with Phi(z) = p, for p in (0, 1), to a few units of the last
    // place; -inf at 0, +inf at 1, NaN otherwise.
    static double quantile(double p);
    // The density phi(z).
    static double density(double z);
};

}  // namespace ostrel
