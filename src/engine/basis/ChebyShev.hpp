// The Chebyshev basis that every fitted density is a series of, tabulated on a
// prepared sample's fine grid; it belongs to neither method, so it has a folder
// of its own.
#pragma once

#include <vector>

namespace ostrel {

// Tables of T_k(2x - 1) and dT_k/dt at a fixed set of nodes in [0, 1]. Row k of
// each table belongs to polynomial k; rows are only ever appended, in order.
class ChebyShev {
public:
    ChebyShev() = default;
    ChebyShev(const ChebyShev&) = default;
    ChebyShev& operator=(const ChebyShev&) = default;
    virtual ~ChebyShev();

    // Both set the (borrowed) nodes and append rows 0 and 1 of their table.
    void startValues(const double* nodes, int count);
    void startDerivatives(const double* nodes, int count);

    // Append row k and return a copy of it. k must be the current row count
    // (>= 2); out-of-order rows throw std::out_of_range before anything changes.
    std::vector<double> addValueRow(int k);
    std::vector<double> addDerivativeRow(int k);

    int nodeCount = 0;
    const double* nodes = nullptr;  // owned by the prepared sample
    std::vector<std::vector<double>> values;
    std::vector<std::vector<double>> derivatives;
};

}  // namespace ostrel
