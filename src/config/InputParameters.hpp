// The settings every stage of a fit reads, with the limits that keep a run
// finite; entries that take settings from outside check them here first.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace ostrel {

// Settings of one estimation run. A plain value record: every variable and every
// prepared sample keeps its own copy, so changing the evaluation points of one
// variable never reaches another.
class InputParameters {
public:
    InputParameters() = default;
    InputParameters(const InputParameters&) = default;
    InputParameters& operator=(const InputParameters&) = default;
    virtual ~InputParameters();

    double minimumConfidence = 70.0;  // percent; /100 is the probability looked up in the QZ table
    std::int32_t startingPartition = 1025;
    std::int32_t maxLagrange = 200;
    std::int32_t initialLagrange = 1;
    std::int32_t maxStagnantAdditions = 5;
    double outlierFactor = 7.0;
    double relativeImprovementTolerance = 0.1;
    double initialStepSize = 0.1;
    double minimumStepSize = 0.001;
    double stepSizeDivisor = 1.4142135623730951;  // sqrt(2)
    std::int32_t attemptsPerStepSize = 100;
    std::vector<double> evaluationPoints;  // data units
    bool useEvaluationPoints = false;
    // Known limits of the variable, in data units. After the boundaries are
    // widened and fenced, a left boundary below lowerBound is raised to it and
    // a right boundary above upperBound lowered to it; the infinite defaults
    // change nothing. Every value of the sample must lie within them.
    double lowerBound = -std::numeric_limits<double>::infinity();
    double upperBound = std::numeric_limits<double>::infinity();
};

// Ceilings that keep one fit finite in time and memory. A fit's integration
// grid targets at most 1500 points, and a Chebyshev term of higher degree than
// that oscillates faster than the grid can follow; each multiplier in use costs
// two basis rows of the fine grid. A sweep tries attemptsPerStepSize trials
// with each of its step sizes, so it runs at most 10^5 * 10^3 = 10^8 trials.
constexpr std::int32_t maxLagrangeCeiling = 1500;
constexpr std::int32_t attemptsCeiling = 100000;
constexpr double stepSizesCeiling = 1000.0;

// Number of step sizes one sweep of the search tries before its step falls
// below the minimum, as a real number (NaN or infinity for unusable values).
double stepSizesPerSweep(const InputParameters& parameters);

// Throws std::invalid_argument naming the first field whose value would make a
// search run forever or write past its arrays. The record itself checks nothing;
// entries that accept settings from outside call this first.
void checkInputParameters(const InputParameters& parameters);

}  // namespace ostrel
