// The grid estimation as the _ostrel extension calls it: its argument checks
// and the run itself, free of Python.
#pragma once

#include <cstdint>
#include <functional>

#include "config/InputParameters.hpp"

namespace ostrel {

// Element counts of one estimation, each known to fit the int32 counters of the core.
struct EstimationSize {
    std::int32_t coordinateCount;  // d * K
    std::int32_t jointCount;       // K^d
};

// Checks a sample matrix (column-major, rows x columns) and grid size before
// any work starts; throws std::invalid_argument naming the argument and the
// fault. data may be null to check the dimensions only.
EstimationSize checkEstimationArguments(const double* data, std::int64_t rows,
                                        std::int64_t columns, std::int64_t gridCount);

// Refuses, with std::invalid_argument naming the column, any column of a
// matrix of two or more whose widened range a fit could not represent (see
// SampleRange) even centred on its round offset (see
// InputData::centreOnRoundOffset), and columns whose spans together would
// make the joint density overflow; columns of equal values pass, their fit
// reports them. A single column is left to its preparation, which refuses it
// before its search.
void checkColumnRanges(const double* data, std::int32_t rows, std::int32_t columns,
                       const InputParameters& parameters);

// Estimates the density of every column of a column-major rows x columns matrix
// and their joint density on a grid of gridCount points per variable. Writes
// columns * gridCount coordinates (element v*K + j) and gridCount^columns joint
// values (last variable fastest). Nothing is written when it throws. The fits
// run on every core (WorkerPool::hardwareWorkers); the results, console lines
// and errors are the same on any number.
void runEstimation(const double* data, std::int32_t rows, std::int32_t columns,
                   std::int32_t gridCount, double* coordinatesOut, double* jointOut);

// The same with the run's settings and a callback made after every pass
// (columns + K + ... + K^(columns-1) in all). When outputPointsOut is given it
// receives columns * gridCount values too: every variable's output points,
// where its factors were evaluated, whatever the coordinates report. The fits
// run on `workers` threads (see JointProbability); onPassFinished is called on
// the calling thread only. When emptyCellsOut is given it receives how many
// conditional cells got no fit of their own (fewer than 5 rows, or all their
// values equal) and so gave zeros. With reportSmallCells a cell of fewer than
// 5 rows also writes a console line (see JointProbability::reportSmallCells).
void runEstimation(const double* data, std::int32_t rows, std::int32_t columns,
                   std::int32_t gridCount, const InputParameters& parameters,
                   const std::function<void()>& onPassFinished, double* coordinatesOut,
                   double* jointOut, double* outputPointsOut = nullptr,
                   std::int32_t workers = 1, std::int64_t* emptyCellsOut = nullptr,
                   bool reportSmallCells = false);

}  // namespace ostrel
