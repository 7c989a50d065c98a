#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bench/cases.h"
#include "host/pedal/emulated_runner.h"
#include "host/runners/runner.h"
#include "host/runners/runner_kind.h"
#include "module/frame_loop.h"

// Runs one case for a given number of calls of a given length (256 frames unless --block says
// otherwise), for counting under a tool: everything the module is fed is computed before the first
// call, and the calls themselves go straight to the entry point through the runner. Under
// callgrind with --toggle-collect=KestrovaineProcess only the module is counted; the difference of
// two run lengths cancels everything that does not grow with the number of frames.
//
// The runner named by --runner is the module linked into this program ("native") or the ARM image
// of this build under the emulator ("image"), which counts the instructions it executes and the
// Cortex-M7 cycles its timing model gives them, and reports their sums over the calls.
// --frames-in-turn 1 keeps the native module off its pipeline; --fma-instruction 0 runs it as on a
// processor without a fused multiply-add.

namespace {

using kestrovaine::bench::Case;
using kestrovaine::host::Runner;

constexpr uint32_t defaultBlockFrames = 256;

struct CallCount {
    uint64_t instructions = 0;
    uint64_t cycles = 0;
};

// Executed instructions and modelled cycles of the last process call, where the runner counts
// them (the emulated image does; the native runner leaves the counting to callgrind).
std::optional<CallCount> lastCall(const Runner& runner) {
    if (const auto* image = dynamic_cast<const kestrovaine::host::EmulatedRunner*>(&runner))
        return CallCount{image->lastInstructionCount(), image->lastCycleCount()};
    return std::nullopt;
}

std::unique_ptr<Runner> makeRunner(std::string_view name) {
    if (name == "native") return kestrovaine::host::makeNativeRunner();
    if (name == "image") {
        kestrovaine::host::EmulatedRunnerOptions options;
        options.modelCycles = true;
        return kestrovaine::host::makeEmulatedRunner(kestrovaine::host::defaultImagePath, options);
    }
    return nullptr;
}

std::optional<Case> parseCase(std::string_view name) {
    for (Case c : {Case::rest, Case::gainMasterMoving, Case::toneMoving})
        if (name == kestrovaine::bench::caseName(c)) return c;
    return std::nullopt;
}

int usage() {
    std::fprintf(stderr,
                 "usage: kestrovaine_cost_driver [--runner native|image] [--block FRAMES] "
                 "[--frames-in-turn 0|1] [--fma-instruction 0|1] "
                 "rest|gain_master_moving|tone_moving CALLS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view runnerName = "native";
    unsigned long blockFrames = defaultBlockFrames;
    int arg = 1;
    while (argc > arg + 1 && std::string_view(argv[arg]).starts_with("--")) {
        const std::string_view option = argv[arg];
        if (option == "--runner") {
            runnerName = argv[arg + 1];
        } else if (option == "--frames-in-turn") {
            framesInTurnOnly = std::string_view(argv[arg + 1]) == "1";
        } else if (option == "--fma-instruction") {
            withoutFmaInstruction = std::string_view(argv[arg + 1]) == "0";
        } else if (option == "--block") {
            char* end = nullptr;
            blockFrames = std::strtoul(argv[arg + 1], &end, 10);
            if (*end != '\0' || blockFrames == 0 || blockFrames > 4096) return usage();
        } else {
            return usage();
        }
        arg += 2;
    }
    if (argc != arg + 2) return usage();
    const std::optional<Case> c = parseCase(argv[arg]);
    char* end = nullptr;
    const unsigned long calls = std::strtoul(argv[arg + 1], &end, 10);
    if (!c || *end != '\0' || calls == 0 || calls * blockFrames > 100000ul * defaultBlockFrames)
        return usage();
    auto runner = makeRunner(runnerName);
    if (!runner) {
        std::fprintf(stderr, "kestrovaine_cost_driver: unknown runner '%.*s'\n",
                     static_cast<int>(runnerName.size()), runnerName.data());
        return 2;
    }

    std::vector<float> samples =
        kestrovaine::bench::guitarInput(static_cast<uint32_t>(calls * blockFrames));
    std::vector<KnobParams> knobs(calls);
    for (unsigned long i = 0; i < calls; ++i)
        knobs[i] = kestrovaine::bench::knobsFor(*c, i * blockFrames, i);

    runner->init(kestrovaine::bench::initialKnobs(*c));
    uint64_t instructions = 0, cycles = 0;
    bool counted = true;
    for (unsigned long i = 0; i < calls; ++i) {
        runner->process(std::span(samples).subspan(2 * i * blockFrames, 2 * blockFrames), knobs[i]);
        const std::optional<CallCount> n = lastCall(*runner);
        counted = counted && n.has_value();
        if (n) instructions += n->instructions, cycles += n->cycles;
    }

    float check = 0;
    for (float v : samples) check += v;
    if (counted) {
        std::printf("instructions %llu\n", static_cast<unsigned long long>(instructions));
        std::printf("cycles %llu\n", static_cast<unsigned long long>(cycles));
    }
    std::printf("frames %lu, output sum %g\n", calls * blockFrames, static_cast<double>(check));
    return 0;
}
