// Turns a sorted sample into what a fit reads: its boundaries, its kept values,
// the integration grid and the basis on it.
#include "preparation/InputData.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <utility>

#include "config/Interruption.hpp"
#include "config/OutputControl.hpp"
#include "preparation/RoundOffset.hpp"
#include "preparation/SampleRange.hpp"

namespace ostrel {

namespace {

// Stored in place of a fine spacing that is exactly zero (a grid point that
// occurs twice), so that no Simpson weight divides by zero.
constexpr double zeroSpacing = 1e-9;

}  // namespace

InputData::Quartiles InputData::quartiles(const std::vector<double>& x) {
    const int count = static_cast<int>(x.size());
    const int h = count / 2;
    const int q = h / 2;
    const auto at = [&x](int i) { return x[static_cast<std::size_t>(i)]; };
    const bool evenHalf = h % 2 == 0;
    const bool evenCount = count % 2 == 0;
    if (evenHalf) {
        const double lower = (at(q - 1) + at(q)) * 0.5;
        const double upper = evenCount ? (at(h + q - 1) + at(h + q)) * 0.5
                                       : (at(h + q) + at(h + q + 1)) * 0.5;
        return {lower, upper};
    }
    return {at(q), evenCount ? at(h + q) : at(h + q + 1)};
}

InputData::InputData(const InputParameters& runParameters) : parameters(runParameters) {}

InputData::~InputData() = default;

bool InputData::prepare() {
    const std::size_t count = sortedSample.size();
    valueCount = count;
    integrationPoints = static_cast<int>(
        std::min(1500.0, std::trunc(static_cast<double>(count) / 200.0 + 200.0)));
    if (count < minimumSampleSize) {
        return false;
    }
    minDataValue = sortedSample.front();
    maxDataValue = sortedSample.back();
    if (minDataValue == maxDataValue) {
        OutputControl::error("All input data has the same value ", minDataValue);
        return false;
    }
    setBoundaries();
    if (centreFarSamples) {
        centreOnRoundOffset();
    }
    if (!selectWithinBoundaries()) {
        return false;
    }
    // Such a range would give NaN or a collapsed grid; entries refuse it for
    // whole columns before any work, so this only meets subsets of a column.
    rangeProblem = SampleRange(leftBoundary, rightBoundary).problem();
    if (!rangeProblem.empty()) {
        return false;
    }
    buildIntegrationGrid();
    const int fineCount = static_cast<int>(fineGrid.size());
    basis.startValues(fineGrid.data(), fineCount);
    basis.startDerivatives(fineGrid.data(), fineCount);
    return true;
}

std::string InputData::sizeOrSpreadProblem(std::size_t count, double minimum, double maximum) {
    if (count < minimumSampleSize) {
        return "it has " + std::to_string(count) + " values, at least " +
               std::to_string(minimumSampleSize) + " are needed";
    }
    if (minimum == maximum) {
        std::ostringstream text;
        text << "all its values are equal (" << minimum << ")";
        return text.str();
    }
    return std::string();
}

bool InputData::centreOnRoundOffset() {
    if (SampleRange(leftBoundary, rightBoundary).problem().empty()) {
        return false;
    }
    const double shift = RoundOffset::near(sortedSample);
    if (shift == 0.0) {
        return false;
    }
    // Known bounds move with the values; an infinite one stays where it is.
    InputParameters moved = parameters;
    moved.lowerBound = parameters.lowerBound - shift;
    moved.upperBound = parameters.upperBound - shift;
    const auto exact = [shift](double bound, double movedBound) {
        return !std::isfinite(bound) || movedBound + shift == bound;
    };
    if (!exact(parameters.lowerBound, moved.lowerBound) ||
        !exact(parameters.upperBound, moved.upperBound)) {
        return false;
    }
    std::vector<double> centred(sortedSample.size());
    for (std::size_t i = 0; i < centred.size(); ++i) {
        centred[i] = sortedSample[i] - shift;
    }
    const std::size_t last = centred.size() - 1;
    const Quartiles quartile = quartiles(centred);
    double left = 0.0;
    double right = 0.0;
    boundaries(centred[0], centred[4], centred[last - 4], centred[last], quartile.lower,
               quartile.upper, moved, left, right);
    if (!SampleRange(left, right).problem().empty()) {
        return false;
    }
    sortedSample = std::move(centred);
    parameters = moved;
    minDataValue = sortedSample.front();
    maxDataValue = sortedSample.back();
    leftBoundary = left;
    rightBoundary = right;
    offset = shift;
    return true;
}

double InputData::centringOffset(std::vector<double> ascending,
                                 const InputParameters& parameters) {
    if (ascending.size() < minimumSampleSize || !(ascending.front() < ascending.back())) {
        return 0.0;
    }
    InputData data(parameters);
    data.sortedSample = std::move(ascending);
    data.setBoundaries();
    return data.centreOnRoundOffset() ? data.offset : 0.0;
}

bool InputData::unrepresentable() const {
    return !rangeProblem.empty();
}

std::string InputData::failureReason() const {
    const std::string unfit = sizeOrSpreadProblem(valueCount, minDataValue, maxDataValue);
    if (!unfit.empty()) {
        return unfit;
    }
    if (unitSample.empty() && scaledSample.empty()) {
        return "no value lies within its boundaries";
    }
    return rangeProblem;
}

void InputData::setBoundaries() {
    const std::vector<double>& x = sortedSample;
    const std::size_t last = x.size() - 1;
    const Quartiles quartile = quartiles(x);
    boundaries(x[0], x[4], x[last - 4], x[last], quartile.lower, quartile.upper, parameters,
               leftBoundary, rightBoundary);
}

void InputData::boundaries(double first, double fifth, double fifthLast, double last,
                           double lowerQuartile, double upperQuartile,
                           const InputParameters& parameters, double& left, double& right) {
    right = std::max(last + (last - fifthLast), last);
    left = std::min(first - (fifth - first), first);

    // With an interquartile range of 0 the fence would make both boundaries
    // coincide and the scaling divide by zero; the widened boundaries then stay.
    const double spread = upperQuartile - lowerQuartile;
    if (spread > 0.0) {
        const double fence = spread * parameters.outlierFactor;
        if (right > upperQuartile + fence) {
            right = upperQuartile + fence;
        }
        if (lowerQuartile - fence > left) {
            left = lowerQuartile - fence;
        }
    }

    // Known bounds clip the interval last, so a density never reaches past
    // them; the defaults (infinite) never pass these tests.
    if (left < parameters.lowerBound) {
        left = parameters.lowerBound;
    }
    if (right > parameters.upperBound) {
        right = parameters.upperBound;
    }
}

bool InputData::selectWithinBoundaries() {
    const double left = leftBoundary;
    const double right = rightBoundary;
    // The sample ascends, so the kept values are one run of it, found by
    // bisection on both tests.
    const auto begin = std::partition_point(sortedSample.begin(), sortedSample.end(),
                                            [left](double value) { return !(value >= left); });
    const auto end = std::partition_point(begin, sortedSample.end(),
                                          [right](double value) { return !(value > right); });
    const std::size_t first = static_cast<std::size_t>(begin - sortedSample.begin());
    firstKept = first;
    const std::size_t keptCount = static_cast<std::size_t>(end - begin);
    if (keptCount == 0) {
        OutputControl::error("No data within specified boundaries");
        return false;
    }
    // The kept values take over the sorted sample's array, each written at or
    // before the place it is read from, so that no second array of n values
    // is made unless both forms are kept.
    std::vector<double> values = std::move(sortedSample);
    sortedSample = std::vector<double>();
    const bool unitOnly = keepUnitSample && !keepScaledSample;
    // In blocks, so that the loops without a poll run in vector registers.
    constexpr std::size_t block = 4096;
    double* const kept = values.data();
    const double* const from = values.data() + first;
    for (std::size_t start = 0; start < keptCount; start += block) {
        if (start > 0) {
            Interruption::poll();
        }
        const std::size_t stop = std::min(keptCount, start + block);
        if (unitOnly) {
            for (std::size_t i = start; i < stop; ++i) {
                const double s = ((2.0 * from[i] - right) - left) / (right - left);
                kept[i] = (s + 1.0) * 0.5;
            }
        } else {
            for (std::size_t i = start; i < stop; ++i) {
                kept[i] = ((2.0 * from[i] - right) - left) / (right - left);
            }
        }
    }
    values.resize(keptCount);
    // Only worth a copy when the fence dropped most of the sample.
    if (keptCount < values.capacity() / 2) {
        values.shrink_to_fit();
    }
    scaledSample.clear();
    unitSample.clear();
    if (unitOnly) {
        unitSample = std::move(values);
        return true;
    }
    if (keepUnitSample) {
        unitSample.resize(keptCount);
        for (std::size_t i = 0; i < keptCount; ++i) {
            unitSample[i] = (values[i] + 1.0) * 0.5;
        }
    }
    scaledSample = std::move(values);
    return true;
}

double InputData::unitValue(std::size_t j) const {
    return unitSample.empty() ? (scaledSample[j] + 1.0) * 0.5 : unitSample[j];
}

void InputData::buildIntegrationGrid() {
    samplePointsUsed = static_cast<int>(unitSample.empty() ? scaledSample.size() : unitSample.size());
    const int m = samplePointsUsed;
    const double target = 1.0 / (integrationPoints - 1);
    int stride = m / (integrationPoints - 1);
    if (stride == 0) {
        stride = 1;
    }

    std::vector<double> points{0.0};
    double previous = 0.0;
    int j = 0;
    for (;;) {
        const bool last = j >= m - 1;
        const double station = last ? 1.0 : unitValue(static_cast<std::size_t>(j));
        const double gap = std::fabs(station - previous);
        if (gap > target) {
            const int l = static_cast<int>(gap / target);
            const int parts = l + 1;
            const double step = gap / parts;
            const int groupSize =
                l <= 10 ? parts : parts / static_cast<int>(std::ceil(parts / 10.0));
            int segmentCount = 0;
            double segmentWidth = 0.0;
            for (int p = 0; p < parts; ++p) {
                points.push_back(points.back() + step);
                ++segmentCount;
                segmentWidth += step;
                if (segmentCount > groupSize) {
                    segmentPointCounts.push_back(2 * segmentCount);
                    segmentWidths.push_back(segmentWidth);
                    segmentCount = 0;
                    segmentWidth = 0.0;
                }
            }
            if (segmentCount > 0) {
                segmentPointCounts.push_back(2 * segmentCount);
                segmentWidths.push_back(segmentWidth);
            }
        } else {
            points.push_back(station);
            segmentPointCounts.push_back(2);
            segmentWidths.push_back(gap);
        }
        if (last) {
            break;
        }
        previous = station;
        j += stride;
    }

    points.back() = 1.0;
    std::sort(points.begin(), points.end());
    gridPoints = std::move(points);
    const int n = static_cast<int>(gridPoints.size());
    integrationPointsAdjusted = n;

    const std::size_t un = static_cast<std::size_t>(n);
    fineGrid.assign(2 * un - 1, 0.0);
    fineSpacing.assign(2 * un - 2, 0.0);
    simpsonMiddleWeight.assign(un, 0.0);
    simpsonLeftWeight.assign(un, 0.0);
    simpsonRightWeight.assign(un, 0.0);
    fineGrid[0] = gridPoints[0];
    for (std::size_t i = 1; i < un; ++i) {
        fineGrid[2 * i - 1] = (gridPoints[i] + gridPoints[i - 1]) * 0.5;
        fineGrid[2 * i] = gridPoints[i];
        double a = fineGrid[2 * i - 1] - fineGrid[2 * i - 2];
        double b = fineGrid[2 * i] - fineGrid[2 * i - 1];
        if (a == 0.0) {
            a = zeroSpacing;
        }
        if (b == 0.0) {
            b = zeroSpacing;
        }
        fineSpacing[2 * i - 2] = a;
        fineSpacing[2 * i - 1] = b;
        // Simpson's rule for a panel whose two halves differ; written as plain
        // products because the last bit of every fit depends on these weights.
        simpsonMiddleWeight[i] = (3.0 * a * b * (a + b) + a * a * a + b * b * b) / (6.0 * a * b);
        simpsonLeftWeight[i] = (2.0 * a * a * a - b * b * b + 3.0 * a * a * b) / (6.0 * a * (a + b));
        simpsonRightWeight[i] = (2.0 * b * b * b - a * a * a + 3.0 * a * b * b) / (6.0 * b * (a + b));
    }
}

}  // namespace ostrel
