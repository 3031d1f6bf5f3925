// The HermiteKernel loop for each vector width, each doing the scalar
// formula's operations in its order.
#include "engine/kernels/HermiteKernel.hpp"

#include <cstring>

namespace ostrel {

namespace {

// Vectors of doubles that may sit at any 8-byte boundary.
typedef double Lanes4 __attribute__((vector_size(32), aligned(8)));
typedef double Lanes8 __attribute__((vector_size(64), aligned(8)));

void scalarEvaluate(const HermiteKernel::Panel& panel, const double* t, std::size_t count,
                    double* out) {
    for (std::size_t j = 0; j < count; ++j) {
        out[j] = HermiteKernel::at(panel, t[j]);
    }
}

// Whole vectors of points, then the rest one by one.
template <typename Vector>
__attribute__((always_inline)) inline void vectorEvaluate(const HermiteKernel::Panel& panel,
                                                          const double* t, std::size_t count,
                                                          double* out) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    const double a = panel.start;
    const double w = panel.width;
    const double c0 = panel.startValue;
    const double c1 = panel.endValue;
    const double d0 = panel.startSlope;
    const double d1 = panel.endSlope;
    std::size_t j = 0;
    for (; j + lanes <= count; j += lanes) {
        Vector x;
        std::memcpy(&x, t + j, sizeof(Vector));
        const Vector s = (x - a) / w;
        const Vector s2 = s * s;
        const Vector s3 = s2 * s;
        const Vector value = (2.0 * s3 - 3.0 * s2 + 1.0) * c0 + (s3 - 2.0 * s2 + s) * w * d0 +
                             (3.0 * s2 - 2.0 * s3) * c1 + (s3 - s2) * w * d1;
        std::memcpy(out + j, &value, sizeof(Vector));
    }
    for (; j < count; ++j) {
        out[j] = HermiteKernel::at(panel, t[j]);
    }
}

// Wider registers only; fused multiply-add stays off in every width, so a
// multiply then an add rounds as in the scalar reference.
__attribute__((target("avx2,no-fma"))) void avx2Evaluate(const HermiteKernel::Panel& panel,
                                                         const double* t, std::size_t count,
                                                         double* out) {
    vectorEvaluate<Lanes4>(panel, t, count, out);
    __builtin_ia32_vzeroupper();
}

__attribute__((target("avx512f,no-fma"))) void avx512Evaluate(const HermiteKernel::Panel& panel,
                                                              const double* t,
                                                              std::size_t count, double* out) {
    vectorEvaluate<Lanes8>(panel, t, count, out);
    VectorUnits::releaseWideRegisters();
}

}  // namespace

void HermiteKernel::evaluate(const Panel& panel, const double* t, std::size_t count,
                             double* out) {
    evaluate(VectorUnits::widest(), panel, t, count, out);
}

void HermiteKernel::evaluate(Width width, const Panel& panel, const double* t,
                             std::size_t count, double* out) {
    switch (width) {
        case Width::avx512:
            avx512Evaluate(panel, t, count, out);
            return;
        case Width::avx2:
            avx2Evaluate(panel, t, count, out);
            return;
        case Width::sse2:
        case Width::scalar:
            scalarEvaluate(panel, t, count, out);
            return;
    }
}

}  // namespace ostrel
