// The PanelSums loops for each vector width.
#include "engine/kernels/PanelSums.hpp"

#include <cstddef>

#include <immintrin.h>

namespace ostrel {

namespace {

void panelSumsScalar(const double* middle, const double* left, const double* right,
                     const double* values, int G, double* running, int from, double total) {
    for (int i = from; i < G; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        total += (middle[i] * values[2 * k - 1] + left[i] * values[2 * k - 2]) +
                 right[i] * values[2 * k];
        running[i] = total;
    }
}

// GCC 12 takes the deliberately undefined source vectors inside its own
// masked permute intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Eight panels at a time: their values come from four overlapping loads and
// three permutes (even points left and right, odd points in the middle), their
// running sums from a scan across the lanes, and the sum of the blocks before
// is added to all eight at once.
__attribute__((target("avx512f"))) void panelSumsAvx512(const double* middle,
                                                       const double* left,
                                                       const double* right,
                                                       const double* values, int G,
                                                       double* running) {
    running[0] = 0.0;
    const __m512i evens = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odds = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
    // Lane i from lane i - s, zero below s.
    const __m512i byOne = _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 0);
    const __m512i byTwo = _mm512_set_epi64(5, 4, 3, 2, 1, 0, 0, 0);
    const __m512i byFour = _mm512_set_epi64(3, 2, 1, 0, 0, 0, 0, 0);
    const __m512i top = _mm512_set1_epi64(7);
    __m512d carry = _mm512_setzero_pd();
    int i = 1;
    // Panels i .. i + 7 read values 2i - 2 .. 2i + 15, the last of them
    // (unused) no further than 2G - 3.
    for (; i + 8 < G; i += 8) {
        const std::size_t k = static_cast<std::size_t>(i);
        const __m512d a = _mm512_loadu_pd(values + 2 * k - 2);
        const __m512d b = _mm512_loadu_pd(values + 2 * k + 6);
        const __m512d c = _mm512_loadu_pd(values + 2 * k);
        const __m512d d = _mm512_loadu_pd(values + 2 * k + 8);
        const __m512d leftValues = _mm512_permutex2var_pd(a, evens, b);
        const __m512d middleValues = _mm512_permutex2var_pd(a, odds, b);
        const __m512d rightValues = _mm512_permutex2var_pd(c, evens, d);
        __m512d x = _mm512_add_pd(
            _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(middle + i), middleValues),
                          _mm512_mul_pd(_mm512_loadu_pd(left + i), leftValues)),
            _mm512_mul_pd(_mm512_loadu_pd(right + i), rightValues));
        x = _mm512_add_pd(x, _mm512_maskz_permutexvar_pd(0xfe, byOne, x));
        x = _mm512_add_pd(x, _mm512_maskz_permutexvar_pd(0xfc, byTwo, x));
        x = _mm512_add_pd(x, _mm512_maskz_permutexvar_pd(0xf0, byFour, x));
        // The block's own total joins the carry apart from the block, so the
        // chain from block to block is a single addition.
        const __m512d blockTotal = _mm512_permutexvar_pd(top, x);
        _mm512_storeu_pd(running + i, _mm512_add_pd(x, carry));
        carry = _mm512_add_pd(carry, blockTotal);
    }
    double lanes[8];
    _mm512_storeu_pd(lanes, carry);
    const double total = lanes[0];
    _mm256_zeroupper();
    panelSumsScalar(middle, left, right, values, G, running, i, total);
}

#pragma GCC diagnostic pop

}  // namespace

void PanelSums::compute(const double* middle, const double* left, const double* right,
                        const double* values, int G, double* running) {
    compute(VectorUnits::widest(), middle, left, right, values, G, running);
}

void PanelSums::compute(Width width, const double* middle, const double* left,
                        const double* right, const double* values, int G, double* running) {
    if (width == Width::avx512) {
        panelSumsAvx512(middle, left, right, values, G, running);
        return;
    }
    running[0] = 0.0;
    panelSumsScalar(middle, left, right, values, G, running, 1, 0.0);
}

}  // namespace ostrel
