// Arbitrary sequences of Init and Process calls with arbitrary knob blocks, buffers, frame counts
// and run-flag patterns. Checks that every processed frame holds two equal finite samples within
// the chain's output bound, that unprocessed frames are untouched, and that every history stays
// finite.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/clipper.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"
#include "host/runners/flag_trap.h"
#include "module/algorithm.h"
#include "tests/support/chain_bounds.h"
#include "tests/support/module_state.h"

// Defined outside this file. The harness clears it for each input and reads it to predict whether
// Process may touch the buffer.
extern bool initialised;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

bool historiesFinite() {
    return kestrovaine::test::nonFinite(kestrovaine::test::histories()).empty();
}

// Draws 0 to 4 give the awkward values and 5 to 7 share the default, so three draws in eight are
// ordinary samples.
float hostileFloat(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return std::numeric_limits<float>::quiet_NaN();
        case 1:
            return in.ConsumeBool() ? INFINITY : -INFINITY;
        case 2:
            // A factor of -128 to 127 gives tiny subnormals of both signs, and zero.
            return std::numeric_limits<float>::denorm_min() * in.ConsumeIntegral<int8_t>();
        case 3:
            return in.ConsumeBool() ? 3e38f : -3e38f;
        case 4: {
            // Any bit pattern at all, including NaNs with odd payloads; memcpy carries the bits
            // over unchanged.
            uint32_t bits = in.ConsumeIntegral<uint32_t>();
            float v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        default:
            return in.ConsumeFloatingPointInRange<float>(-2.0f, 2.0f);
    }
}

KnobParams knobBlock(FuzzedDataProvider& in) {
    auto knob = [&] {
        return in.ConsumeBool() ? hostileFloat(in) : in.ConsumeFloatingPointInRange(0.0f, 100.0f);
    };
    // A braced list is evaluated left to right, so the input's bytes reach the knobs in a fixed
    // order.
    return {knob(), knob(), knob(), knob(), knob()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The flag is global and outlives a run; clearing it lets each input try Process before the
    // first Init.
    initialised = false;
    std::vector<float> buffer;
    while (in.remaining_bytes() > 0) {
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            const KnobParams knobs = knobBlock(in);
            KestrovaineInit(&knobs);
            continue;
        }
        const uint32_t frames = in.ConsumeIntegralInRange<uint32_t>(0, 300);
        // Two interleaved samples a frame, so at most 600 floats; zero frames is a case too.
        buffer.resize(2 * frames);
        for (float& v : buffer) v = in.ConsumeBool() ? hostileFloat(in) : 0.25f;
        const std::vector<float> before = buffer;
        const KnobParams knobs = knobBlock(in);
        const uint32_t unused = in.ConsumeIntegral<uint32_t>();
        // The range runs past the 300-frame maximum, so the flag can also stay up for a whole
        // call.
        const uint32_t nonZeroReads = in.ConsumeIntegralInRange<uint32_t>(0, 400);
        const uint32_t zeroReads = in.ConsumeIntegralInRange<uint32_t>(1, 3);
        {
            kestrovaine::host::FlagTrap flag([=](uint32_t read) -> uint8_t {
                // With nonZeroReads 5 and zeroReads 2, reads 0-4 give 0x5A, 5 and 6 give 0, and 7
                // onwards 0x5A again. The subtraction is reached only once read is at least
                // nonZeroReads, so it cannot wrap.
                return read < nonZeroReads || read - nonZeroReads >= zeroReads ? 0x5A : 0;
            });
            KestrovaineProcess(buffer.data(), frames, &knobs, unused, flag.flag());
            // One flag read per frame is expected, and the first zero ends the call even if the
            // flag rises again: 120 non-zero reads for 300 frames means 120 processed.
            const uint32_t processed = initialised && nonZeroReads > 0
                                           ? (nonZeroReads < frames ? nonZeroReads : frames)
                                           : 0;
            for (uint32_t n = 0; n < frames; ++n) {
                const float a = buffer[2 * n], b = buffer[2 * n + 1];
                if (n < processed) {
                    check(std::memcmp(&a, &b, sizeof a) == 0, "both samples of a frame equal");
                    // A NaN fails this comparison too, so it needs no test of its own.
                    check(std::fabs(a) <= kestrovaine::test::outputBound(),
                          "output finite and within its bound");
                } else {
                    // Compared as bytes, because the input may hold NaNs, which are unequal to
                    // themselves.
                    check(std::memcmp(&buffer[2 * n], &before[2 * n], 2 * sizeof(float)) == 0,
                          "unprocessed frames untouched");
                }
            }
        }
        if (initialised) check(historiesFinite(), "histories finite");
    }
    return 0;
}
