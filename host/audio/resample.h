#pragma once

#include <span>
#include <vector>

namespace kestrovaine::host {

// Converts one channel from one sample rate to another with libsoxr at its very-high quality
// (linear phase, time-aligned). The result has round(size * toRate / fromRate) samples.
// Throws std::runtime_error if the converter fails.
std::vector<float> resample(std::span<const float> samples, double fromRate, double toRate);

// The same conversion in pieces: the samples of every piece pushed in turn, then flush(), give the
// same numbers as one resample() of them all (before its rounding of the length).
class Resampler {
  public:
    Resampler(double fromRate, double toRate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Appends what the converter can give so far to out.
    void push(std::span<const float> samples, std::vector<float>& out);
    // The end of the input: appends the rest.
    void flush(std::vector<float>& out);

  private:
    void run(const float* in, size_t length, std::vector<float>& out);
    void* soxr_ = nullptr;
    double ratio_;
};

}  // namespace kestrovaine::host
