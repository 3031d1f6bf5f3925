#pragma once

#include "engine/VectorUnits.hpp"

namespace ostrel {

// The terms of the bound a search puts on a trial's partition score before
// scoring it exactly: for each partition point, the smallest squared scaled
// deviation its exact CDF value can have, squared. Only bounds are compared,
// so the widths need not round alike; each computes the same expressions.
class PartitionBound {
public:
    // Below avx2 the scalar loop serves.
    using Width = VectorUnits::Width;

    // running: approximate running sums of the grid, total appended at index
    // G; panel[p] >= 1 and fraction[p] locate point p between running[panel - 1]
    // and running[panel]; scale = 1 / total; tolerance: how far the exact CDF
    // value may lie from the approximate one. out[p], p < count: with
    // deviation = max(|value - mu| - tolerance, 0), (deviation^2 inverse)^2.
    static void terms(const double* running, const int* panel, const double* fraction,
                      const double* mu, const double* inverse, double scale, double tolerance,
                      int count, double* out);
    static void terms(Width width, const double* running, const int* panel,
                      const double* fraction, const double* mu, const double* inverse,
                      double scale, double tolerance, int count, double* out);
};

}  // namespace ostrel
