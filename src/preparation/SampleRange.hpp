// The range check that keeps a fit's arithmetic finite: a sample whose interval
// doubles cannot carry is refused before any work starts.
#pragma once

#include <string>

namespace ostrel {

// Whether double arithmetic can carry a fit on the interval [L, R] that a
// prepared sample estimates its density on (its widened, fenced boundaries).
//
// A fit maps the data onto [0, 1] through s = ((2x - R) - L) / (R - L) and
// back through L + g (R - L); its grid steps are running sums of
// (R - L) times the fine spacings; its density per data unit is the density
// on [0, 1] divided by (R - L) / 2. The limits below keep all of that finite
// and resolved:
//
// * |L| and |R| at most DBL_MAX / 4, so that 2x - R - L cannot overflow
//   (it reaches at most 4 max(|L|, |R|));
// * R - L at least 2^-970: then even the finest step that cuts a gap of the
//   grid, (R - L) / 5996 (the grid targets at most 1500 points, cuts gaps into
//   steps of at least half the target spacing, and the fine grid halves
//   those), is a normal double with full precision, and the reciprocal
//   2 / (R - L) stays below 2^971, which leaves a factor of 2^52 for the peak
//   of the density on [0, 1] before a density per data unit could overflow;
// * R - L at least 2^26 spacings of doubles at max(|L|, |R|): the output grid
//   is a running sum of at most 2n - 2 steps, n < 3 * 1500 grid points (up to
//   2 * 1499 sample stations and 1499 target spacings of cut gaps), so fewer
//   than 2^14 steps, each rounded by at most half a spacing: it drifts by
//   fewer than 2^13 spacings in all, less than the finest cut step (more than
//   2^26 / 5996 > 2^13 spacings). The cut points stay distinct, increasing
//   and within [L, R].
//
// Ordinary samples lie far inside these limits; they exclude values near the
// largest double, spreads of a few subnormals, and values that differ only in
// their last few digits.
class SampleRange {
public:
    SampleRange(double leftBoundary, double rightBoundary);
    virtual ~SampleRange();

    // Empty when a fit can represent the range; otherwise what is wrong and
    // what to do about it, worded to follow "could not be fitted: ".
    std::string problem() const;

    double leftBoundary = 0.0;
    double rightBoundary = 0.0;

    static const double largestMagnitude;  // DBL_MAX / 4
    static const double smallestSpan;      // 2^-970
    static const double smallestRelativeSpan;  // in spacings of doubles: 2^26
};

}  // namespace ostrel
