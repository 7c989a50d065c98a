#include "dsp/exact_fma.h"

// In place of the C library's, whose single-precision form rounds through the floating-point
// environment and whose double form takes its slow exact path for every operand. On x86-64 these
// are named by redirect.h and called by the baseline code; in WebAssembly the module is built
// without the compiler's fma builtins, so that std::fma and std::fmaf are plain calls here, which
// the link-time optimisation inlines.
extern "C" {
double fma(double x, double y, double z) {
    return exactFma(x, y, z);
}
float fmaf(float x, float y, float z) {
    return exactFmaf(x, y, z);
}
}
