// The QZ score of a partition and of a whole sample, the partitions it is taken
// on, and the pass thresholds read from the reference table.
#include "engine/search/ScoreQZ.hpp"

#include <cmath>
#include <cstddef>

#include "config/Interruption.hpp"
#include "engine/search/QzReferenceTable.hpp"

namespace ostrel {

namespace {

double expectation(int index, int n) {
    return static_cast<double>(index + 1) / static_cast<double>(n + 1);
}

double orderVariance(double mu, int targetSize) {
    return (1.0 - mu) * mu / static_cast<double>(targetSize + 2);
}

}  // namespace

ScoreQZ::ScoreQZ() {
    loadReferenceTable();
}

ScoreQZ::~ScoreQZ() = default;

void ScoreQZ::loadReferenceTable() {
    referenceScores.assign(qzReferenceScores, qzReferenceScores + qzReferenceRowCount);
    referenceProbabilities.assign(qzReferenceProbabilities,
                                  qzReferenceProbabilities + qzReferenceRowCount);
}

double ScoreQZ::scoreAtProbability(double p) const {
    // Lower bound: the first row whose probability is not less than p.
    std::size_t low = 0;
    std::size_t high = referenceProbabilities.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (p > referenceProbabilities[middle]) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == referenceProbabilities.size()) {
        return referenceScores.back();
    }
    if (low == 0) {
        return referenceScores.front();
    }
    const double s0 = referenceScores[low - 1];
    const double s1 = referenceScores[low];
    const double p0 = referenceProbabilities[low - 1];
    const double p1 = referenceProbabilities[low];
    return s0 + (p - p0) * (s1 - s0) / (p1 - p0);
}

double ScoreQZ::partitionScore(const double* cdf, int count) {
    partitionTermsScratch.resize(static_cast<std::size_t>(count));
    partitionTerms(cdf, 0, count, partitionTermsScratch.data());
    return partitionScoreOfTerms(partitionTermsScratch.data(), count);
}

double ScoreQZ::partitionScoreOfTerms(const double* terms, int count) {
    double sum = 0.0;
    double sumOfSquares = 0.0;
    for (int i = 0; i < count; ++i) {
        const double d = terms[i];
        sum += d;
        sumOfSquares += d * d;
    }
    variance = sumOfSquares / static_cast<double>(count);
    score = -sum / static_cast<double>(count);
    return -variance;
}

namespace {

// Points per block: a block's divisions run in vector registers, then its
// terms join the sum one by one in index order. Blocks this short let the
// divisions of the next block overlap the additions of this one.
constexpr int scoreBlock = 32;

// Every point's term is the same expression in every width and in the tail;
// no fused multiply-add is enabled in any of them.
__attribute__((target_clones("avx512f", "avx2", "default"))) double addTerms(
    const double* cdf, int first, int count, int n, double sum) {
    int i = 0;
    for (; i + scoreBlock <= count; i += scoreBlock) {
        double terms[scoreBlock];
        for (int j = 0; j < scoreBlock; ++j) {
            const double mu = expectation(first + i + j, n);
            const double sigma2 = orderVariance(mu, n);
            const double deviation = cdf[i + j] - mu;
            terms[j] = deviation * deviation / sigma2;
        }
        for (int j = 0; j < scoreBlock; ++j) {
            sum += terms[j];
        }
    }
    for (; i < count; ++i) {
        const double mu = expectation(first + i, n);
        const double sigma2 = orderVariance(mu, n);
        const double deviation = cdf[i] - mu;
        sum += deviation * deviation / sigma2;
    }
    return sum;
}

// The same expression for a partition point, whose expectation and variance
// are stored.
__attribute__((target_clones("avx512f", "avx2", "default"))) void storedTerms(
    const double* cdf, const double* mu, const double* sigma2, int count, double* terms) {
    for (int i = 0; i < count; ++i) {
        const double deviation = cdf[i] - mu[i];
        terms[i] = deviation * deviation / sigma2[i];
    }
}

}  // namespace

void ScoreQZ::partitionTerms(const double* cdf, int first, int count, double* terms) const {
    storedTerms(cdf + first, pointExpectations.data() + first, pointVariances.data() + first,
                count, terms + first);
}

double ScoreQZ::globalScore(const double* cdf, int n) {
    double sum = 0.0;
    addGlobalTerms(cdf, 0, n, n, sum);
    return finishGlobalScore(sum, n);
}

void ScoreQZ::addGlobalTerms(const double* cdf, int first, int count, int n, double& sum) const {
    sum = addTerms(cdf, first, count, n, sum);
}

double ScoreQZ::finishGlobalScore(double sum, int n) {
    score = -sum / static_cast<double>(n);
    return score;
}

std::vector<int> ScoreQZ::updatePartition(int targetSize, int count, const double* sample,
                                          bool rebuild) {
    if (rebuild) {
        partition = buildPartition(targetSize, count, sample);
    } else {
        pointVariances.resize(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            pointVariances[i] = orderVariance(pointExpectations[i], targetSize);
        }
    }
    return partition;
}

std::vector<int> ScoreQZ::buildPartition(int n, int count, const double* sample) {
    const std::size_t size = static_cast<std::size_t>(count);
    std::vector<int> chosen(size);
    pointExpectations.resize(size);
    pointVariances.resize(size);
    if (n == count) {
        for (int i = 0; i < count; ++i) {
            const std::size_t u = static_cast<std::size_t>(i);
            chosen[u] = i;
            pointExpectations[u] = expectation(i, n);
            pointVariances[u] = orderVariance(pointExpectations[u], n);
        }
        return chosen;
    }

    chosen.clear();
    pointExpectations.clear();
    pointVariances.clear();
    const auto take = [&](int index) {
        const double mu = expectation(index, n);
        chosen.push_back(index);
        pointExpectations.push_back(mu);
        pointVariances.push_back(orderVariance(mu, n));
    };

    take(0);
    // Two rules side by side: the spacing rule adds points where the scaled
    // sample has wide gaps, the grid rule adds points evenly by rank.
    const double spacingThreshold = 1.0 / count;
    const double step = static_cast<double>(n) / static_cast<double>(count - 1);
    double gridTarget = step - 1.0;
    // Without this the first target would be index 0, which lies before the
    // scan, and the grid rule would never fire for mid-sized samples.
    if (std::round(gridTarget) == 0.0) {
        gridTarget += step;
    }
    double spacing = 0.0;
    // Rounded once per target rather than once per point.
    double roundedTarget = std::round(gridTarget);
    for (int i = 1; i < n; ++i) {
        if ((i & 4095) == 4095) {
            Interruption::poll();
        }
        bool taken = false;
        spacing += sample[i] - sample[i - 1];
        if (spacing > spacingThreshold) {
            take(i);
            taken = true;
            spacing = 0.0;
        }
        if (static_cast<double>(i) == roundedTarget) {
            gridTarget += step;
            roundedTarget = std::round(gridTarget);
            if (!taken) {
                take(i);
            }
        }
    }
    return chosen;
}

}  // namespace ostrel
