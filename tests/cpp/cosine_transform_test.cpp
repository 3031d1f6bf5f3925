#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/kernels/CosineTransform.hpp"
#include "engine/likelihood/ClenshawCurtis.hpp"
#include "engine/likelihood/PenalisedFit.hpp"

namespace ostrel {
namespace {

std::size_t at(int i) {
    return static_cast<std::size_t>(i);
}

// Values in [-1, 1) from a fixed xorshift stream.
std::vector<double> values(int count, std::uint32_t seed) {
    std::vector<double> out(at(count));
    std::uint32_t state = seed;
    for (double& x : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        x = -1.0 + 2.0 * (state / 4294967296.0);
    }
    return out;
}

// y_m = x_0 + (-1)^m x_N + 2 sum_(0 < j < N) x_j cos(pi j m / N), summed in
// long double from the rule's own cosines.
std::vector<double> directSums(const std::vector<double>& x) {
    const int N = static_cast<int>(x.size()) - 1;
    const auto rule = ClenshawCurtis::shared(N);
    std::vector<double> y(x.size());
    for (int m = 0; m <= N; ++m) {
        long double sum = x[0] + (m % 2 == 0 ? 1.0L : -1.0L) * x[at(N)];
        for (int j = 1; j < N; ++j) {
            sum += 2.0L * x[at(j)] * rule->cosines[at((j * m) % (2 * N))];
        }
        y[at(m)] = static_cast<double>(sum);
    }
    return y;
}

TEST(CosineTransform, WorkedNumbersOfTheSmallestOrder) {
    // N = 2: y_0 = 1 + 3 + 2 * 2, y_1 = 1 - 3, y_2 = 1 + 3 - 2 * 2.
    std::vector<double> x{1.0, 2.0, 3.0};
    CosineTransform(2).apply(x);
    EXPECT_EQ(x, (std::vector<double>{8.0, -2.0, 0.0}));
}

class CosineTransformOrders : public testing::TestWithParam<int> {};

TEST_P(CosineTransformOrders, MatchesTheSumsOverTheNodes) {
    const int N = GetParam();
    const std::vector<double> x = values(N + 1, 17u + static_cast<std::uint32_t>(N));
    std::vector<double> y = x;
    CosineTransform::shared(N)->apply(y);
    const std::vector<double> want = directSums(x);
    // Rounding of an FFT: a few ulps of the largest sum, times log N.
    double scale = 0.0;
    for (const double v : x) {
        scale += std::fabs(v);
    }
    for (int m = 0; m <= N; ++m) {
        EXPECT_NEAR(y[at(m)], want[at(m)], 1e-14 * scale) << "m = " << m;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, CosineTransformOrders, testing::Values(2, 8, 96, 128, 1024));

TEST(CosineTransform, SameBitsInEveryThread) {
    const int N = 4096;
    const std::vector<double> x = values(N + 1, 5u);
    std::vector<double> alone = x;
    CosineTransform::shared(N)->apply(alone);
    std::vector<std::vector<double>> results(4, x);
    std::vector<std::thread> threads;
    for (std::vector<double>& result : results) {
        threads.emplace_back([&result, N] { CosineTransform::shared(N)->apply(result); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::vector<double>& result : results) {
        EXPECT_EQ(std::memcmp(result.data(), alone.data(), alone.size() * sizeof(double)), 0);
    }
}

TEST(CosineTransform, RefusesOrdersAndLengthsItWasNotPlannedFor) {
    EXPECT_THROW(CosineTransform(1), std::invalid_argument);
    std::vector<double> wrong(10, 0.0);
    EXPECT_THROW(CosineTransform::shared(8)->apply(wrong), std::invalid_argument);
}

// The penalised fit's moments, by the transform above momentsByTransform's
// count and by the recurrence below it, agree with the sums over the nodes;
// past N the nodes alias T_m to T_(2N - m).
TEST(CosineTransform, MomentsOfThePenalisedFitEitherWay) {
    const int N = 256;
    const auto rule = ClenshawCurtis::shared(N);
    std::vector<double> lambda = values(16, 3u);
    lambda[0] = 0.0;
    for (int k = 1; k < 16; ++k) {
        lambda[at(k)] *= 2.0 / k;  // a smooth, bounded series
    }
    std::vector<double> eta;
    PenalisedFit::seriesAtNodes(*rule, lambda, 16, eta);
    long double mass = 0.0L;
    for (int i = 0; i <= N; ++i) {
        mass += rule->weights[at(i)] * std::exp(eta[at(i)]);
    }
    // modelMoments on the finest level of a fit with counts on this rule.
    PenalisedFit fit(100.0, std::vector<double>(at(N + 1), 100.0 / (N + 1)), 64);
    ASSERT_FALSE(PenalisedFit::momentsByTransform(N, 31));
    ASSERT_TRUE(PenalisedFit::momentsByTransform(N, 2 * N + 10));
    for (const int count : {31, 2 * N + 10}) {
        const std::vector<double> mu = fit.modelMoments(lambda, count);
        ASSERT_EQ(mu.size(), at(count));
        for (int m = 0; m < count; ++m) {
            long double sum = 0.0L;
            for (int i = 0; i <= N; ++i) {
                sum += rule->weights[at(i)] * std::exp(eta[at(i)]) *
                       rule->cosines[at((i * m) % (2 * N))];
            }
            EXPECT_NEAR(mu[at(m)], static_cast<double>(sum / mass), 1e-14)
                << count << " moments, m = " << m;
        }
    }
}

}  // namespace
}  // namespace ostrel
