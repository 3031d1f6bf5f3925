/*
 * Holds the node, matrix and weight kernels to the exact bits of plain scalar loops, at each
 * vector width that VectorUnits reports as supported. A test draws its inputs from a seeded
 * generator, works out the expected result with a loop written here or with a scalar kernel call,
 * then runs the kernel width by width and compares the bytes. Buffers often carry extra entries
 * set to -7.0, so that a write outside the result shows up too. Since the comparison is of bits
 * and not within a tolerance, the order of additions in the reference loops is part of what is
 * tested. The shapes and orders come from the two tables of instances, one for the penalised
 * kernels and one for the weight sums.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include "engine/kernels/MatrixKernel.hpp"
#include "engine/kernels/NodeKernel.hpp"
#include "engine/kernels/VectorUnits.hpp"
#include "engine/kernels/WeightKernel.hpp"
#include "engine/likelihood/ClenshawCurtis.hpp"

namespace ostrel {
namespace {

using Width = VectorUnits::Width;

// Scalar is in the list as well, so the kernels' own scalar path is checked against the loops here
// and not taken as the reference.
const Width everyWidth[] = {Width::scalar, Width::sse2, Width::avx2, Width::avx512};

// Uniform values in [low, high) from a fixed xorshift stream.
std::vector<double> values(std::size_t count, double low, double high, std::uint32_t seed) {
    // The seed must not be zero: xorshift maps a zero state to itself, and every value would then
    // be low. The same seed gives the same values on each run, and a longer vector begins with the
    // values of a shorter one.
    std::vector<double> out(count);
    std::uint32_t state = seed;
    for (double& x : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The state is below 2^32, so the quotient stays below 1 and high is not reached. A state
        // of 2^31 gives 0.5, the middle of the range.
        x = low + (high - low) * (state / 4294967296.0);
    }
    return out;
}

// Compares bytes because == would call 0.0 and -0.0 equal and a NaN unequal to itself. Empty
// vectors are settled before memcmp, as their data() may be null, which memcmp does not accept
// even for a length of zero.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

struct Shape {
    int count;  // nodes, or the length of each row
    int terms;  // terms of the series, steps of the recurrence, or rows
};

// GoogleTest finds this operator when it prints the parameter of a failed test, which then reads
// "33 by 9" and not a dump of bytes.
std::ostream& operator<<(std::ostream& out, const Shape& s) {
    return out << s.count << " by " << s.terms;
}

// Carries no state of its own; each test reads the two numbers of the shape in its own sense and
// may round or enlarge them to what its kernel takes.
class PenalisedKernelTest : public testing::TestWithParam<Shape> {};

// Clenshaw's recurrence node by node, the loop the fit's series once ran.
TEST_P(PenalisedKernelTest, SeriesAtNodesInEveryWidthHasTheScalarBits) {
    const Shape s = GetParam();
    // Two more than the shape asks for, so that even the shape with no terms has a coefficient at
    // index 1 for the recurrence to start from.
    const int terms = s.terms + 2;
    const std::vector<double> t = values(static_cast<std::size_t>(s.count), -1.0, 1.0, 11u);
    const std::vector<double> lambda = values(static_cast<std::size_t>(terms), -30.0, 30.0, 5u);
    std::vector<double> expected(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        double b1 = 0.0, b2 = 0.0;
        // Runs from the highest coefficient down and stops at 1, so lambda[0] has no part in the
        // result. With three terms the steps give b1 = lambda[1] + 2 t lambda[2] and b2 =
        // lambda[2], and the last line yields lambda[1] t + lambda[2] (2 t^2 - 1).
        for (int k = terms - 1; k >= 1; --k) {
            // The grouping fixes the rounding: the product is added to the coefficient first and
            // b2 subtracted after. Regrouping the terms, here or in the kernel, can change the
            // last bit and fail the test.
            const double b0 = lambda[static_cast<std::size_t>(k)] + 2.0 * t[i] * b1 - b2;
            b2 = b1;
            b1 = b0;
        }
        expected[i] = t[i] * b1 - b2;
    }
    for (const Width width : everyWidth) {
        // A width the machine lacks is passed over without a failure, so a pass speaks only for
        // the widths that were run.
        if (!VectorUnits::supported(width)) {
            continue;
        }
        // One entry more than there are nodes; it has to keep its -7.0, and is dropped before the
        // comparison with the expected values.
        std::vector<double> out(t.size() + 1, -7.0);
        NodeKernel::clenshaw(width, t.data(), t.size(), lambda.data(), terms, out.data());
        EXPECT_EQ(out.back(), -7.0) << "wrote past the end";
        out.pop_back();
        EXPECT_TRUE(sameBits(out, expected)) << "width " << static_cast<int>(width);
    }
}

// The largest value as the loop max(largest, x_i) finds it, where NaN is
// never taken and of equal values the first stays: the bits of the loop's
// result, zeros' signs included.
TEST_P(PenalisedKernelTest, LargestInEveryWidthIsTheLoopsValue) {
    const Shape s = GetParam();
    const std::size_t count = static_cast<std::size_t>(s.count);
    std::vector<std::vector<double>> cases;
    cases.push_back(values(count, -50.0, 30.0, 31u));
    std::vector<double> zeros = values(count, -5.0, -1.0, 32u);
    // The other values are below zero, so the zeros are the largest, and i / 7 grows by one per
    // step, so their signs alternate. For 64 values the first zero is at 21, where 21 / 7 = 3 is
    // odd, so -0.0 has to win over the 0.0 at 28.
    for (std::size_t i = count / 3; i < count; i += 7) {
        zeros[i] = (i / 7) % 2 == 0 ? 0.0 : -0.0;
    }
    cases.push_back(zeros);
    std::vector<double> odd = values(count, -5.0, 5.0, 33u);
    // Steps of five alternate between even and odd indices: NaN at 0, minus infinity at 5, NaN at
    // 10. The NaN in first place catches a search that starts from x[0] and can't get away from
    // it.
    for (std::size_t i = 0; i < count; i += 5) {
        odd[i] = i % 2 == 0 ? std::nan("") : -std::numeric_limits<double>::infinity();
    }
    cases.push_back(odd);
    // With nothing but NaN the loop keeps its starting value, so minus infinity is expected, the
    // same as for an empty input.
    cases.push_back(std::vector<double>(count, std::nan("")));
    for (const auto& x : cases) {
        double expected = -std::numeric_limits<double>::infinity();
        for (const double v : x) {
            // The order of the arguments matters. std::max returns its first argument unless that
            // is less than the second, so a NaN or an equal value leaves expected alone; swapped,
            // a NaN would be taken and the later of two zeros would win.
            expected = std::max(expected, v);
        }
        for (const Width width : everyWidth) {
            if (!VectorUnits::supported(width)) {
                continue;
            }
            const double got = NodeKernel::largest(width, x.data(), x.size());
            // Compared by memcmp because EXPECT_EQ on the doubles themselves would let 0.0 pass
            // for -0.0.
            EXPECT_EQ(std::memcmp(&got, &expected, sizeof(double)), 0)
                << "width " << static_cast<int>(width) << ": " << got << " for " << expected;
        }
    }
}

// The second and third derivatives of T_1 .. T_highest by their recurrences,
// node by node, into rows of a wider stride whose spare entries stay as they
// were.
TEST_P(PenalisedKernelTest, DerivativesInEveryWidthHaveTheScalarBits) {
    const Shape s = GetParam();
    const std::size_t count = static_cast<std::size_t>(s.count);
    const int highest = s.terms;
    // Each node's row has three entries beyond its highest derivatives. They hold -7.0 in both
    // vectors, so a kernel that spills past a row's end fails the comparison.
    const std::size_t stride = static_cast<std::size_t>(highest) + 3;
    const std::vector<double> t = values(count, -1.0, 1.0, 21u);
    for (const int derivative : {2, 3}) {
        std::vector<double> expected(count * stride + 1, -7.0);
        for (std::size_t i = 0; i < count; ++i) {
            // The pairs hold T, T', T'' and T''' at degrees j - 1 and j, starting from T_0 = 1 and
            // T_1 = t. Differentiating T_(j+1) = 2 t T_j - T_(j-1) n times adds 2n times the next
            // lower derivative, hence the factors 2, 4 and 6 below.
            double v0 = 1.0, v1 = t[i], d0 = 0.0, d1 = 1.0, s0 = 0.0, s1 = 0.0, u0 = 0.0,
                   u1 = 0.0;
            for (int j = 1; j <= highest; ++j) {
                // Degree j goes to column j - 1 and is stored before the step to the next degree.
                // For T_3 = 4 t^3 - 3 t, column 2 receives 24 t as the second derivative or 24 as
                // the third.
                expected[i * stride + static_cast<std::size_t>(j - 1)] =
                    derivative == 3 ? u1 : s1;
                const double v2 = 2.0 * t[i] * v1 - v0;
                const double d2 = 2.0 * t[i] * d1 + 2.0 * v1 - d0;
                const double s2 = 2.0 * t[i] * s1 + 4.0 * d1 - s0;
                const double u2 = 2.0 * t[i] * u1 + 6.0 * s1 - u0;
                // The shift comes after all four new values are found, since each needs the old
                // value of the order below it. In each pair the older entry is overwritten first,
                // or the middle value would be lost.
                v0 = v1, v1 = v2, d0 = d1, d1 = d2, s0 = s1, s1 = s2, u0 = u1, u1 = u2;
            }
        }
        for (const Width width : everyWidth) {
            if (!VectorUnits::supported(width)) {
                continue;
            }
            std::vector<double> got(count * stride + 1, -7.0);
            NodeKernel::derivatives(width, t.data(), count, derivative, highest, got.data(),
                                    stride);
            EXPECT_TRUE(sameBits(got, expected))
                << "width " << static_cast<int>(width) << ", derivative " << derivative;
        }
    }
}

// Every step weighed into its eight partial sums by the node's lane, nodes in
// ascending order; before and now left on the last two steps.
TEST_P(PenalisedKernelTest, MomentStepsInEveryWidthHaveTheScalarBits) {
    const Shape s = GetParam();
    // Rounded down to whole groups of eight: 65 nodes become 64, and 7 become none, in which case
    // the sums must come back as they went in.
    const std::size_t count = static_cast<std::size_t>(s.count) / 8 * 8;
    const std::size_t steps = static_cast<std::size_t>(s.terms);
    const std::vector<double> t = values(count, -1.0, 1.0, 3u);
    const std::vector<double> weight = values(count, 0.0, 2.0, 9u);
    // The sums start from values other than zero, so a kernel that overwrites them where it should
    // add is found out.
    const std::vector<double> start = values(8 * steps, -1.0, 1.0, 4u);
    // Ones and t are T_0 and T_1 at the nodes, so the first step produces T_2 and step m adds
    // weight times T_(m+2).
    std::vector<double> twice(count), before(count, 1.0), now(t);
    for (std::size_t i = 0; i < count; ++i) {
        twice[i] = 2.0 * t[i];
    }
    std::vector<double> sums(start), b(before), c(now);
    for (std::size_t m = 0; m < steps; ++m) {
        for (std::size_t i = 0; i < count; ++i) {
            const double next = twice[i] * c[i] - b[i];
            // Node i goes to partial sum i % 8 of its step, so nodes 0, 8 and 16 share the first
            // one. The eight are left apart, as adding them up in here would hide a node put in
            // the wrong lane.
            sums[8 * m + i % 8] = sums[8 * m + i % 8] + weight[i] * next;
            b[i] = c[i];
            c[i] = next;
        }
    }
    for (const Width width : everyWidth) {
        if (!VectorUnits::supported(width)) {
            continue;
        }
        // Fresh copies for every width, because the kernel advances before and now in place and
        // adds to the sums.
        std::vector<double> got(start), gotBefore(before), gotNow(now);
        got.push_back(-7.0);
        NodeKernel::momentSteps(width, gotBefore.data(), gotNow.data(), twice.data(),
                                weight.data(), count, got.data(), steps);
        EXPECT_EQ(got.back(), -7.0) << "wrote past the sums";
        got.pop_back();
        EXPECT_TRUE(sameBits(got, sums)) << "width " << static_cast<int>(width);
        EXPECT_TRUE(sameBits(gotBefore, b) && sameBits(gotNow, c))
            << "width " << static_cast<int>(width);
    }
}

// Rows against one vector in eight partial sums each, and rows added into
// one row factor by factor, both in the scalar order.
TEST_P(PenalisedKernelTest, MatrixLoopsInEveryWidthHaveTheScalarBits) {
    const Shape s = GetParam();
    const std::size_t length = static_cast<std::size_t>(s.count);
    const std::size_t rowCount = static_cast<std::size_t>(s.terms);
    std::vector<std::vector<double>> matrix;
    std::vector<const double*> rows;
    for (std::size_t r = 0; r < rowCount; ++r) {
        matrix.push_back(values(length, -3.0, 3.0, 100u + static_cast<std::uint32_t>(r)));
    }
    // rows owns nothing and points into matrix, which must stay alive and keep its size for as
    // long as the kernels read through these pointers.
    for (const auto& row : matrix) {
        rows.push_back(row.data());
    }
    const std::vector<double> b = values(length, -3.0, 3.0, 7u);
    const std::vector<double> factors = values(rowCount, -2.0, 2.0, 8u);
    const std::vector<double> into = values(length, -1.0, 1.0, 6u);
    std::vector<double> products(rowCount);
    for (std::size_t r = 0; r < rowCount; ++r) {
        double partial[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        std::size_t i = 0;
        // Only whole groups of eight go into the partial sums. A length of 9 makes one group and
        // leaves element 8 for the tail; a length of 7 makes none, and the tail adds all seven
        // products to a sum of zero.
        for (; i + 8 <= length; i += 8) {
            for (std::size_t j = 0; j < 8; ++j) {
                partial[j] = partial[j] + matrix[r][i + j] * b[i + j];
            }
        }
        // The partial sums are joined in pairs, then fours, then both halves, and the tail is
        // added after that. Another order can round differently, so this is the sequence that
        // dot() and dots() are bound to.
        double sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                     ((partial[4] + partial[5]) + (partial[6] + partial[7]));
        for (; i < length; ++i) {
            sum = sum + matrix[r][i] * b[i];
        }
        products[r] = sum;
        EXPECT_EQ(MatrixKernel::dot(rows[r], b.data(), length), sum);
    }
    for (const bool subtract : {false, true}) {
        std::vector<double> expected(into);
        for (std::size_t c = 0; c < length; ++c) {
            // The rows are taken in ascending order within each column, one product added at a
            // time. The order of the columns is free, since no column's result enters another.
            for (std::size_t r = 0; r < rowCount; ++r) {
                const double term = factors[r] * matrix[r][c];
                expected[c] = subtract ? expected[c] - term : expected[c] + term;
            }
        }
        for (const Width width : everyWidth) {
            if (!VectorUnits::supported(width)) {
                continue;
            }
            std::vector<double> got(into);
            got.push_back(-7.0);
            MatrixKernel::accumulateRows(width, got.data(), length, rows.data(),
                                         factors.data(), rowCount, subtract);
            EXPECT_EQ(got.back(), -7.0) << "wrote past the row";
            got.pop_back();
            EXPECT_TRUE(sameBits(got, expected))
                << "width " << static_cast<int>(width) << (subtract ? ", subtracted" : "");
        }
    }
    for (const Width width : everyWidth) {
        if (!VectorUnits::supported(width)) {
            continue;
        }
        // One product per row and a spare entry behind them; with no rows the spare entry is all
        // there is, and it must be left alone.
        std::vector<double> got(rowCount + 1, -7.0);
        MatrixKernel::dots(width, rows.data(), rowCount, b.data(), length, got.data());
        EXPECT_EQ(got.back(), -7.0) << "wrote past the products";
        got.pop_back();
        EXPECT_TRUE(sameBits(got, products)) << "width " << static_cast<int>(width);
    }
}

// Rows against up to eight columns, each product as dot() sums it; and rows
// that are zero past their own index subtracted from up to eight targets,
// every product taken in ascending order, the zeros' too.
TEST_P(PenalisedKernelTest, BlockLoopsInEveryWidthHaveTheScalarBits) {
    const Shape s = GetParam();
    const std::size_t length = static_cast<std::size_t>(s.count) / 8 * 8;
    const std::size_t rowCount = static_cast<std::size_t>(s.terms);
    std::vector<std::vector<double>> matrix, lowerRows;
    std::vector<const double*> rows, lower;
    // At least eight rows are built even if the shape has fewer, because up to eight of them serve
    // as columns below. Only the first rowCount are used as rows.
    for (std::size_t r = 0; r < std::max<std::size_t>(rowCount, 8); ++r) {
        matrix.push_back(values(length, -3.0, 3.0, 200u + static_cast<std::uint32_t>(r)));
        lowerRows.push_back(matrix.back());
        // Row r keeps its entries 0 to r and is zero from r + 1 on, so row 2 has three entries
        // left.
        for (std::size_t c = r + 1; c < length; ++c) {
            lowerRows.back()[c] = 0.0;
        }
    }
    for (std::size_t r = 0; r < matrix.size(); ++r) {
        rows.push_back(matrix[r].data());
        lower.push_back(lowerRows[r].data());
    }
    for (const std::size_t columnCount : {std::size_t{1}, std::size_t{5}, std::size_t{8}}) {
        // The columns are the last rows, so that a row can meet itself.
        const double* const* columns = rows.data() + (rows.size() - columnCount);
        // Each row takes eight places however many columns there are. With five columns row r
        // fills 8 r to 8 r + 4, and the other three must still hold -7.0 afterwards.
        std::vector<double> expected(8 * rowCount + 1, -7.0);
        for (std::size_t r = 0; r < rowCount; ++r) {
            for (std::size_t c = 0; c < columnCount; ++c) {
                expected[8 * r + c] = MatrixKernel::dot(rows[r], columns[c], length);
            }
        }
        for (const Width width : everyWidth) {
            if (!VectorUnits::supported(width)) {
                continue;
            }
            std::vector<double> got(8 * rowCount + 1, -7.0);
            MatrixKernel::crossDots(width, rows.data(), rowCount, columns, columnCount, length,
                                    got.data());
            EXPECT_TRUE(sameBits(got, expected))
                << "width " << static_cast<int>(width) << ", " << columnCount << " columns";
        }
    }
    // Row p ends at its own index p, so no more rows are used than there are entries in a row. For
    // 7 by 2 the length is rounded to 0, and so no row is subtracted.
    const std::size_t count = std::min(rowCount, length);
    for (const std::size_t targets : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
        std::vector<std::vector<double>> start, factors;
        std::vector<const double*> factorRows;
        for (std::size_t t = 0; t < targets; ++t) {
            start.push_back(values(length + 1, 0.5, 1.5, 300u + static_cast<std::uint32_t>(t)));
            // The entry behind each target is part of the compared vectors, so a write past the
            // row makes the comparison with expected fail without a check of its own.
            start.back()[length] = -7.0;
            factors.push_back(values(count, -2.0, 2.0, 400u + static_cast<std::uint32_t>(t)));
        }
        for (const auto& f : factors) {
            factorRows.push_back(f.data());
        }
        std::vector<std::vector<double>> expected(start);
        for (std::size_t t = 0; t < targets; ++t) {
            for (std::size_t c = 0; c < length; ++c) {
                for (std::size_t p = 0; p < count; ++p) {
                    expected[t][c] = expected[t][c] - factors[t][p] * lower[p][c];
                }
            }
        }
        for (const Width width : everyWidth) {
            if (!VectorUnits::supported(width)) {
                continue;
            }
            std::vector<std::vector<double>> got(start);
            // The kernel writes through these pointers into got, so they are gathered anew for
            // each width's copy.
            std::vector<double*> into;
            for (auto& row : got) {
                into.push_back(row.data());
            }
            MatrixKernel::subtractLowerRows(width, into.data(), targets, lower.data(),
                                            factorRows.data(), count, length);
            for (std::size_t t = 0; t < targets; ++t) {
                EXPECT_TRUE(sameBits(got[t], expected[t]))
                    << "width " << static_cast<int>(width) << ", target " << t << " of "
                    << targets;
            }
        }
        // The whole rows added to the targets, over any width: accumulateRows()
        // target by target.
        const std::size_t columns = static_cast<std::size_t>(s.count);
        std::vector<std::vector<double>> whole;
        std::vector<const double*> wholeRows;
        for (std::size_t p = 0; p < rowCount; ++p) {
            whole.push_back(values(columns, -3.0, 3.0, 500u + static_cast<std::uint32_t>(p)));
        }
        for (const auto& row : whole) {
            wholeRows.push_back(row.data());
        }
        std::vector<std::vector<double>> added, addFactors;
        std::vector<const double*> addFactorRows;
        for (std::size_t t = 0; t < targets; ++t) {
            added.push_back(values(columns + 1, -1.0, 1.0, 600u + static_cast<std::uint32_t>(t)));
            added.back()[columns] = -7.0;
            addFactors.push_back(
                values(rowCount, -2.0, 2.0, 700u + static_cast<std::uint32_t>(t)));
        }
        for (const auto& f : addFactors) {
            addFactorRows.push_back(f.data());
        }
        std::vector<std::vector<double>> sums(added);
        for (std::size_t t = 0; t < targets; ++t) {
            // The expected sums come from the scalar accumulateRows(), which the matrix loops'
            // test holds to a plain loop. If both tests fail, start with that one.
            MatrixKernel::accumulateRows(Width::scalar, sums[t].data(), columns, wholeRows.data(),
                                         addFactors[t].data(), rowCount, false);
        }
        for (const Width width : everyWidth) {
            if (!VectorUnits::supported(width)) {
                continue;
            }
            std::vector<std::vector<double>> got(added);
            std::vector<double*> into;
            for (auto& row : got) {
                into.push_back(row.data());
            }
            MatrixKernel::addToRows(width, into.data(), targets, wholeRows.data(),
                                    addFactorRows.data(), rowCount, columns);
            for (std::size_t t = 0; t < targets; ++t) {
                EXPECT_TRUE(sameBits(got[t], sums[t]))
                    << "width " << static_cast<int>(width) << ", added target " << t << " of "
                    << targets;
            }
        }
    }
}

// Sizes around the vector and group widths (the partial groups, the tails of
// eight) and counts around the passes of 4, 8 and 16 steps or rows.
INSTANTIATE_TEST_SUITE_P(Table, PenalisedKernelTest,
                         testing::Values(Shape{0, 3}, Shape{1, 1}, Shape{7, 2}, Shape{8, 0},
                                         Shape{9, 5}, Shape{16, 7}, Shape{31, 8}, Shape{33, 9},
                                         Shape{64, 15}, Shape{65, 16}, Shape{129, 17},
                                         Shape{257, 23}, Shape{520, 41}));


// The Clenshaw-Curtis weights' sums as the rule summed them one node at a
// time before the vector units took them: cos(2 j theta_i) stepped through
// the table of cos(pi m / N), the terms subtracted in ascending j.
std::vector<double> weightSumsOneNodeAtATime(const std::vector<double>& cosines, int N,
                                             int from, int to) {
    std::vector<double> out;
    for (int i = from; i < to; ++i) {
        double sum = 1.0;
        // Moving j on by one turns the angle by 2 pi i / N, which is 2 i entries of the table,
        // taken modulo the full turn of 2 N. The product is formed in 64 bits so that a large i
        // can't overflow.
        const int step = static_cast<int>((2LL * i) % (2LL * N));
        int m = 0;
        for (int j = 1; j <= N / 2; ++j) {
            m += step;
            // One subtraction is enough, as m and step are both below 2 N. For N = 8 and i = 3 the
            // step is 6 and m runs through 6, 12, 2 and 8.
            if (m >= 2 * N) {
                m -= 2 * N;
            }
            // The last term counts once and the others twice. This relies on N being even, as the
            // orders in both weight tests are.
            const double b = j == N / 2 ? 1.0 : 2.0;
            // 4.0 comes first so that j * j is never formed as an int; the divisors run 3, 15, 35
            // and so on.
            sum -= b * cosines[static_cast<std::size_t>(m)] / (4.0 * j * j - 1.0);
        }
        out.push_back(sum);
    }
    return out;
}

// The parameter is the order N of the rule, which has N + 1 nodes, numbered 0 to N.
class WeightKernelTest : public testing::TestWithParam<int> {};

TEST_P(WeightKernelTest, WeightSumsInEveryWidthHaveTheScalarBits) {
    const int N = GetParam();
    const double pi = std::acos(-1.0);
    // One full turn of 2 N entries, since the index is reduced modulo 2 N. The kernel and the
    // reference loop read the same table, so the rounding of its cosines can't set them apart.
    std::vector<double> cosines(static_cast<std::size_t>(2 * N));
    for (int m = 0; m < 2 * N; ++m) {
        cosines[static_cast<std::size_t>(m)] = std::cos(pi * m / N);
    }
    // Every node, and ranges that start and end inside a group of lanes, as
    // the cores' shares of a large rule do.
    const int ranges[][2] = {{0, N + 1}, {1, N}, {3, N / 2 + 5}, {N / 3, N + 1}, {N, N + 1}};
    for (const auto& range : ranges) {
        // The fixed offsets can pass the end of a small rule, so both ends are clamped. For N = 2
        // the range from 3 to 6 becomes 3 to 3, an empty one, and the kernel is called with
        // nothing to sum.
        const int to = std::min(range[1], N + 1);
        const int from = std::min(range[0], to);
        const std::vector<double> expected = weightSumsOneNodeAtATime(cosines, N, from, to);
        for (const Width width : everyWidth) {
            if (!VectorUnits::supported(width)) {
                continue;
            }
            // Exactly as long as the range: entry 0 belongs to node from, not to node 0.
            std::vector<double> out(static_cast<std::size_t>(to - from), -1.0);
            WeightKernel::sums(width, cosines.data(), N, from, to, out.data());
            EXPECT_TRUE(sameBits(out, expected))
                << "order " << N << ", nodes " << from << " to " << to << ", width "
                << static_cast<int>(width);
        }
    }
}

// Checks the finished weights of the shared rule, whichever width they were summed with, by
// feeding the rule's own cosines to the reference loop. This ties the kernel's sums to the scaling
// that follows them.
TEST(WeightKernelTest, RuleWeightsHaveTheBitsOfTheNodeByNodeSums) {
    for (const int N : {8, 130, 2048}) {
        const auto rule = ClenshawCurtis::shared(N);
        const std::vector<double> sums = weightSumsOneNodeAtATime(rule->cosines, N, 0, N + 1);
        std::vector<double> expected;
        for (int i = 0; i <= N; ++i) {
            // The end nodes count once and the inner ones twice. By this formula an order of 2 has
            // the sums 2/3, 4/3 and 2/3, which become the weights 1/3, 4/3 and 1/3 of Simpson's
            // rule.
            const double c = (i == 0 || i == N) ? 1.0 : 2.0;
            // Multiplied by c before the division by N; the comparison is of bits, so the order of
            // the two has to stay in step with the rule's.
            expected.push_back(c * sums[static_cast<std::size_t>(i)] / N);
        }
        EXPECT_TRUE(sameBits(rule->weights, expected)) << "order " << N;
    }
}

// Small orders (fewer nodes than a group of lanes), orders whose node counts
// end in every remainder of eight and sixteen, and the rule of the large
// samples' fits.
INSTANTIATE_TEST_SUITE_P(Table, WeightKernelTest,
                         testing::Values(2, 4, 6, 10, 14, 30, 62, 128, 130, 254, 1024, 4096));

}  // namespace
}  // namespace ostrel
