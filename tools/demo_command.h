#pragma once

#include <string>

#include "tools/console.h"
#include "tools/render_command.h"

namespace kestrovaine::tools {

struct DemoOptions {
    std::string folder = "kestrovaine-demo";
    double designRate = host::defaultDesignRate;
    EngineChoice engine;
    std::string gnuplot = "gnuplot";
};

// The settings the demo plays the riff at.
struct DemoSetting {
    const char* name;
    KnobParams knobs;
};
inline constexpr DemoSetting demoSettings[] = {
    {"clean", {0, 70, 55, 50, 55}},
    {"crunch", {50, 50, 55, 55, 60}},
    {"full-gain", {100, 40, 60, 45, 60}},
};

// Writes the dry riff, the riff at each demo setting and the pictures (at the crunch setting) into
// the folder, and lists them on console.out.
int runDemo(const DemoOptions& options, const Console& console);

}  // namespace kestrovaine::tools
