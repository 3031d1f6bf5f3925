// The range reduction and polynomial of ApproximateExp, for each vector width.
#include "engine/kernels/ApproximateExp.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

namespace {

typedef double Doubles8 __attribute__((vector_size(64), aligned(8)));
typedef std::int64_t Integers8 __attribute__((vector_size(64), aligned(8)));
typedef double Doubles4 __attribute__((vector_size(32), aligned(8)));
typedef std::int64_t Integers4 __attribute__((vector_size(32), aligned(8)));
typedef double Doubles2 __attribute__((vector_size(16), aligned(8)));
typedef std::int64_t Integers2 __attribute__((vector_size(16), aligned(8)));

// exp(x) = 2^k exp(r), k the integer nearest x / ln 2, r = x - k ln 2 in
// [-0.35, 0.35] from a two-part ln 2 (k ln2High is exact for |k| < 2^11),
// exp(r) from its Taylor series to r^12 (the rest is below 2.5e-16), 2^k
// written into the exponent bits.
template <typename Doubles, typename Integers>
__attribute__((always_inline)) inline void expOf(const double* in, double* out,
                                                 Integers& inRange) {
    Doubles x;
    std::memcpy(&x, in, sizeof(Doubles));
    // All bits set where |x| <= limit; NaN compares false.
    const Doubles magnitude = (Doubles)((Integers)x & 0x7fffffffffffffffLL);
    inRange &= (Integers)(magnitude <= ApproximateExp::limit);
    const double log2e = 1.4426950408889634;
    const double ln2High = 6.93147180369123816490e-01;
    const double ln2Low = 1.90821492927058770002e-10;
    const double shifter = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    const Doubles shifted = x * log2e + shifter;
    const Doubles k = shifted - shifter;
    const Integers ki = (Integers)shifted - (Integers)(Doubles{} + shifter);
    const Doubles r = (x - k * ln2High) - k * ln2Low;
    Doubles p = Doubles{} + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const Integers scaleBits = (ki + 1023) << 52;
    const Doubles result = p * (Doubles)scaleBits;
    std::memcpy(out, &result, sizeof(Doubles));
}

template <typename Doubles, typename Integers>
__attribute__((always_inline)) inline bool expAll(const double* x, std::size_t count,
                                                  double* out) {
    constexpr std::size_t lanes = sizeof(Doubles) / sizeof(double);
    Integers inRange = Integers{} - 1;
    std::size_t j = 0;
    for (; j + lanes <= count; j += lanes) {
        expOf<Doubles, Integers>(x + j, out + j, inRange);
    }
    if (j < count) {
        double padded[lanes] = {};
        std::memcpy(padded, x + j, (count - j) * sizeof(double));
        expOf<Doubles, Integers>(padded, padded, inRange);
        std::memcpy(out + j, padded, (count - j) * sizeof(double));
    }
    std::int64_t lanesInRange[lanes];
    std::memcpy(lanesInRange, &inRange, sizeof(Integers));
    std::int64_t all = -1;
    for (std::size_t l = 0; l < lanes; ++l) {
        all &= lanesInRange[l];
    }
    return all != 0;
}

// GCC 12 takes the deliberately undefined source vectors inside its own
// shift intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// With sixteen table entries held in two registers: exp(x) = 2^(k/16)
// exp(r), k the integer nearest 16 x / ln 2, |r| <= ln 2 / 32, exp(r) from
// its Taylor series to r^6 (the rest is below 5e-16); 2^(k/16) is
// 2^floor(k/16) in the exponent bits times the entry k mod 16.
__attribute__((target("avx512f,fma"), always_inline)) inline void expEight(
    const double* in, double* result, const double* table, __mmask8& inRange) {
    const __m512d shifter = _mm512_set1_pd(6755399441055744.0);
    const __m512d v = _mm512_loadu_pd(in);
    inRange &= _mm512_cmp_pd_mask(_mm512_abs_pd(v), _mm512_set1_pd(ApproximateExp::limit),
                                  _CMP_LE_OQ);
    const __m512d shifted =
        _mm512_add_pd(_mm512_mul_pd(v, _mm512_set1_pd(23.083120654223414)), shifter);
    const __m512d k = _mm512_sub_pd(shifted, shifter);
    const __m512i ki =
        _mm512_sub_epi64(_mm512_castpd_si512(shifted), _mm512_castpd_si512(shifter));
    // Fused: r = v - k ln2 / 16 with one rounding per part, and the
    // polynomial in Horner's form, each step rounded once.
    const __m512d r = _mm512_fnmadd_pd(
        k, _mm512_set1_pd(1.90821492927058770002e-10 / 16.0),
        _mm512_fnmadd_pd(k, _mm512_set1_pd(6.93147180369123816490e-01 / 16.0), v));
    __m512d p = _mm512_set1_pd(1.0 / 720.0);
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 120.0));
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 24.0));
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 6.0));
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(0.5));
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0));
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0));
    const __m512d entry = _mm512_permutex2var_pd(
        _mm512_loadu_pd(table), _mm512_and_si512(ki, _mm512_set1_epi64(15)),
        _mm512_loadu_pd(table + 8));
    const __m512i exponent = _mm512_slli_epi64(
        _mm512_add_epi64(_mm512_srai_epi64(ki, 4), _mm512_set1_epi64(1023)), 52);
    _mm512_storeu_pd(result,
                     _mm512_mul_pd(_mm512_mul_pd(p, entry), _mm512_castsi512_pd(exponent)));
}

// 2^(i/16), i < 16.
struct SixteenthPowers {
    double values[16];
    SixteenthPowers() {
        for (int i = 0; i < 16; ++i) {
            values[i] = std::exp2(i / 16.0);
        }
    }
};

__attribute__((target("avx512f,fma"))) bool expAvx512(const double* x, std::size_t count,
                                                  double* out) {
    static const SixteenthPowers powers;
    __mmask8 inRange = 0xff;
    std::size_t j = 0;
    for (; j + 8 <= count; j += 8) {
        expEight(x + j, out + j, powers.values, inRange);
    }
    if (j < count) {
        double padded[8] = {};
        std::memcpy(padded, x + j, (count - j) * sizeof(double));
        expEight(padded, padded, powers.values, inRange);
        std::memcpy(out + j, padded, (count - j) * sizeof(double));
    }
    _mm256_zeroupper();
    return inRange == 0xff;
}

#pragma GCC diagnostic pop

__attribute__((target("avx2"))) bool expAvx2(const double* x, std::size_t count, double* out) {
    const bool inRange = expAll<Doubles4, Integers4>(x, count, out);
    __builtin_ia32_vzeroupper();
    return inRange;
}

bool expSse2(const double* x, std::size_t count, double* out) {
    return expAll<Doubles2, Integers2>(x, count, out);
}

}  // namespace

bool ApproximateExp::evaluate(const double* x, std::size_t count, double* out) {
    switch (VectorUnits::widest()) {
        case VectorUnits::Width::avx512:
            if (VectorUnits::fusedMultiplyAdd()) {
                return expAvx512(x, count, out);
            }
            return expAvx2(x, count, out);
        case VectorUnits::Width::avx2:
            return expAvx2(x, count, out);
        case VectorUnits::Width::sse2:
        case VectorUnits::Width::scalar:
            break;
    }
    return expSse2(x, count, out);
}

}  // namespace ostrel
