// The likelihood fitting methods, refit and fast: what fitSample runs when a
// sample is not to be fitted by the search alone.
#pragma once

#include <functional>
#include <vector>

#include "config/InputParameters.hpp"

namespace ostrel {

class InputData;
class MinimizeScore;
class SampleScore;

// The two likelihood fits of a prepared sample, both judged by the whole-sample
// QZ score of the quadrature-normalised density (SampleScore):
// - refit: the search's support and term count kept, its multipliers replaced
//   by the likelihood maximum, under a guard against overfitting;
// - fast: no search; the likelihood maximum for each term count of the search's
//   schedule, each started from the previous one, up to the first that passes.
class LikelihoodFit {
public:
    LikelihoodFit() = default;
    virtual ~LikelihoodFit();

    // The guard: the result must pass the test the search passed (or score at
    // least as well as the search's own multipliers when the search did not
    // pass); otherwise the last Newton iterate that does, else the search's
    // multipliers. A search that gave up without passing has not found its
    // term count either: the likelihood maxima along the schedule up to its
    // count are tried first, and the first that passes the search's test wins.
    // A converged, unguarded result then takes more terms along the schedule
    // while each addition raises the log-likelihood by more than one nat per
    // term (Akaike's criterion) and still passes: the search stops at the first
    // count that passes, which is often fewer terms than the data support.
    void refit(const InputData& data, const MinimizeScore& search);
    void fast(const InputData& data, const InputParameters& parameters);

    // Set before refit or fast for a weighted sample: the kept values'
    // weights, in the order of data.scaledSample, summing to their effective
    // size. Empty: every value counts once.
    std::vector<double> weights;

    std::vector<double> multipliers;  // lambda_0 ... lambda_(k-1) on the prepared interval
    int newtonSteps = 0;              // Newton steps taken, over all term counts tried
    bool converged = false;           // the solver reached its tolerance for the result
    bool guardActed = false;          // the result is not the solver's last iterate
    double score = 0.0;               // whole-sample QZ score of the result
    double threshold = 0.0;           // the score the fit had to beat
    int termCountsTried = 0;
    bool stagnated = false;           // fast: more terms stopped improving the score

    static constexpr int maxNewtonSteps = 50;

    static constexpr double extensionPenalty = 1.0;  // nat per added term

private:
    // The whole-sample score of the kept values, with their weights if any.
    SampleScore judgeOf(const InputData& data) const;
    // Likelihood maxima for the schedule's term counts up to maxTerms, each
    // started from the previous one, until one scores above bar or more terms
    // stop helping; leaves the best one. True if it passed.
    bool climb(const InputData& data, int maxTerms, double bar, int stagnationLimit);
    // Akaike's extension of a converged result, described at refit().
    void extend(const InputData& data, SampleScore& judge,
                const std::function<bool(double)>& acceptable);

public:
    // The fast path's own confidence: with likelihood maxima instead of the
    // search's trials, 90 % stops at the term count that fits best.
    static constexpr double fastConfidence = 0.90;
};

}  // namespace ostrel
