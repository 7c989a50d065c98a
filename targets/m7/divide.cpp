#include <cstring>

#include "targets/m7/soft_divide.h"

// The divisor's reciprocal from the last division, which targets/m7/divide.S reads too.
extern "C" {
softdivide::Reciprocal kvLastReciprocal;
}

// Every division the single-precision-FPU image's __aeabi_ddiv (targets/m7/divide.S) leaves to
// the general code, with the run-time ABI's calling convention: operands and result in core
// registers.
extern "C" [[gnu::pcs("aapcs")]] double kvDivide(double n, double d) {
    uint64_t bn, bd;
    std::memcpy(&bn, &n, sizeof bn);
    std::memcpy(&bd, &d, sizeof bd);
    const uint64_t q = softdivide::divide(bn, bd, kvLastReciprocal);
    double result;
    std::memcpy(&result, &q, sizeof result);
    return result;
}
