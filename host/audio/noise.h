#pragma once

#include <cstdint>

namespace kestrovaine::host {

// splitmix64: a small generator that gives the same numbers on every machine, for dither and
// the demo riff's pluck noise.
class Noise {
  public:
    explicit Noise(uint64_t seed) : state_(seed) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform on [-0.5, 0.5).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53 - 0.5; }

  private:
    uint64_t state_;
};

}  // namespace kestrovaine::host
