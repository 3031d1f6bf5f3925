// The sort every sample goes through before it is prepared: fast on large
// samples, and in exactly std::sort's order, so no fit depends on which ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel {

// Ascending sorts of sample values that give exactly the sequence std::sort
// gives. A large sample is sorted by the bit patterns of its values (linear
// passes instead of n log n comparisons): split into buckets by the leading
// bits in which its values differ, then each bucket by the next bits in which
// its own values differ, as many as leave few values that share them all, and
// so on for those few. That order agrees with operator< on every
// double except two: -0.0 and 0.0 compare equal but differ in their bits, and
// a NaN compares with nothing. A sample holding either, and a small one, goes
// to std::sort.
class AscendingSort {
public:
    // Sorts values in place (with a scratch array of the same size); a large
    // sample's buckets are sorted on up to workers threads, each bucket as on
    // one, so the result is the same for any number.
    static void sort(std::vector<double>& values, std::int32_t workers = 1);
    // The count values at data, ascending; data is only read.
    static std::vector<double> sortedCopy(const double* data, std::size_t count);
    // The values of the pieces joined in their order, ascending, into sorted
    // (without a joined copy); the pieces are emptied. scratch, when given,
    // holds room for all the values (the caller's, allocated where it
    // chooses), of which the sort may touch only a part; otherwise the sort
    // allocates its own.
    static void sortJoined(std::vector<std::vector<double>>& pieces, std::vector<double>& sorted,
                           std::int32_t workers = 1, double* scratch = nullptr);

    // Below this many values std::sort is as fast.
    static constexpr std::size_t radixThreshold = 2048;

private:
    struct Span {
        const double* data;
        std::size_t count;
    };
    // Writes the count values of the spans, ascending, to sorted (of size
    // count, which may hold the values of a single span themselves); release,
    // when given, is emptied once the values have been read; scratch, when
    // given, is room for count values to use instead of a buffer of its own.
    // Into another array than the spans', the buckets are sorted where they
    // lie, and only as much scratch is used as the largest ones take.
    static void radixSort(const std::vector<Span>& spans, std::size_t count,
                          std::vector<double>& sorted, std::int32_t workers = 1,
                          std::vector<std::vector<double>>* release = nullptr,
                          double* scratch = nullptr);
};

}  // namespace ostrel
