// The overlaps of intervals with the rule's cells, the E-step over them, and
// the EM walk over term counts.
#include "engine/likelihood/IntervalCensoredFit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/search/TermSchedule.hpp"

namespace ostrel {

namespace {

std::size_t index(int i) {
    return static_cast<std::size_t>(i);
}

}  // namespace

IntervalCensoredFit::IntervalCensoredFit(std::vector<double> lower_, std::vector<double> upper_,
                                         std::vector<double> weights_, int order, int maxTerms_)
    : lower(std::move(lower_)),
      upper(std::move(upper_)),
      weights(std::move(weights_)),
      nodeRule(ClenshawCurtis::shared(order)),
      maxTerms(maxTerms_) {
    if (lower.empty() || lower.size() != upper.size() || lower.size() != weights.size()) {
        throw std::invalid_argument("interval-censored fit needs one weight per interval");
    }
    for (std::size_t g = 0; g < lower.size(); ++g) {
        if (!(lower[g] >= -1.0 && lower[g] < upper[g] && upper[g] <= 1.0) ||
            (g > 0 && lower[g] < upper[g - 1]) || !(weights[g] >= 0.0)) {
            throw std::invalid_argument(
                "interval-censored fit needs ascending, disjoint intervals in [-1, 1] and "
                "weights not negative");
        }
        sampleSize += weights[g];
    }
    if (!(sampleSize > 0.0)) {
        throw std::invalid_argument("interval-censored fit needs a positive total weight");
    }

    // The cells, ascending: node N - e owns [edges[e], edges[e + 1]].
    const ClenshawCurtis& r = *nodeRule;
    const int N = r.order;
    std::vector<double> edges(index(N + 2));
    edges[0] = -1.0;
    for (int e = 0; e <= N; ++e) {
        edges[index(e + 1)] = edges[index(e)] + r.weights[index(N - e)];
    }
    edges[index(N + 1)] = 1.0;

    // One sweep: the cells a group's interval meets follow those of the
    // group before it.
    groupStart.assign(lower.size() + 1, 0);
    int e = 0;
    for (std::size_t g = 0; g < lower.size(); ++g) {
        groupStart[g] = overlapNode.size();
        while (e < N && edges[index(e + 1)] <= lower[g]) {
            ++e;
        }
        for (int c = e; c <= N && edges[index(c)] < upper[g]; ++c) {
            const double overlap = std::min(upper[g], edges[index(c + 1)]) -
                                   std::max(lower[g], edges[index(c)]);
            if (overlap > 0.0) {
                overlapNode.push_back(N - c);
                overlapLength.push_back(overlap);
            }
            e = c;
        }
    }
    groupStart[lower.size()] = overlapNode.size();
}

IntervalCensoredFit::~IntervalCensoredFit() = default;

std::vector<double> IntervalCensoredFit::densityAtNodes(const std::vector<double>& multipliers,
                                                        double& logMass) const {
    const ClenshawCurtis& r = *nodeRule;
    std::vector<double> eta;
    PenalisedFit::seriesAtNodes(r, multipliers, static_cast<int>(multipliers.size()), eta);
    double largest = -std::numeric_limits<double>::infinity();
    for (const double v : eta) {
        largest = std::max(largest, v);
    }
    double mass = 0.0;
    for (std::size_t i = 0; i < eta.size(); ++i) {
        eta[i] = std::exp(eta[i] - largest);
        mass += r.weights[i] * eta[i];
    }
    logMass = std::log(mass);
    return eta;
}

std::vector<double> IntervalCensoredFit::expectedCounts(
    const std::vector<double>& multipliers) const {
    double logMass = 0.0;
    const std::vector<double> p = densityAtNodes(multipliers, logMass);
    std::vector<double> out(p.size(), 0.0);
    for (std::size_t g = 0; g < weights.size(); ++g) {
        double mass = 0.0;
        double length = 0.0;
        for (std::size_t o = groupStart[g]; o < groupStart[g + 1]; ++o) {
            mass += overlapLength[o] * p[index(overlapNode[o])];
            length += overlapLength[o];
        }
        // A group where the density underflows is shared by length alone.
        const bool byLength = !(mass > 0.0);
        const double scale = weights[g] / (byLength ? length : mass);
        for (std::size_t o = groupStart[g]; o < groupStart[g + 1]; ++o) {
            const double share = byLength ? 1.0 : p[index(overlapNode[o])];
            out[index(overlapNode[o])] += scale * overlapLength[o] * share;
        }
    }
    return out;
}

double IntervalCensoredFit::censoredLogLikelihood(const std::vector<double>& multipliers) const {
    double logMass = 0.0;
    const std::vector<double> p = densityAtNodes(multipliers, logMass);
    double sum = 0.0;
    for (std::size_t g = 0; g < weights.size(); ++g) {
        if (weights[g] == 0.0) {
            continue;
        }
        double mass = 0.0;
        for (std::size_t o = groupStart[g]; o < groupStart[g + 1]; ++o) {
            mass += overlapLength[o] * p[index(overlapNode[o])];
        }
        sum += weights[g] * (std::log(mass) - logMass);
    }
    return sum;
}

std::vector<double> IntervalCensoredFit::censoredInformation(const std::vector<double>& multipliers,
                                                             int terms) const {
    const int free = terms - 1;
    std::vector<double> information(index(std::max(free, 0) * std::max(free, 0)), 0.0);
    if (free <= 0) {
        return information;
    }
    const ClenshawCurtis& r = *nodeRule;
    double logMass = 0.0;
    const std::vector<double> p = densityAtNodes(multipliers, logMass);
    const std::size_t width = index(free);
    // E[T_a | I_g] for every group, by the recurrence at each overlap's node.
    // Consecutive groups within one and the same cell have that node's T_a
    // for their means whatever the density: they are taken as one, their
    // counts added, which spares fine steps most of the work below.
    std::vector<double> means;
    std::vector<double> counts;
    std::vector<double> t(index(terms));
    int lastNode = -1;  // the cell of the last entry, if it holds one cell
    for (std::size_t g = 0; g < weights.size(); ++g) {
        if (weights[g] == 0.0) {
            continue;
        }
        const std::size_t from = groupStart[g];
        const std::size_t to = groupStart[g + 1];
        if (to - from == 1 && overlapNode[from] == lastNode) {
            counts.back() += weights[g];
            continue;
        }
        lastNode = to - from == 1 ? overlapNode[from] : -1;
        counts.push_back(weights[g]);
        means.resize(means.size() + width, 0.0);
        double* mean = means.data() + means.size() - width;
        double mass = 0.0;
        for (std::size_t o = from; o < to; ++o) {
            mass += overlapLength[o] * p[index(overlapNode[o])];
        }
        // A group where the density underflows is weighed by length alone,
        // as in the E-step.
        const bool byLength = !(mass > 0.0);
        double total = 0.0;
        for (std::size_t o = from; o < to; ++o) {
            const double x = r.nodes[index(overlapNode[o])];
            const double share = overlapLength[o] * (byLength ? 1.0 : p[index(overlapNode[o])]);
            t[0] = 1.0;
            t[1] = x;
            for (int a = 2; a < terms; ++a) {
                t[index(a)] = 2.0 * x * t[index(a - 1)] - t[index(a - 2)];
            }
            for (int a = 1; a < terms; ++a) {
                mean[a - 1] += share * t[index(a)];
            }
            total += share;
        }
        for (std::size_t a = 0; a < width; ++a) {
            mean[a] /= total;
        }
    }
    const std::size_t entries = counts.size();
    std::vector<double> overall(width, 0.0);
    for (std::size_t e = 0; e < entries; ++e) {
        for (std::size_t a = 0; a < width; ++a) {
            overall[a] += counts[e] * means[e * width + a];
        }
    }
    for (double& v : overall) {
        v /= sampleSize;
    }
    // What the intervals tell of the multipliers: the spread of the groups'
    // means, sum_g m_g (mu_g - mu)(mu_g - mu)'. The spread within an interval
    // is what rounding took away. The lower triangle, then its mirror.
    std::vector<double> d(width);
    for (std::size_t e = 0; e < entries; ++e) {
        for (std::size_t a = 0; a < width; ++a) {
            d[a] = means[e * width + a] - overall[a];
        }
        for (std::size_t a = 0; a < width; ++a) {
            const double scaled = counts[e] * d[a];
            double* row = information.data() + a * width;
            for (std::size_t b = 0; b <= a; ++b) {
                row[b] += scaled * d[b];
            }
        }
    }
    for (std::size_t a = 0; a < width; ++a) {
        for (std::size_t b = 0; b < a; ++b) {
            information[b * width + a] = information[a * width + b];
        }
    }
    return information;
}

PenalisedFit::TermFit IntervalCensoredFit::emFit(PenalisedFit& model, int terms,
                                                 const std::vector<double>& start, int iterations,
                                                 double alpha) {
    std::vector<double> lambda = start;
    PenalisedFit::TermFit step;
    for (int i = 0; i < iterations; ++i) {
        if (terms > 1) {
            model.recount(expectedCounts(lambda));
        }
        step = model.solve(terms, lambda, PenalisedFit::gainTolerance,
                           PenalisedFit::maxNewtonSteps, alpha);
        newtonSteps += step.newtonSteps;
        lambda = step.multipliers;
    }
    step.logLikelihood = censoredLogLikelihood(lambda);
    step.effectiveParameters =
        model.effectiveParameters(censoredInformation(lambda, terms), terms, alpha);
    step.criterion = step.logLikelihood - PenalisedFit::criterionWeight * step.effectiveParameters;
    return step;
}

void IntervalCensoredFit::fit() {
    walk.clear();
    ladder.clear();
    newtonSteps = 0;
    std::vector<double> lambda(1, 0.0);
    PenalisedFit model(sampleSize, expectedCounts(lambda), maxTerms);
    maxTerms = model.maxTerms;
    std::size_t bestAt = 0;
    for (int k = 1; k <= maxTerms; k += TermSchedule::increment(k)) {
        if (!walk.empty() &&
            k > PenalisedFit::lookAheadFactor * walk[bestAt].terms + PenalisedFit::lookAheadTerms) {
            break;
        }
        // The uniform density of one term is its own fixed point.
        walk.push_back(emFit(model, k, lambda, k == 1 ? 1 : emIterations,
                             PenalisedFit::penaltyWeight));
        lambda = walk.back().multipliers;
        // Intervals tell at most one parameter fewer than there are of them,
        // however many terms share it: once the censored likelihood is
        // saturated, the criterion creeps up by less than the solve's own
        // tolerance, and that is no reason to take more terms.
        if (walk.back().criterion > walk[bestAt].criterion + PenalisedFit::gainTolerance) {
            bestAt = walk.size() - 1;
        }
    }
    best = walk[bestAt];
    PenalisedFit::climbLadder(
        maxTerms,
        [&](int terms, const std::vector<double>& start, double alpha) {
            return emFit(model, terms, start, emIterations, alpha);
        },
        best, ladder);
}

}  // namespace ostrel
