#pragma once

namespace ostrel {

// Decides, step by step, whether a computation shares its steps with a
// helper thread, from how long recent steps took each way. On an idle
// machine sharing wins; on a busy one the helper is often descheduled in the
// middle of a chunk and the caller waits for it, so sharing loses. Which way
// wins is measured, not guessed: the preferred way runs, and now and then a
// few steps try the other. A confirmed preference is tried again less and
// less often, a switch resets the interval. The choice never changes a
// result, only how long it takes.
class TeamChoice {
public:
    // measured: as described above; always and never fix the choice (for
    // tests and comparisons: every step shares, or none does).
    enum class Mode { measured, always, never };

    explicit TeamChoice(Mode mode = Mode::measured) : mode(mode) {}
    virtual ~TeamChoice() = default;

    Mode chosenMode() const { return mode; }
    // Whether the next step should share its work.
    bool share() const {
        if (mode != Mode::measured) {
            return mode == Mode::always;
        }
        return probing ? !preferSharing : preferSharing;
    }
    // Records that the last step, run as share() said, took `seconds`.
    void record(double seconds);

    static constexpr int window = 16;            // steps compared each way
    static constexpr int firstInterval = 64;     // steps before the next try
    static constexpr int longestInterval = 65536;

private:
    void finishProbe(bool otherWon);

    Mode mode;
    bool preferSharing = true;
    bool probing = false;
    int interval = firstInterval;
    int sinceProbe = 0;
    int probeSteps = 0;
    double probeSeconds = 0.0;
    double recent[window] = {};  // the preferred way's last steps
    int recentCount = 0;
    int recentNext = 0;
};

}  // namespace ostrel
