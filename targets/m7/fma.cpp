#include "targets/m7/soft_fma.h"

// The rare operands of the image's fma (targets/m7/fma.S), which comes here with its own.
extern "C" double kvExactFma(double x, double y, double z) {
    return correctlyRoundedFma(x, y, z);
}
