#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "config/InputParameters.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {
namespace {

// Prepares values that are already sorted; the caller owns the InputData
// because the basis borrows its fine grid.
bool prepareSample(InputData& data, std::vector<double> values) {
    data.sortedSample = std::move(values);
    return data.prepare();
}

std::vector<double> ramp(int count) {
    std::vector<double> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        values[static_cast<std::size_t>(i)] = i;
    }
    return values;
}

TEST(InputDataTest, IntegrationPointsFollowSampleSizeAndCapAt1500) {
    struct Case {
        int size;
        int expected;
    };
    const Case cases[] = {{5, 200}, {1000, 205}, {1199, 205}, {259999, 1499},
                          {260000, 1500}, {400000, 1500}};
    for (const Case& c : cases) {
        InputData data{InputParameters{}};
        ASSERT_TRUE(prepareSample(data, ramp(c.size))) << c.size;
        EXPECT_EQ(data.integrationPoints, c.expected) << c.size;
    }
}

TEST(InputDataTest, WideningUsesFifthValueFromEachEndAndLeavesRepeatedGridPoints) {
    InputData data{InputParameters{}};
    ASSERT_TRUE(prepareSample(data, {1, 1, 1, 1, 1, 2, 3, 4}));
    EXPECT_EQ(data.minDataValue, 1.0);
    EXPECT_EQ(data.maxDataValue, 4.0);
    // Fence at -9.5 and 13 narrows nothing.
    EXPECT_EQ(data.leftBoundary, 1.0);
    EXPECT_EQ(data.rightBoundary, 7.0);
    EXPECT_EQ(data.samplePointsUsed, 8);
    // The first five stations are all 0: the grid starts 0, 0, 0, ... and the
    // spacings there are the 1e-9 stand-in, never a true zero.
    ASSERT_GE(data.gridPoints.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(data.gridPoints[static_cast<std::size_t>(i)], 0.0) << i;
    }
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(data.fineSpacing[static_cast<std::size_t>(k)], 1e-9) << k;
    }
    for (double spacing : data.fineSpacing) {
        EXPECT_GT(spacing, 0.0);
    }
    for (double weight : data.simpsonMiddleWeight) {
        EXPECT_TRUE(std::isfinite(weight));
    }
}

TEST(InputDataTest, FarOutlierIsDroppedByTheFence) {
    InputData data{InputParameters{}};
    ASSERT_TRUE(prepareSample(data, {1, 2, 3, 4, 5, 6, 7, 8, 9, 1000}));
    // Q1 = 3, Q3 = 8: the widened 1994 becomes 8 + 7 * 5 = 43.
    EXPECT_EQ(data.rightBoundary, 43.0);
    EXPECT_EQ(data.leftBoundary, -3.0);
    EXPECT_EQ(data.samplePointsUsed, 9);
    ASSERT_EQ(data.unitSample.size(), 9u);
    // The kept values 1 .. 9 mapped onto [0, 1]: (x + 3) / 46.
    for (int i = 0; i < 9; ++i) {
        EXPECT_DOUBLE_EQ(data.unitSample[static_cast<std::size_t>(i)], (i + 4.0) / 46.0) << i;
    }
}

// Bounds act after the widening and the fence, and only where they are
// tighter: 1..9, 1000 has L = -3 and R = 43 without them.
TEST(InputDataTest, KnownBoundsClipTheBoundariesAfterTheFence) {
    struct Case {
        double lower;
        double upper;
        double left;
        double right;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {-inf, inf, -3.0, 43.0},  // unset: nothing changes
        {0.0, inf, 0.0, 43.0},    // the widened left boundary is raised
        {-10.0, 1000.0, -3.0, 43.0},  // looser than the boundaries: no effect
        {1.0, 9.0, 1.0, 9.0},     // bounds on the extreme kept values
    };
    for (const Case& c : cases) {
        InputParameters parameters;
        parameters.lowerBound = c.lower;
        parameters.upperBound = c.upper;
        InputData data{parameters};
        ASSERT_TRUE(prepareSample(data, {1, 2, 3, 4, 5, 6, 7, 8, 9, 1000}));
        EXPECT_EQ(data.leftBoundary, c.left) << c.lower;
        EXPECT_EQ(data.rightBoundary, c.right) << c.upper;
        EXPECT_EQ(data.samplePointsUsed, 9);
        EXPECT_EQ(data.gridPoints.front(), 0.0);
        EXPECT_EQ(data.gridPoints.back(), 1.0);
    }
}

// The fence narrows both ends here, so the boundaries expose which values
// the quartiles were taken from: L = Q1 - 7 (Q3 - Q1), R = Q3 + 7 (Q3 - Q1).
TEST(InputDataTest, QuartilesPickTheRightValuesForEachParity) {
    struct Case {
        std::vector<double> values;
        double left;
        double right;
    };
    const Case cases[] = {
        // N = 6: x[1], x[4].
        {{-1000, 10, 20, 30, 40, 1000}, -200, 250},
        // N = 7: x[1], x[5].
        {{-1000, 10, 20, 30, 40, 50, 1000}, -270, 330},
        // N = 8: (x[1] + x[2]) / 2, (x[5] + x[6]) / 2.
        {{-1000, 10, 20, 30, 40, 50, 60, 1000}, -265, 335},
        // N = 9: (x[1] + x[2]) / 2, (x[6] + x[7]) / 2.
        {{-1000, 10, 20, 30, 40, 50, 60, 70, 1000}, -335, 415},
    };
    for (const Case& c : cases) {
        InputData data{InputParameters{}};
        ASSERT_TRUE(prepareSample(data, c.values)) << c.values.size();
        EXPECT_EQ(data.leftBoundary, c.left) << "N = " << c.values.size();
        EXPECT_EQ(data.rightBoundary, c.right) << "N = " << c.values.size();
        EXPECT_EQ(data.samplePointsUsed, static_cast<int>(c.values.size()) - 2);
    }
}

// More than half of the values equal: Q3 - Q1 is 0, the fence is skipped, and
// the widened boundaries stay, so the sample can still be scaled.
TEST(InputDataTest, ZeroInterquartileRangeKeepsWidenedBoundaries) {
    InputData data{InputParameters{}};
    ASSERT_TRUE(prepareSample(data, {1, 1, 1, 1, 1, 1, 1, 1, 2, 3}));
    EXPECT_EQ(data.leftBoundary, 1.0);
    EXPECT_EQ(data.rightBoundary, 5.0);
    EXPECT_EQ(data.samplePointsUsed, 10);
    EXPECT_EQ(data.unitSample.front(), 0.0);
    EXPECT_EQ(data.unitSample.back(), 0.5);
}

TEST(InputDataTest, SampleOfOneValuePrintsItAndFails) {
    InputData data{InputParameters{}};
    testing::internal::CaptureStdout();
    const bool prepared = prepareSample(data, std::vector<double>(6, 3.5));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(prepared);
    EXPECT_EQ(output, "All input data has the same value : 3.5\n");
    EXPECT_EQ(data.minDataValue, 3.5);
    EXPECT_EQ(data.maxDataValue, 3.5);
    EXPECT_EQ(data.leftBoundary, 0.0);
    EXPECT_EQ(data.rightBoundary, 0.0);
    EXPECT_TRUE(data.gridPoints.empty());
    EXPECT_TRUE(data.basis.values.empty());
}

// Values that are not numbers make both boundaries NaN, and no value passes
// the boundary test.
TEST(InputDataTest, NoValueWithinBoundariesPrintsAndFails) {
    InputData data{InputParameters{}};
    testing::internal::CaptureStdout();
    const bool prepared =
        prepareSample(data, std::vector<double>(6, std::numeric_limits<double>::quiet_NaN()));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(prepared);
    EXPECT_EQ(output, "No data within specified boundaries\n");
    EXPECT_TRUE(data.unitSample.empty());
    EXPECT_TRUE(data.gridPoints.empty());
}

TEST(InputDataTest, FewerThanFiveValuesFailWithoutReadingPastTheSample) {
    for (int count = 0; count < 5; ++count) {
        InputData data{InputParameters{}};
        EXPECT_FALSE(prepareSample(data, ramp(count))) << count;
        EXPECT_TRUE(data.gridPoints.empty()) << count;
    }
}

// Eleven values 0 (five times), g, 199 (five times): boundaries 0 and 199, so
// the target spacing is 1/199 and g is a gap of g target spacings. The stride
// is 1, so every kept value but the last is a station: 0 five times, g/199,
// 1 four times, then the closing 1.
std::vector<double> gapSample(double gap) {
    return {0, 0, 0, 0, 0, gap, 199, 199, 199, 199, 199};
}

TEST(InputDataTest, WideGapIsCutIntoEqualPartsAndGroupedIntoSegments) {
    struct Case {
        double gap;                  // in target spacings
        std::vector<int> segments;   // recorded for the cut gap
    };
    const Case cases[] = {
        {2.5, {6}},                  // 3 parts, one segment
        {10.5, {22}},                // 11 parts, l = 10: still one segment
        {12.5, {14, 12}},            // 13 parts in groups of 13 / 2 = 6: 7 + 6
        {25.5, {18, 18, 16}},        // 26 parts in groups of 26 / 3 = 8: 9 + 9 + 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        InputData data{InputParameters{}};
        ASSERT_TRUE(prepareSample(data, gapSample(c.gap)));
        ASSERT_EQ(data.integrationPoints, 200);
        ASSERT_EQ(data.leftBoundary, 0.0);
        ASSERT_EQ(data.rightBoundary, 199.0);

        const std::vector<int>& counts = data.segmentPointCounts;
        const std::size_t cut = c.segments.size();
        ASSERT_GE(counts.size(), 5 + cut);
        for (std::size_t s = 0; s < 5; ++s) {
            EXPECT_EQ(counts[s], 2) << s;
            EXPECT_EQ(data.segmentWidths[s], 0.0) << s;
        }
        EXPECT_EQ(std::vector<int>(counts.begin() + 5, counts.begin() + 5 + static_cast<long>(cut)),
                  c.segments);
        const double gap = data.unitSample[5];
        const int parts = static_cast<int>(c.gap) + 1;
        for (std::size_t s = 0; s < cut; ++s) {
            EXPECT_NEAR(data.segmentWidths[5 + s], gap * (c.segments[s] / 2) / parts, 1e-15) << s;
        }
        // The grid steps through the gap evenly and lands on the station.
        for (int i = 1; i <= parts; ++i) {
            EXPECT_NEAR(data.gridPoints[static_cast<std::size_t>(5 + i)], gap * i / parts, 1e-15)
                << i;
        }
    }

    // The rest of the 12.5 sample: a gap of 186.5 spacings, 187 parts in
    // groups of 187 / 19 = 9, closed at 10 intervals: eighteen segments of 20
    // and one of 14; then four zero gaps of the stations at 1.
    InputData data{InputParameters{}};
    ASSERT_TRUE(prepareSample(data, gapSample(12.5)));
    const std::vector<int> tail(data.segmentPointCounts.begin() + 7, data.segmentPointCounts.end());
    std::vector<int> expectedTail(18, 20);
    expectedTail.push_back(14);
    expectedTail.insert(expectedTail.end(), 4, 2);
    EXPECT_EQ(tail, expectedTail);
    EXPECT_EQ(data.integrationPointsAdjusted, 1 + 5 + 13 + 187 + 4);
}

// Structural promises every prepared sample keeps, checked on a few shapes.
TEST(InputDataTest, PreparedSampleKeepsItsInvariants) {
    std::vector<std::vector<double>> samples = {
        {1, 1, 1, 1, 1, 2, 3, 4},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 1000},
        gapSample(12.5),
        ramp(1000),
    };
    std::vector<double> skewed(3000);
    for (std::size_t i = 0; i < skewed.size(); ++i) {
        skewed[i] = std::exp(static_cast<double>(i) / 400.0);
    }
    samples.push_back(skewed);

    for (const std::vector<double>& sample : samples) {
        SCOPED_TRACE("N = " + std::to_string(sample.size()));
        InputData data{InputParameters{}};
        ASSERT_TRUE(prepareSample(data, sample));
        const std::size_t m = static_cast<std::size_t>(data.samplePointsUsed);
        const std::size_t n = static_cast<std::size_t>(data.integrationPointsAdjusted);
        EXPECT_EQ(data.scaledSample.size(), m);
        EXPECT_EQ(data.unitSample.size(), m);
        ASSERT_EQ(data.gridPoints.size(), n);
        ASSERT_EQ(data.fineGrid.size(), 2 * n - 1);
        ASSERT_EQ(data.fineSpacing.size(), 2 * n - 2);
        ASSERT_EQ(data.simpsonMiddleWeight.size(), n);
        for (std::size_t i = 0; i < m; ++i) {
            EXPECT_LE(-1.0, data.scaledSample[i]);
            EXPECT_LE(data.scaledSample[i], 1.0);
            EXPECT_EQ(data.unitSample[i], (data.scaledSample[i] + 1.0) * 0.5);
        }

        EXPECT_EQ(data.gridPoints.front(), 0.0);
        // The last point is set to 1 before sorting; a cut gap that overshoots
        // 1 by rounding (the N = 11 sample ends at 1 + 2.7e-15) then sorts last.
        EXPECT_NEAR(data.gridPoints.back(), 1.0, 1e-12);
        EXPECT_NE(std::find(data.gridPoints.begin(), data.gridPoints.end(), 1.0),
                  data.gridPoints.end());
        EXPECT_TRUE(std::is_sorted(data.gridPoints.begin(), data.gridPoints.end()));
        for (std::size_t i = 1; i < n; ++i) {
            EXPECT_EQ(data.fineGrid[2 * i], data.gridPoints[i]);
            EXPECT_EQ(data.fineGrid[2 * i - 1],
                      (data.gridPoints[i] + data.gridPoints[i - 1]) * 0.5);
        }
        // Never coarser than the target spacing.
        const double target = 1.0 / (data.integrationPoints - 1);
        for (std::size_t i = 1; i < n; ++i) {
            EXPECT_LE(data.gridPoints[i] - data.gridPoints[i - 1], target * (1 + 1e-12));
        }

        const int halfSum = std::accumulate(data.segmentPointCounts.begin(),
                                            data.segmentPointCounts.end(), 0) / 2;
        EXPECT_EQ(halfSum, static_cast<int>(n) - 1);
        for (int count : data.segmentPointCounts) {
            EXPECT_EQ(count % 2, 0);
            EXPECT_GT(count, 0);
        }
        EXPECT_NEAR(std::accumulate(data.segmentWidths.begin(), data.segmentWidths.end(), 0.0),
                    1.0, 1e-12);

        // Simpson's rule is exact for cubics; zero-width panels carry 1e-9
        // stand-in spacings, hence the tolerance.
        double integral = 0.0;
        const auto f = [](double x) { return 4.0 * x * x * x - 3.0 * x * x + 2.0 * x; };
        for (std::size_t i = 1; i < n; ++i) {
            integral += data.simpsonLeftWeight[i] * f(data.fineGrid[2 * i - 2]) +
                        data.simpsonMiddleWeight[i] * f(data.fineGrid[2 * i - 1]) +
                        data.simpsonRightWeight[i] * f(data.fineGrid[2 * i]);
        }
        EXPECT_NEAR(integral, 1.0, 1e-7);

        // The basis is started on the fine grid itself, not a copy of it.
        EXPECT_EQ(data.basis.nodes, data.fineGrid.data());
        EXPECT_EQ(data.basis.nodeCount, static_cast<int>(2 * n - 1));
        EXPECT_EQ(data.basis.values.size(), 2u);
        EXPECT_EQ(data.basis.derivatives.size(), 2u);
    }
}

}  // namespace
}  // namespace ostrel
