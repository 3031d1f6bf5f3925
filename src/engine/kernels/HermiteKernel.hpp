// The distribution function between two panel ends by its cubic Hermite
// interpolant, at many points at once, vectorised without changing a bit.
#pragma once

#include <cstddef>

#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

// The interpolant of a panel [a, a + w] with values c0, c1 and slopes d0, d1
// at its ends, at t: with s = (t - a) / w,
//   (2 s^3 - 3 s^2 + 1) c0 + (s^3 - 2 s^2 + s) w d0 + (3 s^2 - 2 s^3) c1
//   + (s^3 - s^2) w d1,
// every product and sum rounded on its own in that order, whatever the width.
class HermiteKernel {
public:
    using Width = VectorUnits::Width;

    struct Panel {
        double start = 0.0;  // a
        double width = 0.0;  // w
        double startValue = 0.0;
        double endValue = 0.0;
        double startSlope = 0.0;
        double endSlope = 0.0;
    };

    // out[j] = the interpolant at t[j], j < count.
    static void evaluate(const Panel& panel, const double* t, std::size_t count, double* out);
    static void evaluate(Width width, const Panel& panel, const double* t, std::size_t count,
                         double* out);
    // One point, the reference of every width.
    static double at(const Panel& panel, double t) {
        const double s = (t - panel.start) / panel.width;
        const double s2 = s * s;
        const double s3 = s2 * s;
        return (2.0 * s3 - 3.0 * s2 + 1.0) * panel.startValue +
               (s3 - 2.0 * s2 + s) * panel.width * panel.startSlope +
               (3.0 * s2 - 2.0 * s3) * panel.endValue + (s3 - s2) * panel.width * panel.endSlope;
    }
};

}  // namespace ostrel
