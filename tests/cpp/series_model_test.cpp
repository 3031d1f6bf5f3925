#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "config/InputParameters.hpp"
#include "engine/basis/GaussLegendre8.hpp"
#include "module/fitSample.hpp"
#include "multivariate/series/ConditionalFactor.hpp"
#include "multivariate/series/FactorFit.hpp"
#include "multivariate/series/GaussRule.hpp"
#include "multivariate/series/ReferenceLaw.hpp"
#include "multivariate/series/SeriesJointModel.hpp"
#include "multivariate/series/StandardNormal.hpp"
#include "parallel/WorkerPool.hpp"

namespace ostrel {
namespace {

using Columns = std::vector<std::vector<double>>;
using Margins = std::vector<std::shared_ptr<const FittedDensity>>;

// Rows of d variables from standard normals by Box-Muller on mt19937, whose
// sequence the standard fixes: x_0 normal, x_k = rho x_(k-1) + noise, or for
// a banana x_1 = x_0^2 / 2 + noise.
Columns sample(int n, int d, double rho, bool banana, std::uint32_t seed) {
    std::mt19937 engine(seed);
    auto uniform = [&engine] { return (engine() + 0.5) / 4294967296.0; };
    auto normal = [&] {
        return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
    };
    Columns columns(static_cast<std::size_t>(d));
    for (int i = 0; i < n; ++i) {
        double previous = normal();
        columns[0].push_back(previous);
        for (int k = 1; k < d; ++k) {
            const double noise = normal();
            const double next = banana ? 0.5 * previous * previous + 0.5 * noise
                                       : rho * previous + std::sqrt(1.0 - rho * rho) * noise;
            columns[static_cast<std::size_t>(k)].push_back(next);
            previous = next;
        }
    }
    return columns;
}

Margins marginsOf(const Columns& columns) {
    Margins margins;
    for (const auto& column : columns) {
        margins.push_back(std::make_shared<const FittedDensity>(
            fitSample(column, InputParameters{}, FitMethod::refit)));
    }
    return margins;
}

TEST(StandardNormalTest, QuantilesOfKnownProbabilities) {
    EXPECT_NEAR(StandardNormal::quantile(0.975), 1.959963984540054, 1e-14);
    EXPECT_NEAR(StandardNormal::quantile(1.0 - 0.5 / 1000.0), 3.2905267314919255, 1e-13);
    EXPECT_NEAR(StandardNormal::quantile(1e-10), -6.361340902404056, 1e-12);
    EXPECT_NEAR(StandardNormal::quantile(0.5), 0.0, 1e-16);
    for (const double p : {1e-6, 0.01, 0.3, 0.7, 0.999}) {
        EXPECT_NEAR(StandardNormal::cdf(StandardNormal::quantile(p)), p, 1e-15 + 1e-13 * p);
    }
    EXPECT_TRUE(std::isnan(StandardNormal::quantile(1.5)));
    EXPECT_EQ(StandardNormal::quantile(0.0), -INFINITY);
}

TEST(GaussRuleTest, TheUniformLawGivesGaussLegendre) {
    // The uniform law on [-1, 1] as 64 panels of eight nodes.
    std::vector<double> nodes;
    std::vector<double> weights;
    for (int i = 0; i < 64; ++i) {
        const double middle = -1.0 + (i + 0.5) / 32.0;
        for (int j = 0; j < gauss8::halfRule; ++j) {
            for (const double sign : {-1.0, 1.0}) {
                nodes.push_back(middle + sign * gauss8::ruleNodes[j] / 64.0);
                weights.push_back(gauss8::ruleWeights[j] / 128.0);
            }
        }
    }
    const GaussRule rule = GaussRule::forMeasure(nodes, weights, 5);
    const double expectedNodes[5] = {-0.9061798459386640, -0.5384693101056831, 0.0,
                                     0.5384693101056831, 0.9061798459386640};
    const double expectedWeights[5] = {0.2369268850561891, 0.4786286704993665,
                                       0.5688888888888889, 0.4786286704993665,
                                       0.2369268850561891};
    ASSERT_EQ(rule.nodes.size(), 5u);
    for (int q = 0; q < 5; ++q) {
        EXPECT_NEAR(rule.nodes[static_cast<std::size_t>(q)], expectedNodes[q], 1e-13);
        EXPECT_NEAR(rule.weights[static_cast<std::size_t>(q)], expectedWeights[q] / 2.0, 1e-13);
    }
}

TEST(FactorFitTest, TermsGrowByDegreeAndInvolveAtMostTwoEarlierVariables) {
    // Width 2, degree 3: a_1 >= 1 and a_0 + a_1 <= 3.
    EXPECT_EQ(FactorFit::termsOfDegree(2, 3).size() / 2, 6u);
    const std::vector<std::int32_t> lower = FactorFit::termsOfDegree(4, 3);
    const std::vector<std::int32_t> higher = FactorFit::termsOfDegree(4, 4);
    ASSERT_LT(lower.size(), higher.size());
    EXPECT_TRUE(std::equal(lower.begin(), lower.end(), higher.begin()));
    for (std::size_t t = 0; t < higher.size(); t += 4) {
        EXPECT_GE(higher[t + 3], 1);
        EXPECT_LE((higher[t] > 0) + (higher[t + 1] > 0) + (higher[t + 2] > 0), 2);
    }
}

// x normal and y = x + noise of the given size: the closer, the sharper the
// factor that the dependence needs.
FactorFit nearlyEqualPair(double noise) {
    Columns columns = sample(1000, 2, 0.0, false, 17);
    for (std::size_t i = 0; i < columns[0].size(); ++i) {
        columns[1][i] = columns[0][i] + noise * columns[1][i];
    }
    const Margins margins = marginsOf(columns);
    std::vector<std::shared_ptr<const ReferenceLaw>> laws;
    Columns coordinates(2);
    for (std::size_t v = 0; v < 2; ++v) {
        laws.push_back(std::make_shared<const ReferenceLaw>(CoordinateKind::probit, margins[v], 1000));
        for (const double x : columns[v]) {
            coordinates[v].push_back(laws[v]->coordinate(x));
        }
    }
    return FactorFit(coordinates, laws[1]);
}

TEST(FactorFitTest, TheGuardRefinesTheRuleForSharpFactorsAndRejectsAliasedOnes) {
    // A conditional spread of 0.05 needs a rule finer than the first one;
    // the guard refines it and the degree is kept.
    const FactorFit sharp = nearlyEqualPair(0.05);
    ASSERT_GE(sharp.path.size(), 2u);
    EXPECT_TRUE(sharp.path[1].accepted);
    EXPECT_GT(sharp.path[1].refinements, 0);
    EXPECT_GE(sharp.chosen.degree, 2);
    // At 0.02 no rule the guard may use resolves the factor: its multipliers
    // would put mass between the nodes, so the degree is rejected and the
    // walk ends there.
    const FactorFit aliased = nearlyEqualPair(0.02);
    ASSERT_FALSE(aliased.path.empty());
    EXPECT_FALSE(aliased.path.back().accepted);
    EXPECT_GT(aliased.path.back().refinements, 0);
    EXPECT_TRUE(aliased.chosen.accepted);
    EXPECT_LT(aliased.chosen.degree, aliased.path.back().degree);
}

class SeriesModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pairs = new Columns(sample(3000, 2, 0.8, false, 11));
        triples = new Columns(sample(2000, 3, 0.0, true, 12));
        pairMargins = new Margins(marginsOf(*pairs));
        tripleMargins = new Margins(marginsOf(*triples));
        const WorkerPool pool(1);
        pairModel = new SeriesJointModel(*pairs, *pairMargins, pool);
        tripleModel = new SeriesJointModel(*triples, *tripleMargins, pool);
    }
    static void TearDownTestSuite() {
        delete pairModel;
        delete tripleModel;
        delete pairMargins;
        delete tripleMargins;
        delete pairs;
        delete triples;
    }
    static Columns* pairs;
    static Columns* triples;
    static Margins* pairMargins;
    static Margins* tripleMargins;
    static SeriesJointModel* pairModel;
    static SeriesJointModel* tripleModel;
};

Columns* SeriesModelTest::pairs = nullptr;
Columns* SeriesModelTest::triples = nullptr;
Margins* SeriesModelTest::pairMargins = nullptr;
Margins* SeriesModelTest::tripleMargins = nullptr;
SeriesJointModel* SeriesModelTest::pairModel = nullptr;
SeriesJointModel* SeriesModelTest::tripleModel = nullptr;

TEST_F(SeriesModelTest, DependenceIsFoundAndItsDegreeChosen) {
    // Correlated normals: on the probit coordinate the dependence is the
    // product t_0 t_1 and little else.
    ASSERT_EQ(pairModel->factors.size(), 1u);
    EXPECT_GE(pairModel->factors[0].degree, 2);
    EXPECT_FALSE(pairModel->factors[0].theta.empty());
    const auto& summary = pairModel->summaries[0];
    EXPECT_LT(summary.chosen.aic, -1000.0);
    EXPECT_TRUE(summary.chosen.accepted);
    // The banana's second factor (x_2 given x_0, x_1) depends on x_1 only,
    // but is fitted all the same.
    ASSERT_EQ(tripleModel->factors.size(), 2u);
    EXPECT_GE(tripleModel->factors[0].degree, 2);
}

// The integral over x_k of the model's density relative to its part before
// x_k, f_k(x_k) c_k(t_k | ...), with the earlier values in point: by eight
// Gauss-Legendre nodes on each half of every panel of x_k's margin.
double massOverVariable(const SeriesJointModel& model, std::vector<double> point, int k) {
    const auto& margin = *model.margins[static_cast<std::size_t>(k)];
    const std::size_t kind = model.factorKinds[static_cast<std::size_t>(k - 1)] ==
                                     CoordinateKind::probit
                                 ? 0
                                 : 1;
    const ConditionalFactor& factor = model.factors[static_cast<std::size_t>(k - 1)];
    std::vector<double> t(static_cast<std::size_t>(k + 1));
    for (int j = 0; j < k; ++j) {
        t[static_cast<std::size_t>(j)] =
            model.laws[kind][static_cast<std::size_t>(j)]->coordinate(point[static_cast<std::size_t>(j)]);
    }
    double total = 0.0;
    const std::vector<double> edges = margin.panelEdges();
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        for (int piece = 0; piece < 2; ++piece) {
            const double a = edges[i] + (edges[i + 1] - edges[i]) * piece / 2.0;
            const double b = edges[i] + (edges[i + 1] - edges[i]) * (piece + 1) / 2.0;
            for (int j = 0; j < gauss8::halfRule; ++j) {
                for (const double sign : {-1.0, 1.0}) {
                    const double x = 0.5 * (a + b) + sign * 0.5 * (b - a) * gauss8::ruleNodes[j];
                    t[static_cast<std::size_t>(k)] =
                        model.laws[kind][static_cast<std::size_t>(k)]->coordinate(x);
                    const double log = margin.logDensity(x) +
                                       (factor.theta.empty() ? 0.0 : factor.logFactor(t.data()));
                    total += gauss8::ruleWeights[j] * 0.5 * (b - a) * std::exp(log);
                }
            }
        }
    }
    return total;
}

TEST_F(SeriesModelTest, EveryFactorIntegratesToOneOverItsVariable) {
    // With the earlier values fixed, margin times factor integrates to 1 over
    // the variable: so does the model, and its first marginal is f_0.
    for (const double x0 : {-2.5, -0.3, 0.0, 1.1, 2.9}) {
        EXPECT_NEAR(massOverVariable(*pairModel, {x0, 0.0}, 1), 1.0, 1e-6) << "x0 = " << x0;
    }
    for (const double x0 : {-1.5, 0.2, 2.0}) {
        EXPECT_NEAR(massOverVariable(*tripleModel, {x0, 0.5 * x0 * x0, 0.0}, 2), 1.0, 1e-6)
            << "x0 = " << x0;
    }
}

TEST_F(SeriesModelTest, APointsValueDoesNotDependOnThePointsBeforeIt) {
    // A mesh shares earlier values from point to point, and what the model
    // keeps from one point to the next must not change a bit.
    std::vector<std::vector<double>> mesh;
    for (const double x0 : {-1.0, 0.5, 2.0}) {
        for (const double x1 : {-0.5, 0.25, 1.0}) {
            for (const double x2 : {-1.0, 0.0, 3.0}) {
                mesh.push_back({x0, x1, x2});
            }
        }
    }
    std::vector<double> forward;
    for (const auto& point : mesh) {
        forward.push_back(tripleModel->logDensity(point.data()));
    }
    for (std::size_t i = mesh.size(); i-- > 0;) {
        EXPECT_EQ(tripleModel->logDensity(mesh[i].data()), forward[i]);
        const double alone[3] = {mesh[i][0], mesh[i][1], mesh[i][2]};
        EXPECT_EQ(pairModel->logDensity(alone), pairModel->logDensity(alone));
    }
}

TEST_F(SeriesModelTest, AFitIsTheSameOnAnyNumberOfWorkers) {
    const WorkerPool two(2);
    const SeriesJointModel again(*triples, *tripleMargins, two);
    for (std::size_t k = 0; k < again.factors.size(); ++k) {
        EXPECT_EQ(again.factors[k].theta, tripleModel->factors[k].theta);
        EXPECT_EQ(again.factors[k].exponents, tripleModel->factors[k].exponents);
    }
    const double point[3] = {0.4, 0.3, -0.2};
    EXPECT_EQ(again.logDensity(point), tripleModel->logDensity(point));
}

TEST_F(SeriesModelTest, AModelRebuiltFromItsPartsGivesTheSameNumbers) {
    std::vector<SeriesJointModel::StoredFactor> stored;
    for (std::size_t k = 0; k < tripleModel->factors.size(); ++k) {
        stored.push_back({tripleModel->factorKinds[k], tripleModel->factors[k].exponents,
                          tripleModel->factors[k].theta, tripleModel->factors[k].ruleNodes});
    }
    const SeriesJointModel rebuilt(*tripleMargins, tripleModel->rowCount, stored);
    for (const double x : {-1.0, 0.2, 1.7}) {
        const double point[3] = {x, 0.5 * x * x, 0.3};
        EXPECT_EQ(rebuilt.logDensity(point), tripleModel->logDensity(point));
    }
    stored[0].exponents.pop_back();
    EXPECT_THROW(SeriesJointModel(*tripleMargins, tripleModel->rowCount, stored),
                 std::invalid_argument);
}

TEST_F(SeriesModelTest, DrawsFollowTheFirstMarginAndTheDependence) {
    std::mt19937 engine(5);
    auto uniform = [&engine] { return (engine() + 0.5) / 4294967296.0; };
    const int count = 2000;
    std::vector<double> first;
    double products = 0.0;
    for (int i = 0; i < count; ++i) {
        const double u[3] = {uniform(), uniform(), uniform()};
        double point[2];
        pairModel->draw(u, point);
        first.push_back(point[0]);
        products += point[0] * point[1];
    }
    // Kolmogorov-Smirnov distance of the first variable to its margin.
    std::sort(first.begin(), first.end());
    double distance = 0.0;
    for (int i = 0; i < count; ++i) {
        const double f = pairModel->margins[0]->cdf(first[static_cast<std::size_t>(i)]);
        distance = std::max({distance, std::fabs(f - double(i) / count),
                             std::fabs(f - double(i + 1) / count)});
    }
    EXPECT_LT(distance, 1.63 / std::sqrt(double(count)));  // 1 % level
    // The sample's correlation is 0.8; the draws keep it.
    EXPECT_NEAR(products / count, 0.8, 0.06);
}

}  // namespace
}  // namespace ostrel
