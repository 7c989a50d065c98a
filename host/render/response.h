#pragma once

#include <span>
#include <vector>

namespace kestrovaine::host {

// |H| of H(z) = (b0 + b1 z^-1 + ...) / (a0 + a1 z^-1 + ...) at z = e^(j 2 pi f / rate).
// Normalised sections (a0 = 1 implied) pass their denominators with the 1 put in front.
double magnitudeAt(std::span<const double> num, std::span<const double> den, double frequency,
                   double rate);

double toDecibels(double gain);

// count frequencies spaced evenly on a log axis from low to high, both included.
std::vector<double> logFrequencies(double low, double high, int count);

}  // namespace kestrovaine::host
