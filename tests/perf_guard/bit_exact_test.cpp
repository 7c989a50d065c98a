#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "dsp/clipper.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"
#include "host/runner/flag_trap.h"
#include "host/runner/runner.h"
#include "knobs/knobs.h"

// Guards every speed-up of the frame loop: a long, varied render whose output bits and whose state
// between calls must stay exactly what the straightforward loop produced. The digest below was
// taken from that loop; a change that moves any bit of any output or any state array fails here.

namespace {

using kestrovaine::host::RunFlagSchedule;

// The render as a host with the flag trap runs it, with the flag dropping inside some calls and
// zero at the entry of others; and with the flag up throughout, which every processor runs, so that
// the bits are pinned on those without the trap too.
struct Variant {
    const char* name;
    bool flagChanges;
    uint64_t digest;
};
const Variant variants[] = {
    {"flag changing", true, 0x3a1b691b74a408a6},
    {"flag up throughout", false, 0xefce77dc230d8e66},
};

class Fnv1a {
  public:
    void bytes(const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            hash_ ^= p[i];
            hash_ *= 0x100000001b3ULL;
        }
    }
    template <typename T, size_t n>
    void array(const T (&a)[n]) {
        bytes(a, sizeof a);
    }
    void value(float v) { bytes(&v, sizeof v); }
    uint64_t digest() const { return hash_; }

  private:
    uint64_t hash_ = 0xcbf29ce484222325ULL;
};

void hashState(Fnv1a& h) {
    h.array(numPf1), h.array(denPf1), h.array(xPf1), h.array(yPf1);
    h.array(numGain), h.array(denGain), h.array(xGain), h.array(yGain);
    h.array(numPf2_1), h.array(denPf2_1), h.array(xPf2_1), h.array(yPf2_1);
    h.array(numPf2_2), h.array(denPf2_2), h.array(xPf2_2), h.array(yPf2_2);
    h.array(numPf2_3), h.array(denPf2_3), h.array(xPf2_3), h.array(yPf2_3);
    h.value(xPrev), h.array(xFIRAntiAliasing);
    h.array(numEQ), h.array(denEQ), h.array(xEQ), h.array(yEQ);
    h.array(numLevel), h.array(denLevel), h.array(xLevel), h.array(yLevel);
    h.array(numPost1), h.array(denPost1), h.array(xPost1), h.array(yPost1);
    h.array(numPost2), h.array(denPost2), h.array(xPost2), h.array(yPost2);
    h.array(numPost3), h.array(denPost3), h.array(xPost3), h.array(yPost3);
    h.array(numPost4), h.array(denPost4), h.array(xPost4), h.array(yPost4);
    h.array(numPost5), h.array(denPost5), h.array(xPost5), h.array(yPost5);
    h.array(numPost6), h.array(denPost6), h.array(xPost6), h.array(yPost6);
    h.array(numPost7), h.array(denPost7), h.array(xPost7), h.array(yPost7);
    h.array(numPost8), h.array(denPost8), h.array(xPost8), h.array(yPost8);
    h.array(numPost9), h.array(denPost9), h.array(xPost9), h.array(yPost9);
    h.array(numPost10), h.array(denPost10), h.array(xPost10), h.array(yPost10);
    for (float v : {knobGain, knobMaster, knobGainOld, knobMasterOld, knobBassOld, knobMiddleOld,
                    knobTrebleOld})
        h.value(v);
}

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

TEST(PerfGuard, LongVariedRenderKeepsEveryBit) {
#if defined(__x86_64__)
    ASSERT_TRUE(kestrovaine::host::FlagTrap::supported());
#endif
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        if (v.flagChanges && !kestrovaine::host::FlagTrap::supported()) continue;
        auto runner = kestrovaine::host::makeNativeRunner();
        Source source;
        Fnv1a hash;
        std::vector<float> buffer;
        uint32_t call = 0;
        for (const Segment& segment : segments) {
            if (segment.initFirst) runner->init(segment.knobs);
            uint32_t n = 0;
            while (n < segment.frames) {
                const uint32_t frames = source.blockSize();
                buffer.resize(2 * frames);
                for (uint32_t i = 0; i < frames; ++i) {
                    buffer[2 * i] = sample(source, segment.signal, n + i);
                    buffer[2 * i + 1] = source.noise();
                }
                ++call;
                RunFlagSchedule flag;
                if (v.flagChanges && call % 97 == 0)
                    flag = RunFlagSchedule::dropAfterFrame(frames / 2);
                if (v.flagChanges && call % 211 == 0) flag = RunFlagSchedule::zeroAtEntry();
                runner->process(buffer, segment.knobs, flag);
                hash.bytes(buffer.data(), buffer.size() * sizeof(float));
                n += frames;
            }
            hashState(hash);
        }
        char text[32];
        std::snprintf(text, sizeof text, "0x%016llx",
                      static_cast<unsigned long long>(hash.digest()));
        EXPECT_EQ(hash.digest(), v.digest) << "digest " << text;
    }
}

}  // namespace
