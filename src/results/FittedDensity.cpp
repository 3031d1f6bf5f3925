// Builds a FittedDensity from a search, a likelihood fit or its stored state,
// and evaluates it in data units.
#include "results/FittedDensity.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/likelihood/LikelihoodFit.hpp"
#include "engine/likelihood/SmallSampleMixture.hpp"
#include "preparation/BinnedSample.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {

// Takes a search's series and tabulates it on the plot grid. distribution is never built here, so
// accurate() stays false and density, cdf and quantile answer from the tables and total instead of
// from quadrature. A search fit has no warp, which is why fitLeft and fitRight simply repeat the
// data boundaries.
FittedDensity::FittedDensity(const InputData& data, const MinimizeScore& search)
    : leftBoundary(data.leftBoundary),
      rightBoundary(data.rightBoundary),
      multipliers(search.lagrangeMultipliers()),
      valuesKept(data.samplePointsUsed),
      valuesDropped(static_cast<int>(data.valueCount) - data.samplePointsUsed),
      outcome(search.outcome),
      evaluationCount(search.evaluationCount),
      finalScore(search.lastGlobalScore),
      threshold(search.lowerThreshold),
      fitLeft(data.leftBoundary),
      fitRight(data.rightBoundary) {
    // The plot grid follows the fine integration grid, midpoints included; its
    // last point (the right boundary) starts no interval.
    const double width = rightBoundary - leftBoundary;
    // n integration points with a midpoint between neighbours make 2n - 1 points and so 2n - 2
    // intervals: n = 5 gives 9 points and 8 steps. n has to be at least 2, since tabulate() reads
    // the last table entry.
    const std::size_t count = static_cast<std::size_t>(2 * data.integrationPointsAdjusted - 2);
    plotSteps.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
        // fineSpacing is in fractions of the support; multiplying by the width turns it into data
        // units.
        plotSteps[j] = width * data.fineSpacing[j];
    }
    tabulate();
}

namespace {

// Throws from inside the constructor, so a rejected state never leaves a usable object behind,
// even though its fields were already copied.
void require(bool condition, const std::string& what) {
    if (!condition) {
        throw std::invalid_argument("fitted density state: " + what);
    }
}

// True for an empty list, so a caller that needs entries has to test for emptiness itself. NaN and
// both infinities make it false.
bool allFinite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

// Copies the fields first and checks them afterwards, then rebuilds what state() leaves out: the
// distribution of a likelihood fit, or the plot tables of a search fit. method decides which of
// the two paths runs. A search state's warp and mixture fields are not read.
FittedDensity::FittedDensity(const FittedDensityState& state)
    : leftBoundary(state.leftBoundary),
      rightBoundary(state.rightBoundary),
      multipliers(state.multipliers),
      plotSteps(state.plotSteps),
      valuesKept(state.valuesKept),
      valuesDropped(state.valuesDropped),
      outcome(state.outcome),
      evaluationCount(state.evaluationCount),
      finalScore(state.finalScore),
      threshold(state.threshold),
      method(state.method),
      newtonSteps(state.newtonSteps),
      guardActed(state.guardActed),
      roundingStep(state.roundingStep),
      fitLeft(state.fitLeft),
      fitRight(state.fitRight) {
    require(std::isfinite(roundingStep) && roundingStep >= 0.0,
            "roundingStep must be finite and not negative");
    // The strict order also rules out a zero width, by which series() and unnormalised() divide.
    require(std::isfinite(leftBoundary) && std::isfinite(rightBoundary) &&
                leftBoundary < rightBoundary,
            "leftBoundary and rightBoundary must be finite and ascending");
    require(!multipliers.empty() && allFinite(multipliers),
            "multipliers must be a non-empty list of finite numbers");
    require(valuesKept > 0 && valuesDropped >= 0 && evaluationCount >= 0 && newtonSteps >= 0,
            "valuesKept must be positive, valuesDropped, evaluationCount and newtonSteps not "
            "negative");
    if (method != FitMethod::search) {
        // A likelihood fit is its series on [fitLeft, fitRight], possibly on
        // the warped axis; the distribution is a pure function of it.
        require(plotSteps.empty(), "plotSteps must be empty for a likelihood fit");
        // argument() divides by fitRight - fitLeft, so an empty interval cannot be accepted.
        require(std::isfinite(fitLeft) && std::isfinite(fitRight) && fitLeft < fitRight,
                "fitLeft and fitRight must be finite and ascending");
        // The tail share needs no finiteness test of its own: NaN fails both comparisons and an
        // infinity fails one of them. These checks apply even when the state is not warped.
        require(std::isfinite(state.warpCentre) && std::isfinite(state.warpScale) &&
                    state.warpScale > 0.0 && state.warpTailShare >= 0.0 &&
                    state.warpTailShare <= 1.0,
                "warp centre and scale must be finite, the scale positive, the tail share in "
                "[0, 1]");
        warp.active = state.warped;
        warp.centre = state.warpCentre;
        warp.scale = state.warpScale;
        warp.tailShare = state.warpTailShare;
        const std::size_t terms = multipliers.size();
        // The components are stored end to end in one flat list, so its length must be weights
        // times terms: 3 weights with 5 multipliers need 15 numbers. Without weights the list must
        // be empty too, which is the single-series case.
        require(allFinite(state.mixtureWeights) && allFinite(state.mixtureComponents) &&
                    std::all_of(state.mixtureWeights.begin(), state.mixtureWeights.end(),
                                [](double w) { return w > 0.0; }) &&
                    state.mixtureComponents.size() == state.mixtureWeights.size() * terms,
                "mixtureWeights must be positive and mixtureComponents hold as many "
                "multipliers for each weight as multipliers does");
        mixtureWeights = state.mixtureWeights;
        for (std::size_t m = 0; m < mixtureWeights.size(); ++m) {
            // Component m fills the entries from m * terms up to, but not including, (m + 1) *
            // terms; with 5 terms, component 1 is entries 5 to 9. The size check above keeps this
            // slice within the list.
            const auto from = state.mixtureComponents.begin() + static_cast<std::ptrdiff_t>(m * terms);
            mixtureComponents.emplace_back(from, from + static_cast<std::ptrdiff_t>(terms));
        }
        // Has to follow the assignment of the mixture fields, which it reads along with method and
        // multipliers. normalise() is not used here because it would shift the stored lambda_0
        // again and could change its last bits.
        buildDistribution();
        require(std::isfinite(distribution.logMass),
                "the series must give a finite, positive normalisation");
        // Leaves before tabulate(), so the plot fields stay empty and total stays 0 for a
        // likelihood fit.
        return;
    }
    require(!plotSteps.empty() && std::all_of(plotSteps.begin(), plotSteps.end(),
                                              [](double v) { return v > 0.0 && std::isfinite(v); }),
            "plotSteps must be a non-empty list of positive finite numbers");
    // The intervals tile the support; a sum far from its width means steps
    // that belong to another fit, or a damaged list. The tolerance allows for
    // the 1e-9 that stands in for each zero spacing of a grid with ties.
    double span = 0.0;
    for (const double step : plotSteps) {
        span += step;
    }
    const double width = rightBoundary - leftBoundary;
    // With a width of 10, sums from 9.99 to 10.01 pass.
    require(std::fabs(span - width) <= 1e-3 * width,
            "plotSteps must add up to rightBoundary - leftBoundary");
    tabulate();
    // Can only be tested after tabulate(), which computes total. If the series underflows to 0 or
    // overflows everywhere, the tables hold unusable quotients, and the throw keeps them from
    // being used.
    require(std::isfinite(total) && total > 0.0,
            "the series must give a finite, positive normalisation");
}

// Stores only what cannot be recomputed. Plot points, densities, the distribution function, total
// and distribution are left out because the state constructor derives them again. A new field that
// cannot be derived must be added both here and there.
FittedDensityState FittedDensity::state() const {
    FittedDensityState state;
    state.leftBoundary = leftBoundary;
    state.rightBoundary = rightBoundary;
    state.multipliers = multipliers;
    state.plotSteps = plotSteps;
    state.valuesKept = valuesKept;
    state.valuesDropped = valuesDropped;
    state.outcome = outcome;
    state.evaluationCount = evaluationCount;
    state.finalScore = finalScore;
    state.threshold = threshold;
    state.method = method;
    state.newtonSteps = newtonSteps;
    state.guardActed = guardActed;
    state.warped = warp.active;
    state.warpCentre = warp.centre;
    state.warpScale = warp.scale;
    state.warpTailShare = warp.tailShare;
    state.fitLeft = fitLeft;
    state.fitRight = fitRight;
    state.roundingStep = roundingStep;
    state.mixtureWeights = mixtureWeights;
    // Joins the components in the order of their weights. The state constructor cuts the list into
    // pieces of multipliers.size(), so the components must all have that length.
    for (const std::vector<double>& component : mixtureComponents) {
        state.mixtureComponents.insert(state.mixtureComponents.end(), component.begin(),
                                       component.end());
    }
    return state;
}

std::vector<double> FittedDensity::panelEdges() const {
    std::vector<double> edges;
    if (!accurate()) {
        edges.reserve(plotPoints.size() + 1);
        edges.assign(plotPoints.begin(), plotPoints.end());
        // plotPoints holds left ends only, so the end of the last interval is added. It is the
        // boundary itself, not the running sum of steps, which may miss it by rounding.
        edges.push_back(rightBoundary);
        return edges;
    }
    edges.reserve(distribution.panelEnds.size());
    for (const double t : distribution.panelEnds) {
        // Maps t in [-1, 1] onto the fitted interval: with fitLeft = 2 and fitRight = 6, t = 0
        // gives 2 + 1 * 0.5 * 4 = 4. A warped fit then needs the step back to data units.
        const double u = fitLeft + (t + 1.0) * 0.5 * (fitRight - fitLeft);
        const double x = warp.active ? warp.backward(u) : u;
        edges.push_back(std::min(std::max(x, leftBoundary), rightBoundary));
    }
    // Clamping only stops an edge from lying outside the support; a trip through the warp could
    // still end slightly inside it. Setting both ends makes the edges cover the support exactly.
    edges.front() = leftBoundary;
    edges.back() = rightBoundary;
    return edges;
}

// Normalises by the left-point sum in two passes, because total is known only after the first. Two
// steps of 0.5 with unnormalised densities 1 and 3 give total = 2, densities 0.5 and 1.5, and
// plotCdf 0.25 and 1. plotSteps must not be empty, and the boundaries and multipliers must already
// be set.
void FittedDensity::tabulate() {
    const std::size_t count = plotSteps.size();
    plotPoints.resize(count);
    plotDensity.resize(count);
    plotCdf.resize(count);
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
        // Taken from the previous interval's end, not computed anew, so neighbouring pieces meet
        // without a jump.
        cdfBelow[j] = j == 0 ? 0.0 : cdfEnd[j - 1];
    }
}

// The sample's boundaries lie on the fitted axis: they are kept as fitLeft and fitRight and mapped
// back for the data boundaries. Those are initialised before the member warp, so they must read
// the parameter. method keeps its default here and has to be set before state() is taken, since
// the state constructor chooses its path by it.
FittedDensity::FittedDensity(const InputData& data, const LikelihoodFit& fit,
                             const TailWarp& tailWarp)
    : leftBoundary(tailWarp.active ? tailWarp.backward(data.leftBoundary) : data.leftBoundary),
      rightBoundary(tailWarp.active ? tailWarp.backward(data.rightBoundary) : data.rightBoundary),
      multipliers(fit.multipliers),
      valuesKept(data.samplePointsUsed),
      valuesDropped(static_cast<int>(data.valueCount) - data.samplePointsUsed),
      finalScore(fit.score),
      threshold(fit.threshold),
      newtonSteps(fit.newtonSteps),
      guardActed(fit.guardActed),
      warp(tailWarp),
      fitLeft(data.leftBoundary),
      fitRight(data.rightBoundary) {
    normalise();
}

FittedDensity::FittedDensity(const BinnedSample& data, std::vector<double> fittedMultipliers)
    : FittedDensity(data, std::move(fittedMultipliers), {}, {}) {}

FittedDensity::FittedDensity(const BinnedSample& data, const SmallSampleMixture& mixture)
    : FittedDensity(data, heaviest(mixture), components(mixture), weights(mixture)) {}

// Both public direct constructors end here; empty weights mean a single series. The weights and
// components must correspond by index, and multipliers must be as long as a component, because its
// length is used to split the stored list.
FittedDensity::FittedDensity(const BinnedSample& data, std::vector<double> fittedMultipliers,
                             std::vector<std::vector<double>> components,
                             std::vector<double> weights)
    : leftBoundary(data.warp.active ? data.warp.backward(data.leftBoundary) : data.leftBoundary),
      rightBoundary(data.warp.active ? data.warp.backward(data.rightBoundary)
                                     : data.rightBoundary),
      multipliers(std::move(fittedMultipliers)),
      valuesKept(static_cast<int>(data.keptCount)),
      valuesDropped(static_cast<int>(data.valueCount - data.keptCount)),
      method(FitMethod::direct),
      warp(data.warp),
      fitLeft(data.leftBoundary),
      fitRight(data.rightBoundary),
      mixtureComponents(std::move(components)),
      mixtureWeights(std::move(weights)) {
    if (!mixtureWeights.empty()) {
        normalise();
        return;
    }
    // One series: the distribution is built once, from its shape alone, and
    // lambda_0 follows from its mass.
    buildDistribution();
    // The distribution was built with lambda_0 = 0, so this sets the value instead of correcting
    // it. A flat series has mass 2 over [-1, 1], hence logMass = log 2 and lambda_0 = 0.
    multipliers[0] = std::log(2.0) - distribution.logMass;
}

void FittedDensity::normalise() {
    // lambda_0 as the quadrature has it: the density of one unit over [0, 1].
    const int terms = static_cast<int>(multipliers.size());
    // Subtracts the excess over log 2, the log length of [-1, 1]: a mass of 6 lowers lambda_0 by
    // log 3 and leaves a mass of 2. The temporary distribution belongs to the old lambda_0, so the
    // real one is built afterwards. For a mixture this adjusts only the heaviest series kept in
    // multipliers, not the components.
    multipliers[0] -=
        SeriesDistribution(multipliers, SeriesDistribution::panelsFor(terms)).logMass -
        std::log(2.0);
    buildDistribution();
}

// Needs at least one component, as the result of the search is dereferenced. Among equal weights
// the first wins.
std::vector<double> FittedDensity::heaviest(const SmallSampleMixture& mixture) {
    const auto most = std::max_element(
        mixture.components.begin(), mixture.components.end(),
        [](const auto& a, const auto& b) { return a.weight < b.weight; });
    return most->multipliers;
}

std::vector<std::vector<double>> FittedDensity::components(const SmallSampleMixture& mixture) {
    std::vector<std::vector<double>> parts;
    for (const SmallSampleMixture::Component& component : mixture.components) {
        parts.push_back(component.multipliers);
    }
    return parts;
}

std::vector<double> FittedDensity::weights(const SmallSampleMixture& mixture) {
    std::vector<double> result;
    for (const SmallSampleMixture::Component& component : mixture.components) {
        result.push_back(component.weight);
    }
    return result;
}

void FittedDensity::buildDistribution() {
    const int terms = static_cast<int>(multipliers.size());
    // Tested before method because a mixture is marked direct as well; the other order would build
    // it from its heaviest component alone.
    if (!mixtureWeights.empty()) {
        distribution = SeriesDistribution::mixture(mixtureComponents, mixtureWeights,
                                                   SeriesDistribution::panelsFor(terms));
        return;
    }
    if (method == FitMethod::direct) {
        // A direct fit's distribution takes the series without lambda_0,
        // which only scales it: so it is the same whatever lambda_0 holds, on
        // the fit and on its copy restored from lambda_0 = log 2 - logMass.
        std::vector<double> shape(multipliers);
        shape[0] = 0.0;
        distribution = SeriesDistribution(std::move(shape), SeriesDistribution::panelsFor(terms));
        return;
    }
    distribution = SeriesDistribution(multipliers, SeriesDistribution::panelsFor(terms));
}

FittedDensity::~FittedDensity() = default;

// Asks whether a distribution was built, not what method says, so it is already right while method
// still has its default after a likelihood fit.
bool FittedDensity::accurate() const {
    return !distribution.multipliers.empty();
}

// With fitLeft = 2, fitRight = 6 and u = 5, t = ((10 - 6) - 2) / 4 = 0.5. The clamp catches
// rounding, including that of the warp, which could push a boundary point just outside [-1, 1].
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
    // Above 1 the plot grid's sum underestimates the integral, below 1 it overestimates it.
    return std::exp(exact.logMass) / total;
}

// Uses the data boundaries and no warp, so it fits the series of a search fit; likelihood fits go
// through argument().
double FittedDensity::series(double x) const {
    const double t = ((2.0 * x - rightBoundary) - leftBoundary) / (rightBoundary - leftBoundary);
    return SeriesDistribution::seriesAt(multipliers, t);
}

double FittedDensity::unnormalised(double x) const {
    // t covers 2 units while x covers the width, so a density over t is divided by half the width
    // to be one over x.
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
        // The distribution gives a density over t; subtracting the log of the half-width makes it
        // one per unit of the fitted axis. On a warped axis the log slope of the warp is still
        // needed to reach data units.
        const double perUnit = distribution.logDensity(argument(x)) -
                               std::log((fitRight - fitLeft) * 0.5);
        return warp.active ? perUnit + warp.logSlope(x) : perUnit;
    }
    // Stays finite where the exponential would not: at h = -800, exp(h) underflows to 0, but its
    // log is simply -800.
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
    if (accurate()) {
        return x <= leftBoundary ? 0.0 : distribution.cdf(argument(x));
    }
    // The last interval starting at or below x holds it.
    const auto after = std::upper_bound(plotPoints.begin(), plotPoints.end(), x);
    if (after == plotPoints.begin()) {
        return 0.0;
    }
    const std::size_t j = static_cast<std::size_t>(after - plotPoints.begin()) - 1;
    // With points 0 and 0.5, slopes 0.5 and 1.5 and cdfBelow 0 and 0.25, x = 0.7 falls in j = 1
    // and gives 0.25 + 1.5 * 0.2 = 0.55.
    double value = cdfBelow[j] + cdfSlope[j] * (x - plotPoints[j]);
    // Capped at the interval's end so that rounding cannot make the function
    // decrease where the next interval starts.
    value = std::min(value, cdfEnd[j]);
    return std::min(std::max(value, 0.0), 1.0);
}

double FittedDensity::quantile(double p) const {
    // Written as a negation so that NaN, which fails both comparisons, is caught as well.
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
    // lower_bound takes the earliest end that is at least p, so a p lying exactly on an end
    // belongs to the interval finishing there, which gives the smallest x. The cap keeps the index
    // inside the tables.
    const std::size_t j = std::min(
        static_cast<std::size_t>(std::lower_bound(cdfEnd.begin(), cdfEnd.end(), p) - cdfEnd.begin()),
        last);
    const double slope = cdfSlope[j];
    // Inverts the line used in cdf(): p = 0.55 in an interval with cdfBelow 0.25 and slope 1.5
    // gives an offset of 0.2. A flat interval, where the density underflowed to 0, yields its left
    // end and avoids a division by zero.
    const double offset = slope > 0.0 ? (p - cdfBelow[j]) / slope : 0.0;
    // Limiting the offset to the interval's own step keeps rounding in the division from carrying
    // the result into the next interval.
    const double value = plotPoints[j] + std::min(std::max(offset, 0.0), plotSteps[j]);
    return std::min(std::max(value, leftBoundary), rightBoundary);
}

}  // namespace ostrel
