// The penalised binned likelihood, its damped Newton steps, and the walk over
// term counts that the information criterion judges.
#include "engine/likelihood/PenalisedFit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "config/Interruption.hpp"
#include "engine/search/TermSchedule.hpp"

namespace ostrel {

namespace {

std::size_t index(int i) {
    return static_cast<std::size_t>(i);
}

// The rule order that a vector of counts stands for, checked before the rule
// is built from it.
int orderOfCounts(const std::vector<double>& counts) {
    const int order = static_cast<int>(counts.size()) - 1;
    if (order < 2 || order % 2 != 0) {
        throw std::invalid_argument("penalised fit needs counts on N + 1 nodes, N even and >= 2");
    }
    return order;
}

// sum_i a_i b_i in eight interleaved partial sums, added in a fixed order:
// independent chains the compiler can keep in vector registers, and the same
// bits on every machine.
double dot(const double* a, const double* b, std::size_t count) {
    double partial[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) {
            partial[j] += a[i + j] * b[i + j];
        }
    }
    double sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                 ((partial[4] + partial[5]) + (partial[6] + partial[7]));
    for (; i < count; ++i) {
        sum += a[i] * b[i];
    }
    return sum;
}

// Cholesky factor L (lower, row-major) of the symmetric n x n matrix a.
// False unless a is numerically positive definite.
bool cholesky(const std::vector<double>& a, std::vector<double>& l, int n) {
    l.assign(a.size(), 0.0);
    for (int j = 0; j < n; ++j) {
        const double* rowJ = l.data() + index(j * n);
        const double pivot = a[index(j * n + j)] - dot(rowJ, rowJ, index(j));
        if (!(pivot > 0.0) || !std::isfinite(pivot)) {
            return false;
        }
        const double root = std::sqrt(pivot);
        l[index(j * n + j)] = root;
        for (int i = j + 1; i < n; ++i) {
            const double sum = a[index(i * n + j)] - dot(l.data() + index(i * n), rowJ, index(j));
            l[index(i * n + j)] = sum / root;
        }
    }
    return true;
}

// Overwrites x with the solution of L L' y = x.
void choleskySolve(const std::vector<double>& l, std::vector<double>& x, int n) {
    for (int i = 0; i < n; ++i) {
        const double sum = x[index(i)] - dot(l.data() + index(i * n), x.data(), index(i));
        x[index(i)] = sum / l[index(i * n + i)];
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = x[index(i)];
        for (int k = i + 1; k < n; ++k) {
            sum -= l[index(k * n + i)] * x[index(k)];
        }
        x[index(i)] = sum / l[index(i * n + i)];
    }
}

// sum_i v_i T_m(t_i) for one m, from the rule's table of cosines.
double chebyshevSum(const ClenshawCurtis& r, const std::vector<double>& v, int m) {
    const int period = 2 * r.order;
    const int stride = m % period;
    const double* cosine = r.cosines.data();
    double sum = 0.0;
    int position = 0;
    for (int i = 0; i <= r.order; ++i) {
        sum += v[index(i)] * cosine[position];
        position += stride;
        if (position >= period) {
            position -= period;
        }
    }
    return sum;
}

}  // namespace

PenalisedFit::PenalisedFit(double sampleSize_, std::vector<double> counts_, int maxTerms_,
                           int penaltyDerivative_)
    : sampleSize(sampleSize_),
      counts(std::move(counts_)),
      nodeRule(ClenshawCurtis::shared(orderOfCounts(counts))),
      rule(*nodeRule) {
    if (!(sampleSize > 0.0) || !std::isfinite(sampleSize)) {
        throw std::invalid_argument("penalised fit needs a positive sample size");
    }
    if (maxTerms_ < 1) {
        throw std::invalid_argument("penalised fit needs at least one term");
    }
    if (penaltyDerivative_ != 2 && penaltyDerivative_ != 3) {
        throw std::invalid_argument("penalised fit penalises the second or third derivative");
    }
    penaltyDerivative = penaltyDerivative_;
    const int N = rule.order;
    maxTerms = std::max(1, std::min(maxTerms_, N / 4));

    const int free = maxTerms - 1;
    roughness.assign(index(free * free), 0.0);

    Level& finest = levels[N];
    finest.rule = nodeRule;
    finest.counts = counts;
}

PenalisedFit::~PenalisedFit() = default;

std::vector<double> PenalisedFit::coarsen(const std::vector<double>& fine) {
    const int order = orderOfCounts(fine);
    if (order % 4 != 0) {
        throw std::invalid_argument("penalised fit: counts to coarsen need an order divisible by 4");
    }
    const auto shared = ClenshawCurtis::shared(order);
    const std::vector<double>& t = shared->nodes;
    std::vector<double> coarse(index(order / 2 + 1), 0.0);
    for (int j = 0; j <= order / 2; ++j) {
        coarse[index(j)] += fine[index(2 * j)];
    }
    for (int j = 0; j < order / 2; ++j) {
        const int i = 2 * j + 1;
        const double upper = t[index(i - 1)];
        const double lower = t[index(i + 1)];
        const double share = (t[index(i)] - lower) / (upper - lower);
        coarse[index(j)] += share * fine[index(i)];
        coarse[index(j + 1)] += (1.0 - share) * fine[index(i)];
    }
    return coarse;
}

const PenalisedFit::Level& PenalisedFit::levelFor(int terms) const {
    // Only a power-of-two rule halves down to the others.
    const bool halves = (rule.order & (rule.order - 1)) == 0;
    const int order = halves ? std::min(rule.order, orderFor(terms)) : rule.order;
    auto found = levels.find(order);
    if (found == levels.end()) {
        // Halve from the nearest finer level down to this one.
        auto finer = levels.upper_bound(order);
        std::vector<double> binned = finer->second.counts;
        for (int o = finer->first; o > order; o /= 2) {
            binned = coarsen(binned);
        }
        Level level;
        level.rule = ClenshawCurtis::shared(order);
        level.counts = std::move(binned);
        found = levels.emplace(order, std::move(level)).first;
    }
    Level& level = found->second;
    for (int a = static_cast<int>(level.sampleSums.size()); a < terms; ++a) {
        level.sampleSums.push_back(chebyshevSum(*level.rule, level.counts, a));
    }
    return level;
}

const std::vector<double>& PenalisedFit::roughnessUpTo(int terms) const {
    ensureRoughness(std::min(terms, maxTerms));
    return roughness;
}

void PenalisedFit::ensureRoughness(int terms) const {
    const int free = maxTerms - 1;
    for (int a = roughnessTerms - 1; a < terms - 1; ++a) {
        // Row a (of T_(a+1)) on the smallest power-of-two rule that
        // integrates its products exactly (degree at most 2 (a + 1) - 6), so
        // that an entry depends on its indices alone, not on maxTerms.
        int order = 8;
        while (order < 2 * (a + 1)) {
            order *= 2;
        }
        if (!penaltyRule || penaltyRule->order != order) {
            penaltyRule = ClenshawCurtis::shared(order);
            // T''' at the nodes by the differentiated recurrence
            //   T_(j+1)   = 2t T_j   - T_(j-1),
            //   T_(j+1)'  = 2t T_j'  + 2 T_j   - T_(j-1)',
            //   T_(j+1)'' = 2t T_j'' + 4 T_j'  - T_(j-1)'',
            //   T_(j+1)'''= 2t T_j'''+ 6 T_j'' - T_(j-1)''',
            // exact polynomial arithmetic, finite at the ends, where the
            // trigonometric forms divide by zero.
            penaltyDerivatives.assign(index(free * (order + 1)), 0.0);
            for (int i = 0; i <= order; ++i) {
                const double t = penaltyRule->nodes[index(i)];
                double v0 = 1.0, v1 = t;
                double d0 = 0.0, d1 = 1.0;
                double s0 = 0.0, s1 = 0.0;
                double u0 = 0.0, u1 = 0.0;
                for (int j = 1; j < maxTerms; ++j) {
                    penaltyDerivatives[index((j - 1) * (order + 1) + i)] =
                        penaltyDerivative == 3 ? u1 : s1;
                    const double v2 = 2.0 * t * v1 - v0;
                    const double d2 = 2.0 * t * d1 + 2.0 * v1 - d0;
                    const double s2 = 2.0 * t * s1 + 4.0 * d1 - s0;
                    const double u2 = 2.0 * t * u1 + 6.0 * s1 - u0;
                    v0 = v1, v1 = v2;
                    d0 = d1, d1 = d2;
                    s0 = s1, s1 = s2;
                    u0 = u1, u1 = u2;
                }
            }
        }
        for (int b = 0; b <= a; ++b) {
            double sum = 0.0;
            for (int i = 0; i <= order; ++i) {
                sum += penaltyRule->weights[index(i)] *
                       penaltyDerivatives[index(a * (order + 1) + i)] *
                       penaltyDerivatives[index(b * (order + 1) + i)];
            }
            roughness[index(a * free + b)] = sum;
            roughness[index(b * free + a)] = sum;
        }
    }
    roughnessTerms = std::max(roughnessTerms, terms);
}

int PenalisedFit::orderFor(int maxTerms) {
    int order = 128;
    while (order < 16 * maxTerms) {
        order *= 2;
    }
    return order;
}

std::vector<double> PenalisedFit::bin(const std::vector<double>& values, int order) {
    const auto shared = ClenshawCurtis::shared(order);
    const ClenshawCurtis& r = *shared;
    const int N = r.order;
    std::vector<double> binned(index(N + 1), 0.0);
    for (const double t : values) {
        if (!(t >= -1.0 && t <= 1.0)) {
            throw std::invalid_argument("values to bin must lie in [-1, 1]");
        }
        const int i = r.interval(t);
        const double upper = r.nodes[index(i)];
        const double lower = r.nodes[index(i + 1)];
        const double share = (t - lower) / (upper - lower);
        binned[index(i)] += share;
        binned[index(i + 1)] += 1.0 - share;
    }
    return binned;
}

void PenalisedFit::seriesAtNodes(const ClenshawCurtis& r, const std::vector<double>& lambda,
                                 int terms, std::vector<double>& eta) {
    // Clenshaw's recurrence b_k = lambda_k + 2t b_(k+1) - b_(k+2), run for
    // all nodes at once (term by term, node by node inside, so that the inner
    // loop vectorises); the sum from k = 1 is t b_1 - b_2.
    const std::size_t count = index(r.order + 1);
    const double* t = r.nodes.data();
    eta.assign(count, 0.0);
    if (terms < 2) {
        return;
    }
    std::vector<double> upper(count, 0.0);  // b_(k+1), then b_1
    std::vector<double> below(count, 0.0);  // b_(k+2), then b_2
    double* b1 = upper.data();
    double* b2 = below.data();
    for (int k = terms - 1; k >= 1; --k) {
        const double c = lambda[index(k)];
        for (std::size_t i = 0; i < count; ++i) {
            const double b0 = c + 2.0 * t[i] * b1[i] - b2[i];
            b2[i] = b1[i];
            b1[i] = b0;
        }
    }
    double* out = eta.data();
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = t[i] * b1[i] - b2[i];
    }
}

double PenalisedFit::logNormaliser(const ClenshawCurtis& r, const std::vector<double>& eta) {
    const int N = r.order;
    double largest = -std::numeric_limits<double>::infinity();
    for (int i = 0; i <= N; ++i) {
        largest = std::max(largest, eta[index(i)]);
    }
    double mass = 0.0;
    for (int i = 0; i <= N; ++i) {
        mass += r.weights[index(i)] * std::exp(eta[index(i)] - largest);
    }
    return largest + std::log(mass);
}

double PenalisedFit::logLikelihoodOf(const Level& level, const std::vector<double>& eta) const {
    const int N = level.rule->order;
    double fit = 0.0;
    for (int i = 0; i <= N; ++i) {
        fit += level.counts[index(i)] * eta[index(i)];
    }
    return fit - sampleSize * logNormaliser(*level.rule, eta);
}

double PenalisedFit::roughnessOf(const std::vector<double>& lambda, int terms) const {
    const std::vector<double> product = penaltyGradient(lambda, terms);
    double sum = 0.0;
    for (int a = 1; a < terms; ++a) {
        sum += lambda[index(a)] * product[index(a - 1)];
    }
    return sum;
}

std::vector<double> PenalisedFit::penaltyGradient(const std::vector<double>& lambda,
                                                  int terms) const {
    ensureRoughness(terms);
    const int stride = maxTerms - 1;
    std::vector<double> product(index(terms - 1), 0.0);
    for (int a = 1; a < terms; ++a) {
        double sum = 0.0;
        for (int b = 1; b < terms; ++b) {
            sum += roughness[index((a - 1) * stride + (b - 1))] * lambda[index(b)];
        }
        product[index(a - 1)] = sum;
    }
    return product;
}

std::vector<double> PenalisedFit::modelMoments(const std::vector<double>& lambda,
                                               int count) const {
    const int terms = std::min(static_cast<int>(lambda.size()), maxTerms);
    const ClenshawCurtis& r = *levelFor(terms).rule;
    std::vector<double> eta;
    seriesAtNodes(r, lambda, terms, eta);
    return momentsOf(r, eta, count);
}

std::vector<double> PenalisedFit::momentsOf(const ClenshawCurtis& r, const std::vector<double>& eta,
                                            int count) {
    const std::size_t nodes = index(r.order + 1);
    double largest = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < nodes; ++i) {
        largest = std::max(largest, eta[i]);
    }
    std::vector<double> p(nodes);
    double mass = 0.0;
    for (std::size_t i = 0; i < nodes; ++i) {
        p[i] = r.weights[i] * std::exp(eta[i] - largest);
        mass += p[i];
    }
    // T_m at the nodes by the three-term recurrence, one array per step, each
    // weighed against p.
    std::vector<double> moments(index(count), 0.0);
    std::vector<double> previous(nodes, 1.0);
    std::vector<double> current(r.nodes.begin(), r.nodes.end());
    const double* t = r.nodes.data();
    for (int m = 0; m < count; ++m) {
        if (m == 0) {
            moments[0] = dot(p.data(), previous.data(), nodes) / mass;
            continue;
        }
        if (m > 1) {
            double* before = previous.data();
            double* now = current.data();
            for (std::size_t i = 0; i < nodes; ++i) {
                const double next = 2.0 * t[i] * now[i] - before[i];
                before[i] = now[i];
                now[i] = next;
            }
        }
        moments[index(m)] = dot(p.data(), current.data(), nodes) / mass;
    }
    return moments;
}

PenalisedFit::TermFit PenalisedFit::solve(int terms, const std::vector<double>& start,
                                          double tolerance, int maxSteps, double alpha) const {
    if (terms < 1 || terms > maxTerms) {
        throw std::invalid_argument("penalised fit: term count out of range");
    }
    const double n = sampleSize;
    const int free = terms - 1;
    const int stride = maxTerms - 1;
    ensureRoughness(terms);
    const Level& level = levelFor(terms);
    const ClenshawCurtis& r = *level.rule;
    const std::vector<double>& sampleSums = level.sampleSums;
    TermFit result;
    result.terms = terms;
    result.alpha = alpha;
    std::vector<double> lambda(index(terms), 0.0);
    for (int a = 1; a < terms && a < static_cast<int>(start.size()); ++a) {
        lambda[index(a)] = start[index(a)];
    }

    // Entries of the Hessian come from the moments of T_0 .. T_(2k-2), as
    // T_a T_b = (T_(a+b) + T_|a-b|) / 2.
    const int momentCount = 2 * terms - 1;
    const auto hessian = [&](const std::vector<double>& mu, std::vector<double>& covariance,
                             std::vector<double>& penalised) {
        covariance.assign(index(free * free), 0.0);
        penalised.assign(index(free * free), 0.0);
        for (int a = 1; a < terms; ++a) {
            for (int b = 1; b <= a; ++b) {
                const double c =
                    n * (0.5 * (mu[index(a + b)] + mu[index(a - b)]) - mu[index(a)] * mu[index(b)]);
                const double h = c + alpha * roughness[index((a - 1) * stride + (b - 1))];
                covariance[index((a - 1) * free + (b - 1))] = c;
                covariance[index((b - 1) * free + (a - 1))] = c;
                penalised[index((a - 1) * free + (b - 1))] = h;
                penalised[index((b - 1) * free + (a - 1))] = h;
            }
        }
    };

    std::vector<double> eta;
    seriesAtNodes(r, lambda, terms, eta);
    double current = logLikelihoodOf(level, eta) - 0.5 * alpha * roughnessOf(lambda, terms);
    std::vector<double> covariance, penalised, factor, gradient(index(free)),
        direction(index(free)), trial(lambda), trialEta;
    const auto objective = [&](const std::vector<double>& x, std::vector<double>& e) {
        seriesAtNodes(r, x, terms, e);
        return logLikelihoodOf(level, e) - 0.5 * alpha * roughnessOf(x, terms);
    };

    if (free == 0) {
        result.converged = true;
    }
    while (free > 0 && result.newtonSteps < maxSteps) {
        Interruption::poll();
        const std::vector<double> mu = momentsOf(r, eta, momentCount);
        const std::vector<double> pull = penaltyGradient(lambda, terms);
        for (int a = 1; a < terms; ++a) {
            gradient[index(a - 1)] =
                sampleSums[index(a)] - n * mu[index(a)] - alpha * pull[index(a - 1)];
        }
        hessian(mu, covariance, penalised);
        if (!cholesky(penalised, factor, free)) {
            break;
        }
        direction = gradient;
        choleskySolve(factor, direction, free);
        double slope = 0.0;
        for (int a = 0; a < free; ++a) {
            slope += gradient[index(a)] * direction[index(a)];
        }
        const double promised = 0.5 * slope;
        if (!std::isfinite(promised)) {
            break;
        }
        if (promised < tolerance) {
            // Close enough for the criterion. The step is already computed and,
            // this near the maximum, a full Newton step squares the remaining
            // error for the price of one evaluation: take it unless rounding
            // makes it lose.
            for (int a = 1; a < terms; ++a) {
                trial[index(a)] = lambda[index(a)] + direction[index(a - 1)];
            }
            const double next = objective(trial, trialEta);
            if (next >= current) {
                lambda.swap(trial);
                eta.swap(trialEta);
                current = next;
                ++result.newtonSteps;
            }
            result.converged = true;
            break;
        }
        // Backtracking: halve the step until the gain is at least a small part
        // of what the linear model promises.
        double step = 1.0;
        bool accepted = false;
        double next = current;
        for (int halving = 0; halving < 40; ++halving) {
            for (int a = 1; a < terms; ++a) {
                trial[index(a)] = lambda[index(a)] + step * direction[index(a - 1)];
            }
            next = objective(trial, trialEta);
            if (next >= current + 1e-4 * step * slope) {
                accepted = true;
                break;
            }
            step *= 0.5;
        }
        if (!accepted) {
            break;
        }
        lambda.swap(trial);
        eta.swap(trialEta);
        current = next;
        trial = lambda;
        ++result.newtonSteps;
    }

    // The maximum's scores: the unpenalised log-likelihood and the effective
    // number of parameters, tr[(H + alpha P)^-1 H] column by column.
    // The log-likelihood on the finest counts, so that every term count is
    // judged on the same binning; lambda_0 from the level's own rule.
    const double logZ = logNormaliser(r, eta);
    if (&r == &rule) {
        result.logLikelihood = logLikelihoodOf(level, eta);
    } else {
        std::vector<double> fineEta;
        seriesAtNodes(rule, lambda, terms, fineEta);
        result.logLikelihood = logLikelihoodOf(levels.at(rule.order), fineEta);
    }
    if (free > 0) {
        const std::vector<double> mu = momentsOf(r, eta, momentCount);
        hessian(mu, covariance, penalised);
        if (cholesky(penalised, factor, free)) {
            double logDet = 0.0;
            for (int a = 0; a < free; ++a) {
                logDet += std::log(factor[index(a * free + a)]);
            }
            result.logDetPenalised = 2.0 * logDet;
            std::vector<double> column(index(free));
            double trace = 0.0;
            for (int b = 0; b < free; ++b) {
                for (int a = 0; a < free; ++a) {
                    column[index(a)] = covariance[index(a * free + b)];
                }
                choleskySolve(factor, column, free);
                trace += column[index(b)];
            }
            result.effectiveParameters = trace;
        } else {
            result.effectiveParameters = static_cast<double>(free);
        }
    }
    result.criterion = result.logLikelihood - criterionWeight * result.effectiveParameters;
    result.roughness = roughnessOf(lambda, terms);
    lambda[0] = -logZ;
    result.multipliers = std::move(lambda);
    return result;
}

void PenalisedFit::fit() {
    walk.clear();
    std::vector<double> start(1, 0.0);
    std::size_t bestAt = 0;
    for (int k = 1; k <= maxTerms; k += TermSchedule::increment(k)) {
        if (!walk.empty() && k > lookAheadFactor * walk[bestAt].terms + lookAheadTerms) {
            break;
        }
        walk.push_back(solve(k, start));
        start = walk.back().multipliers;
        if (walk.back().criterion > walk[bestAt].criterion) {
            bestAt = walk.size() - 1;
        }
    }
    best = walk[bestAt];
    ladder.clear();
    const int wide = std::min(maxTerms, ladderTermFactor * best.terms);
    if (wide < 4) {
        return;  // no term that the penalty bends
    }
    // From the strongest penalty down, each started from the one before.
    start = best.multipliers;
    for (int j = 0; j < ladderSteps; ++j) {
        ladder.push_back(solve(wide, start, gainTolerance, maxNewtonSteps,
                               std::pow(10.0, 2.0 - 0.5 * j)));
        start = ladder.back().multipliers;
        if (ladder.back().criterion > best.criterion) {
            best = ladder.back();
        }
    }
}

}  // namespace ostrel
