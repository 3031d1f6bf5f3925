#include "config/InputParameters.hpp"

namespace ostrel {

InputParameters::~InputParameters() = default;

}  // namespace ostrel
