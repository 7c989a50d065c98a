/*
 * Renders a built-in riff dry and at each preset into WAV files, adds the plots, then lists what
 * was written. One runner, started before the folder is made, serves all the renders here;
 * makePlots is given the same engine choice. Descriptions collect in a list while the files are
 * written and are printed only once everything has succeeded, so a failed run prints no partial
 * listing.
 */
#include "tools/demo_command.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <system_error>

#include "host/render/render.h"
#include "host/render/riff.h"
#include "tools/plot/plot_command.h"

namespace kestrovaine::tools {
namespace {

namespace fs = std::filesystem;

// The floor of 1e-12 keeps the logarithm finite: a silent or empty buffer gives -240 dB instead of
// minus infinity. A full-scale peak of 1 gives 0 dB.
double peakDb(const host::Audio& audio) {
    float peak = 0;
    for (float v : audio.samples) peak = std::fmax(peak, std::fabs(v));
    return 20 * std::log10(std::fmax(peak, 1e-12f));
}

}  // namespace

int runDemo(const DemoOptions& options, const Console& console) {
    const fs::path folder = options.folder;
    std::error_code error;
    // Noted before anything is created, because the failure path may remove the folder only if
    // this run found none.
    const bool made = !fs::exists(folder, error);
    try {
        // An engine that cannot start fails the demo before anything is made.
        auto runner = startEngine(options.engine);
        fs::create_directories(folder, error);
        // An existing folder is no error and is reused; the second test catches a path that is
        // something other than a folder.
        if (error || !fs::is_directory(folder)) {
            console.err << "kestrovaine: cannot make the folder '" << folder.string()
                        << "': " << error.message() << '\n';
            return exitFailure;
        }
        host::Audio dry;
        dry.rate = static_cast<int>(std::lround(options.designRate));
        dry.channels = 1;
        dry.samples = host::demoRiff(options.designRate);
        std::vector<std::pair<fs::path, std::string>> written;
        const fs::path dryPath = folder / "riff-dry.wav";
        host::writeAudioFile(dryPath, dry, host::SampleFormat::float32);
        std::ostringstream what;
        what << std::fixed << std::setprecision(1) << "the riff as it comes from the guitar ("
             << static_cast<double>(dry.frames()) / dry.rate << " s, peak " << peakDb(dry)
             << " dBFS)";
        written.emplace_back(dryPath, what.str());

        for (const auto& setting : host::presetTable) {
            host::RenderRequest request;
            request.settings.knobs = setting.knobs;
            request.settings.designRate = options.designRate;
            const host::Audio wet = host::renderAudio(*runner, dry, request);
            const fs::path path = folder / ("riff-" + std::string(setting.symbol) + ".wav");
            host::writeAudioFile(path, wet, host::SampleFormat::float32);
            const KnobParams& k = setting.knobs;
            std::ostringstream text;
            text << std::fixed << std::setprecision(1) << setting.symbol << ":";
            for (const auto& knob : host::knobTable) {
                text << (&knob == &host::knobTable.front() ? " " : ", ") << knob.label << ' '
                     << k.*knob.field;
            }
            text << " (peak " << peakDb(wet) << " dBFS)";
            written.emplace_back(path, text.str());
        }

        PlotOptions plot;
        plot.folder = options.folder;
        // Entry 1 must stay the preset that the closing line calls crunch, so the order of the
        // table matters here.
        plot.knobs = host::presetTable[1].knobs;
        plot.designRate = options.designRate;
        plot.engine = options.engine;
        plot.gnuplot = options.gnuplot;
        // Collects the THD report so that it can be printed after the file list.
        std::ostringstream thd;
        const auto pictures = makePlots(plot, thd);

        console.out << "demo written to " << fs::absolute(folder).lexically_normal().string()
                    << ":\n";
        for (const auto& [path, text] : written) {
            console.out << "  " << path.filename().string() << "  " << text << '\n';
        }
        for (const auto& p : pictures.pictures) {
            console.out << "  " << p.filename().string() << "  (data in "
                        << p.stem().string() + ".csv)\n";
        }
        console.out << "at the crunch setting: " << thd.str();
        return exitOk;
    } catch (const std::exception& e) {
        console.err << "kestrovaine: " << e.what() << '\n';
        if (made) fs::remove_all(folder, error);
        return exitFailure;
    }
}

}  // namespace kestrovaine::tools
