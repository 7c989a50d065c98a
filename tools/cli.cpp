/*
 * Turns the command line into a call of one of the subcommands. Each add function registers a
 * subcommand whose options write straight into an options struct, and returns the parser together
 * with an action that reads the same struct. The structs are locals of runCommandLine and are held
 * by reference, so they have to live until the action has run. Parsing comes first, then the
 * action of the subcommand that was parsed. When parsing fails, the arguments are scanned again
 * for a likely typing mistake before the library's own message is used.
 */
#include "tools/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/audio/audio_file.h"
#include "host/audio/printable.h"
#include "host/knob_table/knob_table.h"
#include "host/render/render.h"
#include "host/runners/runner.h"
#include "tools/demo_command.h"
#include "tools/inspect.h"
#include "tools/inspect_cost.h"
#include "tools/plot/plot_command.h"
#include "tools/render_command.h"
#include "tools/vectors_command.h"

namespace kestrovaine::tools {
namespace {

// A number from low to high, said plainly when it is not.
CLI::Validator within(double low, double high) {
    // Stream formatting leaves out trailing zeros, so the limits 0 and 10 appear as 0-10 in the
    // help and in the error.
    std::ostringstream range;
    range << low << "-" << high;
    return CLI::Validator(
        [low, high, text = range.str()](std::string& value) -> std::string {
            double v = 0;
            const char* end = value.data() + value.size();
            const auto [stop, error] = std::from_chars(value.data(), end, v);
            // from_chars stops at the first character it cannot use, so 50x parses as 50 but
            // leaves stop short of end and is refused. An empty value fails with an error code.
            if (error != std::errc() || stop != end)
                return host::inQuotes(value, 40) + " is not a number";
            // Written as a negated range so that NaN, which from_chars can read and which fails
            // both comparisons, is refused too.
            if (!(v >= low && v <= high)) return host::printable(value, 40) + " is outside " + text;
            return {};
        },
        range.str());
}

// Adds one option per row of the knob table and returns them in table order, which applyPreset
// relies on when it pairs them by index. The values in knobs at this moment become the defaults
// shown in the help, and parsing writes into the same object.
std::vector<CLI::Option*> addKnobOptions(CLI::App& command, KnobParams& knobs) {
    std::vector<CLI::Option*> options;
    for (const auto& knob : host::knobTable) {
        options.push_back(command
                              .add_option("--" + std::string(knob.symbol), knobs.*knob.field,
                                          std::string(knob.label) + " knob")
                              ->check(within(knob.minimum, knob.maximum))
                              ->capture_default_str());
    }
    return options;
}

// A preset's knobs, each where the command line gave no value of its own.
void applyPreset(const std::string& symbol, const std::vector<CLI::Option*>& given,
                 KnobParams& knobs) {
    // Without --preset the knobs stay as the options and defaults left them.
    if (symbol.empty()) return;
    for (const auto& preset : host::presetTable) {
        if (preset.symbol != symbol) continue;
        for (size_t k = 0; k < host::knobCount; ++k) {
            const auto field = host::knobTable[k].field;
            // The count tells a value that was typed from a default, even where the two are equal.
            // With --preset and --gain 60, gain stays 60 and the other knobs come from the preset.
            // The counts are known only after parsing, so this cannot run earlier.
            if (given[k]->count() == 0) knobs.*field = preset.knobs.*field;
        }
    }
}

void addEngineOptions(CLI::App& command, EngineChoice& engine) {
    command.add_option("--engine", engine.name, "Which build of the module runs it")
        ->check(CLI::IsMember({"native", "image"}))
        ->capture_default_str();
    // No default is captured here, so the help text itself has to say which image is used.
    command.add_option("--image", engine.imagePath,
                       "Module image for --engine image (default: this build's image)");
}

void addRateOption(CLI::App& command, double& rate) {
    command.add_option("--rate", rate, "The design rate the module was voiced for, in Hz")
        ->check(within(1000, 768000))
        ->capture_default_str();
}

// Levenshtein distance: the fewest insertions, deletions and replacements that turn a into b. It
// keeps a single row of the table, so the memory needed grows with b only. From rendr to render is
// 1, from plto to plot is 2.
size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    // Reaching the first j characters of b from nothing takes j insertions.
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the value up and to the left of the current cell, which the single row has already
        // overwritten by the time it is needed.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // The three ways in are deleting a character of a, inserting one of b, or going
            // diagonally, which costs 1 only where the characters differ.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The name among `names` nearest to a mistyped one, if it is near enough to be meant.
std::optional<std::string> nearest(std::string_view typed, const std::vector<std::string>& names) {
    std::optional<std::string> best;
    // One more than the largest distance accepted, since the test below is strict. Names of up to
    // 8 characters may be 2 edits away; one of 12 characters may be 4 away.
    size_t bestDistance = std::max<size_t>(2, typed.size() / 3) + 1;
    for (const auto& name : names) {
        const size_t d = editDistance(typed, name);
        // On a tie the earlier name stays.
        if (d < bestDistance) {
            bestDistance = d;
            best = name;
        }
    }
    return best;
}

// For a word the command line did not take: the subcommand or option meant, in words.
std::optional<std::string> suggestion(const CLI::App& app, int argc, const char* const* argv) {
    // The filter that accepts everything is needed: without one, get_subcommands returns only the
    // subcommands that were parsed.
    std::vector<std::string> subcommands;
    for (const auto* c : app.get_subcommands([](const CLI::App*) { return true; }))
        subcommands.push_back(c->get_name());
    // Starts as the program itself and moves to the subcommand once its name is seen, so later
    // options are looked up where they belong.
    const CLI::App* command = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Until a subcommand is found, the first word without a leading dash is taken as its name.
        // After that such words are inputs or option values and are skipped below.
        if (command == &app && word.rfind('-', 0) != 0) {
            for (const auto* c : app.get_subcommands([](const CLI::App*) { return true; })) {
                if (c->get_name() == word) command = c;
            }
            if (command != &app) continue;
            if (const auto meant = nearest(word, subcommands))
                return "unknown command " + host::inQuotes(word, 40) + ": did you mean " + *meant +
                       "?";
            // Nothing is near enough to suggest, so the message lists every command instead.
            std::string all;
            for (const auto& c : subcommands) all += (all.empty() ? "" : ", ") + c;
            return "unknown command " + host::inQuotes(word, 40) + " (commands: " + all + ")";
        }
        // Only long options are examined; short ones, plain words and a bare -- are passed over.
        if (word.rfind("--", 0) != 0 || word == "--") continue;
        // Drops an attached value, so --gian=60 is looked up as --gian. Without an equals sign
        // find gives npos and the whole word is kept.
        const std::string name = word.substr(0, word.find('='));
        std::vector<std::string> options;
        bool known = false;
        // The program's own options are candidates too, beside those of the subcommand.
        for (const CLI::App* scope : {command, &app}) {
            for (const auto* option : scope->get_options()) {
                for (const auto& long_name : option->get_lnames()) {
                    options.push_back("--" + long_name);
                    known = known || options.back() == name;
                }
            }
        }
        // The name is right, so the error lies elsewhere and the scan goes on.
        if (known) continue;
        if (const auto meant = nearest(name, options))
            return "unknown option " + host::inQuotes(name, 40) + ": did you mean " + *meant + "?";
    }
    // No typing mistake was found; the caller falls back to the message of CLI11.
    return std::nullopt;
}

using Action = std::function<int()>;
// Pairs a subcommand with what to do once it was chosen. The parser belongs to the CLI::App that
// created it, so a Command must not outlive that app.
struct Command {
    CLI::App* parser;
    Action run;
};

// Registers render. Everything parsed lands in o, and rules between options, such as needs and
// excludes, are left to the parser, so a breach is reported before any audio is touched.
Command addRender(CLI::App& app, RenderOptions& o, const Console& console) {
    auto* c = app.add_subcommand("render", "Run audio files (or the demo riff) through the module");
    c->add_option("input", o.inputs,
                  "Audio files libsndfile reads (WAV, FLAC, AIFF, OGG, CAF...); - reads standard "
                  "input; none: the demo riff");
    c->add_option("-o,--output", o.output,
                  "Output file, - for standard output, or a folder ending in / (many inputs)")
        ->required();
    // Built from the library's own list, so the help follows when a container is added there.
    std::string containers;
    for (const auto& name : host::containerNames())
        containers += (containers.empty() ? "" : " ") + name;
    c->add_option("--container", o.container,
                  "The output's container, instead of its extension: " + containers);
    c->add_option("--format", o.format,
                  "Output samples: 32-bit float, or PCM with TPDF dither (default: float; FLAC "
                  "pcm24; ogg, opus and mp3 their codec)")
        ->check(CLI::IsMember({"float", "pcm16", "pcm24", "pcm32"}));
    c->add_option("--output-rate", o.outputRate,
                  "The output's sample rate in Hz, converted with libsoxr (default: the input's), "
                  "e.g. 48000 for opus from a 44.1 kHz file")
        ->check(within(host::minimumRate, host::maximumRate));
    auto* inputFormat =
        c->add_option("--input-format", o.inputFormat,
                      "Read the inputs as headerless little-endian samples: 32-bit float, 16- or "
                      "24-bit PCM (needs --input-rate)")
            ->check(CLI::IsMember({"f32", "s16", "s24"}));
    auto* inputRate = c->add_option("--input-rate", o.inputRate, "Headerless input's rate in Hz")
                          ->check(within(host::minimumRate, host::maximumRate))
                          ->needs(inputFormat);
    // Completes the pair: the format needs the rate as well as the rate the format. This half has
    // to wait until inputRate exists.
    inputFormat->needs(inputRate);
    c->add_option("--input-channels", o.inputChannels, "Headerless input's channels")
        ->check(within(1, 64))
        ->needs(inputFormat)
        ->capture_default_str();
    c->add_option("--quality", o.quality,
                  "Lossy codecs (ogg, opus, mp3): 0 the smallest file to 10 the best (default: "
                  "the codec's own)")
        ->check(within(0, 10));
    // Kept for the action below, which has to know which knobs were typed.
    const auto knobOptions = addKnobOptions(*c, o.knobs);
    std::vector<std::string> presets;
    std::string presetList;
    // The accepted names and the help text come from the same table that applyPreset searches, so
    // a name that passes the check has a matching row.
    for (const auto& p : host::presetTable) {
        presets.emplace_back(p.symbol);
        presetList += (presetList.empty() ? "" : ", ") + std::string(p.symbol);
    }
    c->add_option("--preset", o.preset,
                  "Start from a factory setting (" + presetList +
                      "); knob options given with it override its values")
        ->check(CLI::IsMember(presets));
    c->add_option("--stereo", o.stereo,
                  "same: one amplifier, both output channels alike; dual-mono: the first two "
                  "input channels each through an amplifier of its own, as the dual-mono plugin")
        ->check(CLI::IsMember({"same", "dual-mono"}))
        ->capture_default_str();
    c->add_option("--input-gain", o.inputGainDb, "Gain before the module, in dB (a DI trim)")
        ->check(within(-96, 48))
        ->capture_default_str();
    c->add_option("--output-gain", o.outputGainDb, "Gain after the module, in dB")
        ->check(within(-96, 48))
        ->capture_default_str();
    c->add_option("--block", o.blockFrames, "Frames per Process call")
        ->check(within(1, host::maxBlockFrames))
        ->capture_default_str();
    c->add_option("--automation", o.automation,
                  "Knob changes over time: CSV time_s and some of gain,master,bass,middle,treble")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                // Checked while parsing, so a missing file is a usage error before rendering
                // starts. A folder is refused as well, because it is not a regular file.
                return std::filesystem::is_regular_file(value)
                           ? ""
                           : "no automation file " + host::inQuotes(value);
            },
            "FILE"));
    c->add_flag("--ramp", o.ramps,
                "Automation values move in straight lines from one line to the next (default: "
                "steps)");
    // Both spellings set the same field; --rate is also what demo and plot call it.
    c->add_option("--design-rate,--rate", o.designRate,
                  "The rate the module was voiced for, in Hz. Not the output's rate: the output "
                  "keeps the input's rate, files at other rates are converted to this one and back")
        ->check(within(1000, 768000))
        ->capture_default_str();
    auto* downmix =
        c->add_flag("--downmix", o.downmix, "Average all channels into the input (default: first)");
    // Counted from 1. It cannot be combined with --downmix, which uses all the channels instead of
    // one.
    c->add_option("--input-channel", o.inputChannel, "Which input channel to render (from 1)")
        ->check(within(1, 1024))
        ->excludes(downmix);
    c->add_option("--channels", o.channels, "Output channels")
        ->check(CLI::IsMember({1, 2}))
        ->capture_default_str();
    c->add_option("-j,--jobs", o.jobs, "Files rendered at once, with a folder output")
        ->check(within(1, 256))
        ->capture_default_str();
    addEngineOptions(*c, o.engine);
    c->add_flag("--flush-denormals", o.flushDenormals,
                "Flush denormals to zero during Process (the pedal does not)");
    c->add_flag("-q,--quiet", o.quiet, "No notices or progress bar");
    auto* force =
        c->add_flag("-f,--force", o.force, "Replace an output even where it is write-protected");
    // Contradicts --force, so the parser refuses the two together.
    c->add_flag("-n,--no-overwrite", o.noOverwrite, "Never replace an existing output file")
        ->excludes(force);
    c->footer(R"(Examples:
  kestrovaine render di.wav -o crunch.wav --gain 60 --treble 65
  kestrovaine render di.flac -o out.flac --input-gain 6 --downmix     (FLAC: 24-bit PCM)
  kestrovaine render take1.wav take2.wav take3.wav -o rendered/ -j 3
  cat di.wav | kestrovaine render - -o - | sox -t au - -d       (AU through the pipe)
  kestrovaine render -o riff.wav --gain 100 --master 40              (the built-in demo riff)
  kestrovaine render di.wav -o swell.wav --automation knobs.csv --ramp

Standard output (-o -) gets AU (32-bit float) unless --container names another that can go
through a pipe: au, raw, ogg, opus. WAV above 4 GiB becomes RF64.

Automation file (one header line, '#' comments, an empty cell keeps that knob):
  time_s,gain,master
  0.0,20,70
  4.0,90,40
Lines at time 0 give the starting knobs. Each line takes effect in the first Process call that
starts at or after its time; with --ramp the knobs move in straight lines between the lines.
)");
    // knobOptions is a local and is copied into the action, while o and console are references to
    // objects of the caller. The preset has to be merged in before runRender reads the knobs.
    return {c, [&o, &console, knobOptions] {
                applyPreset(o.preset, knobOptions, o.knobs);
                return runRender(o, console);
            }};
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
    // The returned options are not needed here, since plot has no presets to merge.
    addKnobOptions(*c, o.knobs);
    addRateOption(*c, o.designRate);
    // The upper limit is half of 768000, the highest rate that --rate accepts. The tighter limit,
    // half of the rate actually chosen, depends on another option and cannot be tested by this
    // check.
    c->add_option("--sine-frequency", o.sineFrequency,
                  "Sine for the spectrum and the level sweep, in Hz: from 20 to below half the "
                  "design rate")
        ->check(within(lowestSineFrequency, 384000))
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
    // A name without dashes makes this a positional argument.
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
                // The flag replaces the check of the image with the cost run; one call never does
                // both. The action's result becomes the exit code.
                return cost ? runInspectCost(path, console.out, console.err)
                            : runInspect(path, console.out, console.err);
            }};
}

Command addVectors(CLI::App& app, VectorsOptions& o, const Console& console) {
    auto* c = app.add_subcommand(
        "vectors",
        "Write test vectors for a port to a pedal: inputs, knob schedules, expected outputs");
    // Has no default folder, unlike demo and plot, so the user has to name one.
    c->add_option("-o,--output", o.folder, "A new (or empty) folder for the vectors")->required();
    c->add_option("--image", o.images,
                  "An image whose emulated output must equal the expected one (repeatable; "
                  "default: this build's two images, where built)");
    c->footer(R"(Examples:
  kestrovaine vectors -o kv-vectors
  kestrovaine vectors -o kv-vectors --image build/arm/Algorithm.axf
The folder's README.md says how to use them; nothing is written unless every check passes.
)");
    return {c, [&o, &console] { return runVectors(o, console); }};
}

}  // namespace

// Parses the arguments, runs the chosen subcommand and returns the exit code for the process. Text
// for the user goes through console, so a caller can supply its own streams.
int runCommandLine(int argc, const char* const* argv, const Console& console) {
    CLI::App app("kestrovaine: run the Kestrovaine distortion module on the desktop",
                 "kestrovaine");
    // Exactly one subcommand must be given; a bare call fails in parse and ends as a usage error.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("kestrovaine ") + KESTROVAINE_VERSION +
                                          "\nframe loop: " + std::string(host::nativeFrameLoop()));
    app.footer(R"(Examples:
  kestrovaine demo                               the demo riff and pictures in ./kestrovaine-demo
  kestrovaine render guitar.wav -o out.wav --gain 70
  kestrovaine plot -o pics --treble 80
  kestrovaine inspect build/arm/Algorithm.axf
  kestrovaine vectors -o kv-vectors              test vectors for a port to a pedal
Run `kestrovaine COMMAND --help` for each command's options.
)");

    // Declared before the commands because the parser's options and the actions refer to them.
    // They carry the defaults that the help shows.
    RenderOptions render;
    DemoOptions demo;
    PlotOptions plot;
    VectorsOptions vectors;
    std::string image;
    bool imageCost = false;
    const Command commands[] = {
        addRender(app, render, console),   addDemo(app, demo, console),
        addPlot(app, plot, console),       addInspect(app, image, imageCost, console),
        addVectors(app, vectors, console),
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help and --version, with code 0. Those are no mistakes and must
        // not be searched for misspelt words.
        if (e.get_exit_code() != 0) {
            if (const auto meant = suggestion(app, argc, argv)) {
                console.err << "kestrovaine: " << *meant << "\n";
                return exitUsage;
            }
        }
        // Prints the help, the version or the error message. The library has many nonzero codes of
        // its own, and all of them become exitUsage here.
        const int code = app.exit(e, console.out, console.err);
        return code == 0 ? exitOk : exitUsage;
    }
    for (const auto& command : commands) {
        // Just one subcommand can have been parsed, so the order of the array does not matter.
        if (command.parser->parsed()) return command.run();
    }
    // The parser insists on a subcommand, so a successful parse has already returned from the
    // loop.
    return exitUsage;
}

}  // namespace kestrovaine::tools
