// Builds the Clenshaw-Curtis nodes, weights and cosines, once per order for the
// whole process.
#include "engine/likelihood/ClenshawCurtis.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <mutex>
#include <stdexcept>

#include <immintrin.h>

#include "engine/kernels/VectorUnits.hpp"
#include "engine/kernels/WeightKernel.hpp"
#include "parallel/WorkerPool.hpp"

namespace ostrel {

namespace {

const double pi = std::acos(-1.0);

// From this order on, the weights are summed on every core.
constexpr int parallelFrom = 2048;

// GCC 12 takes the deliberately undefined source vectors inside its own
// intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The first step of interval() for eight values at a time: the cell's start
// i, then i or i + 1 as t lies below the node after it; a lane where t lies
// above node i, or below the node after the one chosen, is left to the
// caller (its bit in the returned mask is clear). The same comparisons as the
// scalar step, so the same interval where both decide.
__attribute__((target("avx512f"))) unsigned firstStepAvx512(const double* t,
                                                           const int* cellStart, int cells,
                                                           const double* nodes, int order,
                                                           std::size_t* out) {
    const __m512d x = _mm512_loadu_pd(t);
    const __m512d scaled =
        _mm512_mul_pd(_mm512_sub_pd(_mm512_set1_pd(1.0), x), _mm512_set1_pd(0.5 * cells));
    __m512i c = _mm512_cvtepi32_epi64(_mm512_cvttpd_epi32(scaled));
    c = _mm512_min_epi64(_mm512_max_epi64(c, _mm512_setzero_si512()),
                         _mm512_set1_epi64(cells - 1));
    const __m512i i = _mm512_cvtepi32_epi64(_mm512_i64gather_epi32(c, cellStart, 4));
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i following = _mm512_add_epi64(i, one);
    const __m512i afterNext =
        _mm512_min_epi64(_mm512_add_epi64(following, one), _mm512_set1_epi64(order));
    const __m512d at = _mm512_i64gather_pd(i, nodes, 8);
    const __m512d second = _mm512_i64gather_pd(following, nodes, 8);
    const __m512d third = _mm512_i64gather_pd(afterNext, nodes, 8);
    const __m512i lastStart = _mm512_set1_epi64(order - 1);
    const __mmask8 step = _mm512_cmplt_epi64_mask(i, lastStart) &
                          _mm512_cmp_pd_mask(x, second, _CMP_LT_OQ);
    const __m512i next = _mm512_mask_add_epi64(i, step, i, one);
    const __m512d below = _mm512_mask_blend_pd(step, second, third);
    const __mmask8 above = _mm512_cmp_pd_mask(x, at, _CMP_GT_OQ);
    const __mmask8 further = _mm512_cmplt_epi64_mask(next, lastStart) &
                             _mm512_cmp_pd_mask(x, below, _CMP_LT_OQ);
    _mm512_storeu_si512(out, next);
    return static_cast<unsigned>(static_cast<__mmask8>(~(above | further)));
}

#pragma GCC diagnostic pop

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

void ClenshawCurtis::intervals(const double* t, std::size_t count,
                               std::size_t* intervals) const {
    std::size_t k = 0;
    if (VectorUnits::supported(VectorUnits::Width::avx512)) {
        const int cells = static_cast<int>(cellStart.size());
        for (; k + 8 <= count; k += 8) {
            const unsigned placed = firstStepAvx512(t + k, cellStart.data(), cells,
                                                    nodes.data(), order, intervals + k);
            if (placed != 0xffU) {
                for (std::size_t lane = 0; lane < 8; ++lane) {
                    if ((placed & (1U << lane)) == 0) {
                        intervals[k + lane] = static_cast<std::size_t>(interval(t[k + lane]));
                    }
                }
            }
        }
        VectorUnits::releaseWideRegisters();
    }
    for (; k < count; ++k) {
        intervals[k] = static_cast<std::size_t>(interval(t[k]));
    }
}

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
