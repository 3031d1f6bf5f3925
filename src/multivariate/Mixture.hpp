// The conditional distribution that a JointModel gives one variable: a weighted
// mixture of fits.
#pragma once

#include <memory>
#include <vector>

#include "results/FittedDensity.hpp"

namespace ostrel {

// A weighted mixture of finished fits of one variable: the conditional
// distribution of a later variable given values of the earlier ones. The
// weights are positive and sum to one; the fits are shared with the model that
// made them, so a mixture stays valid after the model is gone. Component i
// describes x - offsets[i]: it was fitted on values less that offset.
class Mixture {
public:
    // Without offsets every component's is 0.
    Mixture(std::vector<double> weights, std::vector<std::shared_ptr<const FittedDensity>> fits,
            std::vector<double> offsets = std::vector<double>());
    virtual ~Mixture();

    double density(double x) const;
    // log of density, summed in log space so that it stays finite where every
    // component's density underflows; -inf outside every support.
    double logDensity(double x) const;
    double cdf(double x) const;
    // The smallest x with cdf(x) >= p, found by bisection on cdf to about
    // 1e-12 in probability; NaN for p outside [0, 1].
    double quantile(double p) const;
    // An exact draw: pick chooses the component by its weight, value is
    // mapped through that component's quantile function. Both are in [0, 1).
    double draw(double pick, double value) const;

    double lowerBound() const;  // smallest left boundary of the components
    double upperBound() const;  // largest right boundary

    std::vector<double> weights;
    std::vector<std::shared_ptr<const FittedDensity>> fits;
    std::vector<double> offsets;

private:
    // Point x as component i reads it, and a position of component i in x's units.
    double inComponent(std::size_t i, double x) const;
    double outOfComponent(std::size_t i, double position) const;
};

}  // namespace ostrel
