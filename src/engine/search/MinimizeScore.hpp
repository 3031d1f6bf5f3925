// The seeded random search: the fitting method of the grid estimation and the
// first step of a refit, with its result and what it reports of how it went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/InputParameters.hpp"

namespace ostrel {

class InputData;
class ScoreQZ;

// How a search ended. The result is used whatever the outcome: giving up leaves
// the best fit found with the multipliers in use.
enum class SearchOutcome {
    notRun,
    passed,                // the global score beat the threshold
    partitionWasSample,    // the partition passed, was the whole sample, the sample did not
    multiplierLimit,       // no more multipliers allowed
    stagnated,             // too many additions without relative improvement
    belowThreshold,        // a direct fit whose score did not beat the threshold
};

// Fits the density of one prepared sample: p(x) = exp(sum_k lambda_k T_k(2x-1))
// on [0, 1], found by a seeded random-step search that maximises the QZ
// partition score minus a smoothness penalty.
class MinimizeScore {
public:
    MinimizeScore() = default;
    MinimizeScore(const MinimizeScore&) = delete;
    MinimizeScore& operator=(const MinimizeScore&) = delete;
    virtual ~MinimizeScore();

    // Runs the whole search once; data must be prepared and outlive this object.
    void minimize(const InputParameters& parameters, const InputData& data);
    // Borrows the prepared grid, as minimize() does first; enough to drive
    // computeGridCdf directly.
    void attach(const InputData& data);
    // lambda_0 ... lambda_(lagrange-1); lambda_0 normalises the density.
    std::vector<double> lagrangeMultipliers() const;

    // Normalised CDF of exp(sum_(k<count) multipliers[k] T_k) at the G grid
    // points; sets normalisation and smooth.
    void computeGridCdf(double* cdf, const double* multipliers, int count);
    // Maps count ascending points in [0, 1] through a grid CDF.
    void cdfAtPoints(double* out, const double* cdf, const double* points, int count) const;

    // Standard normal deviate from the private generator (polar method).
    double nextGaussian();
    // to[j] = from[j] + N(0, 1) * (|from[j]| * 0.1 + 1) * stepSize * 0.5, j = 1 .. count-1.
    void perturb(const double* from, double* to, int count, double stepSize);

    std::vector<double> sampleCdf;  // the CDF at one piece of the whole sample
    int lagrange = 0;
    double normalisation = 0.0;
    int samplePoints = 0;
    int partitionSize = 0;
    int targetSize = 0;
    int gridPointCount = 0;
    int maxLagrange = 0;
    std::int32_t randomState = 12345678;
    bool hasSpareGaussian = false;
    double spareGaussian = 0.0;
    const double* fineNodes = nullptr;  // the fine grid, 2G - 1 points in [0, 1]
    const double* gridPoints = nullptr;
    const double* simpsonMiddleWeight = nullptr;
    const double* simpsonLeftWeight = nullptr;
    const double* simpsonRightWeight = nullptr;
    std::vector<double> partitionCdf;
    double bestObjective = 0.0;
    std::vector<double> bestMultipliers;
    std::vector<double> partitionSample;
    std::vector<int> segmentPointCounts;
    std::vector<double> segmentWidths;
    double smooth = 0.0;

    // What the search did, for callers that report on a fit.
    SearchOutcome outcome = SearchOutcome::notRun;
    int evaluationCount = 0;     // trial densities scored in the search loop
    double lowerThreshold = 0.0;  // the score a fit had to beat
    double lastGlobalScore = 0.0;  // global score of the last whole-sample check

    // Whether a trial is decided as soon as bounds from an approximation of
    // it (series, slopes, density) prove that it loses or wins; off, every
    // trial is scored in full. For tests: no result depends on it.
    bool rejectEarly = true;
    std::int64_t earlyRejections = 0;  // trials rejected that way in the last search
    std::int64_t boundedWins = 0;      // trials accepted on their bounds in the last search

private:
    // Makes multiplier slots 0 .. count-1 available.
    void useMultipliers(int count);
    enum class TrialVerdict {
        loses,
        wins,         // scored exactly: objective is set
        winsByBound,  // proved to win: trialLow, trialHigh and trialScoreHigh bound it
    };
    enum class TrialBound { loses, wins, undecided };
    // A search trial against the best objective.
    TrialVerdict evaluateTrial(ScoreQZ& qz, const double* multipliers, double& objective);
    // The exact evaluation of the best trial, accepted on its bounds: its
    // objective, normalisation, grid CDF and score.
    void settleBest(ScoreQZ& qz);
    // An exactly known best objective.
    void setBest(double objective);
    // The series at the segment boundaries and the smoothness penalty.
    void measureSmoothness(const double* multipliers, int count);
    // The density at every fine point into density; needs
    // measureSmoothness's series at the boundaries.
    void densityAtFinePoints(const double* multipliers, int count);
    // Whether an approximation of the trial (series, slopes and density)
    // proves that it loses to the best objective, or that it beats it.
    TrialBound boundTrial(const ScoreQZ& qz, const double* multipliers, int count);
    // The normalised CDF of values at the fine points on the grid; returns
    // the total before normalisation.
    double simpsonCdf(const double* values, double* cdf) const;
    // cdf from density; sets normalisation.
    void integrateDensity(double* cdf);
    // The same from the approximate densities, given bounds on the trial's
    // smoothness penalty and the relative error of the densities.
    TrialBound boundPartition(const ScoreQZ& qz, double smoothLeast, double smoothMost,
                              double relativeError);
    // The partition's points stay put while only the grid CDF changes from
    // trial to trial: their panels and fractions are found once per partition.
    void locatePartition();
    // The grid CDF at the partition points into partitionCdf, and their score.
    double scorePartition(ScoreQZ& qz);
    double sweepScale() const;

    // Scratch arrays of one grid CDF computation, kept to avoid reallocating
    // them for every trial.
    std::vector<double> density;
    // Fine points split into the segment boundaries (every segment's start,
    // then the last end) and the rest, with their places in the fine grid.
    std::vector<std::size_t> boundaryIndex;
    std::vector<double> boundaryNodes;
    std::vector<double> boundaryLogDensity;
    std::vector<std::size_t> interiorIndex;
    std::vector<double> interiorNodes;
    std::vector<double> interiorLogDensity;
    std::vector<double> fineLogDensity;  // the series at every fine point, for few terms
    std::vector<double> segmentSlopes;
    std::vector<int> partitionPanel;
    std::vector<double> partitionFraction;
    std::vector<double> gridCdf;
    std::vector<double> trialMultipliers;
    std::vector<double> partitionTerms;
    // What bounding a trial needs: the approximate series, slopes, densities
    // and running sums, and the inverse variances of the partition points.
    std::vector<double> approximateLogDensity;
    std::vector<double> approximateSlopes;
    std::vector<double> approximateDensity;
    std::vector<double> approximateRunning;  // running sums, the total appended
    std::vector<double> inverseVariance;
    // The best objective lies in [bestLow, bestHigh]: a single value once
    // known exactly; while bestPending, the best trial was accepted on its
    // bounds and pendingMultipliers (all its multipliers) still await an
    // exact evaluation, and bestObjective and bestMultipliers[0] are stale.
    double bestLow = 0.0;
    double bestHigh = 0.0;
    bool bestPending = false;
    std::vector<double> pendingMultipliers;
    // Bounds on the last trial's objective and, from above, its score.
    double trialLow = 0.0;
    double trialHigh = 0.0;
    double trialScoreHigh = 0.0;
    bool boundsStale = true;            // inverseVariance is out of date
    bool positiveWeights = false;       // every Simpson weight of the grid
    bool fractionsInUnit = false;       // every partition point inside a panel, fraction in [0, 1]
};

}  // namespace ostrel
