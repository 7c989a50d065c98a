#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace kestrovaine::plugin {

// Flush-to-zero and denormals-are-zero (MXCSR bits 15 and 6) while it lives; the caller's mode is
// restored on the way out. Elsewhere than x86 it leaves the mode alone.
class FlushDenormals {
  public:
#if defined(__x86_64__) || defined(__i386__)
    static constexpr unsigned int bits = 0x8040;
    FlushDenormals() : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | bits);
    }
    ~FlushDenormals() {
        _mm_setcsr(saved_);
    }
#else
    FlushDenormals() = default;
#endif
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

  private:
#if defined(__x86_64__) || defined(__i386__)
    unsigned int saved_;
#endif
};

}  // namespace kestrovaine::plugin
