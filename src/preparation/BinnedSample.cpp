// Selection, the warp's tail count, binning and the scoring subsample, each
// one pass over the values in fixed pieces.
#include "preparation/BinnedSample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/Interruption.hpp"
#include "config/OutputControl.hpp"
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

// A well-mixed 64-bit hash of a value's bits (the splitmix64 finaliser).
std::uint64_t mix(double value) {
    std::uint64_t z = 0;
    std::memcpy(&z, &value, sizeof z);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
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

bool BinnedSample::prepare(const double* values, std::size_t count, bool mayWarp, int order,
                           std::int32_t workers) {
    valueCount = count;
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
        std::vector<std::size_t> outside(static_cast<std::size_t>(pieces), 0);
        pool.run(pieces, [&](std::int64_t piece) {
            const int p = static_cast<int>(piece);
            std::size_t tally = 0;
            overPiece(count, p, [&](std::size_t start, std::size_t stop) {
                for (std::size_t i = start; i < stop; ++i) {
                    tally += values[i] < low || values[i] > high;
                }
            });
            outside[static_cast<std::size_t>(p)] = tally;
        });
        std::size_t total = 0;
        for (const std::size_t tally : outside) {
            total += tally;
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
        warp = TailWarp::decide(q1, q3, median, minimum, maximum, total, count, deviation);
    }

    // The boundaries on the fitted axis, from the order statistics carried
    // over to it (the warp is increasing, so it keeps their order).
    const auto axis = [this](double x) { return warp.active ? warp.forward(x) : x; };
    const double lowerQuartile = evenHalf ? (axis(ranked[4]) + axis(ranked[5])) * 0.5
                                          : axis(ranked[4]);
    const double upperQuartile = evenHalf ? (axis(ranked[6]) + axis(ranked[7])) * 0.5
                                          : axis(ranked[6]);
    InputData::boundaries(axis(ranked[0]), axis(ranked[1]), axis(ranked[2]), axis(ranked[3]),
                          lowerQuartile, upperQuartile, parameters, leftBoundary, rightBoundary);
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
    const bool everyValue = count <= scoreLimit;
    const double scoreShare = static_cast<double>(scoreLimit) / static_cast<double>(count);
    const std::uint64_t below =
        everyValue ? 0 : static_cast<std::uint64_t>(scoreShare * 18446744073709551616.0);
    std::vector<std::vector<std::uint64_t>> partial(static_cast<std::size_t>(pieces));
    std::vector<std::vector<double>> scoring(static_cast<std::size_t>(pieces));
    std::vector<std::size_t> kept(static_cast<std::size_t>(pieces), 0);
    const double left = leftBoundary;
    const double right = rightBoundary;
    pool.run(pieces, [&](std::int64_t piece) {
        const int p = static_cast<int>(piece);
        std::vector<std::uint64_t>& binned = partial[static_cast<std::size_t>(p)];
        binned.assign(nodes, 0);
        std::vector<double>& scored = scoring[static_cast<std::size_t>(p)];
        scored.reserve((std::min(count, scoreLimit + scoreLimit / 8) + pieces - 1) / pieces);
        // A chunk's scoring values are written to every slot and kept by
        // moving on only past chosen ones: the hash's choice is random, and a
        // branch on it would be mispredicted a quarter of the time.
        constexpr std::size_t chunk = 4096;
        double chosen[chunk];
        const ClenshawCurtis& r = *rule;
        std::size_t tally = 0;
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
                    const double t = scaled(v);
                    chosen[taken] = t;
                    taken += static_cast<std::size_t>(everyValue || mix(values[i]) < below);
                    const std::size_t j = static_cast<std::size_t>(r.interval(t));
                    const double upper = r.nodes[j];
                    const double lower = r.nodes[j + 1];
                    const double share = (t - lower) / (upper - lower);
                    const auto units = static_cast<std::uint64_t>(share * shareUnit + 0.5);
                    binned[j] += units;
                    binned[j + 1] += static_cast<std::uint64_t>(shareUnit) - units;
                }
                scored.insert(scored.end(), chosen, chosen + taken);
            }
        });
        kept[static_cast<std::size_t>(p)] = tally;
    });
    std::vector<std::uint64_t> total(nodes, 0);
    keptCount = 0;
    std::size_t scoredCount = 0;
    for (int p = 0; p < pieces; ++p) {
        const std::vector<std::uint64_t>& binned = partial[static_cast<std::size_t>(p)];
        for (std::size_t j = 0; j < nodes; ++j) {
            total[j] += binned[j];
        }
        keptCount += kept[static_cast<std::size_t>(p)];
        scoredCount += scoring[static_cast<std::size_t>(p)].size();
    }
    counts.assign(nodes, 0.0);
    for (std::size_t j = 0; j < nodes; ++j) {
        counts[j] = static_cast<double>(total[j]) / shareUnit;
    }
    if (keptCount == 0) {
        problem = "no value lies within its boundaries";
        return false;
    }
    // The pieces in order, then sorted: the same values whatever the split.
    scoringSample.clear();
    scoringSample.reserve(scoredCount);
    for (std::vector<double>& scored : scoring) {
        scoringSample.insert(scoringSample.end(), scored.begin(), scored.end());
        std::vector<double>().swap(scored);
    }
    AscendingSort::sort(scoringSample);
    return true;
}

}  // namespace ostrel
