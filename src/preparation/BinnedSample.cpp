// Selection, the warp's tail count, binning and the scoring subsample, each
// one pass over the values in fixed pieces.
#include "preparation/BinnedSample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "config/Interruption.hpp"
#include "config/OutputControl.hpp"
#include "engine/kernels/ApproximateAsinh.hpp"
#include "engine/kernels/VectorUnits.hpp"
#include "engine/likelihood/ClenshawCurtis.hpp"
#include "parallel/WorkerPool.hpp"
#include "preparation/AscendingSort.hpp"
#include "preparation/InputData.hpp"
#include "preparation/OrderStatistics.hpp"
#include "preparation/SampleRange.hpp"

namespace ostrel {

namespace {

constexpr std::size_t block = std::size_t{1} << 16;

// A value's share of a node in units of 2^-32: integer sums are exact, so the
// counts do not depend on the order of the values or on how they are split.
constexpr double shareUnit = 4294967296.0;

// A relative weight in (0, 1] in units of 2^-32, and its square: each value's
// units are fixed by its own weight, and integer sums of them are exact.
std::uint64_t weightUnits(double weight) {
    return static_cast<std::uint64_t>(weight * shareUnit + 0.5);
}

std::uint64_t squareUnits(double weight) {
    return static_cast<std::uint64_t>(weight * weight * shareUnit + 0.5);
}

// A well-mixed 64-bit hash of a value's bits (the splitmix64 finaliser).
std::uint64_t mix(double value) {
    std::uint64_t z = 0;
    std::memcpy(&z, &value, sizeof z);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Whether each of size values scores the result: its hash below the share.
// Integer arithmetic, so every width gives the scalar answer; eight lanes
// where the processor multiplies 64-bit lanes (AVX-512DQ).
typedef std::uint64_t Hashes8 __attribute__((vector_size(64)));

__attribute__((target("avx512f,avx512dq"))) void scoredWide(const double* values,
                                                            std::size_t size,
                                                            std::uint64_t below,
                                                            bool* scored) {
    std::size_t k = 0;
    for (; k + 8 <= size; k += 8) {
        Hashes8 z;
        std::memcpy(&z, values + k, sizeof z);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z = z ^ (z >> 31);
        for (std::size_t lane = 0; lane < 8; ++lane) {
            scored[k + lane] = z[lane] < below;
        }
    }
    for (; k < size; ++k) {
        scored[k] = mix(values[k]) < below;
    }
    VectorUnits::releaseWideRegisters();
}

void scoredNarrow(const double* values, std::size_t size, std::uint64_t below, bool* scored) {
    for (std::size_t k = 0; k < size; ++k) {
        scored[k] = mix(values[k]) < below;
    }
}

// The values of [start, stop) outside [low, high], without branches: the
// counts fill the vector lanes, exact in any width.
__attribute__((always_inline)) inline std::size_t countOutside(const double* values,
                                                               std::size_t start,
                                                               std::size_t stop, double low,
                                                               double high) {
    std::size_t tally = 0;
    for (std::size_t i = start; i < stop; ++i) {
        tally += values[i] < low || values[i] > high;
    }
    return tally;
}

std::size_t countOutsideNarrow(const double* values, std::size_t start, std::size_t stop,
                               double low, double high) {
    return countOutside(values, start, stop, low, high);
}

__attribute__((target("avx2"))) std::size_t countOutsideAvx2(const double* values,
                                                             std::size_t start, std::size_t stop,
                                                             double low, double high) {
    return countOutside(values, start, stop, low, high);
}

// The ends of the intervals that hold a run of warped values, carried onto
// [-1, 1] as the binning pass carries a value (the same operations, so the
// same bits), and each value's share of the upper node of its interval at
// both ends, before the rounding to units. Plain loops that fill the vector
// lanes; every operation is rounded as in the scalar code.
struct RunEnds {
    double left;
    double right;
    double width;
};

__attribute__((always_inline)) inline void positionsOf(const RunEnds& ends, std::size_t size,
                                                       const double* lowest,
                                                       const double* highest, double* first,
                                                       double* second) {
    for (std::size_t k = 0; k < size; ++k) {
        first[k] = std::min(1.0, std::max(-1.0, ((2.0 * lowest[k] - ends.right) - ends.left) /
                                                    ends.width));
        second[k] = std::min(1.0, std::max(-1.0, ((2.0 * highest[k] - ends.right) - ends.left) /
                                                     ends.width));
    }
}

__attribute__((always_inline)) inline void sharesOf(std::size_t size, const double* first,
                                                    const double* second, const double* upper,
                                                    const double* lower, double* firstShare,
                                                    double* secondShare, double whole) {
    for (std::size_t k = 0; k < size; ++k) {
        firstShare[k] = (first[k] - lower[k]) / (upper[k] - lower[k]) * whole + 0.5;
        secondShare[k] = (second[k] - lower[k]) / (upper[k] - lower[k]) * whole + 0.5;
    }
}

// The arguments of the warp's asinh, (x - centre) / scale.
__attribute__((always_inline)) inline void argumentsOf(const double* values, std::size_t size,
                                                       double centre, double scale,
                                                       double* argument) {
    for (std::size_t k = 0; k < size; ++k) {
        argument[k] = (values[k] - centre) / scale;
    }
}

void argumentsNarrow(const double* values, std::size_t size, double centre, double scale,
                     double* argument) {
    argumentsOf(values, size, centre, scale, argument);
}

__attribute__((target("avx2"))) void argumentsAvx2(const double* values, std::size_t size,
                                                   double centre, double scale,
                                                   double* argument) {
    argumentsOf(values, size, centre, scale, argument);
}

// The same for one array: the exact warped values' positions and shares.
__attribute__((always_inline)) inline void positionOf(const RunEnds& ends, std::size_t size,
                                                      const double* warped, double* position) {
    for (std::size_t k = 0; k < size; ++k) {
        position[k] = std::min(
            1.0, std::max(-1.0, ((2.0 * warped[k] - ends.right) - ends.left) / ends.width));
    }
}

__attribute__((always_inline)) inline void shareOf(std::size_t size, const double* position,
                                                   const double* upper, const double* lower,
                                                   double* share, double whole) {
    for (std::size_t k = 0; k < size; ++k) {
        share[k] = (position[k] - lower[k]) / (upper[k] - lower[k]) * whole + 0.5;
    }
}

void positionNarrow(const RunEnds& ends, std::size_t size, const double* warped,
                    double* position) {
    positionOf(ends, size, warped, position);
}

__attribute__((target("avx2"))) void positionAvx2(const RunEnds& ends, std::size_t size,
                                                  const double* warped, double* position) {
    positionOf(ends, size, warped, position);
}

void shareNarrow(std::size_t size, const double* position, const double* upper,
                 const double* lower, double* share, double whole) {
    shareOf(size, position, upper, lower, share, whole);
}

__attribute__((target("avx2"))) void shareAvx2(std::size_t size, const double* position,
                                               const double* upper, const double* lower,
                                               double* share, double whole) {
    shareOf(size, position, upper, lower, share, whole);
}

void positionsNarrow(const RunEnds& ends, std::size_t size, const double* lowest,
                     const double* highest, double* first, double* second) {
    positionsOf(ends, size, lowest, highest, first, second);
}

__attribute__((target("avx2"))) void positionsAvx2(const RunEnds& ends, std::size_t size,
                                                   const double* lowest, const double* highest,
                                                   double* first, double* second) {
    positionsOf(ends, size, lowest, highest, first, second);
}

void sharesNarrow(std::size_t size, const double* first, const double* second,
                  const double* upper, const double* lower, double* firstShare,
                  double* secondShare, double whole) {
    sharesOf(size, first, second, upper, lower, firstShare, secondShare, whole);
}

__attribute__((target("avx2"))) void sharesAvx2(std::size_t size, const double* first,
                                                const double* second, const double* upper,
                                                const double* lower, double* firstShare,
                                                double* secondShare, double whole) {
    sharesOf(size, first, second, upper, lower, firstShare, secondShare, whole);
}

std::size_t pieceStart(std::size_t count, int piece) {
    const auto pieces = static_cast<std::size_t>(BinnedSample::pieces);
    return count * static_cast<std::size_t>(piece) / pieces;
}

// body(start, stop) over piece p of count values, a block at a time, with a
// poll for interruption between blocks.
template <typename Body>
void overPiece(std::size_t count, int p, Body&& body) {
    const std::size_t to = pieceStart(count, p + 1);
    for (std::size_t start = pieceStart(count, p); start < to; start += block) {
        Interruption::poll();
        body(start, std::min(to, start + block));
    }
}

}  // namespace

BinnedSample::BinnedSample(const InputParameters& runParameters) : parameters(runParameters) {}

BinnedSample::~BinnedSample() = default;

std::string BinnedSample::failureReason() const {
    const std::string unfit = InputData::sizeOrSpreadProblem(valueCount, minimum, maximum);
    return unfit.empty() ? problem : unfit;
}

double BinnedSample::scaled(double v) const {
    const double t =
        ((2.0 * v - rightBoundary) - leftBoundary) / (rightBoundary - leftBoundary);
    return std::min(1.0, std::max(-1.0, t));
}

void BinnedSample::axisBoundaries(const std::vector<double>& ranked, bool evenHalf,
                                  InputParameters rule, double& left, double& right,
                                  bool narrowEdges) const {
    const auto axis = [this](double x) { return warp.active ? warp.forward(x) : x; };
    if (warp.active) {
        // Known bounds clip on the fitted axis, where they lie at their images.
        rule.lowerBound = std::isfinite(rule.lowerBound) ? axis(rule.lowerBound) : rule.lowerBound;
        rule.upperBound = std::isfinite(rule.upperBound) ? axis(rule.upperBound) : rule.upperBound;
    }
    const double lowerQuartile = evenHalf ? (axis(ranked[4]) + axis(ranked[5])) * 0.5
                                          : axis(ranked[4]);
    const double upperQuartile = evenHalf ? (axis(ranked[6]) + axis(ranked[7])) * 0.5
                                          : axis(ranked[6]);
    const double first = axis(ranked[0]);
    const double last = axis(ranked[3]);
    InputData::boundaries(first, axis(ranked[1]), axis(ranked[2]), last, lowerQuartile,
                          upperQuartile, rule, left, right);
    // In a smaller sample the nineteenth value lies too far in for its
    // spacings to tell an edge from a tail.
    if (!narrowEdges || valueCount < edgeMinimumCount) {
        return;
    }
    // Each end widened by its share of the four spacings: the fifth value
    // from the end moved towards the extreme, exactly the fifth at share 1.
    // An end whose usual widening reaches a known bound stays at the bound:
    // the caller has said the density may reach it.
    const double lowerShare = widening(first, axis(ranked[10]), axis(ranked[11]));
    const double upperShare = widening(last, axis(ranked[12]), axis(ranked[13]));
    const double fifth =
        lowerShare == 1.0 ? axis(ranked[1]) : first + lowerShare * (axis(ranked[1]) - first);
    const double fifthLast =
        upperShare == 1.0 ? axis(ranked[2]) : last - upperShare * (last - axis(ranked[2]));
    double narrowLeft = 0.0;
    double narrowRight = 0.0;
    InputData::boundaries(first, fifth, fifthLast, last, lowerQuartile, upperQuartile, rule,
                          narrowLeft, narrowRight);
    if (left != rule.lowerBound) {
        left = narrowLeft;
    }
    if (right != rule.upperBound) {
        right = narrowRight;
    }
}

double BinnedSample::widening(double first, double tenth, double nineteenth) {
    const double end = std::fabs(tenth - first);
    const double next = std::fabs(nineteenth - tenth);
    if (!(end > 0.0) || !(next > 0.0)) {
        return 1.0;
    }
    const double ratio = end / next;
    const double rise =
        std::min(1.0, std::max(0.0, (ratio - edgeRatioLow) / (edgeRatioHigh - edgeRatioLow)));
    return edgeShare + (1.0 - edgeShare) * rise;
}

TailWarp BinnedSample::boundedWarp(const std::vector<double>& ranked, bool evenHalf,
                                   double median) const {
    const bool lowerKnown = std::isfinite(parameters.lowerBound);
    const bool upperKnown = std::isfinite(parameters.upperBound);
    if (!warp.active || (!lowerKnown && !upperKnown)) {
        return warp;
    }
    // A bound clips when the interval fitted without it would reach past it;
    // a bound far from the data leaves the warp as it is.
    InputParameters open = parameters;
    open.lowerBound = -std::numeric_limits<double>::infinity();
    open.upperBound = std::numeric_limits<double>::infinity();
    double left = 0.0;
    double right = 0.0;
    axisBoundaries(ranked, evenHalf, open, left, right, false);
    const bool lowerClips = lowerKnown && warp.backward(left) < parameters.lowerBound;
    const bool upperClips = upperKnown && warp.backward(right) > parameters.upperBound;
    return warp.bounded(lowerClips, parameters.lowerBound, upperClips, parameters.upperBound,
                        median, minimum, maximum);
}

InputParameters BinnedSample::fencedParameters() const {
    // A light-tailed sample's far values (an exponential's largest of 10,000
    // lies beyond seven interquartile ranges about once in nine samples) are
    // part of its shape: the direct fit keeps everything within
    // fenceWidening times the search's fence and calls only what lies beyond
    // an outlier. A warped sample keeps its tails on the warped axis, where
    // what lies beyond the search's fence is far from any tail.
    InputParameters rule = parameters;
    if (!warp.active) {
        rule.outlierFactor = parameters.outlierFactor * fenceWidening;
    }
    return rule;
}

bool BinnedSample::prepare(const double* values, std::size_t count, bool mayWarp, int order,
                           std::int32_t workers, const double* weights) {
    valueCount = count;
    unsortedScoring.clear();
    if (count < InputData::minimumSampleSize) {
        return false;
    }
    const std::int32_t threads = std::max<std::int32_t>(1, std::min<std::int32_t>(workers, pieces));
    const WorkerPool pool(threads);

    // Ranks as a sort would number them: the ends, the fifth from either end,
    // the quartiles as medians of the halves, the median.
    const std::size_t last = count - 1;
    const std::size_t h = count / 2;
    const std::size_t q = h / 2;
    const bool evenHalf = h % 2 == 0;
    const bool evenCount = count % 2 == 0;
    std::vector<std::size_t> ranks{0, 4, last - 4, last};
    if (evenHalf) {
        ranks.insert(ranks.end(), {q - 1, q});
        if (evenCount) {
            ranks.insert(ranks.end(), {h + q - 1, h + q});
        } else {
            ranks.insert(ranks.end(), {h + q, h + q + 1});
        }
    } else {
        ranks.insert(ranks.end(), {q, q, evenCount ? h + q : h + q + 1,
                                   evenCount ? h + q : h + q + 1});
    }
    ranks.insert(ranks.end(), {evenCount ? h - 1 : h, h});
    // The tenth and nineteenth from either end, for the widening at each end
    // (the far end's values in a sample of fewer).
    const std::size_t tenth = std::min<std::size_t>(9, last);
    const std::size_t nineteenth = std::min<std::size_t>(18, last);
    ranks.insert(ranks.end(), {tenth, nineteenth, last - tenth, last - nineteenth});
    const std::vector<double> ranked = OrderStatistics::select(values, count, ranks, threads);
    minimum = ranked[0];
    maximum = ranked[3];
    if (minimum == maximum) {
        OutputControl::error("All input data has the same value ", minimum);
        return false;
    }

    if (mayWarp) {
        const double q1 = evenHalf ? (ranked[4] + ranked[5]) * 0.5 : ranked[4];
        const double q3 = evenHalf ? (ranked[6] + ranked[7]) * 0.5 : ranked[6];
        const double median = evenCount ? (ranked[8] + ranked[9]) * 0.5 : ranked[9];
        const double spread = q3 - q1;
        const double low = q1 - TailWarp::fenceFactor * spread;
        const double high = q3 + TailWarp::fenceFactor * spread;
        const bool countWide = VectorUnits::supported(VectorUnits::Width::avx2);
        std::vector<std::size_t> outside(static_cast<std::size_t>(pieces), 0);
        // With weights: the units of weight outside, then of all the values.
        std::vector<std::uint64_t> outsideUnits(static_cast<std::size_t>(pieces), 0);
        std::vector<std::uint64_t> allUnits(static_cast<std::size_t>(pieces), 0);
        pool.run(pieces, [&](std::int64_t piece) {
            const int p = static_cast<int>(piece);
            std::size_t tally = 0;
            std::uint64_t away = 0;
            std::uint64_t every = 0;
            overPiece(count, p, [&](std::size_t start, std::size_t stop) {
                if (weights == nullptr) {
                    tally += countWide ? countOutsideAvx2(values, start, stop, low, high)
                                       : countOutsideNarrow(values, start, stop, low, high);
                    return;
                }
                for (std::size_t i = start; i < stop; ++i) {
                    const std::uint64_t units = weightUnits(weights[i]);
                    every += units;
                    away += values[i] < low || values[i] > high ? units : 0;
                }
            });
            outside[static_cast<std::size_t>(p)] = tally;
            outsideUnits[static_cast<std::size_t>(p)] = away;
            allUnits[static_cast<std::size_t>(p)] = every;
        });
        std::size_t total = 0;
        for (const std::size_t tally : outside) {
            total += tally;
        }
        std::uint64_t awayUnits = 0;
        std::uint64_t everyUnits = 0;
        for (int p = 0; p < pieces; ++p) {
            awayUnits += outsideUnits[static_cast<std::size_t>(p)];
            everyUnits += allUnits[static_cast<std::size_t>(p)];
        }
        // Only a sample whose quartiles coincide needs its standard deviation.
        const auto deviation = [&]() {
            std::vector<double> sums(static_cast<std::size_t>(pieces), 0.0);
            const auto sumPieces = [&](double mean, bool squares) {
                pool.run(pieces, [&](std::int64_t piece) {
                    const int p = static_cast<int>(piece);
                    double sum = 0.0;
                    overPiece(count, p, [&](std::size_t start, std::size_t stop) {
                        for (std::size_t i = start; i < stop; ++i) {
                            const double d = values[i] - mean;
                            sum += squares ? d * d : values[i];
                        }
                    });
                    sums[static_cast<std::size_t>(p)] = sum;
                });
                double total_ = 0.0;
                for (const double sum : sums) {
                    total_ += sum;
                }
                return total_;
            };
            const double mean = sumPieces(0.0, false) / static_cast<double>(count);
            return std::sqrt(sumPieces(mean, true) / static_cast<double>(count - 1));
        };
        warp = weights == nullptr
                   ? TailWarp::decide(q1, q3, median, minimum, maximum, total, count, deviation)
                   : TailWarp::decideByShare(q1, q3, median, minimum, maximum,
                                             static_cast<double>(awayUnits) /
                                                 static_cast<double>(everyUnits),
                                             deviation);
        warp = boundedWarp(ranked, evenHalf, median);
    }

    // The boundaries on the fitted axis, from the order statistics carried
    // over to it (the warp is increasing, so it keeps their order).
    const auto axis = [this](double x) { return warp.active ? warp.forward(x) : x; };
    axisBoundaries(ranked, evenHalf, fencedParameters(), leftBoundary, rightBoundary);
    leftBoundary = std::max(leftBoundary, axis(outerLower));
    rightBoundary = std::min(rightBoundary, axis(outerUpper));
    problem = SampleRange(leftBoundary, rightBoundary).problem();
    if (!problem.empty()) {
        return false;
    }

    // Linear binning: a value between nodes i and i + 1 (the nodes descend)
    // is shared between them in proportion to its closeness to each. The same
    // pass gathers the values that score the result: every kept one, or of a
    // large sample those whose hash falls below the share that leaves about
    // scoreLimit.
    const auto rule = ClenshawCurtis::shared(order);
    const std::size_t nodes = static_cast<std::size_t>(order) + 1;
    // The values that score the result: every kept one, or of a large sample
    // those whose hash falls below the share that leaves about scoreLimit.
    const bool everyValue = count <= scoreLimit;
    const double scoreShare = static_cast<double>(scoreLimit) / static_cast<double>(count);
    const std::uint64_t below =
        everyValue ? 0 : static_cast<std::uint64_t>(scoreShare * 18446744073709551616.0);
    std::vector<std::vector<std::uint64_t>> partial(static_cast<std::size_t>(pieces));
    std::vector<std::vector<double>> scoring(static_cast<std::size_t>(pieces));
    std::vector<std::size_t> kept(static_cast<std::size_t>(pieces), 0);
    // With weights: the kept values' units of weight and of squared weight.
    std::vector<std::uint64_t> keptUnits(static_cast<std::size_t>(pieces), 0);
    std::vector<std::uint64_t> keptSquares(static_cast<std::size_t>(pieces), 0);
    const double left = leftBoundary;
    const double right = rightBoundary;
    // scaled(v) with its divisor once for the pass: the same operations, so
    // the same bits.
    const double width = right - left;
    const auto onInterval = [left, right, width](double v) {
        return std::min(1.0, std::max(-1.0, ((2.0 * v - right) - left) / width));
    };
    // Of a large warped sample most values only need their share.
    const bool warpsEach = warp.active && !everyValue;
    const bool hashWide = VectorUnits::wideIntegerMultiply();
    // Each piece's counts and scoring values are allocated here: memory
    // taken on a worker thread stays with that thread's arena after the fit.
    for (int p = 0; p < pieces; ++p) {
        partial[static_cast<std::size_t>(p)].assign(nodes, 0);
        if (weights == nullptr) {
            scoring[static_cast<std::size_t>(p)].reserve(
                (std::min(count, scoreLimit + scoreLimit / 8) + pieces - 1) / pieces);
        }
    }
    pool.run(pieces, [&](std::int64_t piece) {
        const int p = static_cast<int>(piece);
        std::vector<std::uint64_t>& binned = partial[static_cast<std::size_t>(p)];
        const ClenshawCurtis& r = *rule;
        // A kept value's whole units (2^32 of them without weights) are
        // shared between its two nodes; its share of the upper one is
        // rounded once.
        const auto share = [&binned, &r](double t, double whole, std::uint64_t wholeUnits) {
            const std::size_t j = static_cast<std::size_t>(r.interval(t));
            const double upper = r.nodes[j];
            const double lower = r.nodes[j + 1];
            const auto units =
                static_cast<std::uint64_t>((t - lower) / (upper - lower) * whole + 0.5);
            binned[j] += units;
            binned[j + 1] += wholeUnits - units;
        };
        // A run's kept positions, each a whole shareUnit: their nodes, the
        // nodes' ends and the shares in vector loops, then the counts; each
        // position also becomes a scoring value if its slot in the run
        // scores. The buffers are the caller's, of the run's size.
        const bool wideUnits = VectorUnits::supported(VectorUnits::Width::avx2);
        const auto binRun = [&binned, &r, wideUnits](
                                const double* positions, std::size_t size,
                                const std::uint32_t* slots, const bool* scores, double* chosen,
                                std::size_t& taken, std::size_t* node, double* upper,
                                double* lower, double* shares) {
            r.intervals(positions, size, node);
            for (std::size_t q = 0; q < size; ++q) {
                upper[q] = r.nodes[node[q]];
                lower[q] = r.nodes[node[q] + 1];
            }
            if (wideUnits) {
                shareAvx2(size, positions, upper, lower, shares, shareUnit);
            } else {
                shareNarrow(size, positions, upper, lower, shares, shareUnit);
            }
            for (std::size_t q = 0; q < size; ++q) {
                const auto units = static_cast<std::uint64_t>(shares[q]);
                binned[node[q]] += units;
                binned[node[q] + 1] += static_cast<std::uint64_t>(shareUnit) - units;
                chosen[taken] = positions[q];
                taken += static_cast<std::size_t>(scores[slots[q]]);
            }
        };
        std::size_t tally = 0;
        if (weights == nullptr) {
            std::vector<double>& scored = scoring[static_cast<std::size_t>(p)];
            // A chunk's scoring values are written to every slot and kept by
            // moving on only past chosen ones: the hash's choice is random, and
            // a branch on it would be mispredicted a quarter of the time.
            constexpr std::size_t chunk = 4096;
            double chosen[chunk];
            if (warpsEach) {
                // A warped value that does not score the result needs only
                // its node and its share: when both ends of an interval
                // known to hold std::asinh give the same, they are the
                // value's own (every step from the warped value to its
                // share rounds monotonically), and only the rest pay for
                // std::asinh. The values of a run are first sorted into
                // those that the bounds may decide and those that take
                // std::asinh, each list then run through without a branch
                // on which it is: the hash's choice is random. A run's
                // arrays stay small on the stack: a worker thread's may be
                // small.
                constexpr std::size_t run = 256;
                double argument[run];
                // Of the values that do not score, in their list's order.
                double lowest[run];
                double highest[run];
                double first[run];
                double second[run];
                // Of the values the bounds may decide, in their list's order.
                double firstOf[run];
                double secondOf[run];
                double upper[run];
                double lower[run];
                double firstShare[run];
                double secondShare[run];
                double warped[run];
                std::size_t node[run];
                // Positions in the run: not scoring, decided by the bounds, by
                // std::asinh.
                std::uint32_t open[run];
                double openArgument[run];
                std::uint32_t bounded[run];
                std::uint32_t exact[run];
                bool scores[run];
                const bool wide = VectorUnits::supported(VectorUnits::Width::avx2);
                const RunEnds ends{left, right, width};
                overPiece(count, p, [&](std::size_t blockStart, std::size_t blockStop) {
                    for (std::size_t start = blockStart; start < blockStop; start += chunk) {
                        const std::size_t stop = std::min(blockStop, start + chunk);
                        std::size_t taken = 0;
                        for (std::size_t from = start; from < stop; from += run) {
                            const std::size_t size = std::min(run, stop - from);
                            if (wide) {
                                argumentsAvx2(values + from, size, warp.centre, warp.scale,
                                              argument);
                            } else {
                                argumentsNarrow(values + from, size, warp.centre, warp.scale,
                                                argument);
                            }
                            // The scoring values take std::asinh; the
                            // others are bounded first.
                            if (hashWide) {
                                scoredWide(values + from, size, below, scores);
                            } else {
                                scoredNarrow(values + from, size, below, scores);
                            }
                            std::size_t exactCount = 0;
                            std::size_t openCount = 0;
                            for (std::size_t k = 0; k < size; ++k) {
                                const bool scored = scores[k];
                                exact[exactCount] = static_cast<std::uint32_t>(k);
                                exactCount += static_cast<std::size_t>(scored);
                                open[openCount] = static_cast<std::uint32_t>(k);
                                openCount += static_cast<std::size_t>(!scored);
                            }
                            for (std::size_t o = 0; o < openCount; ++o) {
                                openArgument[o] = argument[open[o]];
                            }
                            ApproximateAsinh::enclose(openArgument, openCount, lowest, highest);
                            if (wide) {
                                positionsAvx2(ends, openCount, lowest, highest, first, second);
                            } else {
                                positionsNarrow(ends, openCount, lowest, highest, first, second);
                            }
                            // Of the others, those whose interval crosses
                            // a boundary take std::asinh, those whose
                            // interval lies beyond one are dropped, the
                            // rest are decided by their interval if it lies
                            // within one node's.
                            std::size_t boundedCount = 0;
                            for (std::size_t o = 0; o < openCount; ++o) {
                                const bool inside = lowest[o] >= left && highest[o] <= right;
                                const bool beyond = highest[o] < left || lowest[o] > right;
                                bounded[boundedCount] = open[o];
                                firstOf[boundedCount] = first[o];
                                secondOf[boundedCount] = second[o];
                                boundedCount += static_cast<std::size_t>(inside);
                                exact[exactCount] = open[o];
                                exactCount += static_cast<std::size_t>(!inside & !beyond);
                            }
                            r.intervals(firstOf, boundedCount, node);
                            for (std::size_t q = 0; q < boundedCount; ++q) {
                                upper[q] = r.nodes[node[q]];
                                lower[q] = r.nodes[node[q] + 1];
                            }
                            if (wide) {
                                sharesAvx2(boundedCount, firstOf, secondOf, upper, lower,
                                           firstShare, secondShare, shareUnit);
                            } else {
                                sharesNarrow(boundedCount, firstOf, secondOf, upper, lower,
                                             firstShare, secondShare, shareUnit);
                            }
                            for (std::size_t q = 0; q < boundedCount; ++q) {
                                const auto units = static_cast<std::uint64_t>(firstShare[q]);
                                if (secondOf[q] <= upper[q] &&
                                    units == static_cast<std::uint64_t>(secondShare[q])) {
                                    ++tally;
                                    binned[node[q]] += units;
                                    binned[node[q] + 1] +=
                                        static_cast<std::uint64_t>(shareUnit) - units;
                                } else {
                                    exact[exactCount++] = bounded[q];
                                }
                            }
                            // The exact values in steps over the list, so
                            // that the calls and divisions of one value
                            // overlap those of the next; those that the
                            // boundaries keep are compacted in place.
                            std::size_t keptCount = 0;
                            for (std::size_t e = 0; e < exactCount; ++e) {
                                const std::uint32_t k = exact[e];
                                const double v = std::asinh(argument[k]);
                                warped[keptCount] = v;
                                exact[keptCount] = k;
                                keptCount += static_cast<std::size_t>(v >= left && !(v > right));
                            }
                            if (wide) {
                                positionAvx2(ends, keptCount, warped, firstOf);
                            } else {
                                positionNarrow(ends, keptCount, warped, firstOf);
                            }
                            tally += keptCount;
                            binRun(firstOf, keptCount, exact, scores, chosen, taken, node, upper,
                                   lower, firstShare);
                        }
                        scored.insert(scored.end(), chosen, chosen + taken);
                    }
                });
                kept[static_cast<std::size_t>(p)] = tally;
                return;
            }
            if (!warp.active) {
                // A run of values at a time: their positions and shares in
                // vector loops, their nodes and the counts between them; the
                // values beyond the boundaries, few, are left out of a list
                // of the kept ones.
                constexpr std::size_t run = 256;
                double position[run];
                double keptPosition[run];
                double upper[run];
                double lower[run];
                double keptShare[run];
                std::size_t node[run];
                std::uint32_t keptAt[run];
                bool scores[run];
                const bool wide = VectorUnits::supported(VectorUnits::Width::avx2);
                const RunEnds ends{left, right, width};
                overPiece(count, p, [&](std::size_t blockStart, std::size_t blockStop) {
                    for (std::size_t start = blockStart; start < blockStop; start += chunk) {
                        const std::size_t stop = std::min(blockStop, start + chunk);
                        std::size_t taken = 0;
                        for (std::size_t from = start; from < stop; from += run) {
                            const std::size_t size = std::min(run, stop - from);
                            const double* x = values + from;
                            if (wide) {
                                positionAvx2(ends, size, x, position);
                            } else {
                                positionNarrow(ends, size, x, position);
                            }
                            std::size_t keptSize = 0;
                            for (std::size_t k = 0; k < size; ++k) {
                                keptAt[keptSize] = static_cast<std::uint32_t>(k);
                                keptSize +=
                                    static_cast<std::size_t>(x[k] >= left && !(x[k] > right));
                            }
                            for (std::size_t q = 0; q < keptSize; ++q) {
                                keptPosition[q] = position[keptAt[q]];
                            }
                            tally += keptSize;
                            if (everyValue) {
                                std::fill(scores, scores + size, true);
                            } else if (hashWide) {
                                scoredWide(x, size, below, scores);
                            } else {
                                scoredNarrow(x, size, below, scores);
                            }
                            binRun(keptPosition, keptSize, keptAt, scores, chosen, taken, node,
                                   upper, lower, keptShare);
                        }
                        scored.insert(scored.end(), chosen, chosen + taken);
                    }
                });
                kept[static_cast<std::size_t>(p)] = tally;
                return;
            }
            overPiece(count, p, [&](std::size_t blockStart, std::size_t blockStop) {
                for (std::size_t start = blockStart; start < blockStop; start += chunk) {
                    const std::size_t stop = std::min(blockStop, start + chunk);
                    std::size_t taken = 0;
                    for (std::size_t i = start; i < stop; ++i) {
                        const double v = axis(values[i]);
                        if (!(v >= left) || v > right) {
                            continue;
                        }
                        ++tally;
                        const double t = onInterval(v);
                        chosen[taken] = t;
                        taken += static_cast<std::size_t>(everyValue || mix(values[i]) < below);
                        share(t, shareUnit, static_cast<std::uint64_t>(shareUnit));
                    }
                    scored.insert(scored.end(), chosen, chosen + taken);
                }
            });
            kept[static_cast<std::size_t>(p)] = tally;
            return;
        }
        std::uint64_t unitTally = 0;
        std::uint64_t squareTally = 0;
        overPiece(count, p, [&](std::size_t start, std::size_t stop) {
            for (std::size_t i = start; i < stop; ++i) {
                const double v = axis(values[i]);
                if (!(v >= left) || v > right) {
                    continue;
                }
                ++tally;
                const std::uint64_t units = weightUnits(weights[i]);
                unitTally += units;
                squareTally += squareUnits(weights[i]);
                share(onInterval(v), static_cast<double>(units), units);
            }
        });
        kept[static_cast<std::size_t>(p)] = tally;
        keptUnits[static_cast<std::size_t>(p)] = unitTally;
        keptSquares[static_cast<std::size_t>(p)] = squareTally;
    });
    std::vector<std::uint64_t> total(nodes, 0);
    keptCount = 0;
    std::uint64_t unitsKept = 0;
    std::uint64_t squaresKept = 0;
    std::size_t scoredCount = 0;
    for (int p = 0; p < pieces; ++p) {
        const std::vector<std::uint64_t>& binned = partial[static_cast<std::size_t>(p)];
        for (std::size_t j = 0; j < nodes; ++j) {
            total[j] += binned[j];
        }
        keptCount += kept[static_cast<std::size_t>(p)];
        unitsKept += keptUnits[static_cast<std::size_t>(p)];
        squaresKept += keptSquares[static_cast<std::size_t>(p)];
        scoredCount += scoring[static_cast<std::size_t>(p)].size();
    }
    if (keptCount == 0 || (weights != nullptr && (unitsKept == 0 || squaresKept == 0))) {
        problem = keptCount == 0 ? "no value lies within its boundaries"
                                 : "the values within its boundaries carry no weight";
        return false;
    }
    counts.assign(nodes, 0.0);
    if (weights == nullptr) {
        effectiveSize = static_cast<double>(keptCount);
        for (std::size_t j = 0; j < nodes; ++j) {
            counts[j] = static_cast<double>(total[j]) / shareUnit;
        }
    } else {
        // Kish's size U^2 / S in units of 2^-32 is U^2 / (S 2^32); the counts
        // are the units scaled so that they sum to it.
        const double units = static_cast<double>(unitsKept);
        const double perUnit = units / (static_cast<double>(squaresKept) * shareUnit);
        effectiveSize = units * perUnit;
        for (std::size_t j = 0; j < nodes; ++j) {
            counts[j] = static_cast<double>(total[j]) * perUnit;
        }
    }

    scoringSample.clear();
    scoringWeights.clear();
    if (weights != nullptr) {
        // Sorted with their weights, ties by weight, so that neither the
        // order of the values nor of their scaled sums depends on the input's.
        std::vector<std::pair<double, double>> scored;
        for (std::size_t i = 0; i < count; ++i) {
            if (!everyValue && mix(values[i]) >= below) {
                continue;
            }
            const double v = axis(values[i]);
            if (v >= left && !(v > right)) {
                scored.emplace_back(scaled(v), weights[i]);
            }
        }
        std::sort(scored.begin(), scored.end());
        double sum = 0.0;
        double squares = 0.0;
        for (const auto& [t, w] : scored) {
            sum += w;
            squares += w * w;
        }
        const double scale = sum / squares;
        scoringSample.reserve(scored.size());
        scoringWeights.reserve(scored.size());
        for (const auto& [t, w] : scored) {
            scoringSample.push_back(t);
            scoringWeights.push_back(w * scale);
        }
        return true;
    }
    // Room for the sorted values and for the sort's scratch is made here, on
    // the calling thread, even when they are sorted on another: memory taken
    // on a worker thread stays with that thread's arena after the fit.
    scoringSample.reserve(scoredCount);
    scoringScratch.reset(new double[std::max<std::size_t>(1, scoredCount)]);
    unsortedScoring = std::move(scoring);
    if (!deferScoring) {
        sortScoring(threads);
    }
    return true;
}

void BinnedSample::sortScoring(std::int32_t workers) {
    if (unsortedScoring.empty()) {
        return;
    }
    // The pieces in order, then sorted: the same values whatever the split.
    AscendingSort::sortJoined(unsortedScoring, scoringSample, workers, scoringScratch.get());
    unsortedScoring.clear();
    scoringScratch.reset();
}

}  // namespace ostrel
