// A bit map that rules out most samples, the count of distinct values in an
// open-addressing table of their bits, then the lattice test on the sorted
// distinct values.
#include "preparation/RoundingStep.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

#include "config/Interruption.hpp"
#include "parallel/WorkerPool.hpp"

namespace ostrel {

namespace {

// No finite double has these bits (a NaN): the mark of an empty slot.
constexpr std::uint64_t emptySlot = 0x7ff8dead0000beefULL;

std::uint64_t bitsOf(double value) {
    // +0.0 for -0.0, so that equal values share one slot.
    const double canonical = value + 0.0;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &canonical, sizeof bits);
    return bits;
}

// The splitmix64 finaliser: well-mixed slots for values that share their
// low bits, as rounded decimals do.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The distinct values with their counts, or nothing once more than limit
// distinct values turn up. The table doubles whenever it is half full.
bool countDistinct(const double* values, std::size_t count, std::size_t limit,
                   std::vector<double>& distinct, std::vector<std::size_t>& multiplicity) {
    std::size_t capacity = 1024;
    std::vector<std::uint64_t> keys(capacity, emptySlot);
    std::vector<std::size_t> tally(capacity, 0);
    std::size_t used = 0;
    const auto insert = [&](std::uint64_t key, std::size_t add) {
        std::size_t slot = static_cast<std::size_t>(mix(key)) & (capacity - 1);
        while (keys[slot] != emptySlot && keys[slot] != key) {
            slot = (slot + 1) & (capacity - 1);
        }
        if (keys[slot] == emptySlot) {
            keys[slot] = key;
            ++used;
        }
        tally[slot] += add;
    };
    for (std::size_t i = 0; i < count; ++i) {
        if ((i & 0xffff) == 0) {
            Interruption::poll();
        }
        insert(bitsOf(values[i]), 1);
        if (used > limit) {
            return false;
        }
        if (2 * used > capacity) {
            std::vector<std::uint64_t> oldKeys(2 * capacity, emptySlot);
            std::vector<std::size_t> oldTally(2 * capacity, 0);
            oldKeys.swap(keys);
            oldTally.swap(tally);
            capacity *= 2;
            used = 0;
            for (std::size_t s = 0; s < oldKeys.size(); ++s) {
                if (oldKeys[s] != emptySlot) {
                    insert(oldKeys[s], oldTally[s]);
                }
            }
        }
    }
    std::vector<std::pair<double, std::size_t>> groups;
    groups.reserve(used);
    for (std::size_t s = 0; s < capacity; ++s) {
        if (keys[s] != emptySlot) {
            double value = 0.0;
            std::memcpy(&value, &keys[s], sizeof value);
            groups.emplace_back(value, tally[s]);
        }
    }
    std::sort(groups.begin(), groups.end());
    distinct.resize(groups.size());
    multiplicity.resize(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        distinct[g] = groups[g].first;
        multiplicity[g] = groups[g].second;
    }
    return true;
}

// A lower bound on the number of distinct values: each set bit of a map of
// about 2n bits, bit mix(v) mod its size, stands for at least one. A
// continuous sample sets about 79 % of n bits, far above n / 2, so this
// cheap pass (a quarter byte per value, no table to probe) rules it out; only
// a heavily tied one goes on to the exact count. One map per piece of the
// values, joined by OR: the bits set depend on the set of values alone.
bool tooManyDistinct(const double* values, std::size_t count, std::size_t limit,
                     std::int32_t workers) {
    std::size_t bits = 4096;
    while (bits < 2 * count) {
        bits *= 2;
    }
    const std::size_t words = bits / 64;
    const std::size_t mask = bits - 1;
    constexpr int pieces = 8;
    const std::int32_t threads = std::max<std::int32_t>(1, std::min<std::int32_t>(workers, pieces));
    if (threads == 1) {
        std::vector<std::uint64_t> map(words, 0);
        std::size_t set = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if ((i & 0xffff) == 0) {
                Interruption::poll();
            }
            const std::size_t bit = static_cast<std::size_t>(mix(bitsOf(values[i]))) & mask;
            const std::uint64_t flag = std::uint64_t{1} << (bit & 63);
            std::uint64_t& word = map[bit >> 6];
            set += (word & flag) == 0;
            word |= flag;
            if (set > limit) {
                return true;
            }
        }
        return false;
    }
    // One map per worker, not per piece: the OR of the maps is the same for
    // any split, and each map is a quarter byte per value to clear and join.
    // The maps are allocated here and cleared by their workers: memory taken
    // on a worker thread stays with that thread's arena after the fit.
    const auto shares = static_cast<std::size_t>(threads);
    std::vector<std::unique_ptr<std::uint64_t[]>> maps(shares);
    for (std::unique_ptr<std::uint64_t[]>& map : maps) {
        map.reset(new std::uint64_t[words]);
    }
    const WorkerPool pool(threads);
    // Marks the values of [from, to) of each worker's share in its map.
    const auto markShares = [&](std::size_t from, std::size_t to, bool clear) {
        pool.run(threads, [&](std::int64_t piece) {
            std::uint64_t* map = maps[static_cast<std::size_t>(piece)].get();
            if (clear) {
                std::fill_n(map, words, std::uint64_t{0});
            }
            const std::size_t span = to - from;
            const std::size_t start = from + span * static_cast<std::size_t>(piece) / shares;
            const std::size_t stop = from + span * static_cast<std::size_t>(piece + 1) / shares;
            for (std::size_t i = start; i < stop; ++i) {
                if ((i & 0xffff) == 0) {
                    Interruption::poll();
                }
                const std::size_t bit = static_cast<std::size_t>(mix(bitsOf(values[i]))) & mask;
                map[bit >> 6] |= std::uint64_t{1} << (bit & 63);
            }
        });
    };
    // The bits set in the OR of the maps, each worker joining a run of words.
    const auto setBits = [&]() {
        std::vector<std::size_t> tallies(shares, 0);
        pool.run(threads, [&](std::int64_t piece) {
            const std::size_t start = words * static_cast<std::size_t>(piece) / shares;
            const std::size_t stop = words * static_cast<std::size_t>(piece + 1) / shares;
            std::size_t set = 0;
            for (std::size_t w = start; w < stop; ++w) {
                std::uint64_t word = 0;
                for (const std::unique_ptr<std::uint64_t[]>& map : maps) {
                    word |= map[w];
                }
                set += std::bitset<64>(word).count();
            }
            tallies[static_cast<std::size_t>(piece)] = set;
        });
        std::size_t set = 0;
        for (const std::size_t tally : tallies) {
            set += tally;
        }
        return set;
    };
    // The bits of the first values are a lower bound already: a continuous
    // sample's first 5/8 set at least 0.537 n bits of a map of 2n or more,
    // past the limit of n / 2, and the rest of the values need not be read.
    // Only a sample with many ties goes on to mark them all; either way the
    // answer is that of the whole map.
    const std::size_t first = count / 8 * 5;
    markShares(0, first, true);
    if (setBits() > limit) {
        return true;
    }
    markShares(first, count, false);
    return setBits() > limit;
}

}  // namespace

RoundingStep RoundingStep::detect(const double* values, std::size_t count,
                                  std::int32_t workers) {
    RoundingStep found;
    if (count < 2) {
        return found;
    }
    // Ties n - d >= tieShare n, so at most this many distinct values.
    const auto limit = static_cast<std::size_t>(
        std::floor((1.0 - tieShare) * static_cast<double>(count)));
    if (tooManyDistinct(values, count, limit, workers)) {
        return found;
    }
    std::vector<double> distinct;
    std::vector<std::size_t> multiplicity;
    if (!countDistinct(values, count, limit, distinct, multiplicity) || distinct.size() < 2) {
        return found;
    }
    const std::size_t gaps = distinct.size() - 1;
    double smallest = distinct[1] - distinct[0];
    for (std::size_t g = 1; g < gaps; ++g) {
        smallest = std::min(smallest, distinct[g + 1] - distinct[g]);
    }
    // A gap's multiple of the step is known to about (span / delta) (u / delta)
    // for u the spacing of doubles at the largest value; it must be far finer
    // than the tolerance, or every gap would look like a whole multiple.
    const double largest = std::max(std::fabs(distinct.front()), std::fabs(distinct.back()));
    const double spacing = std::nextafter(largest, std::numeric_limits<double>::infinity()) - largest;
    const double extent = distinct.back() - distinct.front();
    if (!(extent / smallest * (spacing / smallest) <= 0.1 * latticeTolerance)) {
        return found;
    }
    std::size_t onLattice = 0;
    for (std::size_t g = 0; g < gaps; ++g) {
        const double multiple = (distinct[g + 1] - distinct[g]) / smallest;
        onLattice += std::fabs(multiple - std::round(multiple)) <= latticeTolerance;
    }
    if (static_cast<double>(onLattice) < latticeShare * static_cast<double>(gaps)) {
        return found;
    }
    const double span = distinct.back() - distinct.front();
    found.step = span / std::round(span / smallest);
    found.values = std::move(distinct);
    found.multiplicity = std::move(multiplicity);
    return found;
}

double RoundingStep::lowerEnd(std::size_t g, double lower) const {
    double end = values[g] - 0.5 * step;
    if (g > 0) {
        end = std::max(end, 0.5 * (values[g - 1] + values[g]));
    }
    return std::max(end, lower);
}

double RoundingStep::upperEnd(std::size_t g, double upper) const {
    double end = values[g] + 0.5 * step;
    if (g + 1 < values.size()) {
        end = std::min(end, 0.5 * (values[g] + values[g + 1]));
    }
    return std::min(end, upper);
}

std::vector<double> RoundingStep::spread(double lower, double upper) const {
    std::vector<double> out;
    out.reserve(std::accumulate(multiplicity.begin(), multiplicity.end(), std::size_t{0}));
    for (std::size_t g = 0; g < values.size(); ++g) {
        const double a = lowerEnd(g, lower);
        const double b = upperEnd(g, upper);
        const auto m = static_cast<double>(multiplicity[g]);
        for (std::size_t j = 0; j < multiplicity[g]; ++j) {
            out.push_back(a + (b - a) * ((static_cast<double>(j) + 0.5) / m));
        }
    }
    return out;
}

}  // namespace ostrel
