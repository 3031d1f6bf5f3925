// Refuses settings that would make a search run forever or write past its
// arrays, before any fit starts.
#include "config/InputParameters.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ostrel {

namespace {

template <typename Value>
void require(bool condition, const char* field, const char* rule, Value value) {
    if (!condition) {
        std::ostringstream text;
        text << field << " must be " << rule << ", got " << value;
        throw std::invalid_argument(text.str());
    }
}

}  // namespace

InputParameters::~InputParameters() = default;

void checkInputParameters(const InputParameters& p) {
    // Written so that NaN fails every test.
    require(p.minimumConfidence > 0.0 && p.minimumConfidence < 100.0, "minimumConfidence",
            "a percentage strictly between 0 and 100", p.minimumConfidence);
    // A partition of one point divides by zero when spread over the sample.
    require(p.startingPartition >= 2, "startingPartition", "at least 2", p.startingPartition);
    // The search steps to two multipliers when the flat density fails at once.
    require(p.maxLagrange >= 2 && p.maxLagrange <= maxLagrangeCeiling, "maxLagrange",
            "between 2 and 1500", p.maxLagrange);
    require(p.initialLagrange >= 1 && p.initialLagrange <= p.maxLagrange, "initialLagrange",
            "between 1 and maxLagrange", p.initialLagrange);
    require(p.maxStagnantAdditions >= 0, "maxStagnantAdditions", "at least 0",
            p.maxStagnantAdditions);
    require(p.outlierFactor > 0.0 && std::isfinite(p.outlierFactor), "outlierFactor",
            "positive and finite", p.outlierFactor);
    require(p.relativeImprovementTolerance >= 0.0 && std::isfinite(p.relativeImprovementTolerance),
            "relativeImprovementTolerance", "non-negative and finite",
            p.relativeImprovementTolerance);
    require(p.initialStepSize > 0.0 && std::isfinite(p.initialStepSize), "initialStepSize",
            "positive and finite", p.initialStepSize);
    require(p.minimumStepSize > 0.0 && p.minimumStepSize < p.initialStepSize, "minimumStepSize",
            "positive and below initialStepSize", p.minimumStepSize);
    // A divisor of 1 or less never shrinks the step below its floor.
    require(p.stepSizeDivisor > 1.0 && std::isfinite(p.stepSizeDivisor), "stepSizeDivisor",
            "greater than 1 and finite", p.stepSizeDivisor);
    require(p.attemptsPerStepSize >= 1 && p.attemptsPerStepSize <= attemptsCeiling,
            "attemptsPerStepSize", "between 1 and 100000", p.attemptsPerStepSize);
    const double stepSizes = stepSizesPerSweep(p);
    require(stepSizes <= stepSizesCeiling, "stepSizeDivisor",
            "large enough, with minimumStepSize, for at most 1000 step sizes per sweep "
            "(1 + log(initialStepSize / minimumStepSize) / log(stepSizeDivisor))",
            stepSizes);
    // Infinite bounds are the unset ones; NaN and an empty interval are refused.
    require(p.lowerBound < std::numeric_limits<double>::infinity(), "lowerBound",
            "below +infinity", p.lowerBound);
    require(p.upperBound > -std::numeric_limits<double>::infinity(), "upperBound",
            "above -infinity", p.upperBound);
    require(p.lowerBound < p.upperBound, "lowerBound", "below upperBound", p.lowerBound);
}

double stepSizesPerSweep(const InputParameters& p) {
    return 1.0 + std::log(p.initialStepSize / p.minimumStepSize) / std::log(p.stepSizeDivisor);
}

}  // namespace ostrel
