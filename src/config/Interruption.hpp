// Lets a caller stop a long computation of the core, as Ctrl-C does in Python,
// without the core knowing who the caller is.
#pragma once

#include <cstdint>
#include <functional>

namespace ostrel {

// Lets a long computation be stopped from outside, as by Ctrl-C in Python,
// without the core knowing who asks. Whoever starts a computation installs a
// check for its thread; the computation's loops call poll() often, and poll()
// runs the check about every pollInterval of work. The check stops the run by
// throwing; everything on the way out is released by its destructor.
class Interruption {
public:
    // Installs check for the current thread until this object is destroyed.
    explicit Interruption(std::function<void()> check);
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;
    virtual ~Interruption();

    // Cheap enough to call once per trial of a search: the clock is read only
    // every few calls, and the check runs only once its interval has passed.
    static void poll();
    // Runs the current thread's check now, whatever the interval: for a
    // thread that waits on others and has no work of its own to poll in.
    static void checkNow();

    static constexpr std::int64_t pollIntervalMilliseconds = 50;

private:
    std::function<void()> check;
    Interruption* previous = nullptr;
    std::int64_t lastCheck = 0;  // steady clock, milliseconds
    std::uint32_t callsSinceClock = 0;
};

}  // namespace ostrel
