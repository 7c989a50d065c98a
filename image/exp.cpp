/*
 * Implements expSingle in integer arithmetic, so no software doubles are needed.
 */
#include "image/soft_exp.h"

float expSingle(float x) {
    return softexp::exponential(x);
}
