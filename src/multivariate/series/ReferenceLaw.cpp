// The coordinates' maps and the discrete measures that stand for their laws.
#include "multivariate/series/ReferenceLaw.hpp"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/basis/GaussLegendre8.hpp"
#include "multivariate/series/StandardNormal.hpp"

namespace ostrel {

namespace {

// Panels of the probit coordinate's law, a normal density of standard
// deviation 1 / z_n >= 0.2 on [-1, 1]: eight nodes in each resolve it to
// rounding.
constexpr int probitPanels = 128;

}  // namespace

ReferenceLaw::ReferenceLaw(CoordinateKind coordinateKind,
                           std::shared_ptr<const FittedDensity> fitted, std::int64_t rowCount)
    : kind(coordinateKind), margin(std::move(fitted)) {
    if (!margin || rowCount < 2) {
        throw std::invalid_argument("a coordinate needs a margin fitted to two rows or more");
    }
    lower = margin->leftBoundary;
    upper = margin->rightBoundary;
    tailProbability = 0.5 / static_cast<double>(rowCount);
    probitScale = StandardNormal::quantile(1.0 - tailProbability);
    std::vector<double> ends;
    if (kind == CoordinateKind::probit) {
        ends.resize(probitPanels + 1);
        for (int i = 0; i <= probitPanels; ++i) {
            ends[static_cast<std::size_t>(i)] = -1.0 + 2.0 * i / probitPanels;
        }
        edge = tailProbability;
    } else {
        // The margin's own panels resolve its density.
        for (const double x : margin->panelEdges()) {
            const double t = coordinate(x);
            if (ends.empty() || t > ends.back()) {
                ends.push_back(t);
            }
        }
        ends.front() = -1.0;
        if (ends.size() < 2) {
            ends.push_back(1.0);
        }
        ends.back() = 1.0;
    }
    panelEnds = std::move(ends);
    const std::size_t panelCount = panelEnds.size() - 1;
    measureNodes.reserve(panelCount * 8 + 2);
    measureWeights.reserve(panelCount * 8 + 2);
    double total = 0.0;
    for (std::size_t i = 0; i < panelCount; ++i) {
        const double middle = 0.5 * (panelEnds[i] + panelEnds[i + 1]);
        const double half = 0.5 * (panelEnds[i + 1] - panelEnds[i]);
        for (int side = 0; side < 2; ++side) {
            for (int j = 0; j < gauss8::halfRule; ++j) {
                // Ascending within the panel: the left half mirrored first.
                const int at = side == 0 ? gauss8::halfRule - 1 - j : j;
                const double offset = gauss8::ruleNodes[at] * half;
                const double t = side == 0 ? middle - offset : middle + offset;
                const double w = gauss8::ruleWeights[at] * half * density(t);
                measureNodes.push_back(t);
                measureWeights.push_back(w);
                total += w;
            }
        }
    }
    if (edge > 0.0) {
        measureNodes.push_back(-1.0);
        measureWeights.push_back(edge);
        measureNodes.push_back(1.0);
        measureWeights.push_back(edge);
        total += 2.0 * edge;
    }
    if (!(total > 0.0) || !std::isfinite(total)) {
        throw std::invalid_argument("a coordinate's law has no mass");
    }
    // Rounding aside the weights already sum to 1; dividing makes the model
    // without dependence exactly the product of its margins.
    for (double& w : measureWeights) {
        w /= total;
    }
    edge /= total;
    normaliser = 1.0 / total;
}

ReferenceLaw::~ReferenceLaw() = default;

double ReferenceLaw::coordinate(double x) const {
    if (std::isnan(x)) {
        return x;
    }
    double t = 0.0;
    if (kind == CoordinateKind::probit) {
        t = StandardNormal::quantile(margin->cdf(x)) / probitScale;
    } else {
        t = 2.0 * (x - lower) / (upper - lower) - 1.0;
    }
    return std::min(std::max(t, -1.0), 1.0);
}

double ReferenceLaw::value(double t, double uniform) const {
    if (kind == CoordinateKind::affine) {
        const double x = lower + (t + 1.0) * 0.5 * (upper - lower);
        return std::min(std::max(x, lower), upper);
    }
    double p = 0.0;
    if (t <= -1.0) {
        p = uniform * tailProbability;
    } else if (t >= 1.0) {
        p = 1.0 - uniform * tailProbability;
    } else {
        p = StandardNormal::cdf(probitScale * t);
    }
    return margin->quantile(p);
}

double ReferenceLaw::density(double t) const {
    if (kind == CoordinateKind::probit) {
        return normaliser * probitScale * StandardNormal::density(probitScale * t);
    }
    const double x = lower + (t + 1.0) * 0.5 * (upper - lower);
    return normaliser * margin->density(x) * 0.5 * (upper - lower);
}

GaussRule ReferenceLaw::gaussRule(int count) const {
    // The edge masses stay nodes of their own: a Gauss rule would spread
    // them over interior nodes, and a factor could then rise at an edge
    // without its normaliser seeing it. A rule near the measure's own size
    // would be the measure again, and the recurrence loses its
    // orthogonality there.
    const std::size_t continuous = measureNodes.size() - (edge > 0.0 ? 2 : 0);
    const int largest = static_cast<int>(continuous / 4);
    const std::vector<double> nodes(measureNodes.begin(),
                                    measureNodes.begin() + static_cast<std::ptrdiff_t>(continuous));
    const std::vector<double> weights(
        measureWeights.begin(), measureWeights.begin() + static_cast<std::ptrdiff_t>(continuous));
    GaussRule rule = GaussRule::forMeasure(nodes, weights, std::min(count, largest));
    if (edge > 0.0) {
        rule.nodes.insert(rule.nodes.begin(), -1.0);
        rule.weights.insert(rule.weights.begin(), edge);
        rule.nodes.push_back(1.0);
        rule.weights.push_back(edge);
    }
    return rule;
}

GaussRule ReferenceLaw::ruleBelow(double t, int count) const {
    GaussRule part;
    const std::size_t panel = static_cast<std::size_t>(
        std::upper_bound(panelEnds.begin(), panelEnds.end() - 1, t) - panelEnds.begin()) - 1;
    part.nodes.assign(measureNodes.begin(), measureNodes.begin() + static_cast<std::ptrdiff_t>(8 * panel));
    part.weights.assign(measureWeights.begin(),
                        measureWeights.begin() + static_cast<std::ptrdiff_t>(8 * panel));
    const double start = panelEnds[panel];
    const double middle = 0.5 * (start + t);
    const double half = 0.5 * (t - start);
    if (half > 0.0) {
        for (int side = 0; side < 2; ++side) {
            for (int j = 0; j < gauss8::halfRule; ++j) {
                const int at = side == 0 ? gauss8::halfRule - 1 - j : j;
                const double offset = gauss8::ruleNodes[at] * half;
                const double node = side == 0 ? middle - offset : middle + offset;
                part.nodes.push_back(node);
                part.weights.push_back(gauss8::ruleWeights[at] * half * density(node));
            }
        }
    }
    // As for gaussRule: a rule near the measure's own size would be the
    // measure again.
    if (part.nodes.size() < 4 * static_cast<std::size_t>(count)) {
        return part;
    }
    return GaussRule::forMeasure(part.nodes, part.weights, count);
}

}  // namespace ostrel
