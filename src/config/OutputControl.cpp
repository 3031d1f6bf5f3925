#include "config/OutputControl.hpp"

#include <iostream>

namespace ostrel {

void OutputControl::error(std::string text) {
    std::cout << text << '\n';
}

void OutputControl::error(const std::string& label, double value) {
    std::cout << label << ": " << value << '\n';
}

}  // namespace ostrel
