#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace kestrovaine::host {

// Flush-to-zero and denormals-are-zero for the calling thread while the object lives, as desktop
// audio hosts set them around their processing calls: results that would be subnormal become 0
// and subnormal operands are read as 0, so a decaying tail never reaches the slow subnormal paths.
// The module itself has no such mode and the pedal does not flush, so every exact comparison with
// the pedal's output is made without this. On 64-bit ARM the one flush-to-zero bit does both, so
// that the plugin gives the same bits there; on other targets it does nothing.
class FlushDenormals {
  public:
    FlushDenormals() {
#if defined(__x86_64__) || defined(_M_X64)
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | flushToZero | denormalsAreZero);
#elif defined(__aarch64__)
        asm volatile("mrs %0, fpcr" : "=r"(saved_));
        const uint64_t flushing = saved_ | flushToZero;
        asm volatile("msr fpcr, %0" : : "r"(flushing));
#endif
    }
    ~FlushDenormals() {
#if defined(__x86_64__) || defined(_M_X64)
        _mm_setcsr(saved_);
#elif defined(__aarch64__)
        asm volatile("msr fpcr, %0" : : "r"(saved_));
#endif
    }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

    static constexpr bool supported() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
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
#elif defined(__aarch64__)
    // FPCR.FZ: subnormal operands and results of single- and double-precision arithmetic are zero.
    static constexpr uint64_t flushToZero = uint64_t{1} << 24;
    uint64_t saved_ = 0;
#endif
};

}  // namespace kestrovaine::host
