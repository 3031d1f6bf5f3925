// The panel quadrature and the interpolation behind SeriesDistribution.
#include "engine/likelihood/SeriesDistribution.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/basis/GaussLegendre8.hpp"
#include "engine/kernels/HermiteKernel.hpp"
#include "engine/kernels/SeriesKernel.hpp"

namespace ostrel {

namespace {

using gauss8::halfRule;
using gauss8::ruleNodes;
using gauss8::ruleWeights;

std::size_t index(int i) {
    return static_cast<std::size_t>(i);
}

}  // namespace

// Takes ownership of the multipliers; build() rejects an empty list or an odd panel count, so a
// constructed object always has its tables filled.
SeriesDistribution::SeriesDistribution(std::vector<double> lambda, int panels)
    : multipliers(std::move(lambda)) {
    build(panels);
}

// Each component is first normalised on its own, so its weight is the mass it contributes, not a
// factor on its raw exponential. The weights need not sum to 1, because build() normalises the
// total again: weights 1 and 3 give a logMass near log 4 and shares of a quarter and three
// quarters.
SeriesDistribution SeriesDistribution::mixture(std::vector<std::vector<double>> parts,
                                               const std::vector<double>& weights, int panels) {
    if (parts.empty() || parts.size() != weights.size()) {
        throw std::invalid_argument("series mixture needs one weight per component");
    }
    SeriesDistribution result;
    std::size_t heaviest = 0;
    for (std::size_t m = 0; m < parts.size(); ++m) {
        // The negated comparison also rejects a NaN weight.
        if (!(weights[m] > 0.0)) {
            throw std::invalid_argument("series mixture weights must be positive");
        }
        // A temporary distribution on the same panels supplies the component's log normaliser; an
        // empty component throws there.
        const double logMass = SeriesDistribution(parts[m], panels).logMass;
        result.componentShift.push_back(std::log(weights[m]) - logMass);
        if (weights[m] > weights[heaviest]) {
            heaviest = m;
        }
    }
    // Copied before parts is moved away on the next step. A mixture is evaluated from components,
    // but build() still needs a non-empty multiplier list; on equal weights the earliest component
    // is kept.
    result.multipliers = parts[heaviest];
    // Must be in place before build(), since seriesMany() chooses between the single series and
    // the mixture by whether components is empty.
    result.components = std::move(parts);
    result.build(panels);
    return result;
}

// Fills the tables the other methods read: panelEnds, cumulative (the mass left of each end),
// endDensity and logMass. The ends are cosine-spaced and so crowd towards -1 and 1; four panels
// end at -1, -0.7071, 0, 0.7071 and 1. An even count is needed for an end to fall at 0.
void SeriesDistribution::build(int panels) {
    if (multipliers.empty() || panels < 2 || panels % 2 != 0) {
        throw std::invalid_argument(
            "series distribution needs multipliers and an even panel count");
    }
    const double pi = std::acos(-1.0);
    panelEnds.resize(index(panels + 1));
    for (int i = 0; i <= panels; ++i) {
        panelEnds[index(i)] = -std::cos(pi * i / panels);
    }
    // The cosine leaves rounding errors, for instance about 6e-17 instead of 0 in the middle. The
    // outer ends must be exact because cdf() and cdfAscending() treat -1 and 1 as the limits of
    // the panels.
    panelEnds.front() = -1.0;
    panelEnds[index(panels / 2)] = 0.0;
    panelEnds.back() = 1.0;

    // The series at every rule node and panel end, then one shift by its
    // largest value so that no exponential overflows.
    std::vector<double> values(index(panels * 2 * halfRule));
    std::vector<double> ends(index(panels + 1));
    seriesMany(panelEnds.data(), ends.size(), ends.data());
    double largest = -std::numeric_limits<double>::infinity();
    for (int i = 0; i <= panels; ++i) {
        largest = std::max(largest, ends[index(i)]);
    }
    std::vector<double> points(values.size());
    for (int i = 0; i < panels; ++i) {
        const double middle = 0.5 * (panelEnds[index(i)] + panelEnds[index(i + 1)]);
        const double half = 0.5 * (panelEnds[index(i + 1)] - panelEnds[index(i)]);
        for (int j = 0; j < halfRule; ++j) {
            // Mirrored nodes sit side by side, so pair 1 of panel 0 takes slots 2 and 3. The
            // summation below uses the same layout.
            const std::size_t at = index((i * halfRule + j) * 2);
            points[at] = middle - half * ruleNodes[j];
            points[at + 1] = middle + half * ruleNodes[j];
        }
    }
    seriesMany(points.data(), points.size(), values.data());
    for (std::size_t at = 0; at < values.size(); at += 2) {
        largest = std::max(largest, std::max(values[at], values[at + 1]));
    }
    cumulative.assign(index(panels + 1), 0.0);
    double running = 0.0;
    for (int i = 0; i < panels; ++i) {
        const double half = 0.5 * (panelEnds[index(i + 1)] - panelEnds[index(i)]);
        double panel = 0.0;
        for (int j = 0; j < halfRule; ++j) {
            const std::size_t at = index((i * halfRule + j) * 2);
            panel += ruleWeights[j] *
                     (std::exp(values[at] - largest) + std::exp(values[at + 1] - largest));
        }
        // The rule is stated for an interval of half-width 1, so each panel's sum is scaled by its
        // own half-width.
        running += half * panel;
        cumulative[index(i + 1)] = running;
    }
    // Adds the shift back as a logarithm. With a largest value of 800, exp(800) would overflow,
    // yet every shifted exponential is at most 1 and logMass is simply 800 plus the log of their
    // integral.
    logMass = largest + std::log(running);
    for (double& c : cumulative) {
        c /= running;
    }
    cumulative.back() = 1.0;
    // The normalised density is the slope of the CDF, which cdfAscending() needs at both ends of a
    // panel beside the cumulative values.
    endDensity.resize(index(panels + 1));
    for (int i = 0; i <= panels; ++i) {
        endDensity[index(i)] = std::exp(ends[index(i)] - logMass);
    }
}

SeriesDistribution::~SeriesDistribution() = default;

// Doubling from 1024 keeps the count even, as build() requires, with at least 16 panels per term:
// 64 terms still use 1024, 65 need 1040 and get 2048.
int SeriesDistribution::panelsFor(int terms) {
    int panels = 1024;
    while (panels < 16 * terms) {
        panels *= 2;
    }
    return panels;
}

// The value is not yet normalised; density() and logDensity() subtract logMass.
double SeriesDistribution::series(double t) const {
    if (components.empty()) {
        return seriesAt(multipliers, t);
    }
    // log sum_m w_m exp(series_m(t)) / Z_m, the largest term shifted out.
    std::vector<double> terms(components.size());
    double largest = -std::numeric_limits<double>::infinity();
    for (std::size_t m = 0; m < components.size(); ++m) {
        terms[m] = componentShift[m] + seriesAt(components[m], t);
        largest = std::max(largest, terms[m]);
    }
    double sum = 0.0;
    for (const double term : terms) {
        sum += std::exp(term - largest);
    }
    return largest + std::log(sum);
}

// Sums the Chebyshev series by the recurrence T_(k+1) = 2 t T_k - T_(k-1). At t = 0.5 the second
// and third multipliers are weighed by 0.5 and 2 * 0.5 * 0.5 - 1 = -0.5. The list must not be
// empty, as entry 0 is read unconditionally. The parameter hides the member of the same name, so
// that any component can be passed.
double SeriesDistribution::seriesAt(const std::vector<double>& multipliers, double t) {
    double h = multipliers[0];
    double previous = 1.0;
    double current = t;
    for (std::size_t k = 1; k < multipliers.size(); ++k) {
        h += multipliers[k] * current;
        const double next = 2.0 * t * current - previous;
        previous = current;
        current = next;
    }
    return h;
}

void SeriesDistribution::seriesAtMany(const std::vector<double>& multipliers, const double* t,
                                      std::size_t count, double* out) {
    // Each point sees exactly seriesAt's operations in its order; the vector
    // widths only take several points through them at once.
    SeriesKernel::evaluateFromConstant(t, count, multipliers.data(),
                                       static_cast<int>(multipliers.size()), out);
}

// Holds one value per component and point at once, so memory grows with their product. The sum per
// point follows the order of series(), as the tables built from here are combined with partial(),
// which goes through series().
void SeriesDistribution::seriesMany(const double* t, std::size_t count, double* out) const {
    if (components.empty()) {
        seriesAtMany(multipliers, t, count, out);
        return;
    }
    // As series(): the components' series, then their shifted sum per point.
    std::vector<std::vector<double>> parts(components.size(), std::vector<double>(count));
    for (std::size_t m = 0; m < components.size(); ++m) {
        seriesAtMany(components[m], t, count, parts[m].data());
    }
    std::vector<double> terms(components.size());
    for (std::size_t i = 0; i < count; ++i) {
        double largest = -std::numeric_limits<double>::infinity();
        for (std::size_t m = 0; m < components.size(); ++m) {
            terms[m] = componentShift[m] + parts[m][i];
            largest = std::max(largest, terms[m]);
        }
        double sum = 0.0;
        for (const double term : terms) {
            sum += std::exp(term - largest);
        }
        out[i] = largest + std::log(sum);
    }
}

double SeriesDistribution::density(double t) const {
    return std::exp(series(t) - logMass);
}

// Stays finite where density() would underflow to 0.
double SeriesDistribution::logDensity(double t) const {
    return series(t) - logMass;
}

// Mass between a and t by the same Gauss rule as build(), applied to the normalised density. Both
// arguments should lie in one panel, because the rule is only as fine as the panels; cdf() and
// quantile() both call it from a panel's lower end.
double SeriesDistribution::partial(double a, double t) const {
    const double middle = 0.5 * (a + t);
    const double half = 0.5 * (t - a);
    double sum = 0.0;
    for (int j = 0; j < halfRule; ++j) {
        sum += ruleWeights[j] *
               (density(middle - half * ruleNodes[j]) + density(middle + half * ruleNodes[j]));
    }
    return half * sum;
}

double SeriesDistribution::cdf(double t) const {
    if (std::isnan(t)) {
        return t;
    }
    if (t <= -1.0) {
        return 0.0;
    }
    if (t >= 1.0) {
        return 1.0;
    }
    // With t strictly inside (-1, 1) the search always lands on an interior or last end, so i and
    // i + 1 are valid. A t equal to a panel end belongs to the panel starting there: with four
    // panels, t = 0 gives i = 2 and a partial mass of 0.
    const std::size_t i =
        static_cast<std::size_t>(std::upper_bound(panelEnds.begin(), panelEnds.end(), t) -
                                 panelEnds.begin()) -
        1;
    const double value = cumulative[i] + partial(panelEnds[i], t);
    // Kept within the panel's own mass, so rounding can never make the
    // function decrease across a panel end.
    return std::min(std::max(value, cumulative[i]), cumulative[i + 1]);
}

// Inverts cdf() by finding the panel from cumulative and then solving partial() for the remaining
// mass; a NaN p fails the range test and gives NaN.
double SeriesDistribution::quantile(double p) const {
    if (!(p >= 0.0 && p <= 1.0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (p <= 0.0) {
        return -1.0;
    }
    if (p >= 1.0) {
        return 1.0;
    }
    // The first panel whose upper end reaches p holds the quantile.
    const std::size_t i = std::min(
        static_cast<std::size_t>(std::lower_bound(cumulative.begin() + 1, cumulative.end(), p) -
                                 cumulative.begin()) -
            1,
        panelEnds.size() - 2);
    const double a = panelEnds[i];
    const double b = panelEnds[i + 1];
    // For cumulative values 0, 0.1, 0.5, 0.9, 1 and p = 0.3, panel 1 is chosen, with target 0.2
    // out of a mass of 0.4, so the first guess below is the panel's midpoint.
    const double target = p - cumulative[i];
    const double mass = cumulative[i + 1] - cumulative[i];
    // Keeps the first guess from dividing by zero.
    if (!(mass > 0.0)) {
        return a;
    }
    // Newton's method on the panel's own integral, kept inside a shrinking
    // bracket; a step that leaves the bracket becomes a bisection.
    double low = a;
    double high = b;
    double t = a + (b - a) * std::min(std::max(target / mass, 0.0), 1.0);
    for (int iteration = 0; iteration < 200; ++iteration) {
        // The partial mass grows with t, so the sign of the excess tells which side of the bracket
        // to move.
        const double excess = partial(a, t) - target;
        if (excess == 0.0) {
            break;
        }
        if (excess > 0.0) {
            high = t;
        } else {
            low = t;
        }
        // The density is the derivative of partial() in t. If it underflows to 0, the step is
        // infinite and the negated test below turns it into a bisection, as it would for NaN.
        double next = t - excess / density(t);
        if (!(next > low && next < high)) {
            next = 0.5 * (low + high);
        }
        const double step = std::fabs(next - t);
        t = next;
        // The relative test ends ordinary convergence; the bracket width ends it for t near 0,
        // where a relative step may never become small enough.
        if (step <= 2.0 * std::numeric_limits<double>::epsilon() * std::fabs(t) ||
            high - low <= 4.0 * std::numeric_limits<double>::epsilon()) {
            break;
        }
    }
    return std::min(std::max(t, a), b);
}

void SeriesDistribution::cdfAscending(const double* points, int count, double* out) const {
    std::size_t panel = 0;
    cdfAscending(points, count, out, panel);
}

// Trades the quadrature of cdf() for interpolation between panel ends, so the two can differ
// slightly. The panel index only moves forward: points must ascend, within a call and across calls
// sharing panel, which starts at 0. SampleScore::of() carries it from piece to piece in this way.
void SeriesDistribution::cdfAscending(const double* points, int count, double* out,
                                      std::size_t& panel) const {
    const std::size_t last = panelEnds.size() - 1;
    const std::size_t total = static_cast<std::size_t>(std::max(count, 0));
    std::size_t i = panel;
    std::size_t p = 0;
    while (p < total) {
        const double t = points[p];
        // The negated test sends NaN to 0 as well, whereas cdf() returns NaN.
        if (!(t > -1.0)) {
            out[p++] = 0.0;
            continue;
        }
        if (t >= 1.0) {
            out[p++] = 1.0;
            continue;
        }
        // The bound keeps i on the last panel at most, so that i + 1 is a valid end; a point on a
        // panel end moves on to the next panel, as in cdf().
        while (i + 1 < last && panelEnds[i + 1] <= t) {
            ++i;
        }
        // The run of points that stay in panel i, as the walk would leave
        // them there, all at once.
        std::size_t end = p + 1;
        while (end < total) {
            const double next = points[end];
            if (!(next > -1.0) || next >= 1.0 || (i + 1 < last && panelEnds[i + 1] <= next)) {
                break;
            }
            ++end;
        }
        HermiteKernel::Panel piece;
        piece.start = panelEnds[i];
        piece.width = panelEnds[i + 1] - piece.start;
        piece.startValue = cumulative[i];
        piece.endValue = cumulative[i + 1];
        // Slopes are per unit of t, not per panel width, which is why the width is passed along
        // with them.
        piece.startSlope = endDensity[i];
        piece.endSlope = endDensity[i + 1];
        HermiteKernel::evaluate(piece, points + p, end - p, out + p);
        p = end;
    }
    // Hands the position back for the next ascending piece; it is unchanged if no point fell
    // inside (-1, 1).
    panel = i;
}

}  // namespace ostrel
