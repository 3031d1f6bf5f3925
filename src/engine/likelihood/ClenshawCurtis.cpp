// Builds the Clenshaw-Curtis nodes, weights and cosines, once per order for the
// whole process.
#include "engine/likelihood/ClenshawCurtis.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <mutex>
#include <stdexcept>

#include "engine/kernels/WeightKernel.hpp"
#include "parallel/WorkerPool.hpp"

namespace ostrel {

namespace {

const double pi = std::acos(-1.0);

// From this order on, the weights are summed on every core.
constexpr int parallelFrom = 2048;

}  // namespace

ClenshawCurtis::ClenshawCurtis(int order_) : order(order_) {
    if (order < 2 || order % 2 != 0) {
        throw std::invalid_argument("Clenshaw-Curtis order must be even and at least 2");
    }
    const int N = order;
    cosines.resize(static_cast<std::size_t>(2 * N));
    for (int m = 0; m < 2 * N; ++m) {
        cosines[static_cast<std::size_t>(m)] = std::cos(pi * m / N);
    }
    nodes.resize(static_cast<std::size_t>(N + 1));
    for (int i = 0; i <= N; ++i) {
        nodes[static_cast<std::size_t>(i)] = chebyshev(1, i);
    }
    // Exact ends and an exact zero in the middle, whatever cos() gives there.
    nodes.front() = 1.0;
    nodes.back() = -1.0;
    nodes[static_cast<std::size_t>(N / 2)] = 0.0;

    // w_i = c_i / N (1 - sum_{j=1}^{N/2} b_j cos(2 j theta_i) / (4 j^2 - 1)),
    // b_j = 1 for j = N/2 and 2 otherwise, c_i = 1 at both ends and 2 inside.
    weights.resize(static_cast<std::size_t>(N + 1));
    // The O(N^2) sum dominates building a large rule. Each node's sum is its
    // own, so the vector units take several nodes at once and a large rule
    // shares its nodes among the cores.
    const auto weigh = [&](int from, int to) {
        double* into = weights.data() + from;
        WeightKernel::sums(cosines.data(), N, from, to, into);
        for (int i = from; i < to; ++i) {
            const double c = (i == 0 || i == N) ? 1.0 : 2.0;
            weights[static_cast<std::size_t>(i)] = c * weights[static_cast<std::size_t>(i)] / N;
        }
    };
    if (N < parallelFrom) {
        weigh(0, N + 1);
    } else {
        const int pieces = 8;
        const std::int32_t workers =
            WorkerPool::onWorkerThread() ? 1 : std::min(WorkerPool::hardwareWorkers(), pieces);
        WorkerPool(workers).run(pieces, [&](std::int64_t piece) {
            const auto p = static_cast<int>(piece);
            weigh((N + 1) * p / pieces, (N + 1) * (p + 1) / pieces);
        });
    }

    const int cells = 4 * N;
    cellStart.resize(static_cast<std::size_t>(cells));
    int i = 0;
    for (int c = 0; c < cells; ++c) {
        const double top = 1.0 - 2.0 * c / cells;
        while (i < N - 1 && nodes[static_cast<std::size_t>(i + 1)] > top) {
            ++i;
        }
        cellStart[static_cast<std::size_t>(c)] = i;
    }
}

ClenshawCurtis::~ClenshawCurtis() = default;

std::shared_ptr<const ClenshawCurtis> ClenshawCurtis::shared(int order) {
    static std::mutex guard;
    static std::map<int, std::shared_ptr<const ClenshawCurtis>> rules;
    const std::lock_guard<std::mutex> lock(guard);
    auto& rule = rules[order];
    if (!rule) {
        rule = std::make_shared<const ClenshawCurtis>(order);
    }
    return rule;
}

double ClenshawCurtis::chebyshev(int k, int i) const {
    const long long m = (static_cast<long long>(k) * i) % (2LL * order);
    return cosines[static_cast<std::size_t>(m)];
}

}  // namespace ostrel
