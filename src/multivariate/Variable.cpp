// Fits a variable's column and derives its bins, output points and densities.
#include "multivariate/Variable.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "config/Interruption.hpp"
#include "engine/search/MinimizeScore.hpp"
#include "preparation/AscendingSort.hpp"
#include "preparation/InputData.hpp"
#include "results/WriteResults.hpp"

namespace ostrel {

// Fits one column as a whole, then derives from that fit the bins and output points that
// conditional fits on subsets of rows rely on. interpolateQuantiles turns the fitted CDF into bin
// edges and output points, and assignBins lists the row indices that fall between the edges.
// estimateMarginal has to run before estimateConditional, because it sets pointCount and leaves
// the output points in parameters. It must also have kept the column, since conditional fits look
// up their rows in sample.
std::vector<double> interpolateQuantiles(std::vector<double> cdf, std::vector<double> points,
                                         const std::vector<double>& probabilities) {
    const std::size_t e = cdf.size();
    const std::size_t c = probabilities.size();
    std::vector<double> result;
    // Both ends are pushed whatever c is, so the result has at least two entries.
    result.reserve(std::max<std::size_t>(c, 2));
    result.push_back(points[0]);
    // Pinning the ends to 0 and 1 lets every inner probability find an interval even if the
    // tabulated CDF stops slightly short of them.
    cdf[0] = 0.0;
    cdf[e - 1] = 1.0;
    std::size_t j = 1;
    for (std::size_t i = 1; i + 1 < c; ++i) {
        const double q = probabilities[i];
        // j never moves back, so the probabilities must ascend. With cdf 0, 0.4, 1 at points 0, 2,
        // 5, a q of 0.7 stops at j = 2 and gives 0.3 * 3 / 0.6 + 2 = 3.5.
        while (q > cdf[j] && j < e - 1) {
            ++j;
        }
        result.push_back((q - cdf[j - 1]) * (points[j] - points[j - 1]) / (cdf[j] - cdf[j - 1]) +
                         points[j - 1]);
    }
    result.push_back(points[e - 1]);
    return result;
}

Variable::Variable(const InputParameters& runParameters, std::vector<double> values)
    : sample(std::move(values)) {
    parameters = runParameters;
}

Variable::~Variable() = default;

void Variable::estimateMarginal(std::vector<double> edgeProbabilities,
                                std::vector<double> pointProbabilities, ColumnUse use) {
    InputData data(parameters);
    if (use == ColumnUse::none) {
        data.sortedSample = std::move(sample);
        sample = std::vector<double>();
        AscendingSort::sort(data.sortedSample);
    } else {
        data.sortedSample = AscendingSort::sortedCopy(sample.data(), sample.size());
    }
    // The search reads the kept values on [0, 1] only.
    data.keepScaledSample = false;
    data.centreFarSamples = true;
    if (!data.prepare()) {
        throw std::invalid_argument(data.failureReason());
    }
    // The bins and the conditional fits read the column as the fit saw it.
    offset = data.offset;
    if (offset != 0.0) {
        for (double& value : sample) {
            value -= offset;
        }
    }
    MinimizeScore search;
    search.minimize(parameters, data);
    WriteResults results;
    results.evaluate(parameters, data, search);

    // The edges first, then the output points: each evaluation replaces the
    // densities at the points the parameters name.
    const std::vector<double> edges =
        interpolateQuantiles(results.plotCdf, results.plotPoints, edgeProbabilities);
    parameters.useEvaluationPoints = true;
    parameters.evaluationPoints = edges;
    results.evaluate(parameters, data, search);
    binEdges = results.evaluationPoints;

    parameters.evaluationPoints =
        interpolateQuantiles(results.plotCdf, results.plotPoints, pointProbabilities);
    results.evaluate(parameters, data, search);
    outputPoints = results.evaluationPoints;
    outputDensity = results.evaluationDensity;
    pointCount = static_cast<int>(outputPoints.size());

    if (use == ColumnUse::binRows) {
        assignBins();
    }
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        binCentres.push_back((edges[i] + edges[i + 1]) * 0.5);
    }
}

std::vector<double> Variable::estimateConditional(std::vector<int> indices) const {
    const std::vector<double> nothing(static_cast<std::size_t>(pointCount), 0.0);
    if (indices.size() < minimumConditionalRows) {
        return nothing;
    }
    InputData data(parameters);
    data.sortedSample.reserve(indices.size());
    for (const int row : indices) {
        data.sortedSample.push_back(sample[static_cast<std::size_t>(row)]);
    }
    AscendingSort::sort(data.sortedSample);
    data.keepScaledSample = false;
    // The rows of a cell can span far fewer spacings of doubles than their
    // column: such rows are centred on their own offset.
    data.centreFarSamples = true;
    if (!data.prepare()) {
        if (data.unrepresentable()) {
            throw std::invalid_argument(data.failureReason());
        }
        return nothing;
    }
    MinimizeScore search;
    search.minimize(parameters, data);
    WriteResults results;
    if (data.offset == 0.0) {
        results.evaluate(parameters, data, search);
    } else {
        // The output points near the rows lie within a factor of two of
        // their offset, so these differences are exact where the density is
        // not 0.
        InputParameters centred = parameters;
        for (double& point : centred.evaluationPoints) {
            point -= data.offset;
        }
        results.evaluate(centred, data, search);
    }
    return results.evaluationDensity;
}

void Variable::assignBins() {
    const std::size_t edgeCount = binEdges.size();
    std::vector<std::vector<int>> members(edgeCount);
    if (edgeCount > 1) {
        // Bin of a value: j - 1 for the first inner or last edge j above it.
        // Edges from a fitted CDF ascend, so a binary search finds that j; edges
        // out of order or holding a NaN (a failed fit) are scanned one by one.
        const bool ascending =
            std::adjacent_find(binEdges.begin(), binEdges.end(),
                               [](double a, double b) { return !(a <= b); }) == binEdges.end();
        const auto first = binEdges.begin() + 1;
        for (std::size_t s = 0; s < sample.size(); ++s) {
            if ((s & 4095) == 4095) {
                Interruption::poll();
            }
            const double value = sample[s];
            auto above = first;
            if (ascending) {
                above = std::upper_bound(first, binEdges.end(), value);
            } else {
                while (above != binEdges.end() && !(*above > value)) {
                    ++above;
                }
            }
            // The search skips the first edge, so values below it land in bin 0, and a value equal
            // to an inner edge goes to the bin above. With edges 0, 1, 2, 3 the value 1 finds edge
            // 2 and joins list 1. A value at or above the last edge joins no list.
            if (above != binEdges.end()) {
                members[static_cast<std::size_t>(above - first)].push_back(static_cast<int>(s));
            }
        }
    }
    for (auto& list : members) {
        binMembers.push_back(std::move(list));
    }
}

}  // namespace ostrel
