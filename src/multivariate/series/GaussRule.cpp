// The Stieltjes procedure and the implicit QL iteration behind GaussRule.
#include "multivariate/series/GaussRule.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace ostrel {

namespace {

// Eigenvalues of the symmetric tridiagonal matrix with diagonal d and
// off-diagonal e (e[i] couples i and i + 1; e.back() is unused), with the
// first component of each normalised eigenvector, by implicit QL steps with
// Wilkinson shifts. Only the first row of the eigenvector matrix is carried,
// which is all the Gauss weights need.
void tridiagonalEigen(std::vector<double>& d, std::vector<double>& e, std::vector<double>& first) {
    // d must not be empty, since first[0] is written below. On return d holds the eigenvalues in
    // no set order, first[j] belongs to d[j], and e has been used up.
    const int n = static_cast<int>(d.size());
    first.assign(d.size(), 0.0);
    first[0] = 1.0;
    const double eps = 1e-16;
    for (int l = 0; l < n; ++l) {
        int iterations = 0;
        int m = l;
        do {
            // Finds the end m of the block that starts at l: the first coupling that is negligible
            // beside its two diagonal entries. Without one, m stops at n - 1, so the unused last
            // entry of e is never tested.
            for (m = l; m < n - 1; ++m) {
                const double dd = std::fabs(d[static_cast<std::size_t>(m)]) +
                                  std::fabs(d[static_cast<std::size_t>(m + 1)]);
                if (std::fabs(e[static_cast<std::size_t>(m)]) <= eps * dd) {
                    break;
                }
            }
            if (m != l) {
                if (++iterations > 100) {
                    throw std::runtime_error("Gauss rule: the eigenvalues did not converge");
                }
                const auto at = [](int i) { return static_cast<std::size_t>(i); };
                // The division is sound because the scan would have stopped at m = l had e[l] been
                // zero. Giving r the sign of g avoids cancellation in the sum. For d = {2, 2} and
                // e[0] = 1, g becomes 1, a shift of 1, and one sweep leaves d = {1, 3}.
                double g = (d[at(l + 1)] - d[at(l)]) / (2.0 * e[at(l)]);
                double r = std::hypot(g, 1.0);
                g = d[at(m)] - d[at(l)] + e[at(l)] / (g + std::copysign(r, g));
                double s = 1.0;
                double c = 1.0;
                double p = 0.0;
                int i = m - 1;
                for (; i >= l; --i) {
                    const double f = s * e[at(i)];
                    const double b = c * e[at(i)];
                    r = std::hypot(f, g);
                    e[at(i + 1)] = r;
                    // A zero r splits the block early. The shift still pending in p is applied
                    // here, and the continue below goes to the loop's test, where m != l holds, so
                    // the scan starts again.
                    if (r == 0.0) {
                        d[at(i + 1)] -= p;
                        e[at(m)] = 0.0;
                        break;
                    }
                    s = f / r;
                    c = g / r;
                    g = d[at(i + 1)] - p;
                    r = (d[at(i)] - g) * s + 2.0 * c * b;
                    p = s * r;
                    d[at(i + 1)] = g + p;
                    g = c * r - b;
                    // The same rotation acts on the carried row, which keeps its sum of squares at
                    // 1.
                    const double z = first[at(i + 1)];
                    first[at(i + 1)] = s * first[at(i)] + c * z;
                    first[at(i)] = c * first[at(i)] - s * z;
                }
                if (r == 0.0 && i >= l) {
                    continue;
                }
                d[at(l)] -= p;
                e[at(l)] = g;
                // The sweep's first rotation wrote into e[m], which has to be zero again as the
                // end of the block.
                e[at(m)] = 0.0;
            }
        } while (m != l);
    }
}

}  // namespace

GaussRule::~GaussRule() = default;

GaussRule GaussRule::forMeasure(const std::vector<double>& nodes,
                                const std::vector<double>& weights, int count) {
    // count is tested first, so a negative value never reaches the unsigned cast.
    if (count < 1 || nodes.size() != weights.size() ||
        nodes.size() < static_cast<std::size_t>(count)) {
        throw std::invalid_argument("Gauss rule: too few nodes for the rule asked for");
    }
    const std::size_t size = nodes.size();
    double mass = 0.0;
    for (const double w : weights) {
        mass += w;
    }
    // Orthonormal polynomials at the measure's nodes, two at a time: the
    // Stieltjes procedure in its Lanczos form, which keeps them of size one.
    std::vector<double> previous(size, 0.0);
    // The constant polynomial scaled to unit norm under the measure, which needs a positive total
    // mass.
    std::vector<double> current(size, 1.0 / std::sqrt(mass));
    std::vector<double> diagonal(static_cast<std::size_t>(count));
    std::vector<double> offDiagonal(static_cast<std::size_t>(count), 0.0);
    double coupling = 0.0;
    for (int k = 0; k < count; ++k) {
        double alpha = 0.0;
        for (std::size_t i = 0; i < size; ++i) {
            alpha += weights[i] * nodes[i] * current[i] * current[i];
        }
        diagonal[static_cast<std::size_t>(k)] = alpha;
        // A rule of count points needs count diagonal entries but only count - 1 couplings, so the
        // last pass stops here.
        if (k + 1 == count) {
            break;
        }
        double norm = 0.0;
        for (std::size_t i = 0; i < size; ++i) {
            const double next = (nodes[i] - alpha) * current[i] - coupling * previous[i];
            // The polynomial before last is not needed again, so its storage takes the new one;
            // the swap below then puts both in their places.
            previous[i] = next;
            norm += weights[i] * next * next;
        }
        norm = std::sqrt(norm);
        // Written as a negation so that a NaN norm is refused too.
        if (!(norm > 0.0)) {
            throw std::invalid_argument("Gauss rule: the measure has too few points");
        }
        for (std::size_t i = 0; i < size; ++i) {
            std::swap(previous[i], current[i]);
            current[i] /= norm;
        }
        offDiagonal[static_cast<std::size_t>(k)] = norm;
        coupling = norm;
    }
    std::vector<double> first;
    tridiagonalEigen(diagonal, offDiagonal, first);
    std::vector<std::size_t> order(static_cast<std::size_t>(count));
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The eigenvalues come unsorted, so an index is sorted and nodes and weights stay paired.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return diagonal[a] < diagonal[b]; });
    GaussRule rule;
    rule.nodes.reserve(order.size());
    rule.weights.reserve(order.size());
    for (const std::size_t j : order) {
        rule.nodes.push_back(diagonal[j]);
        // The squares of the first components sum to 1, so the weights sum to mass. Nodes -1 and 1
        // of weight 0.5 each give back themselves for count = 2.
        rule.weights.push_back(mass * first[j] * first[j]);
    }
    return rule;
}

}  // namespace ostrel
