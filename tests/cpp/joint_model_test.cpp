#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "config/InputParameters.hpp"
#include "module/fitSample.hpp"
#include "multivariate/JointModel.hpp"
#include "multivariate/Mixture.hpp"
#include "parallel/WorkerPool.hpp"

namespace ostrel {
namespace {

using Columns = std::vector<std::vector<double>>;

// Pairs (z0, rho z0 + sqrt(1 - rho^2) z1) of standard normals by Box-Muller on
// mt19937, whose sequence the standard fixes; an optional second cluster with
// the opposite correlation, shifted by (3, 3).
Columns correlatedPairs(int n, double rho, bool twoClusters, std::uint32_t seed) {
    std::mt19937 engine(seed);
    // Adding 0.5 to a 32-bit output before dividing by 2^32 keeps the result strictly between 0
    // and 1, so the logarithm below never sees zero.
    auto uniform = [&engine] { return (engine() + 0.5) / 4294967296.0; };
    Columns columns(2);
    for (int i = 0; i < n; ++i) {
        // The radius takes its uniform before the angle does. Separate statements fix that order;
        // swapping them would change the samples and the cell counts the tests rely on.
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        const double angle = 6.283185307179586 * uniform();
        const double z0 = r * std::cos(angle);
        const double z1 = r * std::sin(angle);
        const bool second = twoClusters && i % 2 == 1;
        const double sign = second ? -1.0 : 1.0;
        const double shift = second ? 3.0 : 0.0;
        columns[0].push_back(z0 + shift);
        // The factor on z1 keeps the variance at one within a cluster: rho 0.8 gives 0.8^2 + 0.6^2
        // = 1. Only the z0 term changes sign, so the second cluster has correlation -rho.
        columns[1].push_back(sign * rho * z0 + std::sqrt(1.0 - rho * rho) * z1 + shift);
    }
    return columns;
}

// The parts a model is rebuilt from (defined with the tests of rebuilding).
JointModel::Stored partsOf(const JointModel& model);

JointModel::FitFunction defaultFit() {
    return [](std::vector<double> values) { return fitSample(std::move(values), InputParameters{}); };
}

// Composite Simpson weights for count (odd) points over [low, high].
std::vector<double> simpson(double low, double high, int count) {
    // count must be at least 3 as well as odd. Five points on [0, 4] give h = 1 and weights 1/3,
    // 4/3, 2/3, 4/3, 1/3, which sum to the length 4.
    const double h = (high - low) / (count - 1);
    std::vector<double> w(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        w[static_cast<std::size_t>(i)] = h / 3.0 * (i == 0 || i == count - 1 ? 1.0 : (i % 2 ? 4.0 : 2.0));
    }
    return w;
}

struct Box {
    double low;
    double high;
};

// The smallest interval holding every fit of variable v.
Box supportOf(const JointModel& model, int v) {
    // The interval starts inverted so that the first matching fit sets both ends. It stays
    // inverted if no fit belongs to v.
    Box box{INFINITY, -INFINITY};
    for (std::size_t i = 0; i < model.fits.size(); ++i) {
        if (model.fitVariable[i] == v) {
            box.low = std::min(box.low, model.fits[i]->leftBoundary);
            box.high = std::max(box.high, model.fits[i]->rightBoundary);
        }
    }
    return box;
}

struct IntegrationCase {
    const char* name;
    bool twoClusters;
};

class JointModelIntegrationTest : public ::testing::TestWithParam<IntegrationCase> {};

// The weights of every conditional factor sum to one, so the model integrates
// to one and its first marginal is the first variable's own fit.
TEST_P(JointModelIntegrationTest, IntegratesToOneAndKeepsTheFirstMarginal) {
    const Columns columns = correlatedPairs(1000, 0.8, GetParam().twoClusters, 20261216);
    const JointModel model(columns, 10, defaultFit());
    const Box b0 = supportOf(model, 0);
    const Box b1 = supportOf(model, 1);
    const int count = 801;
    const std::vector<double> w0 = simpson(b0.low, b0.high, count);
    const std::vector<double> w1 = simpson(b1.low, b1.high, count);
    double total = 0.0;
    double worstMarginalError = 0.0;
    for (int i = 0; i < count; ++i) {
        const double x0 = b0.low + (b0.high - b0.low) * i / (count - 1);
        // inner integrates the second variable out at fixed x0. The conditional density
        // contributes a factor of one, so what remains must be the first fit's density at x0.
        double inner = 0.0;
        for (int j = 0; j < count; ++j) {
            const double point[2] = {x0, b1.low + (b1.high - b1.low) * j / (count - 1)};
            inner += w1[static_cast<std::size_t>(j)] * model.density(point);
        }
        total += w0[static_cast<std::size_t>(i)] * inner;
        worstMarginalError = std::max(worstMarginalError, std::fabs(inner - model.fits[0]->density(x0)));
    }
    EXPECT_NEAR(total, 1.0, 1e-3);
    EXPECT_LT(worstMarginalError, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Samples, JointModelIntegrationTest,
                         ::testing::Values(IntegrationCase{"CorrelatedNormals", false},
                                           IntegrationCase{"TwoClusters", true}),
                         [](const auto& info) { return info.param.name; });

TEST(JointModelTest, ThreeVariablesIntegrateToOne) {
    Columns columns = correlatedPairs(800, 0.6, false, 7);
    // The noise needs a seed of its own: the first column is plain z0 whatever rho is, so seed 7
    // would return columns[0] again and tie the third variable to the first.
    const Columns more = correlatedPairs(800, 0.0, false, 8);
    std::vector<double> third;
    for (std::size_t i = 0; i < columns[0].size(); ++i) {
        // The third variable depends on the second and on fresh noise. The model still splits its
        // rows by both earlier variables, into 5 * 5 = 25 cells of about 32 rows on average.
        third.push_back(0.5 * columns[1][i] + more[0][i]);
    }
    columns.push_back(third);
    const JointModel model(columns, 5, defaultFit());
    Box boxes[3];
    std::vector<double> weights[3];
    const int count = 121;
    for (int v = 0; v < 3; ++v) {
        boxes[v] = supportOf(model, v);
        weights[v] = simpson(boxes[v].low, boxes[v].high, count);
    }
    double total = 0.0;
    double point[3];
    for (int i = 0; i < count; ++i) {
        point[0] = boxes[0].low + (boxes[0].high - boxes[0].low) * i / (count - 1);
        for (int j = 0; j < count; ++j) {
            point[1] = boxes[1].low + (boxes[1].high - boxes[1].low) * j / (count - 1);
            for (int l = 0; l < count; ++l) {
                point[2] = boxes[2].low + (boxes[2].high - boxes[2].low) * l / (count - 1);
                total += weights[0][static_cast<std::size_t>(i)] * weights[1][static_cast<std::size_t>(j)] *
                         weights[2][static_cast<std::size_t>(l)] * model.density(point);
            }
        }
    }
    EXPECT_NEAR(total, 1.0, 1e-3);
}

// 24 rows and 6 bins per variable leave cells of about 4 rows: most cannot be
// fitted and use the marginal fit of their variable; the density stays positive
// at every row.
TEST(JointModelTest, CellsWithTooFewRowsFallBackAndDataKeepADensity) {
    const Columns columns = correlatedPairs(24, 0.5, false, 3);
    const JointModel model(columns, 6, defaultFit());
    int fellBack = 0;
    // Table index 1 is the second variable, whose cells are the 6 bins of the first. A level
    // counts the earlier variables the fit in use is still conditioned on: 1 for the cell's own
    // fit, 0 for the marginal.
    for (std::size_t cell = 0; cell < model.cellRows[1].size(); ++cell) {
        const bool fitted = model.cellStatus[1][cell] == JointModel::CellStatus::fitted;
        EXPECT_EQ(fitted, model.cellRows[1][cell] >= JointModel::minimumCellRows);
        EXPECT_EQ(model.cellLevel[1][cell], fitted ? 1 : 0);
        if (!fitted) {
            EXPECT_EQ(model.cellFit[1][cell], 1);  // variable 1's marginal fit
            ++fellBack;
        }
    }
    EXPECT_GT(fellBack, 0);
    for (std::size_t row = 0; row < columns[0].size(); ++row) {
        const double point[2] = {columns[0][row], columns[1][row]};
        EXPECT_GT(model.density(point), 0.0) << "row " << row;
    }
}

// Cells hold the rows of the bins the grid estimation assigns: every row with
// a bin lies between its bin's edges, and the cells partition those rows.
TEST(JointModelTest, CellsHoldTheRowsOfTheirBins) {
    const Columns columns = correlatedPairs(300, 0.3, false, 11);
    const JointModel model(columns, 4, defaultFit());
    ASSERT_EQ(model.binEdges[0].size(), 5U);
    std::int64_t held = 0;
    for (const std::int32_t rows : model.cellRows[1]) {
        held += rows;
    }
    std::int64_t binned = 0;
    for (std::size_t row = 0; row < columns[0].size(); ++row) {
        const std::int32_t bin = model.rowBins[0][row];
        if (bin < 0) {
            continue;
        }
        ++binned;
        const auto b = static_cast<std::size_t>(bin);
        // The lowest bin gets no lower check, so a value under its first edge is accepted there.
        // Bins are half open: a value equal to an inner edge belongs to the bin above.
        if (bin > 0) {
            EXPECT_GE(columns[0][row], model.binEdges[0][b]);
        }
        EXPECT_LT(columns[0][row], model.binEdges[0][b + 1]);
    }
    EXPECT_EQ(held, binned);
}

// A fit function that refuses small samples: in three variables a refused
// cell of variable 2 uses the coarser fit on the same rows without variable 1's
// bin; every fit goes through the function.
TEST(JointModelTest, RefusedCellsUseTheNextCoarserFit) {
    Columns columns = correlatedPairs(400, 0.5, false, 5);
    // The third column comes from another seed and is independent of the first two. 400 rows over
    // 6 * 6 = 36 cells average about 11, which lies in the range the function below refuses.
    columns.push_back(correlatedPairs(400, 0.0, false, 6)[0]);
    int calls = 0;
    const JointModel::FitFunction picky = [&calls](std::vector<double> values) {
        // The counter goes up before the size check, so refused calls are counted too.
        ++calls;
        if (values.size() < 20) {
            throw std::invalid_argument("too small for this test");
        }
        return fitSample(std::move(values), InputParameters{});
    };
    const JointModel model(columns, 6, picky);
    int refused = 0;
    for (std::size_t cell = 0; cell < model.cellRows[2].size(); ++cell) {
        const std::int32_t rows = model.cellRows[2][cell];
        if (rows >= JointModel::minimumCellRows && rows < 20) {
            ++refused;
            EXPECT_EQ(model.cellStatus[2][cell], JointModel::CellStatus::refused);
            const std::int32_t used = model.cellFit[2][cell];
            EXPECT_LT(model.cellLevel[2][cell], 2);
            EXPECT_EQ(model.fitVariable[static_cast<std::size_t>(used)], 2);
            if (model.cellLevel[2][cell] == 1) {
                // Cells of variable 2 are numbered bin0 * 6 + bin1, so dividing by 6 drops
                // variable 1's bin: cell 15 is bins (2, 3) and falls back to cell 2 of the coarser
                // level.
                EXPECT_EQ(model.fitCell[static_cast<std::size_t>(used)],
                          static_cast<std::int64_t>(cell) / 6);
            }
        }
    }
    EXPECT_GT(refused, 0);
    int refusedCalls = 0;  // calls that made no fit: cells of 5 to 19 rows, at any level
    for (const auto& statuses : model.cellStatus) {
        for (const auto s : statuses) {
            refusedCalls += s == JointModel::CellStatus::refused ? 1 : 0;
        }
    }
    // Each fit kept and each recorded refusal cost one call. The sum is tested only as a lower
    // bound, so further calls that leave no entry are allowed.
    EXPECT_GE(calls, static_cast<int>(model.fits.size()) + refusedCalls);
}

// Interpolation in probability units: halfway between two bin centres each
// neighbouring cell weighs one half; beyond the outer centres the outer cell
// alone is used.
TEST(JointModelTest, ConditionalWeightsFollowTheMarginalProbability) {
    const Columns columns = correlatedPairs(2000, 0.8, false, 13);
    const JointModel model(columns, 4, defaultFit());
    const FittedDensity& first = *model.fits[0];
    struct Case {
        double u;
        std::vector<std::int64_t> cells;
        std::vector<double> weights;
    };
    // Weights are linear in u between centres, which are 1/4 apart. For u = 0.3125 the upper cell
    // gets (0.3125 - 0.125) / 0.25 = 0.75 and the lower cell the remaining 0.25.
    const std::vector<Case> cases = {
        {0.25, {0, 1}, {0.5, 0.5}},  // halfway between the centres 1/8 and 3/8
        {0.5, {1, 2}, {0.5, 0.5}},
        {0.3125, {0, 1}, {0.25, 0.75}},
        {0.05, {0}, {1.0}},  // below the first centre
        {0.95, {3}, {1.0}},  // above the last
    };
    for (const Case& c : cases) {
        const double point[2] = {first.quantile(c.u), 0.0};
        const double u = first.cdf(point[0]);
        // A weight changes by 4 per unit of u, so an error of 1e-9 here moves it by at most 4e-9,
        // inside the 1e-8 allowed below.
        ASSERT_NEAR(u, c.u, 1e-9);
        const Mixture mixture = model.conditional(1, point);
        ASSERT_EQ(mixture.fits.size(), c.cells.size()) << "u = " << c.u;
        for (std::size_t i = 0; i < c.cells.size(); ++i) {
            const auto cell = static_cast<std::size_t>(c.cells[i]);
            // This compares pointers: the mixture must refer to the model's own fit objects, not
            // to equal copies.
            EXPECT_EQ(mixture.fits[i], model.fits[static_cast<std::size_t>(model.cellFit[1][cell])]);
            EXPECT_NEAR(mixture.weights[i], c.weights[i], 1e-8) << "u = " << c.u;
        }
    }
}

TEST(MixtureTest, QuantileInvertsTheCdfAndDrawsPickTheirComponent) {
    const Columns columns = correlatedPairs(500, 0.0, true, 17);
    auto a = std::make_shared<const FittedDensity>(fitSample(columns[0], InputParameters{}));
    auto b = std::make_shared<const FittedDensity>(fitSample(columns[1], InputParameters{}));
    const Mixture mixture({0.25, 0.75}, {a, b});
    for (const double p : {0.001, 0.1, 0.25, 0.5, 0.9, 0.999}) {
        EXPECT_NEAR(mixture.cdf(mixture.quantile(p)), p, 1e-12) << "p = " << p;
    }
    EXPECT_EQ(mixture.quantile(0.0), mixture.lowerBound());
    EXPECT_TRUE(std::isnan(mixture.quantile(1.5)));
    // draw spends its first uniform on the component and its second on that component's quantile.
    // The cumulative weights are 0.25 and 1, so 0.2 picks a and 0.3 picks b.
    EXPECT_EQ(mixture.draw(0.2, 0.4), a->quantile(0.4));
    EXPECT_EQ(mixture.draw(0.3, 0.4), b->quantile(0.4));
    const double x = 1.3;
    EXPECT_DOUBLE_EQ(mixture.density(x), 0.25 * a->density(x) + 0.75 * b->density(x));
    EXPECT_NEAR(mixture.logDensity(x), std::log(mixture.density(x)), 1e-12);
}

// A component fitted on values less an offset is read at points less it, and
// its positions come back with it added.
TEST(MixtureTest, ComponentsFittedCentredAreReadInTheValuesUnits) {
    const Columns columns = correlatedPairs(500, 0.0, true, 17);
    auto a = std::make_shared<const FittedDensity>(fitSample(columns[0], InputParameters{}));
    auto b = std::make_shared<const FittedDensity>(fitSample(columns[1], InputParameters{}));
    const double offset = 1048576.0;
    const Mixture plain({0.25, 0.75}, {a, b});
    const Mixture moved({0.25, 0.75}, {a, b}, {offset, offset});
    // Quarters: exact on both sides of the offset.
    for (const double x : {-2.25, -0.5, 0.0, 1.25, 3.75}) {
        EXPECT_EQ(moved.density(offset + x), plain.density(x)) << "x = " << x;
        EXPECT_EQ(moved.logDensity(offset + x), plain.logDensity(x)) << "x = " << x;
        EXPECT_EQ(moved.cdf(offset + x), plain.cdf(x)) << "x = " << x;
    }
    EXPECT_EQ(moved.lowerBound(), plain.lowerBound() + offset);
    EXPECT_EQ(moved.upperBound(), plain.upperBound() + offset);
    EXPECT_EQ(moved.draw(0.3, 0.4), b->quantile(0.4) + offset);
    EXPECT_NEAR(moved.quantile(0.5), plain.quantile(0.5) + offset, 1e-6);
}

// A column far from zero whose rows span, within each cell, fewer spacings of
// doubles than a fit can resolve: a plain fit refuses those cells, a centring
// fit gives them their own fits, and the model is that of the shifted column.
TEST(JointModelTest, CellsFarFromZeroAreFittedCentred) {
    Columns columns = correlatedPairs(2000, 0.0, false, 29);
    Columns shifted = columns;
    for (std::size_t i = 0; i < columns[1].size(); ++i) {
        columns[1][i] = 1e6 + (5e-4 * columns[1][i] + 2e-3 * columns[0][i]);
        shifted[1][i] = columns[1][i] - 1e6;  // exact: both within a factor of two
    }
    const JointModel::CentringFitFunction centring = [](std::vector<double> values,
                                                        double& offset) {
        return fitSampleCentred(std::move(values), InputParameters{}, FitMethod::search, offset);
    };
    const JointModel plain(columns, 8, defaultFit());
    const JointModel centred(columns, 8, JointModel::pooledBatch(
                                             centring, std::make_shared<const WorkerPool>(1)));
    const JointModel near(shifted, 8, defaultFit());
    const auto& refused = plain.cellStatus[1];
    EXPECT_GT(std::count(refused.begin(), refused.end(), JointModel::CellStatus::refused), 0);
    EXPECT_EQ(centred.cellStatus[1], near.cellStatus[1]);
    EXPECT_EQ(centred.fitOffset[0], 0.0);
    for (const double x0 : {-1.5, -0.25, 0.0, 0.5, 1.75}) {
        for (const double z : {-1.0, 0.0, 1.5}) {
            const double y = 5e-4 * z + 2e-3 * x0;
            const double far[2] = {x0, 1e6 + y};
            const double close[2] = {x0, far[1] - 1e6};
            EXPECT_NEAR(centred.density(far), near.density(close), 1e-6 * near.density(close))
                << "x0 = " << x0 << ", z = " << z;
        }
    }
    // The offsets travel with the fits.
    const JointModel rebuilt(partsOf(centred));
    const double point[2] = {0.25, 1e6 + 1e-3};
    EXPECT_EQ(rebuilt.density(point), centred.density(point));
}

// A sample that fits as it is is fitted as fitSample fits it, bit for bit.
TEST(JointModelTest, CentringLeavesOrdinarySamplesAlone) {
    const Columns columns = correlatedPairs(300, 0.5, false, 31);
    double offset = 1.0;
    const FittedDensity centred =
        fitSampleCentred(columns[1], InputParameters{}, FitMethod::search, offset);
    const FittedDensity plain = fitSample(columns[1], InputParameters{});
    EXPECT_EQ(offset, 0.0);
    EXPECT_EQ(centred.multipliers, plain.multipliers);
    EXPECT_EQ(centred.plotCdf, plain.plotCdf);
}

TEST(JointModelTest, DrawsMapUniformsThroughTheChain) {
    const Columns columns = correlatedPairs(1000, 0.8, false, 19);
    const JointModel model(columns, 10, defaultFit());
    // Two variables take three uniforms: one for the first, which has a single fit, and two for
    // the second, a component choice and a quantile within it.
    const double uniforms[3] = {0.7, 0.4, 0.6};
    double point[2];
    model.draw(uniforms, point);
    EXPECT_EQ(point[0], model.fits[0]->quantile(0.7));
    EXPECT_EQ(point[1], model.conditional(1, point).draw(0.4, 0.6));
    const double nan[2] = {NAN, 0.0};
    EXPECT_TRUE(std::isnan(model.density(nan)));
}

JointModel::Stored partsOf(const JointModel& model) {
    JointModel::Stored stored;
    stored.binCount = model.binCount;
    stored.rowCount = model.rowCount;
    stored.fits = model.fits;
    stored.fitVariable = model.fitVariable;
    stored.fitLevel = model.fitLevel;
    stored.fitCell = model.fitCell;
    stored.fitRows = model.fitRows;
    stored.fitOffset = model.fitOffset;
    stored.binEdges = model.binEdges;
    stored.cellRows = model.cellRows;
    stored.cellStatus = model.cellStatus;
    stored.cellFit = model.cellFit;
    stored.cellLevel = model.cellLevel;
    return stored;
}

// A model rebuilt from its parts, with cells that fell back, evaluates and
// draws as the fitted one, bit for bit, and runs no fit.
TEST(JointModelTest, RebuiltFromItsPartsIsTheSameModel) {
    const JointModel model(correlatedPairs(30, 0.5, false, 23), 6, defaultFit());
    const auto& status = model.cellStatus[1];
    // 30 rows in 6 bins average 5 per cell, so one model can hold cells of both kinds. These
    // assertions keep the comparison from passing without a fallback cell.
    ASSERT_NE(std::count(status.begin(), status.end(), JointModel::CellStatus::fitted), 0);
    ASSERT_NE(std::count(status.begin(), status.end(), JointModel::CellStatus::tooFewRows), 0);
    const JointModel rebuilt(partsOf(model));
    EXPECT_EQ(rebuilt.variableCount, 2);
    for (const double x : {-2.0, -0.3, 0.0, 0.8, 2.5}) {
        const double point[2] = {x, 0.5 * x + 0.1};
        EXPECT_EQ(rebuilt.density(point), model.density(point));
        EXPECT_EQ(rebuilt.logDensity(point), model.logDensity(point));
    }
    const double uniforms[3] = {0.35, 0.9, 0.2};
    double drawn[2];
    double again[2];
    model.draw(uniforms, drawn);
    rebuilt.draw(uniforms, again);
    EXPECT_EQ(drawn[0], again[0]);
    EXPECT_EQ(drawn[1], again[1]);
}

// Parts that would let evaluation read past a table are refused.
TEST(JointModelTest, InconsistentPartsAreRefused) {
    const JointModel model(correlatedPairs(30, 0.5, false, 23), 6, defaultFit());
    ASSERT_GT(model.fits.size(), 2U);  // the last fit is a cell's
    const std::vector<void (*)(JointModel::Stored&)> damages = {
        [](JointModel::Stored& s) { s.cellFit[1][2] = static_cast<std::int32_t>(s.fits.size()); },
        [](JointModel::Stored& s) { s.cellFit[1][0] = 0; },  // variable 0's fit
        [](JointModel::Stored& s) { s.cellFit[1].pop_back(); },
        [](JointModel::Stored& s) { s.binEdges[0].pop_back(); },
        [](JointModel::Stored& s) { s.fits.resize(1); },
        [](JointModel::Stored& s) { s.fits[1] = nullptr; },
        [](JointModel::Stored& s) { s.fitCell.back() = 6; },
        [](JointModel::Stored& s) { s.binCount = 0; },
        [](JointModel::Stored& s) { s.fitOffset.pop_back(); },
        [](JointModel::Stored& s) { s.fitOffset[1] = NAN; },
    };
    for (std::size_t i = 0; i < damages.size(); ++i) {
        JointModel::Stored stored = partsOf(model);
        damages[i](stored);
        EXPECT_THROW(JointModel{std::move(stored)}, std::invalid_argument) << "damage " << i;
    }
}

}  // namespace
}  // namespace ostrel
