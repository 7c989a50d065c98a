#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "host/pedal/emulated_runner.h"
#include "host/render/render.h"
#include "host/render/riff.h"
#include "host/runners/runner_kind.h"

// How many times faster than real time the emulated pedal renders the demo riff in 64-frame
// calls, as `kestrovaine render --engine image` does: by wall time, and by this process's
// processor time, which a loaded machine disturbs less.
// Usage: kestrovaine_emulated_realtime [IMAGE] [unicorn]

int main(int argc, char** argv) {
    const std::string image = argc > 1 ? argv[1] : kestrovaine::host::defaultImagePath;
    try {
        const std::vector<float> riff = kestrovaine::host::demoRiff(48000);
        kestrovaine::host::EmulatedRunnerOptions options;
        if (argc > 2 && std::string(argv[2]) == "unicorn")
            options.emulator = kestrovaine::host::Emulator::unicorn;
        auto runner = kestrovaine::host::makeEmulatedRunner(image, options);
        kestrovaine::host::RenderSettings settings;
        const std::clock_t cpuStart = std::clock();
        const auto wallStart = std::chrono::steady_clock::now();
        const std::vector<float> out = kestrovaine::host::renderFrames(*runner, riff, settings);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        const double audio = static_cast<double>(riff.size()) / 48000;
        std::printf(
            "%s on %s: %.2f s of audio in %.2f s (%.2fx real time), %.2f s of processor time "
            "(%.2fx)\n",
            image.c_str(), std::string(runner->emulatorName()).c_str(), audio, wall, audio / wall,
            cpu, audio / cpu);
        return out.size() == 2 * riff.size() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrovaine_emulated_realtime: %s\n", e.what());
        return 1;
    }
}
