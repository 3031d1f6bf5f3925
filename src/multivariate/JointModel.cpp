// Plans, runs and assembles the fits of a JointModel, and evaluates and samples
// the model.
#include "multivariate/JointModel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "config/InputParameters.hpp"
#include "config/Interruption.hpp"
#include "config/OutputControl.hpp"
#include "multivariate/JointProbability.hpp"
#include "multivariate/Variable.hpp"
#include "parallel/WorkerPool.hpp"

namespace ostrel {

namespace {

// The bin edges of a marginal fit at the given probabilities (0 first, 1
// last). A search fit's are derived as the grid estimation derives them, so
// that the model's cells hold the same rows as the grid's; a likelihood fit
// has no plot grid, and its edges invert its accurate distribution function.
std::vector<double> equalProbabilityEdges(const FittedDensity& fit,
                                          const std::vector<double>& probabilities) {
    // A filled plotCdf is what marks a search fit here; the edges are then interpolated from its
    // tabulated distribution function.
    if (!fit.plotCdf.empty()) {
        return interpolateQuantiles(fit.plotCdf, fit.plotPoints, probabilities);
    }
    std::vector<double> edges;
    edges.reserve(probabilities.size());
    // The outer edges are the fit's own boundaries rather than quantiles at 0 and 1, so the bins
    // span exactly the fitted range. With K = 4, only the edges at 0.25, 0.5 and 0.75 are found by
    // inversion.
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        if (i == 0) {
            edges.push_back(fit.leftBoundary);
        } else if (i + 1 == probabilities.size()) {
            edges.push_back(fit.rightBoundary);
        } else {
            edges.push_back(fit.quantile(probabilities[i]));
        }
    }
    return edges;
}

// Plain repeated multiplication in integers, exact where std::pow would go through floating point;
// an exponent of 0 gives 1.
std::int64_t power(std::int64_t base, std::int32_t exponent) {
    std::int64_t result = 1;
    for (std::int32_t i = 0; i < exponent; ++i) {
        result *= base;
    }
    return result;
}

// The bin edge probabilities 0, 1/K, ..., 1 exactly as the grid estimation
// hands them to its marginal passes.
std::vector<double> edgeProbabilitiesFor(std::int32_t binCount) {
    // A throwaway variable with the single value 0.0 is enough, because only the edge
    // probabilities are read from the JointProbability built on it. Taking them from there avoids
    // a second formula whose rounding could put a row near an edge into another bin.
    const std::vector<Variable> one(1, Variable(InputParameters{}, {0.0}));
    return JointProbability(one, binCount).edgeProbabilities;
}

}  // namespace

// Wraps the single-sample fit into a batch over a pool of one worker and hands over to the
// constructor below, so both ways of building a model share one path.
JointModel::JointModel(std::vector<std::vector<double>> columnValues, std::int32_t bins,
                       FitFunction fit, const Progress& onFit)
    : JointModel(std::move(columnValues), bins,
                 pooledBatch(std::move(fit), std::make_shared<const WorkerPool>(1)), onFit) {}

// Fits in two stages: the marginals, whose bins define the cells, then the cells of one later
// variable after another. For each variable the fits are planned and run as batches first and
// assembled in cell order afterwards, which keeps fit numbers and console lines independent of the
// order in which a batch finishes.
JointModel::JointModel(std::vector<std::vector<double>> columnValues, std::int32_t bins,
                       FitBatch batch, const Progress& onFit)
    : variableCount(static_cast<std::int32_t>(columnValues.size())),
      binCount(bins),
      rowCount(columnValues.empty() ? 0 : static_cast<std::int64_t>(columnValues[0].size())),
      columns(std::move(columnValues)),
      fitBatch(std::move(batch)),
      progress(onFit) {
    const std::int32_t d = variableCount;
    const std::int64_t k = binCount;
    // The count that progress starts from: one fit per variable plus one per conditional cell.
    // Three variables with 10 bins give 3 + 10 + 100 = 113. planVariable raises it when cells fall
    // back to coarser fits.
    expected = d;
    for (std::int32_t level = 1; level < d; ++level) {
        expected += power(k, level);
    }

    // Marginals, their bins (the grid estimation's edges and membership rule)
    // and the bin of every row.
    std::vector<FitOutcome> marginals = runBatch(columns);
    const std::vector<double> edgeProbabilities = edgeProbabilitiesFor(binCount);
    for (std::int32_t v = 0; v < d; ++v) {
        FitOutcome& outcome = marginals[static_cast<std::size_t>(v)];
        // Written before the refusal is tested, so that what a failed column had to say appears
        // ahead of the exception.
        writeLines(outcome.lines);
        if (!outcome.fit) {
            throw std::invalid_argument("data: column " + std::to_string(v) +
                                        " could not be fitted: " + outcome.refusal);
        }
        const std::shared_ptr<const FittedDensity> marginal = std::move(outcome.fit);
        // These are the first fits kept, in column order, so the marginal of variable v has index
        // v in fits. resolve, conditional, density and draw rely on that; a fit kept earlier would
        // shift them all.
        keepFit(marginal, outcome.offset, v, 0, 0, static_cast<std::int32_t>(rowCount));

        // A column fitted centred is binned centred, as its fit cuts it: the
        // differences are exact, so its cells hold the rows that those of an
        // exactly shifted copy would hold. Its edges are kept in its units.
        std::vector<double> values = columns[static_cast<std::size_t>(v)];
        if (outcome.offset != 0.0) {
            for (double& value : values) {
                value -= outcome.offset;
            }
        }
        Variable binned(InputParameters{}, std::move(values));
        // The edges are in the fit's own units here, the same as the shifted values, and
        // assignBins needs both in the same units. The offset is added back only to the copy that
        // the model keeps.
        binned.binEdges = equalProbabilityEdges(*marginal, edgeProbabilities);
        binned.assignBins();
        std::vector<double> edges = binned.binEdges;
        if (outcome.offset != 0.0) {
            for (double& edge : edges) {
                edge += outcome.offset;
            }
        }
        binEdges.push_back(std::move(edges));
        rowBins.push_back(binOfEachRow(binned.binMembers, rowCount));
    }

    prefixRows = cellRowsByLevel(rowBins, binCount, rowCount, d);

    cellRows.resize(static_cast<std::size_t>(d));
    cellStatus.resize(static_cast<std::size_t>(d));
    cellFit.resize(static_cast<std::size_t>(d));
    cellLevel.resize(static_cast<std::size_t>(d));
    // Variable 0 has no conditional cells, so its entries in the four tables stay empty; the
    // constructor from Stored insists on the same shape.
    for (std::int32_t later = 1; later < d; ++later) {
        planVariable(later);
        // Assembled in cell order, each cell's fall-back right after it, so
        // that the fits and their console lines come in one fixed order.
        const auto& cells = prefixRows[static_cast<std::size_t>(later)];
        const std::size_t index = static_cast<std::size_t>(later);
        for (std::size_t cell = 0; cell < cells.size(); ++cell) {
            const std::int64_t e = static_cast<std::int64_t>(cell);
            const auto size = static_cast<std::int32_t>(cells[cell].size());
            const auto own = fitCellRows(later, later, e, size);
            cellRows[index].push_back(size);
            // Records why the cell has or lacks a fit of its own, even when the fit used comes
            // from a coarser level. The status is therefore fitted exactly when cellLevel equals
            // the variable's index.
            cellStatus[index].push_back(own.second);
            if (own.first >= 0) {
                cellFit[index].push_back(own.first);
                cellLevel[index].push_back(later);
            } else {
                // Integer division drops the last bin from the cell's number and so gives its
                // parent. With 10 bins, cell 237 of level 3 falls back to cell 23 of level 2.
                const auto used = resolve(later, later - 1, e / k);
                cellFit[index].push_back(used.first);
                cellLevel[index].push_back(used.second);
            }
        }
    }
}

// Restores a model without fitting. The evaluation methods index the tables without checking, so
// every index and size they depend on is checked here, and the members are filled only after the
// last check has passed. Sizes are checked before the loops that index by them; keep that order.
JointModel::JointModel(Stored stored) {
    const auto fail = [](const std::string& what) {
        throw std::invalid_argument("stored joint model: " + what);
    };
    const auto d = static_cast<std::int32_t>(stored.binEdges.size());
    const std::int32_t k = stored.binCount;
    if (d < 1 || d > 64) {
        fail("it must have between 1 and 64 variables");
    }
    if (k < 1) {
        fail("bins must be at least 1");
    }
    if (stored.rowCount < 0 || stored.rowCount > INT32_MAX) {
        fail("the row count is out of range");
    }
    const std::size_t fitCount = stored.fits.size();
    // State without offsets is read as that of uncentred fits, which inFit then evaluates at the
    // points exactly as given.
    if (stored.fitOffset.empty()) {
        stored.fitOffset.assign(fitCount, 0.0);
    }
    if (stored.fitOffset.size() != fitCount) {
        fail("fit_offset needs one offset per fit");
    }
    for (const double offset : stored.fitOffset) {
        if (!std::isfinite(offset)) {
            fail("every fit's offset must be finite");
        }
    }
    if (fitCount < static_cast<std::size_t>(d) || stored.fitVariable.size() != fitCount ||
        stored.fitLevel.size() != fitCount || stored.fitCell.size() != fitCount ||
        stored.fitRows.size() != fitCount) {
        fail("every fit needs its variable, level, cell and rows, "
             "and every variable a marginal fit");
    }
    // K^level for every level, refusing tables larger than any model fits.
    std::vector<std::int64_t> cellsAt(static_cast<std::size_t>(d), 1);
    for (std::int32_t level = 1; level < d; ++level) {
        const std::int64_t previous = cellsAt[static_cast<std::size_t>(level - 1)];
        // Dividing the limit instead of multiplying keeps the test itself from overflowing. With
        // 10 bins, 10^8 is below 214748364 and level 9 gets 10^9 cells, but a tenth level is
        // refused, so at most 10 variables pass.
        if (previous > INT32_MAX / k) {
            fail("bins and variables give too many cells");
        }
        cellsAt[static_cast<std::size_t>(level)] = previous * k;
    }
    for (std::size_t i = 0; i < fitCount; ++i) {
        const std::int32_t v = stored.fitVariable[i];
        const std::int32_t level = stored.fitLevel[i];
        // The first d fits have to be the marginals, in variable order and at level 0, because the
        // model finds them by position. Later fits must be at level 1 or above.
        const bool marginal = i < static_cast<std::size_t>(d);
        // The order of the conditions matters: variable and level are bounded before cellsAt is
        // indexed by the level. Since level may not exceed v, and v is below d, that index is in
        // range.
        if (!stored.fits[i] || v < 0 || v >= d || level < 0 || level > v ||
            (!marginal && level < 1) ||
            stored.fitCell[i] < 0 ||
            stored.fitCell[i] >= cellsAt[static_cast<std::size_t>(level)] ||
            stored.fitRows[i] < 0 || stored.fitRows[i] > stored.rowCount ||
            (marginal && (v != static_cast<std::int32_t>(i) || level != 0))) {
            fail("fit " + std::to_string(i) + " has an impossible variable, level, cell or rows");
        }
    }
    for (std::int32_t v = 0; v < d; ++v) {
        const auto& edges = stored.binEdges[static_cast<std::size_t>(v)];
        if (edges.size() != static_cast<std::size_t>(k) + 1) {
            fail("variable " + std::to_string(v) + " needs bins + 1 edges");
        }
    }
    const auto tables = static_cast<std::size_t>(d);
    if (stored.cellRows.size() != tables || stored.cellStatus.size() != tables ||
        stored.cellFit.size() != tables || stored.cellLevel.size() != tables) {
        fail("the cell tables need one entry per variable");
    }
    for (std::int32_t later = 0; later < d; ++later) {
        const auto index = static_cast<std::size_t>(later);
        const auto cells =
            later == 0 ? std::size_t{0} : static_cast<std::size_t>(cellsAt[index]);
        if (stored.cellRows[index].size() != cells || stored.cellStatus[index].size() != cells ||
            stored.cellFit[index].size() != cells || stored.cellLevel[index].size() != cells) {
            fail("variable " + std::to_string(later) + " needs " + std::to_string(cells) +
                 " cells");
        }
        for (std::size_t c = 0; c < cells; ++c) {
            const std::int32_t fit = stored.cellFit[index][c];
            const std::int32_t level = stored.cellLevel[index][c];
            const CellStatus status = stored.cellStatus[index][c];
            // The fit's index is bounded first, since the next two conditions use it. The fit must
            // belong to this variable and to the level the table claims, and a cell counts as
            // fitted exactly when that level is its own rather than a coarser one.
            if (fit < 0 || static_cast<std::size_t>(fit) >= fitCount ||
                stored.fitVariable[static_cast<std::size_t>(fit)] != later ||
                stored.fitLevel[static_cast<std::size_t>(fit)] != level ||
                stored.cellRows[index][c] < 0 || stored.cellRows[index][c] > stored.rowCount ||
                ((status == CellStatus::fitted) != (level == later))) {
                fail("cell " + std::to_string(c) + " of variable " + std::to_string(later) +
                     " names an impossible fit");
            }
        }
    }
    variableCount = d;
    binCount = k;
    rowCount = stored.rowCount;
    fits = std::move(stored.fits);
    fitVariable = std::move(stored.fitVariable);
    fitLevel = std::move(stored.fitLevel);
    fitCell = std::move(stored.fitCell);
    fitRows = std::move(stored.fitRows);
    fitOffset = std::move(stored.fitOffset);
    binEdges = std::move(stored.binEdges);
    cellRows = std::move(stored.cellRows);
    cellStatus = std::move(stored.cellStatus);
    cellFit = std::move(stored.cellFit);
    cellLevel = std::move(stored.cellLevel);
}

// Adapts a fit that knows nothing of centring by reporting an offset of 0. The lambda may hold the
// fit by reference because it is used up before this call returns.
JointModel::FitOutcome JointModel::outcomeOf(const FitFunction& fit, std::vector<double> values) {
    return outcomeOf(
        CentringFitFunction([&fit](std::vector<double> sample, double& offset) {
            offset = 0.0;
            return fit(std::move(sample));
        }),
        std::move(values));
}

// Runs one fit and returns what happened as data: the fit and its offset, or the text of a
// refusal, and in both cases the console lines captured meanwhile. std::invalid_argument counts as
// a refusal of the sample; other exceptions pass through to the caller.
JointModel::FitOutcome JointModel::outcomeOf(const CentringFitFunction& fit,
                                             std::vector<double> values) {
    FitOutcome outcome;
    // The capture points into a local object, so the earlier target has to be put back on every
    // way out, including the rethrow; otherwise later lines would be written through a dangling
    // pointer.
    std::vector<std::string>* const previous = OutputControl::captureInto(&outcome.lines);
    try {
        double offset = 0.0;
        outcome.fit = std::make_shared<const FittedDensity>(fit(std::move(values), offset));
        outcome.offset = offset;
    } catch (const std::invalid_argument& refusal) {
        outcome.refusal = refusal.what();
    } catch (...) {
        OutputControl::captureInto(previous);
        throw;
    }
    OutputControl::captureInto(previous);
    return outcome;
}

// The returned batch shares ownership of the pool, so it can outlive the caller's own handle to
// it.
JointModel::FitBatch JointModel::pooledBatch(FitFunction fit,
                                             std::shared_ptr<const WorkerPool> pool) {
    return pooledBatch(CentringFitFunction([fit = std::move(fit)](std::vector<double> values,
                                                                  double& offset) {
                           offset = 0.0;
                           return fit(std::move(values));
                       }),
                       std::move(pool));
}

JointModel::FitBatch JointModel::pooledBatch(CentringFitFunction fit,
                                             std::shared_ptr<const WorkerPool> pool) {
    return [fit = std::move(fit), pool = std::move(pool)](
               std::vector<std::vector<double>> samples, const std::function<void()>& fitDone) {
        // Sized before the tasks start, so no task can move the storage under another. Outcomes
        // end up in the order of the samples whichever fit finishes first. The tasks share a
        // single fit function, which must allow concurrent calls when the pool has several
        // workers.
        std::vector<FitOutcome> outcomes(samples.size());
        // Each task touches only its own sample and outcome.
        pool->run(
            static_cast<std::int64_t>(samples.size()),
            [&](std::int64_t i) {
                const auto at = static_cast<std::size_t>(i);
                outcomes[at] = outcomeOf(fit, std::move(samples[at]));
            },
            [&fitDone](std::int64_t) {
                if (fitDone) {
                    fitDone();
                }
            });
        return outcomes;
    };
}

// The one way into fitBatch. It polls for an interruption first, even for an empty batch, and
// reports progress as the fits finish. The number of outcomes is checked because callers match
// outcomes to samples by position.
std::vector<JointModel::FitOutcome> JointModel::runBatch(std::vector<std::vector<double>> samples) {
    Interruption::poll();
    if (samples.empty()) {
        return {};
    }
    const std::size_t count = samples.size();
    std::vector<FitOutcome> outcomes = fitBatch(std::move(samples), [this] { reportFit(); });
    if (outcomes.size() != count) {
        throw std::logic_error("a batch of " + std::to_string(count) + " fits returned " +
                               std::to_string(outcomes.size()) + " outcomes");
    }
    return outcomes;
}

// Plans the fits of variable k's cells at its own level, then goes up level by level for the cells
// that got none, until none is left or level 1 is done. Level 0 needs no plan, since the marginal
// fit already exists.
void JointModel::planVariable(std::int32_t k) {
    const auto cellCount = static_cast<std::int64_t>(prefixRows[static_cast<std::size_t>(k)].size());
    std::vector<std::int64_t> cells(static_cast<std::size_t>(cellCount));
    for (std::int64_t e = 0; e < cellCount; ++e) {
        cells[static_cast<std::size_t>(e)] = e;
    }
    std::vector<std::int64_t> failed = planLevel(k, k, cells);
    for (std::int32_t level = k - 1; level >= 1 && !failed.empty(); --level) {
        std::vector<std::int64_t> parents;
        for (const std::int64_t e : failed) {
            const std::int64_t parent = e / binCount;
            // The failed cells are sorted, so children of one parent are adjacent and a comparison
            // with the last parent is enough to avoid duplicates. With 10 bins, failures 40, 47
            // and 52 give parents 4 and 5.
            if ((parents.empty() || parents.back() != parent) &&
                planned.count(std::make_tuple(k, level, parent)) == 0) {
                parents.push_back(parent);
            }
        }
        // A coarser fit is work the count of cells did not foresee.
        expected += static_cast<std::int64_t>(parents.size());
        failed = planLevel(k, level, parents);
    }
}

// Runs the fits of variable k on the given cells of one level as a single batch, leaves an entry
// for each in planned, and returns the cells without a fit in ascending order. fitCellRows picks
// the entries up later.
std::vector<std::int64_t> JointModel::planLevel(std::int32_t k, std::int32_t level,
                                                const std::vector<std::int64_t>& cells) {
    const std::vector<double>& column = columns[static_cast<std::size_t>(k)];
    const auto& rowsOf = prefixRows[static_cast<std::size_t>(level)];
    std::vector<std::vector<double>> samples;
    std::vector<Key> tried;
    std::vector<std::int64_t> failed;
    for (const std::int64_t cell : cells) {
        const Key key = std::make_tuple(k, level, cell);
        const auto& rows = rowsOf[static_cast<std::size_t>(cell)];
        Planned entry;
        // A cell below the minimum keeps the status a new Planned starts with, takes no place in
        // the batch and counts as failed.
        if (static_cast<std::int32_t>(rows.size()) >= minimumCellRows) {
            std::vector<double> values;
            values.reserve(rows.size());
            bool allEqual = true;
            for (const std::int32_t row : rows) {
                values.push_back(column[static_cast<std::size_t>(row)]);
                allEqual = allEqual && values.back() == values.front();
            }
            if (allEqual) {
                // Checked here so that the fit never gets to print its complaint.
                entry.status = CellStatus::allEqual;
            } else {
                // Provisional: it marks the cell as handed to the batch, which is how the test
                // below tells it from the cells that need no fit. It becomes fitted when the
                // outcome holds a fit and otherwise stands.
                entry.status = CellStatus::refused;
                samples.push_back(std::move(values));
                tried.push_back(key);
            }
        }
        if (entry.status != CellStatus::refused) {
            failed.push_back(cell);
            // A cell that is not tried still counts as finished; the batch reports the others.
            // Without this, done would fall short of expected.
            reportFit();
        }
        planned.emplace(key, std::move(entry));
    }
    // samples and tried were filled side by side, so outcome i belongs to the key tried[i].
    std::vector<FitOutcome> outcomes = runBatch(std::move(samples));
    for (std::size_t i = 0; i < tried.size(); ++i) {
        Planned& entry = planned[tried[i]];
        entry.outcome = std::move(outcomes[i]);
        if (entry.outcome.fit) {
            entry.status = CellStatus::fitted;
        } else {
            failed.push_back(std::get<2>(tried[i]));
        }
    }
    // Untried cells were added first and refused ones after the batch, so the list is out of order
    // here. planVariable needs it sorted to recognise children of the same parent.
    std::sort(failed.begin(), failed.end());
    return failed;
}

void JointModel::writeLines(const std::vector<std::string>& lines) {
    for (std::string line : lines) {
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        OutputControl::error(std::move(line));
    }
}

JointModel::~JointModel() = default;

// Turns the lists of rows per bin into one bin per row. A row found in no list keeps -1, which
// cellRowsByLevel takes as a sign to leave it out.
std::vector<std::int32_t> JointModel::binOfEachRow(const std::vector<std::vector<int>>& binMembers,
                                                   std::int64_t rowCount) {
    std::vector<std::int32_t> bins(static_cast<std::size_t>(rowCount), -1);
    for (std::size_t b = 0; b < binMembers.size(); ++b) {
        for (const int row : binMembers[b]) {
            bins[static_cast<std::size_t>(row)] = static_cast<std::int32_t>(b);
        }
    }
    return bins;
}

// Lists the rows of the cells at levels 0 to levels - 1. Level 0 is a single cell with all rows. A
// cell's number reads its bins as digits in base binCount, the first variable leading: with 10
// bins, rows in bins 2, 3 and 7 are in cell 237. Dividing by binCount gives the parent, and
// conditional builds its numbers the same way.
std::vector<std::vector<std::vector<std::int32_t>>> JointModel::cellRowsByLevel(
    const std::vector<std::vector<std::int32_t>>& rowBins, std::int32_t binCount,
    std::int64_t rowCount, std::int32_t levels) {
    // A cell of level j splits its parent's rows, in order, by the bin of
    // variable j - 1.
    std::vector<std::vector<std::vector<std::int32_t>>> cells(static_cast<std::size_t>(levels));
    cells[0].assign(1, std::vector<std::int32_t>());
    for (std::int64_t row = 0; row < rowCount; ++row) {
        cells[0][0].push_back(static_cast<std::int32_t>(row));
    }
    const auto k = static_cast<std::size_t>(binCount);
    for (std::int32_t level = 1; level < levels; ++level) {
        const auto& parents = cells[static_cast<std::size_t>(level - 1)];
        auto& children = cells[static_cast<std::size_t>(level)];
        children.assign(parents.size() * k, std::vector<std::int32_t>());
        const auto& bins = rowBins[static_cast<std::size_t>(level - 1)];
        for (std::size_t parent = 0; parent < parents.size(); ++parent) {
            for (const std::int32_t row : parents[parent]) {
                const std::int32_t bin = bins[static_cast<std::size_t>(row)];
                // A row without a bin for this variable drops out here and is therefore missing
                // from the finer levels as well, while the coarser ones keep it.
                if (bin >= 0 && bin < binCount) {
                    children[parent * k + static_cast<std::size_t>(bin)].push_back(row);
                }
            }
        }
    }
    return cells;
}

// Adds one entry to six parallel lists and returns its index, which the cell tables store as the
// fit's identity. Existing entries must not be moved or removed, or those indices would point to
// other fits.
std::int32_t JointModel::keepFit(std::shared_ptr<const FittedDensity> fit, double offset,
                                 std::int32_t variable, std::int32_t level, std::int64_t cell,
                                 std::int32_t rows) {
    fits.push_back(std::move(fit));
    fitOffset.push_back(offset);
    fitVariable.push_back(variable);
    fitLevel.push_back(level);
    fitCell.push_back(cell);
    fitRows.push_back(rows);
    return static_cast<std::int32_t>(fits.size() - 1);
}

double JointModel::inFit(std::size_t i, double x) const {
    // A zero offset is not subtracted, so that every point reaches an
    // uncentred fit exactly as given.
    const double offset = fitOffset[i];
    return offset == 0.0 ? x : x - offset;
}

// Counts even without a callback, so that done stays in step with expected.
void JointModel::reportFit() {
    ++done;
    if (progress) {
        progress(done, expected);
    }
}

// Redeems a planned cell once: its lines are written, its fit is kept and the plan is erased. The
// result is remembered in coarserFits, so when several cells fall back to the same parent they
// share one fit and its lines appear once. An index of -1 means that the cell has no fit.
std::pair<std::int32_t, JointModel::CellStatus> JointModel::fitCellRows(std::int32_t k,
                                                                       std::int32_t level,
                                                                       std::int64_t cell,
                                                                       std::int32_t rows) {
    const Key key = std::make_tuple(k, level, cell);
    const auto known = coarserFits.find(key);
    if (known != coarserFits.end()) {
        return known->second;
    }
    const auto plan = planned.find(key);
    // Assembly may ask only for cells that planVariable has covered; reaching this means the two
    // walked different parents.
    if (plan == planned.end()) {
        throw std::logic_error("the fit of variable " + std::to_string(k) + " on cell " +
                               std::to_string(cell) + " of level " + std::to_string(level) +
                               " was not planned");
    }
    Planned& entry = plan->second;
    std::pair<std::int32_t, CellStatus> outcome(-1, entry.status);
    if (entry.status == CellStatus::fitted || entry.status == CellStatus::refused) {
        writeLines(entry.outcome.lines);
    }
    if (entry.status == CellStatus::fitted) {
        outcome.first =
            keepFit(std::move(entry.outcome.fit), entry.outcome.offset, k, level, cell, rows);
    }
    planned.erase(plan);
    coarserFits.emplace(key, outcome);
    return outcome;
}

// Goes up from a cell to the nearest ancestor with a fit and returns that fit's index and level.
// It ends at level 0 at the latest, where the marginal of variable k has index k. From cell 23 of
// level 2 it tries that cell, then cell 2 of level 1, then the marginal.
std::pair<std::int32_t, std::int32_t> JointModel::resolve(std::int32_t k, std::int32_t level,
                                                          std::int64_t cell) {
    if (level == 0) {
        return {k, 0};
    }
    const auto outcome = fitCellRows(
        k, level, cell,
        static_cast<std::int32_t>(
            prefixRows[static_cast<std::size_t>(level)][static_cast<std::size_t>(cell)].size()));
    if (outcome.first >= 0) {
        return {outcome.first, level};
    }
    return resolve(k, level - 1, cell / binCount);
}

// The distribution of variable k given the values before it: a mixture of the fits of neighbouring
// cells, weighted by multilinear interpolation in the marginal probabilities. It reads point[0] to
// point[k - 1] and nothing beyond, which lets draw call it on a partly filled point.
Mixture JointModel::conditional(std::int32_t k, const double* point) const {
    const std::int32_t bins = binCount;
    std::vector<std::int32_t> low(static_cast<std::size_t>(k));
    std::vector<double> upperWeight(static_cast<std::size_t>(k));
    for (std::int32_t v = 0; v < k; ++v) {
        // Position in units of bins between the centres (b + 1/2) / K.
        const auto marginal = static_cast<std::size_t>(v);
        const double u = fits[marginal]->cdf(inFit(marginal, point[v]));
        // With 10 bins, u = 0.37 gives t = 3.2: bin 3 with weight 0.8 and bin 4 with weight 0.2.
        // Below the first centre or above the last there is no neighbour to blend with, so the
        // outer bin takes the full weight.
        const double t = u * bins - 0.5;
        std::int32_t b = 0;
        double w = 0.0;
        if (t >= bins - 1) {
            b = bins - 1;
        } else if (t > 0.0) {
            b = static_cast<std::int32_t>(std::floor(t));
            w = t - b;
        }
        low[static_cast<std::size_t>(v)] = b;
        upperWeight[static_cast<std::size_t>(v)] = w;
    }

    std::vector<double> weights;
    std::vector<std::int32_t> used;
    const auto& cellFits = cellFit[static_cast<std::size_t>(k)];
    // Two candidate bins for each of the k earlier variables make 2^k corners; bit v of the corner
    // says whether variable v takes its upper bin.
    const std::uint64_t corners = std::uint64_t{1} << k;
    for (std::uint64_t corner = 0; corner < corners; ++corner) {
        double weight = 1.0;
        std::int64_t cell = 0;
        for (std::int32_t v = 0; v < k; ++v) {
            const bool upper = ((corner >> v) & 1U) != 0;
            const double w = upperWeight[static_cast<std::size_t>(v)];
            weight *= upper ? w : 1.0 - w;
            cell = cell * bins + low[static_cast<std::size_t>(v)] + (upper ? 1 : 0);
        }
        // This must come before the table lookup. At the last bin the upper neighbour does not
        // exist and the cell number computed for it is wrong, but its weight is 0, so the corner
        // is dropped here.
        if (!(weight > 0.0)) {
            continue;
        }
        const std::int32_t fit = cellFits[static_cast<std::size_t>(cell)];
        // Cells that fell back to the same coarser fit are merged into one component. Two corners
        // of weight 0.56 and 0.14 on one fit give a single component of weight 0.7.
        std::size_t slot = 0;
        while (slot < used.size() && used[slot] != fit) {
            ++slot;
        }
        if (slot == used.size()) {
            used.push_back(fit);
            weights.push_back(0.0);
        }
        weights[slot] += weight;
    }
    // The mixture shares ownership of its fits and carries their offsets, since components centred
    // differently each need the point in their own units.
    std::vector<std::shared_ptr<const FittedDensity>> components;
    std::vector<double> offsets;
    components.reserve(used.size());
    offsets.reserve(used.size());
    for (const std::int32_t fit : used) {
        components.push_back(fits[static_cast<std::size_t>(fit)]);
        offsets.push_back(fitOffset[static_cast<std::size_t>(fit)]);
    }
    return Mixture(std::move(weights), std::move(components), std::move(offsets));
}

// Multiplies the first marginal by the conditionals of the later variables, each given the values
// before it. A NaN coordinate is returned first, because the product stops at zero and might
// otherwise never look at it.
double JointModel::density(const double* point) const {
    for (std::int32_t v = 0; v < variableCount; ++v) {
        if (std::isnan(point[v])) {
            return point[v];
        }
    }
    double value = fits[0]->density(inFit(0, point[0]));
    // Once the product is 0 it cannot recover, so the remaining conditionals, which cost up to 2^k
    // corners each, are not built.
    for (std::int32_t k = 1; k < variableCount && value > 0.0; ++k) {
        value *= conditional(k, point).density(point[k]);
    }
    return value;
}

// The chain of density as a sum of logarithms, which stays finite where a product of many small
// factors would underflow to 0. The sum stops at minus infinity, the counterpart of a zero
// density.
double JointModel::logDensity(const double* point) const {
    for (std::int32_t v = 0; v < variableCount; ++v) {
        if (std::isnan(point[v])) {
            return point[v];
        }
    }
    double value = fits[0]->logDensity(inFit(0, point[0]));
    for (std::int32_t k = 1; k < variableCount && value > -std::numeric_limits<double>::infinity();
         ++k) {
        value += conditional(k, point).logDensity(point[k]);
    }
    return value;
}

// Takes 2d - 1 uniform numbers: one for the first variable and two for each later one, so three
// variables read uniforms[0], then 1 and 2, then 3 and 4. The variables must be drawn in order,
// because each conditional reads the values already written to point.
void JointModel::draw(const double* uniforms, double* point) const {
    // The quantile is in the fit's own units; adding the offset undoes the shift that inFit makes.
    // An offset of 0 leaves the quantile untouched.
    point[0] = fits[0]->quantile(uniforms[0]);
    if (fitOffset[0] != 0.0) {
        point[0] += fitOffset[0];
    }
    for (std::int32_t k = 1; k < variableCount; ++k) {
        point[k] = conditional(k, point).draw(uniforms[2 * k - 1], uniforms[2 * k]);
    }
}

}  // namespace ostrel
