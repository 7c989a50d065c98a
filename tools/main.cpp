#include <cmath>
#include <cstdio>
#include <iostream>
#include <numbers>
#include <string_view>
#include <vector>

#include "host/runner/runner.h"
#include "tools/inspect.h"

namespace {

// Runs the module over two seconds of a decaying 110 Hz tone at 48 kHz and reports the levels.
int demo() {
    constexpr int rate = 48000;
    constexpr int frames = 2 * rate;
    auto runner = kestrovaine::host::makeNativeRunner();
    const KnobParams knobs{50, 50, 50, 50, 50};
    runner->init(knobs);
    std::vector<float> buffer(2 * frames);
    double inputEnergy = 0;
    for (int n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        buffer[2 * n] = static_cast<float>(0.4 * std::exp(-1.5 * t) *
                                           std::sin(2 * std::numbers::pi * 110.0 * t));
        inputEnergy += buffer[2 * n] * buffer[2 * n];
    }
    for (int n = 0; n < frames; n += 64) runner->process({buffer.data() + 2 * n, 128}, knobs);
    double outputEnergy = 0;
    float peak = 0;
    for (int n = 0; n < frames; ++n) {
        outputEnergy += buffer[2 * n] * buffer[2 * n];
        peak = std::fmax(peak, std::fabs(buffer[2 * n]));
    }
    const auto info = runner->info();
    std::printf("%s (id 0x%08X): %d frames in blocks of 64, knobs at 50\n", info.name.c_str(),
                info.algorithmId, frames);
    std::printf("input RMS %.4f, output RMS %.4f, output peak %.4f\n",
                std::sqrt(inputEnergy / frames), std::sqrt(outputEnergy / frames), peak);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "demo") return demo();
    if (argc == 3 && std::string_view(argv[1]) == "inspect")
        return kestrovaine::tools::runInspect(argv[2], std::cout, std::cerr);
    std::fprintf(stderr, "usage: kestrovaine demo | kestrovaine inspect IMAGE\n");
    return 2;
}
