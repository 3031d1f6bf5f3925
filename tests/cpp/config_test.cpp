/*
 * Pins the default fit settings and the ranges checkInputParameters accepts, the exact bytes
 * OutputControl writes or captures, and when an Interruption runs its check. Range cases start
 * from default parameters and change one field, so a refusal can be traced to that change. Line
 * capture and the interruption check both belong to a thread, so those tests start a second thread
 * to show that it is unaffected. Tests that redirect a surviving thread's lines put the earlier
 * destination back before they end, or later tests would lose their output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/InputParameters.hpp"
#include "config/Interruption.hpp"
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
    // Checked after both the constructed and the assigned copy have changed, so storage shared
    // through either would show here.
    EXPECT_EQ(original.evaluationPoints, (std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(original.useEvaluationPoints);
    EXPECT_EQ(copy.evaluationPoints.size(), 3u);
    EXPECT_EQ(assigned.evaluationPoints[0], -1.0);
}

// Every field is checked against a range that keeps a fit finite in time and
// memory; each case changes one field of the defaults to just past its edge,
// or to just inside it.
struct Setting {
    const char* name;
    // A plain function pointer, so a case's lambda can't capture anything.
    void (*change)(InputParameters&);
    const char* field;  // named in the refusal; empty when accepted
};

class ParameterRangeTest : public testing::TestWithParam<Setting> {};

TEST_P(ParameterRangeTest, RefusesJustPastTheEdge) {
    InputParameters p;
    GetParam().change(p);
    const std::string field = GetParam().field;
    // An accepted case ends here; without the return it would go on to the part that demands a
    // refusal.
    if (field.empty()) {
        EXPECT_NO_THROW(checkInputParameters(p));
        return;
    }
    try {
        checkInputParameters(p);
        // FAIL returns from the test, so an accepted value never reaches the handler. An exception
        // of another type isn't caught here and fails the test too.
        FAIL() << "accepted";
    } catch (const std::invalid_argument& refused) {
        // Searching backwards from position 0 can match only at the start, so the message must
        // begin with the field's name, not merely contain it.
        EXPECT_EQ(std::string(refused.what()).rfind(field + " must be", 0), 0u) << refused.what();
    }
}

// By the formula below, d = 100^(1/998) gives 1 + 998 = 999 step sizes, while 1.0000000001 gives
// about 4.6e10. The subnormal minimum step gives over 2000 even with the default divisor, so its
// refusal names stepSizeDivisor although the case changes minimumStepSize. The last argument makes
// each case's name part of its test name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterRangeTest,
    testing::Values(
        Setting{"Defaults", [](InputParameters&) {}, ""},
        Setting{"PartitionOf2", [](InputParameters& p) { p.startingPartition = 2; }, ""},
        Setting{"PartitionOf1", [](InputParameters& p) { p.startingPartition = 1; },
                "startingPartition"},
        Setting{"MultipliersAtCeiling", [](InputParameters& p) { p.maxLagrange = 1500; }, ""},
        Setting{"MultipliersAboveCeiling", [](InputParameters& p) { p.maxLagrange = 1501; },
                "maxLagrange"},
        Setting{"AttemptsAtCeiling", [](InputParameters& p) { p.attemptsPerStepSize = 100000; },
                ""},
        Setting{"AttemptsAboveCeiling",
                [](InputParameters& p) { p.attemptsPerStepSize = 100001; },
                "attemptsPerStepSize"},
        // 1 + log(0.1 / 0.001) / log(d) step sizes: 1000 at d = 100^(1/999).
        Setting{"DivisorFor999StepSizes",
                [](InputParameters& p) { p.stepSizeDivisor = std::pow(100.0, 1.0 / 998.0); },
                ""},
        Setting{"DivisorNearOne", [](InputParameters& p) { p.stepSizeDivisor = 1.0000000001; },
                "stepSizeDivisor"},
        Setting{"SubnormalMinimumStep", [](InputParameters& p) { p.minimumStepSize = 5e-324; },
                "stepSizeDivisor"}),
    [](const testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

// A value follows the text after ": " with six significant digits, so 1234567 becomes 1.23457e+06.
// The newline is added even when the text ends in one, which leaves a blank line after the third
// message.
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

TEST(OutputControl, CapturedLinesHoldTheSameBytesAndStayOnTheirThread) {
    std::vector<std::string> lines;
    testing::internal::CaptureStdout();
    std::vector<std::string>* before = OutputControl::captureInto(&lines);
    OutputControl::error("All input data has the same value ", 3.5);
    std::thread other([] { OutputControl::error("from another thread"); });
    // Joined before stdout is read, so the other thread's line is sure to be there and to come
    // first.
    other.join();
    OutputControl::error("ERROR: random number is negative\n");
    // One call does two jobs: the returned pointer shows that lines was the destination, and
    // passing before restores the earlier one, so "after" goes to stdout.
    EXPECT_EQ(OutputControl::captureInto(before), &lines);
    OutputControl::error("after");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "from another thread\nafter\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"All input data has the same value : 3.5\n",
                                               "ERROR: random number is negative\n\n"}));
}

// Lines captured on one thread and written on another come out as the first
// thread would have written them, into the writer's own capture if it has one.
TEST(OutputControl, CapturedLinesWrittenElsewhereKeepTheirBytes) {
    std::vector<std::string> captured;
    std::thread worker([&captured] {
        OutputControl::captureInto(&captured);
        OutputControl::error("All input data has the same value ", 3.5);
        OutputControl::error("ERROR: random number is negative\n");
        OutputControl::captureInto(nullptr);
    });
    // The join makes the worker's additions to captured visible before this thread reads them.
    worker.join();
    testing::internal::CaptureStdout();
    for (const std::string& line : captured) {
        // A captured line already holds its separator and newline; passing it to error instead
        // would add a second newline.
        OutputControl::write(line);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "All input data has the same value : 3.5\nERROR: random number is negative\n\n");
    // Second round: this thread now has a capture of its own, and write must follow it just as
    // error does.
    std::vector<std::string> again;
    std::vector<std::string>* before = OutputControl::captureInto(&again);
    for (const std::string& line : captured) {
        OutputControl::write(line);
    }
    OutputControl::captureInto(before);
    EXPECT_EQ(again, captured);
}

TEST(Interruption, CheckNowRunsTheThreadsCheckAtOnceAndNothingWithoutOne) {
    Interruption::checkNow();
    // Declared outside the block because the check refers to it, and it is read again after the
    // interruption is gone.
    int checks = 0;
    {
        const Interruption interruption([&checks] { ++checks; });
        Interruption::checkNow();
        Interruption::checkNow();
        // Unlike checkNow, poll respects the interval, which the checks just made have restarted,
        // so the count stays at 2.
        Interruption::poll();  // within the interval: no check
        EXPECT_EQ(checks, 2);
        // This thread has no check of its own and must not run the one set by the thread that
        // started it.
        std::thread other([] { Interruption::checkNow(); });
        other.join();
        EXPECT_EQ(checks, 2);
    }
    // The check ends with the block that held the interruption, so this call does nothing, like
    // the first one.
    Interruption::checkNow();
    EXPECT_EQ(checks, 2);
}

TEST(InputParameters, BoundsDefaultToInfinityAndMustBeOrdered) {
    InputParameters p;
    EXPECT_EQ(p.lowerBound, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(p.upperBound, std::numeric_limits<double>::infinity());
    EXPECT_NO_THROW(checkInputParameters(p));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Equal bounds are refused as well as reversed ones. NaN is tried on each side because every
    // ordered comparison with it is false, so a test for lower >= upper alone would let it
    // through.
    const double bad[][2] = {{1.0, 1.0}, {2.0, 1.0}, {nan, 1.0}, {0.0, nan},
                             {std::numeric_limits<double>::infinity(), 5.0}};
    for (const auto& bounds : bad) {
        // Both bounds are overwritten each time, so reusing p carries nothing over from the
        // previous pair.
        p.lowerBound = bounds[0];
        p.upperBound = bounds[1];
        EXPECT_THROW(checkInputParameters(p), std::invalid_argument)
            << bounds[0] << " " << bounds[1];
    }
}

}  // namespace
}  // namespace ostrel
