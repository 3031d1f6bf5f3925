// T_0(x) ... T_degree(x) by the three-term recurrence, for every part of the
// series model that evaluates its terms: one recurrence, so the same x gives
// the same bits wherever it is evaluated.
#pragma once

#include <cstdint>

namespace ostrel {

inline void chebyshevValues(double x, std::int32_t degree, double* out) {
    out[0] = 1.0;
    if (degree >= 1) {
        out[1] = x;
    }
    for (std::int32_t j = 2; j <= degree; ++j) {
        out[j] = 2.0 * x * out[j - 1] - out[j - 2];
    }
}

}  // namespace ostrel
