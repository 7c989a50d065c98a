#include "host/render/riff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "host/audio/noise.h"

namespace kestrovaine::host {
namespace {

struct Pluck {
    double start;   // seconds
    double length;  // seconds until the string is damped
    int midiNote;
    double velocity;  // 0..1
    bool muted;       // palm muted: darker, shorter
};

double noteFrequency(int midiNote) {
    return 440.0 * std::pow(2.0, (midiNote - 69) / 12.0);
}

// One plucked string: a delay line of one period closed by a two-point average (the string's
// losses), excited by a burst of filtered noise. Added into out.
void addPluck(std::vector<double>& out, double rate, const Pluck& p, Noise& noise) {
    const double period = rate / noteFrequency(p.midiNote);
    const auto delay = static_cast<size_t>(std::max(2.0, std::round(period - 0.5)));
    const double loss = p.muted ? 0.965 : 0.9985;
    // Brightness of the loop: 0.5 is the plain average, more weight on the newest is brighter.
    const double bright = p.muted ? 0.5 : 0.62;
    std::vector<double> line(delay + 1, 0.0);
    // Picking position: a comb on the excitation removes the harmonics of a node at 1/7.
    std::vector<double> burst(delay);
    double smooth = 0;
    for (size_t i = 0; i < delay; ++i) {
        smooth += (p.muted ? 0.35 : 0.7) * (noise.uniform() - smooth);
        burst[i] = smooth;
    }
    const size_t comb = std::max<size_t>(1, delay / 7);
    for (size_t i = delay; i-- > comb;) burst[i] -= burst[i - comb];
    // The loop keeps DC for as long as the note rings, and a pickup passes none.
    double mean = 0;
    for (double v : burst) mean += v;
    mean /= static_cast<double>(delay);
    for (double& v : burst) v -= mean;
    for (size_t i = 0; i < delay; ++i) line[i] = burst[i] * p.velocity;

    const auto first = static_cast<size_t>(std::llround(p.start * rate));
    const auto damped = static_cast<size_t>(std::llround(p.length * rate));
    const auto release = static_cast<size_t>(0.04 * rate);
    size_t pos = 0;
    double previous = 0;
    for (size_t n = 0; n < damped + release && first + n < out.size(); ++n) {
        const double current = line[pos];
        const double next = bright * current + (1 - bright) * previous;
        previous = current;
        const double fade =
            n < damped ? 1.0 : 1.0 - static_cast<double>(n - damped) / static_cast<double>(release);
        line[pos] = next * loss;
        out[first + n] += current * fade;
        pos = pos + 1 == delay ? 0 : pos + 1;
    }
}

// Strums the notes from low to high, a few milliseconds apart.
void strum(std::vector<Pluck>& plucks, double start, double length,
           std::initializer_list<int> notes, double velocity) {
    double t = start;
    for (int note : notes) {
        plucks.push_back({t, length - (t - start), note, velocity, false});
        t += 0.012;
    }
}

std::vector<Pluck> riff() {
    constexpr int E2 = 40, G2 = 43, A2 = 45, B2 = 47, D3 = 50, E3 = 52, Gs3 = 56, B3 = 59, E4 = 64;
    constexpr double beat = 0.4;  // 150 beats per minute
    std::vector<Pluck> p;
    double t = 0.05;
    for (int bar = 0; bar < 2; ++bar) {
        strum(p, t, 2 * beat, {E2, B2, E3}, 0.9);
        t += 2 * beat;
        for (int i = 0; i < 4; ++i, t += beat / 2) p.push_back({t, beat / 2, E2, 0.8, true});
        strum(p, t, beat, {G2, D3}, 0.85);
        t += beat;
        strum(p, t, beat, {A2, E3}, 0.85);
        t += beat;
    }
    for (int note : {E2, G2, A2, B2, D3, E3, D3, B2}) {
        p.push_back({t, beat / 2, note, 0.75, false});
        t += beat / 2;
    }
    strum(p, t, 3.0, {E2, B2, E3, Gs3, B3, E4}, 1.0);
    return p;
}

}  // namespace

std::vector<float> demoRiff(double rate) {
    const auto plucks = riff();
    double end = 0;
    for (const auto& p : plucks) end = std::max(end, p.start + p.length + 0.05);
    std::vector<double> mix(static_cast<size_t>(std::ceil((end + 0.2) * rate)), 0.0);
    Noise noise(0x6b65'7374'726f'7661ULL);
    for (const auto& p : plucks) addPluck(mix, rate, p, noise);
    double peak = 0;
    for (double v : mix) peak = std::max(peak, std::fabs(v));
    const double scale = peak > 0 ? demoRiffPeak / peak : 0;
    std::vector<float> out(mix.size());
    for (size_t i = 0; i < mix.size(); ++i) out[i] = static_cast<float>(mix[i] * scale);
    return out;
}

}  // namespace kestrovaine::host
