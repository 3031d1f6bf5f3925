/*
 * Computes exp over an array several doubles at a time, at the widest vector width the processor
 * reports. evaluate hands the array to the wrapper for that width, which instantiates expAll with
 * matching vector types; expAll walks the array block by block and expOf does the arithmetic. One
 * range mask is carried through the blocks, so a single bool tells the caller whether the output
 * as a whole can be used.
 */
#include "engine/ApproximateExp.hpp"

#include <cstdint>
#include <cstring>

namespace ostrel {

namespace {

// Operators on these types act lane by lane, and a cast between a Doubles type and its Integers
// partner reinterprets the bits instead of converting the values; expOf relies on both.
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
    // For x = 1 the product 1.4427 rounds to k = 1, r is 0.3069, the polynomial gives 1.3591, and
    // doubling that gives 2.7183.
    const Doubles shifted = x * log2e + shifter;
    const Doubles k = shifted - shifter;
    // Near the shifter neighbouring doubles differ by 1, so subtracting the bit patterns yields k
    // as an integer, negative k included.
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
    // 1023 is the exponent bias: k = 1 gives 1024 << 52, the bits of 2.0. The bits stand for 2^k
    // only while k lies in -1022..1023.
    const Integers scaleBits = (ki + 1023) << 52;
    const Doubles result = p * (Doubles)scaleBits;
    std::memcpy(out, &result, sizeof(Doubles));
}

// Has no target attribute of its own: forced inlining gives it the instruction set of its caller.
// False means some |x| was above the limit or NaN; out is filled even then.
template <typename Doubles, typename Integers>
__attribute__((always_inline)) inline bool expAll(const double* x, std::size_t count,
                                                  double* out) {
    constexpr std::size_t lanes = sizeof(Doubles) / sizeof(double);
    Integers inRange = Integers{} - 1;
    std::size_t j = 0;
    for (; j + lanes <= count; j += lanes) {
        expOf<Doubles, Integers>(x + j, out + j, inRange);
    }
    // The last few values go through a zero-padded copy, so nothing past count is read or written.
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

__attribute__((target("avx512f"))) bool expAvx512(const double* x, std::size_t count,
                                                  double* out) {
    const bool inRange = expAll<Doubles8, Integers8>(x, count, out);
    // Clears the upper register halves, which would otherwise slow down SSE code that runs
    // afterwards.
    __builtin_ia32_vzeroupper();
    return inRange;
}

__attribute__((target("avx2"))) bool expAvx2(const double* x, std::size_t count, double* out) {
    const bool inRange = expAll<Doubles4, Integers4>(x, count, out);
    __builtin_ia32_vzeroupper();
    return inRange;
}

bool expSse2(const double* x, std::size_t count, double* out) {
    return expAll<Doubles2, Integers2>(x, count, out);
}

enum class Width { sse2, avx2, avx512 };

// Tests the widest unit first, because a processor with AVX-512 also reports AVX2.
Width detect() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        return Width::avx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return Width::avx2;
    }
    return Width::sse2;
}

}  // namespace

bool ApproximateExp::evaluate(const double* x, std::size_t count, double* out) {
    static const Width width = detect();
    switch (width) {
        case Width::avx512:
            return expAvx512(x, count, out);
        case Width::avx2:
            return expAvx2(x, count, out);
        case Width::sse2:
            break;
    }
    return expSse2(x, count, out);
}

}  // namespace ostrel
