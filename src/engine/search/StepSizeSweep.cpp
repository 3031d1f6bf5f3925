// The arithmetic of the search's step sizes.
#include "engine/search/StepSizeSweep.hpp"

namespace ostrel {

StepSizeSweep::StepSizeSweep(const InputParameters& parameters)
    : initialStepSize(parameters.initialStepSize),
      minimumStepSize(parameters.minimumStepSize),
      stepSizeDivisor(parameters.stepSizeDivisor),
      attemptsPerStepSize(parameters.attemptsPerStepSize) {}

void StepSizeSweep::start(double scale) {
    // Scaling the floor along with the first step keeps the number of divisions in a sweep the
    // same at any positive scale, rounding aside.
    sweepStartStep = scale * initialStepSize;
    stepFloor = scale * minimumStepSize;
    step = sweepStartStep;
}

void StepSizeSweep::restart() {
    step = sweepStartStep;
    attempts = 0;
}

void StepSizeSweep::countAttempt() {
    ++attempts;
}

bool StepSizeSweep::shrinkWhenDue() {
    bool exhausted = false;
    // With attemptsPerStepSize 3, the fourth counted attempt triggers the division. A step exactly
    // at the floor is still used; a smaller one exhausts the sweep.
    if (attempts > attemptsPerStepSize) {
        step = step / stepSizeDivisor;
        if (stepFloor > step) {
            exhausted = true;
        }
        attempts = 0;
    }
    return exhausted;
}

double StepSizeSweep::stepSize() const {
    return step;
}

}  // namespace ostrel
