// Runs the grid estimation's marginal and conditional passes and assembles the
// joint density in one fixed order.
#include "multivariate/JointProbability.hpp"

#include <cmath>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>

#include "config/Interruption.hpp"
#include "config/OutputControl.hpp"
#include "parallel/WorkerPool.hpp"

namespace ostrel {

namespace {

// K^p as the grid has always sized it: a double power, truncated.
std::int32_t power(std::int32_t base, std::int32_t exponent) {
    // The double result is cut to 32 bits, so callers must keep K^p within that range; the grid
    // size, the strides and the cell counts below all come from here and must agree with one
    // another.
    return static_cast<std::int32_t>(std::pow(static_cast<double>(base), exponent));
}

// 0, step, 2 step, ... as running sums, count values, then exactly 1.
std::vector<double> runningProbabilities(std::int32_t count, double step) {
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(count) + 1);
    double s = 0.0;
    for (std::int32_t i = 0; i < count; ++i) {
        // The value is stored before the step is added, so the last sum is dropped and the literal
        // 1 takes its place.
        values.push_back(s);
        s = step + s;
    }
    // Rounding can leave the sum short of one: ten additions of 0.1 give 0.9999999999999999. The
    // literal makes the range end exactly at 1.
    values.push_back(1.0);
    return values;
}

// Collects the console lines of the current thread into *lines while it lives.
class LineCapture {
public:
    // The target that was active before is kept and put back by the destructor, so captures can
    // nest. A copy would restore it twice, hence the deleted copy operations.
    explicit LineCapture(std::vector<std::string>* lines)
        : previous(OutputControl::captureInto(lines)) {}
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;
    ~LineCapture() { OutputControl::captureInto(previous); }

private:
    std::vector<std::string>* previous;
};

}  // namespace

// Merges two ascending lists in one pass, moving past the smaller head until both heads match. The
// result is ascending too, so it can be passed in again: {1, 3, 5} and {3, 4, 5} give {3, 5}. An
// empty input gives an empty result.
std::vector<std::int32_t> intersectSorted(std::vector<std::int32_t> a,
                                          std::vector<std::int32_t> b) {
    std::vector<std::int32_t> common(a.size() + b.size());
    std::size_t found = 0;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            common[found++] = a[i];
            ++i;
            ++j;
        }
    }
    common.resize(found);
    return common;
}

// The parameter is moved from first, so the count is taken from the member. Members are
// initialised in declaration order, which means variables must stay declared ahead of
// variableCount.
JointProbability::JointProbability(std::vector<Variable> variableList, std::int32_t k)
    : variables(std::move(variableList)),
      gridCount(k),
      variableCount(static_cast<std::int32_t>(variables.size())) {
    // K bins need K + 1 edges, while the density is taken at K points that include both ends. For
    // K = 4 the edges are 0, 0.25, 0.5, 0.75, 1 and the points 0, 1/3, 2/3, 1.
    edgeProbabilities = runningProbabilities(k, 1.0 / k);
    pointProbabilities = runningProbabilities(k - 1, 1.0 / (k - 1));
    if (variableCount > 1) {
        const std::int32_t m = variableCount - 1;
        const std::int32_t c = power(k, m);
        // Entry e holds the base-K digits of e, lowest digit first: for K = 3 and m = 2, entry 5
        // is {2, 1}. Entries below K^j have zeros from digit j on, so this one table also serves
        // the variables with fewer conditioning ones.
        cellCombinations.assign(static_cast<std::size_t>(c),
                                std::vector<std::int32_t>(static_cast<std::size_t>(m), 0));
        for (std::int32_t p = 0; p < m; ++p) {
            const std::int32_t run = power(k, p);
            std::int32_t e = 0;
            while (e < c) {
                for (std::int32_t i = 0; i < k && e < c; ++i) {
                    for (std::int32_t r = 0; r < run && e + r < c; ++r) {
                        cellCombinations[static_cast<std::size_t>(e + r)]
                                        [static_cast<std::size_t>(p)] = i;
                    }
                    e += run;
                }
            }
        }
    }
}

JointProbability::~JointProbability() = default;

void JointProbability::passFinished() const {
    if (onPassFinished) {
        onPassFinished();
    }
}

// Runs the passes in parallel but reports them in index order. If they finish as 2, 0, 1, nothing
// is written for 2 until 1 is done. A refusal is held until its turn, so the lowest refused index
// is the one thrown, however the threads were timed. Exceptions other than std::invalid_argument
// are not held here.
void JointProbability::runPasses(const WorkerPool& pool, std::int64_t count,
                                 const std::function<void(std::int64_t)>& pass) const {
    const auto size = static_cast<std::size_t>(count);
    std::vector<std::vector<std::string>> lines(size);
    std::vector<std::exception_ptr> refusals(size);
    std::vector<char> finished(size, 0);
    std::size_t next = 0;  // the first pass not yet handed on
    pool.run(
        count,
        [&](std::int64_t i) {
            const auto at = static_cast<std::size_t>(i);
            const LineCapture capture(&lines[at]);
            try {
                pass(i);
            } catch (const std::invalid_argument&) {
                refusals[at] = std::current_exception();
            }
        },
        [&](std::int64_t i) {
            // This callback changes next and finished without a lock, so it relies on the pool
            // making these calls one at a time.
            finished[static_cast<std::size_t>(i)] = 1;
            while (next < size && finished[next] != 0) {
                for (const std::string& line : lines[next]) {
                    OutputControl::write(line);
                }
                lines[next].clear();
                // The refused pass has its lines written first, but is not reported as finished.
                if (refusals[next]) {
                    std::rethrow_exception(refusals[next]);
                }
                passFinished();
                ++next;
            }
        });
}

void JointProbability::compute() {
    const std::int32_t k = gridCount;
    const std::int32_t d = variableCount;
    jointSize = power(k, d);
    jointDensity.assign(static_cast<std::size_t>(jointSize), 0.0);
    // The calling thread only waits on the workers: it runs its own check
    // between waits, so a stop asked for there reaches them.
    const WorkerPool pool(workers, [] { Interruption::checkNow(); });

    runPasses(pool, d, [this, d](std::int64_t v) {
        try {
            // Only the variables that condition later ones have their rows binned.
            const ColumnUse use = v + 1 < d ? ColumnUse::binRows
                                  : d > 1   ? ColumnUse::conditionalFits
                                            : ColumnUse::none;
            variables[static_cast<std::size_t>(v)].estimateMarginal(edgeProbabilities,
                                                                   pointProbabilities, use);
        } catch (const std::invalid_argument& failure) {
            throw std::invalid_argument("samples: column " + std::to_string(v) +
                                        " could not be estimated: " + failure.what());
        }
    });

    std::vector<std::int32_t> strides(static_cast<std::size_t>(d));
    strides[static_cast<std::size_t>(d - 1)] = 1;
    for (std::int32_t j = d - 2; j >= 0; --j) {
        strides[static_cast<std::size_t>(j)] = strides[static_cast<std::size_t>(j + 1)] * k;
    }

    const std::vector<double>& first = variables[0].outputDensity;
    const std::size_t firstStride = static_cast<std::size_t>(strides[0]);
    for (std::size_t i0 = 0; i0 < static_cast<std::size_t>(k); ++i0) {
        for (std::size_t r = 0; r < firstStride; ++r) {
            jointDensity[i0 * firstStride + r] = first[i0];
        }
    }

    // The cells of every later variable in one batch: a cell needs only the
    // marginal fits (their bins and output points), never another cell, so
    // the workers need not wait for one variable's cells before the next's.
    // Each cell's factors are kept and multiplied in afterwards, variable by
    // variable, so every joint value is multiplied in the same order.
    std::vector<std::int64_t> firstCell(static_cast<std::size_t>(d) + 1, 0);
    for (std::int32_t later = 1; later < d; ++later) {
        firstCell[static_cast<std::size_t>(later) + 1] =
            firstCell[static_cast<std::size_t>(later)] + power(k, later);
    }
    const std::int64_t cellCount = firstCell[static_cast<std::size_t>(d)];
    std::vector<std::vector<double>> factors(static_cast<std::size_t>(cellCount));
    std::vector<char> empty(static_cast<std::size_t>(cellCount), 0);
    runPasses(pool, cellCount, [this, d, &firstCell, &factors, &empty](std::int64_t task) {
        std::int32_t later = 1;
        while (later + 1 < d && firstCell[static_cast<std::size_t>(later) + 1] <= task) {
            ++later;
        }
        const std::int64_t e = task - firstCell[static_cast<std::size_t>(later)];
        // Cells of four rows or fewer skip their fit but still intersect
        // their bins' row lists.
        Interruption::poll();
        const std::vector<std::int32_t>& cell = cellCombinations[static_cast<std::size_t>(e)];
        std::vector<std::int32_t> rows =
            variables[0].binMembers[static_cast<std::size_t>(cell[static_cast<std::size_t>(later - 1)])];
        for (std::int32_t v = later - 1; v >= 1; --v) {
            const std::size_t bin = static_cast<std::size_t>(cell[static_cast<std::size_t>(later - 1 - v)]);
            rows = intersectSorted(std::move(rows), variables[static_cast<std::size_t>(v)].binMembers[bin]);
        }
        const std::vector<double>& values = variables[static_cast<std::size_t>(later)].sample;
        bool allEqual = true;
        for (const std::int32_t row : rows) {
            allEqual = allEqual && values[static_cast<std::size_t>(row)] ==
                                       values[static_cast<std::size_t>(rows.front())];
        }
        const bool tooFew = rows.size() < Variable::minimumConditionalRows;
        empty[static_cast<std::size_t>(task)] = tooFew || allEqual ? 1 : 0;
        if (tooFew && reportSmallCells) {
            // Rows of equal values say so as they are prepared; a cell this
            // small is never prepared, so it is reported here.
            OutputControl::error("Too few data in a cell to fit column " +
                                 std::to_string(later) + " (fewer than " +
                                 std::to_string(Variable::minimumConditionalRows) +
                                 "), its density is set to 0");
        }
        try {
            factors[static_cast<std::size_t>(task)] =
                variables[static_cast<std::size_t>(later)].estimateConditional(std::move(rows));
        } catch (const std::invalid_argument& failure) {
            std::string where;
            for (std::int32_t v = 0; v < later; ++v) {
                where += (v > 0 ? ", column " : "column ") + std::to_string(v) + " in bin " +
                         std::to_string(cell[static_cast<std::size_t>(later - 1 - v)]);
            }
            throw std::invalid_argument("samples: column " + std::to_string(later) +
                                        " could not be estimated in the cell (" + where +
                                        "): " + failure.what());
        }
    });
    emptyCells = 0;
    for (const char cell : empty) {
        emptyCells += cell;
    }

    for (std::int32_t later = 1; later < d; ++later) {
        const std::size_t stride = static_cast<std::size_t>(strides[static_cast<std::size_t>(later)]);
        const std::int32_t prefixCount = power(k, later);
        std::size_t l = 0;
        for (std::int32_t e = 0; e < prefixCount; ++e) {
            const std::vector<double>& factor =
                factors[static_cast<std::size_t>(firstCell[static_cast<std::size_t>(later)] + e)];
            for (std::size_t t = 0; t < static_cast<std::size_t>(k); ++t) {
                for (std::size_t r = 0; r < stride; ++r) {
                    jointDensity[l] *= factor[t];
                    ++l;
                }
            }
        }
    }
}

}  // namespace ostrel
