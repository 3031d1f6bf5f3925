// Fitting the series joint model's factors on the worker pool, evaluating
// and sampling it.
#include "multivariate/series/SeriesJointModel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/basis/GaussLegendre8.hpp"
#include "engine/likelihood/SeriesDistribution.hpp"
#include "parallel/WorkerPool.hpp"

namespace ostrel {

namespace {

// Fits one conditional factor for each variable after the first on both kinds of coordinate, keeps
// the better kind, and then evaluates, samples and integrates the resulting joint density.
// Construction runs in a fixed order: margins and row count, then the laws made from them, then
// the factors that share those laws. Evaluation turns the earlier values into coordinates of the
// factor's own kind, the coordinates into multipliers, and the multipliers into a series value, a
// draw or a distribution function. Vectors kept per factor put variable k at index k - 1, while
// margins and laws put it at index k. The evaluating methods change no member; logFactor keeps its
// remembered values per thread instead.
constexpr std::size_t kinds = 2;

CoordinateKind kindAt(std::size_t index) {
    return index == 0 ? CoordinateKind::probit : CoordinateKind::affine;
}

// Inverse of kindAt. Laws, candidates and paths are addressed through this pair, so the two must
// change together.
std::size_t indexOf(CoordinateKind kind) {
    return kind == CoordinateKind::probit ? 0 : 1;
}

// Every model gets an identity of its own, so that what one thread
// remembers of one model is never taken for another's.
std::uint64_t nextIdentity() {
    // Counting starts at 1, because 0 is what a blank or discarded entry in logFactor carries and
    // must match no model.
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// The normaliser of a model is taken with twice the nodes its fit needed,
// so that it is far more accurate than the fit's own guard asks.
std::int32_t evaluationNodes(std::int32_t fitNodes) {
    // A fit that used 20 nodes is evaluated with 64, one that used 100 with 200.
    return 2 * std::max(fitNodes, 32);
}

// Nodes and weights of a composite eight-point Gauss-Legendre rule on
// [0, 1], its panels halving towards both ends down to 2^-finest:
// integrated in a variable's probability, the integrand follows the
// variable's tails, where the quantile function runs off fast.
struct UnitRule {
    // Parallel to weights: entry i of one belongs to entry i of the other. The weights add up to
    // one, the length of the interval.
    std::vector<double> nodes;
    std::vector<double> weights;
};

// Builds the panel edges in ascending order, then maps the eight-point rule onto each panel. There
// are 2 * finest + 8 panels, so finest = 24 gives 56 panels and 448 nodes. Gauss nodes lie
// strictly inside their panel, so the rule has no node at an edge.
UnitRule probabilityRule(int finest) {
    std::vector<double> edges{0.0};
    for (int j = finest; j >= 3; --j) {
        edges.push_back(std::ldexp(1.0, -j));
    }
    // The middle edges run from 0.1875 to 0.8125 in steps of 0.0625. They join the halving edges
    // at 0.125 and 0.875 without a gap or a repeated edge, which would make an empty panel.
    for (int i = 1; i < 12; ++i) {
        edges.push_back(0.125 + 0.0625 * i);
    }
    for (int j = 3; j <= finest; ++j) {
        edges.push_back(1.0 - std::ldexp(1.0, -j));
    }
    edges.push_back(1.0);
    UnitRule out;
    for (std::size_t p = 0; p + 1 < edges.size(); ++p) {
        const double half = 0.5 * (edges[p + 1] - edges[p]);
        const double middle = 0.5 * (edges[p + 1] + edges[p]);
        // The rule stores one half of its symmetric nodes. This loop places their mirror images
        // below the middle and the next one places them above, with the same weights.
        for (int j = gauss8::halfRule - 1; j >= 0; --j) {
            out.nodes.push_back(middle - half * gauss8::ruleNodes[j]);
            out.weights.push_back(half * gauss8::ruleWeights[j]);
        }
        for (int j = 0; j < gauss8::halfRule; ++j) {
            out.nodes.push_back(middle + half * gauss8::ruleNodes[j]);
            out.weights.push_back(half * gauss8::ruleWeights[j]);
        }
    }
    return out;
}

}  // namespace

// Works in three stages: the laws, the coordinates of all values, then the factor fits. The two
// pool runs write only to slots sized beforehand, one per task, so no lock is needed. The captures
// by reference, and the reading of the results straight after, rely on run returning only when its
// tasks are done.
SeriesJointModel::SeriesJointModel(const std::vector<std::vector<double>>& columns,
                                   std::vector<std::shared_ptr<const FittedDensity>> fitted,
                                   const WorkerPool& pool, const std::vector<double>& weights)
    : variableCount(static_cast<std::int32_t>(columns.size())),
      rowCount(columns.empty() ? 0 : static_cast<std::int64_t>(columns[0].size())),
      margins(std::move(fitted)), identity(nextIdentity()) {
    // Empty columns give a count of zero and are turned away here, before anything reads the first
    // margin.
    if (variableCount < 2 || margins.size() != columns.size()) {
        throw std::invalid_argument("a joint model needs two variables or more, each with a margin");
    }
    buildLaws();
    // Coordinates of every value, per kind and variable.
    const std::size_t d = columns.size();
    std::vector<std::vector<double>> coordinates(kinds * d);
    pool.run(static_cast<std::int64_t>(kinds * d), [&](std::int64_t task) {
        // Tasks are numbered kind by kind: with d = 3, task 4 is kind 1, variable 1.
        const std::size_t kind = static_cast<std::size_t>(task) / d;
        const std::size_t v = static_cast<std::size_t>(task) % d;
        const ReferenceLaw& law = *laws[kind][v];
        std::vector<double>& out = coordinates[static_cast<std::size_t>(task)];
        out.resize(columns[v].size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = law.coordinate(columns[v][i]);
        }
    });
    // Every factor on both kinds of coordinate, as independent tasks.
    const std::size_t later = d - 1;
    std::vector<std::unique_ptr<FactorFit>> fits(kinds * later);
    pool.run(static_cast<std::int64_t>(kinds * later), [&](std::int64_t task) {
        const std::size_t kind = static_cast<std::size_t>(task) / later;
        // The first variable has no factor, hence the + 1: with d = 3 there are two factors per
        // kind, and task 3 is kind 1, variable 2.
        const std::size_t k = static_cast<std::size_t>(task) % later + 1;
        // Copies the coordinates of variables 0 to k of this kind, the factor's own variable last.
        // With d = 3, kind 1 and k = 2 these are entries 3 to 5.
        std::vector<std::vector<double>> used(coordinates.begin() + kind * d,
                                              coordinates.begin() + kind * d + k + 1);
        fits[static_cast<std::size_t>(task)] = std::make_unique<FactorFit>(used, laws[kind][k], weights);
    });
    // Runs on the calling thread in the order of k, so that factors, factorKinds and summaries
    // line up at k - 1 whichever task finished first.
    for (std::size_t k = 1; k <= later; ++k) {
        FactorSummary summary;
        for (std::size_t kind = 0; kind < kinds; ++kind) {
            const FactorFit& fit = *fits[kind * later + k - 1];
            summary.candidates[kind] = fit.chosen;
            summary.paths[kind] = fit.path;
        }
        // The smaller AIC; the probit coordinate on a tie.
        const std::size_t best =
            summary.candidates[1].aic < summary.candidates[0].aic ? 1 : 0;
        const FactorFit& fit = *fits[best * later + k - 1];
        summary.kind = kindAt(best);
        summary.chosen = fit.chosen;
        // The factor must get the law of the kind it was fitted on, since its theta means nothing
        // on the other coordinate.
        factors.emplace_back(static_cast<std::int32_t>(k + 1), fit.exponents, fit.theta,
                             laws[best][k], evaluationNodes(fit.ruleNodes));
        factorKinds.push_back(summary.kind);
        summaries.push_back(std::move(summary));
    }
}

// The counts are initialised before margins because they are declared before it. Were margins
// declared first, fitted would already be moved from when its size is read.
SeriesJointModel::SeriesJointModel(std::vector<std::shared_ptr<const FittedDensity>> fitted,
                                   std::int64_t rows, const std::vector<StoredFactor>& stored)
    : variableCount(static_cast<std::int32_t>(fitted.size())), rowCount(rows),
      margins(std::move(fitted)), identity(nextIdentity()) {
    if (variableCount < 2 || stored.size() != margins.size() - 1 || rowCount < 2) {
        throw std::invalid_argument(
            "a joint model needs two variables or more, one factor for each after the first, "
            "and two rows or more");
    }
    // Checked before buildLaws, which hands each margin to two laws.
    for (const auto& margin : margins) {
        if (!margin) {
            throw std::invalid_argument("every variable needs its margin");
        }
    }
    buildLaws();
    for (std::size_t k = 1; k < margins.size(); ++k) {
        const StoredFactor& factor = stored[k - 1];
        if (factor.ruleNodes < 1) {
            throw std::invalid_argument("a factor's rule needs at least one node");
        }
        // The node count is passed on as stored, without evaluationNodes: it must already be the
        // evaluation count, and doubling it again would change the normaliser.
        factors.emplace_back(static_cast<std::int32_t>(k + 1), factor.exponents, factor.theta,
                             laws[indexOf(factor.kind)][k], factor.ruleNodes);
        factorKinds.push_back(factor.kind);
    }
}

SeriesJointModel::~SeriesJointModel() = default;

// Needs margins and rowCount to be set. Both kinds are built for every variable, because a
// variable may be read in one kind by its own factor and in the other by a later one.
void SeriesJointModel::buildLaws() {
    for (std::size_t kind = 0; kind < kinds; ++kind) {
        laws[kind].clear();
        for (const auto& margin : margins) {
            laws[kind].push_back(std::make_shared<const ReferenceLaw>(kindAt(kind), margin, rowCount));
        }
    }
}

// Gives the series at the variable's own coordinate less the log normaliser, for k from 1 to
// variableCount - 1. A factor without terms is the constant one, so its logarithm is 0 and the
// margin stands unchanged.
double SeriesJointModel::logFactor(std::int32_t k, const double* point) const {
    const std::size_t index = static_cast<std::size_t>(k - 1);
    const ConditionalFactor& factor = factors[index];
    if (factor.theta.empty()) {
        return 0.0;
    }
    const auto& kindLaws = laws[indexOf(factorKinds[index])];
    // Points on a mesh share their earlier values with the point before
    // them (the last variable varies fastest), so the earlier coordinates,
    // the multipliers and the normaliser are kept from the previous call of
    // this thread for the same model and factor: the same numbers, computed
    // once.
    struct Remembered {
        std::uint64_t model = 0;
        std::size_t factor = 0;
        std::vector<double> earlier;
        std::vector<double> coordinates;
        std::vector<double> lambda;
        double logNormaliser = 0.0;
    };
    // One entry per factor index, shared by all models this thread evaluates. Being per thread it
    // needs no lock, but two models evaluated in turn overwrite each other's entries.
    thread_local std::vector<Remembered> remembered;
    // Growing may move the entries, so it has to come before the reference below is taken.
    if (remembered.size() <= index) {
        remembered.resize(index + 1);
    }
    Remembered& last = remembered[index];
    // The size is compared before the values, so that std::equal reads exactly k entries of point.
    // The values must match exactly; a near match would return another point's normaliser.
    const bool same = last.model == identity && last.factor == index &&
                      last.earlier.size() == static_cast<std::size_t>(k) &&
                      std::equal(last.earlier.begin(), last.earlier.end(), point);
    if (!same) {
        last.model = identity;
        last.factor = index;
        last.earlier.assign(point, point + k);
        last.coordinates.resize(static_cast<std::size_t>(k + 1));
        for (std::int32_t j = 0; j < k; ++j) {
            last.coordinates[static_cast<std::size_t>(j)] =
                kindLaws[static_cast<std::size_t>(j)]->coordinate(point[j]);
        }
        for (std::int32_t j = 0; j < k; ++j) {
            if (std::isnan(last.coordinates[static_cast<std::size_t>(j)])) {
                // The key was already written above, but the multipliers and normaliser still
                // belong to an older point. Without this reset, a repeat of the same values could
                // match and use them.
                last.model = 0;
                return std::numeric_limits<double>::quiet_NaN();
            }
        }
        factor.multipliers(last.coordinates.data(), last.lambda);
        last.logNormaliser = factor.logNormaliser(last.lambda);
    }
    // The variable's own value is not part of the key, so its coordinate is taken afresh on every
    // call.
    const double own = kindLaws[static_cast<std::size_t>(k)]->coordinate(point[k]);
    if (std::isnan(own)) {
        return own;
    }
    return SeriesDistribution::seriesAt(last.lambda, own) - last.logNormaliser;
}

double SeriesJointModel::logDensity(const double* point) const {
    double sum = 0.0;
    for (std::int32_t v = 0; v < variableCount; ++v) {
        if (std::isnan(point[v])) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        sum += margins[static_cast<std::size_t>(v)]->logDensity(point[v]);
    }
    // Tested only after the whole loop, so that a NaN in a later variable still gives NaN.
    // Returning here also keeps a NaN from a factor out of a density that is already zero.
    if (sum == -std::numeric_limits<double>::infinity()) {
        return sum;
    }
    for (std::int32_t k = 1; k < variableCount; ++k) {
        sum += logFactor(k, point);
    }
    return sum;
}

double SeriesJointModel::density(const double* point) const {
    // A log-density of minus infinity becomes exactly 0, and NaN passes through.
    return std::exp(logDensity(point));
}

// Fills point from left to right, and each step reads the values written before it, so the order
// cannot change. Variable k takes uniforms 2k - 1 and 2k: three variables use uniforms 0 to 4. The
// positions are fixed, so the second uniform is set aside even when the coordinate falls where it
// has no effect.
void SeriesJointModel::draw(const double* uniforms, double* point) const {
    point[0] = margins[0]->quantile(uniforms[0]);
    std::vector<double> t;
    std::vector<double> lambda;
    for (std::int32_t k = 1; k < variableCount; ++k) {
        const std::size_t index = static_cast<std::size_t>(k - 1);
        const ConditionalFactor& factor = factors[index];
        const auto& kindLaws = laws[indexOf(factorKinds[index])];
        // Recomputed for every k rather than extended, since neighbouring factors may use
        // different kinds of coordinate.
        t.resize(static_cast<std::size_t>(k));
        for (std::int32_t j = 0; j < k; ++j) {
            t[static_cast<std::size_t>(j)] = kindLaws[static_cast<std::size_t>(j)]->coordinate(point[j]);
        }
        if (factor.theta.empty()) {
            // A single zero multiplier stands for a factor without terms. It also clears what the
            // previous factor left in lambda.
            lambda.assign(1, 0.0);
        } else {
            factor.multipliers(t.data(), lambda);
        }
        const double coordinate = factor.drawCoordinate(lambda, uniforms[2 * k - 1]);
        point[k] = kindLaws[static_cast<std::size_t>(k)]->value(coordinate, uniforms[2 * k]);
    }
}

// Takes the k earlier values in the factor's own kind of coordinate and returns a fresh vector,
// remembering nothing. A factor without terms gives a single zero, so callers can pass the result
// on without a case of their own.
std::vector<double> SeriesJointModel::conditionalMultipliers(std::int32_t k,
                                                             const double* earlier) const {
    const std::size_t index = static_cast<std::size_t>(k - 1);
    const ConditionalFactor& factor = factors[index];
    std::vector<double> lambda(1, 0.0);
    if (factor.theta.empty()) {
        return lambda;
    }
    const auto& kindLaws = laws[indexOf(factorKinds[index])];
    std::vector<double> t(static_cast<std::size_t>(k));
    for (std::int32_t j = 0; j < k; ++j) {
        t[static_cast<std::size_t>(j)] = kindLaws[static_cast<std::size_t>(j)]->coordinate(earlier[j]);
    }
    factor.multipliers(t.data(), lambda);
    return lambda;
}

// The margin's log-density at y plus the log of the factor, which is the part of logDensity that
// belongs to variable k.
double SeriesJointModel::conditionalLogDensity(std::int32_t k, const double* earlier,
                                               double y) const {
    const std::size_t index = static_cast<std::size_t>(k - 1);
    const double margin = margins[static_cast<std::size_t>(k)]->logDensity(y);
    // In these cases the factor has nothing to add, so the multipliers and the normaliser are not
    // computed.
    if (std::isnan(y) || factors[index].theta.empty() ||
        margin == -std::numeric_limits<double>::infinity()) {
        return margin;
    }
    const std::vector<double> lambda = conditionalMultipliers(k, earlier);
    const double t = laws[indexOf(factorKinds[index])][static_cast<std::size_t>(k)]->coordinate(y);
    return margin + SeriesDistribution::seriesAt(lambda, t) - factors[index].logNormaliser(lambda);
}

// Integrates the factor up to y's coordinate, except in the margin's clipped tails, where a scaled
// margin tail takes over. At or beyond the support's ends the answer is exactly 0 or 1, whatever
// the earlier values are.
double SeriesJointModel::conditionalCdf(std::int32_t k, const double* earlier, double y) const {
    const std::size_t index = static_cast<std::size_t>(k - 1);
    const FittedDensity& margin = *margins[static_cast<std::size_t>(k)];
    if (std::isnan(y)) {
        return y;
    }
    if (y <= margin.leftBoundary) {
        return 0.0;
    }
    if (y >= margin.rightBoundary) {
        return 1.0;
    }
    const ReferenceLaw& law = *laws[indexOf(factorKinds[index])][static_cast<std::size_t>(k)];
    const ConditionalFactor& factor = factors[index];
    const std::vector<double> lambda = conditionalMultipliers(k, earlier);
    if (law.kind == CoordinateKind::probit) {
        // Beyond the coordinate's edges the factor is constant, so there the
        // conditional law follows the margin, scaled to the edge's share.
        const double u = margin.cdf(y);
        const double tail = law.tail();
        // With a tail of 0.01, a lower share of 0.02 and u = 0.005, the result is 0.02 * 0.005 /
        // 0.01 = 0.01. As u reaches the tail the result reaches the whole share, where the
        // coordinate's own distribution function takes over.
        if (u < tail) {
            return factor.edgeShares(lambda).first * u / tail;
        }
        if (u > 1.0 - tail) {
            return 1.0 - factor.edgeShares(lambda).second * (1.0 - u) / tail;
        }
    }
    return factor.coordinateCdf(lambda, law.coordinate(y));
}

// Inverts conditionalCdf: first the coordinate for q, then the value for that coordinate, with a
// separate step for the clipped tails.
double SeriesJointModel::conditionalQuantile(std::int32_t k, const double* earlier,
                                             double q) const {
    // Written as a negated range so that a NaN probability is caught as well.
    if (!(q >= 0.0 && q <= 1.0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const std::size_t index = static_cast<std::size_t>(k - 1);
    const ReferenceLaw& law = *laws[indexOf(factorKinds[index])][static_cast<std::size_t>(k)];
    const ConditionalFactor& factor = factors[index];
    const std::vector<double> lambda = conditionalMultipliers(k, earlier);
    const double t = factor.drawCoordinate(lambda, q);
    if (law.kind == CoordinateKind::probit && (t <= -1.0 || t >= 1.0)) {
        // Within an edge's share the quantile follows the margin's tail.
        const auto [below, above] = factor.edgeShares(lambda);
        // The fraction of the edge's share, counted from the outer end on both sides. With a lower
        // share of 0.02, q = 0.01 gives 0.5, half of the margin's tail probability, which undoes
        // the scaling in conditionalCdf. A share of zero would divide by zero, so it gives 0.
        const double within = t <= -1.0 ? (below > 0.0 ? q / below : 0.0)
                                        : (above > 0.0 ? (1.0 - q) / above : 0.0);
        // Rounding can leave q slightly outside the share although the coordinate came back as the
        // edge; the clamp keeps the fraction a probability.
        return law.value(t, std::min(std::max(within, 0.0), 1.0));
    }
    // The second argument matters only within a clipped tail, so a fixed 0.5 serves here.
    return law.value(t, 0.5);
}

// Integrates the conditional distribution function of the last variable still in play over the
// probabilities of those before it, with one loop for two variables and a nested one for three.
double SeriesJointModel::cumulative(const double* point) const {
    if (variableCount > cumulativeLimit) {
        throw std::invalid_argument("the joint distribution function is for three variables or fewer");
    }
    for (std::int32_t v = 0; v < variableCount; ++v) {
        if (std::isnan(point[v])) {
            return std::numeric_limits<double>::quiet_NaN();
        }
    }
    // A loop of its own after the NaN check, so that a NaN anywhere wins over a zero from an
    // earlier variable.
    for (std::int32_t v = 0; v < variableCount; ++v) {
        if (point[v] <= margins[static_cast<std::size_t>(v)]->leftBoundary) {
            return 0.0;
        }
    }
    // A last variable at or above its support's end integrates to one.
    std::int32_t used = variableCount;
    // Only trailing variables can be dropped. One at its support's end that is followed by one
    // still in play must stay, because the later factor depends on its value.
    while (used > 1 && point[used - 1] >= margins[static_cast<std::size_t>(used - 1)]->rightBoundary) {
        --used;
    }
    const double first = margins[0]->cdf(point[0]);
    if (used == 1) {
        return first;
    }
    double sum = 0.0;
    if (used == 2) {
        // F(x_0, x_1) = integral over u < F_0(x_0) of P(X_1 <= x_1 | X_0 = Q_0(u)).
        static const UnitRule rule = probabilityRule(24);
        for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
            // Stretches the unit rule to [0, first]: with first = 0.3, node 0.5 reads the quantile
            // at 0.15. The factor this brings into the integral is applied once, after the loop.
            const double y0 = margins[0]->quantile(first * rule.nodes[i]);
            sum += rule.weights[i] * conditionalCdf(1, &y0, point[1]);
        }
        // Quadrature and rounding can stray just outside the range of a probability, hence the
        // clamp.
        return std::min(std::max(first * sum, 0.0), 1.0);
    }
    // Three variables: the inner integral runs in the second variable's own
    // probability, where its density given the first is the factor c_1
    // alone; the third variable's conditional distribution function at
    // x_2 comes from one rule of its law below x_2's coordinate, made once.
    static const UnitRule rule = probabilityRule(16);
    const std::size_t count = rule.nodes.size();
    const FittedDensity& second = *margins[1];
    const double secondBelow = second.cdf(point[1]);
    const ReferenceLaw& secondLaw = *laws[indexOf(factorKinds[0])][1];
    std::vector<double> inner(count);
    std::vector<double> innerCoordinate(count);
    for (std::size_t j = 0; j < count; ++j) {
        inner[j] = second.quantile(secondBelow * rule.nodes[j]);
        // In the kind of the second variable's own factor. The last factor may use the other kind,
        // so lastInner below holds the same nodes in that one.
        innerCoordinate[j] = secondLaw.coordinate(inner[j]);
    }
    const ConditionalFactor& factor = factors[0];
    const ConditionalFactor& last = factors[1];
    const ReferenceLaw& lastLaw = *last.law;
    const double lastCoordinate = lastLaw.coordinate(point[2]);
    const double lastProbability = margins[2]->cdf(point[2]);
    // Beyond the probit coordinate's edges the conditional law follows the
    // margin, scaled to the edge's share, as in conditionalCdf.
    const bool lowTail = lastLaw.kind == CoordinateKind::probit && lastProbability < lastLaw.tail();
    const bool highTail =
        lastLaw.kind == CoordinateKind::probit && lastProbability > 1.0 - lastLaw.tail();
    GaussRule below;
    // The rule depends on point[2] alone, so it is made before the loops; the tail cases do not
    // read it.
    if (!lowTail && !highTail && lastCoordinate > -1.0 && lastCoordinate < 1.0) {
        below = lastLaw.ruleBelow(lastCoordinate, static_cast<int>(last.rule.nodes.size()));
    }
    const auto lastCdf = [&](const std::vector<double>& lambda) {
        if (lowTail) {
            return last.edgeSharesByRule(lambda).first * lastProbability / lastLaw.tail();
        }
        if (highTail) {
            return 1.0 - last.edgeSharesByRule(lambda).second * (1.0 - lastProbability) /
                             lastLaw.tail();
        }
        return last.cdfByRule(lambda, below);
    };
    // The last factor's coordinates of the inner nodes are the same for
    // every outer node, and an outer node's for every inner one: each is
    // taken once, not once per pair.
    const auto& lastLaws = laws[indexOf(factorKinds[1])];
    std::vector<double> lastInner(count);
    for (std::size_t j = 0; j < count; ++j) {
        lastInner[j] = lastLaws[1]->coordinate(inner[j]);
    }
    double earlier = 0.0;
    double lastEarlier[2];
    std::vector<double> lambda;
    // Stays a single zero throughout when the last factor has no terms, as the loop then skips its
    // multipliers.
    std::vector<double> lastLambda(1, 0.0);
    for (std::size_t i = 0; i < count; ++i) {
        earlier = margins[0]->quantile(first * rule.nodes[i]);
        lambda = conditionalMultipliers(1, &earlier);
        const double logNormaliser = factor.theta.empty() ? 0.0 : factor.logNormaliser(lambda);
        lastEarlier[0] = lastLaws[0]->coordinate(earlier);
        double row = 0.0;
        for (std::size_t j = 0; j < count; ++j) {
            // The density of the second variable given the first, relative to its margin. The
            // margin itself has gone into the change to probabilities.
            const double weight =
                std::exp(SeriesDistribution::seriesAt(lambda, innerCoordinate[j]) - logNormaliser);
            if (!last.theta.empty()) {
                lastEarlier[1] = lastInner[j];
                last.multipliers(lastEarlier, lastLambda);
            }
            row += rule.weights[j] * weight * lastCdf(lastLambda);
        }
        sum += rule.weights[i] * row;
    }
    // Both stretches to [0, first] and [0, secondBelow] are undone here, so sum is a mean over the
    // unit square until this point.
    return std::min(std::max(first * secondBelow * sum, 0.0), 1.0);
}

}  // namespace ostrel
