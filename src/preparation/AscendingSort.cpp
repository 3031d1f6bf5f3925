#include "preparation/AscendingSort.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "config/Interruption.hpp"

namespace ostrel {

namespace {

constexpr int digitBits = 11;
constexpr int digitCount = (64 + digitBits - 1) / digitBits;
constexpr std::size_t bucketCount = std::size_t{1} << digitBits;
constexpr std::uint64_t digitMask = bucketCount - 1;
constexpr std::uint64_t signBit = std::uint64_t{1} << 63;
constexpr std::uint64_t negativeZero = signBit;
constexpr std::uint64_t infinityBits = 0x7ff0000000000000ULL;

std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Keys ascend as the values do: a positive value gets its sign bit set, a
// negative one all its bits flipped (larger magnitudes give smaller keys).
// Written without branches: the signs of a sample come in no order.
std::uint64_t keyOf(std::uint64_t bits) {
    const std::uint64_t negative = std::uint64_t{0} - (bits >> 63);
    return bits ^ (negative | signBit);
}

std::uint64_t bitsOfKey(std::uint64_t key) {
    const std::uint64_t negative = (key >> 63) - 1;
    return key ^ (negative | signBit);
}

// Keys live in the double arrays as raw bit patterns, moved by memcpy only:
// no floating-point operation ever touches them.
std::uint64_t load(const double* slot) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, slot, sizeof bits);
    return bits;
}

void store(double* slot, std::uint64_t bits) {
    std::memcpy(slot, &bits, sizeof bits);
}

// One stable distribution pass on one digit; the first pass reads values and
// the last writes them, the passes between move keys.
template <bool fromValues, bool toValues>
void distribute(const double* from, double* to, std::size_t count, int shift,
                std::size_t* offsets) {
    for (std::size_t i = 0; i < count; ++i) {
        if ((i & 65535) == 65535) {
            Interruption::poll();
        }
        const std::uint64_t word = load(from + i);
        const std::uint64_t key = fromValues ? keyOf(word) : word;
        const std::size_t bucket = static_cast<std::size_t>((key >> shift) & digitMask);
        store(to + offsets[bucket]++, toValues ? bitsOfKey(key) : key);
    }
}

}  // namespace

namespace {

// The histograms count in 32 bits.
bool radixFits(std::size_t count) {
    return count >= AscendingSort::radixThreshold && count <= UINT32_MAX;
}

}  // namespace

void AscendingSort::sort(std::vector<double>& values) {
    if (!radixFits(values.size())) {
        std::sort(values.begin(), values.end());
        return;
    }
    radixSort(values.data(), values.size(), values);
}

std::vector<double> AscendingSort::sortedCopy(const double* data, std::size_t count) {
    if (!radixFits(count)) {
        std::vector<double> sorted(data, data + count);
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::vector<double> sorted(count);
    radixSort(data, count, sorted);
    return sorted;
}

void AscendingSort::radixSort(const double* source, std::size_t count,
                              std::vector<double>& sorted) {
    // Every digit's histogram in one reading of the values; 32-bit counts
    // keep all six in the first-level cache.
    static_assert(digitCount == 6, "the histogram loop counts six digits");
    std::vector<std::uint32_t> histograms(digitCount * bucketCount, 0);
    std::uint32_t* const h = histograms.data();
    bool equalOnlyByValue = false;
    for (std::size_t i = 0; i < count; ++i) {
        if ((i & 65535) == 65535) {
            Interruption::poll();
        }
        const std::uint64_t bits = bitsOf(source[i]);
        equalOnlyByValue |= bits == negativeZero || (bits & ~signBit) > infinityBits;
        const std::uint64_t key = keyOf(bits);
        ++h[0 * bucketCount + (key & digitMask)];
        ++h[1 * bucketCount + ((key >> (1 * digitBits)) & digitMask)];
        ++h[2 * bucketCount + ((key >> (2 * digitBits)) & digitMask)];
        ++h[3 * bucketCount + ((key >> (3 * digitBits)) & digitMask)];
        ++h[4 * bucketCount + ((key >> (4 * digitBits)) & digitMask)];
        ++h[5 * bucketCount + ((key >> (5 * digitBits)) & digitMask)];
    }
    if (equalOnlyByValue) {
        if (source != sorted.data()) {
            std::copy(source, source + count, sorted.data());
        }
        std::sort(sorted.begin(), sorted.end());
        return;
    }

    // A digit that all values share moves nothing.
    std::vector<int> passes;
    for (int d = 0; d < digitCount; ++d) {
        const std::uint32_t* histogram = h + static_cast<std::size_t>(d) * bucketCount;
        if (std::find(histogram, histogram + bucketCount, static_cast<std::uint32_t>(count)) ==
            histogram + bucketCount) {
            passes.push_back(d);
        }
    }
    const int passCount = static_cast<int>(passes.size());
    if (passCount == 0) {
        if (source != sorted.data()) {
            std::copy(source, source + count, sorted.data());
        }
        return;
    }

    // Passes alternate between sorted and scratch and the last one lands in
    // sorted; sorting in place with an odd number of passes, the first pass
    // must not write over its own input, so the last lands in scratch and is
    // copied back.
    // Left uninitialised: the first pass writes every element it reads later.
    const std::unique_ptr<double[]> scratch(new double[count]);
    const bool inPlace = source == sorted.data();
    const int finalBuffer = inPlace && passCount % 2 == 1 ? 1 : 0;
    double* const buffers[2] = {sorted.data(), scratch.get()};
    const double* from = source;
    std::array<std::size_t, bucketCount> offsets{};
    for (int p = 0; p < passCount; ++p) {
        const int d = passes[static_cast<std::size_t>(p)];
        const std::uint32_t* histogram = h + static_cast<std::size_t>(d) * bucketCount;
        std::size_t start = 0;
        for (std::size_t b = 0; b < bucketCount; ++b) {
            offsets[b] = start;
            start += histogram[b];
        }
        double* to = buffers[(finalBuffer + passCount - 1 - p) % 2];
        const int shift = d * digitBits;
        const bool first = p == 0;
        const bool last = p == passCount - 1;
        if (first && last) {
            distribute<true, true>(from, to, count, shift, offsets.data());
        } else if (first) {
            distribute<true, false>(from, to, count, shift, offsets.data());
        } else if (last) {
            distribute<false, true>(from, to, count, shift, offsets.data());
        } else {
            distribute<false, false>(from, to, count, shift, offsets.data());
        }
        from = to;
    }
    if (finalBuffer == 1) {
        std::copy(scratch.get(), scratch.get() + count, sorted.data());
    }
}

}  // namespace ostrel
