#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "multivariate/Mixture.hpp"
#include "results/FittedDensity.hpp"

namespace ostrel {

// The joint density of d variables as a continuous function, by the chain rule
//     f(x) = f_0(x_0) * f_1(x_1 | x_0) * ... * f_(d-1)(x_(d-1) | x_0 ... x_(d-2)).
// Each variable v gets its own marginal fit and K equal-probability bins from
// it. Variable k is fitted once per cell, a combination of bins of the earlier
// variables, on the rows of that cell. Its conditional factor at a point is a
// mixture of the fits of the neighbouring cells, weighted multilinearly in
// probability units: u_v = F_v(x_v), bin b centred at (b + 1/2) / K. The weights
// sum to one, so every factor integrates to one over its variable and the model
// integrates to one.
//
// A cell that cannot be fitted (fewer than minimumCellRows rows, all values
// equal, or a fit that refuses the rows) uses the fit of the same rows without
// its last conditioning variable, and so on down to the variable's marginal fit.
class JointModel {
public:
    // Makes one fit of the given values; throws std::invalid_argument when they
    // cannot be fitted. Every fit of the model goes through it.
    using FitFunction = std::function<FittedDensity(std::vector<double>)>;
    // Called after every fit or fall-back with the number done and the number
    // expected so far (which grows when a cell needs a coarser fit).
    using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

    enum class CellStatus : std::int8_t { fitted, tooFewRows, allEqual, refused };

    static constexpr std::int32_t minimumCellRows = 5;

    // columns[v] holds variable v's values in row order; all columns have the
    // same length. Throws std::invalid_argument naming the column when a
    // marginal fit fails.
    JointModel(std::vector<std::vector<double>> columns, std::int32_t binCount, FitFunction fit,
               const Progress& progress = Progress());
    JointModel(const JointModel&) = delete;
    JointModel& operator=(const JointModel&) = delete;
    virtual ~JointModel();

    // The bin of every row from a variable's bin member lists; -1 for none.
    static std::vector<std::int32_t> binOfEachRow(const std::vector<std::vector<int>>& binMembers,
                                                  std::int64_t rowCount);
    // The rows of every cell, level by level: level j holds K^j lists, prefix
    // e's rows in ascending order (first variable slowest). rowBins[v][r] is
    // the bin of row r in variable v, or -1 for none; level 0 is all rows.
    static std::vector<std::vector<std::vector<std::int32_t>>> cellRowsByLevel(
        const std::vector<std::vector<std::int32_t>>& rowBins, std::int32_t binCount,
        std::int64_t rowCount, std::int32_t levels);

    // Density at one point of variableCount coordinates; NaN if one is NaN.
    double density(const double* point) const;
    double logDensity(const double* point) const;
    // The distribution of variable k given the first k coordinates of point.
    Mixture conditional(std::int32_t k, const double* point) const;
    // Maps 2d - 1 uniforms in [0, 1) to one draw of the model: the first
    // variable by its quantile function, each later one as a mixture draw
    // (one uniform picks the cell, the next inverts its fit).
    void draw(const double* uniforms, double* point) const;

    std::int32_t variableCount = 0;
    std::int32_t binCount = 0;
    std::int64_t rowCount = 0;
    // Every fit made: marginals first (fit v is variable v's), then cells and
    // their coarser replacements in the order they were made.
    std::vector<std::shared_ptr<const FittedDensity>> fits;
    std::vector<std::int32_t> fitVariable;
    std::vector<std::int32_t> fitLevel;  // number of conditioning variables
    std::vector<std::int64_t> fitCell;   // prefix of fitLevel bins, first variable slowest
    std::vector<std::int32_t> fitRows;
    // Per variable: K + 1 bin edges of its marginal fit, and the bin of every
    // row (-1 for a row at or beyond the last edge, which no cell holds).
    std::vector<std::vector<double>> binEdges;
    std::vector<std::vector<std::int32_t>> rowBins;
    // Per later variable k (index k; entry 0 empty): for each of its K^k cells
    // the rows it holds, how its own fit went, and the fit used with its level.
    std::vector<std::vector<std::int32_t>> cellRows;
    std::vector<std::vector<CellStatus>> cellStatus;
    std::vector<std::vector<std::int32_t>> cellFit;
    std::vector<std::vector<std::int32_t>> cellLevel;

private:
    // Index of the fit of variable k on the rows of prefix cell at level, made
    // on first use; -1 with the reason when those rows cannot be fitted.
    std::pair<std::int32_t, CellStatus> fitCellRows(std::int32_t k, std::int32_t level,
                                                    std::int64_t cell,
                                                    const std::vector<std::int32_t>& rows);
    // The fit used for variable k in cell at level, falling back as needed.
    std::pair<std::int32_t, std::int32_t> resolve(std::int32_t k, std::int32_t level,
                                                  std::int64_t cell);
    void reportFit();

    std::vector<std::vector<double>> columns;
    FitFunction fitFunction;
    Progress progress;
    std::int64_t done = 0;
    std::int64_t expected = 0;
    // Rows of every prefix at every level, so that coarser fits can find them.
    std::vector<std::vector<std::vector<std::int32_t>>> prefixRows;
    std::map<std::tuple<std::int32_t, std::int32_t, std::int64_t>,
             std::pair<std::int32_t, CellStatus>>
        coarserFits;
};

}  // namespace ostrel
