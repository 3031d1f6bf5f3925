// The WeightKernel loop for each vector width, each doing the scalar loop's
// operations in the scalar loop's order.
#include "engine/kernels/WeightKernel.hpp"

#include <cstddef>
#include <vector>
#include <immintrin.h>

namespace ostrel {

namespace {

// cos(2 j theta_i) is entry 2 i j mod 2N of the table: stepped, not
// multiplied. The reference every vector path reproduces.
void scalarSums(const double* cosines, int N, int from, int to, double* out) {
    for (int i = from; i < to; ++i) {
        double sum = 1.0;
        const int step = static_cast<int>((2LL * i) % (2LL * N));
        int m = 0;
        for (int j = 1; j <= N / 2; ++j) {
            m += step;
            if (m >= 2 * N) {
                m -= 2 * N;
            }
            const double b = j == N / 2 ? 1.0 : 2.0;
            sum -= b * cosines[m] / (4.0 * j * j - 1.0);
        }
        out[i - from] = sum;
    }
}

// Only the table's even entries 2 k, cos(2 pi k / N), come into the sums
// (entry 2 i j mod 2N is entry 2 (i j mod N)): packed together they take half
// the cache, which the lanes' scattered loads otherwise miss.
std::vector<double> evenEntries(const double* cosines, int N) {
    std::vector<double> evens(static_cast<std::size_t>(N));
    for (int k = 0; k < N; ++k) {
        evens[static_cast<std::size_t>(k)] = cosines[2 * static_cast<std::size_t>(k)];
    }
    return evens;
}

// The eight lanes' cosines by scalar loads into halves and quarters, which
// outruns the gather instruction on processors that split it into scalar loads
// anyway.
__attribute__((target("avx512f"), always_inline)) inline __m512d gather8(const double* table,
                                                                        __m256i at) {
    alignas(32) int m[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(m), at);
    const __m128d p0 = _mm_loadh_pd(_mm_load_sd(table + m[0]), table + m[1]);
    const __m128d p1 = _mm_loadh_pd(_mm_load_sd(table + m[2]), table + m[3]);
    const __m128d p2 = _mm_loadh_pd(_mm_load_sd(table + m[4]), table + m[5]);
    const __m128d p3 = _mm_loadh_pd(_mm_load_sd(table + m[6]), table + m[7]);
    const __m256d low = _mm256_set_m128d(p1, p0);
    const __m256d high = _mm256_set_m128d(p3, p2);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d wide = _mm512_mask_insertf64x4(zero, 0xFF, zero, low, 0);
    return _mm512_mask_insertf64x4(wide, 0xFF, wide, high, 1);
}

// One node a lane, every lane at the same j: the divisor and b are shared,
// the cosines gathered from each lane's own entry. Blocks vectors of nodes go
// through the loop together, their divisions independent. The nodes past the
// last whole group go through the scalar loop.
template <int Blocks>
__attribute__((target("avx512f,no-fma"), always_inline)) inline void avx512Group(
    const double* evens, int N, int first, double* out) {
    const __m256i wrap = _mm256_set1_epi32(N);
    const __m256i last = _mm256_set1_epi32(N - 1);
    __m256i step[Blocks];
    __m256i m[Blocks];
    __m512d sum[Blocks];
    for (int k = 0; k < Blocks; ++k) {
        alignas(32) int steps[8];
        for (int l = 0; l < 8; ++l) {
            steps[l] = static_cast<int>((first + 8 * k + l) % N);
        }
        step[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(steps));
        m[k] = _mm256_setzero_si256();
        sum[k] = _mm512_set1_pd(1.0);
    }
    for (int j = 1; j <= N / 2; ++j) {
        const __m512d b = _mm512_set1_pd(j == N / 2 ? 1.0 : 2.0);
        const __m512d divisor = _mm512_set1_pd(4.0 * j * j - 1.0);
        for (int k = 0; k < Blocks; ++k) {
            m[k] = _mm256_add_epi32(m[k], step[k]);
            m[k] = _mm256_sub_epi32(m[k], _mm256_and_si256(_mm256_cmpgt_epi32(m[k], last), wrap));
            const __m512d c = gather8(evens, m[k]);
            sum[k] = _mm512_sub_pd(sum[k], _mm512_div_pd(_mm512_mul_pd(b, c), divisor));
        }
    }
    for (int k = 0; k < Blocks; ++k) {
        _mm512_storeu_pd(out + 8 * k, sum[k]);
    }
}

template <int Blocks>
__attribute__((target("avx2,no-fma"), always_inline)) inline void avx2Group(
    const double* evens, int N, int first, double* out) {
    const __m128i wrap = _mm_set1_epi32(N);
    const __m128i last = _mm_set1_epi32(N - 1);
    const __m256d every = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    __m128i step[Blocks];
    __m128i m[Blocks];
    __m256d sum[Blocks];
    for (int k = 0; k < Blocks; ++k) {
        alignas(16) int steps[4];
        for (int l = 0; l < 4; ++l) {
            steps[l] = static_cast<int>((first + 4 * k + l) % N);
        }
        step[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(steps));
        m[k] = _mm_setzero_si128();
        sum[k] = _mm256_set1_pd(1.0);
    }
    for (int j = 1; j <= N / 2; ++j) {
        const __m256d b = _mm256_set1_pd(j == N / 2 ? 1.0 : 2.0);
        const __m256d divisor = _mm256_set1_pd(4.0 * j * j - 1.0);
        for (int k = 0; k < Blocks; ++k) {
            m[k] = _mm_add_epi32(m[k], step[k]);
            m[k] = _mm_sub_epi32(m[k], _mm_and_si128(_mm_cmpgt_epi32(m[k], last), wrap));
            const __m256d c = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), evens, m[k], every, 8);
            sum[k] = _mm256_sub_pd(sum[k], _mm256_div_pd(_mm256_mul_pd(b, c), divisor));
        }
    }
    for (int k = 0; k < Blocks; ++k) {
        _mm256_storeu_pd(out + 4 * k, sum[k]);
    }
}

// Two lanes: the two cosines loaded into the low and high halves.
template <int Blocks>
inline void sse2Group(const double* evens, int N, int first, double* out) {
    int step[2 * Blocks];
    int m[2 * Blocks];
    __m128d sum[Blocks];
    for (int l = 0; l < 2 * Blocks; ++l) {
        step[l] = static_cast<int>((first + l) % N);
        m[l] = 0;
    }
    for (int k = 0; k < Blocks; ++k) {
        sum[k] = _mm_set1_pd(1.0);
    }
    for (int j = 1; j <= N / 2; ++j) {
        const __m128d b = _mm_set1_pd(j == N / 2 ? 1.0 : 2.0);
        const __m128d divisor = _mm_set1_pd(4.0 * j * j - 1.0);
        for (int l = 0; l < 2 * Blocks; ++l) {
            m[l] += step[l];
            m[l] = m[l] >= N ? m[l] - N : m[l];
        }
        for (int k = 0; k < Blocks; ++k) {
            const __m128d c =
                _mm_loadh_pd(_mm_load_sd(evens + m[2 * k]), evens + m[2 * k + 1]);
            sum[k] = _mm_sub_pd(sum[k], _mm_div_pd(_mm_mul_pd(b, c), divisor));
        }
    }
    for (int k = 0; k < Blocks; ++k) {
        _mm_storeu_pd(out + 2 * k, sum[k]);
    }
}

void sse2Sums(const double* cosines, int N, int from, int to, double* out) {
    constexpr int group = 2 * 2;
    const std::vector<double> evens = evenEntries(cosines, N);
    int i = from;
    for (; i + group <= to; i += group) {
        sse2Group<2>(evens.data(), N, i, out + (i - from));
    }
    scalarSums(cosines, N, i, to, out + (i - from));
}

__attribute__((target("avx"), always_inline)) inline void cleanUpperHalves() {
    __builtin_ia32_vzeroupper();
}

__attribute__((target("avx2,no-fma"))) void avx2Sums(const double* cosines, int N, int from,
                                                     int to, double* out) {
    constexpr int group = 4 * 2;
    const std::vector<double> evens = evenEntries(cosines, N);
    int i = from;
    for (; i + group <= to; i += group) {
        avx2Group<2>(evens.data(), N, i, out + (i - from));
    }
    cleanUpperHalves();
    scalarSums(cosines, N, i, to, out + (i - from));
}

__attribute__((target("avx512f,no-fma"))) void avx512Sums(const double* cosines, int N,
                                                          int from, int to, double* out) {
    constexpr int group = 8 * 2;
    const std::vector<double> evens = evenEntries(cosines, N);
    int i = from;
    for (; i + group <= to; i += group) {
        avx512Group<2>(evens.data(), N, i, out + (i - from));
    }
    VectorUnits::releaseWideRegisters();
    scalarSums(cosines, N, i, to, out + (i - from));
}

}  // namespace

void WeightKernel::sums(const double* cosines, int order, int from, int to, double* out) {
    sums(VectorUnits::widest(), cosines, order, from, to, out);
}

void WeightKernel::sums(Width width, const double* cosines, int order, int from, int to,
                        double* out) {
    switch (width) {
        case Width::avx512:
            avx512Sums(cosines, order, from, to, out);
            return;
        case Width::avx2:
            avx2Sums(cosines, order, from, to, out);
            return;
        case Width::sse2:
            sse2Sums(cosines, order, from, to, out);
            return;
        case Width::scalar:
            scalarSums(cosines, order, from, to, out);
            return;
    }
}

}  // namespace ostrel
