// Gaussian quadrature for any probability law on [-1, 1]: the few nodes and
// weights that integrate polynomials of the highest possible degree exactly
// against it, so a smooth integrand needs far fewer evaluations than a rule
// that must also resolve the law's own shape.
#pragma once

#include <vector>

namespace ostrel {

class GaussRule {
public:
    GaussRule() = default;
    virtual ~GaussRule();

    // The count-point Gauss rule of the law that the discrete measure
    // (nodes, weights > 0) stands for: exact for every polynomial of degree
    // below 2 count against that measure. The three-term recurrence of the
    // law's orthogonal polynomials comes from the Stieltjes procedure on the
    // measure, the nodes and weights from the eigenvalues and eigenvectors
    // of its Jacobi matrix (Golub and Welsch). count must be at least 1 and
    // well below the number of distinct nodes.
    static GaussRule forMeasure(const std::vector<double>& nodes,
                                const std::vector<double>& weights, int count);

    std::vector<double> nodes;    // ascending
    std::vector<double> weights;  // positive, summing to the measure's mass
};

}  // namespace ostrel
