// The per-thread checks behind Interruption::poll, cheap enough for the search
// to call once per trial.
#include "config/Interruption.hpp"

#include <chrono>
#include <utility>

namespace ostrel {

namespace {

// One installed check per thread, so that fits running on other threads are
// neither stopped by nor slowed by this one's check.
thread_local Interruption* installed = nullptr;

// Calls between two readings of the clock; a trial costs microseconds, so
// the clock is still read many times within one interval.
constexpr std::uint32_t callsPerClockReading = 16;

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Interruption::Interruption(std::function<void()> newCheck)
    : check(std::move(newCheck)), previous(installed), lastCheck(nowMilliseconds()) {
    installed = this;
}

Interruption::~Interruption() {
    installed = previous;
}

void Interruption::poll() {
    Interruption* current = installed;
    if (current == nullptr || !current->check) {
        return;
    }
    if (++current->callsSinceClock < callsPerClockReading) {
        return;
    }
    current->callsSinceClock = 0;
    const std::int64_t now = nowMilliseconds();
    if (now - current->lastCheck < pollIntervalMilliseconds) {
        return;
    }
    current->lastCheck = now;
    current->check();
}

void Interruption::checkNow() {
    Interruption* current = installed;
    if (current == nullptr || !current->check) {
        return;
    }
    current->callsSinceClock = 0;
    current->lastCheck = nowMilliseconds();
    current->check();
}

}  // namespace ostrel
