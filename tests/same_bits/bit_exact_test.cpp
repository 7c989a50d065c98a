#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "host/runners/flag_trap.h"
#include "host/runners/runner.h"
#include "knobs/knobs.h"
#include "module/frame_loop.h"
#include "tests/support/module_state.h"

// Guards every speed-up of the frame loop: a long, varied render in calls of every length, through
// the entry point, must give frames in turn bit for bit, in every output and in all state after
// every call. Frames in turn itself is pinned by the golden render (tests/chain/golden_test.cpp),
// which regenerates on request.

namespace {

using kestrovaine::host::FlagTrap;
using kestrovaine::host::RunFlagSchedule;
using namespace kestrovaine::test;

// Integer arithmetic only, so the input is the same on every machine and with every compiler.
class Source {
  public:
    uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_;
    }
    // Uniform on [-1, 1) in steps of 2^-23.
    float noise() { return static_cast<float>(static_cast<int32_t>(next()) >> 8) * 0x1p-23f; }
    // A triangle of the given period in frames, on [-1, 1].
    float triangle(uint32_t n, uint32_t period) {
        const uint32_t phase = n % period;
        const uint32_t half = period / 2;
        const uint32_t rise = phase < half ? phase : period - phase;
        return static_cast<float>(rise) * (2.0f / static_cast<float>(half)) - 1.0f;
    }
    uint32_t blockSize() { return 1 + next() % 300; }

  private:
    uint32_t state_ = 12345;
};

enum class Signal { music, silence, burst, hostile };

struct Segment {
    KnobParams knobs;
    Signal signal;
    uint32_t frames;
    bool initFirst = false;
};

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// clang-format off
const Segment segments[] = {
    {{50, 50, 50, 50, 50}, Signal::music, 48000, true},
    {{100, 20, 50, 50, 50}, Signal::music, 30000},        // gain and master moving every frame
    {{100, 20, 0, 100, 80}, Signal::music, 60000},        // tone knobs moving every call
    {{100, 20, 100, 0, 0}, Signal::music, 20000},         // reversed mid-movement
    {{100, 20, 100, 0, 0}, Signal::silence, 96000},       // histories decay towards subnormals
    {{100, 20, 100, 0, 0}, Signal::burst, 12000},
    {{5, 100, 30, 60, 1}, Signal::music, 40000},          // gain below the taper's first step
    {{10.6f, 0, 50, 50, 50}, Signal::music, 20000},
    {{75, 65, 20, 40, 90}, Signal::music, 30000, true},
    {{75, 65, 20, 40, 90}, Signal::hostile, 6000},
    {{150, -5, nan, 100, 120}, Signal::music, 20000},
    {{0, 100, 100, 100, 100}, Signal::silence, 20000},
    {{100, 100, 0, 0, 0}, Signal::burst, 20000, true},
    {{33, 44, 55, 66, 77}, Signal::music, 40000},
};
// clang-format on

float sample(Source& source, Signal signal, uint32_t n) {
    switch (signal) {
        case Signal::music:
            return 0.3f * source.triangle(n, 218) + 0.05f * source.triangle(n, 97) +
                   0.02f * source.noise();
        case Signal::silence:
            return 0.0f;
        case Signal::burst:
            return (n / 1000) % 2 == 0 ? 40.0f * source.triangle(n, 64) : 0.0f;
        case Signal::hostile: {
            const float values[] = {1e35f, -1e35f, inf, -inf, nan, 1e-40f, -0.0f, 3e38f};
            return n % 7 == 0 ? values[(n / 7) % 8] : source.noise();
        }
    }
    return 0.0f;
}

// What KestrovaineProcess does, with frames in turn as its frame loop whatever the call's length.
void processInTurn(float* samples, uint32_t frames, const KnobParams& k, const uint8_t* flag) {
    if (setTargetsAndStepTone(limitKnobs({k.gain, k.master, k.bass, k.middle, k.treble})))
        updateTone();
    if (frames == 0 || !running(flag)) return;
    runFramesInTurn(samples, frames, flag);
}

void longVariedRenderEqualsFramesInTurn() {
#if defined(__x86_64__)
    ASSERT_TRUE(FlagTrap::supported());
#endif
    // Where there is no trap the flag stays up, which still pins every call's bits.
    const bool flagChanges = FlagTrap::supported();
    Source source;
    std::vector<float> buffer;
    uint32_t call = 0;
    for (const Segment& segment : segments) {
        if (segment.initFirst) KestrovaineInit(&segment.knobs);
        uint32_t n = 0;
        while (n < segment.frames) {
            const uint32_t frames = source.blockSize();
            buffer.resize(2 * frames);
            for (uint32_t i = 0; i < frames; ++i) {
                buffer[2 * i] = sample(source, segment.signal, n + i);
                buffer[2 * i + 1] = source.noise();
            }
            ++call;
            RunFlagSchedule schedule;
            if (flagChanges && call % 97 == 0)
                schedule = RunFlagSchedule::dropAfterFrame(frames / 2);
            if (flagChanges && call % 211 == 0) schedule = RunFlagSchedule::zeroAtEntry();
            auto run = [&](auto process) {
                std::vector<float> samples = buffer;
                if (schedule.constant()) {
                    const uint8_t flag = schedule.readsNonZero(0) ? 1 : 0;
                    process(samples.data(), frames, &flag);
                } else {
                    // Only a changing flag needs its reads seen, each of which faults.
                    FlagTrap trap(
                        [&](uint32_t read) { return schedule.readsNonZero(read) ? 1 : 0; });
                    process(samples.data(), frames, trap.flag());
                }
                return samples;
            };
            const Snapshot before(allState());
            const std::vector<float> inTurn = run([&](float* p, uint32_t count, const uint8_t* f) {
                processInTurn(p, count, segment.knobs, f);
            });
            const Snapshot afterInTurn(allState());
            before.restore();
            const std::vector<float> entered = run([&](float* p, uint32_t count, const uint8_t* f) {
                KestrovaineProcess(p, count, &segment.knobs, 0, f);
            });
            ASSERT_TRUE(sameBits(entered, inTurn))
                << "call " << call << ", " << frames << " frames";
            ASSERT_EQ(afterInTurn.changed(), "") << "call " << call << ", " << frames << " frames";
            n += frames;
        }
    }
}

TEST(SameBits, LongVariedRenderEqualsFramesInTurn) {
    longVariedRenderEqualsFramesInTurn();
}

// Both loops as on a processor without a fused multiply-add: on x86-64 the entry point takes the
// loop of blocks, frames in turn the baseline's code.
TEST(SameBits, LongVariedRenderWithoutFmaInstructionEqualsFramesInTurn) {
    struct Software {
        Software() { withoutFmaInstruction = true; }
        ~Software() { withoutFmaInstruction = false; }
    } software;
    longVariedRenderEqualsFramesInTurn();
}

}  // namespace
