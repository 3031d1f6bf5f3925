// The penalised fit's two loops over a rule's nodes, the series by Clenshaw's
// recurrence and the Chebyshev moments of weights, vectorised without
// changing a bit.
#pragma once

#include <cstddef>

#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

// Every node goes through the scalar loop's multiplications, additions and
// subtractions in the scalar loop's order, each in its own rounding (no fused
// multiply-add in any width): the widths only change how many nodes go through
// them at once, and how the loops over nodes and terms nest, never a bit.
class NodeKernel {
public:
    using Width = VectorUnits::Width;

    // out[i] = t[i] b_1 - b_2, i < count, where b_k = lambda_k + 2 t[i]
    // b_(k+1) - b_(k+2) for k = terms - 1 down to 1 from b_terms =
    // b_(terms+1) = 0: the series sum_(1 <= k < terms) lambda_k T_k(t[i]).
    // terms >= 2.
    static void clenshaw(const double* t, std::size_t count, const double* lambda, int terms,
                         double* out);
    static void clenshaw(Width width, const double* t, std::size_t count, const double* lambda,
                         int terms, double* out);

    // The largest of x[0 .. count) as the loop largest = max(largest, x[i])
    // from -infinity finds it (a NaN never taken, the first of equal values
    // kept, so of +0 and -0 the first); -infinity for none.
    static double largest(const double* x, std::size_t count);
    static double largest(Width width, const double* x, std::size_t count);

    // into[i * stride + j - 1] = the derivative-th derivative (2 or 3) of T_j
    // at t[i], j = 1 .. highest, i < count, by the differentiated recurrences
    //   T_(j+1)'   = 2t T_j'   + 2 T_j   - T_(j-1)',
    //   T_(j+1)''  = 2t T_j''  + 4 T_j'  - T_(j-1)'',
    //   T_(j+1)''' = 2t T_j''' + 6 T_j'' - T_(j-1)''',
    // each node's four in step, 2t taken as 2.0 * t[i] at every step.
    static void derivatives(const double* t, std::size_t count, int derivative, int highest,
                            double* into, std::size_t stride);
    static void derivatives(Width width, const double* t, std::size_t count, int derivative,
                            int highest, double* into, std::size_t stride);

    // Steps m = 1 .. steps of the recurrence T_(m+1) = twice[i] T_m -
    // T_(m-1), from T_(m-1), T_m in before[i], now[i], for count nodes (a
    // multiple of 8): the value of step m is weighed into sums[8 (m - 1) + i %
    // 8] as sums[...] + weight[i] T, node by node in ascending i, so that each
    // of a step's eight partial sums takes its terms in ascending order.
    // before and now end on the last two steps' values.
    static void momentSteps(double* before, double* now, const double* twice,
                            const double* weight, std::size_t count, double* sums,
                            std::size_t steps);
    static void momentSteps(Width width, double* before, double* now, const double* twice,
                            const double* weight, std::size_t count, double* sums,
                            std::size_t steps);
};

}  // namespace ostrel
