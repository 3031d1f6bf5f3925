// The steps of one fit in order: bounds, sort, warp when the method takes one,
// preparation, then the chosen method; the direct fit prepares without sorting.
#include "module/fitSample.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <utility>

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

namespace ostrel {

namespace {

// Samples from this size on use every worker for their passes: a pass over
// 2^18 values costs about a millisecond, starting a thread microseconds.
constexpr std::size_t parallelFrom = std::size_t{1} << 18;

constexpr double directConfidence = 0.5;

// The direct fit bins onto one rule whatever the multiplier ceiling, so that
// raising the ceiling changes no fit that stays below it.
constexpr int directOrder = 4096;

void judge(FittedDensity& fitted, const BinnedSample& data) {
    // The criterion chose the term count; the QZ test only checks the result,
    // at a level that direct fits of normal samples fail about once in a
    // hundred (measured at n = 100 to 1e4). The search's confidence is a
    // stopping rule, which a good fit fails far more often.
    SampleScore score(data.scoringSample);
    fitted.finalScore = score.of(fitted.distribution);
    fitted.threshold = score.threshold(directConfidence);
    fitted.outcome = fitted.finalScore > fitted.threshold ? SearchOutcome::passed
                                                          : SearchOutcome::belowThreshold;
}

FittedDensity fitDirectly(const double* values, std::size_t count,
                          const InputParameters& parameters) {
    const bool bounded = std::isfinite(parameters.lowerBound) || std::isfinite(parameters.upperBound);
    const int maxTerms = parameters.maxLagrange;
    const std::int32_t workers = count >= parallelFrom && !WorkerPool::onWorkerThread()
                                     ? WorkerPool::hardwareWorkers()
                                     : 1;
    BinnedSample data(parameters);
    if (!data.prepare(values, count, !bounded, directOrder, workers)) {
        throw std::invalid_argument("sample could not be fitted: " + data.failureReason());
    }
    if (data.keptCount <= SmallSampleMixture::sizeLimit) {
        SmallSampleMixture mixture(static_cast<double>(data.keptCount), data.counts,
                                   std::min(SmallSampleMixture::terms, maxTerms));
        mixture.fit();
        FittedDensity fitted(data, mixture);
        fitted.newtonSteps = mixture.newtonSteps;
        judge(fitted, data);
        return fitted;
    }
    PenalisedFit likelihood(static_cast<double>(data.keptCount), data.counts, maxTerms);
    likelihood.fit();
    FittedDensity fitted(data, likelihood.best.multipliers);
    fitted.newtonSteps = 0;
    for (const PenalisedFit::TermFit& tried : likelihood.walk) {
        fitted.newtonSteps += tried.newtonSteps;
    }
    for (const PenalisedFit::TermFit& tried : likelihood.ladder) {
        fitted.newtonSteps += tried.newtonSteps;
    }
    judge(fitted, data);
    if (fitted.outcome != SearchOutcome::passed &&
        likelihood.best.terms + TermSchedule::increment(likelihood.best.terms) >
            likelihood.maxTerms) {
        fitted.outcome = SearchOutcome::multiplierLimit;
    }
    return fitted;
}

}  // namespace

FittedDensity fitSample(const double* values, std::size_t count,
                        const InputParameters& parameters, FitMethod method) {
    if (method == FitMethod::direct) {
        checkWithinBounds(values, static_cast<std::int64_t>(count), parameters);
        return fitDirectly(values, count, parameters);
    }
    return fitSample(std::vector<double>(values, values + count), parameters, method);
}

FittedDensity fitSample(std::vector<double> values, const InputParameters& parameters,
                        FitMethod method) {
    checkWithinBounds(values.data(), static_cast<std::int64_t>(values.size()), parameters);
    if (method == FitMethod::direct) {
        return fitDirectly(values.data(), values.size(), parameters);
    }
    AscendingSort::sort(values);
    // The likelihood fits take heavy tails on a warped axis; the search never
    // does. Known bounds clip the boundaries in data units, so a bounded sample
    // is fitted unwarped.
    const bool bounded = std::isfinite(parameters.lowerBound) || std::isfinite(parameters.upperBound);
    TailWarp warp;
    if (method != FitMethod::search && !bounded) {
        warp = TailWarp::choose(values);
        if (warp.active) {
            for (double& value : values) {
                value = warp.forward(value);
            }
        }
    }
    InputData data(parameters);
    data.sortedSample = std::move(values);
    // The search reads the kept values on [0, 1], the likelihood fits those on
    // [-1, 1]: a large sample keeps only the form its method reads.
    data.keepUnitSample = method != FitMethod::fast;
    data.keepScaledSample = method != FitMethod::search;
    if (!data.prepare()) {
        throw std::invalid_argument("sample could not be fitted: " + data.failureReason());
    }
    if (method == FitMethod::fast) {
        LikelihoodFit likelihood;
        likelihood.fast(data, parameters);
        FittedDensity fitted(data, likelihood, warp);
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
    likelihood.refit(data, search);
    FittedDensity fitted(data, likelihood, warp);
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

void checkWithinBounds(const double* values, std::int64_t count,
                       const InputParameters& parameters) {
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
