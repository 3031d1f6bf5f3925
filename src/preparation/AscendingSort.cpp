// The radix sort behind AscendingSort, and the samples it leaves to std::sort.
#include "preparation/AscendingSort.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "config/Interruption.hpp"
#include "parallel/WorkerPool.hpp"

namespace ostrel {

namespace {

constexpr std::uint64_t signBit = std::uint64_t{1} << 63;
constexpr std::uint64_t negativeZero = signBit;
constexpr std::uint64_t infinityBits = 0x7ff0000000000000ULL;

// The leading digit splits the sample into buckets small enough, for smooth
// samples, to be sorted within the faster caches; the bits below it are then
// sorted bucket by bucket in digits of tailBits. The leading digit grows with
// the sample, one bucket for about 32 values, within these bounds.
constexpr int leadOffset = 5;
constexpr int leadBitsLeast = 8;
constexpr int leadBitsMost = 16;
constexpr int tailBits = 8;
constexpr int tailDigitLimit = 64 / tailBits;
constexpr std::size_t tailCount = std::size_t{1} << tailBits;
constexpr std::uint64_t tailMask = tailCount - 1;
// Buckets smaller than this are sorted by comparisons.
constexpr std::size_t smallBucket = 64;

// From this many values the buckets are sorted on several threads.
constexpr std::size_t parallelFrom = std::size_t{1} << 16;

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

// Sorts the count keys at keys, which agree on every bit from lowBits up, and
// writes them as values to out (of the same size, also used as scratch).
void sortBucket(double* keys, double* out, std::size_t count, int lowBits) {
    if (count < smallBucket) {
        std::uint64_t local[smallBucket];
        for (std::size_t i = 0; i < count; ++i) {
            local[i] = load(keys + i);
        }
        std::sort(local, local + count);
        for (std::size_t i = 0; i < count; ++i) {
            store(out + i, bitsOfKey(local[i]));
        }
        return;
    }
    const int digits = (lowBits + tailBits - 1) / tailBits;
    std::uint32_t histograms[tailDigitLimit][tailCount] = {};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t key = load(keys + i);
        for (int d = 0; d < digits; ++d) {
            ++histograms[d][(key >> (d * tailBits)) & tailMask];
        }
    }
    double* from = keys;
    double* to = out;
    std::size_t offsets[tailCount];
    for (int d = 0; d < digits; ++d) {
        const std::uint32_t* histogram = histograms[d];
        // A digit that all keys share moves nothing.
        if (std::find(histogram, histogram + tailCount, static_cast<std::uint32_t>(count)) !=
            histogram + tailCount) {
            continue;
        }
        std::size_t start = 0;
        for (std::size_t b = 0; b < tailCount; ++b) {
            offsets[b] = start;
            start += histogram[b];
        }
        const int shift = d * tailBits;
        for (std::size_t i = 0; i < count; ++i) {
            if ((i & 65535) == 65535) {
                Interruption::poll();
            }
            const std::uint64_t key = load(from + i);
            store(to + offsets[(key >> shift) & tailMask]++, key);
        }
        std::swap(from, to);
    }
    for (std::size_t i = 0; i < count; ++i) {
        store(out + i, bitsOfKey(load(from + i)));
    }
}

// Joined pieces, once read, are freed.
void releasePieces(std::vector<std::vector<double>>* pieces) {
    if (pieces != nullptr) {
        for (std::vector<double>& piece : *pieces) {
            std::vector<double>().swap(piece);
        }
    }
}

// The bucket histograms count in 32 bits.
bool radixFits(std::size_t count) {
    return count >= AscendingSort::radixThreshold && count <= UINT32_MAX;
}

}  // namespace

void AscendingSort::sort(std::vector<double>& values, std::int32_t workers) {
    if (!radixFits(values.size())) {
        std::sort(values.begin(), values.end());
        return;
    }
    radixSort({{values.data(), values.size()}}, values.size(), values, workers);
}

std::vector<double> AscendingSort::sortedCopy(const double* data, std::size_t count) {
    if (!radixFits(count)) {
        std::vector<double> sorted(data, data + count);
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::vector<double> sorted(count);
    radixSort({{data, count}}, count, sorted);
    return sorted;
}

void AscendingSort::sortJoined(std::vector<std::vector<double>>& pieces,
                               std::vector<double>& sorted, std::int32_t workers,
                               double* scratch) {
    std::size_t count = 0;
    std::vector<Span> spans;
    for (const std::vector<double>& piece : pieces) {
        count += piece.size();
        spans.push_back({piece.data(), piece.size()});
    }
    if (!radixFits(count)) {
        sorted.clear();
        for (std::vector<double>& piece : pieces) {
            sorted.insert(sorted.end(), piece.begin(), piece.end());
            std::vector<double>().swap(piece);
        }
        std::sort(sorted.begin(), sorted.end());
        return;
    }
    sorted.resize(count);
    radixSort(spans, count, sorted, workers, &pieces, scratch);
}

void AscendingSort::radixSort(const std::vector<Span>& spans, std::size_t count,
                              std::vector<double>& sorted, std::int32_t workers,
                              std::vector<std::vector<double>>* release, double* scratch) {
    // Every value of the spans in their order, with a poll for interruption
    // now and then.
    const auto forEach = [&spans](auto&& visit) {
        std::size_t seen = 0;
        for (const Span& span : spans) {
            for (std::size_t i = 0; i < span.count; ++i) {
                if ((++seen & 65535) == 0) {
                    Interruption::poll();
                }
                visit(span.data[i]);
            }
        }
    };
    int sizeBits = 0;
    while ((count >> sizeBits) > 1) {
        ++sizeBits;
    }
    const int leadBits = std::min(leadBitsMost, std::max(leadBitsLeast, sizeBits - leadOffset));
    const std::size_t leadCount = std::size_t{1} << leadBits;
    // A sample with values of both signs has its leading digit at the top of
    // the keys; that digit is counted in the same reading that finds the range.
    std::vector<std::size_t> bucketStart(leadCount + 1, 0);
    const int topShift = 64 - leadBits;
    std::uint64_t lowest = ~std::uint64_t{0};
    std::uint64_t highest = 0;
    bool equalOnlyByValue = false;
    forEach([&](double value) {
        const std::uint64_t bits = bitsOf(value);
        equalOnlyByValue |= bits == negativeZero || (bits & ~signBit) > infinityBits;
        const std::uint64_t key = keyOf(bits);
        lowest = std::min(lowest, key);
        highest = std::max(highest, key);
        ++bucketStart[static_cast<std::size_t>(key >> topShift) + 1];
    });
    if (equalOnlyByValue || lowest == highest) {
        // The spans joined in their order, as std::sort would be given them.
        if (spans.size() != 1 || spans.front().data != sorted.data()) {
            std::size_t at = 0;
            for (const Span& span : spans) {
                std::copy(span.data, span.data + span.count, sorted.data() + at);
                at += span.count;
            }
        }
        releasePieces(release);
        if (equalOnlyByValue) {
            std::sort(sorted.begin(), sorted.end());
        }
        return;
    }

    // The leading digit is the first leadBits bits in which keys differ.
    int top = 63;
    while (((lowest ^ highest) >> top) == 0) {
        --top;
    }
    const int shift = std::max(0, top + 1 - leadBits);
    const auto leadOf = [shift, leadCount](std::uint64_t key) {
        return static_cast<std::size_t>((key >> shift) & (leadCount - 1));
    };
    if (shift != topShift) {
        std::fill(bucketStart.begin(), bucketStart.end(), 0);
        forEach([&](double value) { ++bucketStart[leadOf(keyOf(bitsOf(value))) + 1]; });
    }
    for (std::size_t b = 0; b < leadCount; ++b) {
        bucketStart[b + 1] += bucketStart[b];
    }
    // Left uninitialised: the distribution writes every element. Once the
    // keys are out of the spans, sorted (which may hold the one span) is free
    // to take the buckets, each sorted within its own range of both arrays.
    const std::unique_ptr<double[]> owned(scratch == nullptr ? new double[count] : nullptr);
    double* const keys = scratch == nullptr ? owned.get() : scratch;
    std::vector<std::size_t> next(bucketStart.begin(), bucketStart.end() - 1);
    forEach([&](double value) {
        const std::uint64_t key = keyOf(bitsOf(value));
        store(keys + next[leadOf(key)]++, key);
    });
    releasePieces(release);
    // The buckets in runs of about equal size, one task each; each bucket is
    // sorted alone, whichever thread takes it.
    const std::size_t tasks =
        workers > 1 && count >= parallelFrom ? static_cast<std::size_t>(workers) * 4 : 1;
    std::vector<std::size_t> runStart{0};
    for (std::size_t b = 0; b < leadCount; ++b) {
        if (bucketStart[b + 1] * tasks >= count * runStart.size() && runStart.size() < tasks) {
            runStart.push_back(b + 1);
        }
    }
    runStart.push_back(leadCount);
    const auto sortRun = [&](std::int64_t run) {
        const auto r = static_cast<std::size_t>(run);
        for (std::size_t b = runStart[r]; b < runStart[r + 1]; ++b) {
            const std::size_t first = bucketStart[b];
            const std::size_t size = bucketStart[b + 1] - first;
            if (size > 0) {
                Interruption::poll();
                sortBucket(keys + first, sorted.data() + first, size, shift);
            }
        }
    };
    const auto runs = static_cast<std::int64_t>(runStart.size() - 1);
    if (tasks == 1) {
        for (std::int64_t run = 0; run < runs; ++run) {
            sortRun(run);
        }
        return;
    }
    WorkerPool(workers).run(runs, sortRun);
}

}  // namespace ostrel
