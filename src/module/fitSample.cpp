// The steps of one fit in order: bounds, sort, warp when the method takes one,
// preparation, then the chosen method; the direct fit prepares without sorting
// and fits a rounded sample by its intervals.
#include "module/fitSample.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "config/Interruption.hpp"
#include "engine/likelihood/IntervalCensoredFit.hpp"
#include "engine/likelihood/LikelihoodFit.hpp"
#include "engine/likelihood/PenalisedFit.hpp"
#include "engine/likelihood/SampleScore.hpp"
#include "engine/likelihood/SmallSampleMixture.hpp"
#include "engine/likelihood/TailWarp.hpp"
#include "engine/search/MinimizeScore.hpp"
#include "engine/search/TermSchedule.hpp"
#include "parallel/WorkerPool.hpp"
#include "preparation/AscendingSort.hpp"
#include "preparation/BinnedSample.hpp"
#include "preparation/InputData.hpp"
#include "preparation/RoundingStep.hpp"

namespace ostrel {

namespace {

// Samples from this size on use every worker for their passes: a pass over
// 2^16 values costs a quarter of a millisecond (several with the heavy-tail
// warp's asinh), starting a thread tens of microseconds.
constexpr std::size_t parallelFrom = std::size_t{1} << 16;

constexpr double directConfidence = 0.5;
// The reference table's own false-alarm level for values that took no part
// in the fit: the true distribution scores below it once in a hundred.
constexpr double heldOutConfidence = 0.01;

// The direct fit bins onto one rule whatever the multiplier ceiling, so that
// raising the ceiling changes no fit that stays below it.
constexpr int directOrder = 4096;

// A rounded sample is fitted by its intervals from this many on.
constexpr std::size_t minimumIntervals = 3;

// Known bounds as the warped axis has them.
InputParameters onAxis(const InputParameters& parameters, const TailWarp& warp) {
    InputParameters result = parameters;
    if (std::isfinite(parameters.lowerBound)) {
        result.lowerBound = warp.forward(parameters.lowerBound);
    }
    if (std::isfinite(parameters.upperBound)) {
        result.upperBound = warp.forward(parameters.upperBound);
    }
    return result;
}

// The tail rule's warp for ascending values, moved onto the known bounds that
// the interval fitted without them would cross.
TailWarp boundedWarp(const std::vector<double>& sorted, const std::vector<double>& weights,
                     const InputParameters& parameters) {
    const TailWarp open =
        weights.empty() ? TailWarp::choose(sorted) : TailWarp::choose(sorted, weights);
    const bool lowerKnown = std::isfinite(parameters.lowerBound);
    const bool upperKnown = std::isfinite(parameters.upperBound);
    if (!open.active || (!lowerKnown && !upperKnown)) {
        return open;
    }
    InputData unbounded(parameters);
    unbounded.parameters.lowerBound = -std::numeric_limits<double>::infinity();
    unbounded.parameters.upperBound = std::numeric_limits<double>::infinity();
    unbounded.sortedSample.resize(sorted.size());
    std::transform(sorted.begin(), sorted.end(), unbounded.sortedSample.begin(),
                   [&open](double x) { return open.forward(x); });
    unbounded.setBoundaries();
    const std::size_t count = sorted.size();
    const double median = count % 2 == 1 ? sorted[count / 2]
                                         : (sorted[count / 2 - 1] + sorted[count / 2]) * 0.5;
    return open.bounded(lowerKnown && open.backward(unbounded.leftBoundary) < parameters.lowerBound,
                        parameters.lowerBound,
                        upperKnown && open.backward(unbounded.rightBoundary) > parameters.upperBound,
                        parameters.upperBound, median, sorted.front(), sorted.back());
}

// A boundary carried back from the warped axis can miss the bound it was
// clipped to by a rounding: a boundary at a bound's image is the bound, and
// the support never passes a known bound. axis holds the bounds' images.
void keepWithinBounds(FittedDensity& fitted, const InputParameters& parameters,
                      const InputParameters& axis, double axisLeft, double axisRight) {
    fitted.leftBoundary = axisLeft <= axis.lowerBound
                              ? parameters.lowerBound
                              : std::max(fitted.leftBoundary, parameters.lowerBound);
    fitted.rightBoundary = axisRight >= axis.upperBound
                               ? parameters.upperBound
                               : std::min(fitted.rightBoundary, parameters.upperBound);
}

// scoredShare: the share of the scoring values that the fit followed: the
// share of the kept values that they are, when they were drawn from them at
// random (1 when every kept value scores, or when the values were placed by
// the fit itself), 0 for a fit with no free term, which follows nothing.
void judge(FittedDensity& fitted, const BinnedSample& data, double scoredShare) {
    // The criterion chose the term count; the QZ test only checks the result,
    // at a level that direct fits of normal samples fail about once in a
    // hundred (measured at n = 100 to 1e4). The search's confidence is a
    // stopping rule, which a good fit fails far more often.
    //
    // That level holds for values the fit was made from: a fit follows its
    // own sample's chance deviations, so it scores that sample higher than
    // the true density would. A large sample is scored on a drawn share s of
    // its values, of which the fit followed only that share's part: the
    // score drifts towards that of the true density, which falls below the
    // level half the time. The threshold moves with it, linearly from the
    // in-sample level at s = 1 to the table's 1 % level as s falls to 0.
    // The flat density of a single term follows none of its sample: it is
    // scored as the true density would be (at the in-sample level, a flat
    // fit of a uniform sample failed a third to a half of the time).
    SampleScore score = data.scoringWeights.empty()
                            ? SampleScore(data.scoringSample)
                            : SampleScore(data.scoringSample, data.scoringWeights);
    fitted.finalScore = score.of(fitted.distribution);
    fitted.threshold = scoredShare * score.threshold(directConfidence) +
                       (1.0 - scoredShare) * score.threshold(heldOutConfidence);
    fitted.outcome = fitted.finalScore > fitted.threshold ? SearchOutcome::passed
                                                          : SearchOutcome::belowThreshold;
}

// The share of the kept values that score a prepared sample: below 1 only
// when a large sample's scoring values were drawn from it.
double drawnShare(const BinnedSample& data) {
    if (data.keptCount == 0 || data.scoringSample.size() >= data.keptCount) {
        return 1.0;
    }
    return static_cast<double>(data.scoringSample.size()) / static_cast<double>(data.keptCount);
}

// The multiplier limit stands for a fit that did not pass while the next term
// count lay beyond the limit.
void markLimit(FittedDensity& fitted, const PenalisedFit::TermFit& best, int maxTerms) {
    if (fitted.outcome != SearchOutcome::passed &&
        best.terms + TermSchedule::increment(best.terms) > maxTerms) {
        fitted.outcome = SearchOutcome::multiplierLimit;
    }
}

// A copy of the sample that the caller keeps beside its fit, made once.
struct SampleCopy {
    const double* from = nullptr;
    double* into = nullptr;
    std::size_t count = 0;
    bool made = false;

    bool pending() const { return into != nullptr && !made; }
    void make() {
        if (pending()) {
            std::copy(from, from + count, into);
            made = true;
        }
    }
};

// The series of a prepared sample's binned counts: the small-sample mixture
// or the penalised walk. Scoring values that the preparation left unsorted
// are sorted first, or, on two workers or more, beside the walk and the
// density's quadrature, which run on one core and read nothing of them; the
// caller's copy of the sample, if it wants one, is then made by whichever
// of the two finishes first.
FittedDensity fitBinned(BinnedSample& data, const InputParameters& parameters,
                        std::int32_t workers, SampleCopy* copy = nullptr) {
    const int maxTerms = parameters.maxLagrange;
    const InputParameters axis = data.warp.active ? onAxis(parameters, data.warp) : parameters;
    // The effective size is the kept count without weights.
    if (data.effectiveSize <= static_cast<double>(SmallSampleMixture::sizeLimit)) {
        data.sortScoring(workers);
        SmallSampleMixture mixture(data.effectiveSize, data.counts,
                                   std::min(SmallSampleMixture::terms, maxTerms));
        mixture.fit();
        FittedDensity fitted(data, mixture);
        keepWithinBounds(fitted, parameters, axis, data.leftBoundary, data.rightBoundary);
        fitted.newtonSteps = mixture.newtonSteps;
        judge(fitted, data, drawnShare(data));
        return fitted;
    }
    PenalisedFit likelihood(data.effectiveSize, data.counts, maxTerms);
    std::optional<FittedDensity> built;
    const auto fitSeries = [&]() {
        likelihood.fit();
        built.emplace(data, likelihood.best.multipliers);
    };
    if (workers > 1 && data.scoringLeft()) {
        // The calling thread keeps running its own check (Ctrl-C) while it
        // waits: a long walk stops as it would on this thread.
        const bool copying = copy != nullptr && copy->pending();
        const WorkerPool pool(2, [] { Interruption::checkNow(); });
        pool.run(copying ? 3 : 2, [&](std::int64_t task) {
            if (task == 0) {
                fitSeries();
            } else if (task == 1) {
                data.sortScoring(1);
            } else {
                copy->make();
            }
        });
    } else {
        data.sortScoring(workers);
        fitSeries();
    }
    FittedDensity fitted = std::move(*built);
    keepWithinBounds(fitted, parameters, axis, data.leftBoundary, data.rightBoundary);
    fitted.newtonSteps = 0;
    for (const PenalisedFit::TermFit& tried : likelihood.walk) {
        fitted.newtonSteps += tried.newtonSteps;
    }
    for (const PenalisedFit::TermFit& tried : likelihood.ladder) {
        fitted.newtonSteps += tried.newtonSteps;
    }
    judge(fitted, data, likelihood.best.terms > 1 ? drawnShare(data) : 0.0);
    markLimit(fitted, likelihood.best, likelihood.maxTerms);
    return fitted;
}

// The values a rounded sample stands for under its fit: each interval's count
// placed at the fit's own quantiles within the interval, (j + 1/2) / m of the
// way through its probability. The fit is checked on these: the spread values
// would fail any smooth density at a coarse step. The quantiles come from the
// fit's distribution function at a few points across each interval (fewer
// the more intervals there are), linearly between them; of a large sample,
// each interval places its share of about scoreLimit values.
std::vector<double> scoredByIntervals(const FittedDensity& fitted, const BinnedSample& data,
                                      const std::vector<double>& lowerEnds,
                                      const std::vector<double>& upperEnds,
                                      const std::vector<std::size_t>& kept) {
    const double total = static_cast<double>(data.keptCount);
    const double limit = static_cast<double>(BinnedSample::scoreLimit);
    const std::size_t groups = kept.size();
    const std::size_t pieces = std::max<std::size_t>(1, std::min<std::size_t>(16, 4096 / groups));
    std::vector<double> x(pieces + 1), cdf(pieces + 1);
    std::vector<double> sample;
    for (std::size_t g = 0; g < groups; ++g) {
        const double m = total <= limit ? static_cast<double>(kept[g])
                                         : std::round(static_cast<double>(kept[g]) * limit / total);
        if (m < 1.0) {
            continue;
        }
        const double width = upperEnds[g] - lowerEnds[g];
        for (std::size_t k = 0; k <= pieces; ++k) {
            x[k] = k == pieces ? upperEnds[g]
                               : lowerEnds[g] + width * (static_cast<double>(k) /
                                                         static_cast<double>(pieces));
            cdf[k] = fitted.cdf(x[k]);
        }
        std::size_t k = 0;
        for (double j = 0.0; j < m; j += 1.0) {
            const double p = cdf[0] + (cdf[pieces] - cdf[0]) * ((j + 0.5) / m);
            while (k + 1 < pieces && cdf[k + 1] < p) {
                ++k;
            }
            const double rise = cdf[k + 1] - cdf[k];
            const double share = rise > 0.0 ? std::min(1.0, std::max(0.0, (p - cdf[k]) / rise)) : 0.5;
            sample.push_back(data.scaled(data.onAxis(x[k] + (x[k + 1] - x[k]) * share)));
        }
    }
    std::sort(sample.begin(), sample.end());
    return sample;
}

// A rounded sample: support and tail warp from its values spread evenly over
// their intervals, then the series that makes the observed intervals most
// likely. Each interval keeps as many values as its spread copies that lie
// within the boundaries.
FittedDensity fitRounded(const RoundingStep& rounding, const InputParameters& parameters,
                         std::int32_t workers) {
    const std::vector<double> spread =
        rounding.spread(parameters.lowerBound, parameters.upperBound);
    BinnedSample data(parameters);
    // The intervals' own scoring values replace the spread values' (which
    // the fit of fewer intervals still sorts and reads).
    data.deferScoring = true;
    data.outerLower = rounding.lowerEnd(0, parameters.lowerBound);
    data.outerUpper = rounding.upperEnd(rounding.values.size() - 1, parameters.upperBound);
    if (!data.prepare(spread.data(), spread.size(), true, directOrder, workers)) {
        throw std::invalid_argument("sample could not be fitted: " + data.failureReason());
    }
    // The intervals within the boundaries, in data units and on [-1, 1].
    const double left = data.warp.active ? data.warp.backward(data.leftBoundary) : data.leftBoundary;
    const double right =
        data.warp.active ? data.warp.backward(data.rightBoundary) : data.rightBoundary;
    std::vector<double> lowerEnds, upperEnds, lower, upper, weights;
    std::vector<std::size_t> keptCounts;
    std::size_t at = 0;
    for (std::size_t g = 0; g < rounding.values.size(); ++g) {
        std::size_t kept = 0;
        for (std::size_t j = 0; j < rounding.multiplicity[g]; ++j, ++at) {
            const double v = data.onAxis(spread[at]);
            kept += v >= data.leftBoundary && !(v > data.rightBoundary);
        }
        const double from = std::max(left, rounding.lowerEnd(g, parameters.lowerBound));
        const double to = std::min(right, rounding.upperEnd(g, parameters.upperBound));
        const double a = data.scaled(data.onAxis(from));
        const double b = data.scaled(data.onAxis(to));
        if (kept > 0 && a < b) {
            lowerEnds.push_back(from);
            upperEnds.push_back(to);
            keptCounts.push_back(kept);
            lower.push_back(a);
            upper.push_back(b);
            weights.push_back(static_cast<double>(kept));
        }
    }
    const auto finish = [&](FittedDensity& fitted, const PenalisedFit::TermFit* best,
                            int maxTerms) {
        // These values are placed at the fit's own quantiles, however many
        // intervals share the limit: scored at the in-sample level.
        data.scoringSample = scoredByIntervals(fitted, data, lowerEnds, upperEnds, keptCounts);
        judge(fitted, data, 1.0);
        if (best != nullptr) {
            markLimit(fitted, *best, maxTerms);
        }
        fitted.roundingStep = rounding.step;
    };
    if (weights.size() < minimumIntervals) {
        // Two intervals fix one probability and nothing of the shape within
        // them: the censored likelihood is as high for a density piled against
        // the far end of an interval as for one spread over it. The spread
        // values, even over each interval, are then the fit's data.
        FittedDensity fitted = fitBinned(data, parameters, workers);
        finish(fitted, nullptr, 0);
        return fitted;
    }
    IntervalCensoredFit censored(std::move(lower), std::move(upper), std::move(weights),
                                 directOrder, parameters.maxLagrange);
    censored.fit();
    FittedDensity fitted(data, censored.best.multipliers);
    keepWithinBounds(fitted, parameters,
                     data.warp.active ? onAxis(parameters, data.warp) : parameters,
                     data.leftBoundary, data.rightBoundary);
    fitted.newtonSteps = censored.newtonSteps;
    finish(fitted, &censored.best, censored.maxTerms);
    return fitted;
}

FittedDensity fitDirectly(const double* values, std::size_t count,
                          const InputParameters& parameters, const double* weights = nullptr,
                          SampleCopy* copy = nullptr) {
    const std::int32_t workers = count >= parallelFrom && !WorkerPool::onWorkerThread()
                                     ? WorkerPool::hardwareWorkers()
                                     : 1;
    // A weighted sample's ties are rows of their own weights, not a step of
    // the instrument: it is binned as it is.
    if (weights == nullptr && count >= InputData::minimumSampleSize) {
        const RoundingStep rounding = RoundingStep::detect(values, count, workers);
        if (rounding.detected()) {
            return fitRounded(rounding, parameters, workers);
        }
    }
    BinnedSample data(parameters);
    data.deferScoring = true;
    if (!data.prepare(values, count, true, directOrder, workers, weights)) {
        throw std::invalid_argument("sample could not be fitted: " + data.failureReason());
    }
    return fitBinned(data, parameters, workers, copy);
}

}  // namespace

FittedDensity fitSample(const double* values, std::size_t count,
                        const InputParameters& parameters, FitMethod method, double* copyInto) {
    SampleCopy copy{values, copyInto, count};
    if (method == FitMethod::direct) {
        checkWithinBounds(values, static_cast<std::int64_t>(count), parameters);
        FittedDensity fitted = fitDirectly(values, count, parameters, nullptr, &copy);
        copy.make();
        return fitted;
    }
    FittedDensity fitted =
        fitSample(std::vector<double>(values, values + count), parameters, method);
    copy.make();
    return fitted;
}

FittedDensity fitSample(std::vector<double> values, const InputParameters& parameters,
                        FitMethod method) {
    checkWithinBounds(values.data(), static_cast<std::int64_t>(values.size()), parameters);
    if (method == FitMethod::direct) {
        return fitDirectly(values.data(), values.size(), parameters);
    }
    AscendingSort::sort(values);
    return fitSortedSample(std::move(values), std::vector<double>(), parameters, method);
}

FittedDensity fitSampleCentred(std::vector<double> values, const InputParameters& parameters,
                               FitMethod method, double& offset) {
    offset = 0.0;
    // A sample that fits as it is takes the path of any other, bit for bit;
    // only a refused one is looked at again.
    std::vector<double> kept = values;
    try {
        return fitSample(std::move(values), parameters, method);
    } catch (const std::invalid_argument&) {
        const bool bounded =
            std::isfinite(parameters.lowerBound) || std::isfinite(parameters.upperBound);
        const double shift =
            bounded ? 0.0
                    : InputData::centringOffset(
                          AscendingSort::sortedCopy(kept.data(), kept.size()), parameters);
        if (shift == 0.0) {
            throw;
        }
        for (double& value : kept) {
            value -= shift;
        }
        FittedDensity fitted = fitSample(std::move(kept), parameters, method);
        offset = shift;
        return fitted;
    }
}

FittedDensity fitSortedSample(std::vector<double> values, const std::vector<double>& weights,
                              const InputParameters& parameters, FitMethod method) {
    // The likelihood fits take heavy tails on a warped axis; the search never
    // does. Known bounds clip the boundaries on that axis, at their images.
    TailWarp warp;
    InputParameters axisParameters = parameters;
    if (method != FitMethod::search) {
        warp = boundedWarp(values, weights, parameters);
        if (warp.active) {
            for (double& value : values) {
                value = warp.forward(value);
            }
            axisParameters = onAxis(parameters, warp);
        }
    }
    InputData data(axisParameters);
    data.sortedSample = std::move(values);
    // The search reads the kept values on [0, 1], the likelihood fits those on
    // [-1, 1]: a large sample keeps only the form its method reads.
    data.keepUnitSample = method != FitMethod::fast;
    data.keepScaledSample = method != FitMethod::search;
    if (!data.prepare()) {
        throw std::invalid_argument("sample could not be fitted: " + data.failureReason());
    }
    // The kept values are one run of the sorted ones; their weights are
    // scaled to sum to their effective size.
    std::vector<double> keptWeights;
    if (!weights.empty()) {
        const std::size_t kept = data.scaledSample.size();
        keptWeights.assign(weights.begin() + static_cast<std::ptrdiff_t>(data.firstKept),
                           weights.begin() + static_cast<std::ptrdiff_t>(data.firstKept + kept));
        double sum = 0.0;
        double squares = 0.0;
        for (const double w : keptWeights) {
            sum += w;
            squares += w * w;
        }
        if (!(sum > 0.0)) {
            throw std::invalid_argument(
                "sample could not be fitted: the values within its boundaries carry no weight");
        }
        const double scale = sum / squares;
        for (double& w : keptWeights) {
            w *= scale;
        }
    }
    if (method == FitMethod::fast) {
        LikelihoodFit likelihood;
        likelihood.weights = std::move(keptWeights);
        likelihood.fast(data, parameters);
        FittedDensity fitted(data, likelihood, warp);
        keepWithinBounds(fitted, parameters, axisParameters, fitted.fitLeft, fitted.fitRight);
        fitted.method = method;
        if (likelihood.score > likelihood.threshold) {
            fitted.outcome = SearchOutcome::passed;
        } else {
            fitted.outcome = likelihood.stagnated ? SearchOutcome::stagnated
                                                  : SearchOutcome::multiplierLimit;
        }
        return fitted;
    }
    MinimizeScore search;
    search.minimize(parameters, data);
    if (method == FitMethod::search) {
        return FittedDensity(data, search);
    }
    // The refit reads the kept values on [-1, 1] only.
    data.unitSample = std::vector<double>();
    LikelihoodFit likelihood;
    likelihood.weights = std::move(keptWeights);
    likelihood.refit(data, search);
    FittedDensity fitted(data, likelihood, warp);
    keepWithinBounds(fitted, parameters, axisParameters, fitted.fitLeft, fitted.fitRight);
    fitted.method = method;
    fitted.evaluationCount = search.evaluationCount;
    // The search's reason stands unless the refit's own score decides otherwise.
    if (likelihood.score > likelihood.threshold) {
        fitted.outcome = SearchOutcome::passed;
    } else if (search.outcome == SearchOutcome::passed) {
        fitted.outcome = SearchOutcome::partitionWasSample;
    } else {
        fitted.outcome = search.outcome;
    }
    return fitted;
}

FittedDensity fitWeightedSample(const double* values, const double* weights, std::size_t count,
                                const InputParameters& parameters, FitMethod method) {
    checkWithinBounds(values, static_cast<std::int64_t>(count), parameters);
    double largest = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double w = weights[i];
        if (!(w >= 0.0) || !std::isfinite(w)) {
            std::ostringstream text;
            text.precision(17);
            text << "weight " << w << " at index " << i
                 << " is not a finite non-negative number";
            throw std::invalid_argument(text.str());
        }
        largest = std::max(largest, w);
    }
    if (!(largest > 0.0)) {
        throw std::invalid_argument("the weights are all zero");
    }
    if (method == FitMethod::search) {
        throw std::invalid_argument(
            "the search reads no weights: it reproduces the unweighted estimate");
    }
    // A value of weight 0 is left out altogether; the others carry their
    // weight relative to the largest, rounded to a multiple of 2^-32: scaling
    // every weight by one constant moves a quotient by at most its last bit,
    // which the rounding absorbs (exactly so for a power of two).
    constexpr double unit = 4294967296.0;
    std::vector<double> kept;
    std::vector<double> relative;
    kept.reserve(count);
    relative.reserve(count);
    bool equal = true;
    for (std::size_t i = 0; i < count; ++i) {
        if (weights[i] > 0.0) {
            const double r = std::floor(weights[i] / largest * unit + 0.5) / unit;
            equal = equal && r == 1.0;
            kept.push_back(values[i]);
            relative.push_back(r);
        }
    }
    // Equal weights are no weights: the fit is the unweighted one, bit for bit.
    if (equal) {
        return fitSample(std::move(kept), parameters, method);
    }
    if (method == FitMethod::direct) {
        return fitDirectly(kept.data(), kept.size(), parameters, relative.data());
    }
    // Ascending values, ties by weight: the order of the input changes nothing.
    std::vector<std::pair<double, double>> pairs(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        pairs[i] = {kept[i], relative[i]};
    }
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        kept[i] = pairs[i].first;
        relative[i] = pairs[i].second;
    }
    return fitSortedSample(std::move(kept), relative, parameters, method);
}

void checkWithinBounds(const double* values, std::int64_t count,
                       const InputParameters& parameters) {
    // No value lies below -infinity or above +infinity (a NaN compares
    // false either way): open bounds need no pass over the values.
    const double infinity = std::numeric_limits<double>::infinity();
    if (parameters.lowerBound == -infinity && parameters.upperBound == infinity) {
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        const double value = values[i];
        const bool below = value < parameters.lowerBound;
        if (below || value > parameters.upperBound) {
            std::ostringstream text;
            text.precision(17);
            text << "value " << value << " at index " << i << " lies "
                 << (below ? "below the lower bound " : "above the upper bound ")
                 << (below ? parameters.lowerBound : parameters.upperBound);
            throw std::invalid_argument(text.str());
        }
    }
}

}  // namespace ostrel
