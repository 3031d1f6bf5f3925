// The binned likelihood, its damped Newton steps, and the safeguards that keep
// the steps where the data say something.
#include "engine/likelihood/LikelihoodRefit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "config/Interruption.hpp"
#include "engine/likelihood/SeriesDistribution.hpp"

namespace ostrel {

namespace {

std::size_t index(int i) {
    return static_cast<std::size_t>(i);
}

// Solves A x = b for a symmetric positive semi-definite A (row-major, n x n)
// by Cholesky's method. A direction whose pivot is below a tiny share of its
// own diagonal entry is numerically a combination of the earlier ones: it is
// left out (its component of x is 0), so the step stays in the part of the
// space that the data determine. Returns false if A has no usable pivot.
bool solveSymmetric(const std::vector<double>& a, std::vector<double>& x, int n) {
    constexpr double dependence = 1e-11;
    std::vector<double> l(a.size(), 0.0);
    std::vector<char> kept(index(n), 0);
    bool any = false;
    for (int j = 0; j < n; ++j) {
        double pivot = a[index(j * n + j)];
        for (int k = 0; k < j; ++k) {
            pivot -= l[index(j * n + k)] * l[index(j * n + k)];
        }
        const double diagonal = a[index(j * n + j)];
        if (!(pivot > dependence * diagonal) || !std::isfinite(pivot)) {
            continue;
        }
        kept[index(j)] = 1;
        any = true;
        const double root = std::sqrt(pivot);
        l[index(j * n + j)] = root;
        for (int i = j + 1; i < n; ++i) {
            double sum = a[index(i * n + j)];
            for (int k = 0; k < j; ++k) {
                sum -= l[index(i * n + k)] * l[index(j * n + k)];
            }
            l[index(i * n + j)] = sum / root;
        }
    }
    if (!any) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        if (!kept[index(i)]) {
            x[index(i)] = 0.0;
            continue;
        }
        double sum = x[index(i)];
        for (int k = 0; k < i; ++k) {
            sum -= l[index(i * n + k)] * x[index(k)];
        }
        x[index(i)] = sum / l[index(i * n + i)];
    }
    for (int i = n - 1; i >= 0; --i) {
        if (!kept[index(i)]) {
            continue;
        }
        double sum = x[index(i)];
        for (int k = i + 1; k < n; ++k) {
            sum -= l[index(k * n + i)] * x[index(k)];
        }
        x[index(i)] = sum / l[index(i * n + i)];
    }
    return true;
}

// h_i = sum_(1 <= k < terms) lambda_k T_k(t_i) at every node of the rule.
// Each node sums its terms in ascending k; nodes go through the loop a block
// at a time so that their independent sums overlap instead of each waiting
// on its own previous addition.
void evaluateSeries(const ClenshawCurtis& r, const std::vector<double>& lambda, int terms,
                    std::vector<double>& h) {
    constexpr int block = 8;
    const int period = 2 * r.order;
    const double* cosine = r.cosines.data();
    const double* l = lambda.data();
    h.assign(index(r.order + 1), 0.0);
    int i = 0;
    for (; i + block <= r.order + 1; i += block) {
        double sum[block] = {};
        int m[block] = {};
        for (int k = 1; k < terms; ++k) {
            const double lk = l[k];
            for (int b = 0; b < block; ++b) {
                m[b] += i + b;
                if (m[b] >= period) {
                    m[b] -= period;
                }
                sum[b] += lk * cosine[m[b]];
            }
        }
        for (int b = 0; b < block; ++b) {
            h[index(i + b)] = sum[b];
        }
    }
    for (; i <= r.order; ++i) {
        double sum = 0.0;
        int m = 0;
        for (int k = 1; k < terms; ++k) {
            m += i;
            if (m >= period) {
                m -= period;
            }
            sum += l[k] * cosine[m];
        }
        h[index(i)] = sum;
    }
}

// sum_i p_i T_j(t_i) for one j.
double chebyshevSum(const ClenshawCurtis& r, const std::vector<double>& p, int j) {
    const int period = 2 * r.order;
    const int stride = j % period;
    const double* cosine = r.cosines.data();
    double sum = 0.0;
    int m = 0;
    for (int i = 0; i <= r.order; ++i) {
        sum += p[index(i)] * cosine[m];
        m += stride;
        if (m >= period) {
            m -= period;
        }
    }
    return sum;
}

}  // namespace

LikelihoodRefit::LikelihoodRefit(const std::vector<double>& values, int terms_)
    : LikelihoodRefit(values, std::vector<double>(), terms_) {}

LikelihoodRefit::LikelihoodRefit(const std::vector<double>& values,
                                 const std::vector<double>& weights, int terms_)
    : terms(terms_),
      nodeRule(ClenshawCurtis::shared(SeriesDistribution::panelsFor(terms_))),
      checkRule(ClenshawCurtis::shared(2 * SeriesDistribution::panelsFor(terms_))),
      rule(*nodeRule) {
    if (terms < 1) {
        throw std::invalid_argument("likelihood refit needs at least one term");
    }
    const int N = rule.order;
    const double pi = std::acos(-1.0);
    counts.assign(index(N + 1), 0.0);
    // Linear binning: a value between nodes i and i + 1 (the nodes descend) is
    // shared between them in proportion to its closeness to each, which keeps
    // the count and the sum of the values exact.
    const bool weighted = !weights.empty();
    if (weighted && weights.size() != values.size()) {
        throw std::invalid_argument("likelihood refit needs one weight per value");
    }
    double weightSum = 0.0;
    for (std::size_t v = 0; v < values.size(); ++v) {
        const double value = values[v];
        const double t = std::min(std::max(value, -1.0), 1.0);
        int i = static_cast<int>(std::acos(t) / pi * N);
        i = std::min(std::max(i, 0), N - 1);
        while (i > 0 && t > rule.nodes[index(i)]) {
            --i;
        }
        while (i < N - 1 && t < rule.nodes[index(i + 1)]) {
            ++i;
        }
        const double upper = rule.nodes[index(i)];
        const double lower = rule.nodes[index(i + 1)];
        const double share = (t - lower) / (upper - lower);
        if (weighted) {
            const double w = weights[v];
            counts[index(i)] += w * share;
            counts[index(i + 1)] += w * (1.0 - share);
            weightSum += w;
            continue;
        }
        counts[index(i)] += share;
        counts[index(i + 1)] += 1.0 - share;
    }
    sampleSize = weighted ? weightSum : static_cast<double>(values.size());
    sampleMoments.assign(index(terms), 0.0);
    for (int k = 0; k < terms; ++k) {
        sampleMoments[index(k)] = chebyshevSum(rule, counts, k) / sampleSize;
    }
}

LikelihoodRefit::~LikelihoodRefit() = default;

void LikelihoodRefit::seriesAtNodes(const std::vector<double>& lambda,
                                    std::vector<double>& h) const {
    evaluateSeries(rule, lambda, terms, h);
}

double LikelihoodRefit::logLikelihoodOf(const std::vector<double>& h) const {
    const int N = rule.order;
    double largest = -std::numeric_limits<double>::infinity();
    for (int i = 0; i <= N; ++i) {
        largest = std::max(largest, h[index(i)]);
    }
    double mass = 0.0;
    double fit = 0.0;
    for (int i = 0; i <= N; ++i) {
        mass += rule.weights[index(i)] * std::exp(h[index(i)] - largest);
        fit += counts[index(i)] * h[index(i)];
    }
    return fit - sampleSize * (largest + std::log(mass));
}

double LikelihoodRefit::logLikelihood(const std::vector<double>& lambda) const {
    std::vector<double> h;
    std::vector<double> padded(lambda);
    padded.resize(index(terms), 0.0);
    seriesAtNodes(padded, h);
    return logLikelihoodOf(h);
}

std::vector<double> LikelihoodRefit::modelMoments(const std::vector<double>& lambda,
                                                  int count) const {
    const int N = rule.order;
    std::vector<double> padded(lambda);
    padded.resize(index(terms), 0.0);
    std::vector<double> h;
    seriesAtNodes(padded, h);
    double largest = -std::numeric_limits<double>::infinity();
    for (int i = 0; i <= N; ++i) {
        largest = std::max(largest, h[index(i)]);
    }
    std::vector<double> p(index(N + 1));
    double mass = 0.0;
    for (int i = 0; i <= N; ++i) {
        p[index(i)] = rule.weights[index(i)] * std::exp(h[index(i)] - largest);
        mass += p[index(i)];
    }
    std::vector<double> moments(index(count), 0.0);
    for (int j = 0; j < count; ++j) {
        moments[index(j)] = chebyshevSum(rule, p, j) / mass;
    }
    return moments;
}

bool LikelihoodRefit::resolved(const std::vector<double>& lambda) const {
    // Both rules' sums, each shifted by the largest series value it sees.
    const auto logMass = [&](const ClenshawCurtis& r) {
        std::vector<double> h;
        evaluateSeries(r, lambda, terms, h);
        double largest = -std::numeric_limits<double>::infinity();
        for (const double value : h) {
            largest = std::max(largest, value);
        }
        double mass = 0.0;
        for (int i = 0; i <= r.order; ++i) {
            mass += r.weights[index(i)] * std::exp(h[index(i)] - largest);
        }
        return largest + std::log(mass);
    };
    const double difference = logMass(*checkRule) - logMass(rule);
    return std::fabs(difference) < resolutionTolerance;
}

void LikelihoodRefit::normalise(std::vector<double>& lambda) const {
    const int N = rule.order;
    std::vector<double> h;
    lambda[0] = 0.0;
    seriesAtNodes(lambda, h);
    double largest = -std::numeric_limits<double>::infinity();
    for (int i = 0; i <= N; ++i) {
        largest = std::max(largest, h[index(i)]);
    }
    double mass = 0.0;
    for (int i = 0; i <= N; ++i) {
        mass += rule.weights[index(i)] * std::exp(h[index(i)] - largest);
    }
    lambda[0] = std::log(2.0) - (largest + std::log(mass));
}

void LikelihoodRefit::solve(const std::vector<double>& start, int maxSteps) {
    std::vector<double> lambda(start);
    lambda.resize(index(terms), 0.0);
    lambda[0] = 0.0;
    steps = 0;
    converged = false;
    iterates.clear();
    normalise(lambda);
    iterates.push_back(lambda);
    const int free = terms - 1;
    if (free == 0) {
        converged = true;
        return;
    }

    // Hessian entries come from the moments of T_0 .. T_(2K-2), as
    // T_k T_l = (T_(k+l) + T_|k-l|) / 2.
    const int momentCount = 2 * terms - 1;
    std::vector<double> h;
    std::vector<double> trial(lambda);
    std::vector<double> trialH;
    std::vector<double> covariance(index(free * free));
    std::vector<double> gradient(index(free));
    std::vector<double> direction(index(free));
    seriesAtNodes(lambda, h);
    double current = logLikelihoodOf(h);
    int polished = 0;
    while (steps < maxSteps) {
        Interruption::poll();
        const std::vector<double> mu = modelMoments(lambda, momentCount);
        for (int k = 1; k < terms; ++k) {
            gradient[index(k - 1)] = sampleSize * (sampleMoments[index(k)] - mu[index(k)]);
            for (int l = 1; l <= k; ++l) {
                const double c =
                    sampleSize * (0.5 * (mu[index(k + l)] + mu[index(k - l)]) -
                                  mu[index(k)] * mu[index(l)]);
                covariance[index((k - 1) * free + (l - 1))] = c;
                covariance[index((l - 1) * free + (k - 1))] = c;
            }
        }
        direction = gradient;
        if (!solveSymmetric(covariance, direction, free)) {
            break;
        }
        double slope = 0.0;
        for (int k = 0; k < free; ++k) {
            slope += gradient[index(k)] * direction[index(k)];
        }
        const double promised = 0.5 * slope;
        // Below this the step is lost in the rounding of the log-likelihood.
        if (!(promised > 1e-15 * std::fabs(current))) {
            converged = converged || std::isfinite(promised);
            break;
        }
        if (promised < gainTolerance) {
            if (converged && polished >= polishSteps) {
                break;
            }
            if (converged) {
                ++polished;
            }
            converged = true;
        }
        // Backtracking: halve the step until the gain is at least a small part
        // of what the linear model promises.
        double alpha = 1.0;
        bool accepted = false;
        double next = current;
        for (int halving = 0; halving < 40; ++halving) {
            for (int k = 1; k < terms; ++k) {
                trial[index(k)] = lambda[index(k)] + alpha * direction[index(k - 1)];
            }
            seriesAtNodes(trial, trialH);
            next = logLikelihoodOf(trialH);
            if (next >= current + 1e-4 * alpha * slope && resolved(trial)) {
                accepted = true;
                break;
            }
            alpha *= 0.5;
        }
        if (!accepted) {
            break;
        }
        lambda.swap(trial);
        h.swap(trialH);
        current = next;
        ++steps;
        normalise(lambda);
        iterates.push_back(lambda);
        trial = lambda;
    }
}

}  // namespace ostrel
