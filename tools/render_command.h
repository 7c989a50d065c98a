#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/knob_table/knob_table.h"
#include "host/render/render.h"
#include "host/runners/runner_kind.h"
#include "tools/console.h"

namespace kestrovaine::tools {

struct EngineChoice {
    std::string name = "native";
    std::string imagePath;
};

struct RenderOptions {
    // None: the built-in demo riff; "-": standard input.
    std::vector<std::string> inputs;
    // A file, "-" for standard output, or a folder (ending in '/') for many inputs.
    std::string output;
    std::string format;     // empty: the container's own
    std::string container;  // empty: by the output's extension
    KnobParams knobs = host::defaultKnobs();
    uint32_t blockFrames = 64;
    std::string automation;
    bool ramps = false;
    double designRate = host::defaultDesignRate;
    bool downmix = false;
    int inputChannel = 0;  // 1-based; 0: the first
    int channels = 2;
    double inputGainDb = 0;
    double outputGainDb = 0;
    unsigned jobs = 1;
    EngineChoice engine;
    bool flushDenormals = false;
    bool quiet = false;
    bool force = false;        // replace write-protected outputs
    bool noOverwrite = false;  // never replace an existing output
    std::string preset;        // a presetTable symbol; knobs given beside it override it
    std::string stereo = "same";
    int outputRate = 0;       // 0: the input's
    std::string inputFormat;  // f32, s16 or s24: headerless input
    int inputRate = 0;
    int inputChannels = 1;
    std::optional<double> quality;  // lossy codecs: 0 (smallest) to 10 (best)  // "dual-mono": each
                                    // input channel through its own amplifier
};

std::unique_ptr<host::Runner> startEngine(const EngineChoice& choice);

// Renders the inputs; returns the exit code, having said what went wrong on console.err.
int runRender(const RenderOptions& options, const Console& console);

}  // namespace kestrovaine::tools
