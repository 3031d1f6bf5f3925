/*
 * Checks the matrix entry point of the estimation, the argument check in front of it, and the
 * bound check and value copy of the single-sample fit. The estimation tests build columns from
 * seeded deviates, pass them through a helper that flattens them and sizes both output buffers,
 * and compare the result bit for bit with the same work done through Variable and
 * JointProbability. The rejection tests need the error text as well as untouched output buffers.
 * The size tests pin the largest shapes that still fit a signed 32-bit count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/InputParameters.hpp"
#include "module/fitSample.hpp"
#include "module/runEstimation.hpp"
#include "multivariate/JointProbability.hpp"
#include "multivariate/Variable.hpp"

namespace ostrel {
namespace {

using Column = std::vector<double>;

// Box-Muller deviates from mt19937 (a fixed sequence on every platform).
Column normals(int count, std::uint32_t seed) {
    // The added 0.5 keeps the uniform value strictly between 0 and 1: a draw of 0 gives 0.5 /
    // 2^32, so the logarithm below stays finite.
    std::mt19937 engine(seed);
    const auto uniform = [&engine] { return (engine() + 0.5) / 4294967296.0; };
    Column values;
    while (static_cast<int>(values.size()) < count) {
        // One value takes two uniform draws, one for the radius and one for the angle. The sine
        // partner is not formed, so n values use up 2n draws.
        values.push_back(std::sqrt(-2.0 * std::log(uniform())) *
                         std::cos(6.283185307179586 * uniform()));
    }
    return values;
}

// Three columns of different shape and dependence, so that a column taken for
// another, or rows out of order, show in the results.
std::vector<Column> threeColumns(int n) {
    // Two seeds give two unrelated sources. Columns 0 and 2 share no draw, while column 1 mixes
    // both, so it depends on each of them. With a = b = 0 a row reads 0, 10, 1.
    const Column a = normals(n, 1);
    const Column b = normals(n, 2);
    std::vector<Column> columns(3, Column(static_cast<std::size_t>(n)));
    for (std::size_t r = 0; r < a.size(); ++r) {
        columns[0][r] = a[r];
        columns[1][r] = 10.0 + 3.0 * (a[r] + 0.5 * b[r]);
        columns[2][r] = std::exp(0.7 * b[r]);
    }
    return columns;
}

// Puts the columns end to end, so row r of column c lands at c * n + r. This holds when the
// columns are equally long.
Column columnMajor(const std::vector<Column>& columns) {
    Column data;
    for (const Column& c : columns) data.insert(data.end(), c.begin(), c.end());
    return data;
}

// The coordinates of variable v are the k entries from v * k on; the joint density has k^d cells.
struct Outputs {
    Column coordinates;
    Column joint;
};

// Reads the row count from the first column, so at least one column is needed and the others must
// be as long. Three columns with k = 3 give 9 coordinates and 27 cells.
Outputs run(const std::vector<Column>& columns, int k) {
    const int d = static_cast<int>(columns.size());
    const int n = static_cast<int>(columns[0].size());
    Outputs out{Column(static_cast<std::size_t>(d * k)),
                Column(static_cast<std::size_t>(std::pow(k, d)))};
    const Column data = columnMajor(columns);
    runEstimation(data.data(), n, d, k, out.coordinates.data(), out.joint.data());
    return out;
}

TEST(RunEstimationTest, EachColumnBecomesOneVariableInRowOrder) {
    // The same estimation built by hand from the columns: the matrix split must
    // give variable v the n values of column v, row by row.
    const std::vector<Column> columns = threeColumns(240);
    const int k = 3;
    std::vector<Variable> variables;
    for (const Column& c : columns) variables.emplace_back(InputParameters{}, c);
    JointProbability expected(variables, k);
    expected.compute();

    const Outputs out = run(columns, k);
    // The vectors are compared without tolerance, so both routes must carry out the same
    // floating-point operations in the same order.
    EXPECT_EQ(out.joint, expected.jointDensity);
    for (int v = 0; v < 3; ++v) {
        // With three columns the coordinates are the bin centres; the parameterised test below
        // covers fewer columns, where they are output points.
        const Column& centres = expected.variables[static_cast<std::size_t>(v)].binCentres;
        EXPECT_EQ(Column(out.coordinates.begin() + v * k, out.coordinates.begin() + (v + 1) * k),
                  centres)
            << "variable " << v;
    }

    // Swapping two columns changes which variable is conditioned on which.
    const Outputs swapped = run({columns[1], columns[0], columns[2]}, k);
    EXPECT_NE(swapped.joint, out.joint);
}

// States which of the two coordinate sources a given number of columns must yield: output points
// for one or two columns, bin centres for three.
struct SourceCase {
    int d;
    bool centres;  // coordinates are bin centres rather than output points
};

class CoordinateSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(CoordinateSourceTest, CoordinatesComeFromEachColumnsOwnMarginalFit) {
    const SourceCase& c = GetParam();
    const int k = 4;
    const std::vector<Column> all = threeColumns(300);
    const std::vector<Column> columns(all.begin(), all.begin() + c.d);
    const Outputs out = run(columns, k);
    // Built just for the two probability vectors its constructor derives from k. The one-value
    // placeholder is not fitted, because compute() is not called.
    const JointProbability grids(std::vector<Variable>(1, Variable(InputParameters{}, {0.0})), k);
    for (int v = 0; v < c.d; ++v) {
        Variable alone(InputParameters{}, columns[static_cast<std::size_t>(v)]);
        // Fits this column with no knowledge of the others, so a coordinate that depended on a
        // neighbouring column would differ.
        alone.estimateMarginal(grids.edgeProbabilities, grids.pointProbabilities);
        const Column& expected = c.centres ? alone.binCentres : alone.outputPoints;
        EXPECT_EQ(Column(out.coordinates.begin() + v * k, out.coordinates.begin() + (v + 1) * k),
                  expected)
            << "variable " << v;
        // With a single column there is nothing to condition on, so the joint density is the
        // marginal density itself.
        if (v == 0 && c.d == 1) {
            EXPECT_EQ(out.joint, alone.outputDensity);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CoordinateSourceTest,
                         ::testing::Values(SourceCase{1, false}, SourceCase{2, false},
                                           SourceCase{3, true}),
                         [](const ::testing::TestParamInfo<SourceCase>& info) {
                             return "d" + std::to_string(info.param.d);
                         });

struct RejectCase {
    const char* name;
    std::int64_t rows;
    std::int64_t columns;
    std::int64_t gridCount;
    // Counts through the column-major data, so it stands for row badIndex % rows of column
    // badIndex / rows.
    std::int64_t badIndex;  // element set to NaN, or -1
    const char* message;
};

class ArgumentCheckTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ArgumentCheckTest, RejectsBeforeAnyWorkAndWritesNothing) {
    const RejectCase& c = GetParam();
    // The shape of 2^30 rows by 2 columns is too large to allocate here, so that case passes a
    // null pointer and skips the run below. The product is formed in 64 bits, where 2^31 does not
    // overflow.
    const bool small = c.rows * c.columns <= 1000;
    Column data;
    if (small) {
        data = normals(static_cast<int>(c.rows * c.columns), 3);
        if (c.badIndex >= 0) data[static_cast<std::size_t>(c.badIndex)] = std::nan("");
    }
    try {
        checkEstimationArguments(small ? data.data() : nullptr, c.rows, c.columns, c.gridCount);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& failure) {
        // Looks for a part of the message, so the wording around it may change without failing the
        // test.
        EXPECT_NE(std::string(failure.what()).find(c.message), std::string::npos) << failure.what();
    }
    if (small) {
        // Filled with a marker value, so a single write before the exception shows up in the
        // comparisons at the end.
        Column coordinates(64, -7.0);
        Column joint(4096, -7.0);
        EXPECT_THROW(runEstimation(data.data(), static_cast<std::int32_t>(c.rows),
                                   static_cast<std::int32_t>(c.columns),
                                   static_cast<std::int32_t>(c.gridCount), coordinates.data(),
                                   joint.data()),
                     std::invalid_argument);
        EXPECT_EQ(coordinates, Column(64, -7.0));
        EXPECT_EQ(joint, Column(4096, -7.0));
    }
}

// The two overflow cases miss the 32-bit limit of 2^31 - 1 by one: 2^31 cells from 31 columns at
// gridCount 2, and 2^30 * 2 = 2^31 values.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentCheckTest,
    ::testing::Values(
        RejectCase{"GridCountOne", 50, 2, 1, -1, "gridCount must be at least 2, got 1"},
        RejectCase{"GridCountNegative", 50, 2, -1, -1, "gridCount must be at least 2, got -1"},
        RejectCase{"FourRows", 4, 2, 3, -1, "got shape (4, 2)"},
        RejectCase{"NoColumn", 50, 0, 3, -1, "got shape (50, 0)"},
        // Element 57 of a column-major 50 x 2 matrix is row 7 of column 1.
        RejectCase{"NotANumber", 50, 2, 3, 57, "at row 7, column 1"},
        RejectCase{"GridCellsBeyondInt32", 5, 31, 2, -1, "gridCount ** columns"},
        RejectCase{"ValuesBeyondInt32", 1073741824, 2, 2, -1, "samples has"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

TEST(EstimationSizeTest, CountsFitInt32) {
    // A null pointer is accepted, so sizes can be worked out from the shape without a matrix. Two
    // columns at 3 points give 2 * 3 = 6 coordinates and 3^2 = 9 cells.
    const EstimationSize two = checkEstimationArguments(nullptr, 5, 2, 3);
    EXPECT_EQ(two.coordinateCount, 6);
    EXPECT_EQ(two.jointCount, 9);
    // The largest grid that still fits: K^d = 2^31 - 1 cells.
    const EstimationSize widest = checkEstimationArguments(nullptr, 5, 1, 2147483647);
    EXPECT_EQ(widest.jointCount, 2147483647);
    // 46341^2 = 2147488281 passes 2^31 - 1 = 2147483647, while 46340^2 = 2147395600 stays under
    // it.
    EXPECT_THROW(checkEstimationArguments(nullptr, 5, 2, 46341), std::invalid_argument);
    EXPECT_NO_THROW(checkEstimationArguments(nullptr, 5, 2, 46340));
    // 1073741823 * 2 = 2147483646 values, the last even count within the limit.
    EXPECT_NO_THROW(checkEstimationArguments(nullptr, 1073741823, 2, 2));
}

TEST(RunEstimationTest, RepeatedRunsAreIdentical) {
    const std::vector<Column> all = threeColumns(200);
    const std::vector<Column> columns(all.begin(), all.begin() + 2);
    const Outputs first = run(columns, 4);
    const Outputs second = run(columns, 4);
    // Equality to the last bit shows that the first run leaves no state behind that alters the
    // second.
    EXPECT_EQ(first.coordinates, second.coordinates);
    EXPECT_EQ(first.joint, second.joint);
}

// A value outside a known bound is refused before any work, naming the value,
// its index and the bound; values on a bound are inside.
TEST(FitSampleTest, ValuesOutsideKnownBoundsAreRefused) {
    InputParameters parameters;
    parameters.lowerBound = 0.0;
    parameters.upperBound = 10.0;
    // The temporary vector lives until the end of the full expression, so the pointer is valid
    // throughout the call.
    EXPECT_NO_THROW(checkWithinBounds(std::vector<double>{0.0, 10.0, 5.0}.data(), 3, parameters));
    const std::vector<double> low = {1.0, 2.0, -0.5, 3.0, 4.0, 5.0};
    try {
        fitSample(low, parameters);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        // The index counts from zero in the caller's order: -0.5 is the third value.
        EXPECT_EQ(std::string(error.what()), "value -0.5 at index 2 lies below the lower bound 0");
    }
    const std::vector<double> high = {1.0, 2.0, 3.0, 12.0, 4.0, 5.0};
    EXPECT_THROW(fitSample(high, parameters), std::invalid_argument);
}

// The copy a caller asks for holds the values bit for bit, whether the
// direct fit makes it beside its walk (a large sample on two workers), after
// the fit (a small one), or another method after its own; and asking for it
// leaves the fit as it is.
TEST(FitSampleTest, CopiesTheValuesItIsAskedToKeep) {
    std::mt19937_64 generator(41);
    std::normal_distribution<double> normal;
    for (const std::size_t count : {std::size_t{500}, std::size_t{70000}}) {
        std::vector<double> values(count);
        for (double& value : values) {
            value = normal(generator);
        }
        // Negative zero compares equal to zero, so a lost sign would pass a comparison by value;
        // the byte comparison below catches it.
        values[3] = -0.0;
        for (const FitMethod method : {FitMethod::direct, FitMethod::fast}) {
            SCOPED_TRACE(std::to_string(count) + (method == FitMethod::direct ? " direct" : " fast"));
            const InputParameters parameters;
            // Starts with a value that is not in the sample, so an element left unwritten makes
            // the comparison fail.
            std::vector<double> copy(count, 7.0);
            const FittedDensity kept =
                fitSample(values.data(), count, parameters, method, copy.data());
            EXPECT_EQ(std::memcmp(copy.data(), values.data(), count * sizeof(double)), 0);
            const FittedDensity plain = fitSample(values.data(), count, parameters, method);
            // The multipliers of the fit with a copy and the fit without one must agree exactly
            // for either method.
            EXPECT_EQ(kept.multipliers, plain.multipliers);
        }
    }
}

}  // namespace
}  // namespace ostrel
