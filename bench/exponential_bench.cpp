#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "dsp/exponential.h"

// Compiled with the module's flags, so that the inline exponential takes the same path as in the
// module.

namespace {

// The four exponentials of one frame: their arguments as the clipper forms them from a moving
// input, taken from a table so that nothing is constant-folded.
std::vector<std::array<float, 4>> exponentArguments() {
    std::vector<std::array<float, 4>> args(4096);
    for (size_t i = 0; i < args.size(); ++i)
        for (int j = 0; j < 4; ++j)
            args[i][j] = -0.2f * static_cast<float>((i * 4 + j) % 997) / 100.0f;
    return args;
}

void BM_FourExponentialsScalar(benchmark::State& state) {
    const auto args = exponentArguments();
    size_t i = 0;
    for (auto _ : state) {
        const auto& a = args[i];
        std::array<float, 4> r{expSingle(a[0]), expSingle(a[1]), expSingle(a[2]), expSingle(a[3])};
        benchmark::DoNotOptimize(r);
        i = (i + 1) % args.size();
    }
}
BENCHMARK(BM_FourExponentialsScalar);

// The same through expSingleFour, the form the frame loop uses: on the x86-64 baseline in pairs of
// lanes with the exact fused multiply-add.
void BM_FourExponentialsFourWide(benchmark::State& state) {
    const auto args = exponentArguments();
    size_t i = 0;
    for (auto _ : state) {
        const float a[4] = {args[i][0], args[i][1], args[i][2], args[i][3]};
        float r[4];
        expSingleFour(a, r);
        benchmark::DoNotOptimize(r);
        i = (i + 1) % args.size();
    }
}
BENCHMARK(BM_FourExponentialsFourWide);

}  // namespace
