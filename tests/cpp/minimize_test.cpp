#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "config/InputParameters.hpp"
#include "config/Interruption.hpp"
#include "engine/search/MinimizeScore.hpp"
#include "engine/search/ScoreQZ.hpp"
#include "engine/search/TermSchedule.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {
namespace {

std::size_t at(int i) {
    return static_cast<std::size_t>(i);
}

// Standard normal values from a portable source: mt19937 outputs are fixed by
// the standard, std::normal_distribution is not.
std::vector<double> normalSample(int count, std::uint32_t seed) {
    std::mt19937 engine(seed);
    const double twoPi = 6.283185307179586;
    std::vector<double> values;
    while (static_cast<int>(values.size()) < count) {
        const double u1 = (engine() + 0.5) / 4294967296.0;
        const double u2 = (engine() + 0.5) / 4294967296.0;
        const double radius = std::sqrt(-2.0 * std::log(u1));
        values.push_back(radius * std::cos(twoPi * u2));
        values.push_back(radius * std::sin(twoPi * u2));
    }
    values.resize(at(count));
    std::sort(values.begin(), values.end());
    return values;
}

// One complete fit; the prepared sample outlives the search, as it must.
struct Fit {
    InputData data{InputParameters{}};
    MinimizeScore search;
    std::string output;

    explicit Fit(std::vector<double> sortedValues, const InputParameters& parameters = {},
                 bool rejectEarly = true) {
        data.sortedSample = std::move(sortedValues);
        search.rejectEarly = rejectEarly;
        testing::internal::CaptureStdout();
        const bool prepared = data.prepare();
        if (prepared) {
            search.minimize(parameters, data);
        }
        output = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(prepared);
    }

    // Integral of exp(sum lambda_k T_k(2x - 1)) under the grid's Simpson rule,
    // with the polynomials taken in trigonometric form.
    double densityIntegral() const {
        const std::vector<double> lambda = search.lagrangeMultipliers();
        const auto density = [&lambda](double x) {
            const double angle = std::acos(std::clamp(2.0 * x - 1.0, -1.0, 1.0));
            double exponent = 0.0;
            for (std::size_t k = 0; k < lambda.size(); ++k) {
                exponent += lambda[k] * std::cos(static_cast<double>(k) * angle);
            }
            return std::exp(exponent);
        };
        double integral = 0.0;
        for (std::size_t i = 1; i < data.gridPoints.size(); ++i) {
            integral += data.simpsonLeftWeight[i] * density(data.fineGrid[2 * i - 2]) +
                        data.simpsonMiddleWeight[i] * density(data.fineGrid[2 * i - 1]) +
                        data.simpsonRightWeight[i] * density(data.fineGrid[2 * i]);
        }
        return integral;
    }

    // Global QZ score of the fitted CDF over the whole kept sample.
    double globalScore() {
        const int n = data.samplePointsUsed;
        std::vector<double> cdf(at(data.integrationPointsAdjusted));
        std::vector<double> atSample(at(n));
        search.computeGridCdf(cdf.data(), search.bestMultipliers.data(), search.lagrange);
        search.cdfAtPoints(atSample.data(), cdf.data(), data.unitSample.data(), n);
        ScoreQZ qz;
        return qz.globalScore(atSample.data(), n);
    }
};

double threshold() {
    return ScoreQZ().scoreAtProbability(0.70);
}

// Multiplier counts the search can reach from 1 (or 2 after a failing start).
bool onSchedule(int lagrange) {
    int count = 1;
    while (count < lagrange) {
        count += count < 4 ? 1 : count < 50 ? 2 : count < 100 ? 5 : 10;
    }
    return count == lagrange && lagrange <= 200;
}

// The search and the likelihood fits step through the same term counts; the
// coarser steps begin at 4, 50 and 100 terms.
TEST(MinimizeTest, TermScheduleStepsFinelyWhileTheModelIsSmall) {
    const int first[] = {1, 2, 3, 4, 49, 50, 99, 100, 1500};
    const int step[] = {1, 1, 1, 2, 2, 5, 5, 10, 10};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(TermSchedule::increment(first[i]), step[i]) << first[i];
    }
    for (int count = 1; count <= 200; count += TermSchedule::increment(count)) {
        EXPECT_TRUE(onSchedule(count)) << count;
    }
}

TEST(MinimizeTest, EvenlySpacedSampleKeepsTheUniformDensity) {
    std::vector<double> values(1000);
    for (int i = 0; i < 1000; ++i) {
        values[at(i)] = i;
    }
    Fit fit(values);
    EXPECT_EQ(fit.output, "");
    EXPECT_EQ(fit.search.lagrange, 1);
    // The zero multipliers pass at once: lowering the best objective by 1
    // makes the first evaluation an improvement, and the sample passes too.
    EXPECT_EQ(fit.search.evaluationCount, 1);
    ASSERT_EQ(fit.search.lagrangeMultipliers().size(), 1u);
    EXPECT_NEAR(fit.search.lagrangeMultipliers()[0], 0.0, 1e-14);
    EXPECT_GT(fit.globalScore(), threshold());
}

TEST(MinimizeTest, NormalSampleNeedsMoreMultipliersAndIsNormalised) {
    Fit fit(normalSample(1000, 20240601));
    EXPECT_EQ(fit.output, "");
    const MinimizeScore& search = fit.search;
    EXPECT_GT(search.lagrange, 1);
    EXPECT_TRUE(onSchedule(search.lagrange)) << search.lagrange;
    EXPECT_EQ(search.samplePoints, 1000);
    EXPECT_EQ(search.gridPointCount, fit.data.integrationPointsAdjusted);

    const std::vector<double> lambda = search.lagrangeMultipliers();
    ASSERT_EQ(lambda.size(), at(search.lagrange));
    for (double value : lambda) {
        EXPECT_TRUE(std::isfinite(value));
    }
    // A bell on the unit interval: the quadratic term is negative.
    ASSERT_GE(lambda.size(), 3u);
    EXPECT_LT(lambda[2], 0.0);
    EXPECT_NEAR(fit.densityIntegral(), 1.0, 1e-10);
    EXPECT_GT(fit.globalScore(), threshold());

    // Every fit starts from the same generator state.
    Fit again(normalSample(1000, 20240601));
    EXPECT_EQ(again.search.lagrange, search.lagrange);
    EXPECT_EQ(again.search.lagrangeMultipliers(), lambda);
}

// Target sizes the partition variances may assume: p, 2p - 1, 4p - 3, ...
// (p the partition size) until the sample size n is reached.
bool onTargetSchedule(int target, int p, int n) {
    for (long long t = p; t < n; t = 2 * t - 1) {
        if (t == target) {
            return true;
        }
    }
    return target == n;
}

// More than the starting partition: the search scores a chosen subset first.
// Drawn so that at 3,000 values the partition passes before the sample does
// and the test is widened.
TEST(MinimizeTest, SampleLargerThanThePartitionIsFittedThroughIt) {
    struct Case {
        int size;
        std::uint32_t seed;
        bool widened;
    };
    for (const Case& c : {Case{1200, 7, false}, Case{3000, 1, true}}) {
        SCOPED_TRACE(c.size);
        Fit fit(normalSample(c.size, c.seed));
        const MinimizeScore& search = fit.search;
        EXPECT_EQ(fit.output, "");
        EXPECT_GT(search.lagrange, 1);
        EXPECT_GT(search.partitionSize, 1025);
        EXPECT_LT(search.partitionSize, c.size);
        EXPECT_TRUE(onTargetSchedule(search.targetSize, search.partitionSize, c.size))
            << search.targetSize << " for a partition of " << search.partitionSize;
        EXPECT_EQ(search.targetSize > search.partitionSize, c.widened) << search.targetSize;
        EXPECT_NEAR(fit.densityIntegral(), 1.0, 1e-10);
        EXPECT_GT(fit.globalScore(), threshold());
    }
}

// An interquartile range of 0 keeps the widened boundaries, so such a sample
// is scaled and fitted rather than divided by zero.
TEST(MinimizeTest, SampleWithMostlyEqualValuesIsFitted) {
    Fit fit({1, 1, 1, 1, 1, 1, 1, 1, 2, 3});
    EXPECT_EQ(fit.output, "");
    EXPECT_GE(fit.search.lagrange, 1);
    EXPECT_TRUE(onSchedule(fit.search.lagrange)) << fit.search.lagrange;
    for (double value : fit.search.lagrangeMultipliers()) {
        EXPECT_TRUE(std::isfinite(value));
    }
    EXPECT_NEAR(fit.densityIntegral(), 1.0, 1e-10);
}

// Eight values with many ties never pass: the search starts at two
// multipliers, every sweep spends 14 step sizes x 101 evaluations, the first
// addition resets the stagnation count, the next six raise it to 6 and the
// seventh is refused, at 14 multipliers (2, 3, 4, 6, 8, 10, 12, 14).
TEST(MinimizeTest, FailingSampleStopsAfterSixStagnantAdditions) {
    Fit fit({1, 1, 1, 1, 1, 2, 3, 4});
    EXPECT_EQ(fit.output, "");
    EXPECT_LT(fit.globalScore(), threshold());
    EXPECT_EQ(fit.search.lagrange, 14);
    EXPECT_EQ(fit.search.outcome, SearchOutcome::stagnated);
    EXPECT_EQ(fit.search.evaluationCount, 8 * 14 * 101);
    EXPECT_NEAR(fit.densityIntegral(), 1.0, 1e-10);
}

// With at most 6 multipliers the counts run 2, 3, 4, 6; the addition of 2 more
// at 6 is refused, before any stagnation test.
TEST(MinimizeTest, AdditionBeyondTheMostMultipliersIsRefused) {
    InputParameters parameters;
    parameters.maxLagrange = 6;
    Fit fit({1, 1, 1, 1, 1, 2, 3, 4}, parameters);
    EXPECT_EQ(fit.search.lagrange, 6);
    EXPECT_EQ(fit.search.outcome, SearchOutcome::multiplierLimit);
    EXPECT_EQ(fit.search.evaluationCount, 4 * 14 * 101);
    EXPECT_EQ(fit.search.lagrangeMultipliers().size(), 6u);
}

// Multipliers grow with the multipliers in use: a higher ceiling changes no
// bit of a fit that stays below it.
TEST(MinimizeTest, MultiplierCeilingChangesNoBitBelowIt) {
    InputParameters high;
    high.maxLagrange = maxLagrangeCeiling;
    Fit usual(normalSample(1000, 20240601));
    Fit raised(normalSample(1000, 20240601), high);
    ASSERT_LT(usual.search.lagrange, 200);
    EXPECT_EQ(raised.search.lagrangeMultipliers(), usual.search.lagrangeMultipliers());
    EXPECT_EQ(raised.search.evaluationCount, usual.search.evaluationCount);
}

// Mixture of a wide normal and narrow peaks: many multipliers, a large grid.
std::vector<double> clawSample(int count, std::uint32_t seed) {
    std::vector<double> values = normalSample(count, seed);
    std::mt19937 engine(seed + 1);
    for (double& x : values) {
        const std::uint32_t pick = engine() % 10;
        if (pick >= 5) {
            x = static_cast<double>(pick - 5) / 2.0 - 1.0 + 0.1 * x;
        }
    }
    std::sort(values.begin(), values.end());
    return values;
}

// Squares of normal values (skewed, piled against zero), or normal values
// over the magnitude of others (heavy tails on both sides).
std::vector<double> transformedSample(int count, std::uint32_t seed, bool heavyTails) {
    std::vector<double> values = normalSample(count, seed);
    const std::vector<double> others = normalSample(count, seed + 1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = heavyTails ? values[i] / (std::fabs(others[i]) + 0.05) : values[i] * values[i];
    }
    std::sort(values.begin(), values.end());
    return values;
}

// Trials rejected or accepted as soon as they are proved to lose or win, or
// scored in full: the same search to the bit, printed lines included.
TEST(MinimizeTest, RejectingTrialsEarlyChangesNoBit) {
    InputParameters negativeProne;
    negativeProne.minimumConfidence = 90.0;
    const std::vector<std::vector<double>> samples = {
        normalSample(300, 11), clawSample(6000, 12), normalSample(30000, 13),
        transformedSample(3000, 14, false), transformedSample(5000, 15, true)};
    for (const std::vector<double>& sample : samples) {
        Fit inFull(sample, negativeProne, false);
        Fit early(sample, negativeProne);
        EXPECT_EQ(early.search.lagrangeMultipliers(), inFull.search.lagrangeMultipliers())
            << sample.size() << " values";
        EXPECT_EQ(early.search.evaluationCount, inFull.search.evaluationCount);
        EXPECT_EQ(early.search.outcome, inFull.search.outcome);
        EXPECT_EQ(early.search.lastGlobalScore, inFull.search.lastGlobalScore);
        EXPECT_EQ(early.output, inFull.output);
        // The shortcuts are taken: most trials lose by far, and wins are
        // proved without an exact evaluation.
        EXPECT_EQ(inFull.search.earlyRejections, 0);
        EXPECT_EQ(inFull.search.boundedWins, 0);
        EXPECT_GT(early.search.earlyRejections, early.search.evaluationCount / 2)
            << sample.size() << " values";
        EXPECT_GT(early.search.boundedWins, 0) << sample.size() << " values";
    }
}

struct Stopped {};

// The search polls: an installed check that throws ends it, however long it
// would otherwise run (here more than a million trials).
TEST(MinimizeTest, InstalledCheckStopsTheSearch) {
    InputParameters endless;
    endless.minimumConfidence = 99.9;
    endless.attemptsPerStepSize = attemptsCeiling;
    InputData data{InputParameters{}};
    data.sortedSample = normalSample(500, 7);
    ASSERT_TRUE(data.prepare());
    int checks = 0;
    const Interruption interruption([&checks]() {
        ++checks;
        throw Stopped{};
    });
    MinimizeScore search;
    EXPECT_THROW(search.minimize(endless, data), Stopped);
    EXPECT_EQ(checks, 1);
    EXPECT_LT(search.evaluationCount, 1000000);
}

}  // namespace
}  // namespace ostrel
