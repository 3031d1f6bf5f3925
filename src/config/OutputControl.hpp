#pragma once

#include <string>

namespace ostrel {

// Writes the few error lines the core ever prints. They go to standard output,
// unconditionally and unflushed, so a caller sees them in the order they arose.
class OutputControl {
public:
    virtual ~OutputControl() = default;

    // The text and a newline.
    static void error(std::string text);
    // label, ": ", value in the stream's default format, newline.
    static void error(const std::string& label, double value);
};

}  // namespace ostrel
