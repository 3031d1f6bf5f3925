// The term counts both fitting methods step through, in one place so that the
// methods cannot drift apart.
#pragma once

namespace ostrel {

// The term counts a fit tries in turn: the search adds multipliers along
// them, and the likelihood fits follow the same counts.
class TermSchedule {
public:
    // Terms added at a time to a model of this many: finely while the model
    // is small, coarsely later.
    static int increment(int terms);
};

}  // namespace ostrel
