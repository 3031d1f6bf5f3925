// The kernel that bounds a trial's partition score: the last and costliest test
// of the search's early decision.
#pragma once

#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

// The bounds a search puts on a trial's partition score before scoring it
// exactly. Each partition point's exact CDF value lies within a tolerance of
// an approximate one, so its scaled squared deviation d lies between a least
// and a most value; the sums of their squares, and of the least d, bound the
// exact sums. Only bounds are compared, so the widths need not round alike
// (nor sum in one order); each computes the same terms.
class PartitionBound {
public:
    // Below avx2 the scalar loop serves.
    using Width = VectorUnits::Width;

    struct Sums {
        double least = 0.0;       // of (max(|value - mu| - tolerance, 0)^2 inverse)^2
        double most = 0.0;        // of ((|value - mu| + tolerance)^2 inverse)^2
        double leastTerms = 0.0;  // of max(|value - mu| - tolerance, 0)^2 inverse
    };

    // running: approximate running sums of the grid, total appended at index
    // G, runningCount (G + 1) entries; panel[p] >= 1 and fraction[p] locate
    // point p between running[panel - 1] and running[panel], points sorted by
    // panel for speed; scale = 1 / total, value = the interpolated running
    // sum times scale; tolerance: how far the exact CDF value may lie from
    // value. The sums over p < count.
    static Sums sum(const double* running, int runningCount, const int* panel,
                    const double* fraction, const double* mu, const double* inverse,
                    double scale, double tolerance, int count);
    static Sums sum(Width width, const double* running, int runningCount, const int* panel,
                    const double* fraction, const double* mu, const double* inverse,
                    double scale, double tolerance, int count);
};

}  // namespace ostrel
