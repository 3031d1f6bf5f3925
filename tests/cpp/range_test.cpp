/*
 * Checks which sample ranges are accepted, from the bare range up to a whole estimation. A table
 * of ends goes through SampleRange, whose problem() is empty for a usable range and otherwise
 * names the limit broken: magnitude, smallest span, or spacings of doubles across the span. The
 * other tests follow a refusal upwards: prepare() returns false and keeps a reason, while
 * runEstimation throws and leaves its output buffers as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/InputParameters.hpp"
#include "module/runEstimation.hpp"
#include "preparation/InputData.hpp"
#include "preparation/SampleRange.hpp"

namespace ostrel {
namespace {

constexpr double largest = std::numeric_limits<double>::max();

// Each limit on both sides of its edge; the edges are exact doubles.
struct Edge {
    const char* name;
    double left;
    double right;
    const char* fault;  // empty when accepted
};

class SampleRangeEdgeTest : public testing::TestWithParam<Edge> {};

TEST_P(SampleRangeEdgeTest, AcceptsUpToTheLimitAndRefusesBeyond) {
    const Edge edge = GetParam();
    const std::string problem = SampleRange(edge.left, edge.right).problem();
    if (std::string(edge.fault).empty()) {
        EXPECT_EQ(problem, "");
    } else {
        EXPECT_NE(problem.find(edge.fault), std::string::npos) << problem;
    }
}

// Dividing the largest double by 4 changes only the exponent, so that edge is exact and nextafter
// steps one double past it. The last argument turns each name into a test suffix, so names must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleRangeEdgeTest,
    testing::Values(
        Edge{"MagnitudeAtQuarterOfLargest", -largest / 4, 0.0, ""},
        Edge{"MagnitudeAboveQuarterOfLargest", std::nextafter(-largest / 4, -largest), 0.0,
             "DBL_MAX/4"},
        Edge{"InfiniteBoundary", 0.0, std::numeric_limits<double>::infinity(), "DBL_MAX/4"},
        Edge{"NotANumber", std::nan(""), 1.0, "DBL_MAX/4"},
        Edge{"SpanOfTwoToMinus970", 0.0, std::ldexp(1.0, -970), ""},
        Edge{"SpanJustBelowTwoToMinus970", 0.0, std::nextafter(std::ldexp(1.0, -970), 0.0),
             "2^-970"},
        Edge{"SubnormalSpan", 0.0, 4e-323, "2^-970"},
        // Between 1 and 2 doubles are 2^-52 apart: 2^26 of them make 2^-26.
        Edge{"TwoToThe26Spacings", 1.0, 1.0 + std::ldexp(1.0, -26), ""},
        Edge{"FewerThanTwoToThe26Spacings", 1.0,
             1.0 + std::ldexp(1.0, -26) - std::ldexp(1.0, -52), "2^26 spacings"},
        Edge{"FarOffsetWithSmallSpread", 1e15 - 0.5, 1e15 + 1.0, "2^26 spacings"},
        Edge{"OrdinaryRange", -3.0, 43.0, ""}),
    [](const testing::TestParamInfo<Edge>& info) { return std::string(info.param.name); });

TEST(SampleRangeTest, PreparationRefusesAnUnrepresentableRangeWithoutPrinting) {
    InputData data{InputParameters{}};
    // Doubles near 1e15 are 0.125 apart, so these are five neighbours spanning just 4 spacings.
    data.sortedSample = {1e15, 1e15 + 0.125, 1e15 + 0.25, 1e15 + 0.375, 1e15 + 0.5};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(data.prepare());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(data.gridPoints.empty());
    EXPECT_NE(data.failureReason().find("subtract an offset"), std::string::npos);
}

TEST(SampleRangeTest, EstimationRefusesTheColumnBeforeAnyWork) {
    // Column 0 is ordinary; column 1 holds two values near the largest
    // double, which the outlier fence cannot remove.
    const std::vector<double> data = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 1e308, 1e308};
    // The -1 fill shows up any write made before the refusal.
    std::vector<double> coordinates(4, -1.0);
    std::vector<double> joint(4, -1.0);
    try {
        runEstimation(data.data(), 6, 2, 2, coordinates.data(), joint.data());
        FAIL() << "no exception";
    } catch (const std::invalid_argument& refused) {
        // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
        // rest of the message free.
        EXPECT_EQ(std::string(refused.what()).rfind("samples: column 1 could not be estimated: "
                                                    "its widened range [-1e+308, inf]",
                                                    0),
                  0u)
            << refused.what();
    }
    EXPECT_EQ(coordinates, std::vector<double>(4, -1.0));
    EXPECT_EQ(joint, std::vector<double>(4, -1.0));
}

}  // namespace
}  // namespace ostrel
