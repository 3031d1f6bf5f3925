// The run-time choice of vector width that every kernel shares, so that one
// build runs at full width on any x86-64 processor.
#pragma once

namespace ostrel {

// The vector widths the engine's kernels are built for, and which of them
// this processor runs; chosen at run time, so that one build serves every
// x86-64 processor without -march=native.
class VectorUnits {
public:
    enum class Width { scalar, sse2, avx2, avx512 };

    // The widest width this processor runs (sse2 at least).
    static Width widest();
    // Whether this processor runs a width.
    static bool supported(Width width);
    // Whether it has fused multiply-add (every processor with avx512f does;
    // kernels that use it, for approximations only, still ask).
    static bool fusedMultiplyAdd();
    // Whether it multiplies 64-bit integer lanes in the avx512 width
    // (AVX-512DQ), as the hashes of the binning pass do.
    static bool wideIntegerMultiply();
    // For kernels of the avx512 width, before they return: clears registers
    // 16-31, which exist only in that width and which vzeroupper leaves
    // alone, and the upper halves of the rest; otherwise every later SSE
    // instruction (std::exp's among them) pays for the dirty upper halves.
    static void releaseWideRegisters();
};

}  // namespace ostrel
