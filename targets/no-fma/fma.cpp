#include "dsp/exact_fma.h"

// In place of the C library's, whose single-precision form rounds through the floating-point
// environment and whose double form takes its slow exact path for every operand. The module's
// objects are built without the compiler's fma builtins, so that std::fma and std::fmaf are plain
// calls here, which the link-time optimisation inlines into the frame loop.
extern "C" {
[[gnu::visibility("hidden")]] double fma(double x, double y, double z) {
    return exactFma(x, y, z);
}
[[gnu::visibility("hidden")]] float fmaf(float x, float y, float z) {
    return exactFmaf(x, y, z);
}
}
