#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "config/InputParameters.hpp"
#include "engine/search/MinimizeScore.hpp"
#include "preparation/InputData.hpp"
#include "module/fitSample.hpp"
#include "results/FittedDensity.hpp"
#include "results/WriteResults.hpp"

namespace ostrel {
namespace {

// evaluate() reads only the boundaries, the fine spacing and the grid size of
// the prepared sample, and the multipliers of the search, so a hand-made fit
// gives exact numbers. L = 2, R = 6 and fine spacings that become the data-unit
// steps 0.5, 0.5, 1, 1, 0.5, 0.5: plot points 2, 2.5, 3, 4, 5, 5.5.
class HandMadeFit : public ::testing::Test {
protected:
    HandMadeFit() : data(InputParameters{}) {
        data.leftBoundary = 2.0;
        data.rightBoundary = 6.0;
        data.integrationPointsAdjusted = 4;
        data.fineSpacing = {0.125, 0.125, 0.25, 0.25, 0.125, 0.125};
    }

    void useMultipliers(std::vector<double> multipliers) {
        search.lagrange = static_cast<int>(multipliers.size());
        search.bestMultipliers = std::move(multipliers);
    }

    void evaluateAt(std::vector<double> points) {
        parameters.useEvaluationPoints = true;
        parameters.evaluationPoints = std::move(points);
        results.evaluate(parameters, data, search);
    }

    InputParameters parameters;
    InputData data;
    MinimizeScore search;
    WriteResults results;
};

TEST_F(HandMadeFit, OneMultiplierGivesConstantDensityAndLinearCdf) {
    // lambda_0 is not 0 on purpose: the plot grid renormalises whatever it is.
    useMultipliers({0.3});
    evaluateAt({2.0, 2.7, 4.0, 5.99, 6.0});

    const std::vector<double> expectedPoints = {2.0, 2.5, 3.0, 4.0, 5.0, 5.5};
    const std::vector<double> expectedCdf = {0.125, 0.25, 0.5, 0.75, 0.875, 1.0};
    ASSERT_EQ(results.plotPoints, expectedPoints);
    ASSERT_EQ(results.plotCdf.size(), expectedCdf.size());
    for (std::size_t j = 0; j < expectedCdf.size(); ++j) {
        EXPECT_DOUBLE_EQ(results.plotCdf[j], expectedCdf[j]) << j;
    }
    ASSERT_EQ(results.evaluationPoints, parameters.evaluationPoints);
    for (std::size_t i = 0; i < results.evaluationDensity.size(); ++i) {
        EXPECT_DOUBLE_EQ(results.evaluationDensity[i], 0.25) << "1 / sum of steps, point " << i;
    }
}

TEST_F(HandMadeFit, BoundariesAreInsideAndJustOutsideIsExactlyZero) {
    useMultipliers({0.1, 0.8, -0.4});
    const double below = std::nextafter(2.0, -std::numeric_limits<double>::infinity());
    const double above = std::nextafter(6.0, std::numeric_limits<double>::infinity());
    evaluateAt({below, 2.0, 6.0, above, -100.0, 100.0});

    ASSERT_EQ(results.evaluationDensity.size(), 6u);
    EXPECT_EQ(results.evaluationDensity[0], 0.0);
    EXPECT_GT(results.evaluationDensity[1], 0.0);
    EXPECT_GT(results.evaluationDensity[2], 0.0);
    EXPECT_EQ(results.evaluationDensity[3], 0.0);
    EXPECT_EQ(results.evaluationDensity[4], 0.0);
    EXPECT_EQ(results.evaluationDensity[5], 0.0);
}

TEST_F(HandMadeFit, DensityFollowsTheChebyshevSeriesOnTheDataInterval) {
    // L maps to t = -1 and R to t = +1; the ratio of two densities cancels the
    // normalisation and leaves exp(h(a) - h(b)) with T_2(t) = 2t^2 - 1.
    const double l0 = 0.2, l1 = 0.7, l2 = -0.5;
    useMultipliers({l0, l1, l2});
    const std::vector<double> points = {2.0, 3.0, 4.5, 6.0};
    evaluateAt(points);
    const auto h = [&](double x) {
        const double t = (x - 4.0) / 2.0;
        return l0 + l1 * t + l2 * (2.0 * t * t - 1.0);
    };
    for (std::size_t i = 1; i < points.size(); ++i) {
        EXPECT_NEAR(results.evaluationDensity[i] / results.evaluationDensity[0],
                    std::exp(h(points[i]) - h(points[0])), 1e-12)
            << points[i];
    }
}

TEST_F(HandMadeFit, PlotCdfAccumulatesLeftPointDensityTimesStep) {
    // plotCdf[j] closes the interval that starts at plotPoints[j], so its first
    // entry is already pdf(L) * step_0 and the last one is 1.
    useMultipliers({0.0, 1.5, 0.6, -0.3});
    evaluateAt({2.0, 2.5, 3.0, 4.0, 5.0, 5.5});
    const std::vector<double> steps = {0.5, 0.5, 1.0, 1.0, 0.5, 0.5};
    double previous = 0.0;
    for (std::size_t j = 0; j < steps.size(); ++j) {
        EXPECT_NEAR(results.plotCdf[j] - previous, results.evaluationDensity[j] * steps[j], 1e-14)
            << j;
        previous = results.plotCdf[j];
    }
    EXPECT_NEAR(results.plotCdf.back(), 1.0, 1e-14);
}

TEST_F(HandMadeFit, EvaluationResultsStayWhenEvaluationPointsAreOff) {
    useMultipliers({0.0, 0.5});
    results.evaluate(parameters, data, search);
    EXPECT_TRUE(results.evaluationPoints.empty());
    EXPECT_TRUE(results.evaluationDensity.empty());
    EXPECT_EQ(results.plotPoints.size(), 6u);

    evaluateAt({3.0, 4.0});
    const std::vector<double> keptDensity = results.evaluationDensity;

    // Another grid and other points, but evaluation switched off: only the
    // plot grid is replaced.
    parameters.useEvaluationPoints = false;
    parameters.evaluationPoints = {5.0};
    data.leftBoundary = 0.0;
    results.evaluate(parameters, data, search);
    EXPECT_EQ(results.plotPoints.front(), 0.0);
    EXPECT_EQ(results.evaluationPoints, (std::vector<double>{3.0, 4.0}));
    EXPECT_EQ(results.evaluationDensity, keptDensity);
}

TEST(WriteResultsTest, RepeatedGridPointAdvancesThePlotByTheStandInStep) {
    // 1, 1, 1, 1, 1, 2, 3, 4 prepares to L = 1, R = 7 with a grid that holds 0
    // several times; those fine spacings are 1e-9, so the plot grid moves on by
    // 6e-9 there instead of standing still.
    InputData data{InputParameters{}};
    data.sortedSample = {1, 1, 1, 1, 1, 2, 3, 4};
    ASSERT_TRUE(data.prepare());
    ASSERT_EQ(data.leftBoundary, 1.0);
    ASSERT_EQ(data.rightBoundary, 7.0);
    MinimizeScore search;
    search.lagrange = 1;
    search.bestMultipliers = {0.0};
    WriteResults results;
    results.evaluate(InputParameters{}, data, search);

    const std::size_t count = static_cast<std::size_t>(2 * data.integrationPointsAdjusted - 2);
    ASSERT_EQ(results.plotPoints.size(), count);
    ASSERT_EQ(results.plotCdf.size(), count);
    EXPECT_EQ(results.plotPoints[0], 1.0);
    // 1 + 6e-9 rounds at 2.2e-16, far below the step itself.
    EXPECT_NEAR(results.plotPoints[1] - results.plotPoints[0], 6e-9, 1e-15);
    EXPECT_GT(results.plotCdf[0], 0.0);
    EXPECT_NEAR(results.plotCdf.back(), 1.0, 1e-12);
    // The last fine point (R) is the end of the last interval, not a plot point.
    EXPECT_LT(results.plotPoints.back(), 7.0);
}

// A fit rebuilt from its state evaluates to the same doubles as the original.
TEST(FittedDensityState, RebuiltFitIsTheSameBitForBit) {
    std::vector<double> values;
    for (int i = 0; i < 300; ++i) {
        values.push_back(std::sin(i * 1.7) * 3.0 + (i % 7) * 0.25);
    }
    const FittedDensity original = fitSample(values, InputParameters{});
    const FittedDensity rebuilt(original.state());
    EXPECT_EQ(rebuilt.plotPoints, original.plotPoints);
    EXPECT_EQ(rebuilt.plotDensity, original.plotDensity);
    EXPECT_EQ(rebuilt.cdfEnd, original.cdfEnd);
    EXPECT_EQ(rebuilt.total, original.total);
    EXPECT_EQ(rebuilt.outcome, original.outcome);
    EXPECT_EQ(rebuilt.valuesKept, original.valuesKept);
    for (double x : {-3.2, 0.0, 0.1234, 2.5}) {
        EXPECT_EQ(rebuilt.density(x), original.density(x)) << x;
        EXPECT_EQ(rebuilt.cdf(x), original.cdf(x)) << x;
    }
    EXPECT_EQ(rebuilt.quantile(0.3), original.quantile(0.3));
}

TEST(FittedDensityState, ImpossibleStatesAreRefused) {
    const FittedDensity fitted = fitSample({1, 2, 2.5, 3, 4, 4.5, 5, 7}, InputParameters{});
    std::vector<void (*)(FittedDensityState&)> damages = {
        [](FittedDensityState& s) { s.rightBoundary = s.leftBoundary; },
        [](FittedDensityState& s) { s.multipliers.clear(); },
        [](FittedDensityState& s) { s.multipliers[0] = std::numeric_limits<double>::quiet_NaN(); },
        [](FittedDensityState& s) { s.multipliers[0] = 1e308; },
        [](FittedDensityState& s) { s.plotSteps.pop_back(); },
        [](FittedDensityState& s) { s.plotSteps[0] = -s.plotSteps[0]; },
        [](FittedDensityState& s) { s.valuesKept = 0; },
    };
    for (std::size_t i = 0; i < damages.size(); ++i) {
        FittedDensityState state = fitted.state();
        damages[i](state);
        EXPECT_THROW(FittedDensity{state}, std::invalid_argument) << i;
    }
}

}  // namespace
}  // namespace ostrel
