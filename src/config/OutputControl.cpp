// Sends each thread's lines to standard output or to the capture that thread
// asked for.
#include "config/OutputControl.hpp"

#include <iostream>
#include <sstream>
#include <utility>

namespace ostrel {

namespace {

// Per thread, so that a caller collecting the lines of its own fit never
// swallows those of a fit running elsewhere.
thread_local std::vector<std::string>* captured = nullptr;

}  // namespace

void OutputControl::error(std::string text) {
    if (captured != nullptr) {
        captured->push_back(std::move(text) + '\n');
        return;
    }
    std::cout << text << '\n';
}

void OutputControl::error(const std::string& label, double value) {
    if (captured != nullptr) {
        // A fresh stream has the same default number format as std::cout.
        std::ostringstream line;
        line << label << ": " << value << '\n';
        captured->push_back(line.str());
        return;
    }
    std::cout << label << ": " << value << '\n';
}

void OutputControl::write(const std::string& line) {
    if (captured != nullptr) {
        captured->push_back(line);
        return;
    }
    std::cout << line;
}

std::vector<std::string>* OutputControl::captureInto(std::vector<std::string>* lines) {
    std::vector<std::string>* previous = captured;
    captured = lines;
    return previous;
}

}  // namespace ostrel
