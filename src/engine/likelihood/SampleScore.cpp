// Scores a sample a piece at a time, so that the likelihood methods never hold
// the CDF values of a large sample at once.
#include "engine/likelihood/SampleScore.hpp"

#include <algorithm>
#include <cstddef>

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

SampleScore::~SampleScore() = default;

double SampleScore::of(const std::vector<double>& multipliers) {
    const int terms = static_cast<int>(multipliers.size());
    return of(SeriesDistribution(multipliers, SeriesDistribution::panelsFor(terms)));
}

double SampleScore::of(const SeriesDistribution& distribution) {
    const int n = count;
    std::size_t panel = 0;
    double sum = 0.0;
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
