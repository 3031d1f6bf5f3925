#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "config/InputParameters.hpp"
#include "engine/likelihood/ClenshawCurtis.hpp"
#include "engine/likelihood/TailWarp.hpp"
#include "preparation/BinnedSample.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {
namespace {

// Samples from the engine's bits alone, so they are the same with every
// standard library.
double openUniform(std::mt19937_64& engine) {
    return (static_cast<double>(engine() >> 11) + 0.5) * 0x1.0p-53;
}

std::vector<double> normalSample(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    const double pi = std::acos(-1.0);
    std::vector<double> values(count);
    for (double& v : values) {
        const double radius = std::sqrt(-2.0 * std::log(openUniform(engine)));
        v = 3.0 + 2.0 * radius * std::cos(2.0 * pi * openUniform(engine));
    }
    return values;
}

std::vector<double> cauchySample(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    const double pi = std::acos(-1.0);
    std::vector<double> values(count);
    for (double& v : values) {
        v = -1.0 + 0.5 * std::tan(pi * (openUniform(engine) - 0.5));
    }
    return values;
}

std::vector<double> uniformSample(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<double> values(count);
    for (double& v : values) {
        v = openUniform(engine);
    }
    return values;
}

// A normal sample with a few far values, so that the fence sets a boundary.
std::vector<double> withOutliers(std::size_t count, std::uint64_t seed) {
    std::vector<double> values = normalSample(count, seed);
    values[count / 3] = 1.0e4;
    values[count / 2] = -5.0e3;
    return values;
}

// Small integers: many values sit exactly on the boundaries and on nodes.
std::vector<double> integerSample(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<double> values(count);
    for (double& v : values) {
        v = static_cast<double>(engine() % 9);
    }
    return values;
}

std::vector<double> sorted(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// The sorted path's parameters for the direct fit: an unwarped sample's fence
// stands further out.
InputParameters directFence() {
    InputParameters parameters;
    parameters.outlierFactor *= BinnedSample::fenceWidening;
    return parameters;
}

// The sorted-sample path: the warp chosen from the sorted values, the
// boundaries of the sorted (warped) values.
struct SortedPath {
    TailWarp warp;
    double left = 0.0;
    double right = 0.0;
};

SortedPath sortedPath(const std::vector<double>& values, bool mayWarp) {
    SortedPath path;
    std::vector<double> ascending = sorted(values);
    if (mayWarp) {
        path.warp = TailWarp::choose(ascending);
        if (path.warp.active) {
            for (double& v : ascending) {
                v = path.warp.forward(v);
            }
        }
    }
    InputData data{path.warp.active ? InputParameters{} : directFence()};
    data.sortedSample = std::move(ascending);
    data.setBoundaries();
    // The direct fit widens each end of a sample of edgeMinimumCount values
    // or more by its share of the sorted path's widening (the fifth value
    // moved towards the extreme).
    path.left = data.leftBoundary;
    path.right = data.rightBoundary;
    const std::vector<double>& x = data.sortedSample;
    if (x.size() < BinnedSample::edgeMinimumCount) {
        return path;
    }
    const std::size_t last = x.size() - 1;
    const double lower = BinnedSample::widening(x[0], x[9], x[18]);
    const double upper = BinnedSample::widening(x[last], x[last - 9], x[last - 18]);
    const InputData::Quartiles quartile = InputData::quartiles(x);
    InputData::boundaries(x[0], lower == 1.0 ? x[4] : x[0] + lower * (x[4] - x[0]),
                          upper == 1.0 ? x[last - 4] : x[last] - upper * (x[last] - x[last - 4]),
                          x[last], quartile.lower, quartile.upper, data.parameters, path.left,
                          path.right);
    return path;
}

struct Sample {
    std::string name;
    std::vector<double> values;
    bool mayWarp;
};

// What prepare() must agree on with the sorted path, bit for bit.
void expectSortedPathBoundaries(const Sample& c, bool warped) {
    BinnedSample binned{InputParameters{}};
    ASSERT_TRUE(binned.prepare(c.values.data(), c.values.size(), c.mayWarp, 1024, 2))
        << c.name << ": " << binned.failureReason();
    const SortedPath expected = sortedPath(c.values, c.mayWarp);
    EXPECT_EQ(expected.warp.active, warped) << c.name;
    const auto range = std::minmax_element(c.values.begin(), c.values.end());
    EXPECT_EQ(binned.valueCount, c.values.size()) << c.name;
    EXPECT_EQ(binned.minimum, *range.first) << c.name;
    EXPECT_EQ(binned.maximum, *range.second) << c.name;
    EXPECT_EQ(binned.warp.active, expected.warp.active) << c.name;
    EXPECT_EQ(binned.warp.centre, expected.warp.centre) << c.name;
    EXPECT_EQ(binned.warp.scale, expected.warp.scale) << c.name;
    EXPECT_EQ(binned.warp.tailShare, expected.warp.tailShare) << c.name;
    EXPECT_EQ(binned.leftBoundary, expected.left) << c.name;
    EXPECT_EQ(binned.rightBoundary, expected.right) << c.name;
}

// Above the direct selection limit of the order statistics.
constexpr std::size_t large = 140000;

// Sizes of every parity of the count and of its halves, which pick how the
// quartiles and median are read, on both sides of the direct selection limit.
TEST(BinnedSampleTest, UnwarpedBoundariesMatchTheSortedSample) {
    const Sample cases[] = {
        {"normal 5", normalSample(5, 1), false},
        {"normal 6", normalSample(6, 2), false},
        {"normal 7", normalSample(7, 3), false},
        {"normal 8", normalSample(8, 4), false},
        {"outliers 1001", withOutliers(1001, 5), false},
        {"normal large", normalSample(large, 6), false},
        {"outliers large + 1", withOutliers(large + 1, 7), false},
        {"normal large + 2", normalSample(large + 2, 8), false},
        {"integers large + 3", integerSample(large + 3, 9), false},
        {"cauchy not allowed to warp", cauchySample(large, 10), false},
    };
    for (const Sample& c : cases) {
        expectSortedPathBoundaries(c, false);
    }
}

// The warp's decision, centre and scale, and the boundaries on the warped
// axis; light-tailed samples that may warp must stay unwarped as the sorted
// path leaves them.
TEST(BinnedSampleTest, WarpAndWarpedBoundariesMatchTheSortedSample) {
    struct Case {
        Sample sample;
        bool warped;
    };
    const Case cases[] = {
        {{"cauchy 200000", cauchySample(200000, 10), true}, true},
        {{"cauchy large + 3", cauchySample(large + 3, 11), true}, true},
        {{"cauchy 2001", cauchySample(2001, 12), true}, true},
        {{"normal may warp", normalSample(large, 13), true}, false},
        {{"uniform may warp", uniformSample(large, 14), true}, false},
    };
    for (const Case& c : cases) {
        expectSortedPathBoundaries(c.sample, c.warped);
    }
}

// The share of the widening at an end, from the spans of its first nine
// spacings and of the nine after them: a quarter while the second span is at
// least two thirds of the first, all of it once it is at most two fifths,
// linear between; all of it when either span is empty. Either end: the
// right end's values descend from the extreme.
TEST(BinnedSampleTest, WideningSharesByTheSpacingsAtAnEnd) {
    struct Case {
        double first, tenth, nineteenth, share;
    };
    const Case cases[] = {
        {0.0, 9.0, 18.0, 0.25},     // even spacings: a hard edge
        {0.0, 3.0, 5.0, 0.25},      // ratio 1.5
        {0.0, 4.0, 6.0, 0.625},     // ratio 2
        {0.0, 5.0, 7.0, 1.0},       // ratio 2.5
        {0.0, 8.0, 10.0, 1.0},      // ratio 4: a thinning tail
        {10.0, 6.0, 4.0, 0.625},    // the right end, ratio 2
        {10.0, 1.0, -8.0, 0.25},    // the right end, even
        {0.0, 0.0, 3.0, 1.0},       // ties at the end
        {0.0, 3.0, 3.0, 1.0},       // ties after it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BinnedSample::widening(c.first, c.tenth, c.nineteenth), c.share)
            << c.first << ", " << c.tenth << ", " << c.nineteenth;
    }
}

// Evenly spread values 0, 1, ..., 999 end at hard edges: each end is widened
// by one spacing instead of the four of the sorted path. A known bound that
// the four spacings would reach is the boundary, as it is there.
TEST(BinnedSampleTest, EvenlySpreadValuesAreWidenedByOneSpacing) {
    // Fewer than edgeMinimumCount values keep the four spacings.
    {
        std::vector<double> few(BinnedSample::edgeMinimumCount - 1);
        for (std::size_t i = 0; i < few.size(); ++i) {
            few[i] = static_cast<double>(i);
        }
        BinnedSample binned{InputParameters{}};
        ASSERT_TRUE(binned.prepare(few.data(), few.size(), true, 1024, 2));
        EXPECT_EQ(binned.leftBoundary, -4.0);
        EXPECT_EQ(binned.rightBoundary, static_cast<double>(few.size() - 1) + 4.0);
    }
    std::vector<double> values(1000);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<double>((i * 337) % 1000);  // every integer once, unsorted
    }
    const double none = std::numeric_limits<double>::infinity();
    struct Case {
        double lowerBound, upperBound, left, right;
    };
    const Case cases[] = {
        {-none, none, -1.0, 1000.0},
        {-2.0, 1002.5, -2.0, 1002.5},   // within four spacings: the bounds
        {-10.0, 1004.5, -1.0, 1000.0},  // beyond them: one spacing
        {-0.5, none, -0.5, 1000.0},     // within one spacing
    };
    for (const Case& c : cases) {
        InputParameters parameters;
        parameters.lowerBound = c.lowerBound;
        parameters.upperBound = c.upperBound;
        BinnedSample binned{parameters};
        ASSERT_TRUE(binned.prepare(values.data(), values.size(), true, 1024, 2))
            << binned.failureReason();
        EXPECT_FALSE(binned.warp.active);
        EXPECT_EQ(binned.leftBoundary, c.left) << c.lowerBound;
        EXPECT_EQ(binned.rightBoundary, c.right) << c.upperBound;
    }
}

// Linear binning keeps each kept value's weight and its mean: the counts sum
// to the kept count and their first moment over the nodes is the sum of the
// kept values on [-1, 1].
TEST(BinnedSampleTest, CountsKeepCountAndFirstMoment) {
    struct Case {
        Sample sample;
        int order;
    };
    const Case cases[] = {
        {{"normal", normalSample(large, 21), false}, 4096},
        {{"outliers", withOutliers(large + 1, 22), false}, 1024},
        {{"integers", integerSample(large + 2, 23), false}, 1024},
        {{"cauchy warped", cauchySample(large, 24), true}, 1024},
        {{"cauchy small", cauchySample(500, 25), true}, 4096},
    };
    for (const Case& c : cases) {
        const std::vector<double>& values = c.sample.values;
        const std::string& name = c.sample.name;
        BinnedSample binned{InputParameters{}};
        ASSERT_TRUE(binned.prepare(values.data(), values.size(), c.sample.mayWarp, c.order, 2))
            << name << ": " << binned.failureReason();
        const double left = binned.leftBoundary;
        const double right = binned.rightBoundary;
        std::size_t kept = 0;
        double moment = 0.0;
        double magnitude = 0.0;
        for (const double value : values) {
            const double v = binned.warp.active ? binned.warp.forward(value) : value;
            if (v >= left && v <= right) {
                const double t = ((2.0 * v - right) - left) / (right - left);
                ++kept;
                moment += t;
                magnitude += std::fabs(t);
            }
        }
        EXPECT_EQ(binned.keptCount, kept) << name;

        const auto rule = ClenshawCurtis::shared(c.order);
        ASSERT_EQ(binned.counts.size(), static_cast<std::size_t>(c.order) + 1) << name;
        double total = 0.0;
        double binnedMoment = 0.0;
        for (std::size_t i = 0; i < binned.counts.size(); ++i) {
            EXPECT_GE(binned.counts[i], 0.0) << name << ", node " << i;
            total += binned.counts[i];
            binnedMoment += binned.counts[i] * rule->nodes[i];
        }
        EXPECT_NEAR(total, static_cast<double>(kept), 1e-9 * static_cast<double>(kept)) << name;
        EXPECT_NEAR(binnedMoment, moment, 1e-6 * magnitude) << name;
    }
}

// The binning sums integers in fixed pieces, and the scoring values are
// picked by their bits: nothing may depend on the worker count or on the
// order of the values.
void expectSameForAnyWorkersAndOrder(const std::vector<double>& values, bool mayWarp) {
    const std::size_t count = values.size();
    BinnedSample reference{InputParameters{}};
    ASSERT_TRUE(reference.prepare(values.data(), count, mayWarp, 1024, 1));

    const std::vector<double> reversed(values.rbegin(), values.rend());
    std::vector<double> permuted = values;
    std::mt19937_64 engine(33);
    for (std::size_t i = permuted.size(); i > 1; --i) {
        std::swap(permuted[i - 1], permuted[engine() % i]);
    }
    struct Variant {
        std::string name;
        const std::vector<double>* values;
        std::int32_t workers;
    };
    const Variant variants[] = {
        {"two workers", &values, 2},
        {"reversed", &reversed, 1},
        {"permuted, three workers", &permuted, 3},
    };
    for (const Variant& v : variants) {
        BinnedSample binned{InputParameters{}};
        ASSERT_TRUE(binned.prepare(v.values->data(), count, mayWarp, 1024, v.workers)) << v.name;
        EXPECT_EQ(binned.warp.active, reference.warp.active) << v.name;
        EXPECT_EQ(binned.warp.centre, reference.warp.centre) << v.name;
        EXPECT_EQ(binned.warp.scale, reference.warp.scale) << v.name;
        EXPECT_EQ(binned.leftBoundary, reference.leftBoundary) << v.name;
        EXPECT_EQ(binned.rightBoundary, reference.rightBoundary) << v.name;
        EXPECT_EQ(binned.keptCount, reference.keptCount) << v.name;
        EXPECT_TRUE(binned.counts == reference.counts) << v.name;
        EXPECT_TRUE(binned.scoringSample == reference.scoringSample) << v.name;
    }
}

// Above the scoring limit, so that the scoring values are picked.
TEST(BinnedSampleTest, WarpedSampleIsTheSameForAnyWorkerCountAndValueOrder) {
    const std::size_t count = BinnedSample::scoreLimit + 7001;
    expectSameForAnyWorkersAndOrder(cauchySample(count, 31), true);
}

TEST(BinnedSampleTest, FencedSampleIsTheSameForAnyWorkerCountAndValueOrder) {
    expectSameForAnyWorkersAndOrder(withOutliers(large, 32), false);
}

// The counts of a plain loop over the values (with std::asinh when warped):
// each kept value's 2^32 units shared between the nodes of its interval.
std::vector<double> plainCounts(const BinnedSample& binned, const std::vector<double>& values,
                                int order, std::size_t& kept) {
    const auto rule = ClenshawCurtis::shared(order);
    const double left = binned.leftBoundary;
    const double right = binned.rightBoundary;
    const double whole = 4294967296.0;
    std::vector<std::uint64_t> units(static_cast<std::size_t>(order) + 1, 0);
    kept = 0;
    for (const double value : values) {
        const double v = binned.warp.active ? binned.warp.forward(value) : value;
        if (!(v >= left) || v > right) {
            continue;
        }
        ++kept;
        const double t = std::min(1.0, std::max(-1.0, ((2.0 * v - right) - left) / (right - left)));
        const auto j = static_cast<std::size_t>(rule->interval(t));
        const double upper = rule->nodes[j];
        const double lower = rule->nodes[j + 1];
        const auto share = static_cast<std::uint64_t>((t - lower) / (upper - lower) * whole + 0.5);
        units[j] += share;
        units[j + 1] += static_cast<std::uint64_t>(whole) - share;
    }
    std::vector<double> counts(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        counts[i] = static_cast<double>(units[i]) / whole;
    }
    return counts;
}

// base with values added whose images on the fitted axis of first (base's
// preparation) lie on the nodes and on the boundaries, and their
// neighbouring doubles, where a node or a share is decided by a rounding:
// added in equal numbers to each quarter of the sample, inside its fifth
// values, so that the order statistics, and with them the warp and
// boundaries, stay the same.
std::vector<double> withValuesOnNodes(const std::vector<double>& base, const BinnedSample& first,
                                      int order) {
    const std::vector<double> ascending = sorted(base);
    // Each quarter's values lie strictly between the ranks that the quartiles,
    // the median and the fifth values are read from (an odd count whose
    // halves are even: ranks q - 1, q; h; h + q, h + q + 1).
    const std::size_t n = ascending.size();
    const std::size_t h = n / 2;
    const std::size_t q = h / 2;
    EXPECT_TRUE(n % 2 == 1 && h % 2 == 0);
    const std::pair<double, double> spans[] = {{ascending[5], ascending[q - 1]},
                                               {ascending[q], ascending[h - 1]},
                                               {ascending[h + 1], ascending[h + q - 1]},
                                               {ascending[h + q + 2], ascending[n - 6]}};
    const auto rule = ClenshawCurtis::shared(order);
    const double left = first.leftBoundary;
    const double right = first.rightBoundary;
    std::vector<double> onAxis{left, right};
    for (int i = 1; i < order; ++i) {
        const double node = rule->nodes[static_cast<std::size_t>(i)];
        onAxis.push_back((node * (right - left) + right + left) * 0.5);
    }
    std::vector<std::vector<double>> quarters(4);
    for (const double v : onAxis) {
        const double x = first.warp.active ? first.warp.backward(v) : v;
        for (const double near : {std::nextafter(x, -HUGE_VAL), x, std::nextafter(x, HUGE_VAL)}) {
            for (std::size_t quarter = 0; quarter < 4; ++quarter) {
                if (near > spans[quarter].first && near < spans[quarter].second) {
                    quarters[quarter].push_back(near);
                }
            }
        }
    }
    std::size_t each = quarters[0].size();
    for (const std::vector<double>& quarter : quarters) {
        each = std::min(each, quarter.size());
    }
    EXPECT_GT(each, 50u);
    std::vector<double> values = base;
    for (const std::vector<double>& quarter : quarters) {
        values.insert(values.end(), quarter.begin(),
                      quarter.begin() + static_cast<std::ptrdiff_t>(each));
    }
    return values;
}

struct CountsCase {
    std::string name;
    std::vector<double> values;
};

// Each case's counts and kept count are those of the plain loop; a case
// named "on nodes" keeps the boundaries (and warp) of first.
void expectPlainCounts(const std::vector<CountsCase>& cases, bool warped,
                       const BinnedSample& first, int order) {
    for (const CountsCase& c : cases) {
        BinnedSample binned{InputParameters{}};
        ASSERT_TRUE(binned.prepare(c.values.data(), c.values.size(), warped, order, 3)) << c.name;
        ASSERT_EQ(binned.warp.active, warped) << c.name;
        if (c.name.find("on nodes") != std::string::npos) {
            EXPECT_EQ(binned.warp.centre, first.warp.centre);
            EXPECT_EQ(binned.warp.scale, first.warp.scale);
            EXPECT_EQ(binned.leftBoundary, first.leftBoundary);
            EXPECT_EQ(binned.rightBoundary, first.rightBoundary);
        }
        std::size_t kept = 0;
        const std::vector<double> counts = plainCounts(binned, c.values, order, kept);
        EXPECT_EQ(binned.keptCount, kept) << c.name;
        EXPECT_TRUE(binned.counts == counts) << c.name;
    }
}

// A large warped sample's values that do not score the result are binned
// from bounds on their asinh wherever those decide the node and the share;
// the counts are still exactly those of std::asinh at every value. Besides
// random heavy tails, values whose images lie on nodes and on the
// boundaries, where the bounds cannot decide.
TEST(BinnedSampleTest, WarpedCountsAreThoseOfStdAsinh) {
    constexpr int order = 4096;
    const std::vector<double> base = cauchySample(BinnedSample::scoreLimit + 5001, 41);
    BinnedSample first{InputParameters{}};
    ASSERT_TRUE(first.prepare(base.data(), base.size(), true, order, 2));
    ASSERT_TRUE(first.warp.active);
    std::vector<double> mixed = normalSample(BinnedSample::scoreLimit * 3, 42);
    const std::vector<double> tails = cauchySample(mixed.size() / 50, 43);
    for (std::size_t i = 0; i < tails.size(); ++i) {
        mixed[i * 50] = tails[i] * 40.0;
    }
    expectPlainCounts({{"cauchy", base},
                       {"cauchy with values on nodes", withValuesOnNodes(base, first, order)},
                       {"normal with cauchy tails", mixed}},
                      true, first, order);
}

// The unwarped binning's runs (positions and shares in vector loops, the
// values beyond the fence left out of the list of kept ones) give the plain
// loop's counts: on a large sample with far outliers, and with values on
// the nodes and the boundaries; also below the scoring limit, where every
// kept value scores.
TEST(BinnedSampleTest, UnwarpedCountsAreThoseOfAPlainLoop) {
    constexpr int order = 4096;
    const std::vector<double> base = withOutliers(BinnedSample::scoreLimit + 5001, 44);
    BinnedSample first{InputParameters{}};
    ASSERT_TRUE(first.prepare(base.data(), base.size(), false, order, 2));
    ASSERT_LT(first.keptCount, base.size());
    expectPlainCounts({{"outliers", base},
                       {"outliers with values on nodes", withValuesOnNodes(base, first, order)},
                       {"below the scoring limit", withOutliers(20001, 45)},
                       {"integers", integerSample(50001, 46)}},
                      false, first, order);
}

// Above the limit, the scoring values are the kept ones whose hash (the
// splitmix64 finaliser of their bits) falls below scoreLimit / n of 2^64, on
// [-1, 1] and ascending: on a warped and an unwarped sample whose runs end
// in a few values, binned on several workers.
TEST(BinnedSampleTest, ScoringValuesAreThoseTheHashChooses) {
    const auto hash = [](double value) {
        std::uint64_t z = 0;
        std::memcpy(&z, &value, sizeof z);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    const std::size_t count = BinnedSample::scoreLimit * 2 + 13;
    const struct {
        const char* name;
        std::vector<double> values;
        bool warped;
    } cases[] = {{"warped", cauchySample(count, 47), true},
                 {"unwarped", withOutliers(count, 48), false}};
    for (const auto& c : cases) {
        BinnedSample binned{InputParameters{}};
        ASSERT_TRUE(binned.prepare(c.values.data(), count, c.warped, 4096, 3)) << c.name;
        ASSERT_EQ(binned.warp.active, c.warped) << c.name;
        const auto below = static_cast<std::uint64_t>(
            static_cast<double>(BinnedSample::scoreLimit) / static_cast<double>(count) *
            18446744073709551616.0);
        const double left = binned.leftBoundary;
        const double right = binned.rightBoundary;
        std::vector<double> chosen;
        for (const double value : c.values) {
            const double v = c.warped ? binned.warp.forward(value) : value;
            if (v >= left && !(v > right) && hash(value) < below) {
                chosen.push_back(
                    std::min(1.0, std::max(-1.0, ((2.0 * v - right) - left) / (right - left))));
            }
        }
        std::sort(chosen.begin(), chosen.end());
        EXPECT_TRUE(binned.scoringSample == chosen) << c.name;
    }
}

// Up to the limit the scoring values are every kept value on [-1, 1], as the
// sorted path keeps them; above it about scoreLimit of those.
TEST(BinnedSampleTest, ScoringSampleHoldsKeptValuesOnTheUnitInterval) {
    const std::vector<double> small = withOutliers(3001, 41);
    BinnedSample binned{InputParameters{}};
    ASSERT_TRUE(binned.prepare(small.data(), small.size(), false, 1024, 2));
    InputData data{directFence()};
    data.sortedSample = sorted(small);
    ASSERT_TRUE(data.prepare());
    EXPECT_EQ(binned.keptCount, data.scaledSample.size());
    EXPECT_TRUE(binned.scoringSample == data.scaledSample);

    const std::size_t count = BinnedSample::scoreLimit * 3 / 2;
    const std::vector<double> many = withOutliers(count, 42);
    ASSERT_TRUE(binned.prepare(many.data(), count, false, 1024, 2));
    const double limit = static_cast<double>(BinnedSample::scoreLimit);
    EXPECT_NEAR(static_cast<double>(binned.scoringSample.size()), limit, 0.02 * limit);
    EXPECT_TRUE(std::is_sorted(binned.scoringSample.begin(), binned.scoringSample.end()));
    std::vector<double> scaled;
    for (const double v : sorted(many)) {
        if (v >= binned.leftBoundary && v <= binned.rightBoundary) {
            scaled.push_back(((2.0 * v - binned.rightBoundary) - binned.leftBoundary) /
                             (binned.rightBoundary - binned.leftBoundary));
        }
    }
    // Each scoring value is a kept value, each taken at most once.
    EXPECT_TRUE(std::includes(scaled.begin(), scaled.end(), binned.scoringSample.begin(),
                              binned.scoringSample.end()));
}

// Weights of 1 bin exactly as no weights; dyadic weights give Kish's size
// exactly, counts that sum to it, and the same result for any worker count
// and any order of the (value, weight) pairs.
TEST(BinnedSampleTest, WeightedBinningIsExactAndOrderFree) {
    const std::vector<double> values = cauchySample(large, 51);
    const std::size_t count = values.size();
    BinnedSample plain{InputParameters{}};
    ASSERT_TRUE(plain.prepare(values.data(), count, true, 1024, 1));
    const std::vector<double> ones(count, 1.0);
    BinnedSample unit{InputParameters{}};
    ASSERT_TRUE(unit.prepare(values.data(), count, true, 1024, 3, ones.data()));
    EXPECT_TRUE(unit.counts == plain.counts);
    EXPECT_EQ(unit.effectiveSize, plain.effectiveSize);
    EXPECT_EQ(unit.warp.scale, plain.warp.scale);
    EXPECT_EQ(unit.warp.tailShare, plain.warp.tailShare);

    std::vector<double> weights(count);
    for (std::size_t i = 0; i < count; ++i) {
        weights[i] = std::ldexp(1.0, -static_cast<int>(i % 4));
    }
    BinnedSample reference{InputParameters{}};
    ASSERT_TRUE(reference.prepare(values.data(), count, true, 1024, 1, weights.data()));
    double sum = 0.0;
    double squares = 0.0;
    double binned = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = reference.warp.active ? reference.warp.forward(values[i]) : values[i];
        if (v >= reference.leftBoundary && v <= reference.rightBoundary) {
            sum += weights[i];
            squares += weights[i] * weights[i];
        }
    }
    for (const double c : reference.counts) {
        binned += c;
    }
    EXPECT_EQ(reference.effectiveSize, sum * sum / squares);
    EXPECT_NEAR(binned, reference.effectiveSize, 1e-9 * reference.effectiveSize);
    EXPECT_EQ(reference.scoringWeights.size(), reference.scoringSample.size());

    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    std::mt19937_64 engine(52);
    for (std::size_t i = count; i > 1; --i) {
        std::swap(order[i - 1], order[engine() % i]);
    }
    std::vector<double> permuted(count);
    std::vector<double> permutedWeights(count);
    for (std::size_t i = 0; i < count; ++i) {
        permuted[i] = values[order[i]];
        permutedWeights[i] = weights[order[i]];
    }
    BinnedSample shuffled{InputParameters{}};
    ASSERT_TRUE(shuffled.prepare(permuted.data(), count, true, 1024, 4, permutedWeights.data()));
    EXPECT_TRUE(shuffled.counts == reference.counts);
    EXPECT_EQ(shuffled.effectiveSize, reference.effectiveSize);
    EXPECT_EQ(shuffled.warp.tailShare, reference.warp.tailShare);
    EXPECT_TRUE(shuffled.scoringSample == reference.scoringSample);
    EXPECT_TRUE(shuffled.scoringWeights == reference.scoringWeights);
}

TEST(BinnedSampleTest, RefusesTooFewOrEqualValues) {
    struct Case {
        std::string name;
        std::vector<double> values;
        std::string reason;
    };
    const Case cases[] = {
        {"none", {}, "at least 5"},
        {"four", {1.0, 2.0, 3.0, 4.0}, "at least 5"},
        {"five equal", std::vector<double>(5, 2.5), "all its values are equal"},
        {"many equal", std::vector<double>(large, -7.0), "all its values are equal"},
    };
    for (const Case& c : cases) {
        BinnedSample binned{InputParameters{}};
        EXPECT_FALSE(binned.prepare(c.values.data(), c.values.size(), true, 1024, 2)) << c.name;
        EXPECT_NE(binned.failureReason().find(c.reason), std::string::npos)
            << c.name << ": " << binned.failureReason();
    }
}

}  // namespace
}  // namespace ostrel
