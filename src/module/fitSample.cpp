#include "module/fitSample.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/LikelihoodFit.hpp"
#include "engine/MinimizeScore.hpp"
#include "engine/TailWarp.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {

FittedDensity fitSample(std::vector<double> values, const InputParameters& parameters,
                        FitMethod method) {
    std::sort(values.begin(), values.end());
    // The likelihood fits take heavy tails on a warped axis; the search never does.
    TailWarp warp;
    if (method != FitMethod::search) {
        warp = TailWarp::choose(values);
        if (warp.active) {
            for (double& value : values) {
                value = warp.forward(value);
            }
        }
    }
    InputData data(parameters);
    data.sortedSample = std::move(values);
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

}  // namespace ostrel
