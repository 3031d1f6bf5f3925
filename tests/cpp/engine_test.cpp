/*
 * Checks the numeric building blocks of the fit by computing each result a second, plain way and
 * comparing. The vector kernels run at the widths the machine supports, either bit for bit against
 * a scalar reference or within a stated error bound, with one sentinel entry after most output
 * arrays to catch writes past the end. The second half covers the search: its random generator,
 * the partition and scores of ScoreQZ with its reference table, and the CDF computed on a grid and
 * mapped to points. Fixed seeds make each run use the same inputs, so a failure can be repeated.
 * Several checks demand exact equality, so changing the order of additions or multiplications in
 * the tested code can fail them even when the result is mathematically the same.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <limits>
#include <random>
#include <vector>

#include "config/InputParameters.hpp"
#include "engine/basis/ChebyShev.hpp"
#include "engine/kernels/ApproximateAsinh.hpp"
#include "engine/kernels/ApproximateExp.hpp"
#include "engine/kernels/ApproximateSeries.hpp"
#include "engine/kernels/HermiteKernel.hpp"
#include "engine/kernels/PanelSums.hpp"
#include "engine/kernels/PartitionBound.hpp"
#include "engine/kernels/SeriesKernel.hpp"
#include "engine/kernels/SmoothnessBound.hpp"
#include "engine/kernels/VectorUnits.hpp"
#include "engine/search/MinimizeScore.hpp"
#include "engine/search/QzReferenceTable.hpp"
#include "engine/search/Score.hpp"
#include "engine/search/ScoreQZ.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {
namespace {

// Turns a loop counter into an index without a sign-conversion warning. The argument must not be
// negative, because the cast would wrap it to a huge index. The smoothness test below declares a
// local vector with the same name, which hides this function there.
std::size_t at(int i) {
    return static_cast<std::size_t>(i);
}

// ---------------------------------------------------------------- basis

class ChebyShevTest : public testing::Test {
protected:
    // Enough rows for an error in the recurrence to grow visible, while the largest square, 39 *
    // 39 = 1521, is still an exact double.
    static constexpr int rows = 40;
    // Points on [0, 1], which the basis maps to t = 2x - 1. The two ends give t = -1 and t = 1,
    // and 0.5 gives t = 0. The tests rely on the ends being first and last.
    const std::vector<double> nodes{0.0, 0.1, 0.25, 0.5, 0.9, 1.0};
    ChebyShev basis;

    // The start calls supply rows 0 and 1, so the loops begin at 2. The value rows come first
    // because derivative row k reads value row k - 1; swapping the loops would make the derivative
    // calls throw.
    void SetUp() override {
        const int count = static_cast<int>(nodes.size());
        basis.startValues(nodes.data(), count);
        basis.startDerivatives(nodes.data(), count);
        for (int k = 2; k < rows; ++k) {
            const std::vector<double> row = basis.addValueRow(k);
            // The returned row must be the one that was stored, so callers may use either.
            EXPECT_EQ(row, basis.values.back());
        }
        for (int k = 2; k < rows; ++k) {
            const std::vector<double> row = basis.addDerivativeRow(k);
            EXPECT_EQ(row, basis.derivatives.back());
        }
    }
};

// At t = 1 the polynomials are 1 with slope k^2, and at t = -1 both pick up alternating signs. For
// k = 3 the left end has value -1 and slope 9, the right end 1 and 9. These are small integers
// that the recurrence keeps exact, hence equality without a tolerance.
TEST_F(ChebyShevTest, EndpointsGiveSignsAndSquares) {
    ASSERT_EQ(basis.values.size(), at(rows));
    ASSERT_EQ(basis.derivatives.size(), at(rows));
    const std::size_t last = nodes.size() - 1;
    for (int k = 0; k < rows; ++k) {
        const double sign = k % 2 == 0 ? 1.0 : -1.0;
        const double square = static_cast<double>(k) * k;
        EXPECT_EQ(basis.values[at(k)][0], sign) << k;
        // For k = 0 this expects -0.0, which compares equal to 0.0, so the sign of a zero slope is
        // left open.
        EXPECT_EQ(basis.derivatives[at(k)][0], -sign * square) << k;
        EXPECT_EQ(basis.values[at(k)][last], 1.0) << k;
        EXPECT_EQ(basis.derivatives[at(k)][last], square) << k;
    }
}

// Compares with the cosine and sine forms, which share no arithmetic with the recurrence. The
// derivatives are taken with respect to t and not x, so no factor 2 from the mapping appears: row
// 2 has slope 4t.
TEST_F(ChebyShevTest, RowsMatchTheTrigonometricForm) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const double t = 2.0 * nodes[i] - 1.0;
        EXPECT_DOUBLE_EQ(basis.values[2][i], 2.0 * t * t - 1.0);
        EXPECT_DOUBLE_EQ(basis.derivatives[2][i], 4.0 * t);
        // At both ends sin(angle) is zero or nearly so and the slope formula would divide by it.
        // The endpoint test covers these two nodes.
        if (std::fabs(t) == 1.0) {
            continue;
        }
        // T_k(cos a) = cos(k a), T_k'(cos a) = k sin(k a) / sin(a).
        const double angle = std::acos(t);
        for (int k = 0; k < rows; ++k) {
            EXPECT_NEAR(basis.values[at(k)][i], std::cos(k * angle), 1e-12) << k << " at " << t;
            // The tolerance grows as k^2, like the slopes themselves. For k = 0 it is zero, so the
            // slope of the constant row must be exactly 0.
            EXPECT_NEAR(basis.derivatives[at(k)][i], k * std::sin(k * angle) / std::sin(angle),
                        1e-9 * k * k)
                << k << " at " << t;
        }
    }
}

// Asks for rows whose predecessors are absent and checks the sizes afterwards, so a failed call
// must leave the tables as they were. A row appended before the check would shift the later ones
// away from their index k.
TEST(ChebyShevRowOrderTest, MissingRowsRaiseBeforeAnythingIsAppended) {
    const std::vector<double> nodes{0.0, 0.5, 1.0};
    // Catches just std::out_of_range. Another exception type leaves the lambda and fails the test
    // through the framework, and a normal return is reported as a failure. The message text is
    // part of what is checked.
    const auto expectOutOfRange = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "invalid vector subscript");
        }
    };

    ChebyShev unstarted;
    expectOutOfRange([&] { unstarted.addValueRow(2); });
    expectOutOfRange([&] { unstarted.addDerivativeRow(2); });
    EXPECT_TRUE(unstarted.values.empty());
    EXPECT_TRUE(unstarted.derivatives.empty());

    // Derivative row k needs value row k - 1 as well as its own two predecessors.
    ChebyShev derivativesOnly;
    derivativesOnly.startDerivatives(nodes.data(), 3);
    expectOutOfRange([&] { derivativesOnly.addDerivativeRow(2); });
    EXPECT_EQ(derivativesOnly.derivatives.size(), 2u);

    ChebyShev valuesOnly;
    valuesOnly.startValues(nodes.data(), 3);
    expectOutOfRange([&] { valuesOnly.addDerivativeRow(2); });
    EXPECT_TRUE(valuesOnly.derivatives.empty());

    ChebyShev started;
    started.startValues(nodes.data(), 3);
    started.startDerivatives(nodes.data(), 3);
    // Row 3 needs derivative row 2 and value row 2, and the start calls supplied rows 0 and 1.
    // Skipping a row is therefore refused just as an unstarted basis is.
    expectOutOfRange([&] { started.addDerivativeRow(3); });
    EXPECT_EQ(started.derivatives.size(), 2u);
    EXPECT_EQ(started.values.size(), 2u);
}

// ---------------------------------------------------------- series kernel

// The series from a tabulated basis, row by row with every point summed from
// zero in ascending k: the arithmetic the kernel's registers must reproduce.
std::vector<double> tabulatedSeries(const std::vector<double>& nodes,
                                    const std::vector<double>& lambda, int terms, bool slope) {
    // Both tables are filled whichever one is asked for, since derivative rows are built from
    // value rows. The start calls make two rows even for fewer terms; the summing loop below reads
    // no more than the requested count, so zero terms give a vector of zeros.
    const int count = static_cast<int>(nodes.size());
    ChebyShev basis;
    basis.startValues(nodes.data(), count);
    basis.startDerivatives(nodes.data(), count);
    for (int k = 2; k < terms; ++k) {
        basis.addValueRow(k);
        basis.addDerivativeRow(k);
    }
    const auto& table = slope ? basis.derivatives : basis.values;
    // Starting from zero and adding in ascending k fixes the rounding. Another order, or a fused
    // multiply-add in the reference, could change the last bit and break the bitwise comparison.
    std::vector<double> sum(nodes.size(), 0.0);
    for (int k = 0; k < terms; ++k) {
        for (std::size_t j = 0; j < nodes.size(); ++j) {
            sum[j] += table[at(k)][j] * lambda[at(k)];
        }
    }
    return sum;
}

// Either number may be zero: no points means nothing is written, no terms means a series of zeros.
struct KernelCase {
    int points;
    int terms;
};

// Lets the test framework name a failing case in words instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const KernelCase& c) {
    return out << c.points << " points, " << c.terms << " terms";
}

class SeriesKernelTest : public testing::TestWithParam<KernelCase> {};

// Point counts around the group sizes (6 to 48 points) and term counts around the
// recurrence's start; every width this machine runs must give the same bits.
TEST_P(SeriesKernelTest, EveryWidthMatchesTheTabulatedSumBitForBit) {
    const KernelCase c = GetParam();
    std::vector<double> nodes(at(c.points));
    // The xorshift state must start nonzero, because zero maps to itself and the stream would then
    // consist of zeros. Dividing a 32-bit state by 2^32 keeps the result below 1.
    std::uint32_t state = 2463534242u;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state / 4294967296.0;
    };
    for (double& x : nodes) {
        x = next();
    }
    // Places both ends of the interval in the sample. With one point, front and back are the same
    // element and the random value is kept; with none, calling them would be undefined.
    if (c.points > 1) {
        nodes.front() = 0.0;
        nodes.back() = 1.0;
    }
    // Holds at least one coefficient, so the pointer handed to the kernels refers to a real
    // element even when the term count is 0.
    std::vector<double> lambda(at(std::max(c.terms, 1)));
    for (double& l : lambda) {
        // Coefficients lie in [-20, 20) with mixed signs, so partial sums cancel and a changed
        // order of addition is likely to show in the low bits.
        l = (next() - 0.5) * 40.0;
    }
    for (const bool slope : {false, true}) {
        const std::vector<double> expected = tabulatedSeries(nodes, lambda, c.terms, slope);
        for (const auto width : {SeriesKernel::Width::scalar, SeriesKernel::Width::sse2,
                                 SeriesKernel::Width::avx2, SeriesKernel::Width::avx512}) {
            // Running instructions the processor lacks would end the program. The widths covered
            // therefore depend on the machine the test runs on.
            if (!VectorUnits::supported(width)) {
                continue;
            }
            // One entry more than the kernel should fill. The -7.0 in it must survive the call; it
            // is then removed so that the sizes match for the comparison.
            std::vector<double> out(nodes.size() + 1, -7.0);
            if (slope) {
                SeriesKernel::evaluateSlope(width, nodes.data(), nodes.size(), lambda.data(),
                                            c.terms, out.data());
            } else {
                SeriesKernel::evaluate(width, nodes.data(), nodes.size(), lambda.data(), c.terms,
                                       out.data());
            }
            EXPECT_EQ(out.back(), -7.0) << "wrote past the end";
            out.pop_back();
            // Comparing memory is stricter than comparing doubles, as 0.0 and -0.0 count as
            // different. The empty case is handled first because an empty vector may return a null
            // pointer, which memcmp must not be given.
            EXPECT_TRUE(out.empty() || std::memcmp(out.data(), expected.data(),
                                                   out.size() * sizeof(double)) == 0)
                << "width " << static_cast<int>(width) << (slope ? ", slope" : "");
        }
    }
}

// The distribution's form, from lambda_0 with the terms added in ascending k
// and T_k by its recurrence, on the same points moved onto [-1, 1].
TEST_P(SeriesKernelTest, EveryWidthSumsFromTheConstantWithTheScalarBits) {
    const KernelCase c = GetParam();
    // This form begins with lambda_0 itself, so it needs at least one term; a case listed with 0
    // terms is run with 1.
    const int terms = std::max(c.terms, 1);
    std::vector<double> t(at(c.points));
    std::vector<double> lambda(at(terms));
    std::uint32_t state = 88675123u;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state / 4294967296.0;
    };
    for (double& x : t) {
        // Moves [0, 1) onto [-1, 1), since this entry point takes t directly and not x.
        x = 2.0 * next() - 1.0;
    }
    if (c.points > 1) {
        t.front() = -1.0;
        t.back() = 1.0;
    }
    for (double& l : lambda) {
        l = (next() - 0.5) * 40.0;
    }
    std::vector<double> expected(t.size());
    for (std::size_t j = 0; j < t.size(); ++j) {
        // Starts with T_0 = 1 and T_1 = t and adds before stepping the recurrence. For t = 0.5 and
        // lambda 1, 2, 4: h goes from 1 to 1 + 2 * 0.5 = 2, T_2 is 2 * 0.5 * 0.5 - 1 = -0.5, and h
        // ends at 2 - 2 = 0.
        double h = lambda[0];
        double previous = 1.0;
        double current = t[j];
        for (int k = 1; k < terms; ++k) {
            h += lambda[at(k)] * current;
            const double following = 2.0 * t[j] * current - previous;
            previous = current;
            current = following;
        }
        expected[j] = h;
    }
    for (const auto width : {SeriesKernel::Width::scalar, SeriesKernel::Width::sse2,
                             SeriesKernel::Width::avx2, SeriesKernel::Width::avx512}) {
        if (!VectorUnits::supported(width)) {
            continue;
        }
        std::vector<double> out(t.size() + 1, -7.0);
        SeriesKernel::evaluateFromConstant(width, t.data(), t.size(), lambda.data(), terms,
                                           out.data());
        EXPECT_EQ(out.back(), -7.0) << "wrote past the end";
        out.pop_back();
        EXPECT_TRUE(out.empty() ||
                    std::memcmp(out.data(), expected.data(), out.size() * sizeof(double)) == 0)
            << "width " << static_cast<int>(width);
    }
}

// The small cases reach empty input, an empty series and the terms that exist before the
// recurrence starts. Point counts such as 47 and 49 sit one below and one above the largest group
// of 48, so the leftover points are handled by narrower paths. The last cases are long enough for
// rounding differences to build up.
INSTANTIATE_TEST_SUITE_P(
    Table, SeriesKernelTest,
    testing::Values(KernelCase{0, 5}, KernelCase{1, 3}, KernelCase{5, 0}, KernelCase{7, 1},
                    KernelCase{13, 2}, KernelCase{33, 3}, KernelCase{100, 4},
                    KernelCase{39, 6}, KernelCase{41, 7}, KernelCase{47, 9}, KernelCase{49, 10},
                    KernelCase{1001, 57}, KernelCase{2337, 190}, KernelCase{64, 1500}));

// ----------------------------------------------------------- hermite kernel

// A panel's interpolant at runs of points around the vector widths, each
// width against the one-point formula bit for bit.
TEST(HermiteKernelTest, EveryWidthHasTheOnePointBits) {
    // One panel with plausible but uneven data: the mean rise, 0.0075 / 0.0123 = 0.61, lies
    // between the two end slopes 0.52 and 0.69, so the cubic has real curvature to evaluate.
    HermiteKernel::Panel panel;
    panel.start = -0.3;
    panel.width = 0.0123;
    panel.startValue = 0.41;
    panel.endValue = 0.4175;
    panel.startSlope = 0.52;
    panel.endSlope = 0.69;
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3},
                                    std::size_t{8}, std::size_t{13}, std::size_t{100}}) {
        std::vector<double> t(count);
        for (std::size_t j = 0; j < count; ++j) {
            // The sine spreads the points unsorted over one panel width on both sides of the
            // start. Some lie left of the panel, for example j = 5 with sin(3.7) = -0.53, so the
            // formula must agree there too and must not rely on order or clamping that differs
            // between widths.
            t[j] = panel.start + panel.width * std::sin(0.7 * static_cast<double>(j) + 0.2);
        }
        std::vector<double> expected(count);
        for (std::size_t j = 0; j < count; ++j) {
            expected[j] = HermiteKernel::at(panel, t[j]);
        }
        for (const auto width : {HermiteKernel::Width::scalar, HermiteKernel::Width::sse2,
                                 HermiteKernel::Width::avx2, HermiteKernel::Width::avx512}) {
            if (!VectorUnits::supported(width)) {
                continue;
            }
            std::vector<double> out(count + 1, -7.0);
            // Receives the sentinel-terminated buffer even for a count of 0, where not a single
            // entry may change.
            HermiteKernel::evaluate(width, panel, t.data(), count, out.data());
            EXPECT_EQ(out.back(), -7.0) << "wrote past the end";
            out.pop_back();
            EXPECT_TRUE(count == 0 ||
                        std::memcmp(out.data(), expected.data(), count * sizeof(double)) == 0)
                << count << " points, width " << static_cast<int>(width);
        }
    }
}

// --------------------------------------------------------------- panel sums

// The running sums of the panels in vector registers equal the sums added in
// order to rounding, for grids around the vector widths; the values are read
// from an array of exactly 2G - 1 entries (the sanitizer build sees any read
// past it).
TEST(PanelSumsTest, EveryWidthGivesTheRunningSums) {
    // The weights and values below are nonnegative, so the sums do not cancel and a relative
    // tolerance is meaningful.
    std::mt19937_64 engine(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // G counts grid points, so there are G - 1 panels. G = 9 gives exactly eight panels, one full
    // register of eight doubles, with 8 and 10 on either side; G = 1 has no panel at all.
    for (const int G : {1, 2, 8, 9, 10, 16, 17, 18, 25, 1227}) {
        const std::size_t size = static_cast<std::size_t>(G);
        std::vector<double> middle(size), left(size), right(size);
        for (std::size_t i = 0; i < size; ++i) {
            middle[i] = unit(engine);
            left[i] = unit(engine);
            right[i] = unit(engine);
        }
        // Grid values sit at even positions and panel midpoints at odd ones. Sizing the array
        // exactly lets a memory checker notice a vector load that reaches beyond the last panel.
        std::vector<double> values(2 * size - 1);
        for (double& v : values) {
            v = unit(engine);
        }
        // Panel i uses the values 2i - 2, 2i - 1 and 2i, so neighbours share a grid value. For G =
        // 2 the single panel reads entries 0, 1 and 2 of three. Entry 0 of the three weight arrays
        // is left out of the sum.
        std::vector<double> expected(size, 0.0);
        double total = 0.0;
        for (std::size_t i = 1; i < size; ++i) {
            total += (middle[i] * values[2 * i - 1] + left[i] * values[2 * i - 2]) +
                     right[i] * values[2 * i];
            expected[i] = total;
        }
        for (const auto width : {PanelSums::Width::scalar, PanelSums::Width::avx512}) {
            if (!VectorUnits::supported(width)) {
                continue;
            }
            std::vector<double> running(size + 1, -7.0);
            PanelSums::compute(width, middle.data(), left.data(), right.data(), values.data(),
                               G, running.data());
            EXPECT_EQ(running[size], -7.0) << "wrote past the end";
            for (std::size_t i = 0; i < size; ++i) {
                // The tolerance is relative to the expected sum and thus zero at i = 0, where the
                // running sum must be exactly 0.
                EXPECT_NEAR(running[i], expected[i], 1e-13 * expected[i])
                    << "width " << static_cast<int>(width) << ", G = " << G << ", i = " << i;
            }
        }
    }
}

// ---------------------------------------------------------- smoothness bound

// Every width sums the same bounds as the definition, for segments of one
// panel (two fine points, read without gathering), of several panels, and
// runs of both, at counts around the vector widths.
TEST(SmoothnessBoundTest, EveryWidthGivesTheDefinedSums) {
    std::mt19937_64 engine(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Half the machine epsilon, 2^-53, is the largest relative error of one rounded operation. The
    // bounds below allow for eight of these.
    const double u = std::numeric_limits<double>::epsilon() / 2.0;
    for (const int segments : {0, 1, 7, 8, 9, 17, 40}) {
        for (const int layout : {0, 1, 2}) {
            // Holds the first fine point of each segment plus the end of the last one, so segment
            // s runs from at[s] to at[s + 1]. With no segments it still has its leading 0.
            std::vector<std::size_t> at(static_cast<std::size_t>(segments) + 1, 0);
            for (std::size_t s = 1; s < at.size(); ++s) {
                // Layout 0 has segments of two fine points, layout 1 draws lengths of 2, 4, 6 or
                // 8, and layout 2 alternates in runs of about five: s = 1 to 4 short, 5 to 9
                // drawn, 10 to 14 short. The mixed runs make a kernel switch between direct loads
                // and gathers within one call.
                const bool single = layout == 0 || (layout == 2 && (s / 5) % 2 == 0);
                at[s] = at[s - 1] + (single ? 2 : 2 * (1 + engine() % 4));
            }
            // One entry beyond the last offset, because the final segment reads its value at
            // at.back().
            std::vector<double> logAt(at.back() + 1);
            for (double& v : logAt) {
                v = (unit(engine) - 0.5) * 10.0;
            }
            std::vector<double> slopes(at.size() - 1), widths(at.size() - 1);
            for (std::size_t s = 0; s < slopes.size(); ++s) {
                slopes[s] = (unit(engine) - 0.5) * 100.0;
                widths[s] = unit(engine) * 0.01;
            }
            const double spread = 0.3;
            const double perWidth = 20.0;
            // The loop just adds to these sums, so it relies on the type starting them at zero.
            SmoothnessBound::Sums expected;
            for (std::size_t s = 0; s < slopes.size(); ++s) {
                const double e =
                    std::fabs(logAt[at[s + 1]] - (slopes[s] * widths[s] + logAt[at[s]]));
                // The allowance runs from 0.3 to 0.5, as widths stay below 0.01. With a width of
                // 0.005 it is 0.3 + 0.1 = 0.4, so a deviation of 1 contributes about 0.6^2 = 0.36
                // to the lower sum and 1.4^2 = 1.96 to the upper one.
                const double apart = spread + widths[s] * perWidth;
                // Clipping at zero has to come before squaring. A deviation of 0.2 against an
                // allowance of 0.4 would otherwise give (-0.2)^2 = 0.04, a positive lower bound
                // where the true term may be zero.
                const double least = std::max(e * (1.0 - 8.0 * u) - apart, 0.0);
                const double most = e * (1.0 + 8.0 * u) + apart;
                expected.least += least * least;
                expected.most += most * most;
            }
            for (const auto width :
                 {SmoothnessBound::Width::scalar, SmoothnessBound::Width::sse2,
                  SmoothnessBound::Width::avx512}) {
                if (!VectorUnits::supported(width)) {
                    continue;
                }
                const SmoothnessBound::Sums sums =
                    SmoothnessBound::sum(width, logAt.data(), at.data(), slopes.data(),
                                         widths.data(), slopes.size(), spread, perWidth);
                // The tolerance is absolute near zero and relative for large sums, so it also
                // works for the case without segments, where the expected sum is 0.
                EXPECT_NEAR(sums.least, expected.least, 1e-12 * (1.0 + expected.least))
                    << "width " << static_cast<int>(width) << ", " << segments
                    << " segments, layout " << layout;
                EXPECT_NEAR(sums.most, expected.most, 1e-12 * (1.0 + expected.most));
            }
        }
    }
}

// ------------------------------------------------------- approximate series

// The fused series and slope stay within their stated bounds of the kernel's
// values, at points that include both ends of the interval (where the
// rounding errors grow fastest) and for term counts past the group sizes,
// and nothing is written past the end.
TEST(ApproximateSeriesTest, StaysWithinItsBoundOfTheKernel) {
    std::mt19937_64 engine(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const auto width : {ApproximateSeries::Width::scalar, ApproximateSeries::Width::avx2,
                             ApproximateSeries::Width::avx512}) {
        // A width is tested if the machine runs it and it is not wider than the one
        // ApproximateSeries picks for itself. The scalar form is exempt from the second condition,
        // so it remains covered even where a wider one is chosen.
        if (!VectorUnits::supported(width) ||
            (width != ApproximateSeries::Width::scalar &&
             static_cast<int>(width) > static_cast<int>(ApproximateSeries::width()))) {
            continue;
        }
        for (const int terms : {0, 1, 2, 3, 30, 70, 190}) {
            // Coefficients reach 0.5 in size at the first scale and 25 at the second. An error
            // bound that failed to grow with them would be exceeded at the larger scale.
            for (const double scale : {1.0, 50.0}) {
                const int points = 301;
                std::vector<double> nodes(at(points));
                for (double& x : nodes) {
                    x = unit(engine);
                }
                // Fixes the two ends of the interval in the first two places; the random draws
                // would practically not hit them.
                nodes[0] = 0.0;
                nodes[1] = 1.0;
                std::vector<double> lambda(at(std::max(terms, 1)));
                for (double& l : lambda) {
                    l = (unit(engine) - 0.5) * scale;
                }
                for (const bool slope : {false, true}) {
                    std::vector<double> exact(nodes.size());
                    std::vector<double> approximate(nodes.size() + 1, -7.0);
                    double bound = 0.0;
                    if (slope) {
                        SeriesKernel::evaluateSlope(nodes.data(), nodes.size(), lambda.data(),
                                                    terms, exact.data());
                        ApproximateSeries::evaluateSlope(width, nodes.data(), nodes.size(),
                                                         lambda.data(), terms,
                                                         approximate.data());
                        // The bound comes from the coefficients and the term count alone, without
                        // the nodes, so one number must hold at each point of the interval.
                        bound = ApproximateSeries::slopeError(width, lambda.data(), terms);
                    } else {
                        SeriesKernel::evaluate(nodes.data(), nodes.size(), lambda.data(), terms,
                                               exact.data());
                        ApproximateSeries::evaluate(width, nodes.data(), nodes.size(),
                                                    lambda.data(), terms, approximate.data());
                        bound = ApproximateSeries::seriesError(width, lambda.data(), terms);
                    }
                    EXPECT_EQ(approximate.back(), -7.0) << "wrote past the end";
                    // A bound of exactly zero turns the comparison below into equality: the scalar
                    // form must return the kernel's own values.
                    if (width == ApproximateSeries::Width::scalar) {
                        EXPECT_EQ(bound, 0.0);
                    }
                    for (std::size_t j = 0; j < nodes.size(); ++j) {
                        // Written so that a NaN fails as well, since a comparison with NaN is
                        // false.
                        EXPECT_LE(std::fabs(approximate[j] - exact[j]), bound)
                            << "width " << static_cast<int>(width) << ", " << terms
                            << " terms, x = " << nodes[j] << (slope ? ", slope" : "");
                    }
                }
            }
        }
    }
}

// ------------------------------------------------------------ approximate exp

// Within its stated error of std::exp over the whole range, at every count
// around the vector widths; anything out of range (or NaN) is reported.
TEST(ApproximateExpTest, StaysWithinItsBoundAndReportsWhatIsOutOfRange) {
    std::mt19937_64 engine(7);
    std::uniform_real_distribution<double> wide(-ApproximateExp::limit, ApproximateExp::limit);
    std::uniform_real_distribution<double> near(-2.0, 2.0);
    for (const std::size_t count : {0u, 1u, 3u, 7u, 8u, 9u, 17u, 1000u, 65536u}) {
        std::vector<double> x(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Half of the arguments spread over the full range, where the scaling by powers of two
            // is exercised, and half stay within 2 of zero, where the result is near 1.
            x[i] = i % 2 == 0 ? wide(engine) : near(engine);
        }
        // Puts both limits and zero into the input, which shows that the range includes its ends.
        // Shorter inputs have no room for the three values.
        if (count > 2) {
            x[0] = ApproximateExp::limit;
            x[1] = -ApproximateExp::limit;
            x[2] = 0.0;
        }
        std::vector<double> out(count + 1, -7.0);
        EXPECT_TRUE(ApproximateExp::evaluate(x.data(), count, out.data()));
        EXPECT_EQ(out[count], -7.0) << "wrote past the end";
        for (std::size_t i = 0; i < count; ++i) {
            const double exact = std::exp(x[i]);
            // The allowed error scales with the result, since results span hundreds of decimal
            // orders. The asserting form stops at the first miss instead of printing up to 65536
            // failures.
            ASSERT_LE(std::fabs(out[i] - exact), ApproximateExp::relativeError * exact)
                << "exp(" << x[i] << ")";
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double bad : {700.5, -700.5, nan, std::numeric_limits<double>::infinity()}) {
        std::vector<double> x(11, 1.0);
        // Position 9 of 11 lies after the first eight entries, in the leftover part for registers
        // of four or eight doubles. The range check must therefore cover the tail and not just the
        // full registers.
        x[9] = bad;
        std::vector<double> out(x.size());
        EXPECT_FALSE(ApproximateExp::evaluate(x.data(), x.size(), out.data())) << bad;
    }
}

// ------------------------------------------------------------ approximate asinh

// The interval holds std::asinh at every magnitude from subnormals to the
// limit, both signs, at every count around the vector widths, and it is far
// narrower than the binning's node spacing; beyond the limit (and for NaN
// and infinities) it is the whole line. The centre is within a fifth of the
// half-width of std::asinh everywhere: the margin that covers another libm.
TEST(ApproximateAsinhTest, HoldsStdAsinhAndIsNarrow) {
    std::mt19937_64 engine(9);
    // Exponents of ten are drawn evenly, so tiny and huge magnitudes are equally represented.
    // Below about -308 the powers are subnormal.
    std::uniform_real_distribution<double> digits(-320.0, 150.0);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const std::size_t sizes[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 17, 1000, 1 << 18};
    for (const std::size_t count : sizes) {
        std::vector<double> x(count);
        for (std::size_t i = 0; i < count; ++i) {
            // A third of the values stay within 10 of zero; the others take a random sign and
            // factor times a random power of ten. Drawing evenly over the full range instead would
            // give practically nothing but huge values.
            x[i] = i % 3 == 0 ? unit(engine) * 10.0 : unit(engine) * std::pow(10.0, digits(engine));
        }
        const double edges[] = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.0, -1.0,
                                67108864.0, 67108865.0, ApproximateAsinh::limit,
                                -ApproximateAsinh::limit};
        // Overwrites the leading entries as far as the input is long. A count of 5 thus receives
        // both zeros, both smallest subnormals and the smallest normal double.
        for (std::size_t i = 0; i < count && i < sizeof edges / sizeof edges[0]; ++i) {
            x[i] = edges[i];
        }
        for (const VectorUnits::Width width :
             {VectorUnits::Width::sse2, VectorUnits::Width::avx2, VectorUnits::Width::avx512}) {
            if (!VectorUnits::supported(width)) {
                continue;
            }
            std::vector<double> lower(count + 1, -7.0);
            std::vector<double> upper(count + 1, -7.0);
            // Writes two arrays, so both carry a sentinel. The lower and upper ends are checked
            // separately against std::asinh, which must lie between them or on one of them.
            ApproximateAsinh::enclose(width, x.data(), count, lower.data(), upper.data());
            EXPECT_EQ(lower[count], -7.0) << "wrote past the end";
            EXPECT_EQ(upper[count], -7.0) << "wrote past the end";
            for (std::size_t i = 0; i < count; ++i) {
                const double exact = std::asinh(x[i]);
                ASSERT_LE(lower[i], exact) << "asinh(" << x[i] << ")";
                ASSERT_GE(upper[i], exact) << "asinh(" << x[i] << ")";
                const double half = ApproximateAsinh::absoluteWidth +
                                    ApproximateAsinh::relativeWidth * std::fabs(exact);
                // The full interval is twice the half-width; the extra 0.1 leaves 5 percent for
                // rounding when the ends are formed. Without this check, an interval covering the
                // whole line would pass.
                ASSERT_LE(upper[i] - lower[i], 2.1 * half) << "asinh(" << x[i] << ")";
                ASSERT_LE(std::fabs((lower[i] + upper[i]) * 0.5 - exact), 0.2 * half)
                    << "asinh(" << x[i] << ")";
            }
        }
    }
    const double infinity = std::numeric_limits<double>::infinity();
    const double outside[] = {1.0000001e150, -1e200, 1.7976931348623157e308, infinity, -infinity,
                              std::numeric_limits<double>::quiet_NaN()};
    for (const double bad : outside) {
        std::vector<double> x(11, 1.0);
        x[9] = bad;
        std::vector<double> lower(x.size());
        std::vector<double> upper(x.size());
        // Uses the overload without a width, so this part runs on whichever one the kernel
        // selects.
        ApproximateAsinh::enclose(x.data(), x.size(), lower.data(), upper.data());
        EXPECT_EQ(lower[9], -infinity) << bad;
        EXPECT_EQ(upper[9], infinity) << bad;
        // The neighbour of the bad value must still enclose asinh(1). It sits in the same group
        // for registers of two or more doubles, so this shows that one entry out of range does not
        // spoil the others.
        EXPECT_LE(lower[8], std::asinh(1.0));
        EXPECT_GE(upper[8], std::asinh(1.0));
    }
}

// Every width of the partition bounds sums the same terms as the scalar loop
// (to rounding), at counts around the vector widths, for points sorted by
// panel (nearby panels, read without gathers, up to the last entry) and for
// points in any order.
TEST(PartitionBoundTest, EveryWidthGivesTheScalarSum) {
    std::mt19937_64 engine(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int grid = 50;
    std::vector<double> running(grid + 1);
    // The running sums rise from 0 by random steps, so they never decrease, like an unscaled CDF
    // on a grid.
    running[0] = 0.0;
    for (int i = 1; i < grid; ++i) {
        running[static_cast<std::size_t>(i)] = running[static_cast<std::size_t>(i - 1)] + unit(engine);
    }
    // Repeats the last sum, which gives panel 50 a rise of zero: a point there has the same value
    // whatever its fraction.
    running[grid] = running[grid - 1];
    for (const bool sorted : {false, true}) {
        for (const int count : {0, 1, 3, 4, 5, 7, 8, 9, 17, 300}) {
            std::vector<int> panel(static_cast<std::size_t>(count));
            std::vector<double> fraction(panel.size()), mu(panel.size()), inverse(panel.size());
            for (std::size_t p = 0; p < panel.size(); ++p) {
                // Panels are numbered from 1 to 50 because a point reads the sums at j - 1 and j.
                // The remainder keeps the draw in 0 to 49 even if the product rounds up to 50.
                panel[p] = 1 + static_cast<int>(unit(engine) * grid) % grid;
                fraction[p] = unit(engine);
                mu[p] = unit(engine);
                // The added 0.001 keeps the divisor away from zero and limits the weights to 1000.
                inverse[p] = 1.0 / (0.001 + unit(engine));
            }
            if (sorted) {
                // Sorting the panels alone is enough. The other arrays are independent random
                // numbers, so their pairing with the panels carries no meaning.
                std::sort(panel.begin(), panel.end());
            }
            // Scales the last running sum to 1. With sums 10 and 12 around a panel, fraction 0.5
            // and a total of 25, the value is 11 / 25 = 0.44. Against mu = 0.40 the distance 0.04
            // becomes 0.03 at least and 0.05 at most; an inverse variance of 100 gives d = 0.09
            // and e = 0.25, adding 0.0081 and 0.0625 to the squared sums.
            const double scale = 1.0 / running[grid];
            // The terms one by one, as the bounds define them.
            PartitionBound::Sums expected;
            for (std::size_t p = 0; p < panel.size(); ++p) {
                const std::size_t j = static_cast<std::size_t>(panel[p]);
                const double value =
                    (running[j - 1] + (running[j] - running[j - 1]) * fraction[p]) * scale;
                // The allowance of 0.01 is the same figure passed to the kernel below. Without the
                // clip at zero, a point closer than that to its expectation would add a positive
                // term to the lower bound.
                const double least = std::max(std::fabs(value - mu[p]) - 0.01, 0.0);
                const double most = std::fabs(value - mu[p]) + 0.01;
                const double d = least * least * inverse[p];
                const double e = most * most * inverse[p];
                expected.least += d * d;
                expected.most += e * e;
                expected.leastTerms += d;
            }
            for (const auto width : {PartitionBound::Width::scalar, PartitionBound::Width::avx2,
                                     PartitionBound::Width::avx512}) {
                if (!VectorUnits::supported(width)) {
                    continue;
                }
                const PartitionBound::Sums sums =
                    PartitionBound::sum(width, running.data(), grid + 1, panel.data(),
                                        fraction.data(), mu.data(), inverse.data(), scale, 0.01,
                                        count);
                EXPECT_NEAR(sums.least, expected.least, 1e-12 * (1.0 + expected.least))
                    << "width " << static_cast<int>(width) << ", count " << count
                    << (sorted ? ", sorted" : "");
                EXPECT_NEAR(sums.most, expected.most, 1e-12 * (1.0 + expected.most));
                EXPECT_NEAR(sums.leastTerms, expected.leastTerms,
                            1e-12 * (1.0 + expected.leastTerms));
            }
        }
    }
}

// ------------------------------------------------------------ generator

double uniformFrom(std::int32_t output) {
    // Maps a signed 32-bit output into the open interval from -1 to 1. The factor is slightly
    // below 2^-32, so even the extreme outputs stay inside, near 0.9999998 in size. For example
    // 1542962631 becomes 0.359249, then 0.859249 after the shift, and finally 0.718498.
    return 2.0 * (static_cast<double>(output) * 2.328306e-10 + 0.5) - 1.0;
}

TEST(GeneratorTest, FirstDeviatesFromTheStartingState) {
    MinimizeScore search;
    ASSERT_EQ(search.randomState, 12345678);
    ASSERT_FALSE(search.hasSpareGaussian);

    // Outputs 1 and 2 form the first pair (s < 1), outputs 3 and 4 the second.
    const std::int32_t outputs[] = {1542962631, 1412492420, 152632341, 1878186826};
    std::vector<double> expected;
    for (int pair = 0; pair < 2; ++pair) {
        const double u1 = uniformFrom(outputs[2 * pair]);
        const double u2 = uniformFrom(outputs[2 * pair + 1]);
        // The polar method turns a point inside the unit circle into two normal deviates. Here s =
        // 0.516239 + 0.432626 = 0.948865 and f = 0.332619, so the pair is 0.718498 * f = 0.238986
        // and 0.657743 * f = 0.218777.
        const double s = u2 * u2 + u1 * u1;
        // The method rejects points on or outside the circle and draws again. If one of these
        // pairs were rejected, the listed outputs would no longer line up with the deviates.
        ASSERT_LT(s, 1.0);
        const double f = std::sqrt(std::log(s) * -2.0 / s);
        expected.push_back(u1 * f);
        expected.push_back(u2 * f);
    }
    EXPECT_NEAR(uniformFrom(outputs[0]), 0.718498, 1e-6);
    EXPECT_NEAR(uniformFrom(outputs[1]), 0.657743, 1e-6);

    // The first call uses two outputs, returns the deviate of the first and keeps the other, which
    // is why the state already stands at the second output.
    EXPECT_EQ(search.nextGaussian(), 0.23898570061750077);
    EXPECT_EQ(search.randomState, outputs[1]);
    EXPECT_TRUE(search.hasSpareGaussian);
    EXPECT_EQ(search.nextGaussian(), 0.21877748937563815);
    EXPECT_EQ(search.randomState, outputs[1]);  // the spare draws nothing
    EXPECT_FALSE(search.hasSpareGaussian);
    EXPECT_EQ(search.nextGaussian(), 0.05856583688399935);
    EXPECT_EQ(search.nextGaussian(), 0.7206702234174099);
    EXPECT_EQ(search.randomState, 1878186826);

    // The deviates are the polar transform of exactly those four outputs.
    MinimizeScore again;
    // Exact equality ties the generator to this order of operations, including u2 squared being
    // added before u1 squared.
    for (double value : expected) {
        EXPECT_EQ(again.nextGaussian(), value);
    }
}

TEST(GeneratorTest, PerturbStepsScaleWithTheMultiplierAndSpareEntryZero) {
    const double from[] = {7.0, 0.0, -3.0, 20.0, 5.0};
    // The -1.0 entries mark what perturb leaves alone; the sources are chosen so that no unchanged
    // source value equals -1.
    double to[] = {-1.0, -1.0, -1.0, -1.0, -1.0};

    MinimizeScore search;
    // A count of 1 covers entry 0 alone, which is not perturbed, so not one random number may be
    // drawn. Drawing one would shift the sequence for the searches that follow.
    search.perturb(from, to, 1, 0.1);
    EXPECT_EQ(search.randomState, 12345678);
    EXPECT_FALSE(search.hasSpareGaussian);
    for (double value : to) {
        EXPECT_EQ(value, -1.0);
    }

    const double step = 0.3;
    // Moves entries 1 to 3. Entry 4 lies outside the count and must keep its marker.
    search.perturb(from, to, 4, step);
    MinimizeScore reference;
    EXPECT_EQ(to[0], -1.0);
    for (int j = 1; j < 4; ++j) {
        const double g = reference.nextGaussian();
        // The step grows with the size of the entry but does not vanish at zero. With a multiplier
        // of 0.3 the factor is 0.15 for 0, 1.3 * 0.15 = 0.195 for -3 and 3 * 0.15 = 0.45 for 20.
        EXPECT_EQ(to[j], from[j] + g * ((std::fabs(from[j]) * 0.1 + 1.0) * step * 0.5)) << j;
    }
    EXPECT_EQ(to[4], -1.0);
    // Three deviates leave the second of the second pair as the spare; the
    // next perturb starts with it.
    EXPECT_TRUE(search.hasSpareGaussian);
    EXPECT_EQ(search.randomState, reference.randomState);
    search.perturb(from, to, 2, step);
    // The reference has drawn the same three deviates, so its next one is the same spare. Entry 1
    // has the source value 0, which reduces the size factor to 1.
    EXPECT_EQ(to[1], from[1] + reference.nextGaussian() * (1.0 * step * 0.5));
    EXPECT_EQ(to[0], -1.0);
}

// ---------------------------------------------------------------- score

std::vector<double> constantSample(int n, double value) {
    // Equal values leave no gaps, so a partition of such a sample is decided by the rank rule
    // alone.
    return std::vector<double>(at(n), value);
}

TEST(ScoreQZTest, PartitionOfTheWholeSampleIsTheIdentity) {
    ScoreQZ qz;
    const std::vector<double> sample{0.0, 0.2, 0.4, 0.6, 0.8};
    // Asking for as many points as the sample has returns each index once. With n = 5, point 0 has
    // expectation 1/6 and variance (5/36) / 7 = 0.0198, the mean and variance of the smallest of
    // five uniform values.
    EXPECT_EQ(qz.buildPartition(5, 5, sample.data()), (std::vector<int>{0, 1, 2, 3, 4}));
    ASSERT_EQ(qz.pointExpectations.size(), 5u);
    ASSERT_EQ(qz.pointVariances.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        const double mu = (i + 1) / 6.0;
        EXPECT_EQ(qz.pointExpectations[at(i)], mu);
        EXPECT_EQ(qz.pointVariances[at(i)], (1.0 - mu) * mu / 7.0);
    }
    // Choosing points does not make them the score's partition.
    EXPECT_TRUE(qz.partition.empty());
    EXPECT_TRUE(qz.buildPartition(0, 0, sample.data()).empty());
}

// One partition problem: n values, a requested size m, and the indices expected back. The result
// may hold fewer or more than m indices, as the cases show.
struct PartitionCase {
    const char* name;
    int n;
    int m;
    std::vector<double> sample;
    std::vector<int> expected;
};

// Found by the test framework when it prints a parameter, so a failure shows the case name and not
// the raw contents.
void PrintTo(const PartitionCase& c, std::ostream* out) {
    *out << c.name;
}

// Starts from zeros and raises everything from the given index on, so positive steps keep the
// sample ascending and place a gap just before that index. The steps 0.125 at 2, 0.125 at 3 and
// 0.3 at 4 over eight values give 0, 0, 0.125, 0.25 and then 0.55 four times.
std::vector<double> withSteps(int n, std::vector<std::pair<int, double>> steps) {
    std::vector<double> sample(at(n), 0.0);
    for (const auto& [index, size] : steps) {
        for (int i = index; i < n; ++i) {
            sample[at(i)] += size;
        }
    }
    return sample;
}

// Yields 0, 9, 19, up to 99, which is eleven indices, plus the extra ones in sorted position. An
// extra index that is already present would appear twice, so callers pass just new ones.
std::vector<int> gridEveryTen(std::vector<int> extra) {
    std::vector<int> indices{0};
    for (int i = 9; i < 100; i += 10) {
        indices.push_back(i);
    }
    indices.insert(indices.end(), extra.begin(), extra.end());
    std::sort(indices.begin(), indices.end());
    return indices;
}

class BuildPartitionTest : public testing::TestWithParam<PartitionCase> {};

TEST_P(BuildPartitionTest, ChoosesIndicesByGapAndByRank) {
    const PartitionCase& c = GetParam();
    ScoreQZ qz;
    const std::vector<int> partition = qz.buildPartition(c.n, c.m, c.sample.data());
    EXPECT_EQ(partition, c.expected);
    ASSERT_EQ(qz.pointExpectations.size(), partition.size());
    for (std::size_t i = 0; i < partition.size(); ++i) {
        // The expectation follows from the rank of the chosen index in the full sample, not from
        // its place in the partition: index 9 of 100 gives 10/101.
        const double mu = (partition[i] + 1) / static_cast<double>(c.n + 1);
        EXPECT_EQ(qz.pointExpectations[i], mu);
        EXPECT_EQ(qz.pointVariances[i], (1.0 - mu) * mu / (c.n + 2));
    }
}

// n = 100, m = 11: step 10, grid targets 9, 19, ..., 99; spacing threshold 1/11.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildPartitionTest,
    testing::Values(
        PartitionCase{"SinglePoint", 10, 1, withSteps(10, {{3, 0.3}, {6, 0.3}}), {0}},
        PartitionCase{"TiesOnlyByRank", 100, 11, constantSample(100, 0.5), gridEveryTen({})},
        // A gap at index 9, where the grid rule also fires: taken once, and the
        // next grid target is still 19.
        PartitionCase{"BothRulesOnce", 100, 11, withSteps(100, {{9, 0.5}}), gridEveryTen({})},
        // 0.05 at index 8 and at 10: the grid take at 9 leaves the running
        // spacing alone, so it passes 1/11 at 10.
        PartitionCase{"GridKeepsSpacing", 100, 11, withSteps(100, {{8, 0.05}, {10, 0.05}}),
                      gridEveryTen({10})},
        // n = 8, m = 4: grid targets 2, 4, 7. The running spacing reaches
        // 1/4 exactly at 3, which does not exceed it; it does at 4.
        PartitionCase{"SpacingIsStrict", 8, 4, withSteps(8, {{2, 0.125}, {3, 0.125}, {4, 0.3}}),
                      {0, 2, 4, 7}},
        // step 3.5: the first target 2.5 rounds away from zero, to 3.
        PartitionCase{"HalfRoundsUp", 7, 3, constantSample(7, 0.2), {0, 3, 6}},
        // step 10/7: the first target 0.43 rounds to 0, before the scan, and is
        // moved on once; the targets then are 2, 3, 5, 6, 8, 9.
        PartitionCase{"FirstTargetZeroMovesOn", 10, 8, constantSample(10, 0.5),
                      {0, 2, 3, 5, 6, 8, 9}}),
    [](const testing::TestParamInfo<PartitionCase>& info) { return info.param.name; });

// n = 1200, m = 1025: the first grid target, step - 1 = 0.17, rounds to 0,
// which lies before the scan; it is moved on once so the grid rule still
// spreads points over the whole sample.
TEST(ScoreQZTest, GridRuleCoversTheSampleWhenTheFirstTargetRoundsToZero) {
    const int n = 1200;
    std::vector<double> sample(at(n));
    for (int i = 0; i < n; ++i) {
        // The sample spans 1199 * 1e-6 = 0.0012 against a spacing threshold of 1/1025 = 0.00098,
        // which is where the single firing comes from.
        sample[at(i)] = i * 1e-6;  // dense: the spacing rule fires once at most
    }
    ScoreQZ qz;
    const std::vector<int> partition = qz.buildPartition(n, 1025, sample.data());
    ASSERT_GT(partition.size(), 1000u);
    EXPECT_EQ(partition[0], 0);
    // The moved target is 0.17 + 1.17 = 1.34, which rounds to 1.
    EXPECT_EQ(partition[1], 1);
    EXPECT_EQ(partition.back(), n - 1);
    for (std::size_t i = 1; i < partition.size(); ++i) {
        EXPECT_GT(partition[i], partition[i - 1]);
        // Targets advance by 1.17, so rounded neighbours differ by 1 or 2. A larger jump would
        // mean that the grid rule had stopped firing somewhere.
        EXPECT_LE(partition[i] - partition[i - 1], 2);
    }
}

TEST(ScoreQZTest, ExpectedValuesScoreZeroAndDeviationsScoreNegative) {
    ScoreQZ qz;
    const std::vector<double> sample{0.1, 0.3, 0.5, 0.7};
    qz.buildPartition(4, 4, sample.data());
    // These are the expectations (i + 1) / 5 computed by the same division, so the deviations are
    // exactly 0 and the scores can be compared without a tolerance.
    std::vector<double> cdf{1 / 5.0, 2 / 5.0, 3 / 5.0, 4 / 5.0};
    EXPECT_EQ(qz.partitionScore(cdf.data(), 4), 0.0);
    EXPECT_EQ(qz.score, 0.0);
    EXPECT_EQ(qz.variance, 0.0);
    EXPECT_EQ(qz.globalScore(cdf.data(), 4), 0.0);

    // Moves one value 0.1 above its expectation of 0.6. With the variance 0.6 * 0.4 / 6 = 0.04
    // that is a squared deviation of 0.25 in units of the variance, and scores fall below zero as
    // the fit gets worse.
    cdf[2] = 0.7;
    EXPECT_LT(qz.partitionScore(cdf.data(), 4), 0.0);
    EXPECT_LT(qz.score, 0.0);
    EXPECT_LT(qz.globalScore(cdf.data(), 4), 0.0);
}

// One point: mu = 1/2, sigma2 = 1/12; a CDF value of 1 gives d = 3.
TEST(ScoreQZTest, GlobalScoreLeavesVarianceAlone) {
    // With one point d = (1 - 0.5)^2 * 12 = 3. partitionScore returns -d^2 = -9 and also stores
    // the score -d = -3 and the variance 9, while globalScore returns the value that it stores as
    // the score.
    ScoreQZ qz;
    const double sample = 0.5;
    qz.buildPartition(1, 1, &sample);
    const double one = 1.0;
    EXPECT_DOUBLE_EQ(qz.partitionScore(&one, 1), -9.0);
    EXPECT_DOUBLE_EQ(qz.score, -3.0);
    EXPECT_DOUBLE_EQ(qz.variance, 9.0);

    const double half = 0.5;
    EXPECT_EQ(qz.globalScore(&half, 1), 0.0);
    EXPECT_EQ(qz.score, 0.0);
    // Still the 9 left by partitionScore. Code that reads the variance after a global score gets
    // the figure of the last partition score.
    EXPECT_DOUBLE_EQ(qz.variance, 9.0);
    EXPECT_DOUBLE_EQ(qz.globalScore(&one, 1), -3.0);
}

TEST(ScoreQZTest, UpdatePartitionReweightsOrRebuilds) {
    ScoreQZ qz;
    const std::vector<double> sample{0.1, 0.3, 0.5, 0.7};
    qz.buildPartition(4, 4, sample.data());
    const std::vector<double> expectations = qz.pointExpectations;

    // Without a rebuild the points and their expectations stay, just the variances are scaled to
    // the new target size, and an empty vector is returned. For mu = 0.2 and a target of 100 the
    // variance is 0.16 / 102 = 0.00157.
    EXPECT_TRUE(qz.updatePartition(100, 4, sample.data(), false).empty());
    EXPECT_EQ(qz.pointExpectations, expectations);
    ASSERT_EQ(qz.pointVariances.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(qz.pointVariances[i], (1.0 - expectations[i]) * expectations[i] / 102.0);
    }

    // Rebuild: the target size is passed on as the sample size.
    const std::vector<int> rebuilt = qz.updatePartition(4, 4, sample.data(), true);
    EXPECT_EQ(rebuilt, (std::vector<int>{0, 1, 2, 3}));
    // Unlike buildPartition called on its own, a rebuild also stores the result as the score's
    // partition.
    EXPECT_EQ(qz.partition, rebuilt);
    EXPECT_EQ(qz.pointVariances[0], (1.0 - 0.2) * 0.2 / 6.0);
}

TEST(ScoreTest, PlainScoreIsNeutral) {
    // The base class ignores the CDF it is given. The stored score and variance are set to unusual
    // values first, so that a call which wrote to them would be noticed.
    Score plain;
    plain.partition = {3, 1};
    plain.score = -2.0;
    plain.variance = 5.0;
    const double cdf[] = {0.9, 0.1};
    Score& asBase = plain;
    EXPECT_EQ(asBase.partitionScore(cdf, 2), 0.0);
    EXPECT_EQ(asBase.globalScore(cdf, 2), 0.0);
    EXPECT_EQ(plain.score, -2.0);
    EXPECT_EQ(plain.variance, 5.0);
    // The stored partition comes back as it is, unsorted and without regard to the sample or the
    // sizes.
    EXPECT_EQ(asBase.buildPartition(2, 2, cdf), (std::vector<int>{3, 1}));
    EXPECT_EQ(asBase.updatePartition(2, 2, cdf, true), (std::vector<int>{3, 1}));
    EXPECT_TRUE(plain.referenceScores.empty());
}

// ------------------------------------------------------ reference table

TEST(QzReferenceTableTest, HasIncreasingColumnsAndTheMeasuredRows) {
    // Constructing the object is enough to have both reference columns filled. They must have
    // equal length, since a lookup pairs them by index.
    ScoreQZ qz;
    ASSERT_EQ(qz.referenceScores.size(), 703u);
    ASSERT_EQ(qz.referenceProbabilities.size(), 703u);
    for (std::size_t i = 1; i < 703; ++i) {
        // Strict increase in both columns keeps each interpolation interval wider than zero, so a
        // lookup does not divide by zero, and it makes a probability correspond to one score.
        EXPECT_LT(qz.referenceScores[i - 1], qz.referenceScores[i]) << i;
        EXPECT_LT(qz.referenceProbabilities[i - 1], qz.referenceProbabilities[i]) << i;
    }
    // A listed probability of -1 means that just the score of that row is compared; rows 1 to 3
    // use this.
    struct Row {
        std::size_t index;
        double score;
        double probability;
    };
    const Row rows[] = {
        {0, -6.474, 1.7764e-15},     {1, -6.4649, -1},          {2, -6.4557, -1},
        {3, -6.4466, -1},            {25, -6.2457, 0.00016722},
        {50, -6.0174, 0.00060788},   {75, -5.7891, 0.0010698},  {100, -5.5608, 0.0015044},
        {125, -5.3325, 0.0019349},   {150, -5.1042, 0.0023319}, {175, -4.876, 0.0027457},
        {200, -4.6477, 0.003219},    {225, -4.4194, 0.0038396}, {250, -4.1911, 0.0047699},
        {275, -3.9628, 0.0063078},   {300, -3.7345, 0.0089173}, {325, -3.5062, 0.012902},
        {350, -3.2779, 0.018306},    {375, -3.0496, 0.025043},  {400, -2.8213, 0.033282},
        {425, -2.593, 0.043872},     {450, -2.3648, 0.05784},   {475, -2.1365, 0.076453},
        {500, -1.9082, 0.10203},     {525, -1.6799, 0.1374},    {550, -1.4516, 0.18617},
        {575, -1.2233, 0.2578},      {600, -0.99501, 0.35953},  {625, -0.76672, 0.5065},
        {649, -0.54756, 0.69872},    {650, -0.53843, 0.70779},  {675, -0.31014, 0.9284},
        {700, -0.081847, 0.99982},   {701, 0.0, 0.99999},       {702, 5.0, 1.0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(qz.referenceScores[row.index], row.score) << row.index;
        if (row.probability >= 0) {
            EXPECT_EQ(qz.referenceProbabilities[row.index], row.probability) << row.index;
        }
    }
    // The unlisted rows sit on the even grid to five significant digits.
    const double step = (6.474 - 0.081847) / 700.0;
    // The step is 6.392153 / 700 = 0.0091316, so row 25 should be near -6.24571 and the table has
    // -6.2457. The tolerance covers the rounding to five digits. The last two rows, 0 and 5, are
    // off this grid and left out.
    for (std::size_t i = 0; i <= 700; ++i) {
        EXPECT_NEAR(qz.referenceScores[i], -6.474 + step * static_cast<double>(i), 2e-4) << i;
    }
}

TEST(QzReferenceTableTest, LookupsInterpolateBetweenNeighbouringRows) {
    ScoreQZ qz;
    // Worked lookup for 0.70: it falls between rows 649 and 650, with probabilities 0.69872 and
    // 0.70779, a fraction of 0.1411. Between the scores -0.54756 and -0.53843 that gives -0.54627.
    // Probabilities outside the table, such as 0 and 1.5, take the first or last score.
    struct Lookup {
        double probability;
        double score;
    };
    const Lookup lookups[] = {
        {0.70, -0.5462715325248072}, {0.01, -3.6631277806085993},
        {0.50, -0.7755036790136304}, {0.95, -0.2636762401708766},
        {0.0, -6.474},               {1.0, 5.0},
        {1.5, 5.0},
    };
    for (const Lookup& lookup : lookups) {
        EXPECT_EQ(qz.scoreAtProbability(lookup.probability), lookup.score) << lookup.probability;
    }
    // This probability lies between rows 700 and 701, at 0.99982 and 0.99999, so the score must
    // fall strictly between theirs.
    const double nearTop = qz.scoreAtProbability(0.9999);
    EXPECT_GT(nearTop, -0.081847);
    EXPECT_LT(nearTop, 0.0);
    for (std::size_t i = 0; i < 703; ++i) {
        // A probability that is in the table must return its own score exactly, without rounding
        // from the interpolation.
        EXPECT_EQ(qz.scoreAtProbability(qz.referenceProbabilities[i]), qz.referenceScores[i])
            << i;
    }
}

// -------------------------------------------------------------- grid CDF

class GridCdfTest : public testing::Test {
protected:
    // Declared before the search that is attached to it, so it is destroyed after the search.
    InputData data{InputParameters{}};
    MinimizeScore search;

    // Builds a sample of squares from 0 to 1: the first gap is about 1e-6 and the last about
    // 0.002. The data must be prepared before it is attached, and the asserting check stops a test
    // from running on data that was refused.
    void SetUp() override {
        for (int i = 0; i < 1000; ++i) {
            // Denser on the left, so the grid is uneven.
            data.sortedSample.push_back(std::pow(i / 999.0, 2.0));
        }
        ASSERT_TRUE(data.prepare());
        search.attach(data);
    }
};

TEST_F(GridCdfTest, ZeroMultipliersGiveTheIdentity) {
    const int n = data.integrationPointsAdjusted;
    // With zero multipliers the log density is constant, whether three zeros are passed or none.
    // The CDF then equals x, its logarithmic normaliser is 0 and there is no roughness.
    for (int count : {0, 3}) {
        std::vector<double> cdf(at(n), -1.0);
        const double zeros[] = {0.0, 0.0, 0.0};
        search.computeGridCdf(cdf.data(), zeros, count);
        EXPECT_EQ(search.smooth, 0.0);
        EXPECT_NEAR(search.normalisation, 0.0, 1e-13);
        // The ends are compared exactly although the interior has a tolerance: the CDF has to
        // start at 0 and finish at 1 without rounding.
        EXPECT_EQ(cdf.front(), 0.0);
        EXPECT_EQ(cdf.back(), 1.0);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(cdf[at(i)], data.gridPoints[at(i)], 1e-13) << i;
        }
    }
}

// log p = t = 2x - 1: the CDF and the normaliser have closed forms, and the
// slope with respect to t (1) against widths in unit-interval terms leaves a
// deviation of exactly the width at the end of every segment.
TEST_F(GridCdfTest, LinearLogDensityMatchesClosedForms) {
    const int n = data.integrationPointsAdjusted;
    std::vector<double> cdf(at(n));
    const double multipliers[] = {0.0, 1.0};
    search.computeGridCdf(cdf.data(), multipliers, 2);

    // The integral of exp(2x - 1) over [0, 1] is sinh(1) = 1.1752, so the normaliser is minus its
    // logarithm, -0.16144.
    EXPECT_NEAR(search.normalisation, -std::log(std::sinh(1.0)), 1e-10);
    const double e = std::exp(1.0);
    for (int i = 0; i < n; ++i) {
        const double x = data.gridPoints[at(i)];
        // The integral up to x divided by the whole. At x = 0.5 this is (1 - 0.36788) / 2.35040 =
        // 0.26894, well below one half because the density rises to the right.
        EXPECT_NEAR(cdf[at(i)], (std::exp(2.0 * x - 1.0) - 1.0 / e) / (e - 1.0 / e), 1e-10) << i;
    }
    EXPECT_EQ(cdf.back(), 1.0);

    // Over a segment of width 0.01 the log density rises by 0.02 while slope times width predicts
    // 0.01, leaving 0.01. Squaring and adding these remainders gives the sum of the squared
    // widths.
    double widthSquares = 0.0;
    for (double width : data.segmentWidths) {
        widthSquares += width * width;
    }
    ASSERT_GT(widthSquares, 0.0);
    EXPECT_NEAR(search.smooth, widthSquares, 1e-12);
}

class CdfAtPointsTest : public testing::Test {
protected:
    // A small uneven grid that the search refers to by pointer without owning it. It is declared
    // first so that it outlives the search.
    const std::vector<double> grid{0.0, 0.25, 0.5, 1.0};
    MinimizeScore search;

    // Sets the two fields that the mapping needs by hand, so these tests do not depend on data
    // preparation or attach.
    void SetUp() override {
        search.gridPointCount = 4;
        search.gridPoints = grid.data();
    }

    // Fills the output with -99 first, a value that no expected result contains, so a point left
    // unwritten shows up in the comparison.
    std::vector<double> map(const std::vector<double>& cdf, const std::vector<double>& points) {
        std::vector<double> out(points.size(), -99.0);
        search.cdfAtPoints(out.data(), cdf.data(), points.data(), static_cast<int>(points.size()));
        return out;
    }
};

TEST_F(CdfAtPointsTest, GridPointsAndEndsMapExactly) {
    const std::vector<double> cdf{0.0, 0.125, 0.625, 1.0};
    testing::internal::CaptureStdout();
    // Each inner value is interpolated within its panel: 0.125 is halfway from 0 to 0.25 and gives
    // 0.0625, and 0.75 is halfway from 0.5 to 1 and gives (0.625 + 1) / 2 = 0.8125. These
    // fractions are exact in binary, so equality is fair.
    const std::vector<double> out = map(cdf, {0.0, 0.125, 0.25, 0.375, 0.5, 0.75, 1.0});
    // Nothing may be printed for valid values. Fetching the text also ends the capture, which has
    // to happen before the next test starts one.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out, (std::vector<double>{0.0, 0.0625, 0.125, 0.375, 0.625, 0.8125, 1.0}));

    // 0.1 + (0.45 - 0.1) is not 0.45 in doubles: a grid point must be taken as
    // the left end of the next panel, not the right end of its own.
    const std::vector<double> uneven{0.0, 0.1, 0.45, 1.0};
    EXPECT_EQ(map(uneven, grid), uneven);
}

TEST_F(CdfAtPointsTest, NegativeValuesAreReportedAndKept) {
    // A negative entry cannot come from a real CDF; it is placed here to trigger the message. The
    // point 0.125 maps to -0.125 and 0.25 to -0.25, each reported once, while 0.5 reaches the next
    // entry and stays silent.
    const std::vector<double> cdf{0.0, -0.25, 0.5, 1.0};
    testing::internal::CaptureStdout();
    const std::vector<double> out = map(cdf, {0.125, 0.25, 0.5});
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output,
              "ERROR: random number is negative\n\n"
              "ERROR: random number is negative\n\n");
    // The negative results are passed on unchanged and not clipped to zero, so a caller still sees
    // them.
    EXPECT_EQ(out, (std::vector<double>{-0.125, -0.25, 0.5}));
}

}  // namespace
}  // namespace ostrel
