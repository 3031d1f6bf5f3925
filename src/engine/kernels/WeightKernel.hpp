// The Clenshaw-Curtis weights' sums over the cosine table, vectorised without
// changing a bit.
#pragma once

#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

// Each node's sum takes the scalar loop's terms in the scalar loop's order,
// each term one multiplication and one division in its own rounding (IEEE
// division is correctly rounded in every width): the widths only change how
// many nodes go through the loop at once, never a bit.
class WeightKernel {
public:
    using Width = VectorUnits::Width;

    // out[i - from] = 1 - sum_(j = 1 .. order / 2) b_j cosines[2 i j mod
    // 2 order] / (4 j^2 - 1), b_j = 1 for j = order / 2 and 2 otherwise, for
    // from <= i < to, the terms subtracted in ascending j; cosines has 2 order
    // entries, cos(pi m / order) at m. order even, at least 2.
    static void sums(const double* cosines, int order, int from, int to, double* out);
    static void sums(Width width, const double* cosines, int order, int from, int to,
                     double* out);
};

}  // namespace ostrel
