// The NodeKernel loops for each vector width, each doing the scalar loop's
// operations in the scalar loop's order.
#include "engine/kernels/NodeKernel.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ostrel {

namespace {

// Vectors of doubles that may sit at any 8-byte boundary.
typedef double Lanes2 __attribute__((vector_size(16), aligned(8)));
typedef double Lanes4 __attribute__((vector_size(32), aligned(8)));
typedef double Lanes8 __attribute__((vector_size(64), aligned(8)));

// The references every vector path reproduces.
void scalarClenshaw(const double* t, std::size_t count, const double* lambda, int terms,
                    double* out) {
    // Example with terms = 3, t[i] = 0.5, lambda[1] = 1 and lambda[2] = 2: twice is 1, k = 2 gives
    // b0 = 2, k = 1 gives b0 = 1 + 2 - 0 = 3 with b2 = 2, and out is 0.5 * 3 - 2 = -0.5, which is
    // 1 * T_1 + 2 * T_2 at 0.5. lambda[0] is never read, so a caller that wants the constant term
    // adds it separately.
    for (std::size_t i = 0; i < count; ++i) {
        const double twice = 2.0 * t[i];
        double b1 = 0.0;
        double b2 = 0.0;
        for (int k = terms - 1; k >= 1; --k) {
            const double b0 = lambda[k] + twice * b1 - b2;
            b2 = b1;
            b1 = b0;
        }
        // After the loop b1 and b2 hold b_1 and b_2. The closing step multiplies by t[i] and not
        // by twice, because T_1 is t while the recurrence carries 2t.
        out[i] = t[i] * b1 - b2;
    }
}

// Both the state and the sums are updated in place: before and now advance by steps, so another
// call carries on where this one stopped, and the products are added to what sums already holds,
// so the caller sets the starting values.
void scalarMomentSteps(double* before, double* now, const double* twice, const double* weight,
                       std::size_t count, double* sums, std::size_t steps) {
    for (std::size_t m = 0; m < steps; ++m) {
        double* into = sums + 8 * m;
        for (std::size_t i = 0; i < count; ++i) {
            const double next = twice[i] * now[i] - before[i];
            // Eight separate partial sums per step let a vector of 2, 4 or 8 lanes add the same
            // terms in the same order as this loop. Node 10 in the second step (m = 1) lands in
            // sums[8 + 2].
            into[i % 8] += weight[i] * next;
            before[i] = now[i];
            now[i] = next;
        }
    }
}

double scalarLargest(const double* x, std::size_t count) {
    double largest = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        // The argument order matters: std::max returns its first argument unless that is less than
        // the second, so a NaN in x[i] compares false and is passed over, and an equal value does
        // not replace the one held.
        largest = std::max(largest, x[i]);
    }
    return largest;
}

// Four vectors of lanes, each lane the loop over its own share of the
// values, then the lanes in the same way: equal values are equal bits but
// for +0 and -0, so the result is the loop's unless it is a zero, which the
// loop takes from the first zero.
template <typename Vector>
__attribute__((always_inline)) inline double vectorLargest(const double* x, std::size_t count) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    // One pass takes 16 values with Lanes4 and 32 with Lanes8. The four accumulators do not depend
    // on each other, so their comparisons can overlap.
    constexpr std::size_t step = 4 * lanes;
    const double lowest = -std::numeric_limits<double>::infinity();
    Vector acc[4];
    for (Vector& a : acc) {
        // Adding a scalar to a zero vector spreads it over all lanes. Starting from -infinity also
        // gives the right answer when the main loop never runs or count is 0.
        a = Vector{} + lowest;
    }
    std::size_t i = 0;
    // The test adds to i and does not subtract from count, because count - step would wrap around
    // for an unsigned count smaller than step.
    for (; i + step <= count; i += step) {
        for (std::size_t k = 0; k < 4; ++k) {
            Vector v;
            std::memcpy(&v, x + i + lanes * k, sizeof(Vector));
            // The comparison and the choice work lane by lane. Keeping acc[k] when the comparison
            // is false treats ties and NaN as std::max(largest, x[i]) does, so swapping the
            // operands would let a NaN in.
            acc[k] = acc[k] < v ? v : acc[k];
        }
    }
    double largest = lowest;
    for (const Vector& a : acc) {
        double lane[lanes];
        std::memcpy(lane, &a, sizeof(lane));
        for (const double value : lane) {
            largest = std::max(largest, value);
        }
    }
    for (; i < count; ++i) {
        largest = std::max(largest, x[i]);
    }
    // The test matches +0 and -0 alike. The lanes may have met the zeros in another order than the
    // scalar loop, so the values are searched again from the front: for {-1, -0, +0} the result is
    // -0, as in scalarLargest.
    if (largest == 0.0) {
        for (std::size_t j = 0; j < count; ++j) {
            if (x[j] == 0.0) {
                return x[j];
            }
        }
    }
    return largest;
}

// The node-by-node reference: eight nodes go through each step together,
// so that no step waits on the one before it.
void scalarDerivatives(const double* t, std::size_t count, int derivative, int highest,
                       double* into, std::size_t stride) {
    constexpr std::size_t block = 8;
    for (std::size_t first = 0; first < count; first += block) {
        // The last block may be shorter than eight. Since first < count here, the subtraction
        // cannot wrap.
        const std::size_t size = std::min(block, count - first);
        double v0[block], v1[block], d0[block], d1[block];
        double s0[block], s1[block], u0[block], u1[block];
        for (std::size_t l = 0; l < size; ++l) {
            // The starting state is j = 1: v0 and v1 are T_0 = 1 and T_1 = t, d their first
            // derivatives 0 and 1, and s and u their second and third derivatives, which are all
            // zero.
            v0[l] = 1.0, v1[l] = t[first + l];
            d0[l] = 0.0, d1[l] = 1.0;
            s0[l] = 0.0, s1[l] = 0.0;
            u0[l] = 0.0, u1[l] = 0.0;
        }
        for (int j = 1; j <= highest; ++j) {
            for (std::size_t l = 0; l < size; ++l) {
                const std::size_t i = first + l;
                // The value is written before the state advances, so column j - 1 receives T_j.
                // The second derivatives start 0, 4, 24t: j = 1 writes the initial zero, and the
                // step after it gives 0 + 4 * 1 - 0 = 4 for T_2. A stride below highest would make
                // the rows of neighbouring nodes overlap.
                into[i * stride + static_cast<std::size_t>(j - 1)] =
                    derivative == 3 ? u1[l] : s1[l];
                // Differentiating 2t T_j n times leaves 2t times the n-th derivative plus 2n times
                // the one below it, hence the factors 2, 4 and 6. The four new values must all be
                // formed before the shifts that follow, because d2 reads v1, s2 reads d1 and u2
                // reads s1 as they stand at step j.
                const double v2 = 2.0 * t[i] * v1[l] - v0[l];
                const double d2 = 2.0 * t[i] * d1[l] + 2.0 * v1[l] - d0[l];
                const double s2 = 2.0 * t[i] * s1[l] + 4.0 * d1[l] - s0[l];
                const double u2 = 2.0 * t[i] * u1[l] + 6.0 * s1[l] - u0[l];
                v0[l] = v1[l], v1[l] = v2;
                d0[l] = d1[l], d1[l] = d2;
                s0[l] = s1[l], s1[l] = s2;
                u0[l] = u1[l], u1[l] = u2;
            }
        }
    }
}

// A vector of nodes through every step, eight steps' values kept and then
// written node by node, a node's eight entries side by side; a partial
// vector of nodes runs on a copy padded with zeros.
template <typename Vector>
__attribute__((always_inline)) inline void vectorDerivatives(const double* t, std::size_t count,
                                                             int derivative, int highest,
                                                             double* into, std::size_t stride) {
    constexpr std::size_t lanes = sizeof(Vector) / sizeof(double);
    const std::size_t steps = static_cast<std::size_t>(highest);
    for (std::size_t first = 0; first < count; first += lanes) {
        const std::size_t size = std::min(lanes, count - first);
        // The initialiser zeroes the lanes that the copy does not fill. A zero is an ordinary
        // node, so the spare lanes compute harmless values that the write loop below leaves out.
        double x[lanes] = {};
        std::copy(t + first, t + first + size, x);
        Vector node;
        std::memcpy(&node, x, sizeof(Vector));
        Vector v0 = Vector{} + 1.0, v1 = node;
        Vector d0 = Vector{}, d1 = Vector{} + 1.0;
        Vector s0 = Vector{}, s1 = Vector{};
        Vector u0 = Vector{}, u1 = Vector{};
        // Values come out step by step with the nodes side by side, while into wants a node's
        // steps side by side. This buffer holds up to eight steps so that they can be turned round
        // in one go.
        double values[8][lanes];
        for (std::size_t j0 = 0; j0 < steps; j0 += 8) {
            // With highest = 10 the first round takes 8 steps and the second takes 2. The
            // recurrence state lives outside this loop, so the second round goes on from T_9.
            const std::size_t taken = std::min<std::size_t>(8, steps - j0);
            for (std::size_t q = 0; q < taken; ++q) {
                // As in scalarDerivatives, the current value is saved before the step that
                // replaces it. Any derivative other than 3 selects the second.
                const Vector out = derivative == 3 ? u1 : s1;
                std::memcpy(values[q], &out, sizeof(Vector));
                const Vector v2 = 2.0 * node * v1 - v0;
                const Vector d2 = 2.0 * node * d1 + 2.0 * v1 - d0;
                const Vector s2 = 2.0 * node * s1 + 4.0 * d1 - s0;
                const Vector u2 = 2.0 * node * u1 + 6.0 * s1 - u0;
                v0 = v1, v1 = v2;
                d0 = d1, d1 = d2;
                s0 = s1, s1 = s2;
                u0 = u1, u1 = u2;
            }
            // The bound is size, not lanes, so results of padded lanes never reach into, where
            // they could run past the last node's row.
            for (std::size_t l = 0; l < size; ++l) {
                double* row = into + (first + l) * stride + j0;
                for (std::size_t q = 0; q < taken; ++q) {
                    row[q] = values[q][l];
                }
            }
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
    // Handles exactly one group: it reads group doubles from x and writes group doubles to into,
    // which is why a shorter remainder has to go through padded buffers.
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
        // The terms form the outer loop and the blocks the inner one, the reverse of the scalar
        // nesting. The nodes do not depend on each other, so the sequence of operations on any
        // single node stays the same.
        for (int k = terms - 1; k >= 1; --k) {
            const double c = lambda[k];
            _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
                // Evaluation runs left to right, (c + twice * b1) - b2, which is the grouping in
                // scalarClenshaw. Regrouping the sum could change the last bit of the result.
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
    // With 64 nodes to a group and count = 70, one full run is followed by a padded run for the
    // last 6. paddedOut needs no initial values because run fills all of it, and just count - i
    // results are copied back.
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
    // Lanes2 makes four sweeps, starting at 0, 2, 4 and 6, Lanes4 makes two and Lanes8 one. The
    // sweeps touch separate nodes, so each node advances by Steps once per call.
    for (std::size_t first = 0; first < 8; first += lanes) {
        Vector acc[Steps];
        _Pragma("GCC unroll 16") for (int k = 0; k < Steps; ++k) {
            // The partial sums start from what is already in memory, which matches the += of the
            // scalar loop. Starting from zero and adding the old value at the end would round
            // differently.
            std::memcpy(&acc[k], sums + 8 * k + first, sizeof(Vector));
        }
        // Moving by eight keeps a lane on the same value of i % 8: with Lanes4 and first = 4, i =
        // 12 covers nodes 12 to 15, which belong to slots 4 to 7. The loads stay in bounds because
        // count is a multiple of 8.
        for (std::size_t i = first; i < count; i += 8) {
            Vector t2, w, b, c;
            std::memcpy(&t2, twice + i, sizeof(Vector));
            std::memcpy(&w, weight + i, sizeof(Vector));
            std::memcpy(&b, before + i, sizeof(Vector));
            std::memcpy(&c, now + i, sizeof(Vector));
            // A node runs through all Steps steps before the next node is loaded, where the scalar
            // loop takes all nodes through one step first. A given partial sum still receives its
            // nodes in ascending i, so its rounding is unchanged.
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
    // A pass leaves before and now at its last two steps, and the next pass starts from them, so
    // the passes must run in this order. With Steps = 16 and steps = 29 they take 16, 8 and 5
    // steps.
    for (; m + Steps <= steps; m += Steps) {
        stepsPass<Vector, Steps>(before, now, twice, weight, count, sums + 8 * m);
    }
    // This matters to the 16-step form alone. With Steps = 8 the loop above already leaves fewer
    // than eight, and after this pass the same holds for 16, which is what lets the switch stop at
    // 7.
    if (Steps > 8 && m + 8 <= steps) {
        stepsPass<Vector, 8>(before, now, twice, weight, count, sums + 8 * m);
        m += 8;
    }
    double* rest = sums + 8 * m;
    // Steps is a template argument, so each remaining length needs its own instantiation. A
    // remainder of zero falls to default and does nothing.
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

// SSE2 belongs to the x86-64 baseline, so this function and the next carry no target attribute.
// Four vectors of two lanes make groups of eight nodes.
void sse2Clenshaw(const double* t, std::size_t count, const double* lambda, int terms,
                  double* out) {
    clenshawBlocks<Lanes2, 4>(t, count, lambda, terms, out);
}

void sse2MomentSteps(double* before, double* now, const double* twice, const double* weight,
                     std::size_t count, double* sums, std::size_t steps) {
    // Eight partial sums together with t2, w, b, c and next come to 13 vectors, within the 16
    // vector registers of x86-64 below AVX-512. A larger Steps would soon spill.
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
    // The template is always_inline, so its body is compiled inside this function and takes on the
    // target set here, including no-fma.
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
    // twice, b1 and b2 for eight blocks are 24 vectors, which fit the 32 registers of AVX-512. The
    // group is 64 nodes.
    clenshawBlocks<Lanes8, 8>(t, count, lambda, terms, out);
    VectorUnits::releaseWideRegisters();
}

__attribute__((target("avx512f,no-fma"))) void avx512MomentSteps(double* before, double* now,
                                                                 const double* twice,
                                                                 const double* weight,
                                                                 std::size_t count,
                                                                 double* sums,
                                                                 std::size_t steps) {
    // The larger register file has room for sixteen partial sums at once, so a node is loaded and
    // stored half as often as with eight steps.
    allSteps<Lanes8, 16>(before, now, twice, weight, count, sums, steps);
    VectorUnits::releaseWideRegisters();
}

__attribute__((target("avx2,no-fma"))) void avx2Derivatives(const double* t,
                                                            std::size_t count, int derivative,
                                                            int highest, double* into,
                                                            std::size_t stride) {
    vectorDerivatives<Lanes4>(t, count, derivative, highest, into, stride);
    cleanUpperHalves();
}

__attribute__((target("avx512f,no-fma"))) void avx512Derivatives(const double* t,
                                                                 std::size_t count,
                                                                 int derivative, int highest,
                                                                 double* into,
                                                                 std::size_t stride) {
    vectorDerivatives<Lanes8>(t, count, derivative, highest, into, stride);
    VectorUnits::releaseWideRegisters();
}

// Only comparisons happen here, with no multiply that could be fused with an add, so no-fma is not
// needed to match the scalar result.
__attribute__((target("avx2"))) double avx2Largest(const double* x, std::size_t count) {
    const double largest = vectorLargest<Lanes4>(x, count);
    cleanUpperHalves();
    return largest;
}

__attribute__((target("avx512f"))) double avx512Largest(const double* x, std::size_t count) {
    const double largest = vectorLargest<Lanes8>(x, count);
    VectorUnits::releaseWideRegisters();
    return largest;
}

}  // namespace

double NodeKernel::largest(const double* x, std::size_t count) {
    return largest(VectorUnits::widest(), x, count);
}

// A width named explicitly is used as given, with no check against the processor, so the caller
// must pass one that the machine supports. sse2 shares the scalar loop, which gives the same
// result.
double NodeKernel::largest(Width width, const double* x, std::size_t count) {
    switch (width) {
        case Width::avx512:
            return avx512Largest(x, count);
        case Width::avx2:
            return avx2Largest(x, count);
        case Width::sse2:
        case Width::scalar:
            break;
    }
    return scalarLargest(x, count);
}

void NodeKernel::derivatives(const double* t, std::size_t count, int derivative, int highest,
                             double* into, std::size_t stride) {
    derivatives(VectorUnits::widest(), t, count, derivative, highest, into, stride);
}

void NodeKernel::derivatives(Width width, const double* t, std::size_t count, int derivative,
                             int highest, double* into, std::size_t stride) {
    switch (width) {
        case Width::avx512:
            avx512Derivatives(t, count, derivative, highest, into, stride);
            return;
        case Width::avx2:
            avx2Derivatives(t, count, derivative, highest, into, stride);
            return;
        // There is no two-lane version: sse2 takes the scalar path, whose blocks of eight nodes
        // already keep independent recurrences side by side.
        case Width::sse2:
        case Width::scalar:
            scalarDerivatives(t, count, derivative, highest, into, stride);
            return;
    }
}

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

// The vector widths rely on count being a multiple of 8, since they load whole vectors at each
// stride of eight; the scalar path alone would work for other counts.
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
