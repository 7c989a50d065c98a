#pragma once

// The exponential's eight-wide form as the AVX-512 build of the pipeline has it: compiled with the
// AVX-512 flags on its own, and to be called only where the processor has AVX-512.
// x and out hold eight floats each.
void expSingleEightAvx512(const float* x, float* out);
