#include "targets/m7/soft_exp.h"

// One copy, called by each of the clipper's four points: inlined, each would carry its own.
[[gnu::noinline]] float expSingle(float x) {
    return softexp::exponential(x);
}
