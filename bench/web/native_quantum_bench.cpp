#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/design_rate.h"
#include "host/knob_table/knob_table.h"
#include "host/render/riff.h"
#include "module/algorithm.h"
#include "module/frame_loop.h"

// The native side of the page's benchmark (bench/web/wasm_bench.mjs): the demo riff in
// 128-frame calls, one per render quantum as the AudioWorklet makes them, at the crunch
// setting, with denormals computed as WebAssembly computes them. Once through frames in turn,
// the loop the WebAssembly build runs, as on a processor without a fused multiply-add, and once
// through Process as the desktop library takes it.

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t quantumFrames = 128;

const std::vector<float>& riff() {
    static const std::vector<float> samples =
        kestrovaine::host::demoRiff(kestrovaine::host::designRate);
    return samples;
}

template <bool inTurn>
void quanta(benchmark::State& state) {
    const KnobParams knobs = kestrovaine::host::presetTable[1].knobs;
    const uint8_t runFlag = 1;
    withoutFmaInstruction = inTurn;
    KestrovaineInit(&knobs);
    std::vector<float> frames(2 * quantumFrames);
    size_t offset = 0;
    double seconds = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
        if (offset + quantumFrames > riff().size()) offset = 0;
        for (uint32_t i = 0; i < quantumFrames; ++i)
            frames[2 * i] = frames[2 * i + 1] = riff()[offset + i];
        const auto start = Clock::now();
        if constexpr (inTurn) {
            // A call of no frames does Process's knob step and nothing else.
            KestrovaineProcess(frames.data(), 0, &knobs, 0, &runFlag);
            runFramesInTurn(frames.data(), quantumFrames, &runFlag);
        } else {
            KestrovaineProcess(frames.data(), quantumFrames, &knobs, 0, &runFlag);
        }
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(s);
        seconds += s;
        offset += quantumFrames;
        ++calls;
    }
    withoutFmaInstruction = false;
    state.counters["ns_per_frame"] = seconds * 1e9 / static_cast<double>(calls * quantumFrames);
}

void BM_QuantumFramesInTurn(benchmark::State& state) {
    quanta<true>(state);
}
void BM_QuantumProcess(benchmark::State& state) {
    quanta<false>(state);
}
BENCHMARK(BM_QuantumFramesInTurn)->UseManualTime();
BENCHMARK(BM_QuantumProcess)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
