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

// The leading digit splits the sample into buckets small enough to be sorted
// within the faster caches. Within the mantissa, where a smooth sample spreads
// evenly, it takes one bucket for about 2^leadOffset values; each of its bits
// of sign and exponent, which split a sample less evenly (most values share a
// few exponents), adds a bit, up to exponentCredit. Within these bounds:
constexpr int leadOffset = 10;
constexpr int exponentCredit = 5;
constexpr int mantissaBits = 52;
constexpr int leadBitsLeast = 8;
constexpr int leadBitsMost = 16;
// Buckets of up to this many keys are sorted by insertion, and below
// smallBucket by std::sort.
constexpr std::size_t insertionMost = 16;
constexpr std::size_t smallBucket = 32;
// A larger bucket is sorted by as many of its leading bits as give about
// 2^prefixMargin times more of their combinations than it has keys, in digits
// of up to prefixDigitMost bits (whose counts stay within the first cache).
constexpr int prefixMargin = 8;
constexpr int prefixDigitMost = 11;
// Room for the counts of a bucket's digits (no more than four: its count has
// 32 bits), then for their offsets.
constexpr std::size_t histogramRoom = std::size_t{4} << prefixDigitMost;
constexpr std::size_t tallyRoom = histogramRoom + (std::size_t{1} << prefixDigitMost);

// From this many values the buckets are sorted on several threads: below,
// starting them costs about what they save.
constexpr std::size_t parallelFrom = std::size_t{1} << 18;

// Long loops poll for interruption about this often.
constexpr std::size_t pollEvery = std::size_t{1} << 16;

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

// The count keys at keys, a few, sorted in place by insertion.
void insertionSort(double* keys, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        const std::uint64_t key = load(keys + i);
        std::size_t j = i;
        while (j > 0) {
            const std::uint64_t before = load(keys + j - 1);
            if (before <= key) {
                break;
            }
            store(keys + j, before);
            --j;
        }
        store(keys + j, key);
    }
}

// The count keys at from as values at to (which may be from itself).
void storeValues(const double* from, double* to, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        store(to + i, bitsOfKey(load(from + i)));
    }
}

// The positions of the highest and the lowest set bit of bits, which are not
// all zero.
int highestBit(std::uint64_t bits) {
    int top = 63;
    while ((bits >> top) == 0) {
        --top;
    }
    return top;
}

int lowestBit(std::uint64_t bits) {
    int bottom = 0;
    while (((bits >> bottom) & 1) == 0) {
        ++bottom;
    }
    return bottom;
}

// Sorts the count keys at keys and writes them as values to spare when
// intoSpare, else to keys; the other array (of the same size) is scratch, and
// tallies room for tallyRoom counts. Few keys are sorted by comparisons. More
// are sorted by their leading bits only, from the highest in which they
// differ, least significant digit first: enough of them that keys which share
// them all are rare. Such keys end up next to each other, and each run of them
// is then sorted alone by the same steps on its lower bits. That takes a few
// passes where sorting by every bit would take up to eight, whatever the
// exponents of the values.
void sortBucket(double* keys, double* spare, std::size_t count, bool intoSpare,
                std::uint32_t* tallies) {
    double* const out = intoSpare ? spare : keys;
    if (count <= insertionMost) {
        insertionSort(keys, count);
        storeValues(keys, out, count);
        return;
    }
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
    const std::uint64_t first = load(keys);
    std::uint64_t differ = 0;
    for (std::size_t i = 1; i < count; ++i) {
        differ |= load(keys + i) ^ first;
    }
    if (differ == 0) {
        storeValues(keys, out, count);
        return;
    }
    // Bits below the lowest in which keys differ need no pass.
    const int top = highestBit(differ);
    const int bottom = lowestBit(differ);
    const int wanted = std::min(top + 1 - bottom, highestBit(count) + prefixMargin);
    const int digits = (wanted + prefixDigitMost - 1) / prefixDigitMost;
    const int width = (wanted + digits - 1) / digits;
    const int low = std::max(bottom, top + 1 - digits * width);
    const std::size_t digitCount = std::size_t{1} << width;
    const std::uint64_t digitMask = digitCount - 1;
    std::uint32_t* const histograms = tallies;
    std::fill(histograms, histograms + static_cast<std::size_t>(digits) * digitCount, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t key = load(keys + i) >> low;
        for (int d = 0; d < digits; ++d) {
            ++histograms[static_cast<std::size_t>(d) * digitCount +
                         static_cast<std::size_t>((key >> (d * width)) & digitMask)];
        }
    }
    double* from = keys;
    double* to = spare;
    std::uint32_t* const offset = tallies + histogramRoom;
    for (int d = 0; d < digits; ++d) {
        const std::uint32_t* const histogram = histograms + static_cast<std::size_t>(d) * digitCount;
        // A digit that all keys share moves nothing.
        if (std::find(histogram, histogram + digitCount, static_cast<std::uint32_t>(count)) !=
            histogram + digitCount) {
            continue;
        }
        std::uint32_t start = 0;
        for (std::size_t b = 0; b < digitCount; ++b) {
            offset[b] = start;
            start += histogram[b];
        }
        const int shift = low + d * width;
        for (std::size_t i = 0; i < count; ++i) {
            if ((i & (pollEvery - 1)) == pollEvery - 1) {
                Interruption::poll();
            }
            const std::uint64_t key = load(from + i);
            store(to + offset[(key >> shift) & digitMask]++, key);
        }
        std::swap(from, to);
    }
    if (low == bottom) {
        storeValues(from, out, count);
        return;
    }
    // Each run of keys that share the sorted bits, most of them alone; the
    // counts are free for its own.
    double* const other = from == keys ? spare : keys;
    std::size_t polled = 0;
    for (std::size_t i = 0; i < count;) {
        const std::uint64_t key = load(from + i);
        std::size_t end = i + 1;
        while (end < count && (load(from + end) >> low) == (key >> low)) {
            ++end;
        }
        if (end == i + 1) {
            store(out + i, bitsOfKey(key));
        } else {
            sortBucket(from + i, other + i, end - i, from != out, tallies);
        }
        i = end;
        if (i - polled >= pollEvery) {
            Interruption::poll();
            polled = i;
        }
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
    // The values of the spans in their order, in chunks with a poll for
    // interruption before each.
    const auto forEachChunk = [&spans](auto&& visit) {
        for (const Span& span : spans) {
            for (std::size_t at = 0; at < span.count; at += pollEvery) {
                Interruption::poll();
                visit(span.data + at, std::min(pollEvery, span.count - at));
            }
        }
    };
    const auto forEach = [&forEachChunk](auto&& visit) {
        forEachChunk([&visit](const double* data, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) {
                visit(data[i]);
            }
        });
    };
    const int sizeBits = highestBit(count);
    const auto leadBitsFrom = [sizeBits](int top) {
        const int credit = std::max(0, std::min(exponentCredit, top + 1 - mantissaBits));
        return std::min(leadBitsMost, std::max(leadBitsLeast, sizeBits - leadOffset + credit));
    };
    const int topLeadBits = leadBitsFrom(63);
    // A sample with values of both signs has its leading digit at the top of
    // the keys; that digit is counted in the same reading that finds the bits
    // in which keys differ (from the first one) and whether the sample holds
    // -0.0 or a NaN. The reading goes a block at a time, the counts after the
    // rest: that part runs on the vector units.
    std::vector<std::size_t> bucketStart((std::size_t{1} << topLeadBits) + 1, 0);
    const int topShift = 64 - topLeadBits;
    std::uint64_t firstKey = 0;
    for (const Span& span : spans) {
        if (span.count > 0) {
            firstKey = keyOf(bitsOf(span.data[0]));
            break;
        }
    }
    std::uint64_t differ = 0;
    std::uint64_t odd = 0;
    constexpr std::size_t block = 2048;
    forEachChunk([&](const double* data, std::size_t size) {
        std::size_t* const counts = bucketStart.data() + 1;
        for (std::size_t at = 0; at < size; at += block) {
            const std::size_t end = std::min(size, at + block);
            for (std::size_t i = at; i < end; ++i) {
                const std::uint64_t bits = bitsOf(data[i]);
                const std::uint64_t fromNegativeZero = bits ^ negativeZero;
                odd |= ((fromNegativeZero | (std::uint64_t{0} - fromNegativeZero)) >> 63) ^ 1;
                odd |= ((bits & ~signBit) + (signBit - 1 - infinityBits)) >> 63;
                differ |= keyOf(bits) ^ firstKey;
            }
            for (std::size_t i = at; i < end; ++i) {
                ++counts[static_cast<std::size_t>(keyOf(bitsOf(data[i])) >> topShift)];
            }
        }
    });
    const bool equalOnlyByValue = odd != 0;
    if (equalOnlyByValue || differ == 0) {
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
    const int top = highestBit(differ);
    const int leadBits = leadBitsFrom(top);
    const std::size_t leadCount = std::size_t{1} << leadBits;
    const int shift = std::max(0, top + 1 - leadBits);
    const auto leadOf = [shift, leadCount](std::uint64_t key) {
        return static_cast<std::size_t>((key >> shift) & (leadCount - 1));
    };
    if (shift != topShift) {
        bucketStart.assign(leadCount + 1, 0);
        forEach([&](double value) { ++bucketStart[leadOf(keyOf(bitsOf(value))) + 1]; });
    }
    for (std::size_t b = 0; b < leadCount; ++b) {
        bucketStart[b + 1] += bucketStart[b];
    }
    // The keys go to sorted itself unless it holds the one span; then to
    // scratch, and each bucket from there back to sorted. Left uninitialised:
    // the distribution writes every element.
    const bool inPlace = spans.size() == 1 && spans.front().data == sorted.data();
    std::unique_ptr<double[]> owned(inPlace && scratch == nullptr ? new double[count] : nullptr);
    double* const keys = !inPlace ? sorted.data() : scratch == nullptr ? owned.get() : scratch;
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
    const std::size_t runs = runStart.size() - 1;
    // Sorted in place, a run's buckets take turns at the front of one room of
    // the largest one's size: few pages are touched, and those stay in the
    // caches. The rooms are taken on the calling thread.
    std::vector<double*> room(runs, nullptr);
    if (!inPlace) {
        std::vector<std::size_t> roomAt(runs + 1, 0);
        for (std::size_t r = 0; r < runs; ++r) {
            std::size_t largest = 0;
            for (std::size_t b = runStart[r]; b < runStart[r + 1]; ++b) {
                largest = std::max(largest, bucketStart[b + 1] - bucketStart[b]);
            }
            roomAt[r + 1] = roomAt[r] + largest;
        }
        if (scratch == nullptr) {
            owned.reset(new double[std::max<std::size_t>(1, roomAt[runs])]);
        }
        for (std::size_t r = 0; r < runs; ++r) {
            room[r] = (scratch == nullptr ? owned.get() : scratch) + roomAt[r];
        }
    }
    const std::unique_ptr<std::uint32_t[]> tallies(new std::uint32_t[runs * tallyRoom]);
    const auto sortRun = [&](std::int64_t run) {
        const auto r = static_cast<std::size_t>(run);
        std::uint32_t* const tally = tallies.get() + r * tallyRoom;
        for (std::size_t b = runStart[r]; b < runStart[r + 1]; ++b) {
            const std::size_t first = bucketStart[b];
            const std::size_t size = bucketStart[b + 1] - first;
            if (size > 0) {
                Interruption::poll();
                if (inPlace) {
                    sortBucket(keys + first, sorted.data() + first, size, true, tally);
                } else {
                    sortBucket(keys + first, room[r], size, false, tally);
                }
            }
        }
    };
    if (tasks == 1) {
        for (std::size_t r = 0; r < runs; ++r) {
            sortRun(static_cast<std::int64_t>(r));
        }
        return;
    }
    WorkerPool(workers).run(static_cast<std::int64_t>(runs), sortRun);
}

}  // namespace ostrel
