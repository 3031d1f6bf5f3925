// The choice of fitting method: carried from the entry points to fitSample,
// which acts on it, and kept with the fitted density.
#pragma once

namespace ostrel {

// How one sample is fitted.
enum class FitMethod {
    search,  // the seeded random search alone, as the estimation grid uses it
    refit,   // the search, then the likelihood maximum for its support and term count
    fast,    // likelihood maxima along the term schedule, no search
    direct,  // penalised likelihood maxima of the binned sample, the term count by a criterion
};

}  // namespace ostrel
