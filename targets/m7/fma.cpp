#include "targets/m7/soft_fma.h"

// Linked into the single-precision-FPU image in place of the C library's fma.
extern "C" double fma(double x, double y, double z) {
    return correctlyRoundedFma(x, y, z);
}
