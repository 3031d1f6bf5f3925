// The SeriesKernel loops for each vector width, each doing the scalar loop's
// operations in the scalar loop's order.
#include "engine/kernels/SeriesKernel.hpp"

#include <cstring>

namespace ostrel {

namespace {

// Vectors of doubles that may sit at any 8-byte boundary.
typedef double Lanes2 __attribute__((vector_size(16), aligned(8)));
typedef double Lanes4 __attribute__((vector_size(32), aligned(8)));
typedef double Lanes8 __attribute__((vector_size(64), aligned(8)));

// One point, the reference every vector path reproduces.
inline double seriesAt(double x, const double* lambda, int terms) {
    // Maps x from [0, 1] to t on [-1, 1], so x = 0.5 becomes 0. The vector versions use the same x
    // + x - 1.0, which keeps their t identical to the bit.
    const double t = x + x - 1.0;
    const double twoT = 2.0 * t;
    double sum = 0.0;
    double before = 1.0;
    double current = t;
    // The first two terms are guarded separately, so lambda is not read beyond terms: terms = 0
    // returns 0 without touching lambda, and terms = 1 reads lambda[0] alone.
    if (terms > 0) {
        sum = sum + before * lambda[0];
    }
    if (terms > 1) {
        sum = sum + current * lambda[1];
    }
    // Example with x = 0.75 and lambda = {1, 2, 3}: t is 0.5 and twoT is 1, the first two terms
    // give 1 + 1 = 2, next is 1 * 0.5 - 1 = -0.5, and the sum ends at 2 - 1.5 = 0.5.
    for (int k = 2; k < terms; ++k) {
        const double next = twoT * current - before;
        sum = sum + next * lambda[k];
        before = current;
        current = next;
    }
    return sum;
}

// The derivative with respect to t, from the derivative's own recurrence
// dT_k = 2t dT_(k-1) + 2 T_(k-1) - dT_(k-2), summed the same way.
inline double slopeAt(double x, const double* lambda, int terms) {
    const double t = x + x - 1.0;
    const double twoT = 2.0 * t;
    double sum = 0.0;
    double before = 1.0;
    double current = t;
    double slopeBefore = 0.0;
    double slopeCurrent = 1.0;
    if (terms > 0) {
        // slopeBefore is 0 here, so a finite lambda[0] adds nothing. An infinite or NaN lambda[0]
        // still turns the sum into NaN, and slopeBlocks performs the same product so that both
        // agree in that case too.
        sum = sum + slopeBefore * lambda[0];
    }
    if (terms > 1) {
        sum = sum + slopeCurrent * lambda[1];
    }
    for (int k = 2; k < terms; ++k) {
        // slopeNext needs T_(k-1), which current holds until the shift below. For x = 0.75 and
        // lambda = {1, 2, 3} the sum is 2 before the loop, slopeNext is 1 * 1 + 2 * 0.5 - 0 = 2,
        // and the result is 2 + 2 * 3 = 8.
        const double slopeNext = twoT * slopeCurrent + 2.0 * current - slopeBefore;
        const double next = twoT * current - before;
        sum = sum + slopeNext * lambda[k];
        before = current;
        current = next;
        slopeBefore = slopeCurrent;
        slopeCurrent = slopeNext;
    }
    return sum;
}

// The distribution's form of the series at one point on [-1, 1]: from
// lambda_0, the terms added in ascending k.
inline double fromConstantAt(double t, const double* lambda, int terms) {
    double h = lambda[0];
    double previous = 1.0;
    double current = t;
    const double twice = 2.0 * t;
    for (int k = 1; k < terms; ++k) {
        // The term is added before the recurrence moves on, so at step k current is T_k. The final
        // pass also works out one further polynomial that goes unused.
        h = h + lambda[k] * current;
        const double next = twice * current - previous;
        previous = current;
        current = next;
    }
    return h;
}

// slopeAt for whole groups of Blocks vectors. It returns how many points were done, the largest
// multiple of the group size that fits in count, and leaves the remainder to allPoints. Its steps
// and their grouping must stay in line with slopeAt, or the widths would stop agreeing bit for
// bit.
template <typename Vector, int Blocks>
__attribute__((always_inline)) inline std::size_t slopeBlocks(const double* x, std::size_t count,
                                                              const double* lambda, int terms,
                                                              double* out) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    constexpr std::size_t step = lanes * Blocks;
    std::size_t j = 0;
    for (; j + step <= count; j += step) {
        Vector twoT[Blocks];
        Vector before[Blocks];
        Vector current[Blocks];
        Vector slopeBefore[Blocks];
        Vector slopeCurrent[Blocks];
        Vector sum[Blocks];
        // Sets up the state for k = 1 in each block: T_0 = 1 and T_1 = t, with slopes 0 and 1.
        // Adding 1.0 to a zero vector puts 1 in all lanes.
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            Vector v;
            std::memcpy(&v, x + j + lanes * static_cast<std::size_t>(b), sizeof(Vector));
            const Vector t = v + v - 1.0;
            twoT[b] = 2.0 * t;
            before[b] = Vector{} + 1.0;
            current[b] = t;
            slopeBefore[b] = Vector{};
            slopeCurrent[b] = Vector{} + 1.0;
            sum[b] = Vector{};
        }
        if (terms > 0) {
            _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
                sum[b] = sum[b] + slopeBefore[b] * lambda[0];
            }
        }
        if (terms > 1) {
            _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
                sum[b] = sum[b] + slopeCurrent[b] * lambda[1];
            }
        }
        // A group passes through term k in full before term k + 1 starts. The blocks are
        // independent chains, so the processor can work on one while another waits for its
        // previous step.
        for (int k = 2; k < terms; ++k) {
            const double l = lambda[k];
            _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
                // The sum is grouped from the left as in slopeAt, (twoT * slopeCurrent + 2.0 *
                // current) - slopeBefore. The shifts come last because both recurrences read
                // current.
                const Vector slopeNext = twoT[b] * slopeCurrent[b] + 2.0 * current[b] -
                                         slopeBefore[b];
                const Vector next = twoT[b] * current[b] - before[b];
                sum[b] = sum[b] + slopeNext * l;
                before[b] = current[b];
                current[b] = next;
                slopeBefore[b] = slopeCurrent[b];
                slopeCurrent[b] = slopeNext;
            }
        }
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            std::memcpy(out + j + lanes * static_cast<std::size_t>(b), &sum[b], sizeof(Vector));
        }
    }
    // When count is smaller than one group the loop does not run and this is 0, which tells the
    // caller that all points are still to be done.
    return j;
}

// Points in groups of Blocks vectors: independent recurrences in flight hide
// the latency of each multiply and subtract. The loops over the group are
// unrolled so that the group lives in registers; kept as a loop, its vectors
// sit in memory and every step of a recurrence waits on a store.
template <typename Vector, int Blocks>
__attribute__((always_inline)) inline std::size_t seriesBlocks(const double* x, std::size_t count,
                                                               const double* lambda, int terms,
                                                               double* out) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    constexpr std::size_t step = lanes * Blocks;
    std::size_t j = 0;
    for (; j + step <= count; j += step) {
        Vector twoT[Blocks];
        Vector before[Blocks];
        Vector current[Blocks];
        Vector sum[Blocks];
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            Vector v;
            // memcpy loads from an address that need not be aligned to the vector size and avoids
            // reading doubles through a pointer of another type.
            std::memcpy(&v, x + j + lanes * static_cast<std::size_t>(b), sizeof(Vector));
            const Vector t = v + v - 1.0;
            twoT[b] = 2.0 * t;
            before[b] = Vector{} + 1.0;
            current[b] = t;
            sum[b] = Vector{};
        }
        if (terms > 0) {
            _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
                sum[b] = sum[b] + before[b] * lambda[0];
            }
        }
        if (terms > 1) {
            _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
                sum[b] = sum[b] + current[b] * lambda[1];
            }
        }
        // sum and the two latest polynomials are the only values carried from term to term, so a
        // block keeps four vectors with twoT, against six in slopeBlocks.
        for (int k = 2; k < terms; ++k) {
            const double l = lambda[k];
            _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
                const Vector next = twoT[b] * current[b] - before[b];
                sum[b] = sum[b] + next * l;
                before[b] = current[b];
                current[b] = next;
            }
        }
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            std::memcpy(out + j + lanes * static_cast<std::size_t>(b), &sum[b], sizeof(Vector));
        }
    }
    return j;
}

// fromConstantAt for groups of Blocks vectors of points, each group's
// recurrences and sums in registers through every term.
template <typename Vector, int Blocks>
__attribute__((always_inline)) inline std::size_t fromConstantBlocks(const double* t,
                                                                     std::size_t count,
                                                                     const double* lambda,
                                                                     int terms, double* out) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    constexpr std::size_t step = lanes * Blocks;
    std::size_t j = 0;
    for (; j + step <= count; j += step) {
        Vector twice[Blocks];
        Vector previous[Blocks];
        Vector current[Blocks];
        Vector sum[Blocks];
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            std::memcpy(&current[b], t + j + lanes * static_cast<std::size_t>(b),
                        sizeof(Vector));
            twice[b] = 2.0 * current[b];
            previous[b] = Vector{} + 1.0;
            // The sum starts at lambda[0] itself, as in fromConstantAt, and not at zero plus a
            // product. This is why terms must be at least 1 here as well.
            sum[b] = Vector{} + lambda[0];
        }
        for (int k = 1; k < terms; ++k) {
            const double l = lambda[k];
            _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
                // Adding the term comes before the recurrence step, the reverse of the order in
                // seriesBlocks, because current already holds T_1 when the loop starts at k = 1.
                sum[b] = sum[b] + l * current[b];
                const Vector next = twice[b] * current[b] - previous[b];
                previous[b] = current[b];
                current[b] = next;
            }
        }
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            std::memcpy(out + j + lanes * static_cast<std::size_t>(b), &sum[b], sizeof(Vector));
        }
    }
    return j;
}

// All points of the distribution's form in groups of Blocks vectors, the
// last, partial group on a copy padded with zeros.
template <typename Vector, int Blocks>
__attribute__((always_inline)) inline void allFromConstant(const double* t, std::size_t count,
                                                           const double* lambda, int terms,
                                                           double* out) {
    constexpr std::size_t step = sizeof(Vector) / sizeof(double) * Blocks;
    const std::size_t done = fromConstantBlocks<Vector, Blocks>(t, count, lambda, terms, out);
    // At most step - 1 points are left, so they fit one padded group. Returning early on zero
    // skips the extra run when count is a multiple of the group size or is 0.
    const std::size_t rest = count - done;
    if (rest == 0) {
        return;
    }
    double paddedT[step] = {};
    double paddedOut[step];
    std::memcpy(paddedT, t + done, rest * sizeof(double));
    // Passing step as the count makes this exactly one group, so the returned number is not needed
    // and paddedOut is filled completely. The copy after it takes the first rest values and drops
    // the padding.
    fromConstantBlocks<Vector, Blocks>(paddedT, step, lambda, terms, paddedOut);
    std::memcpy(out + done, paddedOut, rest * sizeof(double));
}

// All points in groups of Blocks vectors; the last, partial group runs as a
// whole group on a copy padded with the midpoint, so no point falls back to
// the one-chain-at-a-time scalar loop. Each lane's operations are the same
// whatever fills the other lanes.
template <typename Vector, int Blocks>
__attribute__((always_inline)) inline void allPoints(const double* x, std::size_t count,
                                                     const double* lambda, int terms,
                                                     double* out, bool slope) {
    constexpr std::size_t step = sizeof(Vector) / sizeof(double) * Blocks;
    // Both block functions return the number of finished points, which is also the offset at which
    // the remainder starts. With groups of 16 and count = 35, done is 32 and rest is 3.
    const std::size_t done = slope ? slopeBlocks<Vector, Blocks>(x, count, lambda, terms, out)
                                   : seriesBlocks<Vector, Blocks>(x, count, lambda, terms, out);
    const std::size_t rest = count - done;
    if (rest == 0) {
        return;
    }
    double paddedX[step];
    double paddedOut[step];
    for (std::size_t j = 0; j < step; ++j) {
        // The filler 0.5 maps to t = 0, an ordinary point inside the range, so the spare lanes do
        // plain arithmetic whose results are thrown away.
        paddedX[j] = j < rest ? x[done + j] : 0.5;
    }
    if (slope) {
        slopeBlocks<Vector, Blocks>(paddedX, step, lambda, terms, paddedOut);
    } else {
        seriesBlocks<Vector, Blocks>(paddedX, step, lambda, terms, paddedOut);
    }
    std::memcpy(out + done, paddedOut, rest * sizeof(double));
}

// slope picks the function point by point. This loop defines the results that the wider versions
// must reproduce.
void scalarSeries(const double* x, std::size_t count, const double* lambda, int terms,
                  double* out, bool slope) {
    for (std::size_t j = 0; j < count; ++j) {
        out[j] = slope ? slopeAt(x[j], lambda, terms) : seriesAt(x[j], lambda, terms);
    }
}

// The slope takes fewer blocks than the series because a block of it carries six vectors of state
// and not four. The groups are 6 points for the slope and 10 for the series; the block count
// affects speed, not results.
void sse2Series(const double* x, std::size_t count, const double* lambda, int terms,
                double* out, bool slope) {
    if (slope) {
        allPoints<Lanes2, 3>(x, count, lambda, terms, out, true);
    } else {
        allPoints<Lanes2, 5>(x, count, lambda, terms, out, false);
    }
}

// Leaves the upper halves of the vector registers clean before returning to
// code that may use legacy SSE encodings.
__attribute__((target("avx"), always_inline)) inline void cleanUpperHalves() {
    __builtin_ia32_vzeroupper();
}

// Wider registers only; fused multiply-add stays off in every width, so a
// multiply then an add rounds as in the scalar reference.
__attribute__((target("avx2,no-fma"))) void avx2Series(const double* x, std::size_t count,
                                                       const double* lambda, int terms,
                                                       double* out, bool slope) {
    if (slope) {
        // Groups are 12 points for the slope and 16 for the series. Passing slope as a literal
        // lets the inlined allPoints drop the branch that does not apply.
        allPoints<Lanes4, 3>(x, count, lambda, terms, out, true);
    } else {
        allPoints<Lanes4, 4>(x, count, lambda, terms, out, false);
    }
    cleanUpperHalves();
}

__attribute__((target("avx512f,no-fma"))) void avx512Series(const double* x, std::size_t count,
                                                           const double* lambda, int terms,
                                                           double* out, bool slope) {
    if (slope) {
        // Five blocks of six vectors make 30, just inside the 32 registers of AVX-512, and six
        // blocks of four for the series make 24. The groups are 40 and 48 points.
        allPoints<Lanes8, 5>(x, count, lambda, terms, out, true);
    } else {
        allPoints<Lanes8, 6>(x, count, lambda, terms, out, false);
    }
    // Runs after all results are stored in out, so nothing still needed is held in the wide
    // registers at this point.
    VectorUnits::releaseWideRegisters();
}

void scalarFromConstant(const double* t, std::size_t count, const double* lambda, int terms,
                        double* out) {
    for (std::size_t j = 0; j < count; ++j) {
        out[j] = fromConstantAt(t[j], lambda, terms);
    }
}

void sse2FromConstant(const double* t, std::size_t count, const double* lambda, int terms,
                      double* out) {
    // Three blocks of four vectors (twice, previous, current and sum) come to 12, which leaves
    // room among 16 registers for the coefficient and intermediate values.
    allFromConstant<Lanes2, 3>(t, count, lambda, terms, out);
}

__attribute__((target("avx2,no-fma"))) void avx2FromConstant(const double* t, std::size_t count,
                                                             const double* lambda, int terms,
                                                             double* out) {
    allFromConstant<Lanes4, 3>(t, count, lambda, terms, out);
    cleanUpperHalves();
}

__attribute__((target("avx512f,no-fma"))) void avx512FromConstant(const double* t,
                                                                  std::size_t count,
                                                                  const double* lambda,
                                                                  int terms, double* out) {
    allFromConstant<Lanes8, 6>(t, count, lambda, terms, out);
    VectorUnits::releaseWideRegisters();
}

// Shared by evaluate and evaluateSlope, which differ in the slope flag alone. The width is not
// checked against the processor, so a width it lacks would execute instructions it cannot run.
void dispatch(SeriesKernel::Width width, const double* x, std::size_t count,
              const double* lambda, int terms, double* out, bool slope) {
    switch (width) {
        case SeriesKernel::Width::avx512:
            avx512Series(x, count, lambda, terms, out, slope);
            return;
        case SeriesKernel::Width::avx2:
            avx2Series(x, count, lambda, terms, out, slope);
            return;
        case SeriesKernel::Width::sse2:
            sse2Series(x, count, lambda, terms, out, slope);
            return;
        case SeriesKernel::Width::scalar:
            scalarSeries(x, count, lambda, terms, out, slope);
            return;
    }
}

}  // namespace

void SeriesKernel::evaluate(const double* x, std::size_t count, const double* lambda, int terms,
                            double* out) {
    dispatch(VectorUnits::widest(), x, count, lambda, terms, out, false);
}

// Since the widths agree bit for bit, naming one here changes the speed and not the values, which
// makes it possible to compare the paths with one another.
void SeriesKernel::evaluate(Width width, const double* x, std::size_t count, const double* lambda,
                            int terms, double* out) {
    dispatch(width, x, count, lambda, terms, out, false);
}

void SeriesKernel::evaluateSlope(const double* x, std::size_t count, const double* lambda,
                                 int terms, double* out) {
    dispatch(VectorUnits::widest(), x, count, lambda, terms, out, true);
}

void SeriesKernel::evaluateSlope(Width width, const double* x, std::size_t count,
                                 const double* lambda, int terms, double* out) {
    dispatch(width, x, count, lambda, terms, out, true);
}

// Points are given as t on [-1, 1] and not as x on [0, 1], so an argument prepared for evaluate
// has to be mapped by 2x - 1 first.
void SeriesKernel::evaluateFromConstant(const double* t, std::size_t count, const double* lambda,
                                        int terms, double* out) {
    evaluateFromConstant(VectorUnits::widest(), t, count, lambda, terms, out);
}

void SeriesKernel::evaluateFromConstant(Width width, const double* t, std::size_t count,
                                        const double* lambda, int terms, double* out) {
    // This form has its own switch because its loops take no slope flag and treat the first term
    // differently from those behind dispatch.
    switch (width) {
        case Width::avx512:
            avx512FromConstant(t, count, lambda, terms, out);
            return;
        case Width::avx2:
            avx2FromConstant(t, count, lambda, terms, out);
            return;
        case Width::sse2:
            sse2FromConstant(t, count, lambda, terms, out);
            return;
        case Width::scalar:
            scalarFromConstant(t, count, lambda, terms, out);
            return;
    }
}

}  // namespace ostrel
