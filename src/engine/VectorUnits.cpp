/*
 * Asks the processor once for its vector abilities and answers later calls from the stored result.
 */
#include "engine/VectorUnits.hpp"

namespace ostrel {

namespace {

VectorUnits::Width detectWidest() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        return VectorUnits::Width::avx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return VectorUnits::Width::avx2;
    }
    return VectorUnits::Width::sse2;
}

}  // namespace

VectorUnits::Width VectorUnits::widest() {
    static const Width width = detectWidest();
    return width;
}

bool VectorUnits::fusedMultiplyAdd() {
    static const bool fused = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return fused;
}

// Compares enumerator positions, so Width has to stay declared from narrowest to widest.
bool VectorUnits::supported(Width width) {
    return static_cast<int>(width) <= static_cast<int>(widest());
}

}  // namespace ostrel
