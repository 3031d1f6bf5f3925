// Asks the processor, once, which widths it runs.
#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

namespace {

// Probes the processor's features and caches each answer in a function-local static, so the probe
// runs on the first call and later calls just read the result. Widths are tested from widest to
// narrowest, because a processor with avx512f passes the avx2 test too.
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

// Asked apart from the width, since the avx2 test in widest() says nothing about fma.
bool VectorUnits::fusedMultiplyAdd() {
    static const bool fused = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return fused;
}

// Width avx512 rests on avx512f alone, so a processor can report it and still return false here.
bool VectorUnits::wideIntegerMultiply() {
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0;
    }();
    return wide;
}

// Executes AVX-512 instructions unconditionally, so calling it without avx512f faults.
__attribute__((target("avx512f"))) void VectorUnits::releaseWideRegisters() {
    // Registers 16-31 need the EVEX-encoded vpxord; VEX vpxor cannot name them.
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
        "vzeroupper"
        ::: "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
            "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// Relies on Width's enumerators ascending: with widest() avx2 (2), sse2 (1) passes and avx512 (3)
// fails.
bool VectorUnits::supported(Width width) {
    return static_cast<int>(width) <= static_cast<int>(widest());
}

}  // namespace ostrel
