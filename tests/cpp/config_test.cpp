#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "config/InputParameters.hpp"
#include "config/OutputControl.hpp"

namespace ostrel {
namespace {

TEST(InputParameters, DefaultsInFieldOrder) {
    const InputParameters p;
    EXPECT_EQ(p.minimumConfidence, 70.0);
    EXPECT_EQ(p.startingPartition, 1025);
    EXPECT_EQ(p.maxLagrange, 200);
    EXPECT_EQ(p.initialLagrange, 1);
    EXPECT_EQ(p.maxStagnantAdditions, 5);
    EXPECT_EQ(p.outlierFactor, 7.0);
    EXPECT_EQ(p.relativeImprovementTolerance, 0.1);
    EXPECT_EQ(p.initialStepSize, 0.1);
    EXPECT_EQ(p.minimumStepSize, 0.001);
    EXPECT_EQ(p.stepSizeDivisor, std::sqrt(2.0));
    EXPECT_EQ(p.attemptsPerStepSize, 100);
    EXPECT_TRUE(p.evaluationPoints.empty());
    EXPECT_FALSE(p.useEvaluationPoints);
}

TEST(InputParameters, CopiesAreIndependent) {
    InputParameters original;
    original.evaluationPoints = {1.0, 2.0};
    InputParameters copy = original;
    copy.evaluationPoints.push_back(3.0);
    copy.useEvaluationPoints = true;
    InputParameters assigned;
    assigned = original;
    assigned.evaluationPoints[0] = -1.0;
    EXPECT_EQ(original.evaluationPoints, (std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(original.useEvaluationPoints);
    EXPECT_EQ(copy.evaluationPoints.size(), 3u);
    EXPECT_EQ(assigned.evaluationPoints[0], -1.0);
}

TEST(OutputControl, LinesAreWrittenByteForByte) {
    testing::internal::CaptureStdout();
    OutputControl::error("All input data has the same value ", 3.5);
    OutputControl::error("No data within specified boundaries");
    OutputControl::error("ERROR: random number is negative\n");
    OutputControl::error("v", 1234567.0);
    OutputControl::error("v", 0.0001234567);
    OutputControl::error("v", 70.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "All input data has the same value : 3.5\n"
              "No data within specified boundaries\n"
              "ERROR: random number is negative\n\n"
              "v: 1.23457e+06\nv: 0.000123457\nv: 70\n");
}

}  // namespace
}  // namespace ostrel
