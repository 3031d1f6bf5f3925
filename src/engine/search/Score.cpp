// The neutral score that scores everything 0.
#include "engine/search/Score.hpp"

namespace ostrel {

Score::~Score() = default;

double Score::partitionScore(const double* /*cdf*/, int /*count*/) {
    return 0.0;
}

double Score::globalScore(const double* /*cdf*/, int /*n*/) {
    return 0.0;
}

std::vector<int> Score::updatePartition(int /*targetSize*/, int /*count*/,
                                        const double* /*sample*/, bool /*rebuild*/) {
    return partition;
}

std::vector<int> Score::buildPartition(int /*n*/, int /*count*/, const double* /*sample*/) {
    return partition;
}

}  // namespace ostrel
