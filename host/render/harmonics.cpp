/*
 * Turns a real signal into a windowed power spectrum with FFTW and reads it in two ways: as a
 * whole spectrum in decibels, or as the levels of a tone and its harmonics with their distortion
 * ratio. Both readings start from binPowers, whose scaling makes a full-scale sine peak at 1. The
 * harmonic reading then sums the bins around each component, so a tone that falls between two bins
 * still counts with nearly its whole power.
 */
#include "host/render/harmonics.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <stdexcept>

#include "host/render/response.h"

namespace kestrovaine::host {
namespace {

// Bins either side of a component that hold its main lobe.
constexpr int lobeBins = 4;

// Divides by n, not n - 1, so the window is one period of a cycle of n samples, as the transform
// assumes. It starts near zero: 0.35875 - 0.48829 + 0.14128 - 0.01168 = 0.00006.
std::vector<double> blackmanHarris(size_t n) {
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) {
        const double x = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        w[i] = a0 - a1 * std::cos(x) + a2 * std::cos(2 * x) - a3 * std::cos(3 * x);
    }
    return w;
}

// Bin powers |X_k|^2 scaled so that a full-scale sine's peak bin reads 1.
std::vector<double> binPowers(std::span<const float> signal) {
    const size_t n = signal.size();
    // Sixteen samples give 9 bins, just the width of one lobe with lobeBins either side. The check
    // also keeps an empty signal away from the division by windowSum.
    if (n < 16) throw std::invalid_argument("too few samples for a spectrum");
    const auto window = blackmanHarris(n);
    double windowSum = 0;
    for (double w : window) windowSum += w;
    struct FftwFree {
        void operator()(void* p) const { fftw_free(p); }
    };
    std::unique_ptr<double, FftwFree> in(fftw_alloc_real(n));
    std::unique_ptr<fftw_complex, FftwFree> out(fftw_alloc_complex(n / 2 + 1));
    const fftw_plan plan =
        fftw_plan_dft_r2c_1d(static_cast<int>(n), in.get(), out.get(), FFTW_ESTIMATE);
    for (size_t i = 0; i < n; ++i) in.get()[i] = signal[i] * window[i];
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::vector<double> power(n / 2 + 1);
    // A real sine of amplitude 1 splits evenly between positive and negative frequencies, so its
    // peak bin holds windowSum / 2; this factor brings that to 1.
    const double scale = 2.0 / windowSum;
    for (size_t k = 0; k < power.size(); ++k) {
        const double re = out.get()[k][0] * scale, im = out.get()[k][1] * scale;
        power[k] = re * re + im * im;
    }
    return power;
}

}  // namespace

Spectrum windowedSpectrum(std::span<const float> signal, double rate) {
    const auto power = binPowers(signal);
    Spectrum s;
    s.frequency.resize(power.size());
    s.levelDb.resize(power.size());
    for (size_t k = 0; k < power.size(); ++k) {
        s.frequency[k] = static_cast<double>(k) * rate / static_cast<double>(signal.size());
        s.levelDb[k] = toDecibels(std::sqrt(power[k]));
    }
    return s;
}

HarmonicAnalysis analyseHarmonics(std::span<const float> signal, double rate, double fundamental,
                                  int maxHarmonic) {
    const auto power = binPowers(signal);
    const double binWidth = rate / static_cast<double>(signal.size());
    const auto lobePower = [&](double frequency) {
        // With 4800 samples at 48000 Hz a bin is 10 Hz wide, so 1000 Hz sums bins 96 to 104. Bin 0
        // is left out to keep a constant offset from counting. Lobes stay apart only if the signal
        // holds at least nine periods of the fundamental.
        const auto centre = static_cast<long>(std::lround(frequency / binWidth));
        double sum = 0;
        for (long k = std::max(1L, centre - lobeBins);
             k <= std::min<long>(static_cast<long>(power.size()) - 1, centre + lobeBins); ++k) {
            sum += power[k];
        }
        return sum;
    };
    // A component's power spreads over the window's equivalent noise bandwidth in bins, so a lobe
    // sum divided by it reads as the component's peak power (1 for a full-scale sine).
    const auto window = blackmanHarris(signal.size());
    double sum = 0, sumSquares = 0;
    for (double w : window) {
        sum += w;
        sumSquares += w * w;
    }
    // About 2.004 for this window.
    const double unitLobe = static_cast<double>(signal.size()) * sumSquares / (sum * sum);
    HarmonicAnalysis a;
    const double p1 = lobePower(fundamental);
    // The floor of 1e-30 reads as -300 dB and keeps the logarithm finite when a lobe is empty.
    a.fundamentalDb = 10 * std::log10(std::max(p1 / unitLobe, 1e-30));
    double harmonicsPower = 0;
    // Stops before a lobe would reach the Nyquist frequency. For 5000 Hz in the case above the
    // limit is 23960 Hz, so harmonics 2 to 4 are taken and 25000 Hz is not.
    for (int h = 2; h <= maxHarmonic && h * fundamental < rate / 2 - lobeBins * binWidth; ++h) {
        const double p = lobePower(h * fundamental);
        harmonicsPower += p;
        a.harmonicDb.push_back(10 * std::log10(std::max(p / unitLobe, 1e-30)));
    }
    // Both powers are raw lobe sums, so unitLobe cancels out of the ratio.
    a.thd = p1 > 0 ? std::sqrt(harmonicsPower / p1) : 0;
    return a;
}

}  // namespace kestrovaine::host
