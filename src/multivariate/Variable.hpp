// One variable of the grid estimation: its marginal fit, and the bins through
// which it conditions the later variables.
#pragma once

#include <cstddef>
#include <vector>

#include "config/InputParameters.hpp"

namespace ostrel {

// Inverts a CDF tabulated as probabilities F at points x: the first and last
// results are the ends of x, the inner ones interpolate linearly at q[1..c-2].
std::vector<double> interpolateQuantiles(std::vector<double> cdf, std::vector<double> points,
                                         const std::vector<double>& probabilities);

// What a variable's marginal fit keeps of its column: a variable that
// conditions later ones needs its rows binned, a later one its column for the
// conditional fits, a single variable nothing.
enum class ColumnUse {
    binRows,
    conditionalFits,
    none,
};

// One column of the sample matrix and what its marginal fit learns about it:
// equal-probability bins and their members, output points and the density there.
class Variable {
public:
    Variable(const InputParameters& runParameters, std::vector<double> values);
    Variable(const Variable&) = default;
    Variable& operator=(const Variable&) = default;
    virtual ~Variable();

    // Fits the whole column and fills every result member (binMembers only
    // for ColumnUse::binRows; with ColumnUse::none the column is sorted in
    // place and sample is left empty); afterwards the variable's parameters
    // ask for evaluation at outputPoints. A column that only centring makes
    // fit is fitted centred (see InputData::centreOnRoundOffset): then offset
    // is set, and sample and every result position are held centred. Throws
    // std::invalid_argument, saying why, when the column cannot be fitted.
    void estimateMarginal(std::vector<double> edgeProbabilities,
                          std::vector<double> pointProbabilities,
                          ColumnUse use = ColumnUse::binRows);
    // A conditional fit needs this many rows; fewer give a zero density.
    static constexpr std::size_t minimumConditionalRows = 5;
    // Density at outputPoints of a fit of the rows given by indices; all zeros
    // for fewer than minimumConditionalRows rows or rows that cannot be fitted
    // (all equal, or none within their boundaries). Rows that only centring
    // makes fit are fitted centred on their own round offset. Throws
    // std::invalid_argument, saying why, when even that cannot represent them.
    std::vector<double> estimateConditional(std::vector<int> indices) const;
    // Appends one list of sample indices per bin edge (the last list stays empty).
    void assignBins();

    std::vector<double> outputPoints;
    std::vector<double> outputDensity;
    std::vector<double> binCentres;
    std::vector<std::vector<int>> binMembers;
    std::vector<double> sample;  // the caller's row order
    InputParameters parameters;
    std::vector<double> binEdges;
    int pointCount = 0;
    // Subtracted from the column before its marginal fit when only that made
    // it fit, else 0: sample, binEdges, binCentres and outputPoints are in the
    // column's units minus offset.
    double offset = 0.0;
};

}  // namespace ostrel
