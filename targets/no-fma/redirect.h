#pragma once

// Included before everything else in the x86-64 baseline's module objects: there the compiler's
// std::fma and std::fmaf stay builtins, which the pipeline built for x86-64-v3 expands to the
// instruction wherever the link-time optimisation inlines the chain's shared functions into it,
// and which the baseline code calls under these names, the exact ones of fma.cpp, instead of the
// C library's.
extern "C" double fma(double, double, double) noexcept __asm__("kvExactFma");
extern "C" float fmaf(float, float, float) noexcept __asm__("kvExactFmaf");
