#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "preparation/OrderStatistics.hpp"

namespace ostrel {
namespace {

// Uniform on [0, 1) from the engine's bits alone, so the samples are the same
// with every standard library.
double uniform(std::mt19937_64& engine) {
    return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

void shuffle(std::vector<double>& values, std::mt19937_64& engine) {
    for (std::size_t i = values.size(); i > 1; --i) {
        std::swap(values[i - 1], values[engine() % i]);
    }
}

std::vector<double> randomSample(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<double> values(count);
    for (double& v : values) {
        v = uniform(engine) * 200.0 - 50.0;
    }
    return values;
}

// Five distinct values, each held by about a fifth of the sample: every rank
// asked for lands in a long run of ties.
std::vector<double> tiedSample(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<double> values(count);
    for (double& v : values) {
        v = static_cast<double>(engine() % 5) - 2.0;
    }
    return values;
}

std::vector<double> sortedSample(std::size_t count, std::uint64_t seed) {
    std::vector<double> values = randomSample(count, seed);
    std::sort(values.begin(), values.end());
    return values;
}

std::vector<double> descendingSample(std::size_t count, std::uint64_t seed) {
    std::vector<double> values = sortedSample(count, seed);
    std::reverse(values.begin(), values.end());
    return values;
}

// A run of equal values over a seventh of the sample, across its lower
// quartile, among distinct values: the quartile's bracket has equal ends,
// and every tie must be counted, not only those the subsample saw.
std::vector<double> runAcrossQuartile(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<double> values(count);
    for (double& v : values) {
        const double u = uniform(engine);
        v = u < 0.2 || u > 0.35 ? u : 0.25;
    }
    return values;
}

// Ascending blocks whose length is the subsampling stride: every value the
// subsample reads is the smallest of its block.
std::vector<double> strideBlocks(std::size_t count, std::uint64_t seed) {
    const std::size_t period = count / OrderStatistics::subsampleFor(count);
    std::mt19937_64 engine(seed);
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = static_cast<double>(i % period) * 1000.0 + uniform(engine);
    }
    return values;
}

// The values at the subsample's positions are the smallest of the sample (as
// many as 20000 of 65536 subsample values) and the largest, nothing in
// between: the subsample's lower quartile then sits among the smallest values
// and its median near the top, so the sample's lower quartile (rank n / 4)
// falls between two brackets and only the direct selection can find it.
std::vector<double> extremesAtStride(std::size_t count, std::uint64_t seed) {
    const std::size_t s = OrderStatistics::subsampleFor(count);
    const std::size_t lowShare = s * 20000 / 65536;
    std::mt19937_64 engine(seed);
    std::vector<double> seen;
    std::vector<double> unseen;
    for (std::size_t rank = 0; rank < count; ++rank) {
        const bool extreme = rank < lowShare || rank >= count - (s - lowShare);
        (extreme ? seen : unseen).push_back(static_cast<double>(rank) * 0.5);
    }
    shuffle(seen, engine);
    shuffle(unseen, engine);
    std::vector<double> values(count);
    std::vector<bool> strided(count, false);
    for (std::size_t i = 0; i < s; ++i) {
        strided[i * count / s] = true;
    }
    std::size_t a = 0;
    std::size_t b = 0;
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = strided[i] ? seen[a++] : unseen[b++];
    }
    return values;
}

// Ends, fifth from either end, quartiles and median, in no order and with
// repeats.
std::vector<std::size_t> ranksOf(std::size_t n) {
    return {n / 2, n - 1, 0, n / 4, 4, 3 * n / 4, n - 5, n / 2, 0, n / 4, n / 2 - 1, n - 1};
}

struct Case {
    std::string name;
    std::vector<double> values;
};

// Every rank of ranksOf() as a sort finds it, with 1, 2 and 3 workers, and
// the input left as it was.
void expectSortedRanks(const Case& c) {
    std::vector<double> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::size_t> ranks = ranksOf(c.values.size());
    const std::vector<double> before = c.values;
    for (const std::int32_t workers : {1, 2, 3}) {
        const std::vector<double> found =
            OrderStatistics::select(c.values.data(), c.values.size(), ranks, workers);
        ASSERT_EQ(found.size(), ranks.size()) << c.name;
        for (std::size_t k = 0; k < ranks.size(); ++k) {
            EXPECT_EQ(found[k], sorted[ranks[k]])
                << c.name << ", rank " << ranks[k] << ", workers " << workers;
        }
    }
    EXPECT_TRUE(c.values == before) << c.name << ": the input was changed";
}

// Just above the direct limit, so that the subsample and brackets are used.
constexpr std::size_t large = OrderStatistics::directLimit + 8731;

TEST(OrderStatisticsTest, MatchesSortFromBracketsAndDirectly) {
    const std::size_t limit = OrderStatistics::directLimit;
    const Case cases[] = {
        {"random", randomSample(large, 1)},
        {"tied", tiedSample(large, 2)},
        {"run across quartile", runAcrossQuartile(large + 1, 10)},
        {"at direct limit", randomSample(limit, 7)},
        {"just above direct limit", randomSample(limit + 1, 8)},
        {"small", randomSample(11, 9)},
    };
    for (const Case& c : cases) {
        expectSortedRanks(c);
    }
}

// Orders that defeat the strided subsample: its brackets miss or swell, and
// the answer must still be exact.
TEST(OrderStatisticsTest, MatchesSortForSamplesOrderedAgainstTheStride) {
    const Case cases[] = {
        {"sorted", sortedSample(large, 3)},
        {"descending", descendingSample(large, 4)},
        {"stride blocks", strideBlocks(OrderStatistics::subsampleSize * 3, 5)},
        {"extremes at stride", extremesAtStride(large, 6)},
    };
    for (const Case& c : cases) {
        expectSortedRanks(c);
    }
}

// Evenly spread ranks, few or many apart from each other: one bracket each
// up to the count whose sweep is unrolled and past it, with 1, 2 and 3 workers.
class OrderStatisticsSpreadTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OrderStatisticsSpreadTest, MatchesSortForSpreadRanks) {
    const std::size_t between = GetParam();
    const std::vector<double> values = randomSample(std::size_t{1} << 18, 11);
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> ranks;
    for (std::size_t j = 1; j <= between; ++j) {
        ranks.push_back(values.size() * j / (between + 1));
    }
    for (const std::int32_t workers : {1, 2, 3}) {
        const std::vector<double> found =
            OrderStatistics::select(values.data(), values.size(), ranks, workers);
        ASSERT_EQ(found.size(), ranks.size());
        for (std::size_t k = 0; k < ranks.size(); ++k) {
            EXPECT_EQ(found[k], sorted[ranks[k]]) << "rank " << ranks[k] << ", workers " << workers;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RankCounts, OrderStatisticsSpreadTest,
                         ::testing::Values(1, 2, 5, 8, 9, 19));

}  // namespace
}  // namespace ostrel
