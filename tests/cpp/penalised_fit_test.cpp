#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/likelihood/ClenshawCurtis.hpp"
#include "engine/likelihood/PenalisedFit.hpp"
#include "engine/likelihood/SeriesDistribution.hpp"
#include "engine/likelihood/SmallSampleMixture.hpp"

namespace ostrel {
namespace {

// Indices here are ints; a negative one would wrap to a huge value, so i must be at least 0.
std::size_t at(int i) {
    return static_cast<std::size_t>(i);
}

// Values from the density proportional to exp(sum_j lambda_j T_j(t)) on
// [lo, hi], by inverting its distribution function tabulated on a fine grid.
// Only the engine's integers are used: they are fixed by the standard, the
// library's distributions are not.
std::vector<double> seriesSample(const std::vector<double>& lambda, int count, std::uint64_t seed,
                                 double lo = -1.0, double hi = 1.0) {
    const int cells = 1 << 16;
    std::vector<double> grid(at(cells + 1));
    std::vector<double> cdf(at(cells + 1), 0.0);
    double previous = 0.0;
    for (int i = 0; i <= cells; ++i) {
        const double t = lo + (hi - lo) * i / cells;
        double eta = 0.0;
        double tPrev = 1.0, tCur = t;
        // lambda[0] is skipped: it only scales the density, and the division by the total below
        // removes any scale.
        for (std::size_t j = 1; j < lambda.size(); ++j) {
            eta += lambda[j] * tCur;
            // Chebyshev recurrence: at t = 0.5 the values run 1, 0.5, then 2 * 0.5 * 0.5 - 1 =
            // -0.5.
            const double tNext = 2.0 * t * tCur - tPrev;
            tPrev = tCur;
            tCur = tNext;
        }
        const double density = std::exp(eta);
        grid[at(i)] = t;
        if (i > 0) {
            // Trapezoid rule without the cell width, which is the same for every cell and cancels
            // in the normalisation.
            cdf[at(i)] = cdf[at(i - 1)] + 0.5 * (previous + density);
        }
        previous = density;
    }
    for (double& c : cdf) {
        // back() is read anew each time but changes only in the last step, where it is divided by
        // itself and becomes 1.
        c /= cdf.back();
    }
    std::mt19937_64 engine(seed);
    std::vector<double> values(at(count));
    for (double& v : values) {
        // The shift keeps 53 of the 64 bits, which a double holds exactly. The half moves the
        // smallest draw off zero: an engine value of 0 gives 2^-54.
        const double u = (static_cast<double>(engine() >> 11) + 0.5) * 0x1.0p-53;
        // This finds the first entry above u. Since cdf[0] is 0, i is at least 1, and cdf[i - 1]
        // <= u < cdf[i] keeps the divisor below positive.
        const auto upper = std::upper_bound(cdf.begin(), cdf.end(), u);
        const std::size_t i = static_cast<std::size_t>(upper - cdf.begin());
        const double share = (u - cdf[i - 1]) / (cdf[i] - cdf[i - 1]);
        // Linear interpolation inside the cell: with entries 0.2 and 0.4, u = 0.25 lies a quarter
        // of the way along. The cap matters because lo + (hi - lo) may round just past hi.
        v = std::min(hi, grid[i - 1] + share * (grid[i] - grid[i - 1]));
    }
    return values;
}

// Four terms counting the constant, whose entry is a placeholder that the sampler ignores.
const std::vector<double> truth = {0.0, 0.9, -1.2, 0.5};

TEST(PenalisedFitTest, OrderGrowsWithTheTermsFromAFloorOf128) {
    // The cases agree with the smallest power of two that is at least 16 times the terms and at
    // least 128: 9 terms need 144 and get 256, 65 need 1040 and get 2048.
    const int cases[][2] = {{1, 128}, {8, 128}, {9, 256}, {64, 1024}, {65, 2048}};
    for (const auto& c : cases) {
        EXPECT_EQ(PenalisedFit::orderFor(c[0]), c[1]) << "terms " << c[0];
    }
}

TEST(PenalisedFitTest, SizeOrderGrowsAsTheFourthRootOfTheSampleSize) {
    // The smallest power of two N >= 128 with (N / 16)^4 >= n.
    const double cases[][2] = {{1.0, 128},        {4096.0, 128},  {4097.0, 256},
                               {65536.0, 256},    {65537.0, 512}, {1e6, 512},
                               {1048577.0, 1024}, {1e7, 1024},    {1e9, 4096}};
    for (const auto& c : cases) {
        EXPECT_EQ(PenalisedFit::orderForSize(c[0]), static_cast<int>(c[1])) << "n " << c[0];
    }
}

TEST(PenalisedFitTest, FewTermsOfALargeSampleAreSolvedOnItsSizeOrder) {
    const double n = 1e6;
    std::vector<double> counts(4097, 0.0);
    counts[2048] = n;
    const PenalisedFit fit(n, counts, 64);
    EXPECT_EQ(fit.levelFor(3).rule->order, 512);
    EXPECT_EQ(fit.levelFor(40).rule->order, 1024);
    const PenalisedFit small(1000.0, std::vector<double>(4097, 1000.0 / 4097.0), 64);
    EXPECT_EQ(small.levelFor(3).rule->order, 128);
}

TEST(PenalisedFitTest, LinearBinningKeepsTheCountAndTheMeanAndNodesKeepTheirMass) {
    for (const int order : {128, 1024}) {
        const std::vector<double> values = seriesSample(truth, 5001, 7);
        const std::vector<double> c = PenalisedFit::bin(values, order);
        const ClenshawCurtis& rule = *ClenshawCurtis::shared(order);
        ASSERT_EQ(c.size(), at(order + 1));
        // Sharing a value between its two neighbouring nodes by nearness keeps both sums: a value
        // halfway between them gives 0.5 to each, which adds up to 1 and averages to the value.
        double count = 0.0;
        double binnedSum = 0.0;
        for (int i = 0; i <= order; ++i) {
            count += c[at(i)];
            binnedSum += c[at(i)] * rule.nodes[at(i)];
        }
        double sum = 0.0;
        for (const double v : values) {
            sum += v;
        }
        EXPECT_NEAR(count, 5001.0, 1e-10);
        EXPECT_NEAR(binnedSum, sum, 1e-11);
        // A value on a node, the ends included, stays there whole.
        for (const int i : {0, 1, order / 3, order / 2, order - 1, order}) {
            const std::vector<double> one = PenalisedFit::bin({rule.nodes[at(i)]}, order);
            for (int j = 0; j <= order; ++j) {
                EXPECT_EQ(one[at(j)], j == i ? 1.0 : 0.0) << "node " << i << ", order " << order;
            }
        }
    }
    EXPECT_THROW(PenalisedFit::bin({1.0000001}, 128), std::invalid_argument);
    // NaN compares false with everything, so a plain "greater than 1" test would not reject it.
    EXPECT_THROW(PenalisedFit::bin({std::nan("")}, 128), std::invalid_argument);
}

TEST(PenalisedFitTest, RoughnessIsTheIntegralOfThirdDerivativeProducts) {
    // T_3''' = 24, T_4''' = 192 t, T_5''' = 960 t^2 - 120; T_1 and T_2 are free.
    const PenalisedFit fit(1.0, std::vector<double>(129, 0.0), 32);
    // The constant term has no row or column, so P_ab sits at (a - 1) * 31 + (b - 1); P_35 is
    // entry 66.
    const int stride = fit.maxTerms - 1;
    const std::vector<double>& roughness = fit.roughnessUpTo(fit.maxTerms);
    // Integrals over [-1, 1]: P_33 = 24 * 24 * 2 = 1152, and P_35 = 24 * (640 - 240) = 9600. P_34
    // vanishes because its integrand is odd.
    const double cases[][3] = {{1, 1, 0.0},     {2, 5, 0.0},      {3, 3, 1152.0},
                               {3, 4, 0.0},     {3, 5, 9600.0},   {4, 4, 24576.0},
                               {5, 5, 243840.0}};
    for (const auto& c : cases) {
        const int a = static_cast<int>(c[0]);
        const int b = static_cast<int>(c[1]);
        // The tolerance is relative for large entries and stays at 1e-9 for those that should be
        // zero.
        EXPECT_NEAR(roughness[at((a - 1) * stride + (b - 1))], c[2], 1e-9 * (1.0 + c[2]))
            << "P_" << a << b;
        EXPECT_EQ(roughness[at((a - 1) * stride + (b - 1))],
                  roughness[at((b - 1) * stride + (a - 1))]);
    }
    EXPECT_EQ(fit.maxTerms, 32);  // 128 / 4
}

// The penalty rows as summed one entry at a time: T_j's derivative at each node
// by the differentiated recurrence run node by node, and each entry's sum over
// the nodes in ascending order on the smallest power-of-two rule that
// integrates the row's products exactly.
std::vector<double> roughnessOneEntryAtATime(int derivative, int rows, int stride) {
    std::vector<double> out(at(stride * stride), 0.0);
    for (int a = 0; a < rows; ++a) {
        int order = 8;
        while (order < 2 * (a + 1)) {
            order *= 2;
        }
        const auto rule = ClenshawCurtis::shared(order);
        std::vector<std::vector<double>> d(at(order + 1));  // node i: T_1 .. T_(a+1)
        for (int i = 0; i <= order; ++i) {
            const double t = rule->nodes[at(i)];
            double v0 = 1.0, v1 = t, d0 = 0.0, d1 = 1.0, s0 = 0.0, s1 = 0.0, u0 = 0.0, u1 = 0.0;
            for (int j = 1; j <= a + 1; ++j) {
                d[at(i)].push_back(derivative == 3 ? u1 : s1);
                const double v2 = 2.0 * t * v1 - v0;
                const double d2 = 2.0 * t * d1 + 2.0 * v1 - d0;
                const double s2 = 2.0 * t * s1 + 4.0 * d1 - s0;
                const double u2 = 2.0 * t * u1 + 6.0 * s1 - u0;
                v0 = v1, v1 = v2, d0 = d1, d1 = d2, s0 = s1, s1 = s2, u0 = u1, u1 = u2;
            }
        }
        for (int b = 0; b <= a; ++b) {
            double sum = 0.0;
            for (int i = 0; i <= order; ++i) {
                sum += rule->weights[at(i)] * d[at(i)][at(a)] * d[at(i)][at(b)];
            }
            out[at(a * stride + b)] = sum;
            out[at(b * stride + a)] = sum;
        }
    }
    return out;
}

TEST(PenalisedFitTest, RoughnessAskedForInStepsHasTheBitsOfEntriesSummedOneByOne) {
    // Rows asked for a few at a time, as the fits ask, across the rules of
    // 8 to 512 nodes, for either penalised derivative.
    for (const int derivative : {2, 3}) {
        const PenalisedFit fit(1.0, std::vector<double>(1025, 0.0), 256, derivative);
        const int stride = fit.maxTerms - 1;
        for (const int terms : {2, 5, 6, 17, 40, 41, 70, 129, 140, 200}) {
            fit.roughnessUpTo(terms);
        }
        const std::vector<double>& roughness = fit.roughnessUpTo(fit.maxTerms);
        const std::vector<double> expected = roughnessOneEntryAtATime(derivative, stride, stride);
        ASSERT_EQ(roughness.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            ASSERT_EQ(roughness[k], expected[k])
                << "derivative " << derivative << ", entry " << k / at(stride) << ", "
                << k % at(stride);
        }
    }
}

TEST(PenalisedFitTest, RoughnessEntriesDependOnTheirIndicesAlone) {
    // Fits of different ceilings, the smaller made after the larger, share
    // every entry they both have.
    const PenalisedFit wide(1.0, std::vector<double>(1025, 0.0), 90);
    const PenalisedFit narrow(1.0, std::vector<double>(129, 0.0), 20);
    const std::vector<double>& large = wide.roughnessUpTo(wide.maxTerms);
    const std::vector<double>& small = narrow.roughnessUpTo(narrow.maxTerms);
    for (int a = 1; a < narrow.maxTerms; ++a) {
        for (int b = 1; b < narrow.maxTerms; ++b) {
            EXPECT_EQ(small[at((a - 1) * (narrow.maxTerms - 1) + (b - 1))],
                      large[at((a - 1) * (wide.maxTerms - 1) + (b - 1))])
                << "P_" << a << b;
        }
    }
}

// tr[A^-1 B] for the rows of [A | B] (free rows of 2 free entries), by
// Gauss-Jordan elimination with partial pivoting in long double: the
// reference the fit's effective parameters are checked against.
long double eliminatedTrace(std::vector<std::vector<long double>> rows) {
    const int free = static_cast<int>(rows.size());
    for (int c = 0; c < free; ++c) {
        int pivot = c;
        for (int r = c + 1; r < free; ++r) {
            if (std::fabs(rows[at(r)][at(c)]) > std::fabs(rows[at(pivot)][at(c)])) {
                pivot = r;
            }
        }
        std::swap(rows[at(c)], rows[at(pivot)]);
        const long double scale = rows[at(c)][at(c)];
        for (long double& v : rows[at(c)]) {
            v /= scale;
        }
        for (int r = 0; r < free; ++r) {
            const long double factor = rows[at(r)][at(c)];
            if (r == c || factor == 0.0L) {
                continue;
            }
            for (int j = 0; j < 2 * free; ++j) {
                rows[at(r)][at(j)] -= factor * rows[at(c)][at(j)];
            }
        }
    }
    long double trace = 0.0L;
    for (int a = 0; a < free; ++a) {
        trace += rows[at(a)][at(free + a)];
    }
    return trace;
}

// tr[(H + alpha P)^-1 H] by Gauss-Jordan elimination in long double, from the
// fit's own moments and penalty, against the fit's effective parameters.
class EffectiveParameters : public testing::TestWithParam<int> {};

TEST_P(EffectiveParameters, AreTheTraceOfThePenalisedInverseTimesTheHessian) {
    const int terms = GetParam();
    const int free = terms - 1;
    const int n = 20000;
    const double alpha = 1e-4;  // large enough to hold back the higher terms
    const PenalisedFit fit(n, PenalisedFit::bin(seriesSample(truth, n, 17, -0.6, 0.7),
                                                PenalisedFit::orderFor(64)));
    const PenalisedFit::TermFit result =
        fit.solve(terms, {}, 1e-9, PenalisedFit::maxNewtonSteps, alpha);
    ASSERT_TRUE(result.converged);
    const std::vector<double> mu = fit.modelMoments(result.multipliers, 2 * terms - 1);
    const std::vector<double>& p = fit.roughnessUpTo(terms);
    const int stride = fit.maxTerms - 1;
    // [H + alpha P | H], whose reduction leaves (H + alpha P)^-1 H.
    std::vector<std::vector<long double>> rows(at(free), std::vector<long double>(at(2 * free)));
    for (int a = 1; a < terms; ++a) {
        for (int b = 1; b < terms; ++b) {
            const long double h =
                static_cast<long double>(n) *
                (0.5L * (mu[at(a + b)] + mu[at(std::abs(a - b))]) -
                 static_cast<long double>(mu[at(a)]) * mu[at(b)]);
            rows[at(a - 1)][at(b - 1)] = h + alpha * p[at((a - 1) * stride + (b - 1))];
            rows[at(a - 1)][at(free + b - 1)] = h;
        }
    }
    const long double trace = eliminatedTrace(rows);
    // After a last step within the tolerance the trace is read from the
    // factor of the point before it, which lies a promised 1e-9 nat away:
    // on these rules that moves the trace by up to about 1e-8 per term.
    EXPECT_NEAR(result.effectiveParameters, static_cast<double>(trace), 1e-7 * free);
    // The penalty holds back some of the terms, so the trace is a real test.
    EXPECT_LT(result.effectiveParameters, free - 0.5);
}

// Below one block of eight columns, and several blocks with a remainder.
INSTANTIATE_TEST_SUITE_P(Counts, EffectiveParameters, testing::Values(7, 21));

// At the penalised maximum the moment equations hold with the penalty's pull:
// sum_i c_i T_a(t_i) / n - mu_a = alpha (P lambda)_a / n for every a.
struct MomentCase {
    int terms;
    double lo, hi;  // the sample's support inside [-1, 1]
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MomentCase; failures then show readable text.
void PrintTo(const MomentCase& c, std::ostream* os) {
    *os << "k = " << c.terms << " on [" << c.lo << ", " << c.hi << "]";
}

class PenalisedMoments : public testing::TestWithParam<MomentCase> {};

TEST_P(PenalisedMoments, MaximumSolvesThePenalisedMomentEquations) {
    const MomentCase c = GetParam();
    const int order = PenalisedFit::orderFor(64);
    const int n = 20000;
    const PenalisedFit fit(n, PenalisedFit::bin(seriesSample(truth, n, 11, c.lo, c.hi), order));
    const PenalisedFit::TermFit result = fit.solve(c.terms, {}, 1e-9);
    ASSERT_TRUE(result.converged);
    const std::vector<double>& lambda = result.multipliers;
    const std::vector<double> mu = fit.modelMoments(lambda, c.terms);
    const std::vector<double> pull = fit.penaltyGradient(lambda, c.terms);
    double largestPull = 0.0;
    // Starts at 1 because the constant term is fixed by normalisation, which the mass check below
    // covers. The penalty gradient has no entry for it, hence pull[a - 1].
    for (int a = 1; a < c.terms; ++a) {
        // sampleSums holds totals over the sample, so they are divided by n to compare with the
        // model's means.
        const double residual = fit.levelFor(c.terms).sampleSums[at(a)] / n - mu[at(a)];
        const double expected = PenalisedFit::penaltyWeight * pull[at(a - 1)] / n;
        EXPECT_NEAR(residual, expected, 1e-9) << "a = " << a;
        largestPull = std::max(largestPull, std::fabs(expected));
    }
    // lambda_0 normalises the density under the rule it was solved on.
    const ClenshawCurtis& rule = *fit.levelFor(c.terms).rule;
    double mass = 0.0;
    for (int i = 0; i <= rule.order; ++i) {
        double eta = 0.0;
        for (int j = 0; j < c.terms; ++j) {
            eta += lambda[at(j)] * rule.chebyshev(j, i);
        }
        mass += rule.weights[at(i)] * std::exp(eta);
    }
    EXPECT_NEAR(mass, 1.0, 1e-12);
    // With empty ends the penalty is what holds the multipliers: it must show.
    if (c.hi - c.lo < 2.0 && c.terms > 4) {
        EXPECT_GT(largestPull, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PenalisedMoments,
                         testing::Values(MomentCase{2, -1.0, 1.0}, MomentCase{8, -1.0, 1.0},
                                         MomentCase{24, -1.0, 1.0}, MomentCase{16, -0.6, 0.7}));

TEST(PenalisedFitTest, CriterionFindsTheTermsOfTheDensityThatDrewTheSample) {
    const int order = PenalisedFit::orderFor(64);
    const int n = 100000;
    PenalisedFit fit(n, PenalisedFit::bin(seriesSample(truth, n, 2024), order));
    fit.fit();
    // The walk: the schedule 1, 2, 3, 4, 6, ... up to 1.5 * 4 + 6 = 12, each
    // count converged, and its best is the count that drew the sample.
    const std::vector<int> expected = {1, 2, 3, 4, 6, 8, 10, 12};
    ASSERT_EQ(fit.walk.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fit.walk[i].terms, expected[i]);
        EXPECT_TRUE(fit.walk[i].converged) << "k = " << expected[i];
        EXPECT_LE(fit.walk[i].criterion, fit.walk[3].criterion) << "k = " << expected[i];
        EXPECT_LE(fit.walk[i].effectiveParameters, expected[i] - 1 + 1e-9);
    }
    EXPECT_NEAR(fit.walk[3].effectiveParameters, 3.0, 1e-3);
    for (int a = 1; a < 4; ++a) {
        EXPECT_NEAR(fit.walk[3].multipliers[at(a)], truth[at(a)], 0.05) << "lambda_" << a;
    }
    // The ladder: twice the terms, alpha from 1e-9 up in half-decades, until
    // a rung's log-likelihood lies below the best score so far by more than
    // the solves' tolerance; every rung before it lies above that. Then the
    // look ahead at all 64 terms.
    ASSERT_GE(fit.ladder.size(), 2u + PenalisedFit::wideSteps);
    const std::size_t rungs = fit.ladder.size() - PenalisedFit::wideSteps;
    ASSERT_LE(rungs, static_cast<std::size_t>(PenalisedFit::ladderSteps));
    double bestSoFar = fit.walk[3].criterion;
    for (std::size_t j = 0; j < rungs; ++j) {
        const PenalisedFit::TermFit& rung = fit.ladder[j];
        EXPECT_EQ(rung.terms, 8);
        EXPECT_NEAR(rung.alpha, std::pow(10.0, -9.0 + 0.5 * static_cast<double>(j)),
                    1e-12 * rung.alpha);
        EXPECT_TRUE(rung.converged) << "alpha = " << rung.alpha;
        EXPECT_LE(rung.criterion, fit.best.criterion);
        if (j > 0) {
            // A stronger penalty: fewer effective parameters, no higher l.
            EXPECT_LT(rung.effectiveParameters, fit.ladder[j - 1].effectiveParameters);
            EXPECT_LE(rung.logLikelihood, fit.ladder[j - 1].logLikelihood + 1e-6);
        }
        bestSoFar = std::max(bestSoFar, rung.criterion);
        const bool last = j + 1 == rungs;
        EXPECT_EQ(rung.logLikelihood + PenalisedFit::gainTolerance < bestSoFar,
                  last && rungs < static_cast<std::size_t>(PenalisedFit::ladderSteps))
            << "alpha = " << rung.alpha;
    }
    // The sample needs 4 terms: the ladder stops long before the strongest
    // penalty, and its weakest rung leaves all 7 free terms effective.
    EXPECT_LT(rungs, static_cast<std::size_t>(PenalisedFit::ladderSteps));
    EXPECT_NEAR(fit.ladder.front().effectiveParameters, 7.0, 1e-3);
    // The look ahead, alpha from 1e-6 down to 1e-8 in decades: nothing there
    // to find, no rung of it scores the margin above the best.
    for (std::size_t j = rungs; j < fit.ladder.size(); ++j) {
        EXPECT_EQ(fit.ladder[j].terms, 64);
        EXPECT_NEAR(fit.ladder[j].alpha,
                    std::pow(10.0, PenalisedFit::wideStrongest - static_cast<double>(j - rungs)),
                    1e-12 * fit.ladder[j].alpha);
        EXPECT_LE(fit.ladder[j].criterion, fit.best.criterion + PenalisedFit::wideMargin);
    }
    EXPECT_LE(fit.best.terms, 8);
    // Each rung of it has the bits of a fresh solve from its start: the best,
    // then the rung before.
    PenalisedFit fresh(n, fit.counts);
    std::vector<double> start = fit.best.multipliers;
    for (std::size_t j = rungs; j < fit.ladder.size(); ++j) {
        const PenalisedFit::TermFit alone =
            fresh.solve(64, start, PenalisedFit::gainTolerance, PenalisedFit::maxNewtonSteps,
                        fit.ladder[j].alpha);
        EXPECT_EQ(alone.multipliers, fit.ladder[j].multipliers) << "alpha = " << alone.alpha;
        EXPECT_EQ(alone.criterion, fit.ladder[j].criterion) << "alpha = " << alone.alpha;
        start = fit.ladder[j].multipliers;
    }
    EXPECT_GE(fit.best.criterion, fit.walk[3].criterion);
    // Whichever wins, it is the density that drew the sample: the terms
    // beyond the third stay near 0.
    for (int a = 1; a < fit.best.terms; ++a) {
        const double want = a < 4 ? truth[at(a)] : 0.0;
        EXPECT_NEAR(fit.best.multipliers[at(a)], want, 0.05) << "lambda_" << a;
    }
}

// L1 distance on [-1, 1] between the series density of these multipliers
// (normalised on the grid) and the given density, by the trapezoid rule.
template <typename Density>
double seriesDistance(const std::vector<double>& lambda, Density truth, int cells = 8000) {
    std::vector<double> values(at(cells + 1));
    double mass = 0.0;
    for (int i = 0; i <= cells; ++i) {
        const double t = -1.0 + 2.0 * i / cells;
        double eta = 0.0;
        double tPrev = 1.0, tCur = t;
        for (std::size_t j = 1; j < lambda.size(); ++j) {
            eta += lambda[j] * tCur;
            const double tNext = 2.0 * t * tCur - tPrev;
            tPrev = tCur;
            tCur = tNext;
        }
        values[at(i)] = std::exp(eta);
        mass += (i == 0 || i == cells ? 0.5 : 1.0) * values[at(i)] * 2.0 / cells;
    }
    double distance = 0.0;
    for (int i = 0; i <= cells; ++i) {
        const double t = -1.0 + 2.0 * i / cells;
        distance += (i == 0 || i == cells ? 0.5 : 1.0) * std::abs(values[at(i)] / mass - truth(t)) *
                    2.0 / cells;
    }
    return distance;
}

TEST(PenalisedFitTest, PenaltyLadderWinsOnASmoothDensityThatNoShortSeriesIs) {
    // Two normal bumps: the walk needs many terms for their peaks and pays
    // a parameter for each; a longer series under a penalty has the peaks
    // for fewer effective parameters, and the same criterion prefers it.
    const double centre = 0.35, spread = 0.18;
    const double pi = std::acos(-1.0);
    const auto bumps = [&](double t) {
        const double a = (t - centre) / spread, b = (t + centre) / spread;
        return (std::exp(-0.5 * a * a) + std::exp(-0.5 * b * b)) / (2.0 * spread * std::sqrt(2.0 * pi));
    };
    std::mt19937_64 engine(77);
    const auto uniform = [&] { return (static_cast<double>(engine() >> 11) + 0.5) * 0x1.0p-53; };
    const int n = 3000;
    std::vector<double> values;
    while (static_cast<int>(values.size()) < n) {
        // Box-Muller from the engine's integers; a side by the next bit.
        const double z = std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * pi * uniform());
        const double v = ((engine() & 1) ? centre : -centre) + spread * z;
        if (v >= -1.0 && v <= 1.0) {
            values.push_back(v);
        }
    }
    PenalisedFit fit(n, PenalisedFit::bin(values, PenalisedFit::orderFor(64)));
    fit.fit();
    std::size_t walkBest = 0;
    for (std::size_t i = 0; i < fit.walk.size(); ++i) {
        if (fit.walk[i].criterion > fit.walk[walkBest].criterion) {
            walkBest = i;
        }
    }
    const PenalisedFit::TermFit& cut = fit.walk[walkBest];
    EXPECT_GT(fit.best.criterion, cut.criterion);
    EXPECT_GT(fit.best.alpha, PenalisedFit::penaltyWeight);
    EXPECT_EQ(fit.best.terms, 2 * cut.terms);
    const double cutDistance = seriesDistance(cut.multipliers, bumps);
    const double bestDistance = seriesDistance(fit.best.multipliers, bumps);
    // Fewer effective parameters (about 8 against 13), and both are as
    // close as a sample of 3,000 allows (one sample: which is closer is
    // for the benchmark's replicates to say).
    EXPECT_LT(fit.best.effectiveParameters, cut.effectiveParameters);
    EXPECT_LT(cutDistance, 0.07);
    EXPECT_LT(bestDistance, 0.07);
}

// tr[(I + alpha P)^-1 I] from the rows of the factor's inverse against the
// same trace by Gauss-Jordan elimination in long double, for an information
// matrix with a wide range of scales, and for penalties from none (every
// free term effective) to one that bends nearly all of them.
// Uniform samples of 1,000 on which a larger count scores highest along the
// walk: the seed, that count, and the count the fit keeps.
struct NearTieCase {
    std::uint64_t seed;
    int topTerms;
    int bestTerms;
};

void PrintTo(const NearTieCase& c, std::ostream* os) {
    *os << "seed " << c.seed << ", k = " << c.topTerms;
}

class NearTie : public testing::TestWithParam<NearTieCase> {};

TEST_P(NearTie, LargerCountReplacesTheBestOnlyByMoreThanASolvesTolerance) {
    const NearTieCase& c = GetParam();
    const int n = 1000;
    PenalisedFit fit(n, PenalisedFit::bin(seriesSample({0.0}, n, c.seed),
                                          PenalisedFit::orderFor(64)));
    fit.fit();
    std::size_t top = 0;
    for (std::size_t i = 0; i < fit.walk.size(); ++i) {
        if (fit.walk[i].criterion > fit.walk[top].criterion) {
            top = i;
        }
    }
    ASSERT_EQ(fit.walk[top].terms, c.topTerms);
    // The highest count leads the uniform density, k = 1; it becomes the
    // best only where it leads by more than a solve's tolerance.
    const double lead = fit.walk[top].criterion - fit.walk.front().criterion;
    EXPECT_GT(lead, 0.0);
    EXPECT_EQ(lead > PenalisedFit::gainTolerance, c.bestTerms == c.topTerms);
    EXPECT_EQ(fit.best.terms, c.bestTerms);
    EXPECT_GE(fit.best.criterion, fit.walk[top].criterion - PenalisedFit::gainTolerance);
    // Each of these tilts lies 4 % or more from the density that drew the
    // sample, in L1.
    const auto flat = [](double) { return 0.5; };
    EXPECT_GT(seriesDistance(fit.walk[top].multipliers, flat), 0.04);
    if (c.bestTerms == 1) {
        // The fit is that density itself. The walk looks ahead from k_best
        // = 1 to 1.5 + 6 terms; two terms are too few for a ladder to bend,
        // and the look ahead finds nothing.
        ASSERT_EQ(fit.best.multipliers.size(), 1u);
        EXPECT_NEAR(fit.best.multipliers[0], -std::log(2.0), 1e-12);
        EXPECT_EQ(fit.best.criterion, fit.walk.front().criterion);
        std::vector<int> terms;
        for (const PenalisedFit::TermFit& tried : fit.walk) {
            terms.push_back(tried.terms);
        }
        EXPECT_EQ(terms, (std::vector<int>{1, 2, 3, 4, 6}));
        EXPECT_EQ(fit.ladder.size(), static_cast<std::size_t>(PenalisedFit::wideSteps));
    } else {
        EXPECT_GE(fit.best.criterion, fit.walk[top].criterion);
    }
}

INSTANTIATE_TEST_SUITE_P(UniformSamples, NearTie,
                         testing::Values(NearTieCase{30, 2, 1}, NearTieCase{40, 4, 1},
                                         NearTieCase{175, 3, 1}, NearTieCase{36, 2, 2}));

TEST(PenalisedFitTest, EffectiveParametersAgreeWithAnEliminatedInverse) {
    const int terms = 25;
    const int free = terms - 1;
    const int order = PenalisedFit::orderFor(32);
    PenalisedFit fit(1000.0, std::vector<double>(at(order + 1), 1000.0 / (order + 1)), 32);
    const std::vector<double>& rough = fit.roughnessUpTo(terms);
    const int stride = fit.maxTerms - 1;
    std::mt19937_64 generator(11);
    std::normal_distribution<double> normal;
    std::vector<double> g(at(free * free));
    for (double& v : g) {
        v = normal(generator);
    }
    std::vector<double> information(at(free * free), 0.0);
    for (int a = 0; a < free; ++a) {
        for (int b = 0; b < free; ++b) {
            double sum = a == b ? 1e3 * (a + 1) : 0.0;
            for (int c = 0; c < free; ++c) {
                sum += 1e2 * g[at(a * free + c)] * g[at(b * free + c)];
            }
            information[at(a * free + b)] = sum;
        }
    }
    for (const double alpha : {0.0, 1e-9, 1e-6, 1e-3, 1.0}) {
        // [I + alpha P | I], whose reduction leaves (I + alpha P)^-1 I.
        std::vector<std::vector<long double>> m(at(free), std::vector<long double>(at(2 * free)));
        for (int a = 0; a < free; ++a) {
            for (int b = 0; b < free; ++b) {
                m[at(a)][at(b)] = static_cast<long double>(information[at(a * free + b)]) +
                                  static_cast<long double>(alpha) * rough[at(a * stride + b)];
                m[at(a)][at(free + b)] = information[at(a * free + b)];
            }
        }
        const long double want = eliminatedTrace(m);
        const double got = fit.effectiveParameters(information, terms, alpha);
        EXPECT_NEAR(got, static_cast<double>(want), 1e-9 * free) << "alpha = " << alpha;
        if (alpha == 0.0) {
            EXPECT_NEAR(got, free, 1e-9 * free);
        }
        if (alpha == 1.0) {
            EXPECT_LT(got, 4.0);  // T_1 and T_2 unbent, little else left
        }
    }
}

// The look ahead's rule on made-up rungs whose score is given: it takes
// wideTerms terms (fewer under a lower maxTerms) unless the ladder had as
// many, starts from the best and then from each rung before, and replaces
// the best only by a rung that scores more than wideMargin above it.
TEST(PenalisedFitTest, LookAheadReplacesTheBestOnlyByAFarBetterScore) {
    struct Case {
        const char* name;
        int maxTerms;
        int bestTerms;
        int ladderTerms;
        double gain;  // of the highest rung over the best
        int rungs;
        bool replaced;
    };
    const double margin = PenalisedFit::wideMargin;
    const int steps = PenalisedFit::wideSteps;
    const int wide = PenalisedFit::wideTerms;
    const Case cases[] = {
        {"far better", 200, 6, 12, margin + 0.5, steps, true},
        {"within the margin", 200, 6, 12, margin - 0.5, steps, false},
        {"worse", 200, 6, 12, -3.0, steps, false},
        {"capped by maxTerms", 30, 6, 12, margin + 0.5, steps, true},
        {"the best a ladder rung", 200, wide / 2, wide / 2, margin + 0.5, steps, true},
        {"the ladder was as wide", 200, wide / 2, wide, margin + 5.0, 0, false},
        {"too few terms to bend", 3, 1, 2, margin + 5.0, 0, false},
    };
    for (const Case& c : cases) {
        PenalisedFit::TermFit best;
        best.terms = c.bestTerms;
        best.criterion = -100.0;
        best.multipliers.assign(at(c.bestTerms), 0.5);
        std::vector<PenalisedFit::TermFit> ladder(3);  // the ladder's rungs before
        std::vector<double> seenAlpha;
        std::vector<double> seenStart;
        const PenalisedFit::Rung rung = [&](int terms, const std::vector<double>& start,
                                            double alpha) {
            const int j = static_cast<int>(seenAlpha.size());
            seenAlpha.push_back(alpha);
            seenStart.push_back(start.back());
            PenalisedFit::TermFit f;
            f.terms = terms;
            f.alpha = alpha;
            f.multipliers.assign(at(terms), static_cast<double>(j + 1));
            // Highest at the middle rung.
            f.criterion = best.criterion + c.gain - std::abs(j - PenalisedFit::wideSteps / 2);
            return f;
        };
        const double before = best.criterion;
        PenalisedFit::lookWide(c.maxTerms, c.ladderTerms, rung, best, ladder);
        ASSERT_EQ(seenAlpha.size(), at(c.rungs)) << c.name;
        EXPECT_EQ(ladder.size(), at(3 + c.rungs)) << c.name;
        for (int j = 0; j < c.rungs; ++j) {
            const PenalisedFit::TermFit& f = ladder[at(3 + j)];
            EXPECT_EQ(f.terms, std::min(c.maxTerms, PenalisedFit::wideTerms)) << c.name;
            EXPECT_EQ(f.alpha, std::pow(10.0, PenalisedFit::wideStrongest - j)) << c.name;
            EXPECT_EQ(seenStart[at(j)], j == 0 ? 0.5 : static_cast<double>(j)) << c.name;
        }
        if (c.replaced) {
            EXPECT_EQ(best.criterion, before + c.gain) << c.name;
            EXPECT_EQ(best.multipliers, ladder[at(3 + PenalisedFit::wideSteps / 2)].multipliers)
                << c.name;
        } else {
            EXPECT_EQ(best.criterion, before) << c.name;
            EXPECT_EQ(best.terms, c.bestTerms) << c.name;
        }
    }
}

// A claw on [-1, 1]: half a wide normal, half five narrow peaks on it.
const double clawWide = 0.35, clawNarrow = 0.035, clawGap = 0.175;

double normalDensity(double t, double mean, double sd) {
    const double z = (t - mean) / sd;
    return std::exp(-0.5 * z * z) / (sd * std::sqrt(2.0 * std::acos(-1.0)));
}

double clawDensity(double t) {
    double sum = 0.5 * normalDensity(t, 0.0, clawWide);
    for (int j = -2; j <= 2; ++j) {
        sum += 0.1 * normalDensity(t, clawGap * j, clawNarrow);
    }
    return sum;  // its mass beyond [-1, 1] is below 1e-2
}

// n values of the claw within [-1, 1]: Box-Muller from the engine's
// integers, the component from the next.
std::vector<double> clawSample(int n, std::uint64_t seed) {
    const double pi = std::acos(-1.0);
    std::mt19937_64 engine(seed);
    const auto uniform = [&] { return (static_cast<double>(engine() >> 11) + 0.5) * 0x1.0p-53; };
    std::vector<double> values;
    while (static_cast<int>(values.size()) < n) {
        const double z = std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * pi * uniform());
        const std::uint64_t component = engine() % 10;
        const double v = component < 5
                             ? clawWide * z
                             : clawGap * (static_cast<double>(component) - 7.0) + clawNarrow * z;
        if (v >= -1.0 && v <= 1.0) {
            values.push_back(v);
        }
    }
    return values;
}

// At every count the walk reaches the claw's peaks cost more parameters than
// they gain, so it stops at a smooth hump; the look ahead at 80 terms
// resolves them, scores far above, and is much closer to the claw.
TEST(PenalisedFitTest, LookAheadFindsTheNarrowPeaksThatTheWalkStopsShortOf) {
    const int n = 1000;
    const std::vector<double> values = clawSample(n, 5);
    PenalisedFit fit(n, PenalisedFit::bin(values, PenalisedFit::orderFor(100)), 100);
    fit.fit();
    std::size_t walkBest = 0;
    for (std::size_t i = 0; i < fit.walk.size(); ++i) {
        if (fit.walk[i].criterion > fit.walk[walkBest].criterion) {
            walkBest = i;
        }
    }
    const PenalisedFit::TermFit& hump = fit.walk[walkBest];
    EXPECT_LE(hump.terms, 16);
    EXPECT_EQ(fit.best.terms, PenalisedFit::wideTerms);
    EXPECT_LE(fit.best.alpha, std::pow(10.0, PenalisedFit::wideStrongest));
    EXPECT_GT(fit.best.criterion, hump.criterion + PenalisedFit::wideMargin);
    const double humpDistance = seriesDistance(hump.multipliers, clawDensity);
    const double bestDistance = seriesDistance(fit.best.multipliers, clawDensity);
    EXPECT_LT(bestDistance, 0.5 * humpDistance) << humpDistance;
}

// A large claw sample needs many terms, and from about 40 on the walk's
// score is flat within a few nats. The walk stops three counts after the
// last one that lifted the score by more than a nat over the one marked
// before it, short of 1.5 k_best + 6 = 78, and the ladder's twice k_best
// terms reach past the counts it leaves out.
TEST(PenalisedFitTest, WalkStopsWhereItsScoreHasGoneFlatAtManyTerms) {
    const int n = 100000;
    PenalisedFit fit(n, PenalisedFit::bin(clawSample(n, 7), PenalisedFit::orderFor(200)), 200);
    fit.fit();
    std::vector<int> expected = {1, 2, 3, 4};
    for (int k = 6; k <= 50; k += 2) {
        expected.push_back(k);
    }
    expected.push_back(55);
    std::vector<int> terms;
    std::size_t walkBest = 0;
    for (std::size_t i = 0; i < fit.walk.size(); ++i) {
        terms.push_back(fit.walk[i].terms);
        if (fit.walk[i].criterion > fit.walk[walkBest].criterion) {
            walkBest = i;
        }
    }
    ASSERT_EQ(terms, expected);
    EXPECT_EQ(fit.walk[walkBest].terms, 48);
    // The marks: 42 lifts the score by more than a nat over 40, 44 not over
    // 42, 46 over 42; then 48, 50 and 55 not over 46, and the next count,
    // 60, lies beyond k_best + 6.
    const auto lift = [&fit](std::size_t from, std::size_t to) {
        return fit.walk[to].criterion - fit.walk[from].criterion;
    };
    const std::size_t at40 = 21, at42 = 22, at44 = 23, at46 = 24;
    ASSERT_EQ(fit.walk[at40].terms, 40);
    EXPECT_GT(lift(at40, at42), PenalisedFit::flatGain);
    EXPECT_LT(lift(at42, at44), PenalisedFit::flatGain);
    EXPECT_GT(lift(at42, at46), PenalisedFit::flatGain);
    for (std::size_t i = at46 + 1; i < fit.walk.size(); ++i) {
        EXPECT_LT(lift(at46, i), PenalisedFit::flatGain) << "k = " << fit.walk[i].terms;
    }
    ASSERT_FALSE(fit.ladder.empty());
    EXPECT_EQ(fit.ladder.front().terms, 96);
    EXPECT_GE(fit.best.criterion, fit.walk[walkBest].criterion);
}

TEST(PenalisedFitTest, RepeatedFitsGiveTheSameBits) {
    const int order = PenalisedFit::orderFor(32);
    const std::vector<double> counts =
        PenalisedFit::bin(seriesSample(truth, 30000, 5, -0.8, 0.9), order);
    PenalisedFit first(30000, counts, 32);
    PenalisedFit second(30000, counts, 32);
    first.fit();
    second.fit();
    ASSERT_EQ(first.walk.size(), second.walk.size());
    for (std::size_t i = 0; i < first.walk.size(); ++i) {
        EXPECT_EQ(first.walk[i].multipliers, second.walk[i].multipliers);
        EXPECT_EQ(first.walk[i].criterion, second.walk[i].criterion);
        EXPECT_EQ(first.walk[i].effectiveParameters, second.walk[i].effectiveParameters);
        EXPECT_EQ(first.walk[i].newtonSteps, second.walk[i].newtonSteps);
    }
    ASSERT_EQ(first.ladder.size(), second.ladder.size());
    for (std::size_t j = 0; j < first.ladder.size(); ++j) {
        EXPECT_EQ(first.ladder[j].multipliers, second.ladder[j].multipliers);
        EXPECT_EQ(first.ladder[j].criterion, second.ladder[j].criterion);
    }
    EXPECT_EQ(first.best.multipliers, second.best.multipliers);
}

// Each count of the walk and each rung of the ladder starts from what the
// solve before it left; solved afresh from the same start, with nothing
// carried over, each has the same bits.
TEST(PenalisedFitTest, WalkAndLadderHaveTheBitsOfFreshSolvesFromTheirStarts) {
    const int order = PenalisedFit::orderFor(32);
    const std::vector<double> counts =
        PenalisedFit::bin(seriesSample(truth, 30000, 5, -0.8, 0.9), order);
    PenalisedFit fit(30000, counts, 32);
    fit.fit();
    std::size_t walkBest = 0;
    for (std::size_t i = 0; i < fit.walk.size(); ++i) {
        if (fit.walk[i].criterion > fit.walk[walkBest].criterion) {
            walkBest = i;
        }
    }
    ASSERT_GE(fit.ladder.size(), 2u);
    PenalisedFit fresh(30000, counts, 32);
    std::vector<double> start(1, 0.0);
    for (const PenalisedFit::TermFit& count : fit.walk) {
        const PenalisedFit::TermFit alone = fresh.solve(count.terms, start);
        EXPECT_EQ(alone.multipliers, count.multipliers) << count.terms << " terms";
        EXPECT_EQ(alone.criterion, count.criterion) << count.terms << " terms";
        EXPECT_EQ(alone.effectiveParameters, count.effectiveParameters);
        EXPECT_EQ(alone.logDetPenalised, count.logDetPenalised);
        EXPECT_EQ(alone.roughness, count.roughness);
        EXPECT_EQ(alone.newtonSteps, count.newtonSteps);
        start = count.multipliers;
    }
    // The ladder starts from the walk's largest count within its terms;
    // here that is the walk's last count, of the ladder's terms under the
    // walk's penalty, and so the weakest rung itself.
    const int wide = std::min(32, 2 * fit.walk[walkBest].terms);
    ASSERT_EQ(fit.walk.back().terms, wide);
    const PenalisedFit::TermFit& weakest = fit.ladder.front();
    EXPECT_EQ(weakest.alpha, PenalisedFit::penaltyWeight);
    EXPECT_EQ(weakest.multipliers, fit.walk.back().multipliers);
    EXPECT_EQ(weakest.criterion, fit.walk.back().criterion);
    start = weakest.multipliers;
    int steps = 0;
    for (std::size_t j = 1; j < fit.ladder.size(); ++j) {
        const PenalisedFit::TermFit& rung = fit.ladder[j];
        const PenalisedFit::TermFit alone =
            fresh.solve(rung.terms, start, PenalisedFit::gainTolerance,
                        PenalisedFit::maxNewtonSteps, rung.alpha);
        EXPECT_EQ(alone.multipliers, rung.multipliers) << "alpha = " << rung.alpha;
        EXPECT_EQ(alone.criterion, rung.criterion) << "alpha = " << rung.alpha;
        EXPECT_EQ(alone.logLikelihood, rung.logLikelihood);
        EXPECT_EQ(alone.effectiveParameters, rung.effectiveParameters);
        EXPECT_EQ(alone.logDetPenalised, rung.logDetPenalised);
        EXPECT_EQ(alone.roughness, rung.roughness);
        EXPECT_EQ(alone.newtonSteps, rung.newtonSteps);
        EXPECT_EQ(alone.converged, rung.converged);
        steps += rung.newtonSteps;
        start = rung.multipliers;
    }
    // The rungs move: the carried state is used after steps, not only at
    // a standstill.
    EXPECT_GT(steps, 0);
}

TEST(SmallSampleMixtureTest, LadderWeightsAndTheMixtureDistribution) {
    const std::vector<double> ladder = SmallSampleMixture::penalties();
    // From 10 down to 1e-10 is 11 decades in 22 steps, half a decade each if they are even.
    ASSERT_EQ(ladder.size(), 23u);
    EXPECT_DOUBLE_EQ(ladder.front(), 10.0);
    EXPECT_DOUBLE_EQ(ladder.back(), 1e-10);

    // Hides the file's own truth with milder coefficients for this small sample.
    const std::vector<double> truth{0.0, 0.4, -0.9, 0.3};
    const int order = PenalisedFit::orderFor(SmallSampleMixture::terms);
    SmallSampleMixture mixture(120.0, PenalisedFit::bin(seriesSample(truth, 120, 7), order));
    mixture.fit();
    ASSERT_EQ(mixture.tried.size(), ladder.size());
    ASSERT_FALSE(mixture.components.empty());
    double total = 0.0;
    double largest = 0.0;
    for (const auto& component : mixture.components) {
        EXPECT_EQ(component.multipliers.size(), 30u);
        total += component.weight;
        largest = std::max(largest, component.weight);
    }
    EXPECT_NEAR(total, 1.0, 1e-15);
    for (const auto& component : mixture.components) {
        // The floor is relative to the largest weight, which is why the loop above finds it first.
        // Scaling the weights to sum to 1 leaves these ratios unchanged.
        EXPECT_GE(component.weight, SmallSampleMixture::weightFloor * largest);
    }
    // Strong penalties flatten the fit toward a line and the weakest let it
    // chase the sample: the evidence peaks in between.
    const auto peak = std::max_element(
        mixture.tried.begin(), mixture.tried.end(),
        [](const auto& a, const auto& b) { return a.logEvidence < b.logEvidence; });
    // A peak at either end would mean that the ladder stops before the best penalty is bracketed.
    EXPECT_NE(peak, mixture.tried.begin());
    EXPECT_NE(peak, mixture.tried.end() - 1);

    std::vector<std::vector<double>> parts;
    std::vector<double> weights;
    for (const auto& component : mixture.components) {
        parts.push_back(component.multipliers);
        weights.push_back(component.weight);
    }
    const SeriesDistribution mixed = SeriesDistribution::mixture(parts, weights, 1024);
    EXPECT_NEAR(mixed.logMass, 0.0, 1e-12);  // each component normalised, weights summing to 1
    for (const double p : {0.01, 0.3, 0.5, 0.9}) {
        EXPECT_NEAR(mixed.cdf(mixed.quantile(p)), p, 1e-12);
    }
    for (const double t : {-0.9, 0.0, 0.7}) {
        double sum = 0.0;
        for (std::size_t m = 0; m < parts.size(); ++m) {
            // Densities are averaged, not multipliers: weights 0.25 and 0.75 with densities 0.4
            // and 0.8 give 0.7.
            sum += weights[m] * SeriesDistribution(parts[m], 1024).density(t);
        }
        EXPECT_NEAR(mixed.density(t), sum, 1e-12 * sum);
    }
    // Each part needs its weight; parts is known to be non-empty here, so the empty list is a
    // mismatch.
    EXPECT_THROW(SeriesDistribution::mixture(parts, {}, 1024), std::invalid_argument);
}

}  // namespace
}  // namespace ostrel
