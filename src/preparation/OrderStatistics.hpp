// Order statistics of an unsorted sample without sorting it or copying it
// whole: what a fit needs of its sample's order (extremes, quartiles, median)
// at a few passes' cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel {

// The values at given ranks of count values, as a sort would put them
// (rank 0 the smallest). A strided subsample (subsampleFor(count) values) is
// sorted; each rank's neighbourhood in it brackets the rank in the whole
// sample, and one pass counts the values below each bracket and gathers
// those inside it, which are few. Ties at a bracket's ends are counted, not
// gathered, so heavily tied samples cost no more. Should a bracket miss its
// rank (a sample ordered against the stride), the values are copied and
// selected directly: slower and larger, never wrong. The values found are
// exact order statistics, so they do not depend on how the work was split.
class OrderStatistics {
public:
    // ranks: each below count; any order, repeats allowed. workers: threads
    // for the pass (results are the same for any number).
    static std::vector<double> select(const double* values, std::size_t count,
                                      const std::vector<std::size_t>& ranks,
                                      std::int32_t workers = 1);

    // The subsample's size: an eighth of the values, at most subsampleSize.
    static std::size_t subsampleFor(std::size_t count);

    // At or below this count the values are copied and selected directly.
    static constexpr std::size_t directLimit = std::size_t{1} << 14;
    static constexpr std::size_t subsampleSize = std::size_t{1} << 16;
    // Pieces of the pass, fixed so that the split never depends on workers.
    static constexpr int pieces = 8;
};

}  // namespace ostrel
