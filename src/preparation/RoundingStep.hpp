// Values recorded to a fixed step: the test that finds the step, and the
// groups of tied values it leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel {

// A sample is taken as rounded to a step delta when at least half of its
// values repeat a value before them (n - distinct >= n / 2), and at least
// 99 % of the gaps between neighbouring distinct values lie within 2 % of
// delta of a whole multiple of the smallest gap; delta is then refined to
// span / round(span / smallest gap), span the distance between the smallest
// and the largest value. Gaps too large for doubles to tell their multiple of
// the step (span / delta times the spacing of doubles over delta above a
// tenth of the tolerance) rule a step out. A continuous sample has no ties, so the count of
// distinct values stops the test once it passes n / 2, before any table or
// sort. The result depends on the set of values and their multiplicities
// only, never on their order.
class RoundingStep {
public:
    // Looks at count values, on up to workers threads; step stays 0 when
    // they are not rounded.
    static RoundingStep detect(const double* values, std::size_t count,
                               std::int32_t workers = 1);

    bool detected() const { return step > 0.0; }

    // The interval of group g, [v - delta / 2, v + delta / 2], cut at the
    // midpoints to its neighbours where they are nearer than delta and at
    // the bounds lower and upper.
    double lowerEnd(std::size_t g, double lower) const;
    double upperEnd(std::size_t g, double upper) const;

    // Every value spread over its group's interval: the m tied values of a
    // group at v go to a + (b - a)(j + 1/2) / m, j = 0 .. m - 1, [a, b] the
    // interval within the bounds; v + delta((j + 1/2) / m - 1/2) when no
    // bound cuts it. Ascending.
    std::vector<double> spread(double lower, double upper) const;

    double step = 0.0;                      // delta, 0 when not rounded
    std::vector<double> values;             // the distinct values, ascending
    std::vector<std::size_t> multiplicity;  // how often each occurs

    // At least this share of the values are repeats.
    static constexpr double tieShare = 0.5;
    // This share of the gaps lies on the lattice ...
    static constexpr double latticeShare = 0.99;
    // ... within this fraction of the step of a whole multiple of it.
    static constexpr double latticeTolerance = 0.02;
};

}  // namespace ostrel
