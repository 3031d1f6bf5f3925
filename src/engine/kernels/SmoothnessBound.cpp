// The SmoothnessBound loops for each vector width.
#include "engine/kernels/SmoothnessBound.hpp"

#include <cmath>
#include <limits>

#include <immintrin.h>

namespace ostrel {

namespace {

using Sums = SmoothnessBound::Sums;

// The unit roundoff of a double, 2^-53: half the gap between 1 and the next larger double.
constexpr double u = std::numeric_limits<double>::epsilon() / 2.0;
// 8u is 2^-50, so both factors are exact doubles and add no rounding error of their own.
constexpr double shrink = 1.0 - 8.0 * u;
constexpr double grow = 1.0 + 8.0 * u;

// Adds one segment to both sums. Take a start of 1.0, an end of 1.5, slope 2 and width 0.5: the
// line predicts 2.0, so e is 0.5. With spread 0.1 and perWidth 0.2, apart is 0.2, and, leaving the
// tiny factors aside, least grows by 0.3^2 = 0.09 and most by 0.7^2 = 0.49.
void addSegment(const double* logAt, const std::size_t* at, const double* slopes,
                const double* widths, std::size_t s, double spread, double perWidth,
                Sums& sums) {
    const double w = widths[s];
    const double e = std::fabs(logAt[at[s + 1]] - (slopes[s] * w + logAt[at[s]]));
    const double apart = spread + w * perWidth;
    const double least = e * shrink - apart;
    // When the tolerance exceeds e, the exact deviation may be zero, so the segment must add
    // nothing. Squaring the negative difference would push the lower bound above the true value. A
    // NaN fails the comparison too and adds zero here, but it does reach most.
    sums.least += least > 0.0 ? least * least : 0.0;
    const double most = e * grow + apart;
    sums.most += most * most;
}

// Two segments to a vector; max rather than a branch, since whether a
// segment counts follows no pattern a branch predictor could learn.
struct PairSums {
    __m128d least = _mm_setzero_pd();
    __m128d most = _mm_setzero_pd();
};

// Does the work of addSegment for segments s and s + 1. It reads at[s] to at[s + 2], so s + 2 must
// not exceed the number of segments.
__attribute__((always_inline)) inline void addPair(const double* logAt, const std::size_t* at,
                                                   const double* slopes, const double* widths,
                                                   std::size_t s, __m128d spreads,
                                                   __m128d perWidths, PairSums& sums) {
    // All bits but the sign, so the AND below gives the absolute value.
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const __m128d w = _mm_loadu_pd(widths + s);
    // _mm_set_pd takes the high lane first, so segment s lands in the low lane, matching the loads
    // from widths and slopes. The point at[s + 1] appears in both vectors because one segment ends
    // where the next begins.
    const __m128d start = _mm_set_pd(logAt[at[s + 1]], logAt[at[s]]);
    const __m128d end = _mm_set_pd(logAt[at[s + 2]], logAt[at[s + 1]]);
    const __m128d rise = _mm_mul_pd(_mm_loadu_pd(slopes + s), w);
    const __m128d e = _mm_and_pd(_mm_sub_pd(end, _mm_add_pd(rise, start)), magnitude);
    const __m128d apart = _mm_add_pd(spreads, _mm_mul_pd(w, perWidths));
    // Zero has to stay the second operand: the instruction returns that one when either is NaN,
    // which agrees with the scalar comparison.
    const __m128d least =
        _mm_max_pd(_mm_sub_pd(_mm_mul_pd(e, _mm_set1_pd(shrink)), apart), _mm_setzero_pd());
    const __m128d most = _mm_add_pd(_mm_mul_pd(e, _mm_set1_pd(grow)), apart);
    sums.least = _mm_add_pd(sums.least, _mm_mul_pd(least, least));
    sums.most = _mm_add_pd(sums.most, _mm_mul_pd(most, most));
}

Sums totalOf(const PairSums& pairs) {
    double lanes[4];
    _mm_storeu_pd(lanes, pairs.least);
    _mm_storeu_pd(lanes + 2, pairs.most);
    return Sums{lanes[0] + lanes[1], lanes[2] + lanes[3]};
}

// Five segments run as pairs at 0 and 2, then segment 4 through addSegment. The sums may differ
// from the scalar ones in the last bits, since the lanes are added up separately.
Sums sumSse2(const double* logAt, const std::size_t* at, const double* slopes,
             const double* widths, std::size_t segments, double spread, double perWidth) {
    const __m128d spreads = _mm_set1_pd(spread);
    const __m128d perWidths = _mm_set1_pd(perWidth);
    PairSums pairs;
    std::size_t s = 0;
    for (; s + 2 <= segments; s += 2) {
        addPair(logAt, at, slopes, widths, s, spreads, perWidths, pairs);
    }
    Sums sums = totalOf(pairs);
    for (; s < segments; ++s) {
        addSegment(logAt, at, slopes, widths, s, spread, perWidth, sums);
    }
    return sums;
}

// GCC 12 takes the deliberately undefined source vectors inside its own
// permute, broadcast and reduction intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Eight segments to a vector. Where the data are dense, segments are single
// grid panels, two fine points apart: eight of them then start at the even
// lanes of two consecutive loads, and end one lane further on, so their
// values need no gathering. Other runs of eight go two segments at a time.
__attribute__((target("avx512f"))) Sums sumAvx512(const double* logAt, const std::size_t* at,
                                                 const double* slopes, const double* widths,
                                                 std::size_t segments, double spread,
                                                 double perWidth) {
    const __m512d spreads = _mm512_set1_pd(spread);
    const __m512d perWidths = _mm512_set1_pd(perWidth);
    const __m512d shrinks = _mm512_set1_pd(shrink);
    const __m512d grows = _mm512_set1_pd(grow);
    // Indices 0 to 7 pick from the first load and 8 to 15 from the second, written highest lane
    // first. Index 14 is thus lane 6 of the second load, fine point first + 14.
    const __m512i evens = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    // Moves each start down one lane, since the end of a segment is the start of the next. The top
    // lane has no successor in the vector; its 7 is a filler that is overwritten below.
    const __m512i nextLane = _mm512_set_epi64(7, 7, 6, 5, 4, 3, 2, 1);
    __m512d leastSums = _mm512_setzero_pd();
    __m512d mostSums = _mm512_setzero_pd();
    const __m128d pairSpreads = _mm_set1_pd(spread);
    const __m128d pairPerWidths = _mm_set1_pd(perWidth);
    PairSums pairs;
    std::size_t s = 0;
    for (; s + 8 <= segments; s += 8) {
        const std::size_t first = at[s];
        // Steps are at least 2, so eight of them add up to 16 only if each is exactly 2; a single
        // step of 4 among them already gives 18. One subtraction therefore checks the whole run,
        // but it depends on that minimum: steps of 1 and 3 could also total 16.
        if (at[s + 8] - first != 16) {
            for (std::size_t t = s; t < s + 8; t += 2) {
                addPair(logAt, at, slopes, widths, t, pairSpreads, pairPerWidths, pairs);
            }
            continue;
        }
        // Fine points first .. first + 15 are read; first + 16 = at[s + 8] is
        // the last end.
        const __m512d starts = _mm512_permutex2var_pd(_mm512_loadu_pd(logAt + first), evens,
                                                      _mm512_loadu_pd(logAt + first + 8));
        // Mask 0x80 replaces just the top lane with the last end. It is loaded as a single double
        // so that nothing after first + 16 is read.
        const __m512d ends = _mm512_mask_broadcastsd_pd(
            _mm512_permutexvar_pd(nextLane, starts), 0x80, _mm_load_sd(logAt + first + 16));
        const __m512d w = _mm512_loadu_pd(widths + s);
        const __m512d rise = _mm512_mul_pd(_mm512_loadu_pd(slopes + s), w);
        const __m512d e = _mm512_abs_pd(_mm512_sub_pd(ends, _mm512_add_pd(rise, starts)));
        const __m512d apart = _mm512_add_pd(spreads, _mm512_mul_pd(w, perWidths));
        const __m512d least =
            _mm512_max_pd(_mm512_sub_pd(_mm512_mul_pd(e, shrinks), apart), _mm512_setzero_pd());
        const __m512d most = _mm512_add_pd(_mm512_mul_pd(e, grows), apart);
        leastSums = _mm512_add_pd(leastSums, _mm512_mul_pd(least, least));
        mostSums = _mm512_add_pd(mostSums, _mm512_mul_pd(most, most));
    }
    // Collects what the pairs gathered from the irregular runs, then adds the up to seven segments
    // left after the last run of eight.
    Sums rest = totalOf(pairs);
    for (; s < segments; ++s) {
        addSegment(logAt, at, slopes, widths, s, spread, perWidth, rest);
    }
    // Both wide sums become plain doubles before the upper halves of the registers are cleared.
    const double least = _mm512_reduce_add_pd(leastSums);
    const double most = _mm512_reduce_add_pd(mostSums);
    _mm256_zeroupper();
    return Sums{least + rest.least, most + rest.most};
}

#pragma GCC diagnostic pop

}  // namespace

SmoothnessBound::Sums SmoothnessBound::sum(const double* logAt, const std::size_t* at,
                                           const double* slopes, const double* widths,
                                           std::size_t segments, double spread,
                                           double perWidth) {
    return sum(VectorUnits::widest(), logAt, at, slopes, widths, segments, spread, perWidth);
}

SmoothnessBound::Sums SmoothnessBound::sum(Width width, const double* logAt,
                                           const std::size_t* at, const double* slopes,
                                           const double* widths, std::size_t segments,
                                           double spread, double perWidth) {
    // The width is taken on trust, so a caller naming avx512 must know that the processor runs it.
    if (width == Width::avx512) {
        return sumAvx512(logAt, at, slopes, widths, segments, spread, perWidth);
    }
    if (width == Width::scalar) {
        Sums sums;
        for (std::size_t s = 0; s < segments; ++s) {
            addSegment(logAt, at, slopes, widths, s, spread, perWidth, sums);
        }
        return sums;
    }
    // Reached for sse2 and avx2 alike: there is no separate 256-bit loop, and the pair loop runs
    // on either.
    return sumSse2(logAt, at, slopes, widths, segments, spread, perWidth);
}

}  // namespace ostrel
