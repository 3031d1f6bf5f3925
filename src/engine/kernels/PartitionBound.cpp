// The PartitionBound loops for each vector width.
#include "engine/kernels/PartitionBound.hpp"

#include <cmath>

#include <immintrin.h>

namespace ostrel {

namespace {

using Sums = PartitionBound::Sums;

void addTerms(const double* running, int j, double fraction, double mu, double inverse,
              double scale, double tolerance, Sums& sums) {
    const double below = running[j - 1];
    const double value = (below + (running[j] - below) * fraction) * scale;
    const double distance = std::fabs(value - mu);
    const double gap = distance - tolerance;
    // A value within tolerance of mu may coincide with it, so the lower distance stops at zero;
    // squaring a negative gap would raise the lower bound.
    const double least = gap > 0.0 ? gap : 0.0;
    const double most = distance + tolerance;
    const double d = least * least * inverse;
    const double e = most * most * inverse;
    sums.least += d * d;
    sums.most += e * e;
    sums.leastTerms += d;
}

// Serves both as the whole loop where no vector form is chosen and as the tail of the vector
// loops. It reads just the two entries each point needs, so the length of running plays no part.
Sums sumScalar(const double* running, int /*runningCount*/, const int* panel,
               const double* fraction, const double* mu, const double* inverse, double scale,
               double tolerance, int count) {
    Sums sums;
    for (int p = 0; p < count; ++p) {
        addTerms(running, panel[p], fraction[p], mu[p], inverse[p], scale, tolerance, sums);
    }
    return sums;
}

// Joins the vector part of a sum to its scalar tail, field by field.
Sums operator+(const Sums& a, const Sums& b) {
    return Sums{a.least + b.least, a.most + b.most, a.leastTerms + b.leastTerms};
}

// GCC 12 takes the deliberately undefined source vectors inside its own
// gather and max intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Points sorted by panel usually lie within a few panels of their neighbours:
// the running sums of a vector of them then come from two loads and two
// permutes, which cost far less than gathers (kept for points farther apart).
__attribute__((target("avx2"))) Sums sumAvx2(const double* running, int runningCount,
                                             const int* panel, const double* fraction,
                                             const double* mu, const double* inverse,
                                             double scale, double tolerance, int count) {
    const __m256d scales = _mm256_set1_pd(scale);
    const __m256d tolerances = _mm256_set1_pd(tolerance);
    // All bits but the sign; an AND with it gives the absolute value.
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m128i one = _mm_set1_epi32(1);
    const __m128i three = _mm_set1_epi32(3);
    __m256d least = _mm256_setzero_pd();
    __m256d most = _mm256_setzero_pd();
    __m256d leastTerms = _mm256_setzero_pd();
    int p = 0;
    for (; p + 4 <= count; p += 4) {
        const __m128i j = _mm_loadu_si128(reinterpret_cast<const __m128i*>(panel + p));
        // Entries base .. base + 4 hold every running sum the four need.
        const int base = panel[p] - 1;
        // Distance of each panel from the first of the four, so lane 0 is 0. Panels 7, 7, 8, 10
        // give base 6 and offsets 0, 0, 1, 3.
        const __m128i offset = _mm_sub_epi32(j, _mm_set1_epi32(base + 1));
        __m256d above;
        __m256d below;
        // The two loads reach running[base + 4], which must exist, and each offset must be a lane
        // number from 0 to 3. A panel below the first gives a negative offset and one four or more
        // above it is out of reach; either sends the whole group to the gathers, so unsorted
        // points cost time but not correctness.
        if (base >= 0 && base + 5 <= runningCount &&
            _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi32(offset, _mm_setzero_si128()),
                                           _mm_cmpgt_epi32(offset, three))) == 0) {
            // Lane i takes the 32-bit halves 2 offset and 2 offset + 1.
            const __m256i twice = _mm256_slli_epi64(_mm256_cvtepu32_epi64(offset), 1);
            // AVX2 permutes across the whole register by a variable index in 32-bit units, so each
            // double moves as two halves: offset 3 becomes 6 in the low half of the lane and 7 in
            // the high half.
            const __m256i halves = _mm256_or_si256(
                twice, _mm256_slli_epi64(_mm256_add_epi64(twice, _mm256_set1_epi64x(1)), 32));
            // One index serves both loads because the second starts one entry later: offset 0
            // picks running[panel[p] - 1] here and running[panel[p]] below.
            below = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(
                _mm256_castpd_si256(_mm256_loadu_pd(running + base)), halves));
            above = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(
                _mm256_castpd_si256(_mm256_loadu_pd(running + base + 1)), halves));
        } else {
            // Gathers touch only the entries named, so they also serve groups too near the end of
            // running for full loads.
            above = _mm256_i32gather_pd(running, j, 8);
            below = _mm256_i32gather_pd(running, _mm_sub_epi32(j, one), 8);
        }
        const __m256d value = _mm256_mul_pd(
            _mm256_add_pd(below, _mm256_mul_pd(_mm256_sub_pd(above, below),
                                               _mm256_loadu_pd(fraction + p))),
            scales);
        const __m256d distance =
            _mm256_and_pd(_mm256_sub_pd(value, _mm256_loadu_pd(mu + p)), magnitude);
        // Zero must stay the second operand: the instruction returns that one when the difference
        // is NaN, matching the scalar test, which also yields zero then.
        const __m256d low =
            _mm256_max_pd(_mm256_sub_pd(distance, tolerances), _mm256_setzero_pd());
        const __m256d high = _mm256_add_pd(distance, tolerances);
        const __m256d inverses = _mm256_loadu_pd(inverse + p);
        const __m256d d = _mm256_mul_pd(_mm256_mul_pd(low, low), inverses);
        const __m256d e = _mm256_mul_pd(_mm256_mul_pd(high, high), inverses);
        least = _mm256_add_pd(least, _mm256_mul_pd(d, d));
        most = _mm256_add_pd(most, _mm256_mul_pd(e, e));
        leastTerms = _mm256_add_pd(leastTerms, d);
    }
    double lanes[3][4];
    _mm256_storeu_pd(lanes[0], least);
    _mm256_storeu_pd(lanes[1], most);
    _mm256_storeu_pd(lanes[2], leastTerms);
    // Comes after the stores, since it clears the upper lanes of the accumulators' registers.
    _mm256_zeroupper();
    const auto total = [](const double* l) { return (l[0] + l[1]) + (l[2] + l[3]); };
    // At most three points remain. The per-point arrays advance by p, but running does not,
    // because panel holds indices from its start.
    return Sums{total(lanes[0]), total(lanes[1]), total(lanes[2])} +
           sumScalar(running, runningCount, panel + p, fraction + p, mu + p, inverse + p, scale,
                     tolerance, count - p);
}

// The same steps as the AVX2 loop on eight points, with a table of sixteen entries from two loads
// in place of four, so the fast path accepts panels up to 14 above the first.
__attribute__((target("avx512f,avx2"))) Sums sumAvx512(
    const double* running, int runningCount, const int* panel, const double* fraction,
    const double* mu, const double* inverse, double scale, double tolerance, int count) {
    const __m512d scales = _mm512_set1_pd(scale);
    const __m512d tolerances = _mm512_set1_pd(tolerance);
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i fifteen = _mm512_set1_epi64(15);
    __m512d least = _mm512_setzero_pd();
    __m512d most = _mm512_setzero_pd();
    __m512d leastTerms = _mm512_setzero_pd();
    int p = 0;
    for (; p + 8 <= count; p += 8) {
        const __m512i j = _mm512_cvtepi32_epi64(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + p)));
        // Entries base .. base + 15 hold every running sum the eight need.
        const int base = panel[p] - 1;
        // Counted from base, not from the first panel, so lane 0 is 1 and the entry before each
        // panel is at above - 1.
        const __m512i above = _mm512_sub_epi64(j, _mm512_set1_epi64(base));
        __m512d upper;
        __m512d lower;
        // Both indices must fall in the sixteen loaded entries, so above must run from 1 to 15.
        // The comparisons are unsigned: a panel far below the first wraps to a huge number and
        // fails the upper test. With base 6, panel 21 gives 15 and passes, while 22 gives 16 and
        // takes the gathers.
        if (base >= 0 && base + 16 <= runningCount &&
            _mm512_cmple_epu64_mask(above, fifteen) == 0xff &&
            _mm512_cmpge_epu64_mask(above, one) == 0xff) {
            const __m512d first = _mm512_loadu_pd(running + base);
            const __m512d second = _mm512_loadu_pd(running + base + 8);
            // Bit 3 of an index selects the register and the low three bits the lane: 9 takes lane
            // 1 of second, which is running[base + 9].
            upper = _mm512_permutex2var_pd(first, above, second);
            lower = _mm512_permutex2var_pd(first, _mm512_sub_epi64(above, one), second);
        } else {
            upper = _mm512_i64gather_pd(j, running, 8);
            lower = _mm512_i64gather_pd(_mm512_sub_epi64(j, one), running, 8);
        }
        const __m512d value = _mm512_mul_pd(
            _mm512_add_pd(lower, _mm512_mul_pd(_mm512_sub_pd(upper, lower),
                                               _mm512_loadu_pd(fraction + p))),
            scales);
        const __m512d distance = _mm512_abs_pd(_mm512_sub_pd(value, _mm512_loadu_pd(mu + p)));
        const __m512d low =
            _mm512_max_pd(_mm512_sub_pd(distance, tolerances), _mm512_setzero_pd());
        const __m512d high = _mm512_add_pd(distance, tolerances);
        const __m512d inverses = _mm512_loadu_pd(inverse + p);
        const __m512d d = _mm512_mul_pd(_mm512_mul_pd(low, low), inverses);
        const __m512d e = _mm512_mul_pd(_mm512_mul_pd(high, high), inverses);
        least = _mm512_add_pd(least, _mm512_mul_pd(d, d));
        most = _mm512_add_pd(most, _mm512_mul_pd(e, e));
        leastTerms = _mm512_add_pd(leastTerms, d);
    }
    double lanes[3][8];
    _mm512_storeu_pd(lanes[0], least);
    _mm512_storeu_pd(lanes[1], most);
    _mm512_storeu_pd(lanes[2], leastTerms);
    _mm256_zeroupper();
    const auto total = [](const double* l) {
        return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
    };
    // Up to seven points are left for the scalar loop. Grouping the additions by lane means widths
    // may differ in the last bits of their sums.
    return Sums{total(lanes[0]), total(lanes[1]), total(lanes[2])} +
           sumScalar(running, runningCount, panel + p, fraction + p, mu + p, inverse + p, scale,
                     tolerance, count - p);
}

#pragma GCC diagnostic pop

using BoundSum = Sums (*)(const double*, int, const int*, const double*, const double*,
                            const double*, double, double, int);

// Picks the loop without asking the processor, so a vector width must be one it supports. SSE2 has
// no loop of its own and shares the scalar one.
BoundSum ofWidth(PartitionBound::Width width) {
    switch (width) {
        case PartitionBound::Width::avx512:
            return sumAvx512;
        case PartitionBound::Width::avx2:
            return sumAvx2;
        case PartitionBound::Width::sse2:
        case PartitionBound::Width::scalar:
            break;
    }
    return sumScalar;
}

}  // namespace

PartitionBound::Sums PartitionBound::sum(const double* running, int runningCount, const int* panel,
                           const double* fraction, const double* mu, const double* inverse,
                           double scale, double tolerance, int count) {
    return sum(VectorUnits::widest(), running, runningCount, panel, fraction, mu, inverse, scale,
               tolerance, count);
}

// Each panel[p] must lie from 1 to runningCount - 1, as entries panel[p] - 1 and panel[p] are both
// read; the loops do not check this.
PartitionBound::Sums PartitionBound::sum(Width width, const double* running, int runningCount,
                           const int* panel, const double* fraction, const double* mu,
                           const double* inverse, double scale, double tolerance, int count) {
    return ofWidth(width)(running, runningCount, panel, fraction, mu, inverse, scale, tolerance,
                          count);
}

}  // namespace ostrel
