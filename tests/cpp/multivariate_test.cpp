/*
 * Tests the joint density estimate from its smallest step upwards: quantiles read off a tabulated
 * distribution function, one Variable with its marginal and conditional fits, and
 * JointProbability, which chains them. The marginal fit has to come first, since it sets the
 * output points and bins; a conditional fit then takes a selection of rows and evaluates at those
 * same points. Expected values are either worked by hand or rebuilt by helpers that repeat the fit
 * or the chain rule independently, mostly with exact comparison. The last tests run the grid on
 * several threads and require the results, printed lines and callbacks of a serial run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/InputParameters.hpp"
#include "config/OutputControl.hpp"
#include "engine/search/MinimizeScore.hpp"
#include "multivariate/JointProbability.hpp"
#include "multivariate/Variable.hpp"
#include "preparation/InputData.hpp"
#include "results/WriteResults.hpp"

namespace ostrel {
namespace {

using Rows = std::vector<int>;

// Standard normal deviates by Box-Muller from mt19937, whose output sequence is
// fixed by the standard, so the fixtures are the same on every platform.
std::vector<double> normals(int count, std::uint32_t seed) {
    std::mt19937 engine(seed);
    // The half added to the draw keeps the value above 0 and below 1, so the logarithm is finite
    // for a draw of 0 too.
    const auto uniform = [&engine] { return (engine() + 0.5) / 4294967296.0; };
    std::vector<double> values;
    while (static_cast<int>(values.size()) < count) {
        // The radius takes the first draw and the angle the second. Being separate statements,
        // they use the engine in this order under any compiler.
        const double radius = std::sqrt(-2.0 * std::log(uniform()));
        values.push_back(radius * std::cos(6.283185307179586 * uniform()));
    }
    return values;
}

// One fit of the given values outside any Variable, evaluated with the given
// parameters: what a pass must reproduce.
WriteResults fitValues(std::vector<double> values, const InputParameters& parameters) {
    // The steps depend on one another: the sample must be sorted before it is prepared, the search
    // works on the prepared data, and the evaluation needs the finished search. A sample that
    // cannot be prepared fails the calling test here.
    InputData data(parameters);
    std::sort(values.begin(), values.end());
    data.sortedSample = std::move(values);
    EXPECT_TRUE(data.prepare());
    MinimizeScore search;
    search.minimize(parameters, data);
    WriteResults results;
    results.evaluate(parameters, data, search);
    return results;
}

// Keeps the order of the rows and repeats a value whose row is listed twice, so the result is a
// multiset like the one a conditional fit receives.
std::vector<double> gather(const std::vector<double>& sample, const Rows& rows) {
    std::vector<double> values;
    for (const int row : rows) {
        values.push_back(sample[static_cast<std::size_t>(row)]);
    }
    return values;
}

std::vector<Variable> placeholders(int count) {
    return std::vector<Variable>(static_cast<std::size_t>(count),
                                 Variable(InputParameters{}, {0.0}));
}

// The probability vectors exactly as the joint driver hands them to the passes
// (checked value by value in ProbabilityVectorsTest).
std::vector<double> edgeProbabilitiesFor(int k) {
    // The vector is returned by value, so it outlives the temporary it is taken from.
    return JointProbability(placeholders(1), k).edgeProbabilities;
}

std::vector<double> pointProbabilitiesFor(int k) {
    return JointProbability(placeholders(1), k).pointProbabilities;
}

// ---------------------------------------------------------------------------
// interpolateQuantiles

struct QuantileCase {
    const char* name;
    // cdf[i] is the distribution function at points[i], so both have the same length. There is one
    // expected entry for each wanted probability, but at least two, as both ends are given in any
    // case.
    std::vector<double> cdf;
    std::vector<double> points;
    std::vector<double> probabilities;
    std::vector<double> expected;
};

class InterpolateQuantilesTest : public ::testing::TestWithParam<QuantileCase> {};

TEST_P(InterpolateQuantilesTest, WorkedCase) {
    const QuantileCase& c = GetParam();
    const std::vector<double> result = interpolateQuantiles(c.cdf, c.points, c.probabilities);
    // Stops the test on a length mismatch, since the loop indexes the expected values by the size
    // of the result.
    ASSERT_EQ(result.size(), c.expected.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
        // Allows a few units in the last place, because results such as 1/6 come out of a division
        // and a sum that may round differently from the literal.
        EXPECT_DOUBLE_EQ(result[i], c.expected[i]) << "entry " << i;
    }
}

// F = 0.1, 0.3, 0.6, 0.9 at x = 0, 1, 2, 3 is read as 0, 0.3, 0.6, 1: the ends
// are forced, so 0.05 interpolates from 0 (not from 0.1) and 0.95 towards 1
// (not 0.9). The first and last wanted probabilities are never read.
const std::vector<double> kCdf = {0.1, 0.3, 0.6, 0.9};
// Points one apart make a result readable as interval number plus fraction: 0.45 lies halfway
// between 0.3 and 0.6 on interval 1 and gives 1.5.
const std::vector<double> kX = {0.0, 1.0, 2.0, 3.0};

// Worked through: 0.8 is (0.8 - 0.6) / (1 - 0.6) = 0.5 into the last interval, so 2.5. 0.95 is
// 0.35 / 0.4 = 0.875 into it, so 2.875, and 1.2 is 0.6 / 0.4 = 1.5 intervals in, so 3.5. In the
// flat case, 0.5 stays on the first interval and gives 1; the interval behind it has zero height
// and would divide by zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterpolateQuantilesTest,
    ::testing::Values(
        QuantileCase{"InnerValuesInterpolateLinearly", kCdf, kX, {0.0, 0.15, 0.45, 0.8, 1.0},
                     {0.0, 0.5, 1.5, 2.5, 3.0}},
        QuantileCase{"FirstProbabilityIsForcedToZero", kCdf, kX, {0.0, 0.05, 1.0},
                     {0.0, 1.0 / 6.0, 3.0}},
        QuantileCase{"LastProbabilityIsForcedToOne", kCdf, kX, {0.0, 0.95, 1.0},
                     {0.0, 2.875, 3.0}},
        QuantileCase{"EndsIgnoreTheWantedProbabilities", kCdf, kX, {0.7, 0.2}, {0.0, 3.0}},
        QuantileCase{"SingleProbabilityStillGivesBothEnds", kCdf, kX, {1.0}, {0.0, 3.0}},
        QuantileCase{"NoProbabilityStillGivesBothEnds", kCdf, kX, {}, {0.0, 3.0}},
        // j stops at the last interval, so beyond 1 the last segment extrapolates.
        QuantileCase{"BeyondOneStaysOnTheLastInterval", kCdf, kX, {0.0, 1.2, 1.0},
                     {0.0, 3.5, 3.0}},
        // q equal to a tabulated F does not move past it (strict test): a flat
        // stretch behind it is never used as the interval.
        QuantileCase{"EqualProbabilityStaysOnTheLowerInterval", {0.2, 0.5, 0.5, 0.7},
                     {0.0, 1.0, 2.0, 3.0}, {0.0, 0.5, 1.0}, {0.0, 1.0, 3.0}}),
    [](const ::testing::TestParamInfo<QuantileCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Variable: construction, copies, bins

TEST(VariableTest, CopiesAreIndependentOfTheirSource) {
    InputParameters run;
    run.evaluationPoints = {1.0, 2.0};
    Variable original(run, {3.0, 1.0, 2.0, 1.0});
    run.evaluationPoints.push_back(9.0);  // the variable took its own copy
    // Before a marginal fit the outputs are empty and the point count is 0; the sample keeps the
    // caller's order and its duplicates.
    EXPECT_TRUE(original.outputPoints.empty());
    EXPECT_TRUE(original.binMembers.empty());
    EXPECT_EQ(original.pointCount, 0);
    EXPECT_EQ(original.sample, (std::vector<double>{3.0, 1.0, 2.0, 1.0}));
    // Set by hand so that there are nested vectors to copy without running a fit.
    original.binMembers = {{0, 2}, {1}};

    Variable copy(original);
    Variable assigned(run, {});
    assigned = original;
    // Covers copy construction and copy assignment alike. Changing an element in place and
    // appending would both reach the original if any storage were shared.
    for (Variable* changed : {&copy, &assigned}) {
        changed->parameters.evaluationPoints[0] = -1.0;
        changed->parameters.useEvaluationPoints = true;
        changed->binMembers[0].push_back(3);
        changed->binMembers.push_back({7});
    }
    EXPECT_EQ(original.parameters.evaluationPoints, (std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(original.parameters.useEvaluationPoints);
    EXPECT_EQ(original.binMembers, (std::vector<Rows>{{0, 2}, {1}}));
}

struct BinCase {
    const char* name;
    // E edges give E member lists, one more than there are bins, so the expected lists are as many
    // as the edges.
    std::vector<double> edges;
    std::vector<double> sample;
    std::vector<Rows> expected;
};

class AssignBinsTest : public ::testing::TestWithParam<BinCase> {};

TEST_P(AssignBinsTest, MembersFollowTheEdges) {
    const BinCase& c = GetParam();
    Variable variable(InputParameters{}, c.sample);
    // The edges are written directly, which tests the assignment without a fit and allows edges
    // that a fit would not normally give.
    variable.binEdges = c.edges;
    variable.assignBins();
    EXPECT_EQ(variable.binMembers, c.expected);
}

// Every ordered comparison with NaN is false, so a NaN value finds no edge above it and a NaN edge
// is above no value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A row's bin is the position of the first edge above its value, less one, and not below 0. For
// edges 0, 2, 1, 3 the value 1.5 meets the edge 2 at position 1 and goes to bin 0, while 2.5 first
// meets 3 at position 3 and goes to bin 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssignBinsTest,
    ::testing::Values(
        // Below the first edge still goes to bin 0; an inner edge value goes to
        // the bin it starts; the last edge and above, and NaN, go nowhere; the
        // last of the E lists is empty; indices keep the caller's row order.
        BinCase{"EdgesSplitTheRows",
                {0.0, 1.0, 2.0, 3.0},
                {2.0, -5.0, 1.0, 0.5, 3.0, 2.999, 10.0, 0.0, kNaN, 1.5},
                {{1, 3, 7}, {2, 9}, {0, 5}, {}}},
        BinCase{"EveryRowInTheFirstBin", {0.0, 5.0}, {4.0, 1.0, 4.9}, {{0, 1, 2}, {}}},
        // The rule is "first edge above the value", also for edges out of order.
        BinCase{"FirstEdgeAboveDecides",
                {0.0, 2.0, 1.0, 3.0},
                {1.5, 2.5, 0.5},
                {{0, 2}, {}, {1}, {}}},
        // A NaN edge (from a failed fit) must not send the value past the first
        // edge above it.
        BinCase{"NaNEdge", {0.0, 5.0, kNaN, 1.0, 3.0}, {2.0}, {{0}, {}, {}, {}, {}}}),
    [](const ::testing::TestParamInfo<BinCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Marginal and conditional passes on one fitted variable

constexpr int kBins = 5;

// Shares one fitted variable among the tests of this suite, as the fit is needed by all of them.
// They read its fields or call estimateConditional on it, and must leave it as they found it, or
// the result would depend on the order of the tests.
class FittedVariableTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. Conditional fits need the output points this
    // marginal fit sets.
    static void SetUpTestSuite() {
        std::vector<double> sample = normals(600, 7);
        // The square term makes the two sides unequal: x = 1 gives 5.3 and x = -1 gives 1.3, which
        // are 2.3 above and 1.7 below the middle.
        for (double& x : sample) x = 3.0 + 2.0 * x + 0.3 * x * x;  // skewed
        fitted = new Variable(InputParameters{}, sample);
        fitted->estimateMarginal(edgeProbabilitiesFor(kBins), pointProbabilitiesFor(kBins));
    }
    static void TearDownTestSuite() {
        delete fitted;
        fitted = nullptr;
    }
    static Variable* fitted;
};

Variable* FittedVariableTest::fitted = nullptr;

TEST_F(FittedVariableTest, ParametersAskForTheOutputPoints) {
    const Variable& v = *fitted;
    EXPECT_EQ(v.pointCount, kBins);
    EXPECT_TRUE(v.parameters.useEvaluationPoints);
    // The marginal fit writes its output points back into the parameters. That is how later
    // conditional fits come to be evaluated at the same places as the marginal.
    EXPECT_EQ(v.parameters.evaluationPoints, v.outputPoints);
    EXPECT_EQ(v.binEdges.size(), static_cast<std::size_t>(kBins + 1));
    EXPECT_EQ(v.binCentres.size(), static_cast<std::size_t>(kBins));
    EXPECT_EQ(v.outputDensity.size(), static_cast<std::size_t>(kBins));
    // One list for each edge, not for each bin; the extra list at the end stays empty.
    EXPECT_EQ(v.binMembers.size(), static_cast<std::size_t>(kBins + 1));
}

TEST_F(FittedVariableTest, EdgesAndPointsAreQuantilesOfTheFittedCdf) {
    const Variable& v = *fitted;
    // A fit with default parameters supplies the tabulated distribution function that the edges
    // and points must have been read from.
    const WriteResults plot = fitValues(v.sample, InputParameters{});
    EXPECT_EQ(v.binEdges,
              interpolateQuantiles(plot.plotCdf, plot.plotPoints, edgeProbabilitiesFor(kBins)));
    EXPECT_EQ(v.outputPoints,
              interpolateQuantiles(plot.plotCdf, plot.plotPoints, pointProbabilitiesFor(kBins)));
    // Both vectors begin and end at the ends of the plotted range, because the interpolation
    // forces the first and last entry there.
    EXPECT_EQ(v.binEdges.front(), plot.plotPoints.front());
    EXPECT_EQ(v.binEdges.back(), plot.plotPoints.back());
    EXPECT_EQ(v.outputPoints.front(), plot.plotPoints.front());
    EXPECT_EQ(v.outputPoints.back(), plot.plotPoints.back());
    EXPECT_TRUE(std::is_sorted(v.outputPoints.begin(), v.outputPoints.end()));
    EXPECT_TRUE(std::is_sorted(v.binEdges.begin(), v.binEdges.end()));
    for (int i = 0; i < kBins; ++i) {
        const std::size_t u = static_cast<std::size_t>(i);
        // Uses a sum times 0.5 and compares exactly, so the centre must be formed by arithmetic
        // that rounds alike.
        EXPECT_EQ(v.binCentres[u], (v.binEdges[u] + v.binEdges[u + 1]) * 0.5) << i;
    }

    // The density is checked separately, as it belongs to an evaluation at the output points
    // rather than on the plotted grid.
    InputParameters atPoints;
    atPoints.useEvaluationPoints = true;
    atPoints.evaluationPoints = v.outputPoints;
    EXPECT_EQ(v.outputDensity, fitValues(v.sample, atPoints).evaluationDensity);
}

TEST_F(FittedVariableTest, BinMembersAreTheRowsBetweenTheEdges) {
    const Variable& v = *fitted;
    std::vector<int> seen(v.sample.size(), 0);
    for (std::size_t b = 0; b < v.binMembers.size(); ++b) {
        const Rows& list = v.binMembers[b];
        // Ascending rows are a precondition of intersecting the lists of two variables, so this
        // order is part of the contract of the bins.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << b;
        for (const int row : list) {
            const double x = v.sample[static_cast<std::size_t>(row)];
            // The upper edge is exclusive and the lower one inclusive. Bin 0 has no lower check,
            // since values below the first edge are put there too.
            EXPECT_LT(x, v.binEdges[b + 1]) << "row " << row;
            if (b > 0) {
                EXPECT_GE(x, v.binEdges[b]) << "row " << row;
            }
            ++seen[static_cast<std::size_t>(row)];
        }
    }
    EXPECT_TRUE(v.binMembers.back().empty());
    // A row may be missing from the bins when its value is at or above the last edge, and for no
    // other reason here. No row may be counted in two bins.
    for (std::size_t row = 0; row < seen.size(); ++row) {
        if (seen[row] == 0) {
            EXPECT_GE(v.sample[row], v.binEdges.back()) << row;
        }
        EXPECT_LE(seen[row], 1) << row;
    }
    // Equal-probability bins of a good fit hold about n / K = 120 rows each; the
    // binomial spread is about 10, so 60 .. 180 only catches gross faults such
    // as the point probabilities used for the edges.
    for (int b = 0; b < kBins; ++b) {
        const std::size_t size = v.binMembers[static_cast<std::size_t>(b)].size();
        EXPECT_GT(size, 60u) << b;
        EXPECT_LT(size, 180u) << b;
    }
}

TEST_F(FittedVariableTest, FourRowsOrFewerGiveZerosAndPrintNothing) {
    // The last case repeats one row, so its four values are equal. No line about equal values
    // appears, which shows that the number of rows is looked at before the values are.
    for (const Rows& rows : std::vector<Rows>{{}, {3}, {0, 1, 2, 3}, {5, 5, 5, 5}}) {
        ::testing::internal::CaptureStdout();
        const std::vector<double> density = fitted->estimateConditional(rows);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        // The zeros still number one for each output point, so a caller can multiply by them
        // without a special case.
        EXPECT_EQ(density, std::vector<double>(kBins, 0.0)) << rows.size() << " rows";
    }
}

TEST_F(FittedVariableTest, FiveRowsAreFittedAtTheOutputPoints) {
    // Five rows are the smallest selection that is fitted; one fewer gives the zeros tested above.
    const Rows rows = {10, 20, 30, 40, 50};
    const std::vector<double> density = fitted->estimateConditional(rows);
    // The variable's own parameters carry the output points, so the independent fit is evaluated
    // at the same places.
    EXPECT_EQ(density,
              fitValues(gather(fitted->sample, rows), fitted->parameters).evaluationDensity);
    EXPECT_TRUE(std::any_of(density.begin(), density.end(), [](double p) { return p > 0.0; }));
}

TEST_F(FittedVariableTest, ConditionalFitSeesAMultisetOfValues) {
    Rows rows;
    // Takes rows 0, 3, up to 198, which makes 67 rows.
    for (int r = 0; r < 200; r += 3) rows.push_back(r);
    const std::vector<double> ascending = fitted->estimateConditional(rows);
    EXPECT_EQ(fitted->estimateConditional(rows), ascending) << "a repeated pass differs";
    Rows shuffled = rows;
    // The permutation may differ between standard libraries, which does not matter here: the fit
    // must be the same for any order of the rows.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    EXPECT_EQ(fitted->estimateConditional(shuffled), ascending);

    // A repeated row counts twice.
    Rows repeated = rows;
    // Copies from the other vector, as inserting a range of a vector into itself is not allowed.
    // The first 20 rows now count twice, giving 87 values.
    repeated.insert(repeated.end(), rows.begin(), rows.begin() + 20);
    const std::vector<double> twice = fitted->estimateConditional(repeated);
    EXPECT_EQ(twice,
              fitValues(gather(fitted->sample, repeated), fitted->parameters).evaluationDensity);
    // Shows that the doubled rows carry weight; had duplicates been dropped, this would equal the
    // first fit.
    EXPECT_NE(twice, ascending);
}

TEST(VariableTest, ConditionalRowsThatCannotBePreparedGiveZeros) {
    std::vector<double> sample = normals(100, 11);
    // Makes rows 40 to 45 equal. Six rows are enough to pass the limit on the row count, so it is
    // their equal values that prevent the fit.
    std::fill(sample.begin() + 40, sample.begin() + 46, 1.25);
    Variable variable(InputParameters{}, sample);
    variable.estimateMarginal(edgeProbabilitiesFor(3), pointProbabilitiesFor(3));
    ::testing::internal::CaptureStdout();
    // A selection of equal values prints its line and yields zeros, so one degenerate cell does
    // not stop the whole grid. A whole column of equal values throws instead, as the next test
    // shows.
    const std::vector<double> density = variable.estimateConditional({40, 41, 42, 43, 44, 45});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "All input data has the same value : 1.25\n");
    EXPECT_EQ(density, std::vector<double>(3, 0.0));
}

TEST(VariableTest, MarginalOfEqualValuesPrintsAndThrows) {
    Variable variable(InputParameters{}, std::vector<double>(50, 2.5));
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(variable.estimateMarginal(edgeProbabilitiesFor(3), pointProbabilitiesFor(3)),
                 std::invalid_argument);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "All input data has the same value : 2.5\n");
    // After the refusal the variable looks as it did before the call, with no points and a count
    // of 0.
    EXPECT_EQ(variable.pointCount, 0);
    EXPECT_TRUE(variable.outputPoints.empty());
}

// A column at 1e6 with a spread of 0.003 spans enough spacings of doubles to
// be fitted as it is; rows 100 .. 139 span 8/2048, under the 2^26 spacings
// (about 7.8e-3) a fit needs there. All values are exact sums at 1e6.
std::vector<double> columnWithANarrowCell() {
    std::vector<double> sample;
    for (const double z : normals(100, 17)) {
        // Rounds the deviation to a multiple of 2^-20. Doubles near 1e6 are 2^-33 apart, so the
        // sum with 1e6 loses nothing.
        sample.push_back(1e6 + std::ldexp(std::round(z * 0.003 * 1048576.0), -20));
    }
    for (int i = 0; i < 40; ++i) {
        // As 5 and 9 share no factor, the remainders run through 0, 5, 1, 6, 2, 7, 3, 8, 4 and
        // start again. The 40 rows thus hold nine distinct values, unsorted, each four or five
        // times.
        sample.push_back(1e6 + std::ldexp((5 * i) % 9, -11));
    }
    return sample;
}

TEST(VariableTest, RowsFarFromZeroAreFittedCentredOnTheirOffset) {
    const std::vector<double> sample = columnWithANarrowCell();
    Variable variable(InputParameters{}, sample);
    variable.estimateMarginal(edgeProbabilitiesFor(6), pointProbabilitiesFor(6));
    EXPECT_EQ(variable.offset, 0.0);  // the column is fitted as it is
    EXPECT_EQ(variable.sample, sample);
    Rows rows;
    std::vector<double> centred;
    for (int r = 100; r < 140; ++r) {
        rows.push_back(r);
        centred.push_back(sample[static_cast<std::size_t>(r)] - 1e6);  // exact
    }
    // Uncentred, these rows could not be fitted at all (they used to give zeros).
    InputData uncentred(variable.parameters);
    uncentred.sortedSample = gather(sample, rows);
    std::sort(uncentred.sortedSample.begin(), uncentred.sortedSample.end());
    EXPECT_FALSE(uncentred.prepare());
    EXPECT_TRUE(uncentred.unrepresentable());
    // The fit of the rows less 1e6, evaluated at the output points less 1e6.
    InputParameters shifted = variable.parameters;
    // The points move by the same amount as the values. A shift leaves the density unchanged, so
    // the result can be compared directly with the conditional fit.
    for (double& point : shifted.evaluationPoints) {
        point -= 1e6;
    }
    ::testing::internal::CaptureStdout();
    const std::vector<double> density = variable.estimateConditional(rows);
    // The centring happens without a message, unlike a selection of equal values.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(density, fitValues(centred, shifted).evaluationDensity);
    // Rules out that both sides agree merely by being zero.
    EXPECT_TRUE(std::any_of(density.begin(), density.end(), [](double p) { return p > 0.0; }));
}

TEST(VariableTest, AColumnFarFromZeroIsHeldCentred) {
    std::vector<double> sample;
    std::vector<double> centred;
    for (const double z : normals(200, 19)) {
        // Doubles near 1e15 are 2^-3 = 0.125 apart, so a multiple of an eighth can be added to
        // 1e15 and taken off again without rounding.
        centred.push_back(std::ldexp(std::round(z * 8.0), -3));  // eighths: exact at 1e15
        sample.push_back(1e15 + centred.back());
    }
    Variable far(InputParameters{}, sample);
    far.estimateMarginal(edgeProbabilitiesFor(5), pointProbabilitiesFor(5));
    Variable near(InputParameters{}, centred);
    near.estimateMarginal(edgeProbabilitiesFor(5), pointProbabilitiesFor(5));
    // The variable keeps 1e15 in its offset and holds the sample less that amount.
    EXPECT_EQ(far.offset, 1e15);
    EXPECT_EQ(far.sample, centred);
    // Output points and edges equal those of the centred column, so they too are relative to the
    // offset: the place on the original scale is the value plus the offset.
    EXPECT_EQ(far.outputPoints, near.outputPoints);
    EXPECT_EQ(far.outputDensity, near.outputDensity);
    EXPECT_EQ(far.binEdges, near.binEdges);
    EXPECT_EQ(far.binMembers, near.binMembers);
    // Conditional fits work on the centred sample, so the offset does not enter their density.
    EXPECT_EQ(far.estimateConditional({1, 5, 9, 13, 17, 21, 25}),
              near.estimateConditional({1, 5, 9, 13, 17, 21, 25}));
}

TEST(VariableTest, RowsNoCentringCanRepresentAreRefusedSayingWhy) {
    std::vector<double> sample = normals(100, 23);
    for (int i = 0; i < 10; ++i) {
        // Ten rows from 0 to 9e-300 are distinct but closer together than 2^-970, about 1e-292.
        // Subtracting an offset does not widen them, so centring is no help.
        sample.push_back(1e-300 * i);
    }
    Variable variable(InputParameters{}, sample);
    // The marginal fit succeeds, because the other 100 values give the column an ordinary spread.
    variable.estimateMarginal(edgeProbabilitiesFor(3), pointProbabilitiesFor(3));
    Rows rows;
    for (int r = 100; r < 110; ++r) {
        rows.push_back(r);
    }
    try {
        variable.estimateConditional(rows);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& refused) {
        // This selection throws, where too few rows or equal values give zeros. The text must
        // state the limit that was missed.
        EXPECT_NE(std::string(refused.what()).find("narrower than 2^-970"), std::string::npos)
            << refused.what();
    }
}

// A marginal that keeps less of its column gives the same numbers: only the
// bins and the column itself are left out. The sample is large enough for the
// radix sort.
TEST(VariableTest, ColumnUseLeavesOutOnlyBinsAndColumn) {
    const std::vector<double> sample = normals(5000, 13);
    Variable full(InputParameters{}, sample);
    full.estimateMarginal(edgeProbabilitiesFor(4), pointProbabilitiesFor(4));
    ASSERT_EQ(full.sample, sample);
    // Four bins give five member lists when the default use keeps everything.
    ASSERT_EQ(full.binMembers.size(), 5u);
    for (const ColumnUse use : {ColumnUse::conditionalFits, ColumnUse::none}) {
        Variable lean(InputParameters{}, sample);
        lean.estimateMarginal(edgeProbabilitiesFor(4), pointProbabilitiesFor(4), use);
        EXPECT_TRUE(lean.binMembers.empty());
        // Conditional fits still need the column, so that use keeps it; with no further use the
        // column is released as well.
        EXPECT_EQ(lean.sample, use == ColumnUse::none ? std::vector<double>() : sample);
        EXPECT_EQ(lean.binEdges, full.binEdges);
        EXPECT_EQ(lean.binCentres, full.binCentres);
        EXPECT_EQ(lean.outputPoints, full.outputPoints);
        EXPECT_EQ(lean.outputDensity, full.outputDensity);
    }
}

TEST(VariableTest, SinglePointProbabilityStillGivesBothEnds) {
    Variable variable(InputParameters{}, normals(200, 5));
    // One bin from two edge probabilities, and a single point probability. The interpolation
    // returns both ends even so, which makes two points.
    variable.estimateMarginal({0.0, 1.0}, {1.0});
    // The count must follow the points produced, 2, and not the one probability passed in, or the
    // density would be one entry short.
    EXPECT_EQ(variable.pointCount, 2);
    EXPECT_EQ(variable.outputPoints.size(), 2u);
    EXPECT_EQ(variable.outputDensity.size(), 2u);
    EXPECT_EQ(variable.outputPoints.front(), variable.binEdges.front());
    EXPECT_EQ(variable.outputPoints.back(), variable.binEdges.back());
}

// ---------------------------------------------------------------------------
// JointProbability: grids and combinations

struct ProbabilityCase {
    int k;
    std::vector<double> edges;   // empty: not checked
    std::vector<double> points;  // empty: not checked
};

class ProbabilityVectorsTest : public ::testing::TestWithParam<ProbabilityCase> {};

TEST_P(ProbabilityVectorsTest, RunningSumsEndingInExactlyOne) {
    const ProbabilityCase& c = GetParam();
    const JointProbability joint(placeholders(1), c.k);
    if (!c.edges.empty()) {
        EXPECT_EQ(joint.edgeProbabilities, c.edges);
    }
    if (!c.points.empty()) {
        EXPECT_EQ(joint.pointProbabilities, c.points);
    }
    // K bins have K + 1 edges, in steps of 1/K, while K output points include both ends and lie
    // 1/(K - 1) apart.
    EXPECT_EQ(joint.edgeProbabilities.size(), static_cast<std::size_t>(c.k + 1));
    EXPECT_EQ(joint.pointProbabilities.size(), static_cast<std::size_t>(c.k));
}

// Adding 0.1 again and again gives 0.30000000000000004 at the third step and 0.7999999999999999 at
// the eighth. The tenth sum would be 0.9999999999999999, so the exact 1.0 at the end shows that it
// is set rather than summed. Both 10 bins and 11 points use this step.
const std::vector<double> kTenths = {0.0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6, 0.7,
                                      0.7999999999999999, 0.8999999999999999, 1.0};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbabilityVectorsTest,
    ::testing::Values(
        ProbabilityCase{3, {0.0, 0.3333333333333333, 0.6666666666666666, 1.0}, {0.0, 0.5, 1.0}},
        ProbabilityCase{4, {0.0, 0.25, 0.5, 0.75, 1.0},
                        {0.0, 0.3333333333333333, 0.6666666666666666, 1.0}},
        ProbabilityCase{10, kTenths, {}}, ProbabilityCase{11, {}, kTenths}),
    [](const ::testing::TestParamInfo<ProbabilityCase>& info) {
        return "K" + std::to_string(info.param.k);
    });

TEST(JointProbabilityTest, CellCombinationsCountInBaseKWithComponentZeroFastest) {
    using Tuples = std::vector<std::vector<std::int32_t>>;
    // A tuple holds the bins of all variables but the last, so d variables have K^(d - 1) of them.
    // One variable has nothing to condition on and its list is empty.
    EXPECT_TRUE(JointProbability(placeholders(1), 3).cellCombinations.empty());
    EXPECT_EQ(JointProbability(placeholders(2), 3).cellCombinations, (Tuples{{0}, {1}, {2}}));
    EXPECT_EQ(JointProbability(placeholders(3), 2).cellCombinations,
              (Tuples{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
    const JointProbability four(placeholders(4), 3);
    ASSERT_EQ(four.cellCombinations.size(), 27u);
    for (int e = 0; e < 27; ++e) {
        // Entry 14 in base 3 reads {2, 1, 1}, since 14 = 2 + 1 * 3 + 1 * 9.
        EXPECT_EQ(four.cellCombinations[static_cast<std::size_t>(e)],
                  (std::vector<std::int32_t>{e % 3, e / 3 % 3, e / 9}))
            << e;
    }
}

struct IntersectCase {
    const char* name;
    // Both lists must be ascending and free of repeats, as the member lists of bins are.
    std::vector<std::int32_t> a;
    std::vector<std::int32_t> b;
    std::vector<std::int32_t> expected;
};

class IntersectSortedTest : public ::testing::TestWithParam<IntersectCase> {};

TEST_P(IntersectSortedTest, KeepsCommonValuesInOrder) {
    const IntersectCase& c = GetParam();
    EXPECT_EQ(intersectSorted(c.a, c.b), c.expected);
    // The arguments are swapped to show that neither list has a special role, whichever of them is
    // shorter or ends first.
    EXPECT_EQ(intersectSorted(c.b, c.a), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntersectSortedTest,
    ::testing::Values(IntersectCase{"Interleaved", {1, 3, 5, 7, 9}, {2, 3, 4, 9, 10}, {3, 9}},
                      IntersectCase{"Identical", {0, 4, 8}, {0, 4, 8}, {0, 4, 8}},
                      IntersectCase{"Disjoint", {0, 1, 2}, {3, 4}, {}},
                      IntersectCase{"OneEmpty", {}, {1, 2}, {}},
                      IntersectCase{"SubsetAtTheEnds", {0, 5, 6, 7, 99}, {0, 99}, {0, 99}}),
    [](const ::testing::TestParamInfo<IntersectCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// JointProbability: the chain rule

// Dependent columns, each dependent on the others in its own way, so that
// conditioning on a wrong variable's bin or on a wrong bin changes the result.
std::vector<std::vector<double>> dependentColumns(int d, int n, std::uint32_t seed) {
    // Supports up to four columns, the number of formulas below. The deviates are laid out as four
    // blocks of n, so entry v * n + r is source v for row r, and a smaller d leaves the values of
    // its columns unchanged.
    const std::size_t rows = static_cast<std::size_t>(n);
    const std::vector<double> z = normals(n * 4, seed);  // every column draws on four
    std::vector<std::vector<double>> columns(static_cast<std::size_t>(d),
                                             std::vector<double>(rows));
    for (std::size_t r = 0; r < rows; ++r) {
        const auto noise = [&](std::size_t v) { return z[v * rows + r]; };
        const double x0 = noise(0);
        // Column 1 has unit variance again, as 0.8^2 + 0.6^2 = 1, and a correlation of 0.8 with
        // column 0. Column 2 depends on the product of the first two sources, so its spread
        // changes with both. With x0 = 1 and no noise, a row reads 1, 0.8, 0, 0.
        const double mixed[] = {x0, 0.8 * x0 + 0.6 * noise(1), x0 * noise(1) + 0.5 * noise(2),
                                std::exp(0.5 * noise(1)) + 0.3 * noise(3) - x0};
        for (std::size_t v = 0; v < columns.size(); ++v) {
            columns[v][r] = mixed[v];
        }
    }
    return columns;
}

std::vector<Variable> variablesOf(const std::vector<std::vector<double>>& columns) {
    std::vector<Variable> variables;
    for (const auto& column : columns) variables.emplace_back(InputParameters{}, column);
    return variables;
}

struct ChainCase {
    // d is the number of variables, k the grid points for each and n the rows of the sample.
    int d;
    int k;
    int n;
};

// The joint density written out cell by cell, from independently fitted
// variables: f0(i0) * f1(i1 | rows of bin i0 of variable 0) * f2(i2 | rows in
// bin i0 of variable 0 and bin i1 of variable 1) * ...
struct ChainRule {
    std::vector<double> joint;
    std::map<std::pair<int, int>, std::size_t> prefixRows;  // (variable, prefix) -> row count
};

// Takes the variables by value, so the fits here do not touch the caller's and the class under
// test starts from unfitted ones.
ChainRule chainRule(std::vector<Variable> variables, int k) {
    const std::size_t d = variables.size();
    const std::size_t bins = static_cast<std::size_t>(k);
    for (Variable& v : variables) {
        // All marginals are fitted first, as the loop below needs the bins of the earlier
        // variables and the output points of the later ones.
        v.estimateMarginal(edgeProbabilitiesFor(k), pointProbabilitiesFor(k));
    }
    std::size_t size = 1;
    for (std::size_t v = 0; v < d; ++v) size *= bins;
    ChainRule result;
    std::map<std::pair<int, int>, std::vector<double>> factors;
    for (std::size_t cell = 0; cell < size; ++cell) {
        // index[v] is variable v's grid index; the last variable varies fastest.
        std::vector<std::size_t> index(d);
        // Reads the cell number in base k from the last digit up. With k = 3 and d = 3, cell 14
        // gives 14 % 3 = 2, then 4 % 3 = 1, then 1, so the index is {1, 1, 2}. The condition tests
        // v before lowering it, so the unsigned counter stops after 0.
        for (std::size_t v = d, rest = cell; v-- > 0; rest /= bins) index[v] = rest % bins;
        double value = variables[0].outputDensity[index[0]];
        int prefix = 0;
        // A copy, because the list is narrowed further below while the bin itself must stay whole
        // for the other cells.
        Rows rows = variables[0].binMembers[index[0]];
        for (std::size_t later = 1; later < d; ++later) {
            // Numbers the bins of the variables before this one in base k, the earliest being the
            // highest digit. For k = 3, bins 1 and 2 give 1 * 3 + 2 = 5.
            prefix = prefix * k + static_cast<int>(index[later - 1]);
            // For variable 1 the rows are already those of variable 0's bin. From variable 2 on,
            // the bin of the variable just before is added to the condition, so rows shrinks step
            // by step.
            if (later > 1) {
                const Rows& bin = variables[later - 1].binMembers[index[later - 1]];
                Rows common;
                std::set_intersection(rows.begin(), rows.end(), bin.begin(), bin.end(),
                                      std::back_inserter(common));
                rows = common;
            }
            // The variable is part of the key, since one prefix number can occur at several
            // depths: 1 means bin 1 of variable 0, but also bins 0 and 1 of variables 0 and 1.
            const auto key = std::make_pair(static_cast<int>(later), prefix);
            // Cells that differ in later indices share this prefix, so its conditional density is
            // fitted once and reused. The row count is kept for tests that ask which prefixes were
            // too small.
            if (factors.count(key) == 0) {
                factors[key] = variables[later].estimateConditional(rows);
                result.prefixRows[key] = rows.size();
            }
            value *= factors[key][index[later]];
        }
        result.joint.push_back(value);
    }
    return result;
}

class ChainRuleTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainRuleTest, JointIsMarginalTimesConditionalsOfTheSameBins) {
    const ChainCase& c = GetParam();
    // The same unfitted variables go to both sides, so the two share the input but none of the
    // fitted state.
    const std::vector<Variable> variables = variablesOf(dependentColumns(c.d, c.n, 42));
    const ChainRule expected = chainRule(variables, c.k);

    JointProbability joint(variables, c.k);
    joint.compute();
    EXPECT_EQ(joint.jointSize, static_cast<std::int32_t>(expected.joint.size()));
    // Ends the test if the sizes differ, before the loop reads both vectors by one index.
    ASSERT_EQ(joint.jointDensity.size(), expected.joint.size());
    for (std::size_t i = 0; i < expected.joint.size(); ++i) {
        EXPECT_EQ(joint.jointDensity[i], expected.joint[i]) << "cell " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainRuleTest,
                         ::testing::Values(ChainCase{1, 4, 200}, ChainCase{2, 3, 300},
                                           ChainCase{3, 3, 300}, ChainCase{4, 2, 300}),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                             return "d" + std::to_string(info.param.d) + "K" +
                                    std::to_string(info.param.k);
                         });

TEST(JointProbabilityTest, PrefixWithFourRowsOrFewerGivesAZeroBlock) {
    // 22 rows in 5 bins: about 4.4 rows a bin, so some bins of variable 0 hold
    // four rows or fewer and others five or more.
    const std::vector<Variable> variables = variablesOf(dependentColumns(2, 22, 8));
    const ChainRule expected = chainRule(variables, 5);
    JointProbability joint(variables, 5);
    joint.compute();
    ASSERT_EQ(joint.jointDensity, expected.joint);

    bool sawSparse = false;
    bool sawFitted = false;
    for (const auto& [key, rows] : expected.prefixRows) {
        // The last variable varies fastest, so the 5 cells of bin b of variable 0 stand together
        // from b * 5 on. For b = 2 these are cells 10 to 14.
        const auto first = joint.jointDensity.begin() + key.second * 5;
        const bool zero = std::all_of(first, first + 5, [](double p) { return p == 0.0; });
        if (rows <= 4) {
            sawSparse = true;
            EXPECT_TRUE(zero) << "bin " << key.second << " with " << rows << " rows";
        } else {
            sawFitted = true;
            // At least one of the five densities must be non-zero where there were enough rows to
            // fit.
            EXPECT_FALSE(zero) << "bin " << key.second << " with " << rows << " rows";
        }
    }
    // Guards the test itself: with only one kind of bin, one of the two branches above would go
    // unchecked.
    ASSERT_TRUE(sawSparse && sawFitted) << "the fixture no longer has both kinds of bins";
}

TEST(JointProbabilityTest, OneVariableJointIsItsMarginalDensity) {
    const std::vector<Variable> variables = variablesOf({normals(300, 9)});
    JointProbability joint(variables, 6);
    joint.compute();
    // No conditional factor is involved, so the values are passed on without any rounding.
    EXPECT_EQ(joint.jointDensity, joint.variables[0].outputDensity);
    EXPECT_EQ(joint.jointSize, 6);
}

TEST(JointProbabilityTest, ColumnThatCannotBeFittedIsNamed) {
    std::vector<std::vector<double>> columns = dependentColumns(3, 100, 4);
    // The column index in the expected message counts from zero, so the constant column is the
    // second of three.
    columns[1].assign(100, 3.0);
    JointProbability joint(variablesOf(columns), 3);
    ::testing::internal::CaptureStdout();
    try {
        joint.compute();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& failure) {
        EXPECT_NE(std::string(failure.what()).find("samples: column 1 could not be estimated"),
                  std::string::npos)
            << failure.what();
    }
    // Fetched after the try block, so the capture ends whether or not the exception came. The line
    // from the fit is still printed, in addition to the column named in the exception.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "All input data has the same value : 3\n");
}

TEST(JointProbabilityTest, CellsOfTooFewRowsSayLineByLineOnlyWhenAsked) {
    // The same sparse fixture: some bins of variable 0 hold four rows or fewer.
    const std::vector<Variable> variables = variablesOf(dependentColumns(2, 22, 8));
    JointProbability silent(variables, 5);
    ::testing::internal::CaptureStdout();
    silent.compute();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    JointProbability reporting(variables, 5);
    reporting.reportSmallCells = true;
    ::testing::internal::CaptureStdout();
    reporting.compute();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Asking for the lines must not change the numbers.
    EXPECT_EQ(reporting.jointDensity, silent.jointDensity);
    const std::string line =
        "Too few data in a cell to fit column 1 (fewer than 5), its density is set to 0\n";
    // Makes sure that the fixture has sparse cells, since with none of them the comparison below
    // would hold for two empty strings.
    ASSERT_FALSE(printed.empty());
    std::string expected;
    // One line is due for each cell counted in emptyCells. The column in the line is the one being
    // fitted, not the one whose bin selected the rows.
    for (std::int64_t i = 0; i < reporting.emptyCells; ++i) {
        expected += line;
    }
    EXPECT_EQ(printed, expected);
}

TEST(JointProbabilityTest, ACellNoCentringCanRepresentIsNamedWithItsBins) {
    // Column 2 is ordinary except in the rows of bin 0 of column 0, which lie
    // 1e-300 apart: every cell of those rows is refused, the first by index
    // (bin 0 of column 1) is named.
    std::vector<double> first(300);
    std::vector<double> second = normals(300, 29);
    std::vector<double> third = normals(300, 31);
    for (int r = 0; r < 300; ++r) {
        first[static_cast<std::size_t>(r)] = r;
        if (r < 60) {
            third[static_cast<std::size_t>(r)] = 1e-300 * (r % 7);
        }
    }
    JointProbability joint(variablesOf({first, second, third}), 3);
    try {
        joint.compute();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& refused) {
        const std::string what = refused.what();
        // rfind with start position 0 can match nowhere but at the front, so this tests what the
        // message begins with. The number of column 1's bin is left open here.
        EXPECT_EQ(what.rfind("samples: column 2 could not be estimated in the cell (column 0 in "
                             "bin 0, column 1 in bin ",
                             0),
                  0u)
            << what;
        EXPECT_NE(what.find("): its widened range ["), std::string::npos) << what;
        EXPECT_NE(what.find("narrower than 2^-970"), std::string::npos) << what;
    }
}

// ---------------------------------------------------------------------------
// JointProbability: fits on several threads

// Everything a caller of compute() sees.
struct GridRun {
    std::vector<double> joint;
    // Holds two entries for each variable: 2v are the output points of variable v and 2v + 1 its
    // bin centres.
    std::vector<std::vector<double>> coordinates;  // output points, then bin centres
    std::vector<std::string> lines;  // and "pass" after each pass, to show their interleaving
    int passes = 0;
    // Starts true and turns false for good at the first callback that runs on another thread.
    bool passesOnCaller = true;
    // Stays empty when compute() returns normally.
    std::string error;
};

GridRun runGrid(const std::vector<std::vector<double>>& columns, int k, std::int32_t workers) {
    GridRun run;
    JointProbability joint(variablesOf(columns), k);
    // Must be set before compute(), which is where the threads are put to work.
    joint.workers = workers;
    const std::thread::id caller = std::this_thread::get_id();
    // The callback adds to the same vector that receives the captured lines, so the vector records
    // in which order passes and lines came. It holds a reference to run, which outlives the
    // compute() call below.
    joint.onPassFinished = [&run, caller] {
        ++run.passes;
        run.lines.push_back("pass");
        run.passesOnCaller = run.passesOnCaller && std::this_thread::get_id() == caller;
    };
    // Hands back the previous destination, which is put in place again below. As that happens
    // after the catch, it is done for a refused column too.
    std::vector<std::string>* previous = OutputControl::captureInto(&run.lines);
    try {
        joint.compute();
    } catch (const std::invalid_argument& failure) {
        run.error = failure.what();
    }
    OutputControl::captureInto(previous);
    // Read after a failure as well, when the fields hold whatever compute() had reached.
    run.joint = joint.jointDensity;
    for (const Variable& variable : joint.variables) {
        run.coordinates.push_back(variable.outputPoints);
        run.coordinates.push_back(variable.binCentres);
    }
    return run;
}

// A later column that is a step function of x: cells whose rows share one
// step print a line naming that value, so the lines' order shows the cells'.
std::vector<std::vector<double>> steppedColumns(int d, int n) {
    // Meant for d = 2 or 3. The stepped column comes last, right after the x it is made from; with
    // d = 3 an unrelated column goes in front.
    const std::vector<double> x = normals(n, 21);
    std::vector<std::vector<double>> columns;
    if (d == 3) {
        columns.push_back(normals(n, 22));
    }
    columns.push_back(x);
    std::vector<double> step;
    for (const double value : x) {
        // The steps are 2/3 wide: values from 0 up to 2/3 give 0, those from there up to 4/3 give
        // 1. A bin of x that lies inside one step therefore selects equal values, which cannot be
        // fitted and print their line.
        step.push_back(std::floor(1.5 * value));
    }
    columns.push_back(step);
    return columns;
}

class GridWorkersTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(GridWorkersTest, AnyNumberOfWorkersGivesTheSerialGridLinesAndPasses) {
    const ChainCase c = GetParam();
    const auto columns = steppedColumns(c.d, c.n);
    const GridRun serial = runGrid(columns, c.k, 1);
    ASSERT_EQ(serial.error, "");
    // One pass for each marginal and one for each cell of the conditional levels. Two variables
    // with k = 10 make 2 + 10 = 12 passes, three with k = 6 make 3 + 6 + 36 = 45.
    int expectedPasses = c.d;
    for (int level = 1, cells = c.k; level < c.d; ++level, cells *= c.k) {
        expectedPasses += cells;
    }
    EXPECT_EQ(serial.passes, expectedPasses);
    EXPECT_TRUE(serial.passesOnCaller);
    // The vector also holds one entry for each pass, so this asks for at least three printed
    // lines. Without them, comparing the order below would say little.
    ASSERT_GE(serial.lines.size(), static_cast<std::size_t>(serial.passes) + 3)
        << "the fixture no longer prints lines";
    for (const std::int32_t workers : {2, 3}) {
        const GridRun many = runGrid(columns, c.k, workers);
        EXPECT_EQ(many.error, "") << workers;
        EXPECT_EQ(many.joint, serial.joint) << workers;
        EXPECT_EQ(many.coordinates, serial.coordinates) << workers;
        // Lines and passes must interleave exactly as in the serial run, even though cells may
        // finish in another order on several threads.
        EXPECT_EQ(many.lines, serial.lines) << workers;
        EXPECT_EQ(many.passes, serial.passes) << workers;
        // Callbacks stay on the thread that called compute(), so a caller's callback needs no
        // locking of its own.
        EXPECT_TRUE(many.passesOnCaller) << workers;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GridWorkersTest,
                         ::testing::Values(ChainCase{2, 10, 600}, ChainCase{3, 6, 900}),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                             return "D" + std::to_string(info.param.d);
                         });

// Columns 1 and 2 cannot be fitted, and fail at once while column 0 is still
// being fitted: the run names column 1 and writes only the lines and passes
// a serial run gets to before it stops there.
TEST(GridWorkersTest, TheLowestColumnThatCannotBeFittedIsReported) {
    // The two constant columns hold different values, 3 and 5, so the printed line tells which of
    // them was reported.
    std::vector<std::vector<double>> columns = {normals(4000, 5), std::vector<double>(4000, 3.0),
                                                std::vector<double>(4000, 5.0)};
    for (const std::int32_t workers : {1, 2, 3}) {
        const GridRun run = runGrid(columns, 4, workers);
        EXPECT_EQ(run.error.rfind("samples: column 1 could not be estimated: ", 0), 0u)
            << workers << ": " << run.error;
        // One pass for column 0, then the line of column 1. A line about the value 5 would mean
        // that output of column 2 got through although a serial run stops before it.
        EXPECT_EQ(run.lines,
                  (std::vector<std::string>{"pass", "All input data has the same value : 3\n"}))
            << workers;
        EXPECT_EQ(run.passes, 1) << workers;
        EXPECT_TRUE(run.passesOnCaller) << workers;
    }
}

}  // namespace
}  // namespace ostrel
