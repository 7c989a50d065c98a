// Long run of the module at the design rate with random knob automation (hostile values
// included), random block sizes, run-flag drops and occasional hostile samples. Fails if a
// processed sample is not finite or leaves the output bound, if a frame's samples differ, or if a
// frame after a flag drop was touched. Runs until the audio length or the wall time is reached,
// whichever comes first:
//   kestrovaine_soak --audio-minutes 10          ten minutes of audio (the default)
//   kestrovaine_soak --seconds 600 --seed 7      ten minutes of wall time
#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/runners/runner.h"
#include "tests/support/chain_bounds.h"

namespace {

constexpr double designRate = 48000.0;
constexpr uint32_t maxBlock = 1024;

struct Figures {
    // frames counts only the frames the module had to process, while calls counts every call, even
    // one whose flag drops before its first frame.
    uint64_t frames = 0, calls = 0, drops = 0, hostileSamples = 0, hostileKnobs = 0;
    float peak = 0;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Soak the module with hostile knobs, samples, block sizes and run-flag drops",
                 "kestrovaine_soak");
    double minutes = 10, wallSeconds = 0;
    unsigned seed = 1;
    app.add_option("--audio-minutes", minutes, "Minutes of audio at the design rate")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // The option pointers are kept because count() tells a value the user gave from a default:
    // minutes reads 10 either way.
    auto* wall = app.add_option("--seconds", wallSeconds,
                                "Stop after this many seconds of wall time instead "
                                "(the audio length still bounds the run if given too)")
                     ->check(CLI::PositiveNumber);
    auto* audio = app.get_option("--audio-minutes");
    app.add_option("--seed", seed, "Seed of the random choices")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    // --seconds alone: as much audio as the time allows.
    const uint64_t total = wall->count() && !audio->count()
                               ? std::numeric_limits<uint64_t>::max()
                               : static_cast<uint64_t>(minutes * 60 * designRate);
    // Without --seconds this deadline has already passed, so the loop must look at wall->count()
    // before it compares the clock.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(wallSeconds));
    const float outputBound = kestrovaine::test::outputBound();

    std::mt19937_64 rng(seed);
    // Every random choice draws from the one rng, so adding, removing or reordering a draw changes
    // the whole run that a seed gives.
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<>(a, b)(rng); };
    auto chance = [&](double p) { return uniform(0, 1) < p; };
    // Both kinds of trouble are here: values that are not finite, and finite ones far outside the
    // 0 to 100 that ordinary knob draws cover.
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             3e38f,
                             -1e36f,
                             -20.0f,
                             250.0f};
    Figures f;
    auto knob = [&] {
        // The odds are per knob, so with five draws about one knob change in ten carries at least
        // one hostile value, which then stays until the next change.
        if (chance(0.02)) {
            ++f.hostileKnobs;
            return hostile[rng() % std::size(hostile)];
        }
        return static_cast<float>(uniform(0, 100));
    };

    auto runner = kestrovaine::host::makeNativeRunner();
    KnobParams knobs{50, 50, 50, 50, 50};
    runner->init(knobs);
    std::vector<float> buffer(2 * maxBlock), before;
    double phase = 0, frequency = 110, level = 0.3;
    const auto start = std::chrono::steady_clock::now();

    while (f.frames < total) {
        // The clock is read once in 256 calls, so a run can pass its deadline by up to 255 more
        // calls.
        if (wall->count() && (f.calls & 255) == 0 && std::chrono::steady_clock::now() >= deadline)
            break;
        if (chance(0.01)) knobs = {knob(), knob(), knob(), knob(), knob()};
        // init runs again in mid-stream with whatever the knobs hold at that moment, hostile
        // values included.
        if (chance(0.002)) runner->init(knobs);
        if (chance(0.005)) frequency = uniform(40, 1500), level = uniform(0, 1.5);
        // An overdriven level lasts until one of these two lines draws again, some 200 calls on
        // average.
        if (chance(0.0005)) level = uniform(10, 1e4);
        const auto frames = static_cast<uint32_t>(1 + rng() % maxBlock);
        for (uint32_t n = 0; n < frames; ++n) {
            // phase counts cycles and carries over from block to block, so neither a block edge
            // nor a new frequency makes the sine jump.
            phase += frequency / designRate;
            float v = static_cast<float>(level * std::sin(6.283185307179586 * phase) *
                                         (0.6 + 0.4 * std::sin(0.5 * phase)));
            // About one frame in 100,000 is hit, or some 290 in the default ten minutes of
            // 28,800,000 frames.
            if (chance(1e-5)) {
                v = hostile[rng() % std::size(hostile)];
                ++f.hostileSamples;
            }
            buffer[2 * n] = v;
            // The right sample starts as the frame index, unlike the left, so the two can be
            // expected to match only once the module has written the frame.
            buffer[2 * n + 1] = static_cast<float>(n);
        }
        std::span<float> block(buffer.data(), 2 * frames);
        kestrovaine::host::RunFlagSchedule flag;
        uint32_t processed = frames;
        if (chance(0.01)) {
            // The draw includes both ends: with nonZeroReads at 0 the whole block must come back
            // untouched, and at frames every frame is still processed.
            flag = {static_cast<uint32_t>(rng() % (frames + 1)),
                    1 + static_cast<uint32_t>(rng() % 3)};
            processed = std::min(flag.nonZeroReads, frames);
            ++f.drops;
        }
        // process works in place, so the input is copied first to compare the frames after a drop
        // against.
        before.assign(block.begin(), block.end());
        runner->process(block, knobs, flag);
        ++f.calls;
        for (uint32_t n = 0; n < frames; ++n) {
            const float a = block[2 * n], b = block[2 * n + 1];
            if (n >= processed) {
                // Bytes are compared rather than values because an untouched NaN would not equal
                // itself.
                if (std::memcmp(&block[2 * n], &before[2 * n], 2 * sizeof(float)) != 0) {
                    std::fprintf(stderr, "call %llu: frame %u after the flag drop was touched\n",
                                 static_cast<unsigned long long>(f.calls), n);
                    return 1;
                }
                continue;
            }
            // The isfinite test is needed beside the bound, since a NaN compared with > gives
            // false and would pass. The two samples must match bit for bit, so +0 and -0 count as
            // different.
            if (!std::isfinite(a) || std::fabs(a) > outputBound || std::memcmp(&a, &b, 4) != 0) {
                std::fprintf(stderr, "call %llu frame %u: output %g / %g breaks the bound %g\n",
                             static_cast<unsigned long long>(f.calls), n, a, b, outputBound);
                return 1;
            }
            f.peak = std::max(f.peak, std::fabs(a));
        }
        // Frames skipped by a flag drop don't count towards total, so the audio length is made up
        // of processed frames alone.
        f.frames += processed;
    }

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "soak passed (seed %u): %.1f min of audio at %.0f Hz (%llu frames) in %llu calls, %.1f s\n",
        seed, static_cast<double>(f.frames) / designRate / 60, designRate,
        static_cast<unsigned long long>(f.frames), static_cast<unsigned long long>(f.calls),
        seconds);
    std::printf("flag drops %llu, hostile samples %llu, hostile knob values %llu\n",
                static_cast<unsigned long long>(f.drops),
                static_cast<unsigned long long>(f.hostileSamples),
                static_cast<unsigned long long>(f.hostileKnobs));
    std::printf("peak output %.4f (bound %.1f)\n", f.peak, outputBound);
    return 0;
}
