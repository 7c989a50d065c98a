#pragma once

#include <cstdint>
#include <string>

#include "host/knobs/knob_table.h"
#include "host/render/render.h"
#include "host/runner/engine.h"
#include "tools/console.h"

namespace kestrovaine::tools {

struct EngineChoice {
    std::string name = "native";
    std::string imagePath;
};

struct RenderOptions {
    std::string input;  // empty: the built-in demo riff
    std::string output;
    std::string format = "float";
    KnobParams knobs = host::defaultKnobs();
    uint32_t blockFrames = 64;
    std::string automation;
    double designRate = host::defaultDesignRate;
    bool downmix = false;
    int channels = 2;
    EngineChoice engine;
    bool flushDenormals = false;
    bool quiet = false;
};

std::unique_ptr<host::Runner> startEngine(const EngineChoice& choice);

// Renders one file; returns the exit code, having said what went wrong on console.err.
int runRender(const RenderOptions& options, const Console& console);

}  // namespace kestrovaine::tools
