// A finished fit as callers use it: density, distribution function and
// quantiles in data units, from either method, outliving the sample it came
// from.
#pragma once

#include <vector>

#include "config/FitMethod.hpp"
#include "engine/likelihood/SeriesDistribution.hpp"
#include "engine/likelihood/TailWarp.hpp"
#include "engine/search/MinimizeScore.hpp"
#include "results/FittedDensityState.hpp"

namespace ostrel {

class BinnedSample;
class InputData;
class SmallSampleMixture;
class LikelihoodFit;

// A finished fit in data units: the density exp(sum_k lambda_k T_k(t)) on
// [leftBoundary, rightBoundary], normalised so that its left-point sum over the
// plot grid is one, and that plot grid with its CDF. It copies what it needs, so
// it outlives the prepared sample and the search. It also keeps how the fit went.
//
// A likelihood fit (method refit or fast) is instead normalised by accurate
// quadrature (SeriesDistribution), and its cdf and quantile are that
// quadrature's: the integral of density() and its inverse. Its series may live
// on a warped axis z = warp.forward(x); the boundaries stay in data units.
class FittedDensity {
public:
    FittedDensity(const InputData& data, const MinimizeScore& search);
    // Rebuilds a fit from its stored state; throws std::invalid_argument,
    // naming the field, for a state no fit can have (empty or non-finite
    // series, boundaries out of order, plot intervals that are not positive or
    // do not span the boundaries, a likelihood fit's interval out of order or
    // warp without a positive scale, negative counts).
    explicit FittedDensity(const FittedDensityState& state);
    // The prepared data may be warped values; the plot fields stay empty.
    FittedDensity(const InputData& data, const LikelihoodFit& fit, const TailWarp& warp);
    // A direct fit: its multipliers on [-1, 1] of the binned sample's fitted axis.
    FittedDensity(const BinnedSample& data, std::vector<double> multipliers);
    // A small sample's mixture; multipliers are its heaviest component's.
    FittedDensity(const BinnedSample& data, const SmallSampleMixture& mixture);
    virtual ~FittedDensity();

    // Normalised density at x; 0 outside the boundaries (the boundaries are inside).
    double density(double x) const;
    // log of the same density, computed without the exponential; -inf outside.
    double logDensity(double x) const;
    // Distribution function: the integral of the density held constant on each
    // plot interval, rescaled to end at exactly 1. 0 below the support, 1 at and
    // above its upper end, non-decreasing; NaN at NaN.
    double cdf(double x) const;
    // Inverse of cdf: the smallest x with cdf(x) = p inside the support, for p in
    // [0, 1]; NaN for any other p.
    double quantile(double p) const;
    // The fields the constructor from a state needs to make this fit again.
    FittedDensityState state() const;
    // Ascending points from leftBoundary to rightBoundary between which the
    // density is smooth and well resolved, for quadrature: the plot grid of a
    // search fit, the panels of a likelihood fit's distribution in data units.
    std::vector<double> panelEdges() const;

    double leftBoundary = 0.0;
    double rightBoundary = 0.0;
    std::vector<double> multipliers;  // lambda_0 ... lambda_(lagrange-1)
    std::vector<double> plotPoints;   // left boundary, then left end of each fine interval
    std::vector<double> plotSteps;    // width of the interval starting at plotPoints[j]
    std::vector<double> plotDensity;  // normalised density at plotPoints[j]
    std::vector<double> plotCdf;      // CDF at the right end of interval j
    double total = 0.0;               // left-point sum of the unnormalised density
    // The piecewise linear distribution function: interval j rises from
    // cdfBelow[j] to cdfEnd[j] with slope cdfSlope[j].
    std::vector<double> cdfSlope;
    std::vector<double> cdfEnd;
    std::vector<double> cdfBelow;

    int valuesKept = 0;
    int valuesDropped = 0;            // outside the outlier fence
    SearchOutcome outcome = SearchOutcome::notRun;
    int evaluationCount = 0;
    double finalScore = 0.0;          // global QZ score at the last whole-sample check
    double threshold = 0.0;           // the score the fit had to beat

    FitMethod method = FitMethod::search;
    int newtonSteps = 0;
    bool guardActed = false;          // the likelihood fit kept an earlier iterate
    TailWarp warp;                    // active: the series is a density of warp.forward(x)
    double roundingStep = 0.0;        // a direct fit of rounded values: their step; else 0
    double fitLeft = 0.0;             // the series' interval, on the warped axis if any
    double fitRight = 0.0;
    SeriesDistribution distribution;  // likelihood fits only
    // A small sample's direct fit is the mixture of these series with these
    // weights (summing to 1); both empty for a single series.
    std::vector<std::vector<double>> mixtureComponents;
    std::vector<double> mixtureWeights;

    // Sets distribution from multipliers, for a likelihood fit; a pure function
    // of them, so a fit restored from its fields is the same to the last bit.
    // A direct fit's single series is built without lambda_0 (its own
    // lambda_0 is log 2 - distribution.logMass).
    void buildDistribution();

    // The integral of density() over the support, by quadrature: 1 to rounding
    // for a likelihood fit; for a search fit it shows how far the plot grid's
    // normalisation is off (far for heavily tied data).
    double reportedMass() const;

private:
    // A direct fit: one series, or a mixture when components is not empty.
    FittedDensity(const BinnedSample& data, std::vector<double> multipliers,
                  std::vector<std::vector<double>> components, std::vector<double> weights);
    // Sets lambda_0 by quadrature and builds the distribution (the refit, the
    // fast fit and a small sample's mixture).
    void normalise();
    static std::vector<double> heaviest(const SmallSampleMixture& mixture);
    static std::vector<std::vector<double>> components(const SmallSampleMixture& mixture);
    static std::vector<double> weights(const SmallSampleMixture& mixture);
    // Plot points, densities, normalisation and distribution function, from
    // the boundaries, multipliers and plotSteps.
    void tabulate();
    bool accurate() const;
    // The Chebyshev argument t of a data point inside the support.
    double argument(double x) const;
    // The Chebyshev series h(x) at a data point.
    double series(double x) const;
    // exp(h) per unit of data, before normalisation.
    double unnormalised(double x) const;
};

}  // namespace ostrel
