// The search itself: random trials around the best fit, decided on bounds where
// they can be and scored exactly where not, until the whole sample passes.
#include "engine/search/MinimizeScore.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "config/Interruption.hpp"
#include "config/OutputControl.hpp"
#include "engine/kernels/ApproximateExp.hpp"
#include "engine/kernels/ApproximateSeries.hpp"
#include "engine/kernels/PanelSums.hpp"
#include "engine/kernels/PartitionBound.hpp"
#include "engine/kernels/SeriesKernel.hpp"
#include "engine/kernels/SmoothnessBound.hpp"
#include "engine/search/ScoreQZ.hpp"
#include "engine/search/StepSizeSweep.hpp"
#include "engine/search/TermSchedule.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {

namespace {

// Width used for a grid panel of zero width, so interpolation never divides by 0.
constexpr double zeroWidth = 1e-9;

std::size_t index(int i) {
    return static_cast<std::size_t>(i);
}

// Up to this many terms, evaluating the series at every fine point costs
// less than placing the boundary and interior values by index.
constexpr int fewTerms = 12;

// Every Simpson panel of values on the grid, each with the same expression
// in every width (no fused multiply-add in any): out[i], 1 <= i < G.
__attribute__((target_clones("avx512f", "avx2", "default"))) void simpsonPanels(
    const double* middle, const double* left, const double* right, const double* values,
    int G, double* out) {
    for (int i = 1; i < G; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        out[i] = (middle[i] * values[2 * k - 1] + left[i] * values[2 * k - 2]) +
                 right[i] * values[2 * k];
    }
}

}  // namespace

MinimizeScore::~MinimizeScore() = default;

std::vector<double> MinimizeScore::lagrangeMultipliers() const {
    return std::vector<double>(bestMultipliers.begin(), bestMultipliers.begin() + lagrange);
}

double MinimizeScore::nextGaussian() {
    if (hasSpareGaussian) {
        hasSpareGaussian = false;
        return spareGaussian;
    }
    // 32-bit linear congruential generator, wrapped modulo 2^32 and read as a
    // signed value; the scale factor is the decimal constant, not 2^-32.
    std::uint32_t x = static_cast<std::uint32_t>(randomState);
    const auto uniform = [&x]() {
        x = 1566083941u * x + 1u;
        const double value = static_cast<double>(static_cast<std::int32_t>(x));
        return 2.0 * (value * 2.328306e-10 + 0.5) - 1.0;
    };
    double u1 = 0.0;
    double u2 = 0.0;
    double s = 0.0;
    do {
        u1 = uniform();
        u2 = uniform();
        s = u2 * u2 + u1 * u1;
    } while (!(s < 1.0));
    randomState = static_cast<std::int32_t>(x);
    const double f = std::sqrt(std::log(s) * -2.0 / s);
    spareGaussian = u2 * f;
    hasSpareGaussian = true;
    return u1 * f;
}

void MinimizeScore::perturb(const double* from, double* to, int count, double stepSize) {
    for (int j = 1; j < count; ++j) {
        const double g = nextGaussian();
        to[j] = from[j] + g * ((std::fabs(from[j]) * 0.1 + 1.0) * stepSize * 0.5);
    }
}

void MinimizeScore::computeGridCdf(double* cdf, const double* multipliers, int count) {
    measureSmoothness(multipliers, count);
    densityAtFinePoints(multipliers, count);
    integrateDensity(cdf);
}

void MinimizeScore::measureSmoothness(const double* multipliers, int count) {
    // Once per trial: even the largest series takes a few milliseconds.
    Interruption::poll();
    // Each segment compares the log-density at its end with the tangent line
    // drawn from its start; each slope sums its terms in ascending k from zero.
    // A segment's end is the next one's start, so the series is needed at the
    // segment starts and the last end only.
    const std::size_t segments = segmentPointCounts.size();
    boundaryLogDensity.resize(segments + 1);
    segmentSlopes.resize(segments);
    SeriesKernel::evaluate(boundaryNodes.data(), segments + 1, multipliers, count,
                           boundaryLogDensity.data());
    // The last end starts no segment.
    SeriesKernel::evaluateSlope(boundaryNodes.data(), segments, multipliers, count,
                                segmentSlopes.data());
    const double* logAt = boundaryLogDensity.data();
    const double* slopes = segmentSlopes.data();
    smooth = 0.0;
    for (std::size_t s = 0; s < segments; ++s) {
        const double e = logAt[s + 1] - (slopes[s] * segmentWidths[s] + logAt[s]);
        smooth += e * e;
    }
}

void MinimizeScore::densityAtFinePoints(const double* multipliers, int count) {
    const std::size_t fineCount = boundaryIndex.size() + interiorIndex.size();
    const std::size_t interiorCount = interiorIndex.size();
    const std::size_t boundaryCount = boundaryIndex.size();
    density.resize(fineCount);
    // With few terms the series costs less than placing values by index:
    // it is computed anew at every fine point, in order (each point's value
    // is the same in any array).
    if (count <= fewTerms) {
        fineLogDensity.resize(fineCount);
        SeriesKernel::evaluate(fineNodes, fineCount, multipliers, count, fineLogDensity.data());
        for (std::size_t j = 0; j < fineCount; ++j) {
            density[j] = std::exp(fineLogDensity[j]);
        }
        return;
    }
    interiorLogDensity.resize(interiorCount);
    SeriesKernel::evaluate(interiorNodes.data(), interiorCount, multipliers, count,
                           interiorLogDensity.data());
    for (std::size_t i = 0; i < interiorCount; ++i) {
        density[interiorIndex[i]] = std::exp(interiorLogDensity[i]);
    }
    for (std::size_t i = 0; i < boundaryCount; ++i) {
        density[boundaryIndex[i]] = std::exp(boundaryLogDensity[i]);
    }
}

MinimizeScore::TrialBound MinimizeScore::boundTrial(const ScoreQZ& qz, const double* multipliers,
                                                    int count) {
    // Every value here comes with a bound on how far it can lie from the
    // value the exact computation would give, and each test below compares a
    // bound on the exact objective with bounds on the best one: a trial is
    // only ever rejected here if the exact computation would reject it, and
    // only ever accepted if it would accept it.
    const std::size_t fineCount = boundaryIndex.size() + interiorIndex.size();
    const std::size_t segments = segmentPointCounts.size();
    const ApproximateSeries::Width width = ApproximateSeries::width();
    const double seriesError = ApproximateSeries::seriesError(width, multipliers, count);
    const double slopeError = ApproximateSeries::slopeError(width, multipliers, count);
    if (!(seriesError <= 1e-6) || !(slopeError <= 1e6)) {
        return TrialBound::undecided;
    }
    approximateLogDensity.resize(fineCount);
    approximateSlopes.resize(segments);
    approximateDensity.resize(fineCount);
    ApproximateSeries::evaluate(width, fineNodes, fineCount, multipliers, count,
                                approximateLogDensity.data());
    ApproximateSeries::evaluateSlope(width, boundaryNodes.data(), segments, multipliers, count,
                                     approximateSlopes.data());
    // The smoothness penalty from below and above. The exact e of a segment
    // lies within 2 seriesError + w slopeError of this one, plus the rounding
    // of both computations: a few u of the magnitudes involved, which the
    // series' and the slope's largest values bound. So |e| less or plus
    // spread + w perWidth bounds it, and its square, summed in order, is
    // within a relative (S + 2) u.
    const double u = std::numeric_limits<double>::epsilon() / 2.0;
    const double largest = ApproximateSeries::largestValue(multipliers, count) + seriesError;
    const double steepest = ApproximateSeries::largestSlope(multipliers, count) + slopeError;
    const double spread = 1.01 * (2.0 * seriesError + 32.0 * u * largest);
    const double perWidth = 1.01 * (slopeError + 16.0 * u * steepest);
    const double* logAt = approximateLogDensity.data();
    const SmoothnessBound::Sums bounds =
        SmoothnessBound::sum(logAt, boundaryIndex.data(), approximateSlopes.data(),
                             segmentWidths.data(), segments, spread, perWidth);
    const double segmentSlack = 4.0 * (static_cast<double>(segments) + 16.0) * u;
    const double smoothLeast = bounds.least * (1.0 - segmentSlack);
    const double smoothMost = bounds.most * (1.0 + segmentSlack);
    if (std::isnan(smoothLeast) || std::isnan(smoothMost)) {
        return TrialBound::undecided;
    }
    // The partition score is minus a variance, never above zero, so the
    // objective never exceeds -smooth (a difference rounds monotonically).
    if (!(-smoothLeast > bestLow)) {
        return TrialBound::loses;
    }
    if (!ApproximateExp::evaluate(logAt, fineCount, approximateDensity.data())) {
        return TrialBound::undecided;
    }
    // exp of a value within seriesError of the exact one: a relative error
    // of at most 1.01 seriesError beside the exponential's own.
    return boundPartition(qz, smoothLeast, smoothMost,
                          ApproximateExp::relativeError + 1.01 * seriesError);
}

double MinimizeScore::simpsonCdf(const double* values, double* cdf) const {
    // The panels first, then their running sums in order.
    simpsonPanels(simpsonMiddleWeight, simpsonLeftWeight, simpsonRightWeight, values,
                  gridPointCount, cdf);
    cdf[0] = 0.0;
    double total = 0.0;
    double running = 0.0;
    for (int i = 1; i < gridPointCount; ++i) {
        const double panel = cdf[i];
        total += panel;
        running += panel;
        cdf[i] = running;
    }
    const double last = cdf[gridPointCount - 1];
    for (int i = 0; i < gridPointCount; ++i) {
        cdf[i] /= last;
    }
    return total;
}

void MinimizeScore::integrateDensity(double* cdf) {
    normalisation = -std::log(simpsonCdf(density.data(), cdf));
}

MinimizeScore::TrialBound MinimizeScore::boundPartition(const ScoreQZ& qz, double smoothLeast,
                                                        double smoothMost,
                                                        double relativeError) {
    // The approximate densities differ from std::exp's by less than
    // relativeError. Through Simpson's positive weights, the
    // running sums (each within G rounding errors of its exact value), the
    // normalisation and the interpolation, a CDF value at a partition point
    // then differs from the exact search's by less than about
    // 4 (G u + relativeError) + 50 u, u = 2^-53; the tolerance is ten times
    // that and more. The sums here may run in any order: only bounds are
    // compared.
    const int G = gridPointCount;
    const double u = std::numeric_limits<double>::epsilon() / 2.0;
    const double tolerance =
        1e-12 + 40.0 * (static_cast<double>(G) * u + relativeError);
    approximateRunning.resize(index(G) + 1);
    double* running = approximateRunning.data();
    const double* values = approximateDensity.data();
    PanelSums::compute(simpsonMiddleWeight, simpsonLeftWeight, simpsonRightWeight, values, G,
                       running);
    const double last = running[G - 1];
    if (!(last > 0.0) || !std::isfinite(last)) {
        return TrialBound::undecided;
    }
    const double scale = 1.0 / last;
    if (boundsStale) {
        inverseVariance.resize(index(partitionSize));
        for (int p = 0; p < partitionSize; ++p) {
            inverseVariance[index(p)] = 1.0 / qz.pointVariances[index(p)];
        }
        boundsStale = false;
    }
    running[G] = last;
    const double* mu = qz.pointExpectations.data();
    const double* inverse = inverseVariance.data();
    // The exact sum of P non-negative terms, each rounded a few times, lies
    // within about (P + 9) u of itself, and so does this one: the bounds give
    // up several times that. The objective is minus the variance minus
    // smooth, rounded once. Terms are never negative and each sum only
    // grows, so a lower bound from part of the points already holds for all
    // of them.
    const double P = static_cast<double>(partitionSize);
    const double slack = 1e-14 + 8.0 * (P + 16.0) * u;
    const double shrink = 1.0 - slack;
    const double grow = 1.0 + slack;
    const auto highestObjective = [&](double sumOfSquares) {
        const double variance = sumOfSquares * shrink / P;
        return -((variance + smoothLeast) * (1.0 - 1e-12));
    };
    constexpr int piece = 256;
    PartitionBound::Sums sums;
    for (int first = 0; first < partitionSize; first += piece) {
        const int count = std::min(piece, partitionSize - first);
        const PartitionBound::Sums more = PartitionBound::sum(
            running, G + 1, partitionPanel.data() + first, partitionFraction.data() + first,
            mu + first, inverse + first, scale, tolerance, count);
        sums.least += more.least;
        sums.most += more.most;
        sums.leastTerms += more.leastTerms;
        if (std::isnan(sums.least)) {
            return TrialBound::undecided;
        }
        if (highestObjective(sums.least) <= bestLow) {
            return TrialBound::loses;
        }
    }
    if (!std::isfinite(sums.most)) {
        return TrialBound::undecided;
    }
    trialHigh = highestObjective(sums.least);
    trialLow = -((sums.most * grow / P + smoothMost) * (1.0 + 1e-12));
    // The score, minus the mean term, from above.
    trialScoreHigh = -((sums.leastTerms * shrink / P) * (1.0 - 1e-12));
    return trialLow > bestHigh ? TrialBound::wins : TrialBound::undecided;
}

void MinimizeScore::cdfAtPoints(double* out, const double* cdf, const double* points,
                                int count) const {
    // Panel by panel: the sorted points of one grid panel share its ends and
    // CDF values, so each point costs a subtraction, a division, a multiply
    // and an add, the same operations on the same values as point by point.
    const int G = gridPointCount;
    int j = 0;
    int p = 0;
    while (p < count) {
        Interruption::poll();
        const double x = points[p];
        while (j < G && gridPoints[j] <= x) {
            ++j;
        }
        const double a = j == 0 ? 0.0 : gridPoints[j - 1];
        double b = 1.0;
        double v = 1.0;
        if (j < G) {
            b = gridPoints[j];
            v = cdf[j];
        }
        double w = b - a;
        if (w == 0.0) {
            w = zeroWidth;
        }
        // The run: every following point below the panel's right end (all of
        // them in the last panel), a few thousand at a time.
        const int limit = std::min(count, p + 4096);
        const int end = j < G ? static_cast<int>(std::lower_bound(points + p, points + limit, b) -
                                                 points)
                              : limit;
        const int stop = std::max(end, p + 1);
        bool negative = false;
        if (j == 0) {
            for (int q = p; q < stop; ++q) {
                const double r = (points[q] - a) / w;
                out[q] = r * v;
                negative |= out[q] < 0.0;
            }
        } else {
            const double below = cdf[j - 1];
            const double rise = v - below;
            for (int q = p; q < stop; ++q) {
                const double r = (points[q] - a) / w;
                out[q] = below + rise * r;
                negative |= out[q] < 0.0;
            }
        }
        if (negative) {
            for (int q = p; q < stop; ++q) {
                if (out[q] < 0.0) {
                    OutputControl::error("ERROR: random number is negative\n");
                }
            }
        }
        p = stop;
    }
}

void MinimizeScore::attach(const InputData& data) {
    gridPointCount = data.integrationPointsAdjusted;
    fineNodes = data.fineGrid.data();
    gridPoints = data.gridPoints.data();
    simpsonMiddleWeight = data.simpsonMiddleWeight.data();
    simpsonLeftWeight = data.simpsonLeftWeight.data();
    simpsonRightWeight = data.simpsonRightWeight.data();
    segmentPointCounts = data.segmentPointCounts;
    segmentWidths = data.segmentWidths;

    // The segment boundaries are fine points like any other; the rest of the
    // fine points are evaluated only for a trial the smoothness allows.
    const std::size_t fineCount = index(2 * gridPointCount - 1);
    std::vector<char> isBoundary(fineCount, 0);
    boundaryIndex.clear();
    std::size_t d = 0;
    boundaryIndex.push_back(d);
    for (const int c : segmentPointCounts) {
        d += index(c);
        boundaryIndex.push_back(d);
    }
    boundaryNodes.clear();
    for (const std::size_t b : boundaryIndex) {
        isBoundary[b] = 1;
        boundaryNodes.push_back(fineNodes[b]);
    }
    // With positive weights every running sum grows, every CDF value lies in
    // [0, 1] and none can be negative: what bounding a trial relies on.
    positiveWeights = true;
    for (int i = 1; i < gridPointCount; ++i) {
        positiveWeights = positiveWeights && simpsonMiddleWeight[i] >= 0.0 &&
                          simpsonLeftWeight[i] >= 0.0 && simpsonRightWeight[i] >= 0.0;
    }
    interiorIndex.clear();
    interiorNodes.clear();
    for (std::size_t j = 0; j < fineCount; ++j) {
        if (isBoundary[j] == 0) {
            interiorIndex.push_back(j);
            interiorNodes.push_back(fineNodes[j]);
        }
    }
}

void MinimizeScore::locatePartition() {
    // The walk and the arithmetic of cdfAtPoints, up to the CDF values.
    const int G = gridPointCount;
    partitionPanel.resize(index(partitionSize));
    partitionFraction.resize(index(partitionSize));
    int j = 0;
    fractionsInUnit = true;
    for (int p = 0; p < partitionSize; ++p) {
        const double x = partitionSample[index(p)];
        while (j < G && gridPoints[j] <= x) {
            ++j;
        }
        const double a = j == 0 ? 0.0 : gridPoints[j - 1];
        const double b = j < G ? gridPoints[j] : 1.0;
        double w = b - a;
        if (w == 0.0) {
            w = zeroWidth;
        }
        partitionPanel[index(p)] = j;
        partitionFraction[index(p)] = (x - a) / w;
        const double r = partitionFraction[index(p)];
        fractionsInUnit = fractionsInUnit && j >= 1 && r >= 0.0 && r <= 1.0;
    }
}

double MinimizeScore::scorePartition(ScoreQZ& qz) {
    const int G = gridPointCount;
    const double* cdf = gridCdf.data();
    const int* panel = partitionPanel.data();
    const double* fraction = partitionFraction.data();
    double* out = partitionCdf.data();
    partitionTerms.resize(index(partitionSize));
    for (int p = 0; p < partitionSize; ++p) {
        // Every few thousand points: a partition can be a whole large sample.
        if ((p & 4095) == 4095) {
            Interruption::poll();
        }
        const int j = panel[p];
        const double r = fraction[p];
        const double v = j < G ? cdf[j] : 1.0;
        out[p] = j == 0 ? r * v : cdf[j - 1] + (v - cdf[j - 1]) * r;
        if (out[p] < 0.0) {
            OutputControl::error("ERROR: random number is negative\n");
        }
    }
    // The scaled squared deviations in vector registers, then their sums in order.
    qz.partitionTerms(out, 0, partitionSize, partitionTerms.data());
    return qz.partitionScoreOfTerms(partitionTerms.data(), partitionSize);
}

void MinimizeScore::useMultipliers(int count) {
    // New multipliers start at zero, as the search always started them.
    if (trialMultipliers.size() < index(count)) {
        trialMultipliers.resize(index(count), 0.0);
        bestMultipliers.resize(index(count), 0.0);
    }
}

MinimizeScore::TrialVerdict MinimizeScore::evaluateTrial(ScoreQZ& qz,
                                                         const double* multipliers,
                                                         double& objective) {
    // Most trials lose by far, and most of the rest win by far: a cheap
    // approximation with error bounds proves which, and the exact series,
    // slopes and std::exp at every point are paid only for the trials it
    // cannot decide.
    if (rejectEarly && positiveWeights && fractionsInUnit) {
        Interruption::poll();
        const TrialBound bound = boundTrial(qz, multipliers, lagrange);
        if (bound == TrialBound::loses) {
            ++earlyRejections;
            return TrialVerdict::loses;
        }
        if (bound == TrialBound::wins) {
            ++boundedWins;
            return TrialVerdict::winsByBound;
        }
    }
    // An exact comparison needs the best objective exactly.
    if (bestPending) {
        settleBest(qz);
    }
    // The partition score is minus a variance, never above zero, so the
    // objective never exceeds -smooth (a difference rounds monotonically):
    // a trial whose smoothness alone rules it out needs nothing else.
    measureSmoothness(multipliers, lagrange);
    if (rejectEarly && !(-smooth > bestObjective)) {
        ++earlyRejections;
        return TrialVerdict::loses;
    }
    densityAtFinePoints(multipliers, lagrange);
    integrateDensity(gridCdf.data());
    objective = scorePartition(qz) - smooth;
    return objective > bestObjective ? TrialVerdict::wins : TrialVerdict::loses;
}

void MinimizeScore::settleBest(ScoreQZ& qz) {
    // The exact evaluation the trial would have had when it was accepted:
    // the same multipliers, partition and grid, so the same objective,
    // normalisation, grid CDF and score.
    const double* multipliers = pendingMultipliers.data();
    measureSmoothness(multipliers, lagrange);
    densityAtFinePoints(multipliers, lagrange);
    integrateDensity(gridCdf.data());
    bestObjective = scorePartition(qz) - smooth;
    bestMultipliers[0] = normalisation;
    bestLow = bestObjective;
    bestHigh = bestObjective;
    bestPending = false;
}

void MinimizeScore::setBest(double objective) {
    bestObjective = objective;
    bestLow = objective;
    bestHigh = objective;
    bestPending = false;
}

double MinimizeScore::sweepScale() const {
    return std::sqrt(static_cast<double>(partitionSize) / static_cast<double>(targetSize)) *
           std::sqrt(1.0 / static_cast<double>(lagrange));
}

void MinimizeScore::minimize(const InputParameters& parameters, const InputData& data) {
    // Set-up.
    partitionSize = parameters.startingPartition;
    targetSize = parameters.startingPartition;
    lagrange = parameters.initialLagrange;
    maxLagrange = parameters.maxLagrange;

    samplePoints = data.samplePointsUsed;
    attach(data);

    const int n = samplePoints;
    if (partitionSize > n) {
        partitionSize = n;
        targetSize = n;
    }

    StepSizeSweep sweep(parameters);
    sweep.start(sweepScale());

    // Multipliers grow with the multipliers in use, not with maxLagrange.
    trialMultipliers.clear();
    bestMultipliers.clear();
    useMultipliers(lagrange);

    // Sized by the partition in use: a large sample's arrays of n values are
    // only made once the partition is the whole sample.
    partitionCdf.clear();
    partitionSample.clear();
    gridCdf.assign(index(gridPointCount), 0.0);

    ScoreQZ qz;
    lowerThreshold = qz.scoreAtProbability(parameters.minimumConfidence / 100.0);
    int stagnantAdditions = 0;
    double referenceObjective = 0.0;
    bool fullTarget = false;
    evaluationCount = 0;
    earlyRejections = 0;
    boundedWins = 0;
    bestPending = false;

    const double* unitSample = data.unitSample.data();
    const auto fillPartitionSample = [&](const std::vector<int>& partition) {
        partitionSample.resize(index(partitionSize));
        partitionCdf.resize(index(partitionSize));
        for (int i = 0; i < partitionSize; ++i) {
            partitionSample[index(i)] = unitSample[partition[index(i)]];
        }
        locatePartition();
    };
    // Scores the whole sample under a grid CDF, a piece at a time, and
    // remembers the result.
    //
    // A check that only decides whether the search goes on may stop as soon
    // as the sample has failed: the terms are never negative, so once part
    // of the sum puts the score at or below the threshold, the whole sum
    // does too. Its score is then never reported (every return follows a
    // complete check: one that passed, the check at a sweep's end, or the
    // failing check of the whole sample as partition), and with positive
    // Simpson weights no CDF value can be negative, so no line a complete
    // check would print is skipped.
    const auto sampleScore = [&](const double* cdf, bool mayStopAtFailure) {
        constexpr int piece = 16384;
        sampleCdf.resize(index(std::min(n, piece)));
        const bool stopAtFailure = mayStopAtFailure && rejectEarly && positiveWeights;
        double sum = 0.0;
        for (int first = 0; first < n; first += piece) {
            const int count = std::min(n - first, piece);
            cdfAtPoints(sampleCdf.data(), cdf, unitSample + first, count);
            qz.addGlobalTerms(sampleCdf.data(), first, count, n, sum);
            if (stopAtFailure && first + count < n &&
                !(qz.finishGlobalScore(sum, n) > lowerThreshold)) {
                break;
            }
        }
        lastGlobalScore = qz.finishGlobalScore(sum, n);
        return lastGlobalScore;
    };

    // Initial evaluation.
    const std::vector<int> firstPartition = qz.buildPartition(n, partitionSize, unitSample);
    partitionSize = static_cast<int>(firstPartition.size());
    targetSize = partitionSize;
    fillPartitionSample(firstPartition);
    qz.updatePartition(targetSize, partitionSize, unitSample, false);
    boundsStale = true;
    computeGridCdf(gridCdf.data(), trialMultipliers.data(), lagrange);
    setBest(scorePartition(qz));
    if (qz.score > lowerThreshold) {
        // Let the unchanged zero multipliers count as the first improvement.
        setBest(bestObjective - 1.0);
    } else {
        lagrange = 2;
        useMultipliers(lagrange);
    }

    // Search loop.
    for (;;) {
        Interruption::poll();
        sweep.countAttempt();
        // Saturates rather than overflows on searches of billions of trials.
        if (evaluationCount < std::numeric_limits<int>::max()) {
            ++evaluationCount;
        }
        double objective = 0.0;
        const TrialVerdict verdict = evaluateTrial(qz, trialMultipliers.data(), objective);
        if (verdict != TrialVerdict::loses) {
            for (int k = 1; k < lagrange; ++k) {
                bestMultipliers[index(k)] = trialMultipliers[index(k)];
            }
            if (verdict == TrialVerdict::wins) {
                setBest(objective);
                bestMultipliers[0] = normalisation;
            } else {
                // Won by its bounds: its exact objective, normalisation and
                // score are computed only once something needs them.
                pendingMultipliers.assign(trialMultipliers.begin(),
                                          trialMultipliers.begin() + lagrange);
                bestPending = true;
                bestLow = trialLow;
                bestHigh = trialHigh;
                if (!(trialScoreHigh <= lowerThreshold)) {
                    settleBest(qz);
                }
            }
            if (!bestPending && qz.score > lowerThreshold) {
                // The partition passed: check the whole sample.
                // A failure with the whole sample as partition ends the search
                // and reports this score: that check runs complete.
                const bool mayStop = fullTarget || partitionSize != n;
                if (sampleScore(gridCdf.data(), mayStop) > lowerThreshold) {
                    outcome = SearchOutcome::passed;
                    return;
                }
                if (fullTarget) {
                    partitionSize = n;
                    qz.partition = qz.buildPartition(n, n, unitSample);
                    fillPartitionSample(qz.partition);
                    boundsStale = true;
                } else if (partitionSize == n) {
                    outcome = SearchOutcome::partitionWasSample;
                    return;
                } else {
                    targetSize = 2 * targetSize - 1;
                    if (targetSize >= n) {
                        targetSize = n;
                        fullTarget = true;
                    }
                    qz.updatePartition(targetSize, partitionSize, unitSample, false);
                    boundsStale = true;
                }
                // New sweep against the wider test, starting from the accepted
                // trial itself, unperturbed.
                setBest(std::numeric_limits<double>::lowest());
                sweep.start(sweepScale());
                continue;
            }
        }
        if (sweep.shrinkWhenDue()) {
            // Step sizes exhausted: accept the fit if the whole sample passes,
            // otherwise add multipliers unless the search has run its course.
            if (bestPending) {
                settleBest(qz);
            }
            computeGridCdf(gridCdf.data(), bestMultipliers.data(), lagrange);
            if (sampleScore(gridCdf.data(), false) > lowerThreshold) {
                outcome = SearchOutcome::passed;
                return;
            }
            const int increment = TermSchedule::increment(lagrange);
            if (lagrange + increment > maxLagrange) {
                outcome = SearchOutcome::multiplierLimit;
                return;
            }
            const double relative =
                std::fabs(bestObjective - referenceObjective) / std::fabs(referenceObjective);
            if (parameters.relativeImprovementTolerance > relative) {
                if (stagnantAdditions > parameters.maxStagnantAdditions) {
                    outcome = SearchOutcome::stagnated;
                    return;
                }
                ++stagnantAdditions;
            } else {
                referenceObjective = bestObjective;
                stagnantAdditions = 0;
            }
            lagrange += increment;
            useMultipliers(lagrange);
            sweep.restart();
            perturb(bestMultipliers.data(), trialMultipliers.data(), lagrange, sweep.stepSize());
            continue;
        }
        perturb(bestMultipliers.data(), trialMultipliers.data(), lagrange, sweep.stepSize());
    }
}

}  // namespace ostrel
