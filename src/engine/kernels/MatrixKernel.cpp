// The MatrixKernel loops for each vector width, each doing the scalar loop's
// operations in the scalar loop's order.
#include "engine/kernels/MatrixKernel.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace ostrel {

namespace {

// Vectors of doubles that may sit at any 8-byte boundary.
typedef double Lanes4 __attribute__((vector_size(32), aligned(8)));
// One Lanes8 holds the eight partial sums of a dot product; with Lanes4 the same eight take two
// vectors. The templates below get their loop counts from sizeof(Vector) / sizeof(double), so a
// new width must divide 8 evenly.
typedef double Lanes8 __attribute__((vector_size(64), aligned(8)));

// The reference every vector path reproduces: independent chains the
// compiler keeps in the baseline's vector registers.
double scalarDot(const double* a, const double* b, std::size_t count) {
    // The number of partial sums is fixed at eight whatever the register width, because it decides
    // which terms are added to which. A different number here would group the terms differently
    // from dotGroups() and crossPass() and change the rounding.
    double partial[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) {
            partial[j] += a[i + j] * b[i + j];
        }
    }
    // Floating-point addition is not associative, so the parentheses are part of the result. The
    // same tree is written out in dotGroups() and crossPass() and built from shuffles in
    // reduceEight(); a change to one must be made in all of them.
    double sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                 ((partial[4] + partial[5]) + (partial[6] + partial[7]));
    // The tail joins the finished sum, not the partial sums. With count = 11 the loop above takes
    // terms 0 to 7 and this one adds 8, 9 and 10 in turn; with count below 8 only this loop runs,
    // starting from 0, and count = 0 returns 0.
    for (; i < count; ++i) {
        sum += a[i] * b[i];
    }
    return sum;
}

void scalarDots(const double* const* rows, std::size_t rowCount, const double* b,
                std::size_t count, double* out) {
    // Rows do not interact, so this plain loop is the reference for dotGroups(), which only
    // interleaves the work of several rows.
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
    // Four lanes give two vectors per row and eight lanes give one, so a row always has exactly
    // eight partial sums.
    constexpr int perRow = 8 / lanes;
    // The part of count that whole groups of eight cover: 19 gives 16, and terms 16 to 18 are left
    // to finish().
    const std::size_t blocked = count - count % 8;
    std::size_t r = 0;
    // Turns one row's accumulators into its dot product. acc must point at perRow adjacent
    // vectors: copied out in memory order, lane k of vector p becomes partial[lanes * p + k], the
    // numbering scalarDot() uses. The reduction and the tail then follow scalarDot() step by step.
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
    // Grouping rows cannot change a result, since a row's accumulators take only that row's
    // products. With Rows = 8 and ten rows, rows 0 to 7 go together and rows 8 and 9 go through
    // the single-row loop below.
    for (; r + Rows <= rowCount; r += Rows) {
        Vector acc[Rows][perRow];
        // The trip counts are compile-time constants no larger than the unroll factors, so these
        // short loops can be unrolled completely and each accumulator can stay in a register of
        // its own.
        _Pragma("GCC unroll 8") for (int q = 0; q < Rows; ++q) {
            _Pragma("GCC unroll 2") for (int p = 0; p < perRow; ++p) {
                acc[q][p] = Vector{};
            }
        }
        for (std::size_t i = 0; i < blocked; i += 8) {
            Vector bv[perRow];
            _Pragma("GCC unroll 2") for (int p = 0; p < perRow; ++p) {
                // memcpy is the load: it needs no alignment beyond that of the doubles. Each piece
                // of b is read once here and then used for all the rows of the group, which is the
                // gain over one row at a time.
                std::memcpy(&bv[p], b + i + lanes * p, sizeof(Vector));
            }
            _Pragma("GCC unroll 8") for (int q = 0; q < Rows; ++q) {
                _Pragma("GCC unroll 2") for (int p = 0; p < perRow; ++p) {
                    Vector av;
                    std::memcpy(&av, rows[r + q] + i + lanes * p, sizeof(Vector));
                    // The product and the sum must each be rounded, as in the scalar loop; fusing
                    // them would give other last bits.
                    acc[q][p] = acc[q][p] + av * bv[p];
                }
            }
        }
        _Pragma("GCC unroll 8") for (int q = 0; q < Rows; ++q) {
            out[r + q] = finish(acc[q], rows[r + q]);
        }
    }
    // Rows left over from the groups, fewer than Rows of them, each with its own loads of b. They
    // use the same accumulator layout and the same finish().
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

void scalarCrossDots(const double* const* rows, std::size_t rowCount,
                     const double* const* columns, std::size_t columnCount, std::size_t count,
                     double* out) {
    for (std::size_t r = 0; r < rowCount; ++r) {
        for (std::size_t c = 0; c < columnCount; ++c) {
            // The row stride of out is 8 even when there are fewer columns: row 2, column 3 goes
            // to out[19]. With five columns, entries 5 to 7 of each row are left as they were.
            out[8 * r + c] = scalarDot(rows[r], columns[c], count);
        }
    }
}

// __builtin_shuffle wants a mask with as many integer lanes as the data has, of the same size,
// hence 64-bit indices for doubles. Index 0 to 7 picks a lane of the first operand, 8 to 15 a lane
// of the second.
typedef long long Index8 __attribute__((vector_size(64)));

// into[c] = ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7)) for the lanes
// p of acc[c], c < 8: the same additions, each pair's eight columns at once
// in the lanes of one vector.
__attribute__((always_inline)) inline void reduceEight(const Lanes8* acc, double* into) {
    // For columns a and b, even picks a0 b0 a2 b2 a4 b4 a6 b6 and odd picks a1 b1 a3 b3 a5 b5 a7
    // b7. Their sum holds a0 + a1, b0 + b1, a2 + a3, b2 + b3 and so on, the innermost additions of
    // the tree.
    const Index8 even = {0, 8, 2, 10, 4, 12, 6, 14};
    const Index8 odd = {1, 9, 3, 11, 5, 13, 7, 15};
    // These masks move two lanes at a time, since each pair vector now holds two columns side by
    // side. The low mask gathers the p0 + p1 and p4 + p5 sums of four columns, the high mask the
    // matching p2 + p3 and p6 + p7 sums.
    const Index8 lowPairs = {0, 1, 8, 9, 4, 5, 12, 13};
    const Index8 highPairs = {2, 3, 10, 11, 6, 7, 14, 15};
    // Each quad vector holds four columns' first halves of the tree in lanes 0 to 3 and their
    // second halves in lanes 4 to 7. Taking low halves and high halves across both vectors lines
    // the two up for the last addition.
    const Index8 lowHalves = {0, 1, 2, 3, 8, 9, 10, 11};
    const Index8 highHalves = {4, 5, 6, 7, 12, 13, 14, 15};
    // Lanes p0 + p1, p2 + p3, ... of two columns, interleaved.
    Lanes8 pairs[4];
    for (int m = 0; m < 4; ++m) {
        // The even operand stays on the left, as in p0 + p1. Columns 2m and 2m + 1 end up in
        // pairs[m], so column order is kept from step to step.
        pairs[m] = __builtin_shuffle(acc[2 * m], acc[2 * m + 1], even) +
                   __builtin_shuffle(acc[2 * m], acc[2 * m + 1], odd);
    }
    // (p0 + p1) + (p2 + p3) and (p4 + p5) + (p6 + p7) of four columns.
    Lanes8 quads[2];
    for (int m = 0; m < 2; ++m) {
        quads[m] = __builtin_shuffle(pairs[2 * m], pairs[2 * m + 1], lowPairs) +
                   __builtin_shuffle(pairs[2 * m], pairs[2 * m + 1], highPairs);
    }
    // Lanes 0 to 3 come from quads[0] and 4 to 7 from quads[1], so lane c is the finished sum of
    // column c and no reordering is needed before the store.
    const Lanes8 sums = __builtin_shuffle(quads[0], quads[1], lowHalves) +
                        __builtin_shuffle(quads[0], quads[1], highHalves);
    // All eight doubles are written, so into must have room for eight and every column must be
    // wanted.
    std::memcpy(into, &sums, sizeof(sums));
}

// Rows rows against Columns columns at a time, each pair's eight partial
// sums in 8 / lanes vectors; missing columns repeat the pass's first and are
// not stored.
template <typename Vector, int Rows, int Columns>
__attribute__((always_inline)) inline void crossPass(const double* const* rows,
                                                     std::size_t rowCount,
                                                     const double* const* columns,
                                                     std::size_t used, std::size_t count,
                                                     double* out) {
    constexpr int lanes = sizeof(Vector) / sizeof(double);
    constexpr int perPair = 8 / lanes;
    const double* column[Columns];
    for (std::size_t c = 0; c < static_cast<std::size_t>(Columns); ++c) {
        // Padding keeps the column loops at a constant length. With used = 5 and Columns = 8,
        // entries 5 to 7 point at columns[0] again; their sums are computed and dropped. used must
        // be at least 1, which crossGroups() ensures by starting a pass only while columns remain.
        column[c] = columns[c < used ? c : 0];
    }
    // Reduces one row's accumulators, perPair vectors for each column in column order, and writes
    // only the used columns. There is no tail to add because count is a multiple of 8.
    const auto store = [&](const Vector* acc, double* into) {
        // The test has to be made at compile time: reduceEight() takes Lanes8 vectors, so the call
        // would not compile in the Lanes4 instantiation.
        if constexpr (lanes == 8 && Columns == 8) {
            // reduceEight() writes eight entries. With fewer used columns it would overwrite
            // entries of out that belong to no requested column, so such passes take the loop
            // below.
            if (used == 8) {
                reduceEight(acc, into);
                return;
            }
        }
        for (std::size_t c = 0; c < used; ++c) {
            double partial[8];
            std::memcpy(partial, acc + perPair * c, sizeof(partial));
            into[c] = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                      ((partial[4] + partial[5]) + (partial[6] + partial[7]));
        }
    };
    // size is passed only for its type: an integral_constant makes the number of rows a
    // compile-time constant, usable for array sizes and full unrolling. One body thus serves full
    // groups, pairs and single rows.
    const auto group = [&](auto size, std::size_t r) {
        constexpr int taken = decltype(size)::value;
        Vector acc[taken][Columns * perPair];
        _Pragma("GCC unroll 8") for (int q = 0; q < taken; ++q) {
            _Pragma("GCC unroll 16") for (int p = 0; p < Columns * perPair; ++p) {
                acc[q][p] = Vector{};
            }
        }
        // No scalar tail follows this loop, so count must be a multiple of 8; with 12, the second
        // step would read entries 8 to 15 of every row and column.
        for (std::size_t i = 0; i < count; i += 8) {
            // The rows' values are loaded first and held while the columns go by, so a step loads
            // each row piece and each column piece once, however many pairs use them.
            Vector rv[taken][perPair];
            _Pragma("GCC unroll 8") for (int q = 0; q < taken; ++q) {
                _Pragma("GCC unroll 2") for (int p = 0; p < perPair; ++p) {
                    std::memcpy(&rv[q][p], rows[r + static_cast<std::size_t>(q)] + i + lanes * p,
                                sizeof(Vector));
                }
            }
            _Pragma("GCC unroll 8") for (int c = 0; c < Columns; ++c) {
                _Pragma("GCC unroll 2") for (int p = 0; p < perPair; ++p) {
                    Vector cv;
                    std::memcpy(&cv, column[c] + i + lanes * p, sizeof(Vector));
                    _Pragma("GCC unroll 8") for (int q = 0; q < taken; ++q) {
                        // The index perPair * c + p keeps a column's vectors adjacent, as store()
                        // and reduceEight() expect. Each pair of row and column has its own
                        // accumulators, so the interleaving leaves the order of additions within a
                        // pair alone.
                        acc[q][perPair * c + p] = acc[q][perPair * c + p] + rv[q][p] * cv;
                    }
                }
            }
        }
        _Pragma("GCC unroll 8") for (int q = 0; q < taken; ++q) {
            store(acc[q], out + 8 * (r + static_cast<std::size_t>(q)));
        }
    };
    std::size_t r = 0;
    // With Rows = 3 and eight rows, the groups are 0 to 2, 3 to 5 and the pair 6, 7. With Rows = 4
    // and seven rows, they are 0 to 3, the pair 4, 5 and the single row 6.
    for (; r + Rows <= rowCount; r += Rows) {
        group(std::integral_constant<int, Rows>{}, r);
    }
    if constexpr (Rows > 2) {
        // A last pair of rows still shares its loads of the columns.
        if (r + 2 <= rowCount) {
            group(std::integral_constant<int, 2>{}, r);
            r += 2;
        }
    }
    for (; r < rowCount; ++r) {
        group(std::integral_constant<int, 1>{}, r);
    }
}

// The columns Columns at a time.
template <typename Vector, int Rows, int Columns>
__attribute__((always_inline)) inline void crossGroups(const double* const* rows,
                                                       std::size_t rowCount,
                                                       const double* const* columns,
                                                       std::size_t columnCount,
                                                       std::size_t count, double* out) {
    for (std::size_t first = 0; first < columnCount; first += Columns) {
        // Only the last pass can be short. No columns means no pass, and out is not touched.
        const std::size_t used = std::min<std::size_t>(Columns, columnCount - first);
        // Within a pass, column c is written at 8 * r + c; moving out by first makes that 8 * r +
        // first + c. This stays inside row r only while columnCount is at most 8, beyond which the
        // writes would run into the next row's entries.
        crossPass<Vector, Rows, Columns>(rows, rowCount, columns + first, used, count,
                                         out + first);
    }
}

void scalarSubtractLower(double* const* into, std::size_t intoCount, const double* const* rows,
                         const double* const* factors, std::size_t count, std::size_t width) {
    for (std::size_t t = 0; t < intoCount; ++t) {
        double* x = into[t];
        const double* f = factors[t];
        for (std::size_t c = 0; c < width; ++c) {
            double v = x[c];
            // Rows before c hold 0 in column c, so the sum starts at p = c. With count = 3 and
            // width = 8, columns 3 to 7 have no terms and keep their values.
            for (std::size_t p = c; p < count; ++p) {
                v = v - f[p] * rows[p][c];
            }
            x[c] = v;
        }
    }
}

void scalarAddToRows(double* const* into, std::size_t intoCount, const double* const* rows,
                     const double* const* factors, std::size_t count, std::size_t width) {
    for (std::size_t t = 0; t < intoCount; ++t) {
        double* x = into[t];
        const double* f = factors[t];
        // Rows are the outer loop here and columns the outer loop in targetGroups(), yet an entry
        // x[c] receives its products in ascending p in both, which is all its rounding depends on.
        for (std::size_t p = 0; p < count; ++p) {
            for (std::size_t c = 0; c < width; ++c) {
                x[c] = x[c] + f[p] * rows[p][c];
            }
        }
    }
}

// Eight targets at a time, Chunks vectors of columns each in registers
// through every row (for Lower, from the first that is not 0 there), the
// products added or (Lower) subtracted; missing targets take zero factors
// into a scratch row, and the columns past the last whole vector go one at
// a time.
template <typename Vector, int Chunks, bool Lower>
__attribute__((always_inline)) inline void targetGroups(double* const* into,
                                                        std::size_t intoCount,
                                                        const double* const* rows,
                                                        const double* const* factors,
                                                        std::size_t count, std::size_t width) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    // Columns handled by one full pass: 4 for Lanes4 with one chunk, 16 for Lanes8 with two.
    constexpr std::size_t step = lanes * Chunks;
    // Both stay empty, without an allocation, when there are eight targets. They are declared at
    // this level because target and f point into them until the function ends.
    std::vector<double> zeros;
    std::vector<double> scratch;
    double* target[8];
    const double* f[8];
    // The kernel has exactly eight slots, so intoCount must not exceed 8: later targets would be
    // left without an update.
    for (std::size_t t = 0; t < 8; ++t) {
        if (t < intoCount) {
            target[t] = into[t];
            f[t] = factors[t];
        } else {
            if (zeros.empty()) {
                zeros.assign(count, 0.0);
                scratch.assign(width, 0.0);
            }
            // All missing targets share one scratch row. Their loads and stores overlap
            // harmlessly, since what ends up in it is never handed to the caller.
            target[t] = scratch.data();
            f[t] = zeros.data();
        }
    }
    std::size_t c = 0;
    // Updates the columns from the current c on, for all eight targets. c is captured by reference
    // and moved on by the loops below, not in here; chunks gives the number of vectors as a
    // compile-time constant.
    const auto pass = [&](auto chunks) {
        constexpr int used = decltype(chunks)::value;
        Vector acc[8][used];
        _Pragma("GCC unroll 8") for (int t = 0; t < 8; ++t) {
            _Pragma("GCC unroll 4") for (int k = 0; k < used; ++k) {
                // The targets are read once, kept in registers through all the rows and written
                // back at the end. A target must therefore not overlap the rows, the factors or
                // another target, or the result would depend on the width.
                std::memcpy(&acc[t][k], target[t] + c + lanes * k, sizeof(Vector));
            }
        }
        // For Lower, rows before c are 0 in every column of this pass. At c = 16 with two Lanes8
        // chunks the pass covers columns 16 to 31 and starts at row 16; that row's zeros in
        // columns 17 to 31 do enter the products, which is why the signs of zero in the targets
        // matter. Once c reaches count there is nothing to subtract.
        for (std::size_t p = Lower ? c : 0; p < count; ++p) {
            Vector x[used];
            _Pragma("GCC unroll 4") for (int k = 0; k < used; ++k) {
                std::memcpy(&x[k], rows[p] + c + lanes * k, sizeof(Vector));
            }
            _Pragma("GCC unroll 8") for (int t = 0; t < 8; ++t) {
                // One factor multiplies every lane of the row's vectors, so the row is loaded once
                // and only the factor changes from target to target.
                const double factor = f[t][p];
                _Pragma("GCC unroll 4") for (int k = 0; k < used; ++k) {
                    acc[t][k] = Lower ? acc[t][k] - factor * x[k] : acc[t][k] + factor * x[k];
                }
            }
        }
        _Pragma("GCC unroll 8") for (int t = 0; t < 8; ++t) {
            _Pragma("GCC unroll 4") for (int k = 0; k < used; ++k) {
                std::memcpy(target[t] + c + lanes * k, &acc[t][k], sizeof(Vector));
            }
        }
    };
    // With Lanes8 and two chunks, a width of 40 takes passes of 16 columns at 0 and 16, then one
    // single-vector pass at 32. Each column belongs to exactly one pass, so the split does not
    // affect its sum.
    for (; c + step <= width; c += step) {
        pass(std::integral_constant<int, Chunks>{});
    }
    for (; c + lanes <= width; c += lanes) {
        pass(std::integral_constant<int, 1>{});
    }
    // With Lanes8, a width of 21 leaves columns 16 to 20 for this block. The Lower form relies on
    // width being a multiple of 8, which both vector sizes divide, so it has no columns left here.
    if (!Lower && c < width) {
        // The last few columns (only where the rows are whole: the lower
        // rows come in whole vectors), across the targets.
        double tail[8][lanes];
        for (std::size_t t = 0; t < 8; ++t) {
            for (std::size_t k = 0; k < lanes; ++k) {
                // Lanes past width are filled with 0 instead of being read, because the target
                // rows end at width. The loops below stop at width too, so these lanes are never
                // used or stored.
                tail[t][k] = c + k < width ? target[t][c + k] : 0.0;
            }
        }
        // The rows are taken in ascending p, so these columns see the same sequence of additions
        // as those in the vector passes.
        for (std::size_t p = 0; p < count; ++p) {
            for (std::size_t k = 0; c + k < width; ++k) {
                const double x = rows[p][c + k];
                for (std::size_t t = 0; t < 8; ++t) {
                    tail[t][k] = tail[t][k] + f[t][p] * x;
                }
            }
        }
        for (std::size_t t = 0; t < 8; ++t) {
            for (std::size_t k = 0; c + k < width; ++k) {
                target[t][c + k] = tail[t][k];
            }
        }
    }
}

void scalarAccumulate(double* into, std::size_t width, const double* const* rows,
                      const double* factors, std::size_t count, bool subtract) {
    // Also finishes the last rows for sse2Accumulate(). With count = 0, into is left as it was.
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
    // The columns that whole vectors cover: a width of 13 with four lanes gives 12, leaving column
    // 12 to the scalar steps.
    const std::size_t vectored = width - width % lanes;
    std::size_t r = 0;
    // With Rows = 8 and eleven rows, rows 0 to 7 share one pass over into and the last three share
    // another.
    for (; r + Rows <= count; r += Rows) {
        // Local copies of the pointers and factors cannot be changed by the stores to into, so
        // they need not be read again for every vector of columns.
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
                // v carries a vector of into through the rows in ascending order, so each column
                // goes through the scalar loop's chain of operations; into is loaded and stored
                // once for the group instead of once per row.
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
    // Without this return, an even multiple of Rows would still cost a pass that loads and stores
    // into unchanged.
    if (rest == 0) {
        return;
    }
    const double* const* x = rows + r;
    const double* f = factors + r;
    // The same steps as in the full groups, but with a row count known only at run time, from 1 to
    // Rows - 1.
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
    // The columns past the last whole vector again, for the remaining rows.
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
    // With six rows, rows 0 to 3 are combined here and rows 4 and 5 are left to
    // scalarAccumulate().
    for (; r + 4 <= count; r += 4) {
        const double f0 = factors[r], f1 = factors[r + 1], f2 = factors[r + 2],
                     f3 = factors[r + 3];
        const double *x0 = rows[r], *x1 = rows[r + 1], *x2 = rows[r + 2], *x3 = rows[r + 3];
        // The sign is chosen once per group, outside the column loops, which leaves each of them a
        // straight run of arithmetic that is easy to vectorise.
        if (subtract) {
            for (std::size_t c = 0; c < width; ++c) {
                // The nesting applies row r first and row r + 3 last, as four passes of the scalar
                // loop would. Adding up the four products before subtracting them would round
                // differently.
                into[c] = (((into[c] - f0 * x0[c]) - f1 * x1[c]) - f2 * x2[c]) - f3 * x3[c];
            }
        } else {
            for (std::size_t c = 0; c < width; ++c) {
                into[c] = (((into[c] + f0 * x0[c]) + f1 * x1[c]) + f2 * x2[c]) + f3 * x3[c];
            }
        }
    }
    // Takes the zero to three rows left. They must come after the groups to keep the ascending
    // order.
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
    // The template has no target of its own; inlined here, it is compiled for this function's.
    // Four rows of two vectors make eight accumulators, with two more registers for b, out of
    // sixteen.
    dotGroups<Lanes4, 4>(rows, rowCount, b, count, out);
    cleanUpperHalves();
}

__attribute__((target("avx512f,no-fma"))) void avx512Dots(const double* const* rows,
                                                          std::size_t rowCount,
                                                          const double* b, std::size_t count,
                                                          double* out) {
    dotGroups<Lanes8, 8>(rows, rowCount, b, count, out);
    // Comes last, once all results have been written to out and no vector value is needed any
    // more.
    VectorUnits::releaseWideRegisters();
}

__attribute__((target("avx2,no-fma"))) void avx2CrossDots(const double* const* rows,
                                                          std::size_t rowCount,
                                                          const double* const* columns,
                                                          std::size_t columnCount,
                                                          std::size_t count, double* out) {
    // Sixteen registers hold four rows' sums against one column; more
    // columns at once spill them (measured slower than these passes).
    crossGroups<Lanes4, 4, 1>(rows, rowCount, columns, columnCount, count, out);
    cleanUpperHalves();
}

__attribute__((target("avx512f,no-fma"))) void avx512CrossDots(const double* const* rows,
                                                               std::size_t rowCount,
                                                               const double* const* columns,
                                                               std::size_t columnCount,
                                                               std::size_t count, double* out) {
    // Three rows by eight columns make 24 accumulators; with three row vectors and one column
    // vector that is 28 of the 32 registers. A larger block would leave too few.
    crossGroups<Lanes8, 3, 8>(rows, rowCount, columns, columnCount, count, out);
    VectorUnits::releaseWideRegisters();
}

__attribute__((target("avx2,no-fma"))) void avx2SubtractLower(double* const* into,
                                                              std::size_t intoCount,
                                                              const double* const* rows,
                                                              const double* const* factors,
                                                              std::size_t count,
                                                              std::size_t width) {
    // One chunk means eight accumulators, one per target, leaving registers for the row vector,
    // the factor and the product. Two chunks would need all sixteen for the accumulators alone.
    targetGroups<Lanes4, 1, true>(into, intoCount, rows, factors, count, width);
    cleanUpperHalves();
}

__attribute__((target("avx512f,no-fma"))) void avx512SubtractLower(double* const* into,
                                                                   std::size_t intoCount,
                                                                   const double* const* rows,
                                                                   const double* const* factors,
                                                                   std::size_t count,
                                                                   std::size_t width) {
    // With 32 registers, two chunks fit: 16 accumulators and two row vectors, and sixteen columns
    // per walk down the rows.
    targetGroups<Lanes8, 2, true>(into, intoCount, rows, factors, count, width);
    VectorUnits::releaseWideRegisters();
}

__attribute__((target("avx2,no-fma"))) void avx2AddToRows(double* const* into,
                                                          std::size_t intoCount,
                                                          const double* const* rows,
                                                          const double* const* factors,
                                                          std::size_t count, std::size_t width) {
    // The same kernel as avx2SubtractLower() with Lower off: products are added, every row is used
    // from p = 0, and a width that is not a multiple of four is finished column by column.
    targetGroups<Lanes4, 1, false>(into, intoCount, rows, factors, count, width);
    cleanUpperHalves();
}

__attribute__((target("avx512f,no-fma"))) void avx512AddToRows(double* const* into,
                                                               std::size_t intoCount,
                                                               const double* const* rows,
                                                               const double* const* factors,
                                                               std::size_t count,
                                                               std::size_t width) {
    targetGroups<Lanes8, 2, false>(into, intoCount, rows, factors, count, width);
    VectorUnits::releaseWideRegisters();
}

__attribute__((target("avx2,no-fma"))) void avx2Accumulate(double* into, std::size_t width,
                                                           const double* const* rows,
                                                           const double* factors,
                                                           std::size_t count, bool subtract) {
    // Eight rows pass through a single vector of into, so the group size saves loads and stores of
    // into and does not cost an accumulator per row.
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
    // A single product goes straight to the scalar reference, with no choice of width.
    return scalarDot(a, b, count);
}

void MatrixKernel::dots(const double* const* rows, std::size_t rowCount, const double* b,
                        std::size_t count, double* out) {
    // The width is looked up on each call; the overload that takes one lets a caller fix it, for
    // example to compare two widths on the same data.
    dots(VectorUnits::widest(), rows, rowCount, b, count, out);
}

void MatrixKernel::dots(Width width, const double* const* rows, std::size_t rowCount,
                        const double* b, std::size_t count, double* out) {
    // The width is taken as given, with no check against the processor, so a caller must pass one
    // that the machine can run. This holds for all the overloads that take a Width.
    switch (width) {
        case Width::avx512:
            avx512Dots(rows, rowCount, b, count, out);
            return;
        case Width::avx2:
            avx2Dots(rows, rowCount, b, count, out);
            return;
        // sse2 has no loop of its own here: scalarDot() already keeps eight independent sums,
        // which suit two-lane registers.
        case Width::sse2:
        case Width::scalar:
            scalarDots(rows, rowCount, b, count, out);
            return;
    }
}

void MatrixKernel::crossDots(const double* const* rows, std::size_t rowCount,
                             const double* const* columns, std::size_t columnCount,
                             std::size_t count, double* out) {
    crossDots(VectorUnits::widest(), rows, rowCount, columns, columnCount, count, out);
}

void MatrixKernel::crossDots(Width width, const double* const* rows, std::size_t rowCount,
                             const double* const* columns, std::size_t columnCount,
                             std::size_t count, double* out) {
    // out has the same layout in every case, eight entries per row, so callers need not know which
    // width ran.
    switch (width) {
        case Width::avx512:
            avx512CrossDots(rows, rowCount, columns, columnCount, count, out);
            return;
        case Width::avx2:
            avx2CrossDots(rows, rowCount, columns, columnCount, count, out);
            return;
        case Width::sse2:
        case Width::scalar:
            // Only this path would cope with a count that is not a multiple of 8, so a call that
            // works here may still read past the rows in a wider one.
            scalarCrossDots(rows, rowCount, columns, columnCount, count, out);
            return;
    }
}

void MatrixKernel::subtractLowerRows(double* const* into, std::size_t intoCount,
                                     const double* const* rows, const double* const* factors,
                                     std::size_t count, std::size_t width) {
    subtractLowerRows(VectorUnits::widest(), into, intoCount, rows, factors, count, width);
}

void MatrixKernel::subtractLowerRows(Width width, double* const* into, std::size_t intoCount,
                                     const double* const* rows, const double* const* factors,
                                     std::size_t count, std::size_t columns) {
    // In this overload width is the register width and columns the number of columns; in the one
    // above, width is the number of columns. The order of the other arguments is the same.
    switch (width) {
        case Width::avx512:
            avx512SubtractLower(into, intoCount, rows, factors, count, columns);
            return;
        case Width::avx2:
            avx2SubtractLower(into, intoCount, rows, factors, count, columns);
            return;
        case Width::sse2:
        case Width::scalar:
            // Skips the products with the known zeros exactly, column by column, where the vector
            // paths skip them only up to the start of a pass.
            scalarSubtractLower(into, intoCount, rows, factors, count, columns);
            return;
    }
}

void MatrixKernel::addToRows(double* const* into, std::size_t intoCount,
                             const double* const* rows, const double* const* factors,
                             std::size_t count, std::size_t width) {
    addToRows(VectorUnits::widest(), into, intoCount, rows, factors, count, width);
}

void MatrixKernel::addToRows(Width width, double* const* into, std::size_t intoCount,
                             const double* const* rows, const double* const* factors,
                             std::size_t count, std::size_t columns) {
    // Unlike subtractLowerRows(), this puts no condition on the number of columns or on zeros in
    // the rows, as every product is taken in every case.
    switch (width) {
        case Width::avx512:
            avx512AddToRows(into, intoCount, rows, factors, count, columns);
            return;
        case Width::avx2:
            avx2AddToRows(into, intoCount, rows, factors, count, columns);
            return;
        case Width::sse2:
        case Width::scalar:
            scalarAddToRows(into, intoCount, rows, factors, count, columns);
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
    // The one operation with separate sse2 and scalar cases: sse2Accumulate() combines four rows
    // per pass over into, while the scalar loop makes one pass per row. Each entry still takes its
    // products in the same order.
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
