#include "parallel/TeamChoice.hpp"

#include <algorithm>

namespace ostrel {

void TeamChoice::record(double seconds) {
    if (mode != Mode::measured) {
        return;
    }
    double recentTotal = 0.0;
    for (int i = 0; i < recentCount; ++i) {
        recentTotal += recent[i];
    }
    if (probing) {
        probeSeconds += seconds;
        ++probeSteps;
        const double recentMean = recentTotal / window;
        // A step far slower than usual settles it at once: on a busy machine
        // a waiting step can take milliseconds.
        if (seconds > 4.0 * recentMean) {
            finishProbe(false);
        } else if (probeSteps == window) {
            // Within 3% counts as no gain: switching has its own cost.
            finishProbe(probeSeconds < 0.97 * recentTotal);
        }
        return;
    }
    recent[recentNext] = seconds;
    recentNext = (recentNext + 1) % window;
    recentCount = std::min(recentCount + 1, window);
    ++sinceProbe;
    if (sinceProbe >= interval && recentCount == window) {
        probing = true;
        probeSteps = 0;
        probeSeconds = 0.0;
    }
}

void TeamChoice::finishProbe(bool otherWon) {
    probing = false;
    sinceProbe = 0;
    if (otherWon) {
        preferSharing = !preferSharing;
        interval = firstInterval;
        recentCount = 0;
        recentNext = 0;
    } else {
        interval = std::min(2 * interval, longestInterval);
    }
}

}  // namespace ostrel
