// The continuous joint model: a joint density that can be evaluated and sampled
// at any point, built from marginal and conditional fits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "multivariate/Mixture.hpp"
#include "results/FittedDensity.hpp"

namespace ostrel {

class WorkerPool;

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
// A fit may be made on its values less a round offset (a cell whose rows span
// too few spacings of doubles for a fit of their own units); the model then
// keeps that offset with the fit and reads the fit at points less it.
//
// A cell that cannot be fitted (fewer than minimumCellRows rows, all values
// equal, or a fit that refuses the rows) uses the fit of the same rows without
// its last conditioning variable, and so on down to the variable's marginal fit.
//
// The fits are made in batches of independent samples: the marginals, then for
// each later variable its cells, then the coarser fits its refused cells need,
// one level at a time. A batch may run its fits anywhere (threads, other
// processes); the model is then assembled from the outcomes in one fixed
// order, so that it is the same however and wherever the fits ran.
class JointModel {
public:
    // Makes one fit of the given values; throws std::invalid_argument when they
    // cannot be fitted. Every fit of the model goes through it.
    using FitFunction = std::function<FittedDensity(std::vector<double>)>;
    // The same, where the fit may be of the values less an offset, which it
    // sets (0 for a fit of the values as they are).
    using CentringFitFunction =
        std::function<FittedDensity(std::vector<double> values, double& offset)>;
    // Called after every fit or fall-back with the number done and the number
    // expected so far (which grows when a cell needs a coarser fit).
    using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

    // One fit of a batch: the fit, or the reason its values were refused, and
    // the console lines it wrote, which the model writes again, in its own
    // order, when it takes the fit.
    struct FitOutcome {
        std::shared_ptr<const FittedDensity> fit;
        std::string refusal;
        std::vector<std::string> lines;
        // What the fit's values had subtracted: it describes x - offset.
        double offset = 0.0;
    };
    // Makes one fit of every sample, returning the outcomes in the samples'
    // order; calls fitDone on the constructing thread after each fit.
    using FitBatch = std::function<std::vector<FitOutcome>(
        std::vector<std::vector<double>> samples, const std::function<void()>& fitDone)>;

    // Runs fit on values on the calling thread, collecting its console lines
    // and turning std::invalid_argument into a refusal. Any other exception
    // (an interruption) passes.
    static FitOutcome outcomeOf(const FitFunction& fit, std::vector<double> values);
    static FitOutcome outcomeOf(const CentringFitFunction& fit, std::vector<double> values);
    // A batch that runs fit on the pool's threads.
    static FitBatch pooledBatch(FitFunction fit, std::shared_ptr<const WorkerPool> pool);
    static FitBatch pooledBatch(CentringFitFunction fit, std::shared_ptr<const WorkerPool> pool);

    enum class CellStatus : std::int8_t { fitted, tooFewRows, allEqual, refused };

    static constexpr std::int32_t minimumCellRows = 5;

    // columns[v] holds variable v's values in row order; all columns have the
    // same length. Throws std::invalid_argument naming the column when a
    // marginal fit fails.
    JointModel(std::vector<std::vector<double>> columns, std::int32_t binCount, FitFunction fit,
               const Progress& progress = Progress());
    // The same model with every batch of fits made by batch.
    JointModel(std::vector<std::vector<double>> columns, std::int32_t binCount, FitBatch batch,
               const Progress& progress = Progress());
    // What a fitted model is rebuilt from without fitting: its fits, the bin
    // edges and every cell's rows, status and fit. The members of the same
    // names describe them.
    struct Stored {
        std::int32_t binCount = 0;
        std::int64_t rowCount = 0;
        std::vector<std::shared_ptr<const FittedDensity>> fits;
        std::vector<std::int32_t> fitVariable;
        std::vector<std::int32_t> fitLevel;
        std::vector<std::int64_t> fitCell;
        std::vector<std::int32_t> fitRows;
        // Empty, or one finite offset per fit; empty stands for all zero.
        std::vector<double> fitOffset;
        std::vector<std::vector<double>> binEdges;
        std::vector<std::vector<std::int32_t>> cellRows;
        std::vector<std::vector<CellStatus>> cellStatus;
        std::vector<std::vector<std::int32_t>> cellFit;
        std::vector<std::vector<std::int32_t>> cellLevel;
    };
    // The model a Stored describes; runs no fit. Throws std::invalid_argument
    // when the parts disagree (a cell's fit out of range or of another
    // variable, a table of the wrong length), so that evaluation never reads
    // past a table. rowBins stays empty: only fitting reads it.
    explicit JointModel(Stored stored);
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
    // What each fit's values had subtracted; 0 for most.
    std::vector<double> fitOffset;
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
    using Key = std::tuple<std::int32_t, std::int32_t, std::int64_t>;  // variable, level, cell
    // A cell fit made ahead of assembly; status fitted or refused once tried.
    struct Planned {
        CellStatus status = CellStatus::tooFewRows;
        FitOutcome outcome;
    };

    std::vector<FitOutcome> runBatch(std::vector<std::vector<double>> samples);
    // Makes the fits of variable k's cells and of every coarser cell they
    // fall back to, level by level.
    void planVariable(std::int32_t k);
    // Makes the fits of variable k on the given prefixes of one level, keeping
    // them in planned; returns the prefixes whose rows could not be fitted.
    std::vector<std::int64_t> planLevel(std::int32_t k, std::int32_t level,
                                        const std::vector<std::int64_t>& cells);
    // Index of the fit of variable k on the rows of prefix cell at level,
    // taken from the planned fits on first use; -1 with the reason when those
    // rows cannot be fitted.
    std::pair<std::int32_t, CellStatus> fitCellRows(std::int32_t k, std::int32_t level,
                                                    std::int64_t cell, std::int32_t rowCount);
    // The fit used for variable k in cell at level, falling back as needed.
    std::pair<std::int32_t, std::int32_t> resolve(std::int32_t k, std::int32_t level,
                                                  std::int64_t cell);
    void reportFit();
    // Appends a fit made of the values less offset, with its bookkeeping.
    std::int32_t keepFit(std::shared_ptr<const FittedDensity> fit, double offset,
                         std::int32_t variable, std::int32_t level, std::int64_t cell,
                         std::int32_t rows);
    // Point x of variable v's units as fit i reads it.
    double inFit(std::size_t i, double x) const;
    static void writeLines(const std::vector<std::string>& lines);

    std::vector<std::vector<double>> columns;
    FitBatch fitBatch;
    Progress progress;
    std::int64_t done = 0;
    std::int64_t expected = 0;
    // Rows of every prefix at every level, so that coarser fits can find them.
    std::vector<std::vector<std::vector<std::int32_t>>> prefixRows;
    std::map<Key, Planned> planned;
    std::map<Key, std::pair<std::int32_t, CellStatus>> coarserFits;
};

}  // namespace ostrel
