// Evaluating, normalising and inverting one conditional factor.
#include "multivariate/series/ConditionalFactor.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/basis/GaussLegendre8.hpp"
#include "engine/likelihood/SeriesDistribution.hpp"
#include "multivariate/series/ChebyshevValues.hpp"

namespace ostrel {

// Models the last of `width` coordinates given the earlier ones as the exponential of a Chebyshev
// series, relative to a reference law. multipliers folds the earlier coordinates into lambda, the
// series' coefficients in the last coordinate, and the integrating methods work from lambda alone.
// logNormaliser and the two ByRule methods integrate with a Gauss rule, whereas coordinateCdf,
// drawCoordinate and edgeShares sum the law's panels through pieceMasses. The constructor
// tabulates the polynomials at both sets of nodes, so these integrals need no recurrence at the
// nodes.
ConditionalFactor::ConditionalFactor(std::int32_t termWidth, std::vector<std::int32_t> powers,
                                     std::vector<double> coefficients,
                                     std::shared_ptr<const ReferenceLaw> reference,
                                     std::int32_t nodes)
    : width(termWidth),
      exponents(std::move(powers)),
      theta(std::move(coefficients)),
      law(std::move(reference)),
      ruleNodes(nodes) {
    // Each term owns `width` consecutive exponents, the earlier variables' first and the factor's
    // own last.
    if (width < 2 || !law || exponents.size() != theta.size() * static_cast<std::size_t>(width)) {
        throw std::invalid_argument("a conditional factor needs width exponents per term");
    }
    for (std::size_t term = 0; term < theta.size(); ++term) {
        std::int32_t total = 0;
        for (std::int32_t j = 0; j < width; ++j) {
            const std::int32_t power = exponents[term * static_cast<std::size_t>(width) +
                                                 static_cast<std::size_t>(j)];
            if (power < 0) {
                throw std::invalid_argument("a term's exponents must not be negative");
            }
            total += power;
        }
        // A term without the own variable would be constant in it and cancel in the normalisation.
        // Requiring a power of at least 1 keeps lambda[0] at zero, which is why the sums over a
        // start at 1.
        if (exponents[term * static_cast<std::size_t>(width) + static_cast<std::size_t>(width - 1)] <
                1 ||
            !std::isfinite(theta[term])) {
            throw std::invalid_argument(
                "every term must involve the factor's own variable and have a finite coefficient");
        }
        // Exponents are not negative, so the largest total also bounds each single exponent, and
        // degree + 1 polynomial values cover every lookup.
        degree = std::max(degree, total);
    }
    rule = law->gaussRule(ruleNodes);
    const std::size_t count = rule.nodes.size();
    // One row per polynomial degree, one column per node: the sums over nodes then read a row as
    // contiguous memory.
    ruleTable.resize(static_cast<std::size_t>(degree + 1) * count);
    std::vector<double> values(static_cast<std::size_t>(degree + 1));
    for (std::size_t q = 0; q < count; ++q) {
        chebyshevValues(rule.nodes[q], degree, values.data());
        for (std::int32_t j = 0; j <= degree; ++j) {
            ruleTable[static_cast<std::size_t>(j) * count + q] = values[static_cast<std::size_t>(j)];
        }
    }
    const std::vector<double>& measure = law->nodes();
    // The same layout over the law's own nodes, which pieceMasses uses.
    measureTable.resize(static_cast<std::size_t>(degree + 1) * measure.size());
    for (std::size_t q = 0; q < measure.size(); ++q) {
        chebyshevValues(measure[q], degree, values.data());
        for (std::int32_t j = 0; j <= degree; ++j) {
            measureTable[static_cast<std::size_t>(j) * measure.size() + q] =
                values[static_cast<std::size_t>(j)];
        }
    }
}

ConditionalFactor::~ConditionalFactor() = default;

void ConditionalFactor::multipliers(const double* conditioning, std::vector<double>& lambda) const {
    const std::int32_t earlier = width - 1;
    // Kept per thread so that repeated calls reuse the allocation and threads don't share the
    // buffer.
    thread_local std::vector<double> values;
    values.resize(static_cast<std::size_t>(earlier * (degree + 1)));
    for (std::int32_t j = 0; j < earlier; ++j) {
        chebyshevValues(conditioning[j], degree, values.data() + j * (degree + 1));
    }
    lambda.assign(static_cast<std::size_t>(degree + 1), 0.0);
    for (std::size_t term = 0; term < theta.size(); ++term) {
        const std::int32_t* powers = exponents.data() + term * static_cast<std::size_t>(width);
        double product = theta[term];
        for (std::int32_t j = 0; j < earlier; ++j) {
            // With theta 0.5, exponents (1, 2, 1) and conditioning values 0.5 and 0, the factors
            // are T_1(0.5) = 0.5 and T_2(0) = -1, so -0.25 is added to lambda[1].
            product *= values[static_cast<std::size_t>(j * (degree + 1) + powers[j])];
        }
        lambda[static_cast<std::size_t>(powers[earlier])] += product;
    }
}

double ConditionalFactor::logNormaliser(const std::vector<double>& lambda) const {
    // exp of the largest exponent is taken out, so that strong dependence
    // (multipliers in the hundreds) neither overflows nor underflows.
    const std::size_t count = rule.nodes.size();
    thread_local std::vector<double> s;
    s.assign(count, 0.0);
    // A lambda shorter than degree + 1 counts as padded with zeros; entries beyond degree have no
    // table row and are ignored.
    const std::int32_t used = std::min(degree, static_cast<std::int32_t>(lambda.size()) - 1);
    for (std::int32_t a = 1; a <= used; ++a) {
        const double coefficient = lambda[static_cast<std::size_t>(a)];
        const double* row = ruleTable.data() + static_cast<std::size_t>(a) * count;
        for (std::size_t q = 0; q < count; ++q) {
            s[q] += coefficient * row[q];
        }
    }
    double largest = -std::numeric_limits<double>::infinity();
    for (std::size_t q = 0; q < count; ++q) {
        largest = std::max(largest, s[q]);
    }
    double sum = 0.0;
    for (std::size_t q = 0; q < count; ++q) {
        // For exponents 800 and 799 with weights of 0.5 each, exp(800) would overflow; scaled, the
        // sum is 0.5 + 0.184 and the result is 800 - 0.380.
        sum += rule.weights[q] * std::exp(s[q] - largest);
    }
    return largest + std::log(sum);
}

double ConditionalFactor::logFactor(const double* coordinates) const {
    // Checks the conditioning coordinates as well as the own one, so a NaN in either gives NaN
    // before any polynomial is evaluated.
    for (std::int32_t j = 0; j < width; ++j) {
        if (std::isnan(coordinates[j])) {
            return std::numeric_limits<double>::quiet_NaN();
        }
    }
    thread_local std::vector<double> lambda;
    multipliers(coordinates, lambda);
    // This is the log of the factor relative to the reference law; the law's own density is not
    // included.
    return SeriesDistribution::seriesAt(lambda, coordinates[width - 1]) - logNormaliser(lambda);
}

// Returns the lower edge's mass, then one mass per panel, then the upper edge's mass. All are
// divided by exp(largest), so only ratios between them have meaning, and a caller that adds a
// partialMass must pass on the same largest.
std::vector<double> ConditionalFactor::pieceMasses(const std::vector<double>& lambda,
                                                   double& largest) const {
    const std::vector<double>& nodes = law->nodes();
    const std::vector<double>& weights = law->weights();
    const std::size_t panelCount = law->panels().size() - 1;
    // The law's nodes come as eight per panel, followed by the two edge nodes if it has them.
    const std::size_t continuous = panelCount * 8;
    thread_local std::vector<double> s;
    s.assign(nodes.size(), 0.0);
    const std::int32_t used = std::min(degree, static_cast<std::int32_t>(lambda.size()) - 1);
    for (std::int32_t a = 1; a <= used; ++a) {
        const double coefficient = lambda[static_cast<std::size_t>(a)];
        const double* row = measureTable.data() + static_cast<std::size_t>(a) * nodes.size();
        for (std::size_t q = 0; q < nodes.size(); ++q) {
            s[q] += coefficient * row[q];
        }
    }
    largest = -std::numeric_limits<double>::infinity();
    for (std::size_t q = 0; q < nodes.size(); ++q) {
        largest = std::max(largest, s[q]);
    }
    std::vector<double> masses;
    masses.reserve(panelCount + 2);
    const bool edges = nodes.size() > continuous;
    // Without edge nodes a zero takes this place, so panel i is at masses[i + 1] in either case.
    masses.push_back(edges ? weights[continuous] * std::exp(s[continuous] - largest) : 0.0);
    for (std::size_t i = 0; i < panelCount; ++i) {
        double panel = 0.0;
        for (std::size_t q = 8 * i; q < 8 * i + 8; ++q) {
            panel += weights[q] * std::exp(s[q] - largest);
        }
        masses.push_back(panel);
    }
    masses.push_back(edges ? weights[continuous + 1] * std::exp(s[continuous + 1] - largest)
                           : 0.0);
    return masses;
}

// Applies the Gauss rule afresh to the stretch from the panel's start to t, because the stored
// nodes only serve whole panels. The weights here know nothing of the law, so its density is
// multiplied in, and half rescales the rule to the stretch. At t equal to the start the result is
// zero.
double ConditionalFactor::partialMass(const std::vector<double>& lambda, double largest,
                                      std::size_t panel, double t) const {
    const double start = law->panels()[panel];
    const double middle = 0.5 * (start + t);
    const double half = 0.5 * (t - start);
    double sum = 0.0;
    for (int j = 0; j < gauss8::halfRule; ++j) {
        for (const double point :
             {middle - half * gauss8::ruleNodes[j], middle + half * gauss8::ruleNodes[j]}) {
            sum += gauss8::ruleWeights[j] * half * law->density(point) *
                   std::exp(SeriesDistribution::seriesAt(lambda, point) - largest);
        }
    }
    return sum;
}

std::pair<double, double> ConditionalFactor::edgeShares(const std::vector<double>& lambda) const {
    double largest = 0.0;
    const std::vector<double> masses = pieceMasses(lambda, largest);
    double total = 0.0;
    for (const double m : masses) {
        total += m;
    }
    // The common exp(largest) scale cancels in these quotients.
    return {masses.front() / total, masses.back() / total};
}

double ConditionalFactor::coordinateCdf(const std::vector<double>& lambda, double t) const {
    if (std::isnan(t)) {
        return t;
    }
    // At 1 the upper edge's mass is included, so the value is exactly 1; just below it that mass
    // is still missing.
    if (t >= 1.0) {
        return 1.0;
    }
    double largest = 0.0;
    const std::vector<double> masses = pieceMasses(lambda, largest);
    double total = 0.0;
    for (const double m : masses) {
        total += m;
    }
    // The test is strict because -1 itself carries the lower edge's mass: there the panel part is
    // zero and the result is that edge's share.
    if (t < -1.0) {
        return 0.0;
    }
    const std::vector<double>& ends = law->panels();
    // The panel holding t: the last whose start is at or below it.
    const std::size_t panel = static_cast<std::size_t>(
        std::upper_bound(ends.begin(), ends.end() - 1, t) - ends.begin()) - 1;
    // With panel ends -1, 0, 1 and t = 0.3, panel is 1: the sum takes the lower edge and the first
    // panel whole, and partialMass adds the stretch from 0 to 0.3.
    double below = masses.front();
    for (std::size_t i = 0; i < panel; ++i) {
        below += masses[i + 1];
    }
    const double value = (below + partialMass(lambda, largest, panel, t)) / total;
    return std::min(std::max(value, 0.0), 1.0);
}

double ConditionalFactor::drawCoordinate(const std::vector<double>& lambda, double uniform) const {
    const std::vector<double>& ends = law->panels();
    double largest = 0.0;
    const std::vector<double> masses = pieceMasses(lambda, largest);
    double total = 0.0;
    for (const double m : masses) {
        total += m;
    }
    const double target = std::min(std::max(uniform, 0.0), 1.0) * total;
    double below = 0.0;
    std::size_t piece = 0;
    // Stops at the first piece whose running sum reaches the target. For masses 0.1, 0.5, 0.4, 0
    // and uniform 0.3, the lower edge is passed, piece 1 is chosen and 0.2 is left to find inside
    // it.
    while (piece + 1 < masses.size() && below + masses[piece] < target) {
        below += masses[piece];
        ++piece;
    }
    // The edges are point masses, so a target that falls in one maps to exactly -1 or 1.
    if (piece == 0) {
        return -1.0;
    }
    if (piece == masses.size() - 1) {
        return 1.0;
    }
    // Within panel piece - 1: the t whose partial integral from the panel's
    // start reaches the rest of the target, by bisection.
    const std::size_t panel = piece - 1;
    const double rest = target - below;
    double low = ends[panel];
    double high = ends[panel + 1];
    // 44 halvings narrow a panel (at most 2 wide) below 1e-13.
    for (int step = 0; step < 44 && high - low > 0.0; ++step) {
        const double middle = 0.5 * (low + high);
        if (middle <= low || middle >= high) {
            break;
        }
        // partialMass uses the same largest as the masses did, so its value can be compared with
        // rest directly.
        if (partialMass(lambda, largest, panel, middle) < rest) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return 0.5 * (low + high);
}

// The nodes and weights of `below` must integrate the reference law over the stretch up to the
// wanted point. The lower edge's mass is added here separately, so the rule must not contain it.
double ConditionalFactor::cdfByRule(const std::vector<double>& lambda,
                                    const GaussRule& below) const {
    const double logTotal = logNormaliser(lambda);
    double sum = law->edgeMass() > 0.0
                     ? law->edgeMass() * std::exp(SeriesDistribution::seriesAt(lambda, -1.0) - logTotal)
                     : 0.0;
    for (std::size_t q = 0; q < below.nodes.size(); ++q) {
        // Subtracting logTotal before exp keeps large exponents from overflowing.
        sum += below.weights[q] *
               std::exp(SeriesDistribution::seriesAt(lambda, below.nodes[q]) - logTotal);
    }
    // Numerator and normaliser come from different rules, so their quotient can stray slightly
    // outside [0, 1].
    return std::min(std::max(sum, 0.0), 1.0);
}

std::pair<double, double> ConditionalFactor::edgeSharesByRule(
    const std::vector<double>& lambda) const {
    const double logTotal = logNormaliser(lambda);
    const double edge = law->edgeMass();
    // Both edges carry the same reference mass, and only the series tells them apart. With edge
    // 0.01, a series value of 2 at the upper end and logTotal 0.5, the upper share is 0.01 *
    // exp(1.5), about 0.045.
    return {edge * std::exp(SeriesDistribution::seriesAt(lambda, -1.0) - logTotal),
            edge * std::exp(SeriesDistribution::seriesAt(lambda, 1.0) - logTotal)};
}

}  // namespace ostrel
