// The fused multiply-add loops of ApproximateSeries and the error bounds that
// make them safe to decide on.
#include "engine/kernels/ApproximateSeries.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/kernels/SeriesKernel.hpp"

namespace ostrel {

namespace {

// Past this many terms the error bounds below are not derived.
constexpr int mostTerms = 100000;

// Vectors of doubles that may sit at any 8-byte boundary.
typedef double Lanes4 __attribute__((vector_size(32), aligned(8)));
typedef double Lanes8 __attribute__((vector_size(64), aligned(8)));

// c = a b + c and c = a b - c, each rounded once. Written as instructions, so
// that the code around them, compiled for any processor, stays free of fused
// operations; only the functions built for processors with them use these.
template <typename Vector>
__attribute__((always_inline)) inline void mulAdd(const Vector& a, const Vector& b, Vector& c) {
    asm("vfmadd231pd %2, %1, %0" : "+v"(c) : "v"(a), "v"(b));
}

template <typename Vector>
__attribute__((always_inline)) inline void mulSubtract(const Vector& a, const Vector& b,
                                                       Vector& c) {
    asm("vfmsub231pd %2, %1, %0" : "+v"(c) : "v"(a), "v"(b));
}

// The series at Blocks vectors of points: T_(k+1) = 2t T_k - T_(k-1) and the
// running sum, each step one fused operation. The argument t = x + x - 1 is
// computed as SeriesKernel computes it, so both evaluate the same polynomial.
template <typename Vector, int Blocks>
__attribute__((always_inline)) inline void seriesGroup(const double* x, const double* lambda,
                                                       int terms, double* out) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    Vector twoT[Blocks];
    Vector before[Blocks];
    Vector current[Blocks];
    Vector sum[Blocks];
    _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
        Vector v;
        std::memcpy(&v, x + lanes * static_cast<std::size_t>(b), sizeof(Vector));
        const Vector t = v + v - 1.0;
        twoT[b] = t + t;
        before[b] = Vector{} + 1.0;
        current[b] = t;
        sum[b] = Vector{} + (terms > 0 ? lambda[0] : 0.0);
    }
    if (terms > 1) {
        const Vector l = Vector{} + lambda[1];
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            mulAdd(current[b], l, sum[b]);
        }
    }
    for (int k = 2; k < terms; ++k) {
        const Vector l = Vector{} + lambda[k];
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            Vector next = before[b];
            mulSubtract(twoT[b], current[b], next);
            mulAdd(next, l, sum[b]);
            before[b] = current[b];
            current[b] = next;
        }
    }
    _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
        std::memcpy(out + lanes * static_cast<std::size_t>(b), &sum[b], sizeof(Vector));
    }
}

// Every point in groups; the last, partial group runs on a padded copy.
template <typename Vector, int Blocks>
__attribute__((always_inline)) inline void allPoints(const double* x, std::size_t count,
                                                     const double* lambda, int terms,
                                                     double* out) {
    constexpr std::size_t step = sizeof(Vector) / sizeof(double) * Blocks;
    std::size_t j = 0;
    for (; j + step <= count; j += step) {
        seriesGroup<Vector, Blocks>(x + j, lambda, terms, out + j);
    }
    const std::size_t rest = count - j;
    if (rest == 0) {
        return;
    }
    double paddedX[step];
    double paddedOut[step];
    for (std::size_t i = 0; i < step; ++i) {
        paddedX[i] = i < rest ? x[j + i] : 0.5;
    }
    seriesGroup<Vector, Blocks>(paddedX, lambda, terms, paddedOut);
    std::memcpy(out + j, paddedOut, rest * sizeof(double));
}

// Leaves the upper halves of the vector registers clean before returning to
// code that may use legacy SSE encodings.
__attribute__((target("avx"), always_inline)) inline void cleanUpperHalves() {
    __builtin_ia32_vzeroupper();
}

__attribute__((target("avx512f,fma"))) void fusedAvx512(const double* x, std::size_t count,
                                                    const double* lambda, int terms,
                                                    double* out) {
    allPoints<Lanes8, 6>(x, count, lambda, terms, out);
    VectorUnits::releaseWideRegisters();
}

__attribute__((target("avx2,fma"))) void fusedAvx2(const double* x, std::size_t count,
                                                   const double* lambda, int terms,
                                                   double* out) {
    allPoints<Lanes4, 3>(x, count, lambda, terms, out);
    cleanUpperHalves();
}

ApproximateSeries::Width detectWidth() {
    if (!VectorUnits::fusedMultiplyAdd()) {
        return VectorUnits::Width::scalar;
    }
    if (VectorUnits::supported(VectorUnits::Width::avx512)) {
        return VectorUnits::Width::avx512;
    }
    if (VectorUnits::supported(VectorUnits::Width::avx2)) {
        return VectorUnits::Width::avx2;
    }
    return VectorUnits::Width::scalar;
}

bool fusedWidth(ApproximateSeries::Width width) {
    return width == ApproximateSeries::Width::avx512 || width == ApproximateSeries::Width::avx2;
}

void fusedSeries(ApproximateSeries::Width width, const double* x, std::size_t count,
                 const double* lambda, int terms, double* out) {
    if (width == ApproximateSeries::Width::avx512) {
        fusedAvx512(x, count, lambda, terms, out);
    } else {
        fusedAvx2(x, count, lambda, terms, out);
    }
}

// The slope's own Chebyshev coefficients: d/dt sum lambda_k T_k = mu_0 / 2 +
// sum_(k>=1) mu_k T_k, with mu_(k-1) = mu_(k+1) + 2k lambda_k from the top
// down; mu holds them (terms - 1 of them, terms >= 2) with the constant term
// already halved, and error bounds sum_k |error of mu_k|, each step rounding
// 2k lambda_k and the sum once. On the stack for the term counts a search
// uses.
class SlopeCoefficients {
public:
    SlopeCoefficients(const double* lambda, int terms) {
        if (terms - 1 > stackTerms) {
            onHeap.resize(static_cast<std::size_t>(terms - 1));
            mu = onHeap.data();
        }
        const double u = std::numeric_limits<double>::epsilon() / 2.0;
        double above = 0.0;       // mu_(k+1)
        double aboveError = 0.0;  // its error bound
        double current = 0.0;     // mu_k
        double currentError = 0.0;
        for (int k = terms - 1; k >= 1; --k) {
            const double product = 2.0 * static_cast<double>(k) * lambda[k];
            const double below = above + product;
            const double belowError =
                aboveError + 1.01 * u * (std::fabs(product) + std::fabs(below));
            mu[k - 1] = below;
            error += k - 1 == 0 ? 0.5 * belowError : belowError;
            above = current;
            aboveError = currentError;
            current = below;
            currentError = belowError;
        }
        mu[0] *= 0.5;
    }
    SlopeCoefficients(const SlopeCoefficients&) = delete;
    SlopeCoefficients& operator=(const SlopeCoefficients&) = delete;

    static constexpr int stackTerms = 512;
    double onStack[stackTerms];
    std::vector<double> onHeap;
    double* mu = onStack;
    double error = 0.0;
};

}  // namespace

ApproximateSeries::Width ApproximateSeries::width() {
    static const Width chosen = detectWidth();
    return chosen;
}

void ApproximateSeries::evaluate(const double* x, std::size_t count, const double* lambda,
                                 int terms, double* out) {
    evaluate(width(), x, count, lambda, terms, out);
}

void ApproximateSeries::evaluate(Width chosen, const double* x, std::size_t count,
                                 const double* lambda, int terms, double* out) {
    if (fusedWidth(chosen)) {
        fusedSeries(chosen, x, count, lambda, terms, out);
    } else {
        SeriesKernel::evaluate(x, count, lambda, terms, out);
    }
}

void ApproximateSeries::evaluateSlope(const double* x, std::size_t count, const double* lambda,
                                      int terms, double* out) {
    evaluateSlope(width(), x, count, lambda, terms, out);
}

// The slope as the series of its own coefficients: half the operations of
// the slope's recurrence.
void ApproximateSeries::evaluateSlope(Width chosen, const double* x, std::size_t count,
                                      const double* lambda, int terms, double* out) {
    if (!fusedWidth(chosen)) {
        SeriesKernel::evaluateSlope(x, count, lambda, terms, out);
        return;
    }
    if (terms < 2) {
        std::fill(out, out + count, 0.0);
        return;
    }
    const SlopeCoefficients slope(lambda, terms);
    fusedSeries(chosen, x, count, slope.mu, terms - 1, out);
}

// Both computations evaluate the same polynomial at the same t in [-1, 1];
// each differs from its exact value by the rounding of its recurrence and of
// its sum, and the bounds add the two, then double the total for the
// rounding of the bound itself and every term neglected below.
//
// A recurrence T_(k+1) = 2t T_k - T_(k-1) adds a rounding error eta_j at each
// step, |eta_j| <= 5 u without fusing (3 u fused) while |T_k| <= 1, and an
// error made at step j reaches T_k multiplied by the Chebyshev polynomial
// U_(k-1-j)(t), at most k - j in size. So |error of T_k| <= 5 u k (k - 1) / 2
// <= 2.5 u k^2, and 1.5 u k^2 fused. A sum of n products: at most
// n u (1 + n u) sum |c_k T_k| either way.
namespace {

// The fused series of coefficients c: its distance from the exact value.
double fusedSeriesError(const double* c, int terms) {
    const double u = std::numeric_limits<double>::epsilon() / 2.0;
    const double n = static_cast<double>(terms);
    double bound = 0.0;
    for (int k = 0; k < terms; ++k) {
        const double kk = static_cast<double>(k) * static_cast<double>(k);
        bound += std::fabs(c[k]) * (1.51 * u * kk + 1.01 * n * u);
    }
    return bound;
}

}  // namespace

double ApproximateSeries::largestValue(const double* lambda, int terms) {
    double sum = 0.0;
    for (int k = 0; k < terms; ++k) {
        sum += std::fabs(lambda[k]);
    }
    // A sum of non-negative terms rounds low by at most a relative n u.
    return sum * 1.01;
}

double ApproximateSeries::largestSlope(const double* lambda, int terms) {
    double sum = 0.0;
    for (int k = 1; k < terms; ++k) {
        sum += std::fabs(lambda[k]) * (static_cast<double>(k) * static_cast<double>(k));
    }
    return sum * 1.01;
}

double ApproximateSeries::seriesError(Width chosen, const double* lambda, int terms) {
    if (!fusedWidth(chosen)) {
        return 0.0;
    }
    if (terms > mostTerms) {
        return std::numeric_limits<double>::infinity();
    }
    // The kernel's own error, 2.5 u k^2 per T_k, beside the fused one.
    const double u = std::numeric_limits<double>::epsilon() / 2.0;
    const double n = static_cast<double>(terms);
    double kernel = 0.0;
    for (int k = 0; k < terms; ++k) {
        const double kk = static_cast<double>(k) * static_cast<double>(k);
        kernel += std::fabs(lambda[k]) * (2.51 * u * kk + 1.01 * n * u);
    }
    return 2.0 * (kernel + fusedSeriesError(lambda, terms));
}

// The kernel's slope recurrence, dT_(k+1) = 2t dT_k + 2 T_k - dT_(k-1) with
// |dT_k| <= k^2, adds at step j twice the error of T_j and its own rounding,
// together at most 10.1 u (j + 1)^2, each carried to dT_k by U_(k-1-j)(t):
// the sum over j of (k - j)(j + 1)^2 is at most (k + 1)^4 / 4, so its error
// is at most |lambda_k| (2.53 u (k + 1)^4 + 1.01 n u k^2) per term. The fused
// slope is the fused series of the slope's coefficients, each with its own
// rounding error.
double ApproximateSeries::slopeError(Width chosen, const double* lambda, int terms) {
    if (!fusedWidth(chosen) || terms < 2) {
        return 0.0;
    }
    if (terms > mostTerms) {
        return std::numeric_limits<double>::infinity();
    }
    const double u = std::numeric_limits<double>::epsilon() / 2.0;
    const double n = static_cast<double>(terms);
    double kernel = 0.0;
    for (int k = 0; k < terms; ++k) {
        const double kk = static_cast<double>(k) * static_cast<double>(k);
        const double m = static_cast<double>(k + 1) * static_cast<double>(k + 1);
        kernel += std::fabs(lambda[k]) * (2.53 * u * m * m + 1.01 * n * u * kk);
    }
    const SlopeCoefficients slope(lambda, terms);
    return 2.0 * (kernel + slope.error + fusedSeriesError(slope.mu, terms - 1));
}

}  // namespace ostrel
