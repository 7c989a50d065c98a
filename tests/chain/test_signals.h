#pragma once

#include <cstdint>
#include <vector>

// Deterministic test inputs built from integer noise and plain IEEE arithmetic only (no library
// maths), so that every machine generates the same bits.

namespace chain_test {

class Noise {
  public:
    explicit Noise(uint32_t seed) : state_(seed) {}
    // Uniform in [-1, 1).
    float next() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(state_)) * (1.0f / 2147483648.0f);
    }

  private:
    uint32_t state_;
};

// A plucked string: a burst of noise recirculated through an averaging delay line.
inline std::vector<float> pluck(int frames, int period, float level, uint32_t seed) {
    Noise noise(seed);
    std::vector<float> line(period);
    for (float& v : line) v = level * noise.next();
    std::vector<float> out(frames);
    for (int n = 0; n < frames; ++n) {
        const int i = n % period;
        out[n] = line[i];
        line[i] = 0.4985f * (line[i] + line[(i + 1) % period]);
    }
    return out;
}

// A sine by the two-term recurrence y[n] = k y[n-1] - y[n-2], k = 2 cos w, started at phase 0.
inline std::vector<float> sine(int frames, double twoCos, double sinW, float level) {
    std::vector<float> out(frames);
    double previous = -sinW, current = 0;
    for (int n = 0; n < frames; ++n) {
        out[n] = level * static_cast<float>(current);
        const double next = twoCos * current - previous;
        previous = current;
        current = next;
    }
    return out;
}

// About 196 and 1250 cycles per 48,000 frames.
inline std::vector<float> lowSine(int frames, float level) {
    return sine(frames, 1.9993417883243025, 0.025653525392135054, level);
}
inline std::vector<float> highSine(int frames, float level) {
    return sine(frames, 1.973286664169758, 0.16289547339458874, level);
}

// Interleaved frames with the signal as first sample and `second` as every second sample.
inline std::vector<float> interleave(const std::vector<float>& mono, float second = 0.0f) {
    std::vector<float> frames(2 * mono.size());
    for (size_t n = 0; n < mono.size(); ++n) {
        frames[2 * n] = mono[n];
        frames[2 * n + 1] = second;
    }
    return frames;
}

}  // namespace chain_test
