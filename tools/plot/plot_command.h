#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/knob_table/knob_table.h"
#include "tools/console.h"
#include "tools/render_command.h"

namespace kestrovaine::tools {

// Below this a spectrum of the length plot takes cannot tell a sine's harmonics from the sine.
inline constexpr double lowestSineFrequency = 20;

struct PlotOptions {
    std::string folder = "kestrovaine-plots";
    KnobParams knobs = host::defaultKnobs();
    double designRate = host::defaultDesignRate;
    double sineFrequency = 220;
    double sineLevelDb = -12;
    int width = 1000;
    int height = 600;
    EngineChoice engine;
    std::string gnuplot = "gnuplot";
};

struct PlotResult {
    std::vector<std::filesystem::path> pictures;  // each with its .csv beside it
    double thd = 0;
};

// Writes every picture and its data into options.folder (created if need be). Data files are
// written first, then gnuplot draws all pictures under temporary names that are renamed once it
// has finished. Throws std::runtime_error (GnuplotMissing when there is no gnuplot).
PlotResult makePlots(const PlotOptions& options, std::ostream& report);

int runPlot(const PlotOptions& options, const Console& console);

}  // namespace kestrovaine::tools
