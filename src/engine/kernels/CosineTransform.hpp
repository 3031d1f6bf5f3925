// The type-I cosine transform on a Clenshaw-Curtis rule's nodes: every
// Chebyshev moment of values at the nodes at once, in O(N log N) instead of
// O(N) per moment.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace ostrel {

// y_m = x_0 + (-1)^m x_N + 2 sum_(0 < j < N) x_j cos(pi j m / N), m = 0 .. N,
// for N + 1 values x: on the nodes t_j = cos(pi j / N), where T_m(t_j) =
// cos(pi j m / N), the moments sum_j v_j T_m(t_j) of node values v are y / 2
// for x = v with its two end values doubled (and the series sum_k c_k
// T_k(t_j) at every node is y / 2 for x = c with zero ends). A real FFT of
// length 2N (pocketfft's), single-threaded: its operations and their order
// depend on N alone, so the same values give the same bits in any thread
// and on any processor.
class CosineTransform {
public:
    // order N >= 2.
    explicit CosineTransform(int order);
    virtual ~CosineTransform();
    CosineTransform(const CosineTransform&) = delete;
    CosineTransform& operator=(const CosineTransform&) = delete;

    // The transform of this order, planned once per process and shared.
    // Safe to call from several threads; apply() too.
    static std::shared_ptr<const CosineTransform> shared(int order);

    // values (N + 1 of them) replaced by their transform y.
    void apply(std::vector<double>& values) const;

    int order = 0;

private:
    struct Plan;
    std::unique_ptr<const Plan> plan;
};

}  // namespace ostrel
