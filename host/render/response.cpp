/*
 * Computes a digital filter's gain from its coefficients, converts gains to decibels and lays out
 * logarithmic frequency grids; the functions share no state.
 */
#include "host/render/response.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace kestrovaine::host {
namespace {

std::complex<double> polynomialAt(std::span<const double> c, std::complex<double> zInverse) {
    std::complex<double> sum = 0;
    // Horner's scheme from the highest power down. Testing before the decrement lets the unsigned
    // index stop after 0, and an empty span gives 0.
    for (size_t i = c.size(); i-- > 0;) sum = sum * zInverse + c[i];
    return sum;
}

}  // namespace

double magnitudeAt(std::span<const double> num, std::span<const double> den, double frequency,
                   double rate) {
    const std::complex<double> zInverse = std::polar(1.0, -2 * std::numbers::pi * frequency / rate);
    return std::abs(polynomialAt(num, zInverse) / polynomialAt(den, zInverse));
}

double toDecibels(double gain) {
    // The floor keeps a gain of 0 at -300 dB instead of minus infinity.
    return 20 * std::log10(std::max(gain, 1e-15));
}

std::vector<double> logFrequencies(double low, double high, int count) {
    std::vector<double> f(count);
    for (int i = 0; i < count; ++i) {
        // A single point would divide 0 by 0, so it takes exponent 0 and equals low. From 20 to
        // 20000 with count 4 the result is 20, 200, 2000, 20000.
        f[i] = low * std::pow(high / low, count > 1 ? static_cast<double>(i) / (count - 1) : 0.0);
    }
    return f;
}

}  // namespace kestrovaine::host
