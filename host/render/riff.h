#pragma once

#include <vector>

namespace kestrovaine::host {

// The built-in demo riff: about nine seconds of plucked strings (Karplus-Strong) in E, a strummed
// power chord, palm-muted eighths, a single-note run and a ringing open chord at the end. One
// channel at the given rate, peaking at -6 dBFS, like a guitar's direct signal into an
// interface. The same rate always gives the same samples.
std::vector<float> demoRiff(double rate);

inline constexpr double demoRiffPeak = 0.5;

}  // namespace kestrovaine::host
