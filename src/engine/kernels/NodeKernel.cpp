// The NodeKernel loops for each vector width, each doing the scalar loop's
// operations in the scalar loop's order.
#include "engine/kernels/NodeKernel.hpp"

#include <algorithm>
#include <cstring>

namespace ostrel {

namespace {

// Vectors of doubles that may sit at any 8-byte boundary.
typedef double Lanes2 __attribute__((vector_size(16), aligned(8)));
typedef double Lanes4 __attribute__((vector_size(32), aligned(8)));
typedef double Lanes8 __attribute__((vector_size(64), aligned(8)));

// The references every vector path reproduces.
void scalarClenshaw(const double* t, std::size_t count, const double* lambda, int terms,
                    double* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const double twice = 2.0 * t[i];
        double b1 = 0.0;
        double b2 = 0.0;
        for (int k = terms - 1; k >= 1; --k) {
            const double b0 = lambda[k] + twice * b1 - b2;
            b2 = b1;
            b1 = b0;
        }
        out[i] = t[i] * b1 - b2;
    }
}

void scalarMomentSteps(double* before, double* now, const double* twice, const double* weight,
                       std::size_t count, double* sums, std::size_t steps) {
    for (std::size_t m = 0; m < steps; ++m) {
        double* into = sums + 8 * m;
        for (std::size_t i = 0; i < count; ++i) {
            const double next = twice[i] * now[i] - before[i];
            into[i % 8] += weight[i] * next;
            before[i] = now[i];
            now[i] = next;
        }
    }
}

// Nodes in groups of Blocks vectors, each group's b_1, b_2 in registers
// through every term: independent recurrences in flight hide the latency of
// each step. The last, partial group runs on a copy padded with zeros.
template <typename Vector, int Blocks>
__attribute__((always_inline)) inline void clenshawBlocks(const double* t, std::size_t count,
                                                          const double* lambda, int terms,
                                                          double* out) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    constexpr std::size_t group = lanes * Blocks;
    const auto run = [&](const double* x, double* into) {
        Vector node[Blocks];
        Vector twice[Blocks];
        Vector b1[Blocks];
        Vector b2[Blocks];
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            std::memcpy(&node[b], x + lanes * static_cast<std::size_t>(b), sizeof(Vector));
            twice[b] = 2.0 * node[b];
            b1[b] = Vector{};
            b2[b] = Vector{};
        }
        for (int k = terms - 1; k >= 1; --k) {
            const double c = lambda[k];
            _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
                const Vector b0 = c + twice[b] * b1[b] - b2[b];
                b2[b] = b1[b];
                b1[b] = b0;
            }
        }
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            const Vector value = node[b] * b1[b] - b2[b];
            std::memcpy(into + lanes * static_cast<std::size_t>(b), &value, sizeof(Vector));
        }
    };
    std::size_t i = 0;
    for (; i + group <= count; i += group) {
        run(t + i, out + i);
    }
    if (i < count) {
        double paddedT[group] = {};
        double paddedOut[group];
        std::copy(t + i, t + count, paddedT);
        run(paddedT, paddedOut);
        std::copy(paddedOut, paddedOut + (count - i), out + i);
    }
}

// Steps steps of the recurrence for one vector of lanes of every group of
// eight nodes at a time, the steps' partial sums of those lanes in registers,
// so that a node is loaded and stored once for all of them.
template <typename Vector, int Steps>
__attribute__((always_inline)) inline void stepsPass(double* before, double* now,
                                                     const double* twice, const double* weight,
                                                     std::size_t count, double* sums) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    for (std::size_t first = 0; first < 8; first += lanes) {
        Vector acc[Steps];
        _Pragma("GCC unroll 16") for (int k = 0; k < Steps; ++k) {
            std::memcpy(&acc[k], sums + 8 * k + first, sizeof(Vector));
        }
        for (std::size_t i = first; i < count; i += 8) {
            Vector t2, w, b, c;
            std::memcpy(&t2, twice + i, sizeof(Vector));
            std::memcpy(&w, weight + i, sizeof(Vector));
            std::memcpy(&b, before + i, sizeof(Vector));
            std::memcpy(&c, now + i, sizeof(Vector));
            _Pragma("GCC unroll 16") for (int k = 0; k < Steps; ++k) {
                const Vector next = t2 * c - b;
                acc[k] = acc[k] + w * next;
                b = c;
                c = next;
            }
            std::memcpy(before + i, &b, sizeof(Vector));
            std::memcpy(now + i, &c, sizeof(Vector));
        }
        _Pragma("GCC unroll 16") for (int k = 0; k < Steps; ++k) {
            std::memcpy(sums + 8 * k + first, &acc[k], sizeof(Vector));
        }
    }
}

// All steps, Steps at a time, the rest in at most two shorter passes.
template <typename Vector, int Steps>
__attribute__((always_inline)) inline void allSteps(double* before, double* now,
                                                    const double* twice, const double* weight,
                                                    std::size_t count, double* sums,
                                                    std::size_t steps) {
    std::size_t m = 0;
    for (; m + Steps <= steps; m += Steps) {
        stepsPass<Vector, Steps>(before, now, twice, weight, count, sums + 8 * m);
    }
    if (Steps > 8 && m + 8 <= steps) {
        stepsPass<Vector, 8>(before, now, twice, weight, count, sums + 8 * m);
        m += 8;
    }
    double* rest = sums + 8 * m;
    switch (steps - m) {
        case 7: stepsPass<Vector, 7>(before, now, twice, weight, count, rest); break;
        case 6: stepsPass<Vector, 6>(before, now, twice, weight, count, rest); break;
        case 5: stepsPass<Vector, 5>(before, now, twice, weight, count, rest); break;
        case 4: stepsPass<Vector, 4>(before, now, twice, weight, count, rest); break;
        case 3: stepsPass<Vector, 3>(before, now, twice, weight, count, rest); break;
        case 2: stepsPass<Vector, 2>(before, now, twice, weight, count, rest); break;
        case 1: stepsPass<Vector, 1>(before, now, twice, weight, count, rest); break;
        default: break;
    }
}

void sse2Clenshaw(const double* t, std::size_t count, const double* lambda, int terms,
                  double* out) {
    clenshawBlocks<Lanes2, 4>(t, count, lambda, terms, out);
}

void sse2MomentSteps(double* before, double* now, const double* twice, const double* weight,
                     std::size_t count, double* sums, std::size_t steps) {
    allSteps<Lanes2, 8>(before, now, twice, weight, count, sums, steps);
}

// Leaves the upper halves of the vector registers clean before returning to
// code that may use legacy SSE encodings.
__attribute__((target("avx"), always_inline)) inline void cleanUpperHalves() {
    __builtin_ia32_vzeroupper();
}

// Wider registers only; fused multiply-add stays off in every width, so a
// multiply then an add rounds as in the scalar reference.
__attribute__((target("avx2,no-fma"))) void avx2Clenshaw(const double* t, std::size_t count,
                                                         const double* lambda, int terms,
                                                         double* out) {
    clenshawBlocks<Lanes4, 4>(t, count, lambda, terms, out);
    cleanUpperHalves();
}

__attribute__((target("avx2,no-fma"))) void avx2MomentSteps(double* before, double* now,
                                                            const double* twice,
                                                            const double* weight,
                                                            std::size_t count, double* sums,
                                                            std::size_t steps) {
    allSteps<Lanes4, 8>(before, now, twice, weight, count, sums, steps);
    cleanUpperHalves();
}

__attribute__((target("avx512f,no-fma"))) void avx512Clenshaw(const double* t,
                                                              std::size_t count,
                                                              const double* lambda, int terms,
                                                              double* out) {
    clenshawBlocks<Lanes8, 8>(t, count, lambda, terms, out);
    VectorUnits::releaseWideRegisters();
}

__attribute__((target("avx512f,no-fma"))) void avx512MomentSteps(double* before, double* now,
                                                                 const double* twice,
                                                                 const double* weight,
                                                                 std::size_t count,
                                                                 double* sums,
                                                                 std::size_t steps) {
    allSteps<Lanes8, 16>(before, now, twice, weight, count, sums, steps);
    VectorUnits::releaseWideRegisters();
}

}  // namespace

void NodeKernel::clenshaw(const double* t, std::size_t count, const double* lambda, int terms,
                          double* out) {
    clenshaw(VectorUnits::widest(), t, count, lambda, terms, out);
}

void NodeKernel::clenshaw(Width width, const double* t, std::size_t count, const double* lambda,
                          int terms, double* out) {
    switch (width) {
        case Width::avx512:
            avx512Clenshaw(t, count, lambda, terms, out);
            return;
        case Width::avx2:
            avx2Clenshaw(t, count, lambda, terms, out);
            return;
        case Width::sse2:
            sse2Clenshaw(t, count, lambda, terms, out);
            return;
        case Width::scalar:
            scalarClenshaw(t, count, lambda, terms, out);
            return;
    }
}

void NodeKernel::momentSteps(double* before, double* now, const double* twice,
                             const double* weight, std::size_t count, double* sums,
                             std::size_t steps) {
    momentSteps(VectorUnits::widest(), before, now, twice, weight, count, sums, steps);
}

void NodeKernel::momentSteps(Width width, double* before, double* now, const double* twice,
                             const double* weight, std::size_t count, double* sums,
                             std::size_t steps) {
    switch (width) {
        case Width::avx512:
            avx512MomentSteps(before, now, twice, weight, count, sums, steps);
            return;
        case Width::avx2:
            avx2MomentSteps(before, now, twice, weight, count, sums, steps);
            return;
        case Width::sse2:
            sse2MomentSteps(before, now, twice, weight, count, sums, steps);
            return;
        case Width::scalar:
            scalarMomentSteps(before, now, twice, weight, count, sums, steps);
            return;
    }
}

}  // namespace ostrel
