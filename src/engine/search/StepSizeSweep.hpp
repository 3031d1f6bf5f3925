// How far the search's random steps reach, kept out of the search loop that
// takes them.
#pragma once

#include "config/InputParameters.hpp"

namespace ostrel {

// The step sizes of the search's random steps. A sweep starts at the initial
// step size times a scale, divides the step by the divisor once more than
// attemptsPerStepSize attempts were made with it, and is exhausted when the
// step falls below the minimum step size times the same scale.
class StepSizeSweep {
public:
    explicit StepSizeSweep(const InputParameters& parameters);

    // A new sweep at this scale; the attempts already counted still count.
    void start(double scale);
    // The current sweep again from its first step, counting from zero.
    void restart();
    // One more attempt with the current step.
    void countAttempt();
    // Divides the step once its attempts are used up, and counts from zero;
    // true if the step has fallen below the floor: the sweep is exhausted.
    bool shrinkWhenDue();

    double stepSize() const;

private:
    double initialStepSize = 0.0;
    double minimumStepSize = 0.0;
    double stepSizeDivisor = 0.0;
    int attemptsPerStepSize = 0;
    double sweepStartStep = 0.0;
    double stepFloor = 0.0;
    double step = 0.0;
    int attempts = 0;
};

}  // namespace ostrel
