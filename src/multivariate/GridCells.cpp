/*
 * Repeats the marginal part of a grid estimation to count the conditional cells that would get no
 * fit. Each variable is fitted and binned at the probabilities JointProbability supplies, then
 * JointModel's static helpers turn the bins into row lists per cell. The cells can only be built
 * once every variable has its bins.
 */
#include "multivariate/GridCells.hpp"

#include <cstddef>
#include <utility>

#include "config/Interruption.hpp"
#include "multivariate/JointModel.hpp"
#include "multivariate/JointProbability.hpp"

namespace ostrel {

std::int64_t countEmptyGridCells(std::vector<Variable> variables, std::int32_t gridCount) {
    if (variables.size() < 2) {
        return 0;
    }
    // The driver supplies the estimation's probability vectors.
    JointProbability grid(std::move(variables), gridCount);
    const auto d = static_cast<std::int32_t>(grid.variables.size());
    const auto rows = static_cast<std::int64_t>(grid.variables[0].sample.size());
    std::vector<std::vector<std::int32_t>> rowBins;
    for (Variable& variable : grid.variables) {
        Interruption::poll();
        variable.estimateMarginal(grid.edgeProbabilities, grid.pointProbabilities);
        rowBins.push_back(JointModel::binOfEachRow(variable.binMembers, rows));
    }
    const auto cells = JointModel::cellRowsByLevel(rowBins, gridCount, rows, d);
    std::int64_t empty = 0;
    for (std::int32_t later = 1; later < d; ++later) {
        const std::vector<double>& sample = grid.variables[static_cast<std::size_t>(later)].sample;
        for (const auto& cell : cells[static_cast<std::size_t>(later)]) {
            bool allEqual = true;
            for (const std::int32_t row : cell) {
                allEqual = allEqual && sample[static_cast<std::size_t>(row)] ==
                                           sample[static_cast<std::size_t>(cell.front())];
            }
            // A cell without rows leaves allEqual true and never reads front(). A cell of 4 rows
            // counts whatever its values; one of 5 counts only when they are all equal.
            if (static_cast<std::int32_t>(cell.size()) < JointModel::minimumCellRows || allEqual) {
                ++empty;
            }
        }
    }
    return empty;
}

}  // namespace ostrel
