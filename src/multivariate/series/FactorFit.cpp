// Newton steps on the binned likelihood of one factor, the quadrature guard
// and the walk over degrees.
#include "multivariate/series/FactorFit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include "config/Interruption.hpp"
#include "multivariate/series/ChebyshevValues.hpp"
#include "multivariate/series/GaussRule.hpp"

namespace ostrel {

namespace {

constexpr std::int32_t maximumDegree = 40;
constexpr std::int32_t maximumNewtonSteps = 60;
constexpr std::int32_t maximumRefinements = 4;
// Agreement of log Z between a rule and one 1.5 times finer.
constexpr double guardTolerance = 1e-3;
// Half the Newton decrement below which the maximum is reached, in nats.
constexpr double newtonTolerance = 1e-4;
// Armijo's sufficient increase, as a share of the increase promised.
constexpr double armijo = 1e-4;
// A factor's log-likelihood per row beyond which the multipliers are running
// away between the rule's nodes rather than fitting the data: a dependence
// that strong would need a conditional density 10^13 times its margin's.
constexpr double runawayPerRow = 30.0;

// Bins per axis of the earlier coordinates: fine with one, coarser with more
// so that the grid stays a few thousand points.
std::int32_t binsPerAxis(std::int32_t earlier) {
    if (earlier == 1) {
        return 256;
    }
    return earlier == 2 ? 48 : 16;
}

// Gauss nodes of t_k's law for a factor of the given degree. A Gauss rule of
// the law itself is exact for every polynomial of degree below twice its
// nodes, so it needs half the nodes of a Gauss-Legendre rule weighted by the
// law; the guard makes it finer where exp(s) is too sharp for it.
std::int32_t nodesFor(std::int32_t earlier, std::int32_t degree) {
    return earlier == 1 ? std::max(32, 4 * degree) : std::max(16, 2 * degree);
}

std::size_t at(std::int64_t i) {
    return static_cast<std::size_t>(i);
}

// T_0 ... T_degree at every node of a rule, row j holding T_j.
std::vector<double> chebyshevTable(const std::vector<double>& nodes, std::int32_t degree) {
    const std::size_t count = nodes.size();
    std::vector<double> table(at(degree + 1) * count);
    std::vector<double> values(at(degree + 1));
    for (std::size_t q = 0; q < count; ++q) {
        chebyshevValues(nodes[q], degree, values.data());
        for (std::int32_t j = 0; j <= degree; ++j) {
            table[at(j) * count + q] = values[at(j)];
        }
    }
    return table;
}

// Solves A x = b for a symmetric positive definite A (size n, row-major) by
// Cholesky's factorisation. A matrix that is only semi-definite (terms that
// the binned data cannot tell apart) gets a ridge of 1e-10 of its largest
// diagonal entry.
std::vector<double> solvePositive(std::vector<double> a, const std::vector<double>& b,
                                  std::size_t n) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        largest = std::max(largest, a[i * n + i]);
    }
    const std::vector<double> original = a;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            a = original;
            for (std::size_t i = 0; i < n; ++i) {
                a[i * n + i] += 1e-10 * largest;
            }
        }
        bool ok = true;
        for (std::size_t j = 0; j < n && ok; ++j) {
            double diagonal = a[j * n + j];
            for (std::size_t k = 0; k < j; ++k) {
                diagonal -= a[j * n + k] * a[j * n + k];
            }
            if (!(diagonal > 1e-14 * largest)) {
                ok = false;
                break;
            }
            const double root = std::sqrt(diagonal);
            a[j * n + j] = root;
            for (std::size_t i = j + 1; i < n; ++i) {
                double sum = a[i * n + j];
                for (std::size_t k = 0; k < j; ++k) {
                    sum -= a[i * n + k] * a[j * n + k];
                }
                a[i * n + j] = sum / root;
            }
        }
        if (!ok) {
            continue;
        }
        std::vector<double> x(b);
        for (std::size_t i = 0; i < n; ++i) {
            double sum = x[i];
            for (std::size_t k = 0; k < i; ++k) {
                sum -= a[i * n + k] * x[k];
            }
            x[i] = sum / a[i * n + i];
        }
        for (std::size_t i = n; i-- > 0;) {
            double sum = x[i];
            for (std::size_t k = i + 1; k < n; ++k) {
                sum -= a[k * n + i] * x[k];
            }
            x[i] = sum / a[i * n + i];
        }
        return x;
    }
    return std::vector<double>(n, 0.0);
}

// The binned log-likelihood of one factor for one set of terms and one rule,
// with its gradient and the negated Hessian.
class Objective {
public:
    Objective(std::int32_t width, const std::vector<std::int32_t>& exponents,
              const std::vector<double>& sums, const std::vector<double>& centres,
              const std::vector<double>& counts, const GaussRule& rule)
        : width(width), terms(exponents.size() / at(width)), sums(sums), counts(counts),
          weights(rule.weights) {
        const std::int32_t earlier = width - 1;
        for (std::size_t t = 0; t < terms; ++t) {
            std::int32_t total = 0;
            for (std::int32_t j = 0; j < width; ++j) {
                total += exponents[t * at(width) + at(j)];
            }
            degree = std::max(degree, total);
            power.push_back(exponents[t * at(width) + at(earlier)]);
        }
        nodes = rule.nodes.size();
        table = chebyshevTable(rule.nodes, 2 * degree);
        const std::size_t moments = at(2 * degree + 1);
        transposed.resize(nodes * moments);
        for (std::size_t j = 0; j < moments; ++j) {
            for (std::size_t q = 0; q < nodes; ++q) {
                transposed[q * moments + j] = table[j * nodes + q];
            }
        }
        const std::size_t bins = counts.size();
        basis.assign(bins * terms, 1.0);
        std::vector<double> values(at(degree + 1));
        for (std::size_t b = 0; b < bins; ++b) {
            for (std::int32_t j = 0; j < earlier; ++j) {
                chebyshevValues(centres[b * at(earlier) + at(j)], degree, values.data());
                for (std::size_t t = 0; t < terms; ++t) {
                    basis[b * terms + t] *= values[at(exponents[t * at(width) + at(j)])];
                }
            }
        }
    }

    // The log-likelihood at theta; with derivatives, also its gradient and
    // the negated Hessian (row-major). NaN when a normaliser is not finite.
    double evaluate(const std::vector<double>& theta, std::vector<double>* gradient,
                    std::vector<double>* curvature, std::vector<double>* logNormalisers) const {
        const std::size_t bins = counts.size();
        const std::size_t moments = at(2 * degree + 1);
        double value = 0.0;
        for (std::size_t t = 0; t < terms; ++t) {
            value += theta[t] * sums[t];
        }
        if (gradient != nullptr) {
            gradient->assign(sums.begin(), sums.end());
            curvature->assign(terms * terms, 0.0);
        }
        if (logNormalisers != nullptr) {
            logNormalisers->assign(bins, 0.0);
        }
        std::vector<double> lambda(at(degree + 1));
        std::vector<double> s(nodes);
        std::vector<double> mu(moments);
        std::vector<double> covariance(at(degree + 1) * at(degree + 1));
        std::vector<double> scaled(terms);
        std::vector<double> byPower(gradient != nullptr ? at(degree + 1) * terms : 0);
        double normalisers = 0.0;
        for (std::size_t b = 0; b < bins; ++b) {
            std::fill(lambda.begin(), lambda.end(), 0.0);
            const double* phi = basis.data() + b * terms;
            for (std::size_t t = 0; t < terms; ++t) {
                lambda[at(power[t])] += theta[t] * phi[t];
            }
            // Term by term over all nodes, so that the loops run in vector
            // registers; each node still sums its terms in ascending order.
            std::fill(s.begin(), s.end(), 0.0);
            for (std::int32_t a = 1; a <= degree; ++a) {
                const double coefficient = lambda[at(a)];
                const double* row = table.data() + at(a) * nodes;
                for (std::size_t q = 0; q < nodes; ++q) {
                    s[q] += coefficient * row[q];
                }
            }
            double largest = -std::numeric_limits<double>::infinity();
            for (std::size_t q = 0; q < nodes; ++q) {
                largest = std::max(largest, s[q]);
            }
            double mass = 0.0;
            for (std::size_t q = 0; q < nodes; ++q) {
                s[q] = weights[q] * std::exp(s[q] - largest);
                mass += s[q];
            }
            const double logZ = largest + std::log(mass);
            if (!std::isfinite(logZ)) {
                return std::numeric_limits<double>::quiet_NaN();
            }
            if (logNormalisers != nullptr) {
                (*logNormalisers)[b] = logZ;
            }
            normalisers += counts[b] * logZ;
            if (gradient == nullptr) {
                continue;
            }
            std::fill(mu.begin(), mu.end(), 0.0);
            for (std::size_t q = 0; q < nodes; ++q) {
                const double w = s[q];
                const double* row = transposed.data() + q * moments;
                for (std::size_t j = 0; j < moments; ++j) {
                    mu[j] += w * row[j];
                }
            }
            for (std::size_t j = 0; j < moments; ++j) {
                mu[j] /= mass;
            }
            // T_a T_b = (T_(a+b) + T_|a-b|) / 2.
            for (std::int32_t a = 1; a <= degree; ++a) {
                for (std::int32_t c = 1; c <= degree; ++c) {
                    covariance[at(a) * at(degree + 1) + at(c)] =
                        0.5 * (mu[at(a + c)] + mu[at(std::abs(a - c))]) - mu[at(a)] * mu[at(c)];
                }
            }
            for (std::size_t t = 0; t < terms; ++t) {
                scaled[t] = counts[b] * phi[t];
                (*gradient)[t] -= scaled[t] * mu[at(power[t])];
            }
            // byPower[a][u] = Cov(T_a, T_(a_u)) phi_u: each row of the
            // curvature is then one contiguous multiply-add.
            for (std::int32_t a = 1; a <= degree; ++a) {
                const double* row = covariance.data() + at(a) * at(degree + 1);
                double* out = byPower.data() + at(a) * terms;
                for (std::size_t u = 0; u < terms; ++u) {
                    out[u] = row[at(power[u])] * phi[u];
                }
            }
            for (std::size_t t = 0; t < terms; ++t) {
                const double weight = scaled[t];
                const double* row = byPower.data() + at(power[t]) * terms;
                double* out = curvature->data() + t * terms;
                for (std::size_t u = t; u < terms; ++u) {
                    out[u] += weight * row[u];
                }
            }
        }
        if (curvature != nullptr) {
            for (std::size_t t = 0; t < terms; ++t) {
                for (std::size_t u = 0; u < t; ++u) {
                    (*curvature)[t * terms + u] = (*curvature)[u * terms + t];
                }
            }
        }
        return value - normalisers;
    }

    std::size_t termCount() const { return terms; }

private:
    std::int32_t width;
    std::size_t terms;
    std::int32_t degree = 0;
    const std::vector<double>& sums;
    const std::vector<double>& counts;
    std::vector<double> weights;
    std::size_t nodes = 0;
    std::vector<std::int32_t> power;
    std::vector<double> table;       // T_j at node q, row j
    std::vector<double> transposed;  // the same, row q
    std::vector<double> basis;  // bins x terms: the earlier coordinates' part of each term
};

// Damped Newton steps from theta; false when more than the allowed steps
// were needed. steps counts the steps taken.
// How a Newton run ended.
enum class Ending { converged, tooManySteps, runaway };

// Damped Newton steps from theta. A likelihood that stops being finite, or
// rises beyond what any dependence can give, is running away between the
// rule's nodes: the caller may try a finer rule.
Ending maximise(const Objective& objective, std::vector<double>& theta, std::int32_t& steps,
                double rows) {
    std::vector<double> gradient;
    std::vector<double> curvature;
    const std::size_t n = objective.termCount();
    while (true) {
        Interruption::poll();
        const double value = objective.evaluate(theta, &gradient, &curvature, nullptr);
        if (!std::isfinite(value) || value > runawayPerRow * rows) {
            return Ending::runaway;
        }
        const std::vector<double> direction = solvePositive(curvature, gradient, n);
        double decrement = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            decrement += gradient[t] * direction[t];
        }
        if (!(decrement > 2.0 * newtonTolerance)) {
            return Ending::converged;
        }
        if (steps >= maximumNewtonSteps) {
            return Ending::tooManySteps;
        }
        ++steps;
        double step = 1.0;
        std::vector<double> trial(n);
        bool moved = false;
        for (int halving = 0; halving < 40; ++halving) {
            for (std::size_t t = 0; t < n; ++t) {
                trial[t] = theta[t] + step * direction[t];
            }
            const double candidate = objective.evaluate(trial, nullptr, nullptr, nullptr);
            if (std::isfinite(candidate) && candidate >= value + armijo * step * decrement) {
                moved = true;
                break;
            }
            step *= 0.5;
        }
        if (!moved) {
            // No step gains what it promises: the maximum is reached to the
            // resolution of the sums.
            return Ending::converged;
        }
        theta.swap(trial);
    }
}

}  // namespace

std::vector<std::int32_t> FactorFit::termsOfDegree(std::int32_t width, std::int32_t degree) {
    std::vector<std::vector<std::int32_t>> found;
    std::vector<std::int32_t> current(at(width), 0);
    // Every tuple with total <= degree, by recursion over the positions.
    const auto visit = [&](const auto& self, std::int32_t position, std::int32_t left) -> void {
        if (position == width) {
            std::int32_t involved = 0;
            for (std::int32_t j = 0; j + 1 < width; ++j) {
                involved += current[at(j)] > 0 ? 1 : 0;
            }
            if (current.back() >= 1 && involved <= 2) {
                found.push_back(current);
            }
            return;
        }
        for (std::int32_t p = 0; p <= left; ++p) {
            current[at(position)] = p;
            self(self, position + 1, left - p);
        }
        current[at(position)] = 0;
    };
    visit(visit, 0, degree);
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        std::int32_t ta = 0;
        std::int32_t tb = 0;
        for (std::size_t j = 0; j < a.size(); ++j) {
            ta += a[j];
            tb += b[j];
        }
        return ta < tb;
    });
    std::vector<std::int32_t> flat;
    flat.reserve(found.size() * at(width));
    for (const auto& term : found) {
        flat.insert(flat.end(), term.begin(), term.end());
    }
    return flat;
}

FactorFit::FactorFit(const std::vector<std::vector<double>>& coordinates,
                     std::shared_ptr<const ReferenceLaw> law, const std::vector<double>& weights)
    : width(static_cast<std::int32_t>(coordinates.size())) {
    if (width < 2 || !law) {
        throw std::invalid_argument("a factor needs its variable and at least one before it");
    }
    const std::int32_t earlier = width - 1;
    const std::size_t rows = coordinates[0].size();
    if (!weights.empty() && weights.size() != rows) {
        throw std::invalid_argument("a factor needs one weight per row");
    }
    // Equal weights are no weights: the factor is the unweighted one, bit for bit.
    const bool weighted =
        !weights.empty() && std::any_of(weights.begin(), weights.end(),
                                        [&](double w) { return w != weights.front(); });
    // The rows' weights scaled to sum to the effective size, summed in row order.
    std::vector<double> rowWeights;
    double size = static_cast<double>(rows);
    if (weighted) {
        double sum = 0.0;
        double squares = 0.0;
        for (const double w : weights) {
            sum += w;
            squares += w * w;
        }
        if (!(sum > 0.0)) {
            throw std::invalid_argument("a factor needs rows of positive weight");
        }
        const double scale = sum / squares;
        rowWeights.resize(rows);
        size = 0.0;
        for (std::size_t i = 0; i < rows; ++i) {
            rowWeights[i] = weights[i] * scale;
            size += rowWeights[i];
        }
    }

    // The earlier coordinates binned: every occupied bin's centre and count,
    // bins in ascending order of their number (first coordinate slowest).
    const std::int32_t grid = binsPerAxis(earlier);
    std::vector<std::int64_t> keys(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        std::int64_t key = 0;
        for (std::int32_t j = 0; j < earlier; ++j) {
            const double t = coordinates[at(j)][i];
            const auto bin = static_cast<std::int64_t>(
                std::min(std::max(std::floor((t + 1.0) * 0.5 * grid), 0.0), double(grid - 1)));
            key = key * grid + bin;
        }
        keys[i] = key;
    }
    std::vector<std::int64_t> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> centres;
    std::vector<double> counts;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) {
            ++j;
        }
        std::vector<double> centre(at(earlier));
        std::int64_t key = sorted[i];
        for (std::int32_t v = earlier; v-- > 0;) {
            centre[at(v)] = -1.0 + (static_cast<double>(key % grid) + 0.5) * 2.0 / grid;
            key /= grid;
        }
        centres.insert(centres.end(), centre.begin(), centre.end());
        counts.push_back(static_cast<double>(j - i));
        i = j;
    }

    // Each row's bin, as an index into the occupied bins.
    std::vector<std::size_t> binOfRow(rows);
    std::vector<std::int64_t> occupied(sorted);
    occupied.erase(std::unique(occupied.begin(), occupied.end()), occupied.end());
    for (std::size_t i = 0; i < rows; ++i) {
        binOfRow[i] = static_cast<std::size_t>(
            std::lower_bound(occupied.begin(), occupied.end(), keys[i]) - occupied.begin());
    }
    // With weights a bin counts its rows' weights, added in row order.
    if (weighted) {
        std::fill(counts.begin(), counts.end(), 0.0);
        for (std::size_t i = 0; i < rows; ++i) {
            counts[binOfRow[i]] += rowWeights[i];
        }
    }
    // The data enter the likelihood as the earlier coordinates' bin and
    // sum_(rows of bin b) T_p(t_k): the likelihood of the binned rows, which
    // is bounded above as no likelihood with exact earlier coordinates
    // against binned normalisers would be. Row p of the table holds bin b's
    // sum at b, extended as the degree grows.
    const std::vector<double>& own = coordinates[at(earlier)];
    std::vector<std::vector<double>> binSums;
    std::vector<double> previousPower;
    std::vector<double> currentPower;
    const auto extend = [&](std::int32_t degree) {
        while (static_cast<std::int32_t>(binSums.size()) <= degree) {
            const std::size_t p = binSums.size();
            std::vector<double> next(rows);
            for (std::size_t i = 0; i < rows; ++i) {
                next[i] = p == 0 ? 1.0
                          : p == 1 ? own[i]
                                   : 2.0 * own[i] * currentPower[i] - previousPower[i];
            }
            std::vector<double> sumsOfBins(counts.size(), 0.0);
            if (weighted) {
                for (std::size_t i = 0; i < rows; ++i) {
                    sumsOfBins[binOfRow[i]] += rowWeights[i] * next[i];
                }
            } else {
                for (std::size_t i = 0; i < rows; ++i) {
                    sumsOfBins[binOfRow[i]] += next[i];
                }
            }
            binSums.push_back(std::move(sumsOfBins));
            previousPower.swap(currentPower);
            currentPower.swap(next);
        }
    };

    // Gauss rules of the law of t_k by node count, made once each.
    std::map<std::int32_t, GaussRule> rules;
    const auto ruleOf = [&](std::int32_t count) -> const GaussRule& {
        auto found = rules.find(count);
        if (found == rules.end()) {
            found = rules.emplace(count, law->gaussRule(count)).first;
        }
        return found->second;
    };

    std::vector<double> sums;  // per term: sum over rows of the term
    std::vector<double> values(at(maximumDegree + 1));
    std::vector<double> current;
    chosen.degree = 0;
    chosen.accepted = true;
    path.clear();
    std::int32_t sinceGain = 0;
    for (std::int32_t degree = 1; degree <= maximumDegree; ++degree) {
        const std::vector<std::int32_t> terms = termsOfDegree(width, degree);
        const std::size_t termCount = terms.size() / at(width);
        extend(degree);
        for (std::size_t t = sums.size(); t < termCount; ++t) {
            const std::int32_t* powers = terms.data() + t * at(width);
            const std::vector<double>& perBin = binSums[at(powers[earlier])];
            double sum = 0.0;
            for (std::size_t b = 0; b < counts.size(); ++b) {
                double product = perBin[b];
                for (std::int32_t j = 0; j < earlier; ++j) {
                    chebyshevValues(centres[b * at(earlier) + at(j)], powers[j], values.data());
                    product *= values[at(powers[j])];
                }
                sum += product;
            }
            sums.push_back(sum);
        }
        current.resize(termCount, 0.0);

        Degree record;
        record.degree = degree;
        record.terms = static_cast<std::int32_t>(termCount);
        std::int32_t nodes = nodesFor(earlier, degree);
        bool converged = false;
        bool guarded = false;
        double logLikelihood = 0.0;
        const std::vector<double> start = current;
        for (std::int32_t refinement = 0; refinement <= maximumRefinements; ++refinement) {
            const Objective objective(width, terms, sums, centres, counts, ruleOf(nodes));
            const Ending ending =
                maximise(objective, current, record.newtonSteps, size);
            converged = ending == Ending::converged;
            if (ending == Ending::runaway && refinement < maximumRefinements) {
                // Mass between the nodes already while fitting: start again
                // from the warm start on the finer rule.
                current = start;
                nodes = (3 * nodes + 1) / 2;
                ++record.refinements;
                continue;
            }
            if (!converged) {
                break;
            }
            std::vector<double> coarse;
            logLikelihood = objective.evaluate(current, nullptr, nullptr, &coarse);
            const std::int32_t finer = (3 * nodes + 1) / 2;
            const Objective check(width, terms, sums, centres, counts, ruleOf(finer));
            std::vector<double> fine;
            check.evaluate(current, nullptr, nullptr, &fine);
            double worst = 0.0;
            for (std::size_t b = 0; b < coarse.size(); ++b) {
                const double gap = std::fabs(coarse[b] - fine[b]);
                worst = std::isnan(gap) ? std::numeric_limits<double>::infinity()
                                        : std::max(worst, gap);
            }
            record.ruleNodes = nodes;
            if (worst <= guardTolerance) {
                guarded = true;
                break;
            }
            if (refinement == maximumRefinements) {
                break;
            }
            nodes = finer;
            ++record.refinements;
        }
        record.accepted = converged && guarded;
        record.logLikelihood = logLikelihood;
        record.aic = 2.0 * static_cast<double>(termCount) - 2.0 * logLikelihood;
        path.push_back(record);
        if (!record.accepted) {
            break;
        }
        if (record.aic < chosen.aic) {
            chosen = record;
            exponents = terms;
            theta = current;
            ruleNodes = record.ruleNodes;
            sinceGain = 0;
        } else {
            ++sinceGain;
        }
        if (degree >= 4 && sinceGain >= 3) {
            break;
        }
    }
}

FactorFit::~FactorFit() = default;

}  // namespace ostrel
