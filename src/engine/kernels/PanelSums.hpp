// Running Simpson sums of approximate densities for the search's early
// decision, summed in whatever order is fastest since only bounds are read.
#pragma once

#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

// Running sums of the Simpson panels of values on a grid, for bounds only: the
// additions run in whatever order suits the vector registers, so each sum
// differs from one added in order by rounding alone (at most G u of itself,
// the panels being non-negative).
class PanelSums {
public:
    using Width = VectorUnits::Width;

    // running[0] = 0 and running[i] = the sum of panels 1 .. i, i < G, with
    // panel i = (middle[i] values[2i - 1] + left[i] values[2i - 2]) +
    // right[i] values[2i]; values has 2G - 1 entries.
    static void compute(const double* middle, const double* left, const double* right,
                        const double* values, int G, double* running);
    static void compute(Width width, const double* middle, const double* left,
                        const double* right, const double* values, int G, double* running);
};

}  // namespace ostrel
