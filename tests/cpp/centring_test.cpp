#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "config/InputParameters.hpp"
#include "preparation/InputData.hpp"
#include "preparation/RoundOffset.hpp"

namespace ostrel {
namespace {

// Worked offsets: the middle value rounded to a multiple of the power of ten
// just above the spread.
struct Offset {
    const char* name;
    std::vector<double> ascending;
    double offset;  // 0: no centring helps
};

class RoundOffsetTest : public testing::TestWithParam<Offset> {};

TEST_P(RoundOffsetTest, RoundsTheMiddleValueAtTheSpreadsPowerOfTen) {
    const Offset c = GetParam();
    EXPECT_EQ(RoundOffset::near(c.ascending), c.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundOffsetTest,
    testing::Values(
        // Spread 0.5: a multiple of 1, the nearest to 1e15 + 0.25.
        Offset{"EighthsAt1e15", {1e15, 1e15 + 0.125, 1e15 + 0.25, 1e15 + 0.375, 1e15 + 0.5}, 1e15},
        // Spread 0.004: a multiple of 0.01 (the decimal 1000000.01, read back).
        Offset{"MillionAndAHundredth",
               {1000000.008, 1000000.009, 1000000.011, 1000000.012},
               1000000.01},
        // Timestamps over five seconds: a multiple of 10.
        Offset{"Timestamps", {1.7e9 + 1.5, 1.7e9 + 2.0, 1.7e9 + 4.0, 1.7e9 + 6.5}, 1700000000.0},
        Offset{"NegativeValues", {-2e12 - 3.0, -2e12 - 1.0, -2e12 + 2.0}, -2e12},
        // A median of 7 against a spread of 10: nothing to gain.
        Offset{"MedianWithinTheSpread", {0.0, 7.0, 10.0}, 0.0},
        Offset{"MedianZero", {-1.0, 0.0, 1.0}, 0.0},
        Offset{"AllEqual", {3.0, 3.0, 3.0}, 0.0},
        Offset{"Empty", {}, 0.0},
        Offset{"SpreadOverflows",
               {-std::numeric_limits<double>::max(), 1.0, std::numeric_limits<double>::max()},
               0.0}),
    [](const testing::TestParamInfo<Offset>& info) { return std::string(info.param.name); });

TEST(RoundOffsetTest, ASpreadOfOneSubnormalNearTheLargestDoubleNeedsAllItsDigits) {
    // About 630 digits, correctly rounded and read back: the value itself.
    const double big = 1.5e308;
    const double next = std::nextafter(big, 0.0);
    EXPECT_EQ(RoundOffset::near({next, big, big}), big);
}

// Prepares data (built from its parameters) from the ascending values with
// centring on; the sample must then be fit to be fitted.
void prepareCentred(InputData& data, std::vector<double> ascending) {
    data.sortedSample = std::move(ascending);
    data.centreFarSamples = true;
    EXPECT_TRUE(data.prepare());
}

std::vector<double> eighthsAt(double offset) {
    std::vector<double> values;
    for (int i = 0; i < 40; ++i) {
        // Eighths, which doubles at 1e15 still hold exactly.
        values.push_back(offset + 0.125 * ((7 * i) % 13));
    }
    std::sort(values.begin(), values.end());
    return values;
}

TEST(CentringTest, AFarSampleIsPreparedAsItsCentredCopyIs) {
    const std::vector<double> far = eighthsAt(1e15);
    const std::vector<double> near = eighthsAt(0.0);
    InputData centred{InputParameters{}};
    prepareCentred(centred, far);
    InputData plain{InputParameters{}};
    prepareCentred(plain, near);
    EXPECT_EQ(centred.offset, 1e15);
    EXPECT_EQ(plain.offset, 0.0);
    EXPECT_EQ(centred.leftBoundary, plain.leftBoundary);
    EXPECT_EQ(centred.rightBoundary, plain.rightBoundary);
    EXPECT_EQ(centred.minDataValue, plain.minDataValue);
    EXPECT_EQ(centred.maxDataValue, plain.maxDataValue);
    EXPECT_EQ(centred.unitSample, plain.unitSample);
    EXPECT_EQ(centred.gridPoints, plain.gridPoints);
    EXPECT_EQ(centred.simpsonMiddleWeight, plain.simpsonMiddleWeight);
}

TEST(CentringTest, WithoutTheOptionTheFarSampleIsRefusedAsBefore) {
    InputData data(InputParameters{});
    data.sortedSample = eighthsAt(1e15);
    EXPECT_FALSE(data.prepare());
    EXPECT_TRUE(data.unrepresentable());
    EXPECT_EQ(data.offset, 0.0);
    EXPECT_NE(data.failureReason().find("2^26 spacings"), std::string::npos);
}

TEST(CentringTest, ARepresentableSampleIsNeverCentred) {
    // Far from zero, but spread over more than 2^26 spacings: as it always was.
    std::vector<double> values;
    for (int i = 0; i < 40; ++i) {
        values.push_back(1e6 + 0.01 * i);
    }
    InputData data(InputParameters{});
    data.sortedSample = values;
    data.setBoundaries();
    const double left = data.leftBoundary;
    const double right = data.rightBoundary;
    EXPECT_FALSE(data.centreOnRoundOffset());
    EXPECT_EQ(data.offset, 0.0);
    EXPECT_EQ(data.sortedSample, values);
    EXPECT_EQ(data.leftBoundary, left);
    EXPECT_EQ(data.rightBoundary, right);
}

TEST(CentringTest, KnownBoundsMoveWithTheValues) {
    InputParameters bounded;
    bounded.lowerBound = 1e15;  // the smallest value: clips the widened boundary
    InputData data(bounded);
    prepareCentred(data, eighthsAt(1e15));
    EXPECT_EQ(data.offset, 1e15);
    EXPECT_EQ(data.parameters.lowerBound, 0.0);
    EXPECT_TRUE(std::isinf(data.parameters.upperBound));
    EXPECT_EQ(data.leftBoundary, 0.0);
}

TEST(CentringTest, ABoundThatWouldNotMoveExactlyKeepsTheRefusal) {
    InputParameters bounded;
    bounded.lowerBound = 0.1;  // 0.1 - 1e15 rounds
    InputData data(bounded);
    data.sortedSample = eighthsAt(1e15);
    data.centreFarSamples = true;
    EXPECT_FALSE(data.prepare());
    EXPECT_TRUE(data.unrepresentable());
    EXPECT_EQ(data.offset, 0.0);
}

TEST(CentringTest, ASpanBelowTwoToMinus970IsRefusedEvenCentred) {
    std::vector<double> values;
    for (int i = 0; i < 10; ++i) {
        values.push_back(1e-300 * i);
    }
    InputData data(InputParameters{});
    data.sortedSample = values;
    data.centreFarSamples = true;
    EXPECT_FALSE(data.prepare());
    EXPECT_TRUE(data.unrepresentable());
    EXPECT_NE(data.failureReason().find("2^-970"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
