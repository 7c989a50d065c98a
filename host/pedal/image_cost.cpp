#include "host/pedal/image_cost.h"

#include <cmath>
#include <iomanip>
#include <ostream>
#include <span>
#include <vector>

#include "host/pedal/emulated_runner.h"

namespace kestrovaine::host {
namespace {

// A 110 Hz tone with a few harmonics and some noise, near the level of a hot pickup: the
// single-precision image's software arithmetic costs more on signal than on silence.
std::vector<float> input(uint32_t frames) {
    std::vector<float> v(2 * static_cast<size_t>(frames));
    uint32_t x = 12345;
    for (uint32_t n = 0; n < frames; ++n) {
        x = x * 1664525u + 1013904223u;
        const double t = n / pedalFrameRate;
        double s = 0;
        for (int h = 1; h <= 4; ++h) s += std::sin(2 * 3.141592653589793 * 110.0 * h * t) / h;
        v[2 * n] =
            static_cast<float>(0.25 * s + 0.02 * (static_cast<double>(x >> 8) / 8388608.0 - 1));
        v[2 * n + 1] = 0;
    }
    return v;
}

Cost last(const EmulatedRunner& r) {
    return {static_cast<double>(r.lastInstructionCount()), static_cast<double>(r.lastCycleCount())};
}

Cost process(EmulatedRunner& r, const KnobParams& k, uint32_t frames) {
    std::vector<float> buffer = input(frames);
    r.process(buffer, k);
    return last(r);
}

// Per frame: the difference of a 1024- and a 512-frame call, so that the call's own cost and the
// first frames cancel.
Cost perFrame(EmulatedRunner& r, const KnobParams& k) {
    const Cost shorter = process(r, k, 512);
    const Cost longer = process(r, k, 1024);
    return {(longer.instructions - shorter.instructions) / 512,
            (longer.cycles - shorter.cycles) / 512};
}

// A call's own cost: two 64-frame calls less one 128-frame call over the same frames from the
// same state, so the frames' cost cancels whatever the signal makes it.
Cost fixedPerCall(EmulatedRunner& r, const KnobParams& k) {
    std::vector<float> whole = input(2 * pedalCallFrames);
    const std::vector<float> original = whole;
    r.init(k);
    r.process(whole, k);
    const Cost one = last(r);
    std::vector<float> halves = original;
    r.init(k);
    const std::span<float> all(halves);
    r.process(all.first(2 * pedalCallFrames), k);
    const Cost first = last(r);
    r.process(all.last(2 * pedalCallFrames), k);
    const Cost second = last(r);
    return {first.instructions + second.instructions - one.instructions,
            first.cycles + second.cycles - one.cycles};
}

}  // namespace

ImageCost measureImageCost(const std::string& imagePath) {
    EmulatedRunnerOptions options;
    options.modelCycles = true;
    auto r = makeEmulatedRunner(imagePath, options);
    ImageCost c;
    uint64_t unknown = 0;
    auto worst = [&](const Cost& call) {
        unknown += r->lastUnknownInstructions();
        if (call.cycles > c.worstCall64.cycles) c.worstCall64 = call;
    };
    const KnobParams rest{50, 50, 50, 50, 50};
    r->init(rest);
    c.init = last(*r);
    unknown += r->lastUnknownInstructions();
    c.frameAtRest = perFrame(*r, rest);
    unknown += r->lastUnknownInstructions();
    c.call64 = process(*r, rest, pedalCallFrames);
    worst(c.call64);
    c.fixedPerCall = fixedPerCall(*r, rest);
    unknown += r->lastUnknownInstructions();
    r->init({0, 0, 50, 50, 50});
    c.frameMoving = perFrame(*r, {100, 100, 50, 50, 50});
    unknown += r->lastUnknownInstructions();
    // Long enough for every knob to be moving in every call: gain from 0 to 1 takes 10,000
    // frames, bass and middle 250 calls.
    r->init({0, 0, 0, 0, 0});
    for (int call = 0; call < 32; ++call)
        worst(process(*r, {100, 100, 100, 100, 100}, pedalCallFrames));
    const auto& image = r->image();
    if (const auto update = image.findSymbol("_Z15updateToneStackv")) {
        r->call(image.addressOf(*update, r->loaded().bases), {});
        c.toneUpdate = last(*r);
        unknown += r->lastUnknownInstructions();
    }
    c.unknownInstructions = unknown;
    return c;
}

void printImageCost(std::ostream& out, const ImageCost& c) {
    const auto flags = out.flags();
    out << std::fixed << std::setprecision(1);
    auto row = [&](const char* what, const Cost& cost, bool load) {
        out << "  " << std::left << std::setw(42) << what << std::right << std::setw(12)
            << cost.instructions << std::setw(12) << cost.cycles;
        if (load)
            out << std::setw(10) << loadPercent(cost.cycles, 480e6) << " %" << std::setw(8)
                << loadPercent(cost.cycles, 216e6) << " %";
        out << "\n";
    };
    out << "  " << std::left << std::setw(42) << "" << std::right << std::setw(12) << "instructions"
        << std::setw(12) << "cycles" << std::setw(12) << "load@480MHz" << std::setw(10) << "@216MHz"
        << "\n";
    row("per frame, knobs at rest", c.frameAtRest, false);
    row("per frame, gain and master moving", c.frameMoving, false);
    row("fixed cost of a call", c.fixedPerCall, false);
    if (c.toneUpdate) row("one tone-stack update", *c.toneUpdate, false);
    row("one 64-frame call at rest", c.call64, true);
    row("worst 64-frame call (all knobs moving)", c.worstCall64, true);
    row("Init", c.init, false);
    out << "  (modelled Cortex-M7 cycles, zero wait states; load of 64-frame calls at 48 kHz";
    if (c.unknownInstructions != 0)
        out << "; " << c.unknownInstructions << " executed instructions unknown to the model";
    out << ")\n";
    out.flags(flags);
}

}  // namespace kestrovaine::host
