#pragma once

#include "engine/VectorUnits.hpp"

namespace ostrel {

// The bound a search puts on a trial's partition score before scoring it
// exactly: for each partition point, the smallest squared scaled deviation
// its exact CDF value can have, squared, summed over the points. Only bounds
// are compared, so the widths need not round alike (nor sum in one order);
// each computes the same terms.
class PartitionBound {
public:
    // Below avx2 the scalar loop serves.
    using Width = VectorUnits::Width;

    // running: approximate running sums of the grid, total appended at index
    // G, runningCount (G + 1) entries; panel[p] >= 1 and fraction[p] locate
    // point p between running[panel - 1] and running[panel], points sorted by
    // panel for speed; scale = 1 / total; tolerance: how far the exact CDF
    // value may lie from the approximate one. The sum over p < count of
    // (deviation^2 inverse[p])^2, deviation = max(|value - mu[p]| - tolerance, 0).
    static double sum(const double* running, int runningCount, const int* panel,
                      const double* fraction, const double* mu, const double* inverse,
                      double scale, double tolerance, int count);
    static double sum(Width width, const double* running, int runningCount, const int* panel,
                      const double* fraction, const double* mu, const double* inverse,
                      double scale, double tolerance, int count);
};

}  // namespace ostrel
