// How the likelihood methods choose their term count and guard their result
// with the test the search has to pass.
#include "engine/likelihood/LikelihoodFit.hpp"

#include <cstddef>
#include <functional>

#include "config/Interruption.hpp"
#include "engine/likelihood/LikelihoodRefit.hpp"
#include "engine/likelihood/SampleScore.hpp"
#include "engine/search/MinimizeScore.hpp"
#include "engine/search/TermSchedule.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {

LikelihoodFit::~LikelihoodFit() = default;

SampleScore LikelihoodFit::judgeOf(const InputData& data) const {
    return weights.empty() ? SampleScore(data.scaledSample)
                           : SampleScore(data.scaledSample, weights);
}

void LikelihoodFit::refit(const InputData& data, const MinimizeScore& search) {
    const std::vector<double> start = search.lagrangeMultipliers();
    const int terms = static_cast<int>(start.size());
    // The search reads the values unweighted, so with weights its term count
    // is no guide: the climb goes up to the ceiling, as for a search that
    // gave up, and the weighted test takes the place of the one it passed.
    const bool weighted = !weights.empty();
    const bool searchPassed = search.outcome == SearchOutcome::passed && !weighted;
    threshold = search.lowerThreshold;
    SampleScore judge = judgeOf(data);
    if (!searchPassed) {
        const int ceiling = weighted ? data.parameters.maxLagrange : terms;
        if (climb(data, ceiling, threshold, data.parameters.maxStagnantAdditions)) {
            guardActed = false;
            const double bar = threshold;
            extend(data, judge, [bar](double value) { return value > bar; });
            return;
        }
    }
    const int climbSteps = newtonSteps;
    LikelihoodRefit solver(data.scaledSample, weights, terms);
    solver.solve(start, maxNewtonSteps);
    newtonSteps = climbSteps + solver.steps;
    converged = solver.converged;
    termCountsTried += 1;

    // Without a passed test to keep, the search's own score is the bar.
    const double bar = searchPassed ? threshold : judge.of(start);
    const auto acceptable = [searchPassed, bar](double value) {
        return searchPassed ? value > bar : value >= bar;
    };
    // The start (iterate 0) is the search's fit with its lambda_0 recomputed;
    // the search's own multipliers stand in for it.
    for (std::size_t i = solver.iterates.size(); i-- > 1;) {
        const double value = judge.of(solver.iterates[i]);
        if (acceptable(value)) {
            multipliers = solver.iterates[i];
            score = value;
            guardActed = i + 1 != solver.iterates.size();
            if (!guardActed) {
                extend(data, judge, acceptable);
            }
            return;
        }
    }
    multipliers = start;
    score = judge.of(start);
    guardActed = solver.iterates.size() > 1;
}

void LikelihoodFit::extend(const InputData& data, SampleScore& judge,
                           const std::function<bool(double)>& acceptable) {
    if (!converged) {
        return;
    }
    int terms = static_cast<int>(multipliers.size());
    while (terms + TermSchedule::increment(terms) <= data.parameters.maxLagrange) {
        Interruption::poll();
        const int next = terms + TermSchedule::increment(terms);
        LikelihoodRefit solver(data.scaledSample, weights, next);
        solver.solve(multipliers, maxNewtonSteps);
        ++termCountsTried;
        const std::vector<double>& result = solver.iterates.back();
        // Both likelihoods on the same binning: a larger term count may bin
        // onto more nodes, which alone would change the value.
        const double gain = solver.logLikelihood(result) - solver.logLikelihood(multipliers);
        if (!solver.converged || !(gain > extensionPenalty * (next - terms))) {
            break;
        }
        const double value = judge.of(result);
        if (!acceptable(value)) {
            break;
        }
        multipliers = result;
        score = value;
        newtonSteps += solver.steps;
        terms = next;
    }
}

void LikelihoodFit::fast(const InputData& data, const InputParameters& parameters) {
    threshold = judgeOf(data).threshold(fastConfidence);
    climb(data, parameters.maxLagrange, threshold, parameters.maxStagnantAdditions);
    guardActed = false;
}

bool LikelihoodFit::climb(const InputData& data, int maxTerms, double bar, int stagnationLimit) {
    SampleScore judge = judgeOf(data);
    std::vector<double> previous(1, 0.0);
    double bestScore = 0.0;
    bool haveBest = false;
    int stagnant = 0;
    newtonSteps = 0;
    termCountsTried = 0;
    stagnated = false;
    for (int terms = 1; terms <= maxTerms; terms += TermSchedule::increment(terms)) {
        Interruption::poll();
        LikelihoodRefit solver(data.scaledSample, weights, terms);
        solver.solve(previous, maxNewtonSteps);
        newtonSteps += solver.steps;
        ++termCountsTried;
        const std::vector<double>& result = solver.iterates.back();
        const double value = judge.of(result);
        if (!haveBest || value > bestScore) {
            haveBest = true;
            bestScore = value;
            multipliers = result;
            converged = solver.converged;
            stagnant = 0;
        } else if (++stagnant > stagnationLimit) {
            // More terms have stopped helping, as the search's stagnation rule says.
            stagnated = true;
            break;
        }
        if (value > bar) {
            break;
        }
        previous = result;
    }
    // The best term count is the result when none passes.
    score = bestScore;
    return score > bar;
}

}  // namespace ostrel
