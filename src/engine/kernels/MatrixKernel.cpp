// The MatrixKernel loops for each vector width, each doing the scalar loop's
// operations in the scalar loop's order.
#include "engine/kernels/MatrixKernel.hpp"

#include <cstring>

namespace ostrel {

namespace {

// Vectors of doubles that may sit at any 8-byte boundary.
typedef double Lanes4 __attribute__((vector_size(32), aligned(8)));
typedef double Lanes8 __attribute__((vector_size(64), aligned(8)));

// The reference every vector path reproduces: independent chains the
// compiler keeps in the baseline's vector registers.
double scalarDot(const double* a, const double* b, std::size_t count) {
    double partial[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) {
            partial[j] += a[i + j] * b[i + j];
        }
    }
    double sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                 ((partial[4] + partial[5]) + (partial[6] + partial[7]));
    for (; i < count; ++i) {
        sum += a[i] * b[i];
    }
    return sum;
}

void scalarDots(const double* const* rows, std::size_t rowCount, const double* b,
                std::size_t count, double* out) {
    for (std::size_t r = 0; r < rowCount; ++r) {
        out[r] = scalarDot(rows[r], b, count);
    }
}

// Rows rows at a time, each row's eight partial sums in 8 / lanes vectors.
template <typename Vector, int Rows>
__attribute__((always_inline)) inline void dotGroups(const double* const* rows,
                                                     std::size_t rowCount, const double* b,
                                                     std::size_t count, double* out) {
    constexpr int lanes = sizeof(Vector) / sizeof(double);
    constexpr int perRow = 8 / lanes;
    const std::size_t blocked = count - count % 8;
    std::size_t r = 0;
    const auto finish = [&](const Vector* acc, const double* row) {
        double partial[8];
        std::memcpy(partial, acc, sizeof(partial));
        double sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                     ((partial[4] + partial[5]) + (partial[6] + partial[7]));
        for (std::size_t i = blocked; i < count; ++i) {
            sum += row[i] * b[i];
        }
        return sum;
    };
    for (; r + Rows <= rowCount; r += Rows) {
        Vector acc[Rows][perRow];
        _Pragma("GCC unroll 8") for (int q = 0; q < Rows; ++q) {
            _Pragma("GCC unroll 2") for (int p = 0; p < perRow; ++p) {
                acc[q][p] = Vector{};
            }
        }
        for (std::size_t i = 0; i < blocked; i += 8) {
            Vector bv[perRow];
            _Pragma("GCC unroll 2") for (int p = 0; p < perRow; ++p) {
                std::memcpy(&bv[p], b + i + lanes * p, sizeof(Vector));
            }
            _Pragma("GCC unroll 8") for (int q = 0; q < Rows; ++q) {
                _Pragma("GCC unroll 2") for (int p = 0; p < perRow; ++p) {
                    Vector av;
                    std::memcpy(&av, rows[r + q] + i + lanes * p, sizeof(Vector));
                    acc[q][p] = acc[q][p] + av * bv[p];
                }
            }
        }
        _Pragma("GCC unroll 8") for (int q = 0; q < Rows; ++q) {
            out[r + q] = finish(acc[q], rows[r + q]);
        }
    }
    for (; r < rowCount; ++r) {
        Vector acc[perRow];
        _Pragma("GCC unroll 2") for (int p = 0; p < perRow; ++p) {
            acc[p] = Vector{};
        }
        const double* row = rows[r];
        for (std::size_t i = 0; i < blocked; i += 8) {
            _Pragma("GCC unroll 2") for (int p = 0; p < perRow; ++p) {
                Vector av, bv;
                std::memcpy(&av, row + i + lanes * p, sizeof(Vector));
                std::memcpy(&bv, b + i + lanes * p, sizeof(Vector));
                acc[p] = acc[p] + av * bv;
            }
        }
        out[r] = finish(acc, row);
    }
}

void scalarAccumulate(double* into, std::size_t width, const double* const* rows,
                      const double* factors, std::size_t count, bool subtract) {
    for (std::size_t r = 0; r < count; ++r) {
        const double f = factors[r];
        const double* x = rows[r];
        for (std::size_t c = 0; c < width; ++c) {
            into[c] = subtract ? into[c] - f * x[c] : into[c] + f * x[c];
        }
    }
}

// Columns a vector at a time, Rows rows per load and store of into; a
// partial vector at the end goes through the same steps one column at a time.
template <typename Vector, int Rows>
__attribute__((always_inline)) inline void accumulateGroups(double* into, std::size_t width,
                                                            const double* const* rows,
                                                            const double* factors,
                                                            std::size_t count, bool subtract) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    const std::size_t vectored = width - width % lanes;
    std::size_t r = 0;
    for (; r + Rows <= count; r += Rows) {
        const double* x[Rows];
        double f[Rows];
        _Pragma("GCC unroll 8") for (int q = 0; q < Rows; ++q) {
            x[q] = rows[r + q];
            f[q] = factors[r + q];
        }
        for (std::size_t c = 0; c < vectored; c += lanes) {
            Vector v;
            std::memcpy(&v, into + c, sizeof(Vector));
            _Pragma("GCC unroll 8") for (int q = 0; q < Rows; ++q) {
                Vector xv;
                std::memcpy(&xv, x[q] + c, sizeof(Vector));
                v = subtract ? v - f[q] * xv : v + f[q] * xv;
            }
            std::memcpy(into + c, &v, sizeof(Vector));
        }
        for (std::size_t c = vectored; c < width; ++c) {
            double v = into[c];
            _Pragma("GCC unroll 8") for (int q = 0; q < Rows; ++q) {
                v = subtract ? v - f[q] * x[q][c] : v + f[q] * x[q][c];
            }
            into[c] = v;
        }
    }
    // The fewer rows left, still in one pass over into.
    const std::size_t rest = count - r;
    if (rest == 0) {
        return;
    }
    const double* const* x = rows + r;
    const double* f = factors + r;
    for (std::size_t c = 0; c < vectored; c += lanes) {
        Vector v;
        std::memcpy(&v, into + c, sizeof(Vector));
        for (std::size_t q = 0; q < rest; ++q) {
            Vector xv;
            std::memcpy(&xv, x[q] + c, sizeof(Vector));
            v = subtract ? v - f[q] * xv : v + f[q] * xv;
        }
        std::memcpy(into + c, &v, sizeof(Vector));
    }
    for (std::size_t c = vectored; c < width; ++c) {
        double v = into[c];
        for (std::size_t q = 0; q < rest; ++q) {
            v = subtract ? v - f[q] * x[q][c] : v + f[q] * x[q][c];
        }
        into[c] = v;
    }
}

// The baseline width: four rows per pass over into, the compiler's pairs of
// lanes.
void sse2Accumulate(double* into, std::size_t width, const double* const* rows,
                    const double* factors, std::size_t count, bool subtract) {
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const double f0 = factors[r], f1 = factors[r + 1], f2 = factors[r + 2],
                     f3 = factors[r + 3];
        const double *x0 = rows[r], *x1 = rows[r + 1], *x2 = rows[r + 2], *x3 = rows[r + 3];
        if (subtract) {
            for (std::size_t c = 0; c < width; ++c) {
                into[c] = (((into[c] - f0 * x0[c]) - f1 * x1[c]) - f2 * x2[c]) - f3 * x3[c];
            }
        } else {
            for (std::size_t c = 0; c < width; ++c) {
                into[c] = (((into[c] + f0 * x0[c]) + f1 * x1[c]) + f2 * x2[c]) + f3 * x3[c];
            }
        }
    }
    scalarAccumulate(into, width, rows + r, factors + r, count - r, subtract);
}

// Leaves the upper halves of the vector registers clean before returning to
// code that may use legacy SSE encodings.
__attribute__((target("avx"), always_inline)) inline void cleanUpperHalves() {
    __builtin_ia32_vzeroupper();
}

// Wider registers only; fused multiply-add stays off in every width, so a
// multiply then an add rounds as in the scalar reference.
__attribute__((target("avx2,no-fma"))) void avx2Dots(const double* const* rows,
                                                     std::size_t rowCount, const double* b,
                                                     std::size_t count, double* out) {
    dotGroups<Lanes4, 4>(rows, rowCount, b, count, out);
    cleanUpperHalves();
}

__attribute__((target("avx512f,no-fma"))) void avx512Dots(const double* const* rows,
                                                          std::size_t rowCount,
                                                          const double* b, std::size_t count,
                                                          double* out) {
    dotGroups<Lanes8, 8>(rows, rowCount, b, count, out);
    VectorUnits::releaseWideRegisters();
}

__attribute__((target("avx2,no-fma"))) void avx2Accumulate(double* into, std::size_t width,
                                                           const double* const* rows,
                                                           const double* factors,
                                                           std::size_t count, bool subtract) {
    accumulateGroups<Lanes4, 8>(into, width, rows, factors, count, subtract);
    cleanUpperHalves();
}

__attribute__((target("avx512f,no-fma"))) void avx512Accumulate(double* into,
                                                                std::size_t width,
                                                                const double* const* rows,
                                                                const double* factors,
                                                                std::size_t count,
                                                                bool subtract) {
    accumulateGroups<Lanes8, 8>(into, width, rows, factors, count, subtract);
    VectorUnits::releaseWideRegisters();
}

}  // namespace

double MatrixKernel::dot(const double* a, const double* b, std::size_t count) {
    return scalarDot(a, b, count);
}

void MatrixKernel::dots(const double* const* rows, std::size_t rowCount, const double* b,
                        std::size_t count, double* out) {
    dots(VectorUnits::widest(), rows, rowCount, b, count, out);
}

void MatrixKernel::dots(Width width, const double* const* rows, std::size_t rowCount,
                        const double* b, std::size_t count, double* out) {
    switch (width) {
        case Width::avx512:
            avx512Dots(rows, rowCount, b, count, out);
            return;
        case Width::avx2:
            avx2Dots(rows, rowCount, b, count, out);
            return;
        case Width::sse2:
        case Width::scalar:
            scalarDots(rows, rowCount, b, count, out);
            return;
    }
}

void MatrixKernel::accumulateRows(double* into, std::size_t width, const double* const* rows,
                                  const double* factors, std::size_t count, bool subtract) {
    accumulateRows(VectorUnits::widest(), into, width, rows, factors, count, subtract);
}

void MatrixKernel::accumulateRows(Width width, double* into, std::size_t columns,
                                  const double* const* rows, const double* factors,
                                  std::size_t count, bool subtract) {
    switch (width) {
        case Width::avx512:
            avx512Accumulate(into, columns, rows, factors, count, subtract);
            return;
        case Width::avx2:
            avx2Accumulate(into, columns, rows, factors, count, subtract);
            return;
        case Width::sse2:
            sse2Accumulate(into, columns, rows, factors, count, subtract);
            return;
        case Width::scalar:
            scalarAccumulate(into, columns, rows, factors, count, subtract);
            return;
    }
}

}  // namespace ostrel
