// The search-free likelihood fit of binned values: penalised maximum
// likelihood for each term count along the schedule, and the count that an
// information criterion prefers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "engine/likelihood/ClenshawCurtis.hpp"

namespace ostrel {

// Maximum penalised likelihood of p(t) = exp(eta(t)) / Z on [-1, 1], eta(t) =
// sum_(1 <= j < k) lambda_j T_j(t), for values binned linearly onto the N + 1
// nodes of the Clenshaw-Curtis rule of order N, whose weights also give
// Z = sum_i w_i exp(eta(t_i)). The objective
//   L(lambda) = sum_i c_i eta(t_i) - n log Z - (alpha / 2) lambda' P lambda,
// P_ab = integral of T_a''' T_b''' over [-1, 1], is strictly concave, so damped
// Newton steps find its one maximum. The roughness penalty is tiny where the
// data speak; it only holds multipliers back where the ends of [-1, 1] are
// empty and the likelihood alone would send them off without bound.
//
// The term counts follow TermSchedule from k = 1 (the uniform density), each
// started from the previous count's maximum, and each maximum is scored by
//   C(k) = l_k - criterionWeight tr[(H + alpha P)^-1 H],   H = n Cov(T_a, T_b),
// l_k the unpenalised log-likelihood; the trace is the number of parameters
// that the penalty leaves effective. A count becomes the walk's best k_best
// only by scoring more than a solve's tolerance (gainTolerance) above the
// best before it: scores that close are not told apart, and a count that
// wins by a fraction of a nat is a tilt of the sample's own noise as often
// as a feature of its density. Taking the larger count there put a linear or
// quadratic tilt on a uniform sample in a fifth to a third of the fits (n =
// 1e3 to 1e4), several times the L1 error of the flat fit; the ladder of
// penalties at twice k_best still adds what a density needs beyond it.
// The walk stops once k exceeds 1.5 k_best + 6, beyond which a better
// count is not to be expected, and from 50 terms on also once three counts
// in a row have not lifted the score by more than a nat over the last count
// that did (and k exceeds k_best + 6): where the series needs that many terms the score is flat
// within a few nats for many counts, each count costs more the more terms
// it has, and the ladder's twice k_best terms cover the counts left out.
// Then the same criterion judges twice k_best terms under stronger penalties,
// alpha from 1e-9 up in half-decades to at most 1e2: a smooth density that
// needs many terms is often better told by a penalty than by cutting the
// series short, and the trace counts what the penalty leaves. The ladder
// stops at the first rung whose l lies below the best score by more than a
// solve's tolerance: l only falls as alpha grows, and C(k) <= l. Last, a
// look further ahead: wideTerms terms under weak penalties, alpha from 1e-6
// down to 1e-8 in decades. A density with narrow features (a claw's peaks)
// can score worse than a smooth one at every count the walk reaches and far
// better once the series resolves them; a rung of this look replaces the
// fit only when it scores wideMargin above it, so that the extra candidates
// add little chance of picking one for its noise. The walk's best, or a
// rung of these ladders that scores above it, is the fit.
// Deterministic: fixed summation orders, no random numbers.
class PenalisedFit {
public:
    // The maximum of one term count.
    struct TermFit {
        int terms = 0;
        // lambda_0 ... lambda_(k-1); lambda_0 = -log Z, so that exp(sum)
        // integrates to 1 over [-1, 1] under the rule.
        std::vector<double> multipliers;
        double criterion = 0.0;            // C(k)
        double logLikelihood = 0.0;        // l_k, unpenalised
        double effectiveParameters = 0.0;  // tr[(H + alpha P)^-1 H]
        int newtonSteps = 0;
        bool converged = false;  // a full step promised less than the tolerance
        double roughness = 0.0;        // lambda' P lambda
        double logDetPenalised = 0.0;  // log det(H + alpha P), 0 with no free term
        double alpha = penaltyWeight;  // the penalty weight it was solved with
    };

    // The binned sample on one rule: its counts and sum_i c_i T_a(t_i).
    struct Level {
        std::shared_ptr<const ClenshawCurtis> rule;
        std::vector<double> counts;
        std::vector<double> sampleSums;  // as far as a fit has asked
    };

    // sampleSize: n > 0; counts: the N + 1 binned counts on the nodes of the
    // rule of order N (see bin()); maxTerms: the largest k to try, further
    // capped at N / 4 so that the rule resolves every term. A term count k is
    // solved on the rule of order min(N, max(orderFor(k), orderForSize(n))),
    // whose counts follow from these exactly (coarsen()); every l_k is taken
    // on these counts.
    // penaltyDerivative: P integrates products of the third derivatives (the
    // fit along the schedule) or of the second (the small-sample mixture).
    PenalisedFit(double sampleSize, std::vector<double> counts, int maxTerms = 64,
                 int penaltyDerivative = 3);
    virtual ~PenalisedFit();

    // The rule order for fits of up to maxTerms terms:
    // max(128, 2^ceil(log2(16 maxTerms))).
    static int orderFor(int maxTerms);
    // The coarsest rule a sample of this size is solved on, whatever the
    // term count: the smallest power of two N >= 128 with (N / 16)^4 >= n.
    // Linear binning widens the sample by about a node spacing h (its
    // variance by h^2 / 6 where the nodes lie evenly), while the sampling
    // noise falls as n^(-1/2); with N growing as n^(1/4) the widening stays
    // below the noise. On 128 nodes a normal sample of 1e6 came out 0.2 %
    // too wide, twice the L1 error of the same fit on 512.
    static int orderForSize(double sampleSize);

    // Linear binning of values in [-1, 1] onto the nodes of the rule of this
    // order: a value between two neighbouring nodes is shared between them in
    // proportion to its closeness to each, so the count and the sum of the
    // values are kept. Throws for values outside [-1, 1].
    static std::vector<double> bin(const std::vector<double>& values, int order);
    // The counts on the rule of half the order: the coarse nodes are every
    // other fine node, and a coarse hat is a sum of fine hats, so a fine
    // node's count is shared between its coarse neighbours linearly.
    static std::vector<double> coarsen(const std::vector<double>& counts);

    // The level a fit of this many terms is solved on, its sample sums
    // filled for them.
    const Level& levelFor(int terms) const;

    // Walks the schedule, then the ladder of penalties from the weakest up,
    // then the look ahead; keeps the best fit in best, every count tried in
    // walk and every penalty tried in ladder (the ladder's in ascending
    // alpha, then the look ahead's).
    void fit();

    // One fit of the ladder: terms, the multipliers to start from and the
    // penalty weight alpha in, the scored maximum out.
    using Rung = std::function<TermFit(int terms, const std::vector<double>& start, double alpha)>;
    // The whole ladder after a walk that chose best, for fits whose rungs
    // stop short of their maxima (a few EM steps each, in the
    // interval-censored fit), so that a rung's l bounds no other rung's:
    // ladderTermFactor best.terms terms (at most maxTerms) under each
    // penalty weight from the strongest down, each rung
    // started from the one before and the first from best. Appends every rung
    // to ladder; best becomes a rung that scores higher.
    static void climbLadder(int maxTerms, const Rung& rung, TermFit& best,
                            std::vector<TermFit>& ladder);
    // The look ahead after a ladder of ladderTerms terms: wideTerms terms (at
    // most maxTerms), unless the ladder had as many, under each of wideSteps
    // penalty weights
    // from 10^wideStrongest down in decades, each rung started from the one
    // before and the first from best. Appends every rung to ladder; best
    // becomes the highest-scoring rung if that scores more than wideMargin
    // above it.
    static void lookWide(int maxTerms, int ladderTerms, const Rung& rung, TermFit& best,
                         std::vector<TermFit>& ladder);

    // The penalised maximum for terms k, by damped Newton from start (entries
    // 1 .. k-1 are read, missing ones are 0). Stops once a full step promises
    // less than tolerance nat, after taking that step, or after maxSteps steps.
    TermFit solve(int terms, const std::vector<double>& start,
                  double tolerance = gainTolerance, int maxSteps = maxNewtonSteps,
                  double alpha = penaltyWeight) const;

    // Normalised model expectations mu_m = E[T_m], m < count, under the rule
    // of levelFor(lambda.size()), for multipliers lambda_1 ... (lambda_0 is
    // ignored).
    std::vector<double> modelMoments(const std::vector<double>& lambda, int count) const;
    // Whether count moments on the rule of this order are summed by the
    // cosine transform (the cheaper way) rather than by the recurrence.
    static bool momentsByTransform(int order, int count);

    // Replaces the counts on the finest rule (same sample size), for fits of
    // the same sample under new weights; the penalty is kept.
    void recount(std::vector<double> newCounts);

    // eta at every node of r for multipliers lambda_1 .. lambda_(terms-1).
    static void seriesAtNodes(const ClenshawCurtis& r, const std::vector<double>& lambda,
                              int terms, std::vector<double>& eta);

    // tr[(I + alpha P)^-1 I] for the information matrix I of terms 1 ..
    // terms - 1 (row-major, entry (a - 1, b - 1)): the parameters the penalty
    // leaves effective in a fit whose information is not that of binned
    // values. terms - 1 if I + alpha P is not positive definite.
    double effectiveParameters(const std::vector<double>& information, int terms,
                               double alpha) const;

    // (P lambda)_a for a = 1 .. terms - 1, entry a - 1 of the result.
    std::vector<double> penaltyGradient(const std::vector<double>& lambda, int terms) const;

    double sampleSize = 0.0;
    std::vector<double> counts;  // on the finest rule
    std::shared_ptr<const ClenshawCurtis> nodeRule;
    const ClenshawCurtis& rule;  // the finest
    int maxTerms = 0;  // after the cap at N / 4
    int sizeOrder = 128;  // orderForSize(sampleSize)
    int penaltyDerivative = 3;
    // P_ab for a, b = 1 .. maxTerms - 1, row-major, entry (a - 1, b - 1);
    // the entries for a, b < terms are filled.
    const std::vector<double>& roughnessUpTo(int terms) const;

    // Results of fit().
    TermFit best;
    std::vector<TermFit> walk;
    std::vector<TermFit> ladder;

    static constexpr double penaltyWeight = 1e-9;      // alpha
    static constexpr double criterionWeight = 1.25;    // per effective parameter
    static constexpr double gainTolerance = 0.5;       // nat
    static constexpr int maxNewtonSteps = 50;
    // The walk looks ahead to lookAheadFactor k_best + lookAheadTerms.
    static constexpr double lookAheadFactor = 1.5;
    static constexpr double lookAheadTerms = 6.0;
    // From flatTerms terms on, the walk also stops after flatCounts counts
    // that have not scored flatGain nat above the last count that did.
    static constexpr int flatTerms = 50;
    static constexpr int flatCounts = 3;
    static constexpr double flatGain = 1.0;
    // The ladder: ladderTermFactor k_best terms, alpha = 10^(2 - j / 2) for
    // j = 0 .. ladderSteps - 1, the last one penaltyWeight.
    static constexpr int ladderTermFactor = 2;
    static constexpr int ladderSteps = 23;
    // The look ahead: wideTerms terms, alpha = 10^(wideStrongest - j) for
    // j = 0 .. wideSteps - 1, taken over a score wideMargin nat higher.
    static constexpr int wideTerms = 80;
    static constexpr double wideStrongest = -6.0;
    static constexpr int wideSteps = 3;
    static constexpr double wideMargin = 10.0;

private:
    // The rule's weighed values of exp(eta) at its nodes, the largest eta
    // shifted out: p_i = w_i exp(eta_i - largest), mass = sum_i p_i in
    // ascending i. log Z = largest + log(mass).
    struct NodeMass {
        std::vector<double> p;
        double largest = 0.0;
        double mass = 0.0;
    };
    // A solve's end state on its level: eta at the nodes, its mass, the
    // moments the Hessian takes there (where the solve summed them), and the
    // two parts of the objective.
    // None of them depends on alpha, so the next rung of the ladder, or the
    // next count of the walk on the same rule, started from these
    // multipliers, begins from them instead of summing them again.
    struct EndState {
        int terms = 0;
        int order = 0;  // of the level's rule
        std::vector<double> lambda;  // entries 1 .. terms - 1 as solved; entry 0 unused
        std::vector<double> eta;
        std::vector<double> moments;
        double levelLogLikelihood = 0.0;  // sum_i c_i eta_i - n log Z on the level
        double roughness = 0.0;           // lambda' P lambda
        bool hasMoments = false;          // whether moments hold eta's
        bool hasMass = false;             // whether mass holds eta's
        NodeMass mass;
    };
    // solve(), starting from carried where it holds this start, and leaving
    // its own end state in carried.
    TermFit solveCarried(int terms, const std::vector<double>& start, double tolerance,
                         int maxSteps, double alpha, EndState* carried) const;
    // The ladder of fit(): wide terms from the weakest penalty up, from the
    // walk's carried state, until no stronger penalty can beat best.
    void climbFromWeakest(int wide, EndState& carried);
    // Fills P for the terms below the given count, from rows summed once per
    // process.
    void ensureRoughness(int terms) const;
    mutable std::vector<double> roughness;
    mutable int roughnessTerms = 1;  // P is filled for a, b below this
    // The levels by order, made as asked for.
    mutable std::map<int, Level> levels;
    static void massOf(const ClenshawCurtis& r, const std::vector<double>& eta, NodeMass& into);
    // The normalised moments E[T_m], m < count, of the density exp(eta)
    // under the rule r, from eta or from its mass.
    static std::vector<double> momentsOf(const ClenshawCurtis& r, const std::vector<double>& eta,
                                         int count);
    static std::vector<double> momentsOf(const ClenshawCurtis& r, const NodeMass& mass,
                                         int count);
    // The same by the three-term recurrence at every node, O(N count); for
    // counts where momentsByTransform() holds, momentsOf() takes the cosine
    // transform of the weighed values instead, O(N log N).
    static std::vector<double> momentsByRecurrence(const ClenshawCurtis& r, const NodeMass& mass,
                                                   int count);
    // log Z of eta under the rule, the largest value shifted out.
    static double logNormaliser(const ClenshawCurtis& r, const std::vector<double>& eta);
    // sum_i c_i eta_i - n log Z on a level.
    double logLikelihoodOf(const Level& level, const std::vector<double>& eta) const;
    // The same, leaving the mass of eta that it summed in into.
    double logLikelihoodOf(const Level& level, const std::vector<double>& eta,
                           NodeMass& into) const;
    // lambda' P lambda over lambda_1 .. lambda_(terms-1).
    double roughnessOf(const std::vector<double>& lambda, int terms) const;
};

}  // namespace ostrel
