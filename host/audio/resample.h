#pragma once

#include <span>
#include <vector>

namespace kestrovaine::host {

// Converts one channel from one sample rate to another with libsoxr at its very-high quality
// (linear phase, time-aligned). The result has round(size * toRate / fromRate) samples.
// Throws std::runtime_error if the converter fails.
std::vector<float> resample(std::span<const float> samples, double fromRate, double toRate);

}  // namespace kestrovaine::host
