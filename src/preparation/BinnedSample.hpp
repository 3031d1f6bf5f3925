// The prepared sample of the direct likelihood fit: made in a few passes over
// the caller's values, which it neither sorts nor copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/InputParameters.hpp"
#include "engine/likelihood/TailWarp.hpp"

namespace ostrel {

// What the direct fit reads of a sample: the support and the tail warp by the
// same rules as a sorted sample's preparation (order statistics found by
// selection), the kept values binned linearly onto the nodes of one
// Clenshaw-Curtis rule, and a sorted set of kept values to score the result.
// Every pass runs in a fixed number of pieces; the counts are sums of
// integers, so the result is the same for any worker count and any order of
// the values.
class BinnedSample {
public:
    explicit BinnedSample(const InputParameters& runParameters);
    virtual ~BinnedSample();

    // Prepares count values, binned onto the rule of the given order; mayWarp
    // lets a heavy-tailed sample be warped. Returns false when the sample
    // cannot be fitted (failureReason() says why). weights, when given, are
    // one per value, relative to the largest, in [0, 1]: each value is binned
    // with its weight, the counts sum to the kept values' effective size, and
    // the tail warp reads the share of the weight outside the quartiles. The
    // support comes from the values alone: a weight says how much a value
    // counts, not where the data lie.
    bool prepare(const double* values, std::size_t count, bool mayWarp, int order,
                 std::int32_t workers, const double* weights = nullptr);
    std::string failureReason() const;

    // The position on [-1, 1] of a value of the fitted axis, clipped to it.
    double scaled(double axisValue) const;
    // A value in data units on the fitted axis.
    double onAxis(double value) const { return warp.active ? warp.forward(value) : value; }

    InputParameters parameters;
    std::size_t valueCount = 0;
    std::size_t keptCount = 0;      // values within the boundaries
    double minimum = 0.0;           // data units
    double maximum = 0.0;
    TailWarp warp;
    double leftBoundary = 0.0;      // on the fitted axis: warped if warp.active
    double rightBoundary = 0.0;
    // Kish's effective size (sum w)^2 / sum w^2 of the kept values: keptCount
    // without weights.
    double effectiveSize = 0.0;
    std::vector<double> counts;     // binned weight at node i of the rule, N + 1 entries
    // Kept values on [-1, 1], ascending: all of them up to scoreLimit values,
    // otherwise about scoreLimit of them, chosen by a hash of each value's
    // bits, so that the choice does not depend on the values' order.
    std::vector<double> scoringSample;
    // Data units the boundaries never pass, set before prepare(): a rounded
    // sample's values cannot lie beyond the outer ends of its intervals.
    double outerLower = -std::numeric_limits<double>::infinity();
    double outerUpper = std::numeric_limits<double>::infinity();
    // With weights, the scoring values' weights in the same order, scaled to
    // sum to their effective size; empty without weights.
    std::vector<double> scoringWeights;
    // Set before prepare(): the scoring values of an unweighted sample are
    // gathered but left unsorted, and scoringSample empty, until
    // sortScoring(), which may then run beside the fit (which reads nothing
    // of them).
    bool deferScoring = false;
    // Sorts the scoring values that prepare() left (none: nothing to do),
    // on up to workers threads; the same values for any number.
    void sortScoring(std::int32_t workers);
    // Whether prepare() left scoring values to sort.
    bool scoringLeft() const { return !unsortedScoring.empty(); }

    static constexpr std::size_t scoreLimit = std::size_t{1} << 18;
    static constexpr int pieces = 8;
    // The direct fit's outlier fence for an unwarped sample stands this many
    // times as far from the quartiles as parameters.outlierFactor says (the
    // search's fence); a warped sample's stays on the warped axis.
    static constexpr double fenceWidening = 3.0;

    // The share of the usual widening past an extreme value (the span of its
    // four nearest spacings) that the direct fit takes, from the extreme
    // (first), the tenth value from that end and the nineteenth: s = |tenth
    // - first| / |nineteenth - tenth|, the span of the nine spacings at the
    // end over that of the nine after them. At a hard edge where the density
    // stays positive the values lie evenly, s is near 1, and the extreme lies
    // about one spacing from the edge: a wider support leaves an empty margin
    // that the series spends terms and ripples on. In a tail that thins out
    // the spacings grow towards the extreme (as 1 / i for a normal or an
    // exponential tail, s near 4), and the widening is room for the tail.
    // The share is edgeShare up to s = edgeRatioLow, 1 from edgeRatioHigh,
    // linear between; 1 when either span is 0 (ties).
    static double widening(double first, double tenth, double nineteenth);
    static constexpr double edgeShare = 0.25;
    static constexpr double edgeRatioLow = 1.5;
    static constexpr double edgeRatioHigh = 2.5;
    // Samples of fewer values are widened by the four spacings at both ends.
    static constexpr std::size_t edgeMinimumCount = 100;

private:
    std::string problem;
    // The scoring values of each piece of the binning pass, in the order of
    // the values, until sortScoring().
    std::vector<std::vector<double>> unsortedScoring;
    std::unique_ptr<double[]> scoringScratch;  // room for the sort's keys
    // The boundaries on the fitted axis under the rule's fence and bounds, from
    // the order statistics in data units (ends, fifths, quartile ranks,
    // median, tenths and nineteenths from either end); narrowEdges: each end
    // widened by its share (see widening()), else by the full four spacings.
    void axisBoundaries(const std::vector<double>& ranked, bool evenHalf, InputParameters rule,
                        double& left, double& right, bool narrowEdges = true) const;
    // The warp moved onto the known bounds its fitted interval would cross.
    TailWarp boundedWarp(const std::vector<double>& ranked, bool evenHalf, double median) const;
    // The parameters the boundaries are fenced by.
    InputParameters fencedParameters() const;
};

}  // namespace ostrel
