#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "multivariate/Variable.hpp"

namespace ostrel {

// Builds the joint density of all variables on a grid of K points per variable
// by the chain rule: the first variable's marginal density times, for each later
// variable, a density fitted only on the rows that share the earlier variables'
// equal-probability bins.
class JointProbability {
public:
    JointProbability(std::vector<Variable> variables, std::int32_t gridCount);
    JointProbability(const JointProbability&) = delete;
    JointProbability& operator=(const JointProbability&) = delete;
    virtual ~JointProbability();

    // Runs every pass and fills jointDensity; called once. Throws
    // std::invalid_argument naming the column when a marginal fit is impossible.
    void compute();

    std::vector<Variable> variables;
    std::vector<double> jointDensity;  // last variable's index varies fastest
    std::int32_t gridCount = 0;
    std::int32_t variableCount = 0;
    std::int32_t jointSize = 0;
    std::vector<std::vector<std::int32_t>> cellCombinations;  // component 0 varies fastest
    std::vector<double> edgeProbabilities;
    std::vector<double> pointProbabilities;
    // Called after every marginal and conditional pass (a cell with too few rows
    // counts as a pass), so that a caller can report progress or stop the run by
    // throwing. Empty by default.
    std::function<void()> onPassFinished;

private:
    void passFinished() const;
};

// The ascending values present in both ascending lists.
std::vector<std::int32_t> intersectSorted(std::vector<std::int32_t> a,
                                          std::vector<std::int32_t> b);

}  // namespace ostrel
