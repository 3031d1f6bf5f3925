/*
 * Computes, for each partition point, the term it adds to a lower bound on a trial's score. terms
 * picks a loop by vector width through ofWidth; the vector loops take four or eight points at a
 * time and leave the remainder to the scalar loop, which therefore defines the formula for every
 * width. Each loop interpolates the running sums at the point, scales the result to a CDF value,
 * and squares the scaled squared deviation from mu that is left after the tolerance. The terms go
 * to out, which needs room for count doubles.
 */
#include "engine/PartitionBound.hpp"

#include <cmath>

#include <immintrin.h>

namespace ostrel {

namespace {

// With running sums 2 and 4, fraction 0.5 and scale 0.1 the value is 0.3; against mu 0.2 and
// tolerance 0.02 the gap is 0.08, so inverse 10 gives d = 0.064 and a term of 0.004096.
void boundTermsScalar(const double* running, const int* panel, const double* fraction,
                      const double* mu, const double* inverse, double scale, double tolerance,
                      int count, double* out) {
    for (int p = 0; p < count; ++p) {
        const int j = panel[p];
        const double below = running[j - 1];
        const double value = (below + (running[j] - below) * fraction[p]) * scale;
        // The exact value may lie nearer to mu by up to the tolerance, so only the excess counts;
        // without the subtraction the term could exceed the exact one and would be no lower bound.
        const double gap = std::fabs(value - mu[p]) - tolerance;
        const double deviation = gap > 0.0 ? gap : 0.0;
        const double d = deviation * deviation * inverse[p];
        out[p] = d * d;
    }
}

// GCC 12 takes the deliberately undefined source vectors inside its own
// gather and max intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

__attribute__((target("avx2"))) void boundTermsAvx2(const double* running, const int* panel,
                                                    const double* fraction, const double* mu,
                                                    const double* inverse, double scale,
                                                    double tolerance, int count, double* out) {
    const __m256d scales = _mm256_set1_pd(scale);
    const __m256d tolerances = _mm256_set1_pd(tolerance);
    // AVX2 has no absolute value for doubles, so this mask clears the sign bit instead.
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m128i one = _mm_set1_epi32(1);
    int p = 0;
    for (; p + 4 <= count; p += 4) {
        const __m128i j = _mm_loadu_si128(reinterpret_cast<const __m128i*>(panel + p));
        // The 8 is the byte size of a double, which turns indices into offsets. The second gather
        // reads index j - 1, hence the need for panel entries of at least 1.
        const __m256d above = _mm256_i32gather_pd(running, j, 8);
        const __m256d below = _mm256_i32gather_pd(running, _mm_sub_epi32(j, one), 8);
        const __m256d value = _mm256_mul_pd(
            _mm256_add_pd(below, _mm256_mul_pd(_mm256_sub_pd(above, below),
                                               _mm256_loadu_pd(fraction + p))),
            scales);
        const __m256d gap = _mm256_sub_pd(
            _mm256_and_pd(_mm256_sub_pd(value, _mm256_loadu_pd(mu + p)), magnitude), tolerances);
        // Zero must stay the second operand: the instruction returns that one when gap is NaN,
        // which matches the scalar loop, where a NaN gap fails the comparison and gives 0.
        const __m256d deviation = _mm256_max_pd(gap, _mm256_setzero_pd());
        const __m256d d =
            _mm256_mul_pd(_mm256_mul_pd(deviation, deviation), _mm256_loadu_pd(inverse + p));
        _mm256_storeu_pd(out + p, _mm256_mul_pd(d, d));
    }
    // The per-point arrays advance by p, but running does not, because panel holds indices counted
    // from its start.
    boundTermsScalar(running, panel + p, fraction + p, mu + p, inverse + p, scale, tolerance,
                     count - p, out + p);
    _mm256_zeroupper();
}

// Same steps as the AVX2 loop, eight points at a time. The indices remain 32-bit integers in a
// 256-bit register, which is why avx2 is named as a target too.
__attribute__((target("avx512f,avx2"))) void boundTermsAvx512(
    const double* running, const int* panel, const double* fraction, const double* mu,
    const double* inverse, double scale, double tolerance, int count, double* out) {
    const __m512d scales = _mm512_set1_pd(scale);
    const __m512d tolerances = _mm512_set1_pd(tolerance);
    const __m256i one = _mm256_set1_epi32(1);
    int p = 0;
    for (; p + 8 <= count; p += 8) {
        const __m256i j = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + p));
        // This gather takes the index before the base pointer, the reverse of the AVX2 intrinsic.
        const __m512d above = _mm512_i32gather_pd(j, running, 8);
        const __m512d below = _mm512_i32gather_pd(_mm256_sub_epi32(j, one), running, 8);
        const __m512d value = _mm512_mul_pd(
            _mm512_add_pd(below, _mm512_mul_pd(_mm512_sub_pd(above, below),
                                               _mm512_loadu_pd(fraction + p))),
            scales);
        const __m512d gap = _mm512_sub_pd(
            _mm512_abs_pd(_mm512_sub_pd(value, _mm512_loadu_pd(mu + p))), tolerances);
        const __m512d deviation = _mm512_max_pd(gap, _mm512_setzero_pd());
        const __m512d d =
            _mm512_mul_pd(_mm512_mul_pd(deviation, deviation), _mm512_loadu_pd(inverse + p));
        _mm512_storeu_pd(out + p, _mm512_mul_pd(d, d));
    }
    boundTermsScalar(running, panel + p, fraction + p, mu + p, inverse + p, scale, tolerance,
                     count - p, out + p);
    _mm256_zeroupper();
}

#pragma GCC diagnostic pop

using BoundTerms = void (*)(const double*, const int*, const double*, const double*,
                            const double*, double, double, int, double*);

// sse2 shares the scalar loop, so asking for either width runs the same code.
BoundTerms ofWidth(PartitionBound::Width width) {
    switch (width) {
        case PartitionBound::Width::avx512:
            return boundTermsAvx512;
        case PartitionBound::Width::avx2:
            return boundTermsAvx2;
        case PartitionBound::Width::sse2:
        case PartitionBound::Width::scalar:
            break;
    }
    return boundTermsScalar;
}

}  // namespace

void PartitionBound::terms(const double* running, const int* panel, const double* fraction,
                           const double* mu, const double* inverse, double scale,
                           double tolerance, int count, double* out) {
    terms(VectorUnits::widest(), running, panel, fraction, mu, inverse, scale, tolerance, count,
          out);
}

// Does not check that the processor has the requested width; a caller that names one must know it
// is supported, or the call ends in an illegal instruction.
void PartitionBound::terms(Width width, const double* running, const int* panel,
                           const double* fraction, const double* mu, const double* inverse,
                           double scale, double tolerance, int count, double* out) {
    ofWidth(width)(running, panel, fraction, mu, inverse, scale, tolerance, count, out);
}

}  // namespace ostrel
