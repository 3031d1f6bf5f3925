// The ladder of penalties, the fits along it and their Laplace weights.
#include "engine/likelihood/SmallSampleMixture.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "config/Interruption.hpp"
#include "engine/likelihood/PenalisedFit.hpp"

namespace ostrel {

// Fits one density per penalty weight and turns their evidences into mixture weights. The
// constructor only stores the binned sample; fit() does the work, walking the ladder from
// penalties() and filling tried with each fit and components with those that keep a weight.
SmallSampleMixture::SmallSampleMixture(double sampleSize_, std::vector<double> counts_,
                                       int termCount_)
    : sampleSize(sampleSize_), counts(std::move(counts_)), termCount(termCount_) {}

SmallSampleMixture::~SmallSampleMixture() = default;

std::vector<double> SmallSampleMixture::penalties() {
    std::vector<double> ladder;
    // Exponents fall from 1 to -10 in steps of one half, so j = 0 gives 10, j = 2 gives 1 and j =
    // 22 gives 1e-10.
    for (int j = 0; j <= 22; ++j) {
        ladder.push_back(std::pow(10.0, 1.0 - 0.5 * j));
    }
    return ladder;
}

void SmallSampleMixture::fit() {
    const PenalisedFit solver(sampleSize, counts, termCount, 2);
    const int k = solver.maxTerms;
    tried.clear();
    components.clear();
    newtonSteps = 0;
    std::vector<double> start(1, 0.0);
    double best = -HUGE_VAL;
    for (const double alpha : penalties()) {
        Interruption::poll();
        const PenalisedFit::TermFit result =
            solver.solve(k, start, gainTolerance, PenalisedFit::maxNewtonSteps, alpha);
        Component component;
        component.alpha = alpha;
        component.logEvidence = result.logLikelihood - 0.5 * alpha * result.roughness +
                                0.5 * (k - 2) * std::log(alpha) - 0.5 * result.logDetPenalised;
        component.multipliers = result.multipliers;
        component.newtonSteps = result.newtonSteps;
        newtonSteps += result.newtonSteps;
        // The next, weaker penalty starts from this solution, so the ladder's order matters.
        start = result.multipliers;
        // An infinite evidence taken as best would drive every finite fit's weight to zero.
        if (std::isfinite(component.logEvidence)) {
            best = std::max(best, component.logEvidence);
        }
        tried.push_back(std::move(component));
    }
    double total = 0.0;
    for (Component& component : tried) {
        // Subtracting best first keeps exp() from underflowing: evidences of -1000 and -1002 give
        // 1 and about 0.135.
        const double relative = std::isfinite(component.logEvidence)
                                    ? std::exp(component.logEvidence - best)
                                    : 0.0;
        component.weight = relative >= weightFloor ? relative : 0.0;
        if (component.weight > 0.0) {
            total += relative;
            // This copy still holds the unscaled weight, so both lists are divided by total below.
            components.push_back(component);
        }
    }
    for (Component& component : components) {
        component.weight /= total;
    }
    for (Component& component : tried) {
        component.weight /= total;  // 0 for the dropped ones
    }
}

}  // namespace ostrel
