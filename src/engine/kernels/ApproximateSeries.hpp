// A cheaper series and slope for the search's early decision on a trial: read
// only through its error bounds, never as a result.
#pragma once

#include <cstddef>

#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

// SeriesKernel's Chebyshev series and slope computed with fused multiply-adds,
// about half the operations, where the processor has them. The values differ
// from SeriesKernel's by at most seriesError (slopeError for slopes), so they
// serve to prove that a trial loses, never as a result. Without fused
// multiply-add the values are SeriesKernel's own and the errors are zero.
class ApproximateSeries {
public:
    using Width = VectorUnits::Width;

    // The width used: avx512 or avx2 with fused multiply-add, otherwise scalar
    // (SeriesKernel's values).
    static Width width();

    // out[j] = the series at x[j] in [0, 1], j < count (see SeriesKernel).
    static void evaluate(const double* x, std::size_t count, const double* lambda, int terms,
                         double* out);
    static void evaluate(Width width, const double* x, std::size_t count, const double* lambda,
                         int terms, double* out);
    // out[j] = the slope in t = x + x - 1 at x[j].
    static void evaluateSlope(const double* x, std::size_t count, const double* lambda,
                              int terms, double* out);
    static void evaluateSlope(Width width, const double* x, std::size_t count,
                              const double* lambda, int terms, double* out);

    // Bounds on |series| and |slope| over [0, 1]: sum |lambda_k| and
    // sum |lambda_k| k^2 (|T_k| <= 1, |dT_k / dt| <= k^2).
    static double largestValue(const double* lambda, int terms);
    static double largestSlope(const double* lambda, int terms);

    // Bounds on |evaluate - SeriesKernel::evaluate| and on the same for the
    // slopes, at every x in [0, 1], for a width; infinite beyond 10^5 terms.
    static double seriesError(Width width, const double* lambda, int terms);
    static double slopeError(Width width, const double* lambda, int terms);
};

}  // namespace ostrel
