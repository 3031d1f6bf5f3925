#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "preparation/RoundingStep.hpp"

namespace ostrel {
namespace {

constexpr double none = std::numeric_limits<double>::infinity();

RoundingStep detect(const std::vector<double>& values) {
    return RoundingStep::detect(values.data(), values.size());
}

TEST(RoundingStep, FindsTheStepOfHeavilyTiedValues) {
    std::vector<double> values(99, 0.0);
    values.push_back(1.0);
    const RoundingStep found = detect(values);
    EXPECT_EQ(found.step, 1.0);
    EXPECT_EQ(found.values, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(found.multiplicity, (std::vector<std::size_t>{99, 1}));
}

// Half the values repeating is enough, one repeat fewer is not.
TEST(RoundingStep, NeedsHalfTheValuesToBeRepeats) {
    const std::vector<double> half{0.0, 0.0, 1.0, 1.0, 2.0, 2.0, 3.0, 3.0, 4.0, 4.0};
    EXPECT_EQ(detect(half).step, 1.0);
    std::vector<double> fewer = half;
    fewer[9] = 5.0;  // 6 distinct of 10
    EXPECT_FALSE(detect(fewer).detected());
    // Odd counts: 3 repeats of 7 values is under half.
    EXPECT_FALSE(detect({0.0, 0.0, 1.0, 1.0, 2.0, 2.0, 3.0}).detected());
    EXPECT_EQ(detect({0.0, 0.0, 1.0, 1.0, 2.0, 2.0, 3.0, 3.0, 3.0}).step, 1.0);
}

TEST(RoundingStep, NeedsTheGapsOnOneLattice) {
    // Gaps 1 and 1.5: ties, but no common step.
    std::vector<double> values;
    for (const double v : {0.0, 1.0, 2.5}) {
        values.insert(values.end(), 5, v);
    }
    EXPECT_FALSE(detect(values).detected());
    // Gaps of 1 and 3 are both multiples of 1.
    values.back() = 5.0;
    std::fill(values.end() - 5, values.end(), 5.0);
    EXPECT_EQ(detect(values).step, 1.0);
}

// Decimals rounded to 0.1 have gaps a few ulps off 0.1; the step is refined
// over the whole span.
TEST(RoundingStep, RefinesTheStepOverTheSpan) {
    std::mt19937_64 engine(5);
    std::normal_distribution<double> normal(170.0, 8.0);
    std::vector<double> values(2000);
    for (double& v : values) {
        v = std::round(normal(engine) * 10.0) / 10.0;
    }
    const RoundingStep found = detect(values);
    ASSERT_TRUE(found.detected());
    const double span = found.values.back() - found.values.front();
    EXPECT_NEAR(found.step, 0.1, 1e-12);
    EXPECT_EQ(found.step, span / std::round(span / 0.1));
}

// Gaps of 1e291 and 2e307: the second is a whole multiple of the first only
// because doubles that large are all whole multiples of it.
TEST(RoundingStep, NeedsGapsThatDoublesResolve) {
    std::vector<double> values(8, -2.18543087e307);
    values.insert(values.end(), 27, 0.0);
    values.push_back(1.00376734e291);
    EXPECT_FALSE(detect(values).detected());
}

TEST(RoundingStep, FindsNothingInContinuousSamples) {
    std::mt19937_64 engine(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (const std::size_t n : {50, 1000, 100000}) {
        std::vector<double> values(n);
        for (double& v : values) {
            v = normal(engine);
        }
        EXPECT_FALSE(detect(values).detected()) << n;
    }
}

// Steps of 0.01 standard deviations are found at n = 1,000.
TEST(RoundingStep, FindsFineSteps) {
    std::mt19937_64 engine(12);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> values(1000);
    for (double& v : values) {
        v = std::round(normal(engine) / 0.01) * 0.01;
    }
    EXPECT_NEAR(detect(values).step, 0.01, 1e-12);
}

// The map that rules continuous samples out runs in pieces on several
// threads; the answer is the same.
TEST(RoundingStep, GivesTheSameAnswerOnEveryWorkerCount) {
    std::mt19937_64 engine(13);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> continuous(300000), rounded(300000);
    for (std::size_t i = 0; i < continuous.size(); ++i) {
        continuous[i] = normal(engine);
        rounded[i] = std::round(continuous[i] * 20.0) / 20.0;
    }
    for (const std::int32_t workers : {1, 3, 8}) {
        EXPECT_FALSE(RoundingStep::detect(continuous.data(), continuous.size(), workers).detected());
        const RoundingStep found = RoundingStep::detect(rounded.data(), rounded.size(), workers);
        EXPECT_NEAR(found.step, 0.05, 1e-12);
        EXPECT_EQ(found.step, RoundingStep::detect(rounded.data(), rounded.size()).step);
    }
}

// The threads read the first 5/8 of the values before the rest, which they
// read only when those leave the answer open. Tied values first, then
// distinct ones: 40 % tied leaves too many distinct values (not rounded), 60 %
// tied too few, so that the lattice decides; and the reverse order. Every
// worker count gives the one thread's answer.
TEST(RoundingStep, GivesTheSameAnswerWhereTheTiesLie) {
    std::mt19937_64 engine(17);
    std::uniform_real_distribution<double> uniform(0.0, 100.0);
    for (const double tiedShare : {0.4, 0.6}) {
        const std::size_t n = 200000;
        const auto tied = static_cast<std::size_t>(tiedShare * static_cast<double>(n));
        std::vector<double> values(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double x = uniform(engine);
            values[i] = i < tied ? std::round(x) : x;
        }
        for (const bool reversed : {false, true}) {
            if (reversed) {
                std::reverse(values.begin(), values.end());
            }
            const RoundingStep alone = RoundingStep::detect(values.data(), values.size(), 1);
            for (const std::int32_t workers : {2, 8}) {
                const RoundingStep found =
                    RoundingStep::detect(values.data(), values.size(), workers);
                EXPECT_EQ(found.step, alone.step) << tiedShare << " " << workers;
                EXPECT_EQ(found.values, alone.values);
                EXPECT_EQ(found.multiplicity, alone.multiplicity);
            }
        }
    }
}

TEST(RoundingStep, DependsOnTheValuesNotTheirOrder) {
    std::vector<double> values;
    for (int i = 0; i < 3000; ++i) {
        values.push_back(static_cast<double>((i * 7919) % 41) * 0.25);
    }
    values.push_back(-0.0);
    values.push_back(0.0);
    const RoundingStep first = detect(values);
    std::reverse(values.begin(), values.end());
    std::shuffle(values.begin(), values.end(), std::mt19937_64(3));
    const RoundingStep again = detect(values);
    ASSERT_TRUE(first.detected());
    EXPECT_EQ(first.step, again.step);
    EXPECT_EQ(first.values, again.values);
    EXPECT_EQ(first.multiplicity, again.multiplicity);
    EXPECT_EQ(first.values.size(), 41u);  // -0.0 and 0.0 are one value
}

TEST(RoundingStep, SpreadsTiedValuesOverTheirIntervals) {
    const RoundingStep found = detect({0.0, 0.0, 0.0, 0.0, 2.0, 2.0, 2.0, 2.0, 3.0, 3.0});
    ASSERT_EQ(found.step, 1.0);
    EXPECT_EQ(found.spread(-none, none),
              (std::vector<double>{-0.375, -0.125, 0.125, 0.375, 1.625, 1.875, 2.125, 2.375,
                                   2.75, 3.25}));
    // A bound cuts the interval: the values stay on its side.
    const std::vector<double> bounded = found.spread(0.0, 3.0);
    EXPECT_EQ(std::vector<double>(bounded.begin(), bounded.begin() + 4),
              (std::vector<double>{0.0625, 0.1875, 0.3125, 0.4375}));
    EXPECT_EQ(bounded.back(), 2.875);
    EXPECT_EQ(found.lowerEnd(0, 0.0), 0.0);
    EXPECT_EQ(found.upperEnd(2, 3.0), 3.0);
    EXPECT_EQ(found.upperEnd(1, none), 2.5);
}

}  // namespace
}  // namespace ostrel
