// The grid estimation of a joint density, behind _getpdf: the chain rule
// evaluated on a grid of points per variable.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "multivariate/Variable.hpp"

namespace ostrel {

class WorkerPool;

// Builds the joint density of all variables on a grid of K points per variable
// by the chain rule: the first variable's marginal density times, for each later
// variable, a density fitted only on the rows that share the earlier variables'
// equal-probability bins. The marginal fits, and then the cell fits of each
// later variable, are independent and run on `workers` threads; everything
// the caller sees (results, console lines, callbacks, errors) comes out as
// from fits run one after another in index order.
class JointProbability {
public:
    JointProbability(std::vector<Variable> variables, std::int32_t gridCount);
    JointProbability(const JointProbability&) = delete;
    JointProbability& operator=(const JointProbability&) = delete;
    virtual ~JointProbability();

    // Runs every pass and fills jointDensity; called once. Throws
    // std::invalid_argument naming the column when a marginal fit is
    // impossible, or the column and its cell (the bins of the earlier
    // columns) when a cell's rows cannot be represented even centred: the
    // first such pass, once no fit runs any more. A cell of too few rows to
    // fit gives zeros (and says so with reportSmallCells).
    void compute();

    std::vector<Variable> variables;
    std::vector<double> jointDensity;  // last variable's index varies fastest
    std::int32_t gridCount = 0;
    std::int32_t variableCount = 0;
    std::int32_t jointSize = 0;
    // Cells that got no fit of their own (fewer than 5 rows, or all their
    // values equal) and so give zeros, counted by compute().
    std::int64_t emptyCells = 0;
    std::vector<std::vector<std::int32_t>> cellCombinations;  // component 0 varies fastest
    std::vector<double> edgeProbabilities;
    std::vector<double> pointProbabilities;
    // Called after every marginal and conditional pass (a cell with too few rows
    // counts as a pass), so that a caller can report progress or stop the run by
    // throwing. Empty by default.
    // Called on the calling thread only, in pass order.
    std::function<void()> onPassFinished;
    // Threads for the fits; 1 runs them all on the calling thread.
    std::int32_t workers = 1;
    // Whether a cell of too few rows to fit writes a console line saying so.
    // Off, such cells give their zeros as silently as _getpdf always has
    // (its console output stays as it was).
    bool reportSmallCells = false;

private:
    void passFinished() const;
    // Runs pass(i) for every i in [0, count) on the pool. On the calling
    // thread and in index order, as each pass and all before it are done,
    // writes the console lines the pass wrote and reports it finished, or
    // rethrows the std::invalid_argument it threw, which stops the rest.
    void runPasses(const WorkerPool& pool, std::int64_t count,
                   const std::function<void(std::int64_t)>& pass) const;
};

// The ascending values present in both ascending lists.
std::vector<std::int32_t> intersectSorted(std::vector<std::int32_t> a,
                                          std::vector<std::int32_t> b);

}  // namespace ostrel
