// The three-term recurrences that extend the basis tables row by row.
#include "engine/basis/ChebyShev.hpp"

#include <cstddef>
#include <stdexcept>

namespace ostrel {

namespace {

// Row access with the bounds check the recurrences rely on: a row that is not
// there yet is reported the same way for every table.
const std::vector<double>& row(const std::vector<std::vector<double>>& table, int k) {
    // The sign is tested first, since a negative k would turn into a huge index in the cast.
    if (k < 0 || static_cast<std::size_t>(k) >= table.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return table[static_cast<std::size_t>(k)];
}

// Maps a node from [0, 1] to the Chebyshev interval [-1, 1]: x = 0.25 becomes -0.5.
double argument(const double* nodes, int i) {
    const double x = nodes[i];
    return x + x - 1.0;
}

}  // namespace

ChebyShev::~ChebyShev() = default;

// Expects an empty table, because a row's position is its polynomial's degree. The nodes are not
// copied and must outlive later addValueRow calls, which read them again.
void ChebyShev::startValues(const double* newNodes, int count) {
    nodes = newNodes;
    nodeCount = count;
    std::vector<double> constant(static_cast<std::size_t>(count), 1.0);
    std::vector<double> linear(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        linear[static_cast<std::size_t>(i)] = argument(nodes, i);
    }
    values.push_back(std::move(constant));
    values.push_back(std::move(linear));
}

// The derivative is taken with respect to t, not x, so row 1 is 1 rather than 2.
void ChebyShev::startDerivatives(const double* newNodes, int count) {
    nodes = newNodes;
    nodeCount = count;
    derivatives.emplace_back(static_cast<std::size_t>(count), 0.0);
    derivatives.emplace_back(static_cast<std::size_t>(count), 1.0);
}

// Uses T_k = 2t T_(k-1) - T_(k-2). At x = 0.75, t is 0.5 and row 2 becomes 1 * 0.5 - 1 = -0.5.
std::vector<double> ChebyShev::addValueRow(int k) {
    const std::vector<double>& previous = row(values, k - 1);
    const std::vector<double>& beforePrevious = row(values, k - 2);
    std::vector<double> next(static_cast<std::size_t>(nodeCount));
    for (int i = 0; i < nodeCount; ++i) {
        const std::size_t u = static_cast<std::size_t>(i);
        const double t = argument(nodes, i);
        next[u] = (2.0 * t) * previous[u] - beforePrevious[u];
    }
    // Appending may reallocate the table and invalidate previous and beforePrevious, so it has to
    // come after the loop.
    values.push_back(next);
    return next;
}

// Differentiates the value recurrence, so value row k - 1 must already exist. For k = 2 and t =
// 0.5 it gives 1 * 1 + 2 * 0.5 - 0 = 2, which is 4t.
std::vector<double> ChebyShev::addDerivativeRow(int k) {
    const std::vector<double>& value = row(values, k - 1);
    const std::vector<double>& previous = row(derivatives, k - 1);
    const std::vector<double>& beforePrevious = row(derivatives, k - 2);
    std::vector<double> next(static_cast<std::size_t>(nodeCount));
    for (int i = 0; i < nodeCount; ++i) {
        const std::size_t u = static_cast<std::size_t>(i);
        const double t = argument(nodes, i);
        next[u] = (2.0 * t) * previous[u] + 2.0 * value[u] - beforePrevious[u];
    }
    derivatives.push_back(next);
    return next;
}

}  // namespace ostrel
