#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "engine/likelihood/ClenshawCurtis.hpp"
#include "engine/likelihood/IntervalCensoredFit.hpp"

namespace ostrel {
namespace {

// Ten intervals of width 0.2 tiling [-1, 1], with counts of a bump.
IntervalCensoredFit bump(int order = 512) {
    std::vector<double> lower, upper, weights;
    const double counts[] = {2, 10, 40, 110, 180, 190, 120, 50, 12, 3};
    for (int g = 0; g < 10; ++g) {
        lower.push_back(-1.0 + 0.2 * g);
        upper.push_back(g == 9 ? 1.0 : -1.0 + 0.2 * (g + 1));
        weights.push_back(counts[g]);
    }
    return IntervalCensoredFit(lower, upper, weights, order, 30);
}

// The E-step shares each group's count out over its own interval only: the
// counts add up to the group's, node by node in the group's cells.
TEST(IntervalCensoredFit, ExpectedCountsKeepEachGroupsMass) {
    const IntervalCensoredFit fit = bump();
    const std::vector<double> counts = fit.expectedCounts({0.0, 0.3, -1.2});
    const ClenshawCurtis& rule = *fit.nodeRule;
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(rule.order + 1));
    double total = 0.0;
    // Only the first group reaches below -0.8, and its count of 2 lies
    // within a cell of -0.8.
    double below = 0.0, near = 0.0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        EXPECT_GE(counts[i], 0.0);
        total += counts[i];
        below += rule.nodes[i] < -0.81 ? counts[i] : 0.0;
        near += rule.nodes[i] < -0.79 ? counts[i] : 0.0;
    }
    EXPECT_NEAR(total, fit.sampleSize, 1e-9 * fit.sampleSize);
    EXPECT_LT(below, 2.0);
    EXPECT_GT(near, 2.0);
}

// Under the uniform density the censored log-likelihood is sum m log(w / 2).
TEST(IntervalCensoredFit, CensoredLogLikelihoodOfTheUniformDensity) {
    const IntervalCensoredFit fit = bump();
    EXPECT_NEAR(fit.censoredLogLikelihood({0.0}), fit.sampleSize * std::log(0.1), 1e-9);
}

// The fit reproduces the observed shares of the intervals and raises the
// censored likelihood far above the uniform density's.
TEST(IntervalCensoredFit, FitsTheIntervalProbabilities) {
    IntervalCensoredFit fit = bump();
    fit.fit();
    EXPECT_GT(fit.best.terms, 2);
    EXPECT_GT(fit.best.logLikelihood, fit.censoredLogLikelihood({0.0}) + 300.0);
    // The multinomial maximum: sum m log(m / n), which no density beats.
    double ceiling = 0.0;
    for (const double m : fit.weights) {
        ceiling += m * std::log(m / fit.sampleSize);
    }
    EXPECT_LE(fit.best.logLikelihood, ceiling + 1e-9);
    EXPECT_GT(fit.best.logLikelihood, ceiling - 10.0);
    // The same numbers on a second run.
    IntervalCensoredFit again = bump();
    again.fit();
    EXPECT_EQ(again.best.multipliers, fit.best.multipliers);
}

// What ten intervals tell of the slope of a uniform density: the spread of
// their midpoints, sum m (mid - mean)^2, the cells' mean of T_1 over each
// interval being its midpoint to within the cells' width. However many
// terms, the information has rank nine at most, and so has the count of
// effective parameters.
TEST(IntervalCensoredFit, InformationIsThatOfTheIntervals) {
    const IntervalCensoredFit fit = bump();
    double mean = 0.0;
    for (std::size_t g = 0; g < fit.weights.size(); ++g) {
        mean += fit.weights[g] * 0.5 * (fit.lower[g] + fit.upper[g]);
    }
    mean /= fit.sampleSize;
    double spread = 0.0;
    for (std::size_t g = 0; g < fit.weights.size(); ++g) {
        const double d = 0.5 * (fit.lower[g] + fit.upper[g]) - mean;
        spread += fit.weights[g] * d * d;
    }
    const std::vector<double> slope = fit.censoredInformation({0.0}, 2);
    ASSERT_EQ(slope.size(), 1u);
    EXPECT_NEAR(slope[0], spread, 1e-3 * spread);

    PenalisedFit model(fit.sampleSize, fit.expectedCounts({0.0}), fit.maxTerms);
    const std::vector<double> many = fit.censoredInformation({0.0, 0.3, -1.2}, 20);
    ASSERT_EQ(many.size(), 19u * 19u);
    const double effective =
        model.effectiveParameters(many, 20, PenalisedFit::penaltyWeight);
    EXPECT_LE(effective, 9.0 + 1e-6);
    EXPECT_GT(effective, 8.0);
    // A strong penalty leaves fewer.
    EXPECT_LT(model.effectiveParameters(many, 20, 1.0), effective - 1.0);
}

// After the walk, the ladder of penalties at twice the chosen count; the
// fit is the best score of both, each scored on the censored criterion.
TEST(IntervalCensoredFit, ClimbsTheLadderAfterTheWalk) {
    IntervalCensoredFit fit = bump();
    fit.fit();
    ASSERT_FALSE(fit.walk.empty());
    ASSERT_EQ(fit.ladder.size(), static_cast<std::size_t>(PenalisedFit::ladderSteps));
    const int wide = fit.ladder.front().terms;
    EXPECT_EQ(fit.ladder.back().terms, wide);
    EXPECT_DOUBLE_EQ(fit.ladder.front().alpha, 100.0);
    EXPECT_DOUBLE_EQ(fit.ladder.back().alpha, PenalisedFit::penaltyWeight);
    double top = -INFINITY;
    for (const PenalisedFit::TermFit& step : fit.walk) {
        top = std::max(top, step.criterion);
    }
    for (const PenalisedFit::TermFit& rung : fit.ladder) {
        EXPECT_LE(rung.effectiveParameters, 9.0 + 1e-6);
        EXPECT_DOUBLE_EQ(rung.criterion,
                         rung.logLikelihood -
                             PenalisedFit::criterionWeight * rung.effectiveParameters);
        top = std::max(top, rung.criterion);
    }
    EXPECT_EQ(fit.best.criterion, top);
}

TEST(IntervalCensoredFit, RefusesIntervalsOutOfOrder) {
    EXPECT_THROW(IntervalCensoredFit({0.0, -0.5}, {0.5, 0.0}, {1.0, 1.0}, 128, 8),
                 std::invalid_argument);
    EXPECT_THROW(IntervalCensoredFit({0.0}, {0.0}, {1.0}, 128, 8), std::invalid_argument);
    EXPECT_THROW(IntervalCensoredFit({-2.0}, {0.0}, {1.0}, 128, 8), std::invalid_argument);
    EXPECT_THROW(IntervalCensoredFit({0.0}, {0.5}, {1.0, 2.0}, 128, 8), std::invalid_argument);
}

}  // namespace
}  // namespace ostrel
