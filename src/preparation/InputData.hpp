// The prepared sample that both fitting methods read: the stage between a
// sorted sample and a fit.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config/InputParameters.hpp"
#include "engine/basis/ChebyShev.hpp"

namespace ostrel {

// The prepared sample of one fit: boundaries, kept values on [-1, 1] and [0, 1],
// an adaptive integration grid with Simpson weights and smoothness segments, and
// the Chebyshev basis started on the fine grid. The basis borrows fineGrid, so an
// InputData is never copied or moved once prepared.
class InputData {
public:
    explicit InputData(const InputParameters& runParameters);
    InputData(const InputData&) = delete;
    InputData& operator=(const InputData&) = delete;
    virtual ~InputData();

    // Call once, after filling sortedSample in ascending order. Returns false
    // (after printing why) when the sample cannot be fitted. Once it returns
    // true, sortedSample is empty: its array holds the kept values, as
    // scaledSample or unitSample (valueCount says how many it had).
    bool prepare();
    // Why the last prepare() returned false, in words fit for an error message.
    std::string failureReason() const;
    // Why count values from minimum to maximum cannot be fitted at all (too
    // few, or all equal), or empty; the direct fit's preparation says the same.
    static std::string sizeOrSpreadProblem(std::size_t count, double minimum, double maximum);

    // The boundary rule reads x[4] and x[N-5], and the quartiles need N >= 5.
    static constexpr std::size_t minimumSampleSize = 5;
    // The first step of prepare() alone: leftBoundary and rightBoundary from
    // sortedSample (ascending, at least five values), for callers that check
    // a range before any work.
    void setBoundaries();
    // The boundary rule itself, from the sample's first, fifth, fifth-last and
    // last values and its quartiles: widened extremes, pulled in to the
    // outlier fence, clipped to the known bounds.
    static void boundaries(double first, double fifth, double fifthLast, double last,
                           double lowerQuartile, double upperQuartile,
                           const InputParameters& parameters, double& left, double& right);
    // Q1 and Q3 of ascending values (at least five) as the boundary rule
    // reads them: the medians of the lower and upper halves; for an odd
    // count the middle value belongs to neither half.
    struct Quartiles {
        double lower;
        double upper;
    };
    static Quartiles quartiles(const std::vector<double>& ascending);
    // After setBoundaries: when the boundaries are too far from zero for
    // their span to be represented (see SampleRange) but those of the values
    // centred on their round offset (see RoundOffset) are not, subtracts the
    // offset from sortedSample, minDataValue, maxDataValue and the known
    // bounds, sets offset and the centred boundaries and returns true. A
    // range that centring cannot cure, or a bound that would not move
    // exactly, leaves everything as it was.
    bool centreOnRoundOffset();
    // The offset centreOnRoundOffset would subtract from these ascending
    // values under these parameters, or 0 when it would leave them as they
    // are (fewer than five values, all equal, a range that needs no centring
    // or that centring cannot cure): for fits that centre a sample themselves.
    static double centringOffset(std::vector<double> ascending,
                                 const InputParameters& parameters);
    // Whether the last prepare() failed because the boundaries cannot be
    // represented (rather than the sample being too small or all equal).
    bool unrepresentable() const;

    std::vector<double> gridPoints;             // n points on [0, 1]
    std::vector<double> fineGrid;               // 2n-1: grid points and midpoints
    std::vector<double> unitSample;             // m kept values on [0, 1]
    std::vector<double> fineSpacing;            // 2n-2; exact zeros stored as 1e-9
    std::vector<double> simpsonMiddleWeight;    // n, entry 0 unused
    std::vector<double> simpsonLeftWeight;      // n, entry 0 unused
    std::vector<double> simpsonRightWeight;     // n, entry 0 unused
    int samplePointsUsed = 0;
    int integrationPoints = 0;
    double minDataValue = 0.0;
    double maxDataValue = 0.0;
    double leftBoundary = 0.0;
    double rightBoundary = 0.0;
    int integrationPointsAdjusted = 0;
    ChebyShev basis;
    std::vector<int> segmentPointCounts;        // fine intervals per segment
    std::vector<double> segmentWidths;
    InputParameters parameters;
    std::vector<double> sortedSample;
    std::vector<double> scaledSample;           // kept values on [-1, 1]
    std::size_t valueCount = 0;                 // values of the sample, kept or not
    std::size_t firstKept = 0;                  // index in the sorted sample of the first kept value
    // Which forms of the kept values prepare() leaves, at least one of them:
    // the search reads unitSample, the likelihood fits read scaledSample. A
    // large sample makes each an array of n values.
    bool keepScaledSample = true;
    bool keepUnitSample = true;
    // Whether prepare() centres a sample that only centring makes fit
    // (centreOnRoundOffset); off, such a sample is refused.
    bool centreFarSamples = false;
    // What every value, boundary and bound of the prepared sample has had
    // subtracted: a point x in the caller's units is x - offset here. 0 unless
    // prepare() centred the sample.
    double offset = 0.0;

private:
    std::string rangeProblem;  // why the boundaries cannot carry a fit, if they cannot
    bool selectWithinBoundaries();
    // Kept value j on [0, 1], from whichever form prepare() kept.
    double unitValue(std::size_t j) const;
    void buildIntegrationGrid();
};

}  // namespace ostrel
