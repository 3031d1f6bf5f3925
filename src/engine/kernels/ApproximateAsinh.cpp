// The logarithm and the bounds of ApproximateAsinh, for each vector width.
#include "engine/kernels/ApproximateAsinh.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include <immintrin.h>

namespace ostrel {

namespace {

// Natural alignment: every load and store goes through memcpy, and the
// sanitiser checks references against the vector type's own alignment.
typedef double Doubles8 __attribute__((vector_size(64)));
typedef std::int64_t Integers8 __attribute__((vector_size(64)));
typedef double Doubles4 __attribute__((vector_size(32)));
typedef std::int64_t Integers4 __attribute__((vector_size(32)));
typedef double Doubles2 __attribute__((vector_size(16)));
typedef std::int64_t Integers2 __attribute__((vector_size(16)));
// Shifts are logical, on unsigned lanes: AVX2 has no arithmetic shift of
// 64-bit lanes.
typedef std::uint64_t Unsigned8 __attribute__((vector_size(64)));
typedef std::uint64_t Unsigned4 __attribute__((vector_size(32)));
typedef std::uint64_t Unsigned2 __attribute__((vector_size(16)));

// log(y) for y >= 1: y = 2^k m with m in [sqrt(1/2), sqrt(2)), log m =
// f - f^2 / 2 + s (f^2 / 2 + R(s^2)), f = m - 1, s = f / (2 + f), R the
// classic minimax polynomial of the odd series of log((1 + s) / (1 - s)),
// k ln 2 in two parts (k ln2High is exact for |k| < 2^11); within one unit in
// the last place.
template <typename Doubles, typename Integers, typename Unsigned>
__attribute__((always_inline)) inline void logOf(const Doubles& y, Doubles& result) {
    const Integers bits = (Integers)y;
    Integers exponent = (Integers)((Unsigned)bits >> 52);
    Doubles m = (Doubles)((bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL);
    const Integers halve = (Integers)(m > 1.4142135623730951);
    m = (Doubles)(((Integers)m & ~halve) | ((Integers)(m * 0.5) & halve));
    exponent -= halve;
    // The exponent as a double: 2^52 + e in the bits, less 2^52 + 1023.
    const Doubles k = (Doubles)(exponent | 0x4330000000000000LL) - 4503599627371519.0;
    const Doubles f = m - 1.0;
    const Doubles s = f / (f + 2.0);
    const Doubles z = s * s;
    const Doubles w = z * z;
    const Doubles even =
        w * (3.999999999940941908e-01 +
             w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
    const Doubles odd =
        z * (6.666666666666735130e-01 +
             w * (2.857142874366239149e-01 +
                  w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
    const Doubles r = odd + even;
    const Doubles halfSquare = 0.5 * f * f;
    result = k * 6.93147180369123816490e-01 -
             ((halfSquare - (s * (halfSquare + r) + k * 1.90821492927058770002e-10)) - f);
}

// |x| where it is at most the limit, 0 elsewhere (where the square could
// overflow); the square root of its square plus 1 is the caller's, in the
// processor's own instruction.
template <typename Doubles, typename Integers>
__attribute__((always_inline)) inline void boundedOf(const Doubles& x, Doubles& bounded) {
    const Doubles a = (Doubles)((Integers)x & 0x7fffffffffffffffLL);
    // All bits set where |x| <= limit; NaN compares false.
    bounded = (Doubles)((Integers)a & (Integers)(a <= ApproximateAsinh::limit));
}

template <typename Doubles, typename Integers, typename Unsigned>
__attribute__((always_inline)) inline void encloseOf(const Doubles& x, const Doubles& bounded,
                                                     const Doubles& root,
                                                     double* lower, double* upper) {
    const Integers bits = (Integers)x;
    const Integers inRange =
        (Integers)((Doubles)(bits & 0x7fffffffffffffffLL) <= ApproximateAsinh::limit);
    const Integers negative = (Integers)(x < 0.0);
    Doubles magnitude;
    logOf<Doubles, Integers, Unsigned>(bounded + root, magnitude);
    const Doubles half =
        ApproximateAsinh::absoluteWidth + ApproximateAsinh::relativeWidth * magnitude;
    const Doubles low = magnitude - half;
    const Doubles high = magnitude + half;
    // asinh is odd: a negative value's interval is the mirror of its magnitude's.
    Doubles below = (Doubles)(((Integers)low & ~negative) | ((Integers)(-high) & negative));
    Doubles above = (Doubles)(((Integers)high & ~negative) | ((Integers)(-low) & negative));
    const double infinity = std::numeric_limits<double>::infinity();
    below = (Doubles)(((Integers)below & inRange) | ((Integers)(Doubles{} - infinity) & ~inRange));
    above = (Doubles)(((Integers)above & inRange) | ((Integers)(Doubles{} + infinity) & ~inRange));
    std::memcpy(lower, &below, sizeof(Doubles));
    std::memcpy(upper, &above, sizeof(Doubles));
}

// The last values, fewer than a vector's lanes, padded with zeros.
template <std::size_t lanes>
struct Tail {
    double x[lanes] = {};
    double lower[lanes] = {};
    double upper[lanes] = {};
};

// GCC 12 takes the deliberately undefined source vectors inside its own
// intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// One loop per width, the square root the width's own instruction; the last
// few values run through the same body from a padded copy.
#define OSTREL_ENCLOSE_LOOP(Doubles, Integers, Unsigned, lanes, root)                      \
    Tail<lanes> tail;                                                                  \
    for (std::size_t j = 0; j < count; j += lanes) {                                   \
        const bool last = j + lanes > count;                                           \
        if (last) {                                                                    \
            std::memcpy(tail.x, x + j, (count - j) * sizeof(double));                  \
        }                                                                              \
        Doubles v;                                                                     \
        std::memcpy(&v, last ? tail.x : x + j, sizeof v);                              \
        Doubles a;                                                                     \
        boundedOf<Doubles, Integers>(v, a);                                            \
        const Doubles square = a * a + 1.0;                                            \
        encloseOf<Doubles, Integers, Unsigned>(v, a, root, last ? tail.lower : lower + j, \
                                               last ? tail.upper : upper + j);         \
        if (last) {                                                                    \
            std::memcpy(lower + j, tail.lower, (count - j) * sizeof(double));          \
            std::memcpy(upper + j, tail.upper, (count - j) * sizeof(double));          \
        }                                                                              \
    }

__attribute__((target("avx512f"))) void encloseAvx512(const double* x, std::size_t count,
                                                      double* lower, double* upper) {
    OSTREL_ENCLOSE_LOOP(Doubles8, Integers8, Unsigned8, 8,
                        (Doubles8)_mm512_sqrt_pd((__m512d)square))
    VectorUnits::releaseWideRegisters();
}

__attribute__((target("avx2"))) void encloseAvx2(const double* x, std::size_t count,
                                                 double* lower, double* upper) {
    OSTREL_ENCLOSE_LOOP(Doubles4, Integers4, Unsigned4, 4,
                        (Doubles4)_mm256_sqrt_pd((__m256d)square))
    __builtin_ia32_vzeroupper();
}

void encloseSse2(const double* x, std::size_t count, double* lower, double* upper) {
    OSTREL_ENCLOSE_LOOP(Doubles2, Integers2, Unsigned2, 2, (Doubles2)_mm_sqrt_pd((__m128d)square))
}

#undef OSTREL_ENCLOSE_LOOP

#pragma GCC diagnostic pop

}  // namespace

void ApproximateAsinh::enclose(const double* x, std::size_t count, double* lower,
                               double* upper) {
    enclose(VectorUnits::widest(), x, count, lower, upper);
}

void ApproximateAsinh::enclose(VectorUnits::Width width, const double* x, std::size_t count,
                               double* lower, double* upper) {
    switch (width) {
        case VectorUnits::Width::avx512:
            encloseAvx512(x, count, lower, upper);
            return;
        case VectorUnits::Width::avx2:
            encloseAvx2(x, count, lower, upper);
            return;
        case VectorUnits::Width::sse2:
        case VectorUnits::Width::scalar:
            break;
    }
    encloseSse2(x, count, lower, upper);
}

}  // namespace ostrel
