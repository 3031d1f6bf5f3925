// The steps of the term schedule.
#include "engine/search/TermSchedule.hpp"

namespace ostrel {

int TermSchedule::increment(int terms) {
    if (terms < 4) {
        return 1;
    }
    if (terms < 50) {
        return 2;
    }
    if (terms < 100) {
        return 5;
    }
    return 10;
}

}  // namespace ostrel
