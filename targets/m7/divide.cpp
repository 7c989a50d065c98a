#include <cstring>

#include "targets/m7/soft_divide.h"

namespace {
softdivide::Reciprocal lastReciprocal;
}

// Linked into the single-precision-FPU image in place of libgcc's division, with the run-time
// ABI's calling convention: operands and result in core registers.
extern "C" [[gnu::pcs("aapcs")]] double __aeabi_ddiv(double n, double d) {
    uint64_t bn, bd;
    std::memcpy(&bn, &n, sizeof bn);
    std::memcpy(&bd, &d, sizeof bd);
    const uint64_t q = softdivide::divide(bn, bd, lastReciprocal);
    double result;
    std::memcpy(&result, &q, sizeof result);
    return result;
}
