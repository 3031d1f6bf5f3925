#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/InputParameters.hpp"
#include "preparation/AscendingSort.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {
namespace {

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::vector<double> normals(std::size_t count, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<double> values(count);
    for (double& value : values) {
        value = normal(generator);
    }
    return values;
}

// Both entry points give std::sort's sequence bit for bit, on samples that
// take every path: below the radix threshold, buckets small and large, digits
// that all keys of a bucket share, a leading digit that all values share,
// signed zeros and NaN (std::sort's own order), ties, infinities and extremes,
// buckets split again and again (values that share their exponents, spikes,
// runs of ties, clusters within clusters, integers); a large sample's buckets
// sorted on several threads too.
TEST(AscendingSortTest, GivesStdSortBitForBit) {
    const double inf = std::numeric_limits<double>::infinity();
    constexpr std::uint64_t infinityBits = 0x7ff0000000000000ULL;
    constexpr std::uint64_t oneBits = 0x3ff0000000000000ULL;
    const std::size_t large = AscendingSort::radixThreshold + 1000;
    struct Case {
        std::string name;
        std::vector<double> values;
    };
    std::vector<Case> cases;
    cases.push_back({"small", normals(AscendingSort::radixThreshold - 1, 1)});
    cases.push_back({"normals", normals(large, 2)});
    cases.push_back({"many normals", normals(300000, 8)});  // on several threads
    std::vector<double> manyTies = normals(150001, 10);
    for (double& value : manyTies) {
        value = std::round(value * 100.0) / 100.0;
    }
    cases.push_back({"many ties", manyTies});
    std::vector<double> manyZeros = normals(120000, 11);
    for (std::size_t i = 0; i < manyZeros.size(); i += 5) {
        manyZeros[i] = i % 2 == 0 ? -0.0 : 0.0;
    }
    cases.push_back({"many signed zeros", manyZeros});
    std::vector<double> manyWithNaN = normals(120000, 12);
    manyWithNaN[90000] = std::numeric_limits<double>::quiet_NaN();
    cases.push_back({"many and a NaN", manyWithNaN});
    std::vector<double> positive = normals(130000, 13);
    for (double& value : positive) {
        value = 5.0 + std::fabs(value);  // one sign: the leading digit lies below the top
    }
    cases.push_back({"many of one sign", positive});
    std::vector<double> narrow = normals(large, 9);
    for (double& value : narrow) {
        value = 1.0 + std::fabs(value) * 1e-9;  // one binade: only low bits differ
    }
    cases.push_back({"narrow", narrow});
    std::vector<double> ties = normals(large, 3);
    for (double& value : ties) {
        value = std::round(value * 4.0);
    }
    cases.push_back({"ties", ties});
    // Small integers share their low mantissa digits: fewer passes, odd or even.
    std::vector<double> integers(large);
    for (std::size_t i = 0; i < large; ++i) {
        integers[i] = static_cast<double>((i * 7919) % 1000);
    }
    cases.push_back({"integers", integers});
    std::vector<double> powers(large);
    for (std::size_t i = 0; i < large; ++i) {
        powers[i] = std::ldexp(1.0, static_cast<int>((i * 31) % 60) - 30);
    }
    cases.push_back({"powers of two", powers});
    cases.push_back({"all equal", std::vector<double>(large, -3.25)});
    std::vector<double> extremes = normals(large, 4);
    extremes[10] = inf;
    extremes[20] = -inf;
    extremes[30] = std::numeric_limits<double>::max();
    extremes[40] = -std::numeric_limits<double>::denorm_min();
    extremes[50] = std::numeric_limits<double>::denorm_min();
    extremes[60] = 0.0;
    cases.push_back({"extremes", extremes});
    std::vector<double> zeros = normals(large, 5);
    for (std::size_t i = 0; i < large; i += 3) {
        zeros[i] = i % 2 == 0 ? -0.0 : 0.0;
    }
    cases.push_back({"signed zeros", zeros});
    std::vector<double> withNaN = normals(large, 6);
    withNaN[100] = std::numeric_limits<double>::quiet_NaN();
    cases.push_back({"NaN", withNaN});
    // Values in [-1, 1] share a few exponents: buckets of thousands, each
    // split again by the bits below the leading digit.
    std::vector<double> positions = normals(1 << 18, 14);
    for (double& value : positions) {
        value = std::min(1.0, std::max(-1.0, 0.2 * value));
    }
    cases.push_back({"positions of a smooth sample", positions});
    std::vector<double> spiky = normals(1 << 17, 15);
    for (std::size_t i = 0; i < spiky.size(); ++i) {
        const double spike = static_cast<double>(i % 10) / 2.0 - 2.5;
        spiky[i] = i % 10 < 5 ? spiky[i] / 4.0 : (spike + 1e-4 * spiky[i]) / 4.0;
    }
    cases.push_back({"positions of a spiky sample", spiky});
    // One bucket of values in [1, 1 + 2^-6) beside a few far away: the bits
    // it is sorted by first leave runs of hundreds, of equal values and of
    // values that differ only in their last bits (with ties).
    std::vector<double> tiedRuns(20000);
    for (std::size_t i = 0; i < tiedRuns.size(); ++i) {
        const std::size_t coarse = (i * 7919) % 64;
        const double low = coarse % 2 == 0 ? 0.0 : static_cast<double>((i * 13) % 5);
        tiedRuns[i] = 1.0 + std::ldexp(static_cast<double>(coarse), -12) + std::ldexp(low, -52);
    }
    for (std::size_t i = 0; i < 50; ++i) {
        tiedRuns[i * 400] = std::ldexp(1.0 + static_cast<double>(i) / 50.0, static_cast<int>(i) * 20 - 500);
    }
    cases.push_back({"a bucket with runs of ties", tiedRuns});
    // Integers with ties: a bucket of each exponent, whose keys share their
    // last mantissa bits.
    std::vector<double> manyIntegers = normals(100000, 17);
    for (double& value : manyIntegers) {
        value = std::floor(std::fabs(value) * 20000.0);
    }
    cases.push_back({"many integers", manyIntegers});
    std::vector<double> clustered = positions;
    for (std::size_t i = 0; i < clustered.size(); i += 11) {
        clustered[i] = i % 2 == 0 ? -0.0 : 0.0;
    }
    cases.push_back({"clustered with signed zeros", clustered});
    std::vector<double> clusteredNaN = positions;
    clusteredNaN[12345] = std::numeric_limits<double>::quiet_NaN();
    cases.push_back({"clustered with a NaN", clusteredNaN});
    // A run that shares the first bits a bucket is sorted by is itself large,
    // and so is one within it: beside values of every exponent, clusters of
    // thousands within 2^-21 and 2^-43 of 1.0 (bit patterns below 2^31 and
    // 2^9 above its own).
    std::mt19937_64 patterns(16);
    std::vector<double> nested(60000);
    for (std::size_t i = 0; i < nested.size(); ++i) {
        const std::uint64_t bits = i % 4 < 2   ? patterns() % infinityBits
                                   : i % 4 == 2 ? oneBits + patterns() % (std::uint64_t{1} << 31)
                                                : oneBits + patterns() % (std::uint64_t{1} << 9);
        std::memcpy(&nested[i], &bits, sizeof bits);
    }
    cases.push_back({"nested clusters", nested});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> expected = c.values;
        std::sort(expected.begin(), expected.end());
        std::vector<double> inPlace = c.values;
        AscendingSort::sort(inPlace);
        EXPECT_TRUE(sameBits(inPlace, expected));
        for (const std::int32_t workers : {2, 8}) {
            std::vector<double> shared = c.values;
            AscendingSort::sort(shared, workers);
            EXPECT_TRUE(sameBits(shared, expected)) << workers << " workers";
        }
        const std::vector<double> source = c.values;
        EXPECT_TRUE(sameBits(AscendingSort::sortedCopy(source.data(), source.size()), expected));
        EXPECT_TRUE(sameBits(source, c.values));
    }
}

// Pieces sorted as one: std::sort's sequence of their values joined in order,
// bit for bit, also where that sequence depends on the order given (signed
// zeros, a NaN), below the radix threshold and with empty pieces; the pieces
// are emptied.
TEST(AscendingSortTest, JoinedPiecesGiveStdSortOfTheirJoin) {
    std::vector<double> zeros = normals(90000, 21);
    for (std::size_t i = 0; i < zeros.size(); i += 7) {
        zeros[i] = i % 2 == 0 ? -0.0 : 0.0;
    }
    std::vector<double> withNaN = normals(90000, 22);
    withNaN[40000] = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<double>> samples = {normals(300000, 20), zeros, withNaN,
                                                      normals(1500, 23)};
    for (const std::vector<double>& sample : samples) {
        for (const std::size_t parts : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
            SCOPED_TRACE(std::to_string(sample.size()) + " values in " + std::to_string(parts));
            std::vector<std::vector<double>> pieces(parts + 1);  // the last one empty
            for (std::size_t p = 0; p < parts; ++p) {
                pieces[p].assign(sample.begin() + static_cast<std::ptrdiff_t>(
                                                      sample.size() * p / parts),
                                 sample.begin() + static_cast<std::ptrdiff_t>(
                                                      sample.size() * (p + 1) / parts));
            }
            std::vector<double> expected = sample;
            std::sort(expected.begin(), expected.end());
            for (const std::int32_t workers : {1, 2}) {
                std::vector<std::vector<double>> given = pieces;
                std::vector<double> sorted;
                AscendingSort::sortJoined(given, sorted, workers);
                EXPECT_TRUE(sameBits(sorted, expected)) << workers << " workers";
                for (const std::vector<double>& piece : given) {
                    EXPECT_TRUE(piece.empty());
                }
            }
        }
    }
}

// A form of the kept values left out changes nothing in the other form or in
// the integration grid, and the sorted sample's array is handed on.
TEST(InputDataTest, KeptFormsHoldTheSameValuesAsBoth) {
    std::vector<double> sample = normals(5000, 7);
    sample.push_back(60.0);  // beyond the outlier fence
    std::sort(sample.begin(), sample.end());
    InputData both{InputParameters{}};
    both.sortedSample = sample;
    ASSERT_TRUE(both.prepare());
    EXPECT_TRUE(both.sortedSample.empty());
    EXPECT_EQ(both.valueCount, sample.size());
    EXPECT_EQ(both.samplePointsUsed, static_cast<int>(sample.size()) - 1);

    InputData unitOnly{InputParameters{}};
    unitOnly.keepScaledSample = false;
    unitOnly.sortedSample = sample;
    ASSERT_TRUE(unitOnly.prepare());
    EXPECT_TRUE(unitOnly.scaledSample.empty());
    EXPECT_TRUE(sameBits(unitOnly.unitSample, both.unitSample));

    InputData scaledOnly{InputParameters{}};
    scaledOnly.keepUnitSample = false;
    scaledOnly.sortedSample = sample;
    ASSERT_TRUE(scaledOnly.prepare());
    EXPECT_TRUE(scaledOnly.unitSample.empty());
    EXPECT_TRUE(sameBits(scaledOnly.scaledSample, both.scaledSample));

    for (const InputData* data : {&unitOnly, &scaledOnly}) {
        EXPECT_EQ(data->samplePointsUsed, both.samplePointsUsed);
        EXPECT_TRUE(sameBits(data->gridPoints, both.gridPoints));
        EXPECT_TRUE(sameBits(data->simpsonMiddleWeight, both.simpsonMiddleWeight));
        EXPECT_EQ(data->segmentPointCounts, both.segmentPointCounts);
    }
}

}  // namespace
}  // namespace ostrel
