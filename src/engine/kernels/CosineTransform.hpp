// The type-I cosine transform on a Clenshaw-Curtis rule's nodes: the series at
// every node, and the Chebyshev moments of weights at the nodes, in
// O(N log N) instead of O(N k).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace ostrel {

// y_m = x_0 + (-1)^m x_N + 2 sum_(0 < j < N) x_j cos(pi j m / N), m = 0 .. N,
// for N + 1 values x: on the nodes t_j = cos(pi j / N), where T_m(t_j) =
// cos(pi j m / N), it gives both
//   the series sum_k c_k T_k(t_j) at every node (x = c, ends 0), and
//   the moments sum_j v_j T_m(t_j) of node values v (x = v, ends doubled),
// each as y / 2. A real FFT of length 2N (pocketfft's), single-threaded: its
// operations and their order depend on N alone, so the same values give the
// same bits in any thread and on any processor.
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
