// A search fit's plot grid and evaluation points, as the grid estimation
// reports them for each variable.
#pragma once

#include <vector>

namespace ostrel {

class InputParameters;
class InputData;
class MinimizeScore;

// Evaluates a finished fit in data units: the density and CDF on a plot grid
// that follows the fine integration grid, and the density at given points.
class WriteResults {
public:
    WriteResults() = default;
    virtual ~WriteResults();

    // Replaces the plot grid; replaces the evaluation results only when the
    // parameters ask for evaluation points.
    void evaluate(const InputParameters& parameters, const InputData& data,
                  const MinimizeScore& search);

    std::vector<double> plotPoints;
    std::vector<double> plotCdf;  // CDF at the right end of the interval starting at plotPoints[j]
    std::vector<double> evaluationPoints;
    std::vector<double> evaluationDensity;
};

}  // namespace ostrel
