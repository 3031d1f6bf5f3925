// The quadrature nodes on which the likelihood solver bins its sample and
// normalises its density.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace ostrel {

// The N + 1 Clenshaw-Curtis nodes t_i = cos(pi i / N) on [-1, 1] (descending,
// t_0 = 1, t_N = -1) with their quadrature weights. T_k(t_i) = cos(k i pi / N)
// is read from one table of cosines, so every basis value is exact to the last
// bit whatever k.
class ClenshawCurtis {
public:
    // order N must be even and at least 2.
    explicit ClenshawCurtis(int order);
    virtual ~ClenshawCurtis();

    // The rule of this order, built once per process and shared: its weights
    // cost O(N^2) to compute. Safe to call from several threads.
    static std::shared_ptr<const ClenshawCurtis> shared(int order);

    // T_k at node i.
    double chebyshev(int k, int i) const;

    // The i with t_(i+1) <= t <= t_i, for t in [-1, 1]: the interval that
    // linear binning shares t over. A table of uniform cells gives the start,
    // so a value costs a few comparisons rather than an arc cosine.
    int interval(double t) const;
    // interval(t[k]) into intervals[k], k < count: eight values at a time
    // where the processor has AVX-512, their table entries and nodes read by
    // gathers; a value the first step does not place takes interval().
    void intervals(const double* t, std::size_t count, std::size_t* intervals) const;

    int order = 0;
    std::vector<double> nodes;    // N + 1 values, descending
    std::vector<double> weights;  // N + 1 values, summing to 2
    // cos(pi m / N), m = 0 .. 2N - 1: T_k(t_i) is entry (k i) mod 2N, which
    // loops over k or i can step without multiplying.
    std::vector<double> cosines;

private:
    // For cell c of 4N uniform cells from t = 1 down to -1: the first i whose
    // interval reaches down to the cell's upper end.
    std::vector<int> cellStart;
};

// Inline: binning calls it once for every value of a sample.
inline int ClenshawCurtis::interval(double t) const {
    const int cells = static_cast<int>(cellStart.size());
    int c = static_cast<int>((1.0 - t) * (0.5 * cells));
    c = c < 0 ? 0 : (c >= cells ? cells - 1 : c);
    int i = cellStart[static_cast<std::size_t>(c)];
    // Most cells hold at most one node: t lies in the cell's first interval
    // or the next, chosen without a branch that the values' order would
    // mispredict. The loops below take what is left, from the same start,
    // so the interval is theirs in every case.
    if (!(t > nodes[static_cast<std::size_t>(i)])) {
        const int step = static_cast<int>(i < order - 1) &
                         static_cast<int>(t < nodes[static_cast<std::size_t>(i + 1)]);
        const int next = i + step;
        if (!(next < order - 1 && t < nodes[static_cast<std::size_t>(next + 1)])) {
            return next;
        }
        i = next;
    }
    // The cell's rounding may start one interval off either way.
    while (i > 0 && t > nodes[static_cast<std::size_t>(i)]) {
        --i;
    }
    while (i < order - 1 && t < nodes[static_cast<std::size_t>(i + 1)]) {
        ++i;
    }
    return i;
}

}  // namespace ostrel
