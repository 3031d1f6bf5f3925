// The kernel that bounds a trial's smoothness penalty: the first and cheapest
// test of the search's early decision.
#pragma once

#include <cstddef>

#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

// Bounds on a trial's smoothness penalty from approximate values. Segment s
// runs from fine point at[s] to at[s + 1]; its e = logAt[at[s + 1]] -
// (slopes[s] widths[s] + logAt[at[s]]) lies within spread + widths[s]
// perWidth of the exact one (and the rounding of e itself within a few u of
// |e|), so the exact |e| is at least |e| (1 - 8u) - that and at most
// |e| (1 + 8u) + that. Only bounds are summed, in any order.
class SmoothnessBound {
public:
    using Width = VectorUnits::Width;

    struct Sums {
        double least = 0.0;  // of max(|e| (1 - 8u) - spread - w perWidth, 0)^2
        double most = 0.0;   // of (|e| (1 + 8u) + spread + w perWidth)^2
    };

    // at has segments + 1 ascending entries, each step at least 2.
    static Sums sum(const double* logAt, const std::size_t* at, const double* slopes,
                    const double* widths, std::size_t segments, double spread,
                    double perWidth);
    static Sums sum(Width width, const double* logAt, const std::size_t* at,
                    const double* slopes, const double* widths, std::size_t segments,
                    double spread, double perWidth);
};

}  // namespace ostrel
