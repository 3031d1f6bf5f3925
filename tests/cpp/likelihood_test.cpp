#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/InputParameters.hpp"
#include "engine/likelihood/ClenshawCurtis.hpp"
#include "engine/likelihood/LikelihoodFit.hpp"
#include "engine/likelihood/LikelihoodRefit.hpp"
#include "engine/likelihood/SampleScore.hpp"
#include "engine/likelihood/SeriesDistribution.hpp"
#include "engine/likelihood/TailWarp.hpp"
#include "engine/search/MinimizeScore.hpp"
#include "module/fitSample.hpp"
#include "preparation/InputData.hpp"
#include "results/FittedDensity.hpp"

namespace ostrel {
namespace {

std::size_t at(int i) {
    return static_cast<std::size_t>(i);
}

// Standard normal values from a portable source: mt19937 outputs are fixed by
// the standard, std::normal_distribution is not.
std::vector<double> normalSample(int count, std::uint32_t seed) {
    std::mt19937 engine(seed);
    const double twoPi = 6.283185307179586;
    std::vector<double> values;
    while (static_cast<int>(values.size()) < count) {
        const double u1 = (engine() + 0.5) / 4294967296.0;
        const double u2 = (engine() + 0.5) / 4294967296.0;
        const double radius = std::sqrt(-2.0 * std::log(u1));
        values.push_back(radius * std::cos(twoPi * u2));
        values.push_back(radius * std::sin(twoPi * u2));
    }
    // Values are made in pairs, so an odd count overshoots by one: 999 makes 1000 and drops one.
    // Dropping must come before sorting, or the largest value would go and bias the sample.
    values.resize(at(count));
    std::sort(values.begin(), values.end());
    return values;
}

std::vector<double> cauchySample(int count, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::vector<double> values;
    for (int i = 0; i < count; ++i) {
        const double u = (engine() + 0.5) / 4294967296.0;
        // This inverts the Cauchy distribution function. Since u lies strictly between 0 and 1,
        // the angle stays short of the poles at plus and minus pi/2.
        values.push_back(std::tan(3.141592653589793 * (u - 0.5)));
    }
    std::sort(values.begin(), values.end());
    return values;
}

// Values on [-1, 1]: a normal sample squeezed into the interval.
std::vector<double> unitSample(int count, std::uint32_t seed) {
    std::vector<double> values = normalSample(count, seed);
    for (double& v : values) {
        // tanh is increasing, so the sorted order survives; a value of 3 becomes tanh(1.2), about
        // 0.83.
        v = std::tanh(0.4 * v);
    }
    return values;
}

// -- Clenshaw-Curtis rule --------------------------------------------------------

class ClenshawCurtisOrders : public testing::TestWithParam<int> {};

TEST_P(ClenshawCurtisOrders, IntegratesEveryChebyshevPolynomialUpToItsOrder) {
    const int order = GetParam();
    const ClenshawCurtis rule(order);
    EXPECT_EQ(rule.nodes.front(), 1.0);
    EXPECT_EQ(rule.nodes.back(), -1.0);
    // The rule has order + 1 nodes, running down from 1 to -1, and must be exact for T_0 up to
    // T_order. For j = 2 the integral of 2 t^2 - 1 is 4/3 - 2 = -2/3, which the formula gives as 2
    // / (1 - 4).
    for (int j = 0; j <= order; ++j) {
        double sum = 0.0;
        for (int i = 0; i <= order; ++i) {
            sum += rule.weights[at(i)] * rule.chebyshev(j, i);
        }
        // The integral of T_j over [-1, 1]: 2 / (1 - j^2) for even j, else 0.
        const double exact = j % 2 == 0 ? 2.0 / (1.0 - static_cast<double>(j) * j) : 0.0;
        EXPECT_NEAR(sum, exact, 1e-13) << "j = " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, ClenshawCurtisOrders, testing::Values(2, 8, 64, 1024));

TEST(ClenshawCurtisTest, SharedRulesAreBuiltOnceAndRefuseOddOrders) {
    EXPECT_EQ(ClenshawCurtis::shared(1024).get(), ClenshawCurtis::shared(1024).get());
    EXPECT_THROW(ClenshawCurtis(7), std::invalid_argument);
}

// The interval of t is the one that the plain search from the cell table
// gives (each cell's first interval reaching down to its top, then a step
// either way while t lies outside): at the nodes, their neighbouring doubles,
// the cells' ends and between, at every order where cells and nodes differ
// most, so that the choice at a node, shared either way, is the same too;
// the batch of eight at a time gives the same.
class ClenshawCurtisIntervals : public testing::TestWithParam<int> {};

TEST_P(ClenshawCurtisIntervals, AreThoseOfTheSearchFromTheCellTable) {
    const int N = GetParam();
    const ClenshawCurtis rule(N);
    const int cells = 4 * N;
    std::vector<int> cellStart(at(cells));
    for (int c = 0, i = 0; c < cells; ++c) {
        const double top = 1.0 - 2.0 * c / cells;
        while (i < N - 1 && rule.nodes[at(i + 1)] > top) {
            ++i;
        }
        cellStart[at(c)] = i;
    }
    const auto searched = [&](double t) {
        int c = static_cast<int>((1.0 - t) * (0.5 * cells));
        c = std::min(cells - 1, std::max(0, c));
        int i = cellStart[at(c)];
        while (i > 0 && t > rule.nodes[at(i)]) {
            --i;
        }
        while (i < N - 1 && t < rule.nodes[at(i + 1)]) {
            ++i;
        }
        return i;
    };
    std::vector<double> points;
    for (int i = 0; i <= N; ++i) {
        const double node = rule.nodes[at(i)];
        points.insert(points.end(), {node, std::nextafter(node, 2.0), std::nextafter(node, -2.0)});
    }
    for (int c = 0; c <= cells; ++c) {
        const double end = 1.0 - 2.0 * c / cells;
        points.insert(points.end(), {end, std::nextafter(end, 2.0), std::nextafter(end, -2.0)});
    }
    std::mt19937_64 generator(17);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int k = 0; k < 20000; ++k) {
        points.push_back(uniform(generator));
    }
    points.erase(std::remove_if(points.begin(), points.end(),
                                [](double t) { return t < -1.0 || t > 1.0; }),
                 points.end());
    points.push_back(0.0);  // an odd count: the batch's last values one at a time
    std::vector<std::size_t> batch(points.size());
    rule.intervals(points.data(), points.size(), batch.data());
    for (std::size_t k = 0; k < points.size(); ++k) {
        const double t = points[k];
        const int i = rule.interval(t);
        ASSERT_EQ(i, searched(t)) << "t = " << t;
        ASSERT_EQ(batch[k], static_cast<std::size_t>(i)) << "t = " << t;
        EXPECT_TRUE(rule.nodes[at(i + 1)] <= t && t <= rule.nodes[at(i)]) << "t = " << t;
    }
}

// The binning's order 4096 among them.
INSTANTIATE_TEST_SUITE_P(Orders, ClenshawCurtisIntervals, testing::Values(2, 8, 64, 1024, 4096));

// -- accurately normalised series densities ------------------------------------

TEST(SeriesDistributionTest, ExponentialInTMatchesItsClosedForm) {
    // exp(b t) on [-1, 1]: F(t) = (e^(bt) - e^(-b)) / (e^b - e^(-b)).
    const double b = 3.0;
    // The first multiplier belongs to T_0 = 1 and only scales the density by e^0.7. Normalising
    // cancels it, so it is missing from the cdf, density and quantile formulas below and shows up
    // in logMass alone.
    const SeriesDistribution d({0.7, b}, 1024);
    const double norm = std::exp(b) - std::exp(-b);
    for (const double t : {-1.0, -0.999, -0.5, 0.0, 0.123456, 0.9, 0.999999, 1.0}) {
        EXPECT_NEAR(d.cdf(t), (std::exp(b * t) - std::exp(-b)) / norm, 1e-14) << t;
        EXPECT_NEAR(d.density(t), b * std::exp(b * t) / norm, 1e-13) << t;
    }
    for (const double p : {0.0, 1e-12, 0.01, 0.5, 0.75, 0.999, 1.0}) {
        EXPECT_NEAR(d.quantile(p), std::log(p * norm + std::exp(-b)) / b, 1e-13) << p;
    }
    EXPECT_NEAR(d.logMass, 0.7 + std::log(norm / b), 1e-14);
}

TEST(SeriesDistributionTest, SeriesAtManyPointsGivesSeriesAtsBits) {
    // Blocks of 64 points and a partial one; terms enough for the recurrence's
    // rounding to show if an operation moved, taken four at a time and then
    // two more.
    std::vector<double> lambda;
    for (int k = 0; k < 39; ++k) {
        lambda.push_back(std::sin(1.0 + k) / (1.0 + 0.1 * k));
    }
    std::vector<double> points;
    for (int i = 0; i <= 150; ++i) {
        points.push_back(std::cos(0.37 * i * i));
    }
    std::vector<double> many(points.size());
    SeriesDistribution::seriesAtMany(lambda, points.data(), points.size(), many.data());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(many[i], SeriesDistribution::seriesAt(lambda, points[i])) << points[i];
    }
}

TEST(SeriesDistributionTest, HugeMultipliersNeitherOverflowNorChangeTheShape) {
    // e^800 is beyond the range of a double, which ends near e^709, so the scale has to be kept as
    // a logarithm. The normalised density is 1/2 on [-1, 1], giving a cdf of 1.3 / 2 = 0.65 at
    // 0.3.
    const SeriesDistribution flat({800.0}, 1024);
    EXPECT_NEAR(flat.density(0.3), 0.5, 1e-12);
    EXPECT_NEAR(flat.cdf(0.3), 0.65, 1e-12);
    EXPECT_NEAR(flat.logMass, 800.0 + std::log(2.0), 1e-12);
}

TEST(SeriesDistributionTest, DistributionFunctionIsMonotoneWithExactEndsAndInvertible) {
    // Steep shapes: -40 T_2 puts the mass in two peaks near the ends, +40 T_2
    // in one near 0.
    for (const double c : {-40.0, 40.0}) {
        const SeriesDistribution d({0.0, 1.0, c, 0.5}, 1024);
        EXPECT_EQ(d.cdf(-1.0), 0.0);
        EXPECT_EQ(d.cdf(-2.0), 0.0);
        EXPECT_EQ(d.cdf(1.0), 1.0);
        EXPECT_TRUE(std::isnan(d.cdf(std::nan(""))));
        EXPECT_TRUE(std::isnan(d.quantile(1.5)));
        double previous = 0.0;
        std::vector<double> points;
        for (int i = 0; i <= 20000; ++i) {
            points.push_back(-1.0 + i / 10000.0);
        }
        std::vector<double> fast(points.size());
        // The batch call gets its points in ascending order and is held only to 1e-6 of the
        // pointwise cdf; the exact ends and the monotone order are tested on the pointwise one.
        d.cdfAscending(points.data(), static_cast<int>(points.size()), fast.data());
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double value = d.cdf(points[i]);
            ASSERT_GE(value, previous) << points[i];
            EXPECT_NEAR(fast[i], value, 1e-6);
            previous = value;
        }
        for (int i = 1; i < 1000; ++i) {
            const double p = i / 1000.0;
            EXPECT_NEAR(d.cdf(d.quantile(p)), p, 1e-13) << p;
        }
    }
}

// The distribution function at ascending points, one panel's run at a time,
// against the walk point by point: the same bits at every point, including
// the ends, points outside [-1, 1], a NaN, the last panel, and pieces of one
// sequence carried from call to call.
TEST(SeriesDistributionTest, AscendingCdfRunsGiveThePointByPointBits) {
    const SeriesDistribution d({0.3, 1.0, -4.0, 0.5, 0.25}, 1024);
    std::vector<double> points = {-3.0, -1.0, std::nan("")};
    for (int i = 0; i <= 30011; ++i) {
        points.push_back(-1.0 + std::pow(i / 15005.5, 1.3));
    }
    points.push_back(d.panelEnds[1]);
    points.insert(points.end(), {1.0 - 1e-17, 1.0, 2.0});
    std::sort(points.begin() + 3, points.end());
    std::vector<double> expected(points.size());
    const std::size_t last = d.panelEnds.size() - 1;
    std::size_t i = 0;
    for (std::size_t p = 0; p < points.size(); ++p) {
        const double t = points[p];
        if (!(t > -1.0)) {
            expected[p] = 0.0;
            continue;
        }
        if (t >= 1.0) {
            expected[p] = 1.0;
            continue;
        }
        while (i + 1 < last && d.panelEnds[i + 1] <= t) {
            ++i;
        }
        const double a = d.panelEnds[i];
        const double w = d.panelEnds[i + 1] - a;
        const double s = (t - a) / w;
        const double s2 = s * s;
        const double s3 = s2 * s;
        expected[p] = (2.0 * s3 - 3.0 * s2 + 1.0) * d.cumulative[i] +
                      (s3 - 2.0 * s2 + s) * w * d.endDensity[i] +
                      (3.0 * s2 - 2.0 * s3) * d.cumulative[i + 1] +
                      (s3 - s2) * w * d.endDensity[i + 1];
    }
    std::vector<double> whole(points.size() + 1, -7.0);
    d.cdfAscending(points.data(), static_cast<int>(points.size()), whole.data());
    EXPECT_EQ(whole.back(), -7.0) << "wrote past the end";
    whole.pop_back();
    EXPECT_EQ(std::memcmp(whole.data(), expected.data(), expected.size() * sizeof(double)), 0);
    std::vector<double> pieces(points.size());
    std::size_t panel = 0;
    for (std::size_t first = 0; first < points.size(); first += 997) {
        const int size = static_cast<int>(std::min<std::size_t>(997, points.size() - first));
        d.cdfAscending(points.data() + first, size, pieces.data() + first, panel);
    }
    EXPECT_EQ(std::memcmp(pieces.data(), expected.data(), expected.size() * sizeof(double)), 0);
}

// -- likelihood refit --------------------------------------------------------------

TEST(LikelihoodRefitTest, LinearBinningKeepsTheCountAndTheMean) {
    const std::vector<double> t = unitSample(999, 3);
    // Linear binning shares each value between its two neighbouring grid points in proportion to
    // closeness, which preserves both the total and the mean. Moment 0 is the average of T_0 = 1,
    // moment 1 the average of t itself.
    const LikelihoodRefit refit(t, 5);
    double count = 0.0;
    for (const double c : refit.counts) {
        count += c;
    }
    double mean = 0.0;
    for (const double v : t) {
        mean += v;
    }
    mean /= static_cast<double>(t.size());
    EXPECT_NEAR(count, 999.0, 1e-10);
    EXPECT_NEAR(refit.sampleMoments[0], 1.0, 1e-15);
    EXPECT_NEAR(refit.sampleMoments[1], mean, 1e-15);
    EXPECT_EQ(refit.rule.order, 1024);
    EXPECT_EQ(LikelihoodRefit(t, 65).rule.order, 2048);
}

TEST(LikelihoodRefitTest, TwoTermsGiveTheClosedFormMaximum) {
    // With one free term the maximum solves coth(b) - 1/b = mean of t.
    const std::vector<double> t = unitSample(2000, 8);
    LikelihoodRefit refit(t, 2);
    refit.solve({0.0, 0.0});
    ASSERT_TRUE(refit.converged);
    const double mean = refit.sampleMoments[1];
    double low = -50.0;
    double high = 50.0;
    for (int i = 0; i < 200; ++i) {
        const double b = 0.5 * (low + high);
        // The model mean increases with b, so bisection finds the one solution. The first midpoint
        // is exactly 0, where the formula would be infinity minus infinity; the mean there is 0 by
        // symmetry.
        const double m = b == 0.0 ? 0.0 : 1.0 / std::tanh(b) - 1.0 / b;
        (m < mean ? low : high) = b;
    }
    EXPECT_NEAR(refit.iterates.back()[1], 0.5 * (low + high), 1e-9);
}

class RefitMoments : public testing::TestWithParam<int> {};

TEST_P(RefitMoments, ConvergedMaximumSolvesTheMomentEquationsFromAnyStart) {
    const int terms = GetParam();
    const std::vector<double> t = unitSample(3000, 21);
    LikelihoodRefit fromZero(t, terms);
    fromZero.solve(std::vector<double>(at(terms), 0.0));
    ASSERT_TRUE(fromZero.converged);
    // This is a reference into fromZero.iterates, so fromZero must not be solved again while
    // lambda is in use.
    const std::vector<double>& lambda = fromZero.iterates.back();
    const std::vector<double> model = fromZero.modelMoments(lambda, terms);
    for (int k = 0; k < terms; ++k) {
        // At the maximum the model's average of each T_k equals the sample's. For k = 0 both
        // averages are 1.
        EXPECT_NEAR(model[at(k)], fromZero.sampleMoments[at(k)], 1e-8) << "k = " << k;
    }
    // Each accepted step raised the likelihood.
    for (std::size_t i = 1; i < fromZero.iterates.size(); ++i) {
        EXPECT_GT(fromZero.logLikelihood(fromZero.iterates[i]),
                  fromZero.logLikelihood(fromZero.iterates[i - 1]));
    }
    // The maximum is unique: another start finds it too, and a repeat gives the same bits.
    std::vector<double> elsewhere(at(terms), 0.0);
    elsewhere[1] = 1.0;
    LikelihoodRefit other(t, terms);
    other.solve(elsewhere);
    for (int k = 0; k < terms; ++k) {
        EXPECT_NEAR(other.iterates.back()[at(k)], lambda[at(k)], 1e-6);
    }
    LikelihoodRefit again(t, terms);
    again.solve(std::vector<double>(at(terms), 0.0));
    EXPECT_EQ(again.iterates.back(), lambda);
    EXPECT_EQ(again.steps, fromZero.steps);
}

INSTANTIATE_TEST_SUITE_P(Terms, RefitMoments, testing::Values(3, 6, 12));

// -- tail rule --------------------------------------------------------------------

TEST(TailWarpTest, MoreThanOnePerMilleBeyondTheFenceWarps) {
    // 0, 1, ..., 999 with the top values replaced by 1e6: Q1 = 249.5,
    // Q3 = 749.5, the fence reaches 749.5 + 3500.
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i) {
        values.push_back(i);
    }
    values[999] = 1e6;
    const TailWarp one = TailWarp::choose(values);
    // One value in 1000 is a share of exactly 0.001, which is not more than one per mille; the
    // second replaced value tips the rule. Neither replacement moves the quartiles.
    EXPECT_FALSE(one.active);
    EXPECT_DOUBLE_EQ(one.tailShare, 0.001);
    values[998] = 1e6;
    const TailWarp two = TailWarp::choose(values);
    EXPECT_TRUE(two.active);
    EXPECT_DOUBLE_EQ(two.tailShare, 0.002);
    EXPECT_EQ(two.centre, 499.5);
    // The interquartile range of a normal distribution is about 1.349 standard deviations, so the
    // scale estimates one: here 500 / 1.349, about 370.6.
    EXPECT_EQ(two.scale, 500.0 / 1.349);
    for (const double x : {-1e5, -3.0, 499.5, 1e6}) {
        EXPECT_NEAR(two.backward(two.forward(x)), x, 1e-9 * std::max(1.0, std::fabs(x)));
        const double h = 1e-4 * std::max(1.0, std::fabs(x));
        // A central difference of forward gives its slope without using logSlope. The step grows
        // with |x|, so it does not vanish in rounding at 1e6.
        const double slope = (two.forward(x + h) - two.forward(x - h)) / (2.0 * h);
        EXPECT_NEAR(std::exp(two.logSlope(x)), slope, 1e-7 * slope);
    }
}

TEST(TailWarpTest, ZeroInterquartileRangeTakesTheStandardDeviation) {
    std::vector<double> tied(99, 0.0);
    tied.push_back(1.0);
    const TailWarp warp = TailWarp::choose(tied);
    // Both quartiles are 0, so the fence shrinks to the point 0 and the single 1 lies beyond it: a
    // share of 0.01, above the limit of 0.001.
    EXPECT_TRUE(warp.active);
    EXPECT_EQ(warp.centre, 0.0);
    // Mean 0.01; squares 99 * 1e-4 + 0.99^2 = 0.99; over 99 gives 0.01.
    EXPECT_NEAR(warp.scale, 0.1, 1e-15);
}

// The warp centred on 3 with scale 2, moved by bounds that clip or not: the
// median 4 lies nearer to a lower bound at 1 than to the highest value 50,
// and nearer to the highest value than to an upper bound far below it.
struct BoundedCase {
    const char* name;
    bool lowerClips;
    double lower;
    bool upperClips;
    double upper;
    double centre;
    double scale;
};

class TailWarpBounds : public testing::TestWithParam<BoundedCase> {};

TEST_P(TailWarpBounds, MovesOntoTheBoundTheSamplePilesAgainst) {
    const BoundedCase& c = GetParam();
    TailWarp open;
    open.active = true;
    open.centre = 3.0;
    open.scale = 2.0;
    const TailWarp warp = open.bounded(c.lowerClips, c.lower, c.upperClips, c.upper, 4.0, 1.5, 50.0);
    EXPECT_TRUE(warp.active) << c.name;
    EXPECT_EQ(warp.centre, c.centre) << c.name;
    EXPECT_EQ(warp.scale, c.scale) << c.name;
    if (warp.centre == c.lower) {
        // The bound maps to 0 and back exactly; the slope there is 1 / scale.
        EXPECT_EQ(warp.forward(c.lower), 0.0) << c.name;
        EXPECT_EQ(warp.backward(0.0), c.lower) << c.name;
        EXPECT_DOUBLE_EQ(warp.logSlope(c.lower), -std::log(c.scale)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TailWarpBounds,
    testing::Values(BoundedCase{"lower clips", true, 1.0, false, 1e9, 1.0, 3.0},
                    BoundedCase{"both clip", true, 1.0, true, 51.0, 1.0, 3.0},
                    BoundedCase{"lower known, not clipping", false, 1.0, false, 1e9, 3.0, 2.0},
                    // A tail cut by the upper bound keeps the warp centred.
                    BoundedCase{"upper clips the tail", false, -1e9, true, 51.0, 3.0, 2.0},
                    // A median on the bound leaves no scale.
                    BoundedCase{"median on the bound", true, 4.0, false, 1e9, 3.0, 2.0}),
    [](const testing::TestParamInfo<BoundedCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

// A lognormal sample whose support would cross its lower bound 0: every likelihood method moves
// the warp onto the bound, the support starts exactly there and nothing is
// dropped; the direct fit's selection agrees with the sorted path.
class BoundedLognormal : public testing::TestWithParam<FitMethod> {};

TEST_P(BoundedLognormal, KeepsTheTailAndStartsAtTheBound) {
    // Seed 16: fitted without the bound, the support would start below 0.
    std::vector<double> values = normalSample(2000, 16);
    for (double& v : values) {
        v = std::exp(v);
    }
    ASSERT_LT(fitSample(values, InputParameters{}, GetParam()).leftBoundary, 0.0);
    InputParameters parameters;
    parameters.lowerBound = 0.0;
    const FittedDensity f = fitSample(values, parameters, GetParam());
    const FittedDensity refit = fitSample(values, parameters, FitMethod::refit);
    EXPECT_TRUE(f.warp.active);
    EXPECT_EQ(f.warp.centre, 0.0);
    EXPECT_EQ(f.warp.scale, refit.warp.scale);
    EXPECT_EQ(f.leftBoundary, 0.0);
    EXPECT_EQ(f.valuesDropped, 0);
    EXPECT_EQ(f.density(-1e-300), 0.0);
    EXPECT_GT(f.density(0.0), 0.0);
    EXPECT_TRUE(std::isfinite(f.density(0.0)));
    EXPECT_EQ(f.cdf(0.0), 0.0);
    EXPECT_GE(f.quantile(0.0), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Methods, BoundedLognormal,
                         testing::Values(FitMethod::direct, FitMethod::refit, FitMethod::fast));

TEST(TailWarpTest, AnInactiveWarpStaysInactiveWithBounds) {
    const TailWarp open;
    EXPECT_FALSE(open.bounded(true, 0.0, true, 1.0, 0.5, 0.1, 0.9).active);
}

TEST(TailWarpTest, LightTailsStayUnwarpedAndCauchyIsWarped) {
    // The fence lies 7 interquartile ranges beyond the quartiles. For a normal sample that is
    // about 10 standard deviations out, which 100000 values do not reach; for a Cauchy sample it
    // is about 15, and roughly 4 % of the values lie beyond.
    EXPECT_FALSE(TailWarp::choose(normalSample(100000, 4)).active);
    EXPECT_TRUE(TailWarp::choose(cauchySample(1000, 4)).active);
}

// -- the guarded refit ------------------------------------------------------------

struct Searched {
    InputData data{InputParameters{}};
    MinimizeScore search;

    // Prepares the data and runs the search, the two results a refit starts from. The values must
    // come in sorted, as they go straight into sortedSample, and prepare must run before minimize
    // reads the data. The expectation waits until stdout is released, so a failure message is not
    // swallowed. Captures cannot nest, so do not build one inside another capture.
    explicit Searched(std::vector<double> sorted) {
        data.sortedSample = std::move(sorted);
        testing::internal::CaptureStdout();
        const bool prepared = data.prepare();
        search.minimize(InputParameters{}, data);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(prepared);
    }
};

TEST(LikelihoodFitTest, RefitKeepsThePassedTestAndTheGuardFallsBackWhenNothingPasses) {
    Searched fit(normalSample(800, 5));
    ASSERT_EQ(fit.search.outcome, SearchOutcome::passed);
    LikelihoodFit refit;
    refit.refit(fit.data, fit.search);
    EXPECT_FALSE(refit.guardActed);
    EXPECT_GT(refit.newtonSteps, 0);
    EXPECT_GT(refit.score, refit.threshold);
    EXPECT_NE(refit.multipliers, fit.search.lagrangeMultipliers());

    // A bar no density reaches: every iterate fails, the search's fit stays.
    fit.search.lowerThreshold = -1e-12;
    LikelihoodFit guarded;
    guarded.refit(fit.data, fit.search);
    EXPECT_TRUE(guarded.guardActed);
    EXPECT_EQ(guarded.multipliers, fit.search.lagrangeMultipliers());

    // A search that gave up: the first likelihood maximum along the schedule
    // that passes its test, with no more terms than the search used.
    fit.search.outcome = SearchOutcome::stagnated;
    // The bar lowered above would still apply, so the one recorded by the first refit is put back.
    fit.search.lowerThreshold = refit.threshold;
    LikelihoodFit unpassed;
    unpassed.refit(fit.data, fit.search);
    EXPECT_FALSE(unpassed.guardActed);
    EXPECT_GT(unpassed.score, unpassed.threshold);
    EXPECT_LE(unpassed.multipliers.size(), refit.multipliers.size());
    // Nothing passes a bar no density reaches: the refit at the search's count
    // must then score at least as well as the search's own multipliers.
    fit.search.lowerThreshold = -1e-12;
    LikelihoodFit hopeless;
    hopeless.refit(fit.data, fit.search);
    EXPECT_EQ(hopeless.multipliers.size(), refit.multipliers.size());
    SampleScore judge(fit.data.scaledSample);
    EXPECT_GE(hopeless.score, judge.of(fit.search.lagrangeMultipliers()));
}

// The score of a sample longer than one piece, read piece by piece, is the
// score of its CDF values taken all at once, bit for bit.
TEST(SampleScoreTest, PiecesGiveTheWholeSampleScore) {
    const std::vector<double> t = unitSample(40000, 17);
    const std::vector<double> multipliers{0.0, 0.3, -1.2, 0.1};
    SampleScore judge(t);
    // The panel count must be the one that goes with four multipliers; another count could change
    // the last bits of the cdf values.
    const SeriesDistribution distribution(multipliers, SeriesDistribution::panelsFor(4));
    std::vector<double> cdf(t.size());
    distribution.cdfAscending(t.data(), static_cast<int>(t.size()), cdf.data());
    ScoreQZ qz;
    const double whole = qz.globalScore(cdf.data(), static_cast<int>(t.size()));
    const double pieces = judge.of(multipliers);
    EXPECT_EQ(std::memcmp(&whole, &pieces, sizeof whole), 0) << whole << " " << pieces;
}

// Unit weights give the unweighted score bit for bit; a point of weight 2
// is expected halfway between the places of two tied points.
TEST(SampleScoreTest, WeightedScoreReadsTheWeightedEmpiricalDistribution) {
    const std::vector<double> t = unitSample(20000, 18);
    const std::vector<double> multipliers{0.0, 0.3, -1.2, 0.1};
    const double plain = SampleScore(t).of(multipliers);
    const double unit = SampleScore(t, std::vector<double>(t.size(), 1.0)).of(multipliers);
    EXPECT_EQ(std::memcmp(&plain, &unit, sizeof plain), 0) << plain << " " << unit;

    // Three points, the middle one of weight 2: m = 4, expected at 1/5,
    // (1 + 1.5)/5 and (3 + 1)/5, each term counted by its weight.
    const std::vector<double> points{-0.5, 0.0, 0.5};
    const std::vector<double> weights{1.0, 2.0, 1.0};
    const SeriesDistribution uniform({0.0}, SeriesDistribution::panelsFor(1));
    const double score = SampleScore(points, weights).of(uniform);
    double sum = 0.0;
    const double cdf[] = {0.25, 0.5, 0.75};
    const double mu[] = {0.2, 0.5, 0.8};
    for (int k = 0; k < 3; ++k) {
        const double variance = (1.0 - mu[k]) * mu[k] / 6.0;
        sum += weights[static_cast<std::size_t>(k)] * (cdf[k] - mu[k]) * (cdf[k] - mu[k]) / variance;
    }
    EXPECT_NEAR(score, -sum / 4.0, 1e-12);
}

TEST(LikelihoodFitTest, RefitAddsTermsWhileEachPaysForItselfInLikelihood) {
    // Two separated normal modes: the search passes with a few terms, the
    // deep valley between them needs more.
    std::vector<double> values = normalSample(2000, 13);
    // Going through the sorted values in turn gives each mode 1000 of them, spread over the whole
    // normal shape. The modes have standard deviation 0.5 and centres 3 apart, six standard
    // deviations.
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = 0.5 * values[i] + (i % 2 == 0 ? -1.5 : 1.5);
    }
    // The shifts break the order, and Searched expects sorted values.
    std::sort(values.begin(), values.end());
    Searched fit(values);
    LikelihoodFit refit;
    refit.refit(fit.data, fit.search);
    const int searched = fit.search.lagrange;
    const int terms = static_cast<int>(refit.multipliers.size());
    ASSERT_GT(terms, searched);
    EXPECT_GT(refit.score, refit.threshold);
    // The added terms raised the likelihood by more than a nat each, and the
    // result is still the likelihood maximum for its own count.
    LikelihoodRefit atSearch(fit.data.scaledSample, searched);
    atSearch.solve(fit.search.lagrangeMultipliers());
    LikelihoodRefit atResult(fit.data.scaledSample, terms);
    EXPECT_GT(atResult.logLikelihood(refit.multipliers) -
                  atSearch.logLikelihood(atSearch.iterates.back()),
              LikelihoodFit::extensionPenalty * (terms - searched));
    const std::vector<double> model = atResult.modelMoments(refit.multipliers, terms);
    for (int k = 0; k < terms; ++k) {
        EXPECT_NEAR(model[at(k)], atResult.sampleMoments[at(k)], 1e-8) << "k = " << k;
    }
}

TEST(LikelihoodFitTest, FastPathStopsAtTheFirstTermCountThatPasses) {
    Searched fit(normalSample(2000, 6));
    LikelihoodFit fast;
    fast.fast(fit.data, InputParameters{});
    EXPECT_GT(fast.score, fast.threshold);
    EXPECT_GT(fast.threshold, fit.search.lowerThreshold);  // 90 % is stricter than 70 %
    // Every term count of the schedule up to the chosen one was tried.
    const int terms = static_cast<int>(fast.multipliers.size());
    ASSERT_GT(terms, 1);
    int scheduled = 0;
    // Term counts go 1, 2, 3, 4 and then up in twos, so a fit with 6 terms means five tries: 1, 2,
    // 3, 4, 6.
    for (int k = 1; k <= terms; k += k < 4 ? 1 : 2) {
        ++scheduled;
    }
    EXPECT_EQ(fast.termCountsTried, scheduled);
}

// -- fits in data units ----------------------------------------------------------

// Simpson's rule with many panels, as an independent integral of the density.
double simpson(const FittedDensity& f, double a, double b, int panels) {
    // panels must be even, since the weights alternate 4 and 2 between the two end points.
    const double h = (b - a) / panels;
    double sum = f.density(a) + f.density(b);
    for (int i = 1; i < panels; ++i) {
        sum += (i % 2 == 1 ? 4.0 : 2.0) * f.density(a + i * h);
    }
    return sum * h / 3.0;
}

class FitMethods : public testing::TestWithParam<FitMethod> {};

TEST_P(FitMethods, CdfIsTheIntegralOfTheDensityAndQuantileInvertsIt) {
    testing::internal::CaptureStdout();
    const FittedDensity f = fitSample(normalSample(1500, 9), InputParameters{}, GetParam());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.method, GetParam());
    EXPECT_EQ(f.cdf(f.leftBoundary), 0.0);
    EXPECT_EQ(f.cdf(f.rightBoundary), 1.0);
    EXPECT_EQ(f.reportedMass(), 1.0);
    for (const double x : {-2.0, -0.3, 0.0, 1.7}) {
        EXPECT_NEAR(f.cdf(x), simpson(f, f.leftBoundary, x, 20000), 1e-10) << x;
        EXPECT_NEAR(std::exp(f.logDensity(x)), f.density(x), 1e-14);
    }
    for (const double p : {1e-6, 0.1, 0.5, 0.97}) {
        EXPECT_NEAR(f.cdf(f.quantile(p)), p, 1e-13) << p;
    }
    // Restored from its fields, as a saved fit is, it gives the same bits.
    FittedDensity restored = f;
    // Dropping the distribution forces buildDistribution to derive it again from the copied
    // fields; otherwise the comparison would only test the copy.
    restored.distribution = SeriesDistribution();
    restored.buildDistribution();
    for (const double x : {-2.0, 0.1, 1.7}) {
        EXPECT_EQ(restored.density(x), f.density(x));
        EXPECT_EQ(restored.cdf(x), f.cdf(x));
    }
    EXPECT_EQ(restored.quantile(0.3), f.quantile(0.3));
}

INSTANTIATE_TEST_SUITE_P(Likelihood, FitMethods,
                         testing::Values(FitMethod::refit, FitMethod::fast));

TEST(FitSampleTest, SearchIsTheEstimationsFitAndTheDefault) {
    const std::vector<double> values = normalSample(700, 10);
    // The reference runs the search step by step, and fitSample must match it exactly. It is built
    // before the capture starts because its constructor captures stdout itself.
    Searched reference(values);
    const FittedDensity expected(reference.data, reference.search);
    testing::internal::CaptureStdout();
    const FittedDensity byDefault = fitSample(values, InputParameters{});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(byDefault.method, FitMethod::search);
    EXPECT_EQ(byDefault.multipliers, expected.multipliers);
    EXPECT_EQ(byDefault.plotDensity, expected.plotDensity);
    EXPECT_EQ(byDefault.density(0.25), expected.density(0.25));
    EXPECT_EQ(byDefault.cdf(0.25), expected.cdf(0.25));
    EXPECT_FALSE(byDefault.warp.active);
}

TEST(FitSampleTest, WarpedCauchyFitCoversTheSampleAndIntegratesToOne) {
    const std::vector<double> values = cauchySample(1000, 11);
    testing::internal::CaptureStdout();
    const FittedDensity f = fitSample(values, InputParameters{}, FitMethod::refit);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(f.warp.active);
    EXPECT_EQ(f.valuesDropped, 0);
    EXPECT_LE(f.leftBoundary, values.front());
    EXPECT_GE(f.rightBoundary, values.back());
    // Pieces on a sinh-spaced grid follow the density into its tails.
    double mass = 0.0;
    // The pieces are equally wide in the warped coordinate, so in data units they are narrow near
    // the centre and wide in the tails. Equal steps in x would miss the peak.
    const double lowZ = f.warp.forward(f.leftBoundary);
    const double highZ = f.warp.forward(f.rightBoundary);
    for (int i = 0; i < 400; ++i) {
        const double a = f.warp.backward(lowZ + (highZ - lowZ) * i / 400.0);
        // Going forward and back through the warp can miss a boundary by rounding, so the last
        // piece ends on the exact right boundary and the max below holds the first at the left
        // one.
        const double b = i == 399 ? f.rightBoundary
                                  : f.warp.backward(lowZ + (highZ - lowZ) * (i + 1) / 400.0);
        mass += simpson(f, std::max(a, f.leftBoundary), b, 200);
    }
    EXPECT_NEAR(mass, 1.0, 1e-8);
    // The true median is 0. The share of 1000 values below it varies with a standard deviation of
    // about 0.016, so 0.05 allows about three of those.
    EXPECT_NEAR(f.cdf(0.0), 0.5, 0.05);
}

}  // namespace
}  // namespace ostrel
