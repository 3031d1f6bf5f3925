// Bracketing by a sorted subsample, then one counting and gathering pass.
#include "preparation/OrderStatistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "config/Interruption.hpp"
#include "engine/kernels/VectorUnits.hpp"
#include "parallel/WorkerPool.hpp"
#include "preparation/AscendingSort.hpp"

namespace ostrel {

namespace {

// Puts the values of the ascending, distinct ranks [first, last) (positions
// in values) where a sort would put them: a selection at the middle rank
// splits the range, and each side takes its own ranks. A rank next to the
// range's start is the smallest value left, found by a scan.
void selectRanks(std::vector<double>::iterator begin, std::vector<double>::iterator from,
                 std::vector<double>::iterator to, const std::size_t* first,
                 const std::size_t* last) {
    while (first != last) {
        const auto start = begin + static_cast<std::ptrdiff_t>(*first);
        if (start == from) {
            std::iter_swap(from, std::min_element(from, to));
            from = start + 1;
            ++first;
            continue;
        }
        const std::size_t* middle = first + (last - first) / 2;
        const auto at = begin + static_cast<std::ptrdiff_t>(*middle);
        std::nth_element(from, at, to);
        selectRanks(begin, from, at, first, middle);
        from = at + 1;
        first = middle + 1;
    }
}

std::vector<double> selectDirectly(const double* values, std::size_t count,
                                   const std::vector<std::size_t>& ranks) {
    std::vector<double> copy(values, values + count);
    std::vector<std::size_t> order(ranks);
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    selectRanks(copy.begin(), copy.begin(), copy.end(), order.data(),
                order.data() + order.size());
    std::vector<double> result;
    result.reserve(ranks.size());
    for (const std::size_t rank : ranks) {
        result.push_back(copy[rank]);
    }
    return result;
}

// Values v with low < v < high are gathered; those equal to an end counted.
struct Bracket {
    double low = 0.0;
    double high = 0.0;
    std::size_t below = 0;      // v < low
    std::size_t atLow = 0;      // v == low
    std::size_t atHigh = 0;     // v == high, when high > low
    std::vector<double> inside;
};

// What one piece of the pass found, with one entry per bracket. A piece writes to its own tally
// and reads the shared brackets, so the threads need no lock.
struct PieceTally {
    std::vector<std::size_t> below, atLow, atHigh;
    std::vector<std::vector<double>> inside;
    bool overflow = false;
};

// Appends the values of [start, stop) that lie inside a bracket to its list,
// in the order of the input, for brackets ascending and apart (each low end
// above the last high end): the only bracket a value can lie in is the last
// whose low end it passes. One sweep for all of them, without a branch on the
// values: a fixed number of brackets lets the comparisons unroll.
template <std::size_t G>
void gatherInside(const double* values, std::size_t start, std::size_t stop,
                  const double* lows, const double* highs,
                  std::vector<std::vector<double>>& inside, double* scratch,
                  unsigned char* which) {
    std::size_t kept = 0;
    for (std::size_t i = start; i < stop; ++i) {
        const double v = values[i];
        std::size_t b = 0;
        for (std::size_t k = 1; k < G; ++k) {
            b += static_cast<std::size_t>(v > lows[k]);
        }
        scratch[kept] = v;
        which[kept] = static_cast<unsigned char>(b);
        kept += static_cast<std::size_t>(v > lows[b]) & static_cast<std::size_t>(v < highs[b]);
    }
    for (std::size_t j = 0; j < kept; ++j) {
        inside[which[j]].push_back(scratch[j]);
    }
}

// The counts of one bracket over [start, stop), without branches: they fill
// the vector lanes. Comparisons and integer sums are exact in any width.
struct EndCounts {
    std::size_t below = 0;
    std::size_t atLow = 0;
    std::size_t atHigh = 0;
};

__attribute__((always_inline)) inline EndCounts countEnds(const double* values, std::size_t start,
                                                          std::size_t stop, double low,
                                                          double high) {
    std::size_t below = 0, atLow = 0, atHigh = 0;
    for (std::size_t i = start; i < stop; ++i) {
        const double v = values[i];
        below += v < low;
        atLow += v == low;
        atHigh += v == high;
    }
    return {below, atLow, atHigh};
}

EndCounts countEndsNarrow(const double* values, std::size_t start, std::size_t stop, double low,
                          double high) {
    return countEnds(values, start, stop, low, high);
}

__attribute__((target("avx2"))) EndCounts countEndsAvx2(const double* values, std::size_t start,
                                                        std::size_t stop, double low,
                                                        double high) {
    return countEnds(values, start, stop, low, high);
}

using Gather = void (*)(const double*, std::size_t, std::size_t, const double*, const double*,
                        std::vector<std::vector<double>>&, double*, unsigned char*);

// The sweep for g brackets, or none past the largest unrolled count.
Gather gatherFor(std::size_t g) {
    constexpr Gather byCount[] = {nullptr,         gatherInside<1>, gatherInside<2>,
                                  gatherInside<3>, gatherInside<4>, gatherInside<5>,
                                  gatherInside<6>, gatherInside<7>, gatherInside<8>};
    return g < sizeof byCount / sizeof byCount[0] ? byCount[g] : nullptr;
}

}  // namespace

std::size_t OrderStatistics::subsampleFor(std::size_t count) {
    // A smaller sample's brackets hold a larger share of it, but a pass
    // over it still costs less than selecting in a copy.
    return std::min(subsampleSize, count / 8);
}

std::vector<double> OrderStatistics::select(const double* values, std::size_t count,
                                            const std::vector<std::size_t>& ranks,
                                            std::int32_t workers) {
    if (count <= directLimit) {
        return selectDirectly(values, count, ranks);
    }
    const std::size_t s = subsampleFor(count);
    std::vector<double> subsample(s);
    for (std::size_t i = 0; i < s; ++i) {
        subsample[i] = values[i * count / s];
    }
    const std::int32_t threads = std::max<std::int32_t>(1, std::min<std::int32_t>(workers, pieces));
    AscendingSort::sort(subsample, threads);

    // Each rank's bracket: about four standard deviations of its subsample
    // rank either side, open-ended at the extremes; overlapping brackets merge.
    const double infinity = std::numeric_limits<double>::infinity();
    std::vector<std::pair<double, double>> spans;
    for (const std::size_t rank : ranks) {
        const double share = (static_cast<double>(rank) + 0.5) / static_cast<double>(count);
        const double centre = share * static_cast<double>(s);
        const double margin =
            4.0 * std::sqrt(static_cast<double>(s) * share * (1.0 - share)) + 4.0;
        const double lowAt = std::floor(centre - margin);
        const double highAt = std::ceil(centre + margin);
        const double low = lowAt < 0.0 ? -infinity : subsample[static_cast<std::size_t>(lowAt)];
        const double high = highAt >= static_cast<double>(s)
                                ? infinity
                                : subsample[static_cast<std::size_t>(highAt)];
        spans.emplace_back(low, high);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<Bracket> brackets;
    for (const auto& span : spans) {
        if (!brackets.empty() && span.first <= brackets.back().high) {
            brackets.back().high = std::max(brackets.back().high, span.second);
        } else {
            Bracket bracket;
            bracket.low = span.first;
            bracket.high = span.second;
            brackets.push_back(std::move(bracket));
        }
    }

    // The pass, in fixed pieces; each gathers at most its share of a budget
    // of a few subsample lengths, beyond which the brackets are not doing
    // their job.
    const std::size_t g = brackets.size();
    const std::size_t budget = 8 * s * g;
    std::vector<PieceTally> tallies(static_cast<std::size_t>(pieces));
    // The tallies are made here, each bracket's list with room for about
    // its piece's share of the subsample values inside it: memory taken on a
    // worker thread stays with that thread's arena after the fit.
    for (PieceTally& tally : tallies) {
        tally.below.assign(g, 0);
        tally.atLow.assign(g, 0);
        tally.atHigh.assign(g, 0);
        tally.inside.assign(g, std::vector<double>());
        for (std::size_t b = 0; b < g; ++b) {
            const auto from = std::upper_bound(subsample.begin(), subsample.end(), brackets[b].low);
            const auto to = std::lower_bound(from, subsample.end(), brackets[b].high);
            const auto share = static_cast<std::size_t>(to - from);
            const std::size_t expected = count / s * share / pieces;
            tally.inside[b].reserve(std::min(budget / pieces, expected + expected / 4 + 1024));
        }
    }
    const auto task = [&](std::int64_t piece) {
        PieceTally& tally = tallies[static_cast<std::size_t>(piece)];
        const std::size_t from = count * static_cast<std::size_t>(piece) / pieces;
        const std::size_t to = count * static_cast<std::size_t>(piece + 1) / pieces;
        const std::size_t cap = budget / pieces;
        std::size_t gathered = 0;
        std::vector<double> lows(g);
        std::vector<double> highs(g);
        for (std::size_t b = 0; b < g; ++b) {
            lows[b] = brackets[b].low;
            highs[b] = brackets[b].high;
        }
        const Gather gather = gatherFor(g);
        const bool countWide = VectorUnits::supported(VectorUnits::Width::avx2);
        // A block small enough for the nearest cache, which every bracket
        // reads again.
        constexpr std::size_t block = 1 << 12;
        double scratch[block];
        unsigned char which[block];
        for (std::size_t start = from; start < to; start += block) {
            Interruption::poll();
            const std::size_t stop = std::min(to, start + block);
            for (std::size_t b = 0; b < g; ++b) {
                const double low = lows[b];
                const double high = highs[b];
                // Counting apart from gathering.
                const EndCounts ends = countWide ? countEndsAvx2(values, start, stop, low, high)
                                                 : countEndsNarrow(values, start, stop, low, high);
                tally.below[b] += ends.below;
                tally.atLow[b] += ends.atLow;
                tally.atHigh[b] += high > low ? ends.atHigh : 0;
                if (gather != nullptr) {
                    continue;
                }
                // Many brackets: one sweep each, writing every value and
                // keeping only those inside.
                std::size_t kept = 0;
                for (std::size_t i = start; i < stop; ++i) {
                    const double v = values[i];
                    scratch[kept] = v;
                    kept += static_cast<std::size_t>(v > low) & static_cast<std::size_t>(v < high);
                }
                std::vector<double>& inside = tally.inside[b];
                inside.insert(inside.end(), scratch, scratch + kept);
            }
            if (gather != nullptr) {
                gather(values, start, stop, lows.data(), highs.data(), tally.inside, scratch,
                       which);
            }
            gathered = 0;
            for (const auto& inside : tally.inside) {
                gathered += inside.size();
            }
            if (gathered > cap) {
                tally.overflow = true;
                return;
            }
        }
    };
    WorkerPool(threads).run(pieces, task);

    for (const PieceTally& tally : tallies) {
        if (tally.overflow) {
            return selectDirectly(values, count, ranks);
        }
    }
    for (std::size_t b = 0; b < g; ++b) {
        Bracket& bracket = brackets[b];
        std::size_t inside = 0;
        for (const PieceTally& tally : tallies) {
            inside += tally.inside[b].size();
        }
        bracket.inside.reserve(inside);
        for (PieceTally& tally : tallies) {
            bracket.below += tally.below[b];
            bracket.atLow += tally.atLow[b];
            bracket.atHigh += tally.atHigh[b];
            bracket.inside.insert(bracket.inside.end(), tally.inside[b].begin(),
                                  tally.inside[b].end());
            std::vector<double>().swap(tally.inside[b]);
        }
    }
    // Only the asked ranks inside a bracket need their places: a selection
    // for each, ascending, puts exactly the value a sort would there.
    std::vector<std::size_t> ascending(ranks);
    std::sort(ascending.begin(), ascending.end());
    ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
    for (Bracket& bracket : brackets) {
        const std::size_t first = bracket.below + bracket.atLow;
        auto from = bracket.inside.begin();
        for (const std::size_t rank : ascending) {
            if (rank < first || rank - first >= bracket.inside.size()) {
                continue;
            }
            const auto at = bracket.inside.begin() + static_cast<std::ptrdiff_t>(rank - first);
            std::nth_element(from, at, bracket.inside.end());
            from = at + 1;
        }
    }
    std::vector<double> result;
    result.reserve(ranks.size());
    for (const std::size_t rank : ranks) {
        bool found = false;
        for (const Bracket& bracket : brackets) {
            if (rank < bracket.below) {
                continue;
            }
            std::size_t r = rank - bracket.below;
            if (r < bracket.atLow) {
                result.push_back(bracket.low);
                found = true;
                break;
            }
            r -= bracket.atLow;
            if (r < bracket.inside.size()) {
                result.push_back(bracket.inside[r]);
                found = true;
                break;
            }
            r -= bracket.inside.size();
            if (r < bracket.atHigh) {
                result.push_back(bracket.high);
                found = true;
                break;
            }
        }
        if (!found) {
            return selectDirectly(values, count, ranks);
        }
    }
    return result;
}

}  // namespace ostrel
