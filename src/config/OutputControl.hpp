// The core's one route to the console: every line it prints passes here, so a
// caller can collect the lines of its own fit.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

// Writes the few error lines the core ever prints. They go to standard output,
// unconditionally and unflushed, so a caller sees them in the order they arose,
// unless the calling thread has asked to collect them instead (see captureInto).
class OutputControl {
public:
    virtual ~OutputControl() = default;

    // The text and a newline.
    static void error(std::string text);
    // label, ": ", value in the stream's default format, newline.
    static void error(const std::string& label, double value);

    // A line exactly as captureInto collected it (newline included), to
    // standard output or to the calling thread's capture: lines gathered on
    // other threads are passed on as if they had been written here.
    static void write(const std::string& line);

    // From now on, lines written on the calling thread are appended to *lines,
    // each exactly as it would have been printed (newline included), instead of
    // going to standard output; nullptr sends them to standard output again.
    // Returns the previous target, so that captures can nest. Other threads
    // are not affected.
    static std::vector<std::string>* captureInto(std::vector<std::string>* lines);
};

}  // namespace ostrel
