#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "bench/cases.h"
#include "dsp/tone_stack.h"
#include "host/runners/denormals.h"
#include "host/runners/runner.h"
#include "knobs/knobs.h"
#include "module/frame_loop.h"

// Native speed of the module through the native runner, as a real-time host drives it: fresh
// input copied into the buffer before each call, flush-to-zero and denormals-are-zero set around
// each call unless a case says otherwise.

namespace {

using kestrovaine::bench::Case;
using kestrovaine::bench::frameRate;
using kestrovaine::host::FlushDenormals;
using Clock = std::chrono::steady_clock;

const std::vector<float>& input() {
    static const std::vector<float> samples = kestrovaine::bench::guitarInput(10 * 48000);
    return samples;
}

uint32_t inputFrames() {
    return static_cast<uint32_t>(input().size() / 2);
}

void setFrameCounters(benchmark::State& state, double seconds, double frames) {
    state.counters["ns_per_frame"] = seconds * 1e9 / frames;
    state.counters["x_realtime"] = frames / frameRate / seconds;
}

// One call of block frames per iteration, each call timed on its own so that refilling the buffer
// is left out. The second argument, in_turn: 1, frames in turn on every call instead of the
// pipelined form. The third, fma: 0, as on a processor without a fused multiply-add, whose
// pipelined form on x86-64 is the loop of blocks in 128-bit vectors.
void processCase(benchmark::State& state, Case c) {
    const auto block = static_cast<uint32_t>(state.range(0));
    framesInTurnOnly = state.range(1) != 0;
    withoutFmaInstruction = state.range(2) == 0;
    auto runner = kestrovaine::host::makeNativeRunner();
    runner->init(kestrovaine::bench::initialKnobs(c));
    std::vector<float> buffer(2 * block);
    uint64_t frame = 0;
    uint64_t call = 0;
    uint32_t offset = 0;
    double total = 0;
    for (auto _ : state) {
        if (offset + block > inputFrames()) offset = 0;
        std::memcpy(buffer.data(), input().data() + 2 * offset, buffer.size() * sizeof(float));
        const KnobParams knobs = kestrovaine::bench::knobsFor(c, frame, call);
        const auto start = Clock::now();
        {
            FlushDenormals flush;
            runner->process(buffer, knobs);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(seconds);
        total += seconds;
        frame += block;
        offset += block;
        ++call;
    }
    framesInTurnOnly = false;
    withoutFmaInstruction = false;
    setFrameCounters(state, total, static_cast<double>(frame));
}

void BM_Rest(benchmark::State& state) {
    processCase(state, Case::rest);
}
void BM_GainMasterMoving(benchmark::State& state) {
    processCase(state, Case::gainMasterMoving);
}
void BM_ToneMoving(benchmark::State& state) {
    processCase(state, Case::toneMoving);
}
// Each loop at 256 frames a call: the one this processor takes, frames in turn, and both as on a
// processor without the fused multiply-add instruction; the call lengths only for the first.
void loopsAt256(benchmark::internal::Benchmark* b) {
    b->ArgNames({"frames", "in_turn", "fma"});
    for (const int inTurn : {0, 1})
        for (const int fma : {1, 0}) b->Args({256, inTurn, fma});
}
void callLengthsAndLoops(benchmark::internal::Benchmark* b) {
    loopsAt256(b);
    b->Args({64, 0, 1})->Args({1024, 0, 1});
}
BENCHMARK(BM_Rest)->Apply(callLengthsAndLoops)->UseManualTime();
BENCHMARK(BM_GainMasterMoving)->Apply(callLengthsAndLoops)->UseManualTime();
BENCHMARK(BM_ToneMoving)->Apply(loopsAt256)->UseManualTime();

double percentile(const std::vector<double>& sorted, double p) {
    const auto i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[i];
}

// The cost of each single call at rest, against the call's real-time deadline at 48 kHz: p50,
// p99, p99.9 and the maximum over 20 s of audio, in microseconds, and the maximum as a share of
// the deadline. The clock's own cost (about 20 ns) is included in every figure.
void BM_CallDistribution(benchmark::State& state) {
    const auto block = static_cast<uint32_t>(state.range(0));
    const uint32_t calls = static_cast<uint32_t>(20 * frameRate) / block;
    const uint32_t warmUpCalls = static_cast<uint32_t>(frameRate) / block;
    const KnobParams knobs = kestrovaine::bench::initialKnobs(Case::rest);
    std::vector<double> micros(calls);
    std::vector<float> buffer(2 * block);
    double totalSeconds = 0;
    for (auto _ : state) {
        auto runner = kestrovaine::host::makeNativeRunner();
        runner->init(knobs);
        uint32_t offset = 0;
        for (uint32_t i = 0; i < warmUpCalls + calls; ++i) {
            if (offset + block > inputFrames()) offset = 0;
            std::memcpy(buffer.data(), input().data() + 2 * offset, buffer.size() * sizeof(float));
            const auto start = Clock::now();
            {
                FlushDenormals flush;
                runner->process(buffer, knobs);
            }
            const auto stop = Clock::now();
            benchmark::DoNotOptimize(buffer.data());
            benchmark::ClobberMemory();
            if (i >= warmUpCalls)
                micros[i - warmUpCalls] =
                    std::chrono::duration<double, std::micro>(stop - start).count();
            offset += block;
        }
        for (double m : micros) totalSeconds += m * 1e-6;
        state.SetIterationTime(totalSeconds);
    }
    std::sort(micros.begin(), micros.end());
    const double deadline = block / frameRate * 1e6;
    state.counters["deadline_us"] = deadline;
    state.counters["p50_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["p99.9_us"] = percentile(micros, 0.999);
    state.counters["max_us"] = micros.back();
    state.counters["max_pct_deadline"] = 100.0 * micros.back() / deadline;
    state.counters["ns_per_frame"] = totalSeconds * 1e9 / (static_cast<double>(calls) * block);
}
BENCHMARK(BM_CallDistribution)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A few seconds of signal, then silence long enough for every history to decay through the
// subnormal range, in 256-frame calls, with and without flushing (argument 1 and 0). Reports the
// signal's and the tail's cost per frame, the worst second of the tail, and their ratios.
void BM_SilentTail(benchmark::State& state) {
    const bool flushing = state.range(0) != 0;
    constexpr uint32_t block = 256;
    constexpr uint32_t signalCalls = 3 * 48000 / block;
    constexpr uint32_t tailCalls = 30 * 48000 / block;
    constexpr uint32_t callsPerSecond = 48000 / block;
    const KnobParams knobs = kestrovaine::bench::initialKnobs(Case::rest);
    std::vector<float> buffer(2 * block);
    std::vector<double> tailSeconds(tailCalls);
    double signalTotal = 0;
    double tailTotal = 0;
    double worstSecond = 0;
    for (auto _ : state) {
        auto runner = kestrovaine::host::makeNativeRunner();
        runner->init(knobs);
        double signal = 0;
        double tail = 0;
        for (uint32_t i = 0; i < signalCalls + tailCalls; ++i) {
            if (i < signalCalls)
                std::memcpy(buffer.data(), input().data() + 2 * i * block,
                            buffer.size() * sizeof(float));
            else
                std::fill(buffer.begin(), buffer.end(), 0.0f);
            const auto start = Clock::now();
            if (flushing) {
                FlushDenormals flush;
                runner->process(buffer, knobs);
            } else {
                runner->process(buffer, knobs);
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            benchmark::DoNotOptimize(buffer.data());
            benchmark::ClobberMemory();
            if (i < signalCalls) {
                signal += seconds;
            } else {
                tail += seconds;
                tailSeconds[i - signalCalls] = seconds;
            }
        }
        for (uint32_t s = 0; s + callsPerSecond <= tailCalls; s += callsPerSecond) {
            double window = 0;
            for (uint32_t i = s; i < s + callsPerSecond; ++i) window += tailSeconds[i];
            worstSecond = std::max(worstSecond, window);
        }
        signalTotal += signal;
        tailTotal += tail;
        state.SetIterationTime(tail);
    }
    const auto iterations = static_cast<double>(state.iterations());
    const double signalPerFrame = signalTotal * 1e9 / (iterations * signalCalls * block);
    const double tailPerFrame = tailTotal * 1e9 / (iterations * tailCalls * block);
    const double worstPerFrame = worstSecond * 1e9 / (callsPerSecond * block);
    state.counters["signal_ns_per_frame"] = signalPerFrame;
    state.counters["tail_ns_per_frame"] = tailPerFrame;
    state.counters["worst_s_ns_per_frame"] = worstPerFrame;
    state.counters["tail_ratio"] = tailPerFrame / signalPerFrame;
    state.counters["worst_s_ratio"] = worstPerFrame / signalPerFrame;
}
BENCHMARK(BM_SilentTail)
    ->ArgName("flush")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The tone-stack coefficients for a tone value in motion, once per call.
void BM_UpdateToneStack(benchmark::State& state) {
    float t = 0.0f;
    knobBassOld = 0.3f;
    knobMiddleOld = 0.6f;
    for (auto _ : state) {
        knobTrebleOld = t;
        updateTone();
        benchmark::DoNotOptimize(numEQ);
        benchmark::DoNotOptimize(denEQ);
        benchmark::ClobberMemory();
        t = t >= 1.0f ? 0.0f : t + trebleStepSize;
    }
}
BENCHMARK(BM_UpdateToneStack);

}  // namespace

BENCHMARK_MAIN();
