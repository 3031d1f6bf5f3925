// The search's exact evaluation of a series and its slope at many points, the
// innermost loop of every trial, vectorised without changing a bit.
#pragma once

#include <cstddef>

#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

// The Chebyshev series sum_(k<terms) lambda_k T_k(x + x - 1) at many points,
// or its slope in t = x + x - 1,
// with T_k from the three-term recurrence computed in registers instead of
// read from a table. Every point is summed from 0.0 in ascending k with a
// separate multiply and add, exactly as a scalar loop over a tabulated basis
// would: the vector widths only change how many points go through the same
// operations at once, never a bit of a result.
class SeriesKernel {
public:
    using Width = VectorUnits::Width;

    // out[j] = series at x[j], j < count, with the widest width.
    static void evaluate(const double* x, std::size_t count, const double* lambda, int terms,
                         double* out);
    // The same with a chosen width, which must be supported.
    static void evaluate(Width width, const double* x, std::size_t count, const double* lambda,
                         int terms, double* out);

    // out[j] = sum_(k<terms) lambda_k dT_k/dt at x[j], from the derivative's
    // recurrence, summed the same way.
    static void evaluateSlope(const double* x, std::size_t count, const double* lambda, int terms,
                              double* out);
    static void evaluateSlope(Width width, const double* x, std::size_t count,
                              const double* lambda, int terms, double* out);
};

}  // namespace ostrel
