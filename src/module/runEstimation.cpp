// Checks a sample matrix and runs the grid estimation over its columns.
#include "module/runEstimation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/InputParameters.hpp"
#include "config/Interruption.hpp"
#include "preparation/AscendingSort.hpp"
#include "preparation/InputData.hpp"
#include "preparation/SampleRange.hpp"
#include "multivariate/JointProbability.hpp"
#include "multivariate/Variable.hpp"
#include "parallel/WorkerPool.hpp"

namespace ostrel {

namespace {

constexpr std::int64_t int32Limit = std::numeric_limits<std::int32_t>::max();

// Below five rows the boundary rule and the quartiles of a fit have nothing to read.
constexpr std::int64_t minimumRows = 5;

// base^exponent, or -1 once it exceeds the int32 range.
std::int64_t checkedPower(std::int64_t base, std::int64_t exponent) {
    std::int64_t result = 1;
    for (std::int64_t i = 0; i < exponent; ++i) {
        result *= base;
        if (result > int32Limit) {
            return -1;
        }
    }
    return result;
}

}  // namespace

EstimationSize checkEstimationArguments(const double* data, std::int64_t rows,
                                        std::int64_t columns, std::int64_t gridCount) {
    if (gridCount < 2) {
        throw std::invalid_argument("gridCount must be at least 2, got " +
                                    std::to_string(gridCount));
    }
    if (rows < minimumRows || columns < 1) {
        throw std::invalid_argument("samples must have at least " + std::to_string(minimumRows) +
                                    " rows and 1 column, got shape (" + std::to_string(rows) +
                                    ", " + std::to_string(columns) + ")");
    }
    if (rows > int32Limit / columns) {
        throw std::invalid_argument("samples has " + std::to_string(rows) + " x " +
                                    std::to_string(columns) +
                                    " values, more than the 2147483647 supported");
    }
    const std::int64_t jointCount = checkedPower(gridCount, columns);
    // K^d >= d * K for K >= 2, so this also bounds the coordinate count.
    if (jointCount < 0) {
        throw std::invalid_argument(
            "gridCount " + std::to_string(gridCount) + " with " + std::to_string(columns) +
            " columns gives more than 2147483647 grid cells (gridCount ** columns)");
    }
    if (data != nullptr) {
        const std::int64_t count = rows * columns;
        // Blocks without a branch per value; only a block that holds a value
        // that is not finite is walked again to name it.
        constexpr std::int64_t block = 4096;
        constexpr std::uint64_t exponentBits = 0x7ff0000000000000ULL;
        for (std::int64_t start = 0; start < count; start += block) {
            if (start > 0) {
                Interruption::poll();
            }
            const std::int64_t stop = std::min(count, start + block);
            // Integer operations only, which vectorise: the top bit of
            // (bits & exponent) + 2^52 is set exactly when the exponent is all
            // ones (an infinity or NaN).
            std::uint64_t notFinite = 0;
            for (std::int64_t i = start; i < stop; ++i) {
                std::uint64_t bits = 0;
                std::memcpy(&bits, data + i, sizeof bits);
                notFinite |= ((bits & exponentBits) + (std::uint64_t{1} << 52)) >> 63;
            }
            if (notFinite == 0) {
                continue;
            }
            for (std::int64_t i = start; i < stop; ++i) {
                if (std::isfinite(data[i])) {
                    continue;
                }
                std::ostringstream text;
                text << "samples must be finite, found " << data[i] << " at row " << i % rows
                     << ", column " << i / rows;
                throw std::invalid_argument(text.str());
            }
        }
    }
    return {static_cast<std::int32_t>(gridCount * columns), static_cast<std::int32_t>(jointCount)};
}

void checkColumnRanges(const double* data, std::int32_t rows, std::int32_t columns,
                       const InputParameters& parameters) {
    // A single column is refused by its own preparation, in the same words,
    // before its search starts: no sort of its own is needed for that.
    if (columns < 2) {
        return;
    }
    const std::size_t n = static_cast<std::size_t>(rows);
    // log2 of the product of the widened spans: the joint density is about
    // the product of the columns' densities per unit, each up to 2 / span.
    double logSpans = 0.0;
    for (std::int32_t v = 0; v < columns; ++v) {
        const double* column = data + static_cast<std::size_t>(v) * n;
        InputData prepared(parameters);
        std::vector<double>& sorted = prepared.sortedSample;
        sorted = AscendingSort::sortedCopy(column, n);
        // A column of equal values is reported by its fit, in its own words.
        if (sorted.front() == sorted.back()) {
            continue;
        }
        prepared.setBoundaries();
        // A column far from zero is fitted centred, as its marginal pass
        // will centre it; only what that cannot cure is refused.
        prepared.centreOnRoundOffset();
        const std::string problem =
            SampleRange(prepared.leftBoundary, prepared.rightBoundary).problem();
        if (!problem.empty()) {
            throw std::invalid_argument("samples: column " + std::to_string(v) +
                                        " could not be estimated: " + problem);
        }
        logSpans += std::log2(prepared.rightBoundary - prepared.leftBoundary);
    }
    // Each column alone keeps its densities finite (a span of at least
    // 2^-970); together their spans must do the same for the joint density.
    if (columns > 1 && logSpans < std::log2(SampleRange::smallestSpan)) {
        std::ostringstream text;
        text << "samples: the columns could not be estimated together: the product of their "
                "widened spans is 2^"
             << logSpans
             << ", below 2^-970, where the joint density overflows; multiply the columns by "
                "powers of two first";
        throw std::invalid_argument(text.str());
    }
}

void runEstimation(const double* data, std::int32_t rows, std::int32_t columns,
                   std::int32_t gridCount, double* coordinatesOut, double* jointOut) {
    runEstimation(data, rows, columns, gridCount, InputParameters(), nullptr, coordinatesOut,
                  jointOut, nullptr, WorkerPool::hardwareWorkers());
}

void runEstimation(const double* data, std::int32_t rows, std::int32_t columns,
                   std::int32_t gridCount, const InputParameters& parameters,
                   const std::function<void()>& onPassFinished, double* coordinatesOut,
                   double* jointOut, double* outputPointsOut, std::int32_t workers,
                   std::int64_t* emptyCellsOut, bool reportSmallCells) {
    checkEstimationArguments(data, rows, columns, gridCount);
    checkInputParameters(parameters);
    checkColumnRanges(data, rows, columns, parameters);
    const std::int32_t n = rows;
    const std::int32_t d = columns;
    const std::int32_t k = gridCount;
    std::vector<Variable> variableList;
    variableList.reserve(static_cast<std::size_t>(d));
    // Column-major data: every run of n consecutive values is one column.
    for (std::int32_t v = 0; v < d; ++v) {
        const double* column = data + static_cast<std::size_t>(v) * static_cast<std::size_t>(n);
        variableList.emplace_back(parameters,
                                  std::vector<double>(column, column + static_cast<std::size_t>(n)));
    }

    JointProbability joint(std::move(variableList), k);
    joint.onPassFinished = onPassFinished;
    joint.workers = workers;
    joint.reportSmallCells = reportSmallCells;
    joint.compute();

    // Positions in the columns' own units: a column fitted centred gets its
    // offset back (a zero offset is not added, so that -0.0 stays -0.0).
    const auto reported = [](const Variable& variable, const std::vector<double>& positions) {
        std::vector<double> moved = positions;
        if (variable.offset != 0.0) {
            for (double& value : moved) {
                value += variable.offset;
            }
        }
        return moved;
    };
    std::vector<std::vector<double>> coordinates;
    std::vector<std::vector<double>> outputPoints;
    for (const Variable& variable : joint.variables) {
        coordinates.push_back(
            reported(variable, d <= 2 ? variable.outputPoints : variable.binCentres));
        if (outputPointsOut != nullptr) {
            outputPoints.push_back(reported(variable, variable.outputPoints));
        }
    }

    // A last guard, for conditional fits on rows narrower than their column:
    // a density that overflowed is an error, never a result.
    for (const std::vector<double>& positions : coordinates) {
        for (const double value : positions) {
            if (!std::isfinite(value)) {
                throw std::invalid_argument(
                    "samples: a grid coordinate came out as " + std::to_string(value) +
                    "; rescale or centre the columns first");
            }
        }
    }
    for (const double value : joint.jointDensity) {
        if (!std::isfinite(value)) {
            std::ostringstream text;
            text << "samples: the joint density overflows (" << value
                 << ") where rows of one bin lie too close together; multiply the columns by "
                    "powers of two first";
            throw std::invalid_argument(text.str());
        }
    }

    for (std::int32_t i = 0; i < joint.jointSize; ++i) {
        jointOut[i] = joint.jointDensity[static_cast<std::size_t>(i)];
    }
    for (std::int32_t v = 0; v < d; ++v) {
        const std::size_t at = static_cast<std::size_t>(v);
        for (std::int32_t j = 0; j < k; ++j) {
            coordinatesOut[v * k + j] = coordinates[at][static_cast<std::size_t>(j)];
            if (outputPointsOut != nullptr) {
                outputPointsOut[v * k + j] = outputPoints[at][static_cast<std::size_t>(j)];
            }
        }
    }
    if (emptyCellsOut != nullptr) {
        *emptyCellsOut = joint.emptyCells;
    }
}

}  // namespace ostrel
