// The penalised binned likelihood, its damped Newton steps, and the walk over
// term counts that the information criterion judges.
#include "engine/likelihood/PenalisedFit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "config/Interruption.hpp"
#include "engine/kernels/CosineTransform.hpp"
#include "engine/kernels/MatrixKernel.hpp"
#include "engine/kernels/NodeKernel.hpp"
#include "engine/search/TermSchedule.hpp"

namespace ostrel {

namespace {

std::size_t index(int i) {
    return static_cast<std::size_t>(i);
}

// The rule order that a vector of counts stands for, checked before the rule
// is built from it.
int orderOfCounts(const std::vector<double>& counts) {
    // Runs inside the constructor's initialiser list, so a bad size is reported before a rule is
    // requested. 129 counts stand for order 128; an empty vector gives -1 and is rejected with the
    // other orders below 2.
    const int order = static_cast<int>(counts.size()) - 1;
    if (order < 2 || order % 2 != 0) {
        throw std::invalid_argument("penalised fit needs counts on N + 1 nodes, N even and >= 2");
    }
    return order;
}

// Cholesky factor L (lower, row-major) of the symmetric n x n matrix a.
// False unless a is numerically positive definite.
// Entry (i, j) takes a_ij - dot(L_i, L_j, j): the first j - j % 8 products
// in dot()'s eight partial sums, then the rest one by one. For the eight
// columns j of a block starting at a multiple of 8 those partial sums run
// over the same columns k < j - j % 8, all of them already factored: they
// are summed for the whole block at once, every row against the block's
// eight rows. Then each column in turn adds its last few products, for all
// the rows below it together, from the block's columns kept contiguous.
bool cholesky(const std::vector<double>& a, std::vector<double>& l, int n) {
    // Only the lower triangle is written and read: what lies above is left.
    l.resize(a.size());
    const std::size_t size = index(n);
    std::vector<const double*> rows(size);
    for (std::size_t i = 0; i < size; ++i) {
        rows[i] = l.data() + i * size;
    }
    std::vector<double> products(8 * size);
    // The block's columns c, entry r for row first + r, and the sums of the
    // column being factored.
    std::vector<double> panel(8 * size);
    std::vector<double> sums(size);
    std::vector<const double*> panelRows(8);
    std::vector<double> factors(8);
    for (std::size_t first = 0; first < size; first += 8) {
        const std::size_t width = std::min<std::size_t>(8, size - first);
        const std::size_t below = size - first;
        // Row first + r against the block's rows over the columns before the
        // block, into products[8 r + c].
        MatrixKernel::crossDots(rows.data() + first, below, rows.data() + first, width, first,
                                products.data());
        for (std::size_t c = 0; c < width; ++c) {
            const std::size_t j = first + c;
            const double* rowJ = rows[j];
            double square = products[8 * c + c];
            for (std::size_t k = first; k < j; ++k) {
                square += rowJ[k] * rowJ[k];
            }
            const double pivot = a[j * size + j] - square;
            if (!(pivot > 0.0) || !std::isfinite(pivot)) {
                return false;
            }
            const double root = std::sqrt(pivot);
            l[j * size + j] = root;
            // The rows below j, r = c + 1 .. below - 1.
            for (std::size_t r = c + 1; r < below; ++r) {
                sums[r] = products[8 * r + c];
            }
            for (std::size_t q = 0; q < c; ++q) {
                panelRows[q] = panel.data() + q * size + c + 1;
                factors[q] = rowJ[first + q];
            }
            MatrixKernel::accumulateRows(sums.data() + c + 1, below - c - 1, panelRows.data(),
                                         factors.data(), c, false);
            double* column = panel.data() + c * size;
            for (std::size_t r = c + 1; r < below; ++r) {
                const std::size_t i = first + r;
                const double value = (a[i * size + j] - sums[r]) / root;
                column[r] = value;
                l[i * size + j] = value;
            }
        }
    }
    return true;
}

// Overwrites x with the solution of L L' y = x.
void choleskySolve(const std::vector<double>& l, std::vector<double>& x, int n) {
    for (int i = 0; i < n; ++i) {
        const double sum =
            x[index(i)] - MatrixKernel::dot(l.data() + index(i * n), x.data(), index(i));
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

// tr[A^-1 C] for A = L L' and the symmetric n x n matrix c (its lower
// triangle and diagonal read), as
// sum_i x_i' C x_i over the rows x_i of L^-1 (A^-1 = sum_i x_i' x_i): about
// n^3 / 3 multiplications where solving for every column of C takes 2 n^3 / 3.
// Row i of L^-1 is nonzero in entries 0 .. i only; it follows from the rows
// above it, x_i = (e_i - sum_(p < i) L_ip x_p) / L_ii, the rows p subtracted
// in ascending order. Each term x_i' A x_i is 1, so for 0 <= C <= A every
// term of the sum lies in [0, 1].
// The rows go eight at a time: the rows above their block are subtracted
// from all eight at once, then those within it row by row. The quadratic
// form x_i' C x_i = sum_a x_a (x_a C_aa + 2 sum_(b < a) C_ab x_b) takes,
// for eight rows a at a time, the entries b before their block in dot()'s
// partial sums (for the block's eight rows i at once) and then those within
// it one by one.
double traceOfSolve(const std::vector<double>& l, const std::vector<double>& c, int n) {
    const std::size_t size = index(n);
    std::vector<double> inverse(size * size, 0.0);  // row-major, rows of L^-1
    std::vector<const double*> inverseRows(size);
    std::vector<const double*> rowsOfC(size);
    for (std::size_t i = 0; i < size; ++i) {
        inverseRows[i] = inverse.data() + i * size;
        rowsOfC[i] = c.data() + i * size;
    }
    // products[8 (first + q) + t]: row first + q of C against row block + t
    // of L^-1 over the entries before first.
    std::vector<double> products(8 * (size + 8));
    std::vector<const double*> rows(8);
    std::vector<double> factors(8);
    double* targets[8];
    const double* targetFactors[8];
    double trace = 0.0;
    for (std::size_t block = 0; block < size; block += 8) {
        const std::size_t width = std::min<std::size_t>(8, size - block);
        for (std::size_t t = 0; t < width; ++t) {
            targets[t] = inverse.data() + (block + t) * size;
            targetFactors[t] = l.data() + (block + t) * size;
        }
        MatrixKernel::subtractLowerRows(targets, width, inverseRows.data(), targetFactors, block,
                                        block);
        for (std::size_t t = 0; t < width; ++t) {
            const std::size_t i = block + t;
            double* x = targets[t];
            const double* row = targetFactors[t];
            for (std::size_t q = 0; q < t; ++q) {
                rows[q] = inverseRows[block + q];
                factors[q] = row[block + q];
            }
            MatrixKernel::accumulateRows(x, i, rows.data(), factors.data(), t, true);
            const double reciprocal = 1.0 / row[i];
            for (std::size_t b = 0; b < i; ++b) {
                x[b] *= reciprocal;
            }
            x[i] = reciprocal;
        }
        for (std::size_t first = 0; first <= block; first += 8) {
            MatrixKernel::crossDots(rowsOfC.data() + first, std::min<std::size_t>(8, size - first),
                                    inverseRows.data() + block, width, first,
                                    products.data() + 8 * first);
        }
        for (std::size_t t = 0; t < width; ++t) {
            const std::size_t i = block + t;
            const double* x = targets[t];
            double diagonal = 0.0;
            double lower = 0.0;
            for (std::size_t first = 0; first <= i; first += 8) {
                const std::size_t count = std::min<std::size_t>(8, i + 1 - first);
                for (std::size_t q = 0; q < count; ++q) {
                    const std::size_t a = first + q;
                    const double* rowOfC = rowsOfC[a];
                    double sum = products[8 * a + t];
                    for (std::size_t b = first; b < a; ++b) {
                        sum += rowOfC[b] * x[b];
                    }
                    diagonal += x[a] * (x[a] * rowOfC[a]);
                    lower += x[a] * sum;
                }
            }
            trace += diagonal + 2.0 * lower;
        }
    }
    return trace;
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
    sizeOrder = orderForSize(sampleSize);

    const int free = maxTerms - 1;
    roughness.assign(index(free * free), 0.0);

    Level& finest = levels[N];
    finest.rule = nodeRule;
    finest.counts = counts;
}

PenalisedFit::~PenalisedFit() = default;

void PenalisedFit::recount(std::vector<double> newCounts) {
    if (newCounts.size() != counts.size()) {
        throw std::invalid_argument("penalised fit: new counts must be on the same rule");
    }
    counts = std::move(newCounts);
    levels.clear();
    Level& finest = levels[rule.order];
    finest.rule = nodeRule;
    finest.counts = counts;
}

// Moves counts from order M to order M / 2. Even nodes of the fine rule are the coarse nodes, and
// an odd node's count is split between its two neighbours, so the total count and the sum of the
// values are kept up to rounding. In order 4 the node at 0.7071 gives 0.7071 of its count to the
// node at 1 and 0.2929 to the node at 0.
std::vector<double> PenalisedFit::coarsen(const std::vector<double>& fine) {
    const int order = orderOfCounts(fine);
    // The halved order must itself be even to be a valid rule.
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
    const int order =
        halves ? std::min(rule.order, std::max(orderFor(terms), sizeOrder)) : rule.order;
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
    if (static_cast<int>(level.sampleSums.size()) < terms) {
        // sum_i c_i T_a(t_i) for every a at once, as momentsOf() sums them.
        const int N = level.rule->order;
        std::vector<double> sums(level.counts);
        sums[0] *= 2.0;
        sums[index(N)] *= 2.0;
        CosineTransform::shared(N)->apply(sums);
        for (int a = static_cast<int>(level.sampleSums.size()); a < terms; ++a) {
            const int folded = a % (2 * N);
            const int at = folded <= N ? folded : 2 * N - folded;
            level.sampleSums.push_back(0.5 * sums[index(at)]);
        }
    }
    return level;
}

// The returned matrix has the full maxTerms - 1 stride, whatever terms is. Rows beyond the
// requested count may not have been computed yet and then hold zeros.
const std::vector<double>& PenalisedFit::roughnessUpTo(int terms) const {
    ensureRoughness(std::min(terms, maxTerms));
    return roughness;
}

namespace {

// Rows of P for one penalised derivative, shared by every fit in the process:
// an entry depends on its indices alone, so each row is summed once.
struct RoughnessRows {
    std::mutex guard;
    std::deque<std::vector<double>> rows;  // row a: entries b = 0 .. a
};

RoughnessRows& roughnessRows(int derivative) {
    static RoughnessRows second;
    static RoughnessRows third;
    return derivative == 3 ? third : second;
}

// Sums the rows below count that shared (whose lock is held) lacks. Row a
// (of T_(a+1)) lies on the smallest power-of-two rule that integrates its
// products exactly (degree at most 2 (a + 1) - 6), entry b the sum over the
// nodes i in ascending order of w_i T_(a+1)'''(t_i) T_(b+1)'''(t_i) (T''
// for the second derivative). The rows on one rule go together: a few nodes
// at a time get their derivatives, by the differentiated recurrence
//   T_(j+1)   = 2t T_j   - T_(j-1),
//   T_(j+1)'  = 2t T_j'  + 2 T_j   - T_(j-1)',
//   T_(j+1)'' = 2t T_j'' + 4 T_j'  - T_(j-1)'',
//   T_(j+1)'''= 2t T_j'''+ 6 T_j'' - T_(j-1)''',
// (exact polynomial arithmetic, finite at the ends, where the trigonometric
// forms divide by zero), and add their products to every row, so that no
// table of all the nodes' derivatives is kept.
void sumRoughnessRows(RoughnessRows& shared, int derivative, int count) {
    constexpr std::size_t block = 64;  // nodes whose derivatives are held
    std::vector<double> table;
    std::vector<const double*> nodeRows(block);
    std::vector<std::vector<double>> factors(8, std::vector<double>(block));
    double* into[8];
    const double* factorRows[8];
    for (int a = static_cast<int>(shared.rows.size()); a < count;) {
        int order = 8;
        while (order < 2 * (a + 1)) {
            order *= 2;
        }
        // Rows a .. last - 1 lie on this rule; they read T_1 .. T_last.
        const int last = std::min(count, order / 2);
        const std::size_t group = index(last - a);
        const std::size_t width = index(last);
        const auto shared_rule = ClenshawCurtis::shared(order);
        const ClenshawCurtis& rule = *shared_rule;
        const std::size_t nodes = index(order + 1);
        std::vector<std::vector<double>> sums(group, std::vector<double>(width, 0.0));
        table.resize(block * width);
        for (std::size_t first = 0; first < nodes; first += block) {
            const std::size_t size = std::min(block, nodes - first);
            NodeKernel::derivatives(rule.nodes.data() + first, size, derivative, last,
                                    table.data(), width);
            for (std::size_t p = 0; p < size; ++p) {
                nodeRows[p] = table.data() + p * width;
            }
            for (std::size_t g0 = 0; g0 < group; g0 += 8) {
                const std::size_t taken = std::min<std::size_t>(8, group - g0);
                for (std::size_t t = 0; t < taken; ++t) {
                    const std::size_t row = index(a) + g0 + t;
                    for (std::size_t p = 0; p < size; ++p) {
                        factors[t][p] = rule.weights[first + p] * nodeRows[p][row];
                    }
                    into[t] = sums[g0 + t].data();
                    factorRows[t] = factors[t].data();
                }
                // The group's longest row reaches entry a + g0 + taken - 1.
                MatrixKernel::addToRows(into, taken, nodeRows.data(), factorRows, size,
                                        index(a) + g0 + taken);
            }
        }
        for (std::size_t g = 0; g < group; ++g) {
            shared.rows.emplace_back(sums[g].begin(),
                                     sums[g].begin() + static_cast<std::ptrdiff_t>(a + 1) +
                                         static_cast<std::ptrdiff_t>(g));
        }
        a = last;
    }
}

}  // namespace

void PenalisedFit::ensureRoughness(int terms) const {
    if (terms <= roughnessTerms) {
        return;
    }
    const int free = maxTerms - 1;
    RoughnessRows& shared = roughnessRows(penaltyDerivative);
    const std::lock_guard<std::mutex> lock(shared.guard);
    sumRoughnessRows(shared, penaltyDerivative, terms - 1);
    for (int a = roughnessTerms - 1; a < terms - 1; ++a) {
        const std::vector<double>& row = shared.rows[index(a)];
        for (int b = 0; b <= a; ++b) {
            roughness[index(a * free + b)] = row[index(b)];
            roughness[index(b * free + a)] = row[index(b)];
        }
    }
    roughnessTerms = terms;
}

int PenalisedFit::orderFor(int maxTerms) {
    // Eight terms need 128 nodes' worth of order and stay there; nine need 144 and move up to 256.
    int order = 128;
    while (order < 16 * maxTerms) {
        order *= 2;
    }
    return order;
}

int PenalisedFit::orderForSize(double sampleSize) {
    // (N / 16)^4 is exact in doubles for every power of two here.
    int order = 128;
    while (order < (1 << 20)) {
        const double sixteenths = static_cast<double>(order / 16);
        if (sixteenths * sixteenths * sixteenths * sixteenths >= sampleSize) {
            break;
        }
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
        // Written as a negated range test so that NaN is rejected too.
        if (!(t >= -1.0 && t <= 1.0)) {
            throw std::invalid_argument("values to bin must lie in [-1, 1]");
        }
        const int i = r.interval(t);
        const double upper = r.nodes[index(i)];
        const double lower = r.nodes[index(i + 1)];
        // The closer node gets the larger share, so the pair's weighted mean is t itself. In order
        // 2, t = 0.25 lies between the nodes 1 and 0 and gives them 0.25 and 0.75.
        const double share = (t - lower) / (upper - lower);
        binned[index(i)] += share;
        binned[index(i + 1)] += 1.0 - share;
    }
    return binned;
}

void PenalisedFit::seriesAtNodes(const ClenshawCurtis& r, const std::vector<double>& lambda,
                                 int terms, std::vector<double>& eta) {
    // Clenshaw's recurrence b_k = lambda_k + 2t b_(k+1) - b_(k+2), each
    // node's b_1, b_2 in registers through every term; the sum from k = 1 is
    // t b_1 - b_2. At the vector units' width it beats the cosine transform
    // for every term count a rule of 16 nodes per term takes (about 0.14 us
    // per term on 4,097 nodes against 40 us for the transform).
    const std::size_t count = index(r.order + 1);
    const double* t = r.nodes.data();
    if (terms < 2) {
        eta.assign(count, 0.0);
        return;
    }
    eta.resize(count);
    NodeKernel::clenshaw(t, count, lambda.data(), terms, eta.data());
}

double PenalisedFit::logNormaliser(const ClenshawCurtis& r, const std::vector<double>& eta) {
    const std::size_t nodes = index(r.order + 1);
    const double largest = NodeKernel::largest(eta.data(), nodes);
    double mass = 0.0;
    for (std::size_t i = 0; i < nodes; ++i) {
        mass += r.weights[i] * std::exp(eta[i] - largest);
    }
    return largest + std::log(mass);
}

// sum_i c_i eta_i is summed in the pass of the exponentials, where its chain
// of additions waits on nothing; each sum still takes its terms in ascending
// order.
double PenalisedFit::logLikelihoodOf(const Level& level, const std::vector<double>& eta) const {
    const ClenshawCurtis& r = *level.rule;
    const std::size_t nodes = index(r.order + 1);
    const double largest = NodeKernel::largest(eta.data(), nodes);
    double fit = 0.0;
    double mass = 0.0;
    for (std::size_t i = 0; i < nodes; ++i) {
        mass += r.weights[i] * std::exp(eta[i] - largest);
        fit += level.counts[i] * eta[i];
    }
    return fit - sampleSize * (largest + std::log(mass));
}

double PenalisedFit::logLikelihoodOf(const Level& level, const std::vector<double>& eta,
                                     NodeMass& into) const {
    const ClenshawCurtis& r = *level.rule;
    const std::size_t nodes = index(r.order + 1);
    const double largest = NodeKernel::largest(eta.data(), nodes);
    into.p.resize(nodes);
    double fit = 0.0;
    double mass = 0.0;
    for (std::size_t i = 0; i < nodes; ++i) {
        into.p[i] = r.weights[i] * std::exp(eta[i] - largest);
        mass += into.p[i];
        fit += level.counts[i] * eta[i];
    }
    into.largest = largest;
    into.mass = mass;
    return fit - sampleSize * (largest + std::log(mass));
}

// The quadratic form lambda' P lambda, without alpha or the factor one half; callers apply both.
// One term gives 0.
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
    // Entry a sums P_ab lambda_b from 0 in ascending b. P is symmetric to the
    // bit, so row b of P holds P_ab for every a, and adding lambda_b times
    // row b into all the entries at once, b ascending, does each entry's
    // additions in its own order.
    std::vector<double> product(index(terms - 1), 0.0);
    std::vector<const double*> rows(index(terms - 1));
    for (int b = 1; b < terms; ++b) {
        rows[index(b - 1)] = roughness.data() + index((b - 1) * stride);
    }
    MatrixKernel::accumulateRows(product.data(), product.size(), rows.data(), lambda.data() + 1,
                                 rows.size(), false);
    return product;
}

double PenalisedFit::effectiveParameters(const std::vector<double>& information, int terms,
                                         double alpha) const {
    const int free = terms - 1;
    if (free <= 0) {
        return 0.0;
    }
    ensureRoughness(terms);
    const int stride = maxTerms - 1;
    std::vector<double> penalised(information);
    for (int a = 0; a < free; ++a) {
        for (int b = 0; b < free; ++b) {
            penalised[index(a * free + b)] += alpha * roughness[index(a * stride + b)];
        }
    }
    std::vector<double> factor;
    if (!cholesky(penalised, factor, free)) {
        return static_cast<double>(free);
    }
    return traceOfSolve(factor, information, free);
}

std::vector<double> PenalisedFit::modelMoments(const std::vector<double>& lambda,
                                               int count) const {
    // Multipliers beyond maxTerms are ignored. The level is chosen by the vector's length, so a
    // result of solve() is evaluated on the rule it was fitted on.
    const int terms = std::min(static_cast<int>(lambda.size()), maxTerms);
    const ClenshawCurtis& r = *levelFor(terms).rule;
    std::vector<double> eta;
    seriesAtNodes(r, lambda, terms, eta);
    return momentsOf(r, eta, count);
}

void PenalisedFit::massOf(const ClenshawCurtis& r, const std::vector<double>& eta,
                          NodeMass& into) {
    const std::size_t nodes = index(r.order + 1);
    const double largest = NodeKernel::largest(eta.data(), nodes);
    into.p.resize(nodes);
    double mass = 0.0;
    for (std::size_t i = 0; i < nodes; ++i) {
        into.p[i] = r.weights[i] * std::exp(eta[i] - largest);
        mass += into.p[i];
    }
    into.largest = largest;
    into.mass = mass;
}

std::vector<double> PenalisedFit::momentsOf(const ClenshawCurtis& r, const std::vector<double>& eta,
                                            int count) {
    NodeMass mass;
    massOf(r, eta, mass);
    return momentsOf(r, mass, count);
}

std::vector<double> PenalisedFit::momentsByRecurrence(const ClenshawCurtis& r,
                                                      const NodeMass& weighed, int count) {
    const std::size_t nodes = index(r.order + 1);
    const std::vector<double>& p = weighed.p;
    const double mass = weighed.mass;
    // sum_i p_i T_m(t_i) as dot() sums it: eight partial sums over the nodes
    // up to a multiple of eight, in ascending order, then the rest. T_m comes
    // from the three-term recurrence; the nodes go a block at a time through
    // every m, each partial sum still taking its terms in ascending order, so
    // that the block's recurrence stays in the nearest cache.
    const std::size_t moments_ = index(count);
    const std::size_t blocked = nodes - nodes % 8;
    const double* t = r.nodes.data();
    std::vector<double> partial(8 * moments_, 0.0);
    constexpr std::size_t width = 512;
    double before[width], now[width], twice[width];
    // T_m over nodes [start, start + size), size a multiple of 8, each
    // weighed against p into the partial sums of m.
    const auto walk = [&](std::size_t start, std::size_t size) {
        const double* weight = p.data() + start;
        double* sums = partial.data();
        for (std::size_t q = 0; q < size; q += 8) {
            for (std::size_t j = 0; j < 8; ++j) {
                sums[j] += weight[q + j] * 1.0;
            }
        }
        if (moments_ < 2) {
            return;
        }
        for (std::size_t i = 0; i < size; ++i) {
            before[i] = 1.0;
            now[i] = t[start + i];
            twice[i] = 2.0 * t[start + i];
        }
        sums = partial.data() + 8;
        for (std::size_t q = 0; q < size; q += 8) {
            for (std::size_t j = 0; j < 8; ++j) {
                sums[j] += weight[q + j] * now[q + j];
            }
        }
        // Every further moment from the recurrence, several steps per visit
        // of a node.
        NodeKernel::momentSteps(before, now, twice, weight, size, partial.data() + 16,
                                moments_ - 2);
    };
    for (std::size_t start = 0; start < blocked; start += width) {
        walk(start, std::min(width, blocked - start));
    }
    std::vector<double> moments(moments_, 0.0);
    for (std::size_t m = 0; m < moments_; ++m) {
        const double* q = partial.data() + 8 * m;
        moments[m] = ((q[0] + q[1]) + (q[2] + q[3])) + ((q[4] + q[5]) + (q[6] + q[7]));
    }
    // The last few nodes, added one by one after the partial sums.
    for (std::size_t i = blocked; i < nodes; ++i) {
        double previous = 1.0;
        double current = t[i];
        moments[0] += p[i] * previous;
        for (std::size_t m = 1; m < moments_; ++m) {
            if (m > 1) {
                const double next = 2.0 * t[i] * current - previous;
                previous = current;
                current = next;
            }
            moments[m] += p[i] * current;
        }
    }
    for (double& moment : moments) {
        moment /= mass;
    }
    return moments;
}

bool PenalisedFit::momentsByTransform(int order, int count) {
    // The transform's cost grows as N log N, the recurrence's as N count:
    // measured on 129 to 4,097 nodes, the transform is the cheaper from
    // about 6 log2(N) moments on (12 log2(N) on 4,097 nodes, whose transform
    // no longer fits the nearest cache).
    int log2 = 0;
    while ((1 << (log2 + 1)) <= order) {
        ++log2;
    }
    return count > 8 * log2;
}

std::vector<double> PenalisedFit::momentsOf(const ClenshawCurtis& r, const NodeMass& weighed,
                                            int count) {
    if (!momentsByTransform(r.order, count)) {
        return momentsByRecurrence(r, weighed, count);
    }
    const int N = r.order;
    const std::size_t nodes = index(N + 1);
    // sum_i p_i T_m(t_i) = sum_i p_i cos(pi i m / N) for every m at once:
    // the cosine transform of p with its end values doubled, halved.
    std::vector<double> sums(weighed.p.begin(),
                             weighed.p.begin() + static_cast<std::ptrdiff_t>(nodes));
    sums[0] *= 2.0;
    sums[nodes - 1] *= 2.0;
    CosineTransform::shared(N)->apply(sums);
    std::vector<double> moments(index(count));
    for (int m = 0; m < count; ++m) {
        // Beyond m = N the nodes see T_m as T_(2N - m) (period 2N in m).
        const int folded = m % (2 * N);
        const int at = folded <= N ? folded : 2 * N - folded;
        moments[index(m)] = 0.5 * sums[index(at)] / weighed.mass;
    }
    return moments;
}

PenalisedFit::TermFit PenalisedFit::solve(int terms, const std::vector<double>& start,
                                          double tolerance, int maxSteps, double alpha) const {
    return solveCarried(terms, start, tolerance, maxSteps, alpha, nullptr);
}

PenalisedFit::TermFit PenalisedFit::solveCarried(int terms, const std::vector<double>& start,
                                                 double tolerance, int maxSteps, double alpha,
                                                 EndState* carried) const {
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
        // Row by row, the lower triangle and the diagonal only: the
        // Cholesky factor and the trace read nothing else.
        covariance.resize(index(free * free));
        penalised.resize(index(free * free));
        for (int a = 1; a < terms; ++a) {
            double* covarianceRow = covariance.data() + index((a - 1) * free);
            double* penalisedRow = penalised.data() + index((a - 1) * free);
            const double* roughnessRow = roughness.data() + index((a - 1) * stride);
            const double muA = mu[index(a)];
            for (int b = 1; b <= a; ++b) {
                const double c =
                    n * (0.5 * (mu[index(a + b)] + mu[index(a - b)]) - muA * mu[index(b)]);
                covarianceRow[b - 1] = c;
                penalisedRow[b - 1] = c + alpha * roughnessRow[b - 1];
            }
        }
    };

    // The objective in its two parts, each as the objective sums it.
    double levelFit = 0.0;
    double rough = 0.0;
    std::vector<double> eta;
    // mu holds the moments of eta while haveMoments; the Hessian, its factor
    // and factored (whether the factor exists) hold for them while haveFactor.
    std::vector<double> mu;
    bool haveMoments = false;
    // mass holds the weighed exp(eta) while haveMass (summed by the
    // objective), so the moments need not take the exponentials again.
    NodeMass mass, trialMass;
    bool haveMass = false;
    bool haveFactor = false;
    bool factored = false;
    // The carried state holds for this start on this level when the start
    // is the carried multipliers followed by zeros: Clenshaw's b_k stay +0
    // through zero coefficients, and every sum over the extra terms adds
    // zeros, which leave a sum started from +0 as it was; so eta, its mass,
    // the log-likelihood and the roughness are the carried ones to the bit.
    const auto carriedHolds = [&] {
        // A carried eta of no free term was not summed by Clenshaw's loop.
        if (carried == nullptr || carried->terms < 2 || carried->terms > terms ||
            carried->order != r.order) {
            return false;
        }
        const auto held = lambda.begin() + carried->terms;
        return std::equal(lambda.begin() + 1, held, carried->lambda.begin() + 1) &&
               std::all_of(held, lambda.end(),
                           [](double x) { return x == 0.0 && !std::signbit(x); });
    };
    if (carriedHolds()) {
        eta.swap(carried->eta);
        if (carried->terms == terms && carried->hasMoments) {
            mu.swap(carried->moments);
            haveMoments = free > 0;
        }
        if (carried->hasMass) {
            std::swap(mass, carried->mass);
            haveMass = true;
        }
        levelFit = carried->levelLogLikelihood;
        rough = carried->roughness;
    } else {
        seriesAtNodes(r, lambda, terms, eta);
        levelFit = logLikelihoodOf(level, eta, mass);
        haveMass = true;
        rough = roughnessOf(lambda, terms);
    }
    double current = levelFit - 0.5 * alpha * rough;
    std::vector<double> covariance, penalised, factor, gradient(index(free)),
        direction(index(free)), trial(lambda), trialEta;
    double trialFit = 0.0;
    double trialRough = 0.0;
    const auto objective = [&](const std::vector<double>& x, std::vector<double>& e) {
        seriesAtNodes(r, x, terms, e);
        trialFit = logLikelihoodOf(level, e, trialMass);
        trialRough = roughnessOf(x, terms);
        return trialFit - 0.5 * alpha * trialRough;
    };
    // lambda and eta move on to the trial point.
    const auto accept = [&](double next) {
        lambda.swap(trial);
        eta.swap(trialEta);
        current = next;
        levelFit = trialFit;
        rough = trialRough;
        std::swap(mass, trialMass);
        haveMass = true;
        haveMoments = false;
        haveFactor = false;
    };

    if (free == 0) {
        result.converged = true;
    }
    while (free > 0 && result.newtonSteps < maxSteps) {
        Interruption::poll();
        if (!haveMoments) {
            mu = haveMass ? momentsOf(r, mass, momentCount) : momentsOf(r, eta, momentCount);
            haveMoments = true;
        }
        const std::vector<double> pull = penaltyGradient(lambda, terms);
        for (int a = 1; a < terms; ++a) {
            gradient[index(a - 1)] =
                sampleSums[index(a)] - n * mu[index(a)] - alpha * pull[index(a - 1)];
        }
        hessian(mu, covariance, penalised);
        factored = cholesky(penalised, factor, free);
        haveFactor = true;
        if (!factored) {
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
                accept(next);
                ++result.newtonSteps;
                // The scores below take the Hessian and its factor from
                // before this step: it promised less than the tolerance, so
                // they are those of the maximum but for a change far below
                // what the criterion tells apart, and the maximum's own would
                // cost another pass over the nodes and another factor.
                haveFactor = true;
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
        accept(next);
        trial = lambda;
        ++result.newtonSteps;
    }

    // The maximum's scores: the unpenalised log-likelihood and the effective
    // number of parameters, tr[(H + alpha P)^-1 H] column by column.
    // The log-likelihood on the finest counts, so that every term count is
    // judged on the same binning; lambda_0 from the level's own rule.
    const double logZ = haveMass ? mass.largest + std::log(mass.mass) : logNormaliser(r, eta);
    if (&r == &rule) {
        result.logLikelihood = levelFit;
    } else {
        std::vector<double> fineEta;
        seriesAtNodes(rule, lambda, terms, fineEta);
        result.logLikelihood = logLikelihoodOf(levels.at(rule.order), fineEta);
    }
    if (free > 0) {
        // Where the last step was not taken, the loop's moments and factor
        // are those of this maximum already; after a last step within the
        // tolerance, the factor is that of the point before it.
        if (!haveFactor) {
            if (!haveMoments) {
                mu = haveMass ? momentsOf(r, mass, momentCount) : momentsOf(r, eta, momentCount);
                haveMoments = true;
            }
            hessian(mu, covariance, penalised);
            factored = cholesky(penalised, factor, free);
        }
        if (factored) {
            double logDet = 0.0;
            for (int a = 0; a < free; ++a) {
                logDet += std::log(factor[index(a * free + a)]);
            }
            result.logDetPenalised = 2.0 * logDet;
            result.effectiveParameters = traceOfSolve(factor, covariance, free);
        } else {
            result.effectiveParameters = static_cast<double>(free);
        }
    }
    result.criterion = result.logLikelihood - criterionWeight * result.effectiveParameters;
    result.roughness = rough;
    if (carried != nullptr) {
        carried->terms = terms;
        carried->order = r.order;
        carried->lambda = lambda;
        carried->eta.swap(eta);
        carried->moments.swap(mu);
        carried->hasMoments = haveMoments;
        carried->hasMass = haveMass;
        std::swap(carried->mass, mass);
        carried->levelLogLikelihood = levelFit;
        carried->roughness = rough;
    }
    lambda[0] = -logZ;
    result.multipliers = std::move(lambda);
    return result;
}

void PenalisedFit::fit() {
    walk.clear();
    std::vector<double> start(1, 0.0);
    std::size_t bestAt = 0;
    // The last count whose score rose more than flatGain above that of the
    // count marked before it.
    std::size_t raisedAt = 0;
    // Each count starts from the one before, on the same level while the
    // rule is the same.
    EndState carried;
    for (int k = 1; k <= maxTerms; k += TermSchedule::increment(k)) {
        if (!walk.empty()) {
            const double bestTerms = walk[bestAt].terms;
            if (k > lookAheadFactor * bestTerms + lookAheadTerms) {
                break;
            }
            const bool flat = walk.size() - 1 - raisedAt >= static_cast<std::size_t>(flatCounts);
            if (k >= flatTerms && flat && k > bestTerms + lookAheadTerms) {
                break;
            }
        }
        walk.push_back(solveCarried(k, start, gainTolerance, maxNewtonSteps, penaltyWeight,
                                    &carried));
        start = walk.back().multipliers;
        if (walk.back().criterion > walk[raisedAt].criterion + flatGain) {
            raisedAt = walk.size() - 1;
        }
        // Scores within a solve's tolerance of each other are not told
        // apart: the fewer terms stay the best.
        if (walk.back().criterion > walk[bestAt].criterion + gainTolerance) {
            bestAt = walk.size() - 1;
        }
    }
    best = walk[bestAt];
    ladder.clear();
    const int wide = std::min(maxTerms, ladderTermFactor * best.terms);
    climbFromWeakest(wide, carried);
    // The look further ahead goes on from the same carried state.
    const Rung rung = [this, &carried](int terms, const std::vector<double>& from,
                                       double alpha) {
        return solveCarried(terms, from, gainTolerance, maxNewtonSteps, alpha, &carried);
    };
    lookWide(maxTerms, wide, rung, best, ladder);
}

void PenalisedFit::climbFromWeakest(int wide, EndState& carried) {
    if (wide < 4) {
        return;  // no term that the penalty bends
    }
    // From the weakest penalty up, the first rung started from the walk's
    // largest count that fits in, each further one from the rung before,
    // going on from the carried state. A penalised maximum's log-likelihood
    // can only fall as the penalty grows, and C(k) is never above it: once
    // a rung's l lies below the best score by more than a solve's
    // tolerance, no stronger penalty can win, and the ladder stops there.
    std::size_t from = 0;
    for (std::size_t i = 0; i < walk.size(); ++i) {
        if (walk[i].terms <= wide) {
            from = i;
        }
    }
    std::vector<double> start = walk[from].multipliers;
    for (int j = ladderSteps - 1; j >= 0; --j) {
        const double alpha =
            j == ladderSteps - 1 ? penaltyWeight : std::pow(10.0, 2.0 - 0.5 * j);
        // The walk's last count already is the weakest rung where it has
        // the ladder's terms under the same penalty: the carried state is
        // its own.
        if (ladder.empty() && from + 1 == walk.size() && walk[from].terms == wide &&
            alpha == penaltyWeight) {
            ladder.push_back(walk[from]);
        } else {
            ladder.push_back(
                solveCarried(wide, start, gainTolerance, maxNewtonSteps, alpha, &carried));
        }
        const TermFit& rung = ladder.back();
        start = rung.multipliers;
        if (rung.criterion > best.criterion) {
            best = rung;
        }
        if (rung.logLikelihood + gainTolerance < best.criterion) {
            break;
        }
    }
}

void PenalisedFit::climbLadder(int maxTerms, const Rung& rung, TermFit& best,
                               std::vector<TermFit>& ladder) {
    const int wide = std::min(maxTerms, ladderTermFactor * best.terms);
    if (wide < 4) {
        return;  // no term that the penalty bends
    }
    // From the strongest penalty down, each started from the one before.
    std::vector<double> start = best.multipliers;
    for (int j = 0; j < ladderSteps; ++j) {
        ladder.push_back(rung(wide, start, std::pow(10.0, 2.0 - 0.5 * j)));
        start = ladder.back().multipliers;
        if (ladder.back().criterion > best.criterion) {
            best = ladder.back();
        }
    }
}

void PenalisedFit::lookWide(int maxTerms, int ladderTerms, const Rung& rung, TermFit& best,
                            std::vector<TermFit>& ladder) {
    const int wide = std::min(maxTerms, wideTerms);
    if (wide < 4 || wide <= ladderTerms) {
        return;  // the ladder has looked as far
    }
    // From the strongest penalty down, each started from the one before.
    std::vector<double> start = best.multipliers;
    std::size_t highest = ladder.size();
    for (int j = 0; j < wideSteps; ++j) {
        ladder.push_back(rung(wide, start, std::pow(10.0, wideStrongest - j)));
        start = ladder.back().multipliers;
        if (ladder.back().criterion > ladder[highest].criterion) {
            highest = ladder.size() - 1;
        }
    }
    if (ladder[highest].criterion > best.criterion + wideMargin) {
        best = ladder[highest];
    }
}

}  // namespace ostrel
