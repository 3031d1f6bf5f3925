// The penalised fit's dense loops, the dot products of its Cholesky factor
// and the row updates of its trace, vectorised without changing a bit.
#pragma once

#include <cstddef>

#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

// Every result sees the scalar loop's multiplications and additions in the
// scalar loop's order, each in its own rounding (no fused multiply-add in any
// width): the widths only change how many independent sums go through them
// at once, never a bit.
class MatrixKernel {
public:
    using Width = VectorUnits::Width;

    // sum_i a_i b_i, i < count, in eight interleaved partial sums (partial j
    // takes i = j, j + 8, ... in ascending order) added as ((p0 + p1) + (p2 +
    // p3)) + ((p4 + p5) + (p6 + p7)), then the last count % 8 terms one by one.
    static double dot(const double* a, const double* b, std::size_t count);

    // out[r] = dot(rows[r], b, count) for r < rowCount: several rows against
    // one b at a time, whose partial sums fill the lanes side by side.
    static void dots(const double* const* rows, std::size_t rowCount, const double* b,
                     std::size_t count, double* out);
    static void dots(Width width, const double* const* rows, std::size_t rowCount,
                     const double* b, std::size_t count, double* out);

    // out[8 r + c] = dot(rows[r], columns[c], count) for r < rowCount, c <
    // columnCount <= 8, count a multiple of 8: every row against up to eight
    // columns at once, each loaded once for all of them.
    static void crossDots(const double* const* rows, std::size_t rowCount,
                          const double* const* columns, std::size_t columnCount,
                          std::size_t count, double* out);
    static void crossDots(Width width, const double* const* rows, std::size_t rowCount,
                          const double* const* columns, std::size_t columnCount,
                          std::size_t count, double* out);

    // into[t][c] = into[t][c] - factors[t][p] rows[p][c], subtracted in
    // ascending p < count, for t < intoCount <= 8 and c < width, a multiple
    // of 8; every row is loaded once for all the targets. rows[p] must be 0
    // past column p: those products are not taken, as subtracting +-0 leaves
    // any entry but -0 as it was, and into must hold no -0.
    static void subtractLowerRows(double* const* into, std::size_t intoCount,
                                  const double* const* rows, const double* const* factors,
                                  std::size_t count, std::size_t width);
    static void subtractLowerRows(Width width, double* const* into, std::size_t intoCount,
                                  const double* const* rows, const double* const* factors,
                                  std::size_t count, std::size_t columns);

    // into[t][c] = into[t][c] + factors[t][p] rows[p][c], added in ascending
    // p < count, for t < intoCount <= 8 and c < width: accumulateRows() for
    // several targets, every row loaded once for all of them.
    static void addToRows(double* const* into, std::size_t intoCount, const double* const* rows,
                          const double* const* factors, std::size_t count, std::size_t width);
    static void addToRows(Width width, double* const* into, std::size_t intoCount,
                          const double* const* rows, const double* const* factors,
                          std::size_t count, std::size_t columns);

    // into[c] = into[c] + f[0] rows[0][c] + f[1] rows[1][c] + ... (each
    // subtracted instead when subtract is set), added in that order for each
    // c < width, for count factors.
    static void accumulateRows(double* into, std::size_t width, const double* const* rows,
                               const double* factors, std::size_t count, bool subtract);
    static void accumulateRows(Width width, double* into, std::size_t columns,
                               const double* const* rows, const double* factors,
                               std::size_t count, bool subtract);
};

}  // namespace ostrel
