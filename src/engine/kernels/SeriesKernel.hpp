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

    // out[j] = sum_(k<terms) lambda_k T_k(t[j]) for t[j] in [-1, 1] as a
    // distribution sums it: from lambda_0, then lambda_k T_k added in
    // ascending k, T_(k+1) = 2t T_k - T_(k-1) from T_0 = 1, T_1 = t, each
    // product and sum rounded on its own. terms >= 1.
    static void evaluateFromConstant(const double* t, std::size_t count, const double* lambda,
                                     int terms, double* out);
    static void evaluateFromConstant(Width width, const double* t, std::size_t count,
                                     const double* lambda, int terms, double* out);
};

}  // namespace ostrel
