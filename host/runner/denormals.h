#pragma once

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace kestrovaine::host {

// Flush-to-zero and denormals-are-zero for the calling thread while the object lives, as desktop
// audio hosts set them around their processing calls: results that would be subnormal become 0
// and subnormal operands are read as 0, so a decaying tail never reaches the slow subnormal paths.
// The module itself has no such mode and the pedal does not flush, so every exact comparison with
// the pedal's output is made without this. On targets other than x86-64 it does nothing.
class FlushDenormals {
  public:
    FlushDenormals() {
#if defined(__x86_64__) || defined(_M_X64)
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | flushToZero | denormalsAreZero);
#endif
    }
    ~FlushDenormals() {
#if defined(__x86_64__) || defined(_M_X64)
        _mm_setcsr(saved_);
#endif
    }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

    static constexpr bool supported() {
#if defined(__x86_64__) || defined(_M_X64)
        return true;
#else
        return false;
#endif
    }

  private:
#if defined(__x86_64__) || defined(_M_X64)
    // MXCSR bit 15 and bit 6.
    static constexpr unsigned flushToZero = 1u << 15;
    static constexpr unsigned denormalsAreZero = 1u << 6;
    unsigned saved_ = 0;
#endif
};

}  // namespace kestrovaine::host
