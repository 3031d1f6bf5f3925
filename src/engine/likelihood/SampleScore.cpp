// Scores a sample a piece at a time, so that the likelihood methods never hold
// the CDF values of a large sample at once.
#include "engine/likelihood/SampleScore.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "engine/likelihood/SeriesDistribution.hpp"

namespace ostrel {

namespace {

// Values whose CDF is held at once; the score adds them in index order
// whatever the pieces, so the piece size never changes a bit.
constexpr int piece = 16384;

}  // namespace

SampleScore::SampleScore(const std::vector<double>& ascending)
    : points(ascending.data()),
      count(static_cast<int>(ascending.size())),
      cdf(static_cast<std::size_t>(std::min(count, piece))) {}

SampleScore::SampleScore(const std::vector<double>& ascending, const std::vector<double>& weights_)
    : SampleScore(ascending) {
    if (weights_.size() != ascending.size()) {
        throw std::invalid_argument("weighted score needs one weight per point");
    }
    weights = weights_.data();
}

SampleScore::~SampleScore() = default;

double SampleScore::of(const std::vector<double>& multipliers) {
    const int terms = static_cast<int>(multipliers.size());
    return of(SeriesDistribution(multipliers, SeriesDistribution::panelsFor(terms)));
}

double SampleScore::of(const SeriesDistribution& distribution) {
    const int n = count;
    std::size_t panel = 0;
    double sum = 0.0;
    if (weights != nullptr) {
        // The weights before each point and in all, summed in index order.
        double size = 0.0;
        for (int k = 0; k < n; ++k) {
            size += weights[k];
        }
        double before = 0.0;
        for (int first = 0; first < n; first += piece) {
            const int pieceSize = std::min(n - first, piece);
            distribution.cdfAscending(points + first, pieceSize, cdf.data(), panel);
            for (int i = 0; i < pieceSize; ++i) {
                const double u = weights[first + i];
                const double mu = (before + (u + 1.0) * 0.5) / (size + 1.0);
                const double variance = (1.0 - mu) * mu / (size + 2.0);
                const double deviation = cdf[static_cast<std::size_t>(i)] - mu;
                sum += u * (deviation * deviation / variance);
                before += u;
            }
        }
        return -sum / size;
    }
    for (int first = 0; first < n; first += piece) {
        const int size = std::min(n - first, piece);
        distribution.cdfAscending(points + first, size, cdf.data(), panel);
        qz.addGlobalTerms(cdf.data(), first, size, n, sum);
    }
    return qz.finishGlobalScore(sum, n);
}

double SampleScore::threshold(double confidence) const {
    return qz.scoreAtProbability(confidence);
}

}  // namespace ostrel
