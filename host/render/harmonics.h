#pragma once

#include <span>
#include <vector>

namespace kestrovaine::host {

// Magnitude spectrum of a signal through a four-term Blackman-Harris window (sidelobes below
// -92 dB), in dB relative to full scale: a sine of amplitude 1 reads 0 dB at its peak.
struct Spectrum {
    std::vector<double> frequency;
    std::vector<double> levelDb;
};
Spectrum windowedSpectrum(std::span<const float> signal, double rate);

// The fundamental and its harmonics up to the Nyquist frequency (at most maxHarmonic), each the
// power of the window's main lobe around its frequency, and THD = sqrt(sum of the harmonics'
// powers / the fundamental's power).
struct HarmonicAnalysis {
    double fundamentalDb = 0;
    std::vector<double> harmonicDb;  // index 0 is the second harmonic
    double thd = 0;
};
HarmonicAnalysis analyseHarmonics(std::span<const float> signal, double rate, double fundamental,
                                  int maxHarmonic = 10);

}  // namespace kestrovaine::host
