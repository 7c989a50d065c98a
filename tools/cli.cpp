#include "tools/cli.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <functional>
#include <sstream>
#include <string>

#include "host/knobs/knob_table.h"
#include "host/render/render.h"
#include "tools/demo_command.h"
#include "tools/inspect.h"
#include "tools/inspect_cost.h"
#include "tools/plot/plot_command.h"
#include "tools/render_command.h"

namespace kestrovaine::tools {
namespace {

// A number from low to high, said plainly when it is not.
CLI::Validator within(double low, double high) {
    std::ostringstream range;
    range << low << "-" << high;
    return CLI::Validator(
        [low, high, text = range.str()](std::string& value) -> std::string {
            double v = 0;
            const char* end = value.data() + value.size();
            const auto [stop, error] = std::from_chars(value.data(), end, v);
            if (error != std::errc() || stop != end) return "'" + value + "' is not a number";
            if (!(v >= low && v <= high)) return value + " is outside " + text;
            return {};
        },
        range.str());
}

void addKnobOptions(CLI::App& command, KnobParams& knobs) {
    for (const auto& knob : host::knobTable) {
        command
            .add_option("--" + std::string(knob.symbol), knobs.*knob.field,
                        std::string(knob.label) + " knob")
            ->check(within(knob.minimum, knob.maximum))
            ->capture_default_str();
    }
}

void addEngineOptions(CLI::App& command, EngineChoice& engine) {
    command.add_option("--engine", engine.name, "Which build of the module runs it")
        ->check(CLI::IsMember({"native", "image"}))
        ->capture_default_str();
    command.add_option("--image", engine.imagePath,
                       "Module image for --engine image (default: this build's image)");
}

void addRateOption(CLI::App& command, double& rate) {
    command.add_option("--rate", rate, "The design rate the module was voiced for, in Hz")
        ->check(within(1000, 768000))
        ->capture_default_str();
}

using Action = std::function<int()>;
struct Command {
    CLI::App* parser;
    Action run;
};

Command addRender(CLI::App& app, RenderOptions& o, const Console& console) {
    auto* c =
        app.add_subcommand("render", "Run an audio file (or the demo riff) through the module");
    c->add_option("input", o.input,
                  "Audio file libsndfile reads (WAV, FLAC, AIFF, OGG...); none: the demo riff");
    c->add_option("-o,--output", o.output, "Output file (.wav, or .flac/.aiff by extension)")
        ->required();
    c->add_option("--format", o.format, "Output samples: 32-bit float, or PCM with TPDF dither")
        ->check(CLI::IsMember({"float", "pcm16", "pcm24"}))
        ->capture_default_str();
    addKnobOptions(*c, o.knobs);
    c->add_option("--block", o.blockFrames, "Frames per Process call")
        ->check(within(1, host::maxBlockFrames))
        ->capture_default_str();
    c->add_option("--automation", o.automation,
                  "Knob changes over time: CSV time_s,gain,master,bass,middle,treble")
        ->check(CLI::ExistingFile);
    addRateOption(*c, o.designRate);
    c->add_flag("--downmix", o.downmix, "Average all channels into the input (default: first)");
    c->add_option("--channels", o.channels, "Output channels")
        ->check(CLI::IsMember({1, 2}))
        ->capture_default_str();
    addEngineOptions(*c, o.engine);
    c->add_flag("--flush-denormals", o.flushDenormals,
                "Flush denormals to zero during Process (the pedal does not)");
    c->add_flag("-q,--quiet", o.quiet, "No notices or progress bar");
    c->footer(R"(Examples:
  kestrovaine render guitar.wav -o crunch.wav --gain 60 --treble 65
  kestrovaine render guitar.flac -o out.wav --format pcm24 --downmix
  kestrovaine render -o riff.wav --gain 100 --master 40        (the built-in demo riff)
  kestrovaine render di.wav -o swell.wav --automation knobs.csv --block 128

Automation file (one header line, '#' comments, an empty cell keeps that knob):
  time_s,gain,master,bass,middle,treble
  0.0,20,,,,
  4.0,90,40,,,70
Each line takes effect in the first Process call that starts at or after its time.
)");
    return {c, [&o, &console] { return runRender(o, console); }};
}

Command addDemo(CLI::App& app, DemoOptions& o, const Console& console) {
    auto* c = app.add_subcommand(
        "demo", "Write the demo riff dry and at three settings, and the pictures, into a folder");
    c->add_option("-o,--output", o.folder, "Folder for the files")->capture_default_str();
    addRateOption(*c, o.designRate);
    addEngineOptions(*c, o.engine);
    c->footer(R"(Examples:
  kestrovaine demo
  kestrovaine demo -o /tmp/kv-demo
)");
    return {c, [&o, &console] { return runDemo(o, console); }};
}

Command addPlot(CLI::App& app, PlotOptions& o, const Console& console) {
    auto* c = app.add_subcommand(
        "plot", "Draw the module's responses, its clipper curve and the spectrum of a sine");
    c->add_option("-o,--output", o.folder, "Folder for the pictures and their data")
        ->capture_default_str();
    addKnobOptions(*c, o.knobs);
    addRateOption(*c, o.designRate);
    c->add_option("--sine-frequency", o.sineFrequency, "Sine for the spectrum, in Hz")
        ->check(CLI::Range(1.0, 1e6))
        ->capture_default_str();
    c->add_option("--sine-level", o.sineLevelDb, "Its level in dBFS")
        ->check(CLI::Range(-120.0, 0.0))
        ->capture_default_str();
    c->add_option("--width", o.width, "Picture width in pixels")
        ->check(CLI::Range(200, 8000))
        ->capture_default_str();
    c->add_option("--height", o.height, "Picture height in pixels")
        ->check(CLI::Range(150, 8000))
        ->capture_default_str();
    addEngineOptions(*c, o.engine);
    c->footer(R"(Examples:
  kestrovaine plot
  kestrovaine plot -o pics --gain 80 --bass 30 --sine-frequency 110 --sine-level -6
)");
    return {c, [&o, &console] { return runPlot(o, console); }};
}

Command addInspect(CLI::App& app, std::string& path, bool& cost, const Console& console) {
    auto* c = app.add_subcommand(
        "inspect", "Check a module image: descriptor, regions, symbols and relocations");
    c->add_option("IMAGE", path, "The image file, e.g. build/arm/Algorithm.axf")->required();
    c->add_flag("--cost", cost,
                "Run it on the emulated pedal instead: instructions, modelled Cortex-M7 cycles "
                "and load");
    c->footer(R"(Examples:
  kestrovaine inspect build/arm/Algorithm.axf
  kestrovaine inspect --cost build/arm-sp/Algorithm.axf
Exits 0 for a valid image, 1 with the reasons otherwise.
)");
    return {c, [&path, &cost, &console] {
                return cost ? runInspectCost(path, console.out, console.err)
                            : runInspect(path, console.out, console.err);
            }};
}

}  // namespace

int runCommandLine(int argc, const char* const* argv, const Console& console) {
    CLI::App app("kestrovaine: run the Kestrovaine distortion module on the desktop",
                 "kestrovaine");
    app.require_subcommand(1);
    app.footer(R"(Examples:
  kestrovaine demo                               the demo riff and pictures in ./kestrovaine-demo
  kestrovaine render guitar.wav -o out.wav --gain 70
  kestrovaine plot -o pics --treble 80
  kestrovaine inspect build/arm/Algorithm.axf
Run `kestrovaine COMMAND --help` for each command's options.
)");

    RenderOptions render;
    DemoOptions demo;
    PlotOptions plot;
    std::string image;
    bool imageCost = false;
    const Command commands[] = {
        addRender(app, render, console),
        addDemo(app, demo, console),
        addPlot(app, plot, console),
        addInspect(app, image, imageCost, console),
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, console.out, console.err);
        return code == 0 ? exitOk : exitUsage;
    }
    for (const auto& command : commands) {
        if (command.parser->parsed()) return command.run();
    }
    return exitUsage;
}

}  // namespace kestrovaine::tools
