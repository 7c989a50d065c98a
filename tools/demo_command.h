#pragma once

#include <string>

#include "host/knob_table/knob_table.h"
#include "tools/console.h"
#include "tools/render_command.h"

namespace kestrovaine::tools {

struct DemoOptions {
    std::string folder = "kestrovaine-demo";
    double designRate = host::defaultDesignRate;
    EngineChoice engine;
    std::string gnuplot = "gnuplot";
};

// Writes the dry riff, the riff at each factory preset and the pictures (at crunch) into
// the folder, and lists them on console.out.
int runDemo(const DemoOptions& options, const Console& console);

}  // namespace kestrovaine::tools
