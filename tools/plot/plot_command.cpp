/*
 * Draws the response, clipper, spectrum and sweep pictures of the module at given knobs. makePlots
 * fills one list of pictures: the response curves come from the coefficients Init writes, the
 * spectrum and sweeps from sines rendered through a runner. The tables are then saved as CSV, the
 * whole list becomes one gnuplot script, and the PNGs get their final names only after gnuplot has
 * succeeded. A picture's name ties its files together, and gnuplot's column numbers, which start
 * at 1, tie its table to the script.
 */
#include "tools/plot/plot_command.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <numbers>
#include <sstream>
#include <system_error>

#include "host/render/harmonics.h"
#include "host/render/module_coefficients.h"
#include "host/render/render.h"
#include "host/render/response.h"
#include "tools/plot/gnuplot.h"

namespace kestrovaine::tools {
namespace {

namespace fs = std::filesystem;

constexpr int responsePoints = 600;
constexpr double lowestFrequency = 10;
// The spectrum is taken after the sine has run this long, once every filter has settled.
constexpr double settleSeconds = 0.5;
constexpr size_t spectrumLength = 65536;
constexpr float knobFamily[] = {0, 25, 50, 75, 100};
// The chain-response and level-sweep pictures: a sine per point, each analysed after the settle
// time over enough frames to resolve the harmonics of the lowest sine.
constexpr int sweepPoints = 40;
// Half the length of the spectrum run, as each sweep renders 40 sines. At 48000 Hz the bins are
// about 1.46 Hz apart.
constexpr size_t sweepLength = 32768;
// An amplitude of 0.001, small so that the clipper adds little and the measured gain is close to
// that of the linear filters.
constexpr double smallSignalDb = -60;
constexpr double lowestSweepDb = -60;
// One curve per value, with steps of 10 around the middle of the knob and wider ones outside.
constexpr float gainFamily[] = {0, 25, 40, 50, 60, 75, 100};

// The data of one picture, x values in the first column. Headers and columns run in parallel, and
// all columns must be as long as the first, because csv takes the row count from it; csv also
// needs at least one column.
struct Table {
    std::vector<std::string> headers;
    std::vector<std::vector<double>> columns;

    void add(std::string header, std::vector<double> column) {
        // Headers are written to the CSV unquoted, so a comma would split one into two and shift
        // every name after it.
        if (header.find(',') != std::string::npos) throw std::logic_error("comma in a header");
        headers.push_back(std::move(header));
        columns.push_back(std::move(column));
    }
    std::string csv() const {
        std::ostringstream text;
        for (size_t c = 0; c < headers.size(); ++c) text << (c ? "," : "") << headers[c];
        // The precision applies to the rows below: nine significant digits for each value.
        text << '\n' << std::setprecision(9);
        for (size_t r = 0; r < columns.front().size(); ++r) {
            for (size_t c = 0; c < columns.size(); ++c) text << (c ? "," : "") << columns[c][r];
            text << '\n';
        }
        return text.str();
    }
};

// Everything script needs to draw one plot. The name becomes the stem of the CSV, of the
// unfinished PNG and of the final PNG, so it must be unique within the list.
struct Picture {
    Picture(std::string stem, std::string heading)
        : name(std::move(stem)), title(std::move(heading)) {}

    std::string name;  // file stem
    std::string title;
    Table table;
    std::string xLabel = "Frequency (Hz)";
    std::string yLabel = "Magnitude (dB)";
    bool logX = true;
    // In gnuplot a star leaves that end of the range to be scaled from the data.
    std::string xRange = "[*:*]";
    std::string yRange = "[*:*]";
    // Numbers as gnuplot counts them, from 1 with the x values as column 1. Right after a call to
    // add, the size of the table's columns is therefore the number of the column just added.
    std::vector<int> thinColumns;
    // Columns drawn against a second vertical axis on the right, with its own label.
    std::vector<int> rightColumns;
    std::string y2Label;
};

// Lists all knobs in table order. Comparing addresses with the first entry tells when to leave out
// the comma.
std::string knobText(const KnobParams& k) {
    std::ostringstream text;
    for (const auto& knob : host::knobTable)
        text << (&knob == &host::knobTable.front() ? "" : ", ") << knob.label << ' '
             << k.*knob.field;
    return text.str();
}

std::string knobText(const host::KnobInfo& knob, const KnobParams& k) {
    std::ostringstream text;
    text << knob.label << ' ' << k.*knob.field;
    return text.str();
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string capitalised(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// The labels of sections, as a list in words.
std::string labels(const std::vector<const SectionCoefficients*>& sections) {
    std::string text;
    for (size_t i = 0; i < sections.size(); ++i) {
        // Three labels read "a, b and c", two read "a and b", and one stands alone.
        text += i == 0 ? "" : i + 1 == sections.size() ? " and " : ", ";
        text += sections[i]->info.label;
    }
    return text;
}

// The sections run in series, so their gains are multiplied at each frequency before the
// conversion to decibels. An empty list leaves the gain at 1.
std::vector<double> responseDb(const std::vector<const SectionCoefficients*>& sections,
                               const std::vector<double>& frequencies, double rate) {
    std::vector<double> db(frequencies.size());
    for (size_t i = 0; i < frequencies.size(); ++i) {
        double gain = 1;
        for (const auto* s : sections)
            gain *= host::magnitudeAt(s->num, s->den, frequencies[i], rate);
        db[i] = host::toDecibels(gain);
    }
    return db;
}

std::string formatNumber(double v) {
    std::ostringstream text;
    text << v;
    return text.str();
}

// The response of the sections of one drive over one of its knobs, at each of the values.
template <size_t n>
Picture family(const std::string& name, const std::string& title, SectionDrive drive,
               const host::KnobInfo& knob, const float (&values)[n], const KnobParams& base,
               const std::vector<double>& frequencies, double rate) {
    Picture p(name, title);
    p.table.add("frequency_hz", frequencies);
    for (float v : values) {
        // A fresh copy for each value, so that only this knob differs from the base setting.
        KnobParams k = base;
        k.*knob.field = v;
        // Each turn runs the module's Init again, so the curve shows what the module itself
        // computes for this value and not an interpolation.
        const auto c = moduleCoefficientsAfterInit(k);
        p.table.add(knobText(knob, k), responseDb(c.drivenBy(drive), frequencies, rate));
    }
    return p;
}

// The module's output for a sine at that frequency and level, once every filter has settled.
std::vector<float> sineThroughModule(host::Runner& runner, const host::RenderSettings& settings,
                                     double frequency, double levelDb, size_t length) {
    const double rate = settings.designRate;
    // Rounded up so that a fractional rate never shortens the settling time. At 48000 Hz this is
    // 24000 frames, rendered in front of the analysed ones and then dropped.
    const auto settle = static_cast<size_t>(std::ceil(settleSeconds * rate));
    std::vector<float> sine(settle + length);
    // Level to peak amplitude: 0 dB gives 1, and -20 dB gives 0.1.
    const double amplitude = std::pow(10.0, levelDb / 20);
    for (size_t n = 0; n < sine.size(); ++n) {
        sine[n] = static_cast<float>(
            amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
    }
    const auto frames = host::renderFrames(runner, sine, settings);
    std::vector<float> tail(length);
    // The rendered frames are interleaved pairs, so the factor 2 steps over whole frames and takes
    // the first channel of each. With a settling time of 24000, output 0 comes from index 48000.
    for (size_t n = 0; n < length; ++n) tail[n] = frames[2 * (settle + n)];
    return tail;
}

// Pixels a character of the title (11 pt) and of the key (9 pt) takes, near enough to lay them
// out: a little more than the sans font's average, so that the estimate errs on the safe side.
constexpr double titleCharacter = 7.8;
// Together with the sample width this estimates a key entry: 20 characters take 20 * 6.5 + 90 =
// 220 pixels.
constexpr double keyCharacter = 6.5;
// A key entry's sample line and gaps, and a key row's height.
constexpr double keySample = 90;
constexpr double keyRow = 15;
constexpr double titleRow = 16;

// The title in as many lines as the width needs, broken between words.
std::string wrapped(const std::string& title, int width) {
    // A width of 800 allows (800 - 20) / 7.8 = 100 characters a line. The lower limit of 20 keeps
    // a very narrow picture from breaking after every word.
    const auto perLine = static_cast<size_t>(std::max(20.0, (width - 20) / titleCharacter));
    std::string out, line;
    std::istringstream words(title);
    for (std::string word; words >> word;) {
        // The 1 is the space before the word. A word longer than the limit is not split but gets a
        // line to itself, and the test for an empty line prevents a blank line before it.
        if (!line.empty() && line.size() + 1 + word.size() > perLine) {
            out += line + '\n';
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

// Which lines the key names: all where they fit in a third of the picture, else the bold ones,
// else none (the .csv beside the picture still names every line).
enum class KeyShown { all, bold, none };
// Estimates the key's size from its longest entry and compares it with the space left. script uses
// the answer to switch the key off or to leave out the thin lines' names.
KeyShown keyFor(const Picture& p, const PlotOptions& options) {
    const auto fits = [&](bool thinToo) {
        size_t entries = 0, longest = 0;
        // Starts at 1 because the x column has no key entry. The index counts from 0 and
        // thinColumns from 1, hence the c + 1 in the search.
        for (size_t c = 1; c < p.table.headers.size(); ++c) {
            const bool thin = std::find(p.thinColumns.begin(), p.thinColumns.end(),
                                        static_cast<int>(c + 1)) != p.thinColumns.end();
            if (thin && !thinToo) continue;
            ++entries;
            longest = std::max(longest, p.table.headers[c].size());
        }
        // Every entry is given the width of the longest. With 220 pixels each and a width of 800,
        // 780 / 220 rounds down to 3 columns.
        const double entryWidth = static_cast<double>(longest) * keyCharacter + keySample;
        const auto columns = static_cast<size_t>(std::floor((options.width - 20) / entryWidth));
        // An entry wider than the picture cannot be shown, and the division below needs at least
        // one column.
        if (columns == 0) return false;
        // Rounds up: 7 entries in 3 columns take 3 rows, or 45 pixels.
        const size_t rows = (entries + columns - 1) / columns;
        // What the title's lines and the axis labels leave, half of it for the key at most.
        const std::string title = wrapped(p.title, options.width);
        // A wrapped title has one line more than it has line breaks. For a height of 600 and a
        // single title line the room is (600 - 16 - 80) / 2 = 252 pixels.
        const auto titleLines = 1 + std::count(title.begin(), title.end(), '\n');
        const double room = (options.height - titleRow * static_cast<double>(titleLines) - 80) / 2;
        return static_cast<double>(rows) * keyRow <= room;
    };
    if (fits(true)) return KeyShown::all;
    if (fits(false)) return KeyShown::bold;
    return KeyShown::none;
}

// Writes one script for all pictures. gnuplot keeps its settings from one plot to the next, so
// whatever can differ between pictures is set again for each of them, even when it goes back to
// the default.
std::string script(const std::vector<Picture>& pictures, const fs::path& folder,
                   const PlotOptions& options) {
    std::ostringstream s;
    // noenhanced makes gnuplot print characters such as underscores as they are. autotitle
    // columnhead takes the line names from the first row of the CSV, which is why a line left out
    // of the key needs an explicit notitle.
    s << "set terminal pngcairo size " << options.width << "," << options.height
      << " noenhanced font 'sans,11'\n"
      << "set datafile separator ','\nset grid\nset key below horizontal font ',9'\n"
      << "set key autotitle columnhead\n";
    for (const auto& p : pictures) {
        // gnuplot draws into a hidden partial file. makePlots builds the same name again to rename
        // or remove it, so the places must agree.
        const fs::path png = folder / ("." + p.name + ".png.partial");
        const fs::path csv = folder / (p.name + ".csv");
        const KeyShown key = keyFor(p, options);
        s << "set output " << gnuplotQuoted(png.string()) << '\n'
          << "set title " << gnuplotQuoted(wrapped(p.title, options.width)) << '\n'
          << "set xlabel " << gnuplotQuoted(p.xLabel) << "\nset ylabel " << gnuplotQuoted(p.yLabel)
          << '\n'
          << (key == KeyShown::none ? "set key off\n" : "set key on\n")
          << (p.logX ? "set logscale x\n" : "unset logscale x\n") << "set xrange " << p.xRange
          << "\nset yrange " << p.yRange << '\n';
        // Without this branch a picture after one with a right-hand axis would inherit that axis.
        if (p.rightColumns.empty()) {
            s << "unset y2tics\nunset y2label\nset ytics mirror\n";
        } else {
            s << "set y2tics\nset ytics nomirror\nset y2label " << gnuplotQuoted(p.y2Label) << '\n';
        }
        s << "plot ";
        const auto columns = p.table.columns.size();
        // Column 1 holds the x values, so the lines start at 2 and run up to and including the
        // column count.
        for (size_t c = 2; c <= columns; ++c) {
            const auto has = [&](const std::vector<int>& list) {
                return std::find(list.begin(), list.end(), static_cast<int>(c)) != list.end();
            };
            const bool thin = has(p.thinColumns);
            // All lines of a plot read the same CSV and differ only in the column taken for y.
            // Thin lines are dashed as well as narrower.
            s << (c > 2 ? ", " : "") << gnuplotQuoted(csv.string()) << " using 1:" << c
              << (has(p.rightColumns) ? " axes x1y2" : "") << " with lines"
              << (thin ? " lw 1 dt 3" : " lw 2")
              << (key == KeyShown::none || (key == KeyShown::bold && thin) ? " notitle" : "");
        }
        // Closes the PNG, so that it is complete on disk before the next picture begins.
        s << "\nunset output\n";
    }
    return s.str();
}

}  // namespace

PlotResult makePlots(const PlotOptions& options, std::ostream& report) {
    const double rate = options.designRate;
    // Written as a negated condition so that a NaN, for which every comparison is false, is
    // rejected too. Half the design rate itself is excluded.
    if (!(options.sineFrequency >= lowestSineFrequency && options.sineFrequency < rate / 2)) {
        throw std::runtime_error(
            "the sine for the spectrum must lie from " + formatNumber(lowestSineFrequency) +
            " Hz to below half the design rate (" + formatNumber(rate / 2) + " Hz)");
    }
    const fs::path folder = options.folder;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder)) {
        throw std::runtime_error("cannot make the folder '" + folder.string() +
                                 "': " + error.message());
    }
    // Shared by all the filter response pictures, so the knob families, the voicing and the input
    // stage use the same x values.
    const auto frequencies = host::logFrequencies(lowestFrequency, rate / 2, responsePoints);
    const std::string nyquist =
        "[" + formatNumber(lowestFrequency) + ":" + formatNumber(rate / 2) + "]";
    std::vector<Picture> pictures;

    // The knobs as given. The lists of section pointers taken from c below point into it, so it
    // must live until the last of them has been used.
    const auto c = moduleCoefficientsAfterInit(options.knobs);
    // The stem is the same on each turn, so the file names stay distinct only while a single knob
    // drives the gain; the tone pictures below add the knob's symbol instead.
    for (const auto* knob : knobsDriving(SectionDrive::gain)) {
        pictures.push_back(family("gain-stage",
                                  capitalised(labels(c.drivenBy(SectionDrive::gain))) +
                                      " over the " + std::string(knob->label) +
                                      " knob (the module's own coefficients at each "
                                      "setting)",
                                  SectionDrive::gain, *knob, gainFamily, options.knobs, frequencies,
                                  rate));
        pictures.back().xRange = nyquist;
    }
    for (const auto* knob : knobsDriving(SectionDrive::toneKnobs)) {
        pictures.push_back(family(
            "tone-stack-" + std::string(knob->symbol),
            capitalised(labels(c.drivenBy(SectionDrive::toneKnobs))) + " over " +
                std::string(knob->label) + " (others as set: " + knobText(options.knobs) + ")",
            SectionDrive::toneKnobs, *knob, knobFamily, options.knobs, frequencies, rate));
        pictures.back().xRange = nyquist;
        // The lower end is fixed so that deep notches do not squeeze the rest of the curve; the
        // upper end follows the data.
        pictures.back().yRange = "[-50:*]";
    }
    {
        const auto level = c.group(SectionGroup::level);
        const auto voicing = c.group(SectionGroup::voicing);
        std::string masterText;
        for (const auto* knob : knobsDriving(SectionDrive::master))
            masterText += " at " + knobText(*knob, options.knobs);
        Picture p("output-voicing", "Output voicing: " + labels(level) + masterText + ", then " +
                                        voicing.front()->info.label + " to " +
                                        voicing.back()->info.label);
        p.table.add("frequency_hz", frequencies);
        std::vector<const SectionCoefficients*> all = level;
        all.insert(all.end(), voicing.begin(), voicing.end());
        // The fixed scales count only towards the whole stage. The curves for the voicing and the
        // single sections leave them out, so these do not add up to the whole stage.
        all.push_back(&c.outputScales);
        p.table.add("whole stage", responseDb(all, frequencies, rate));
        p.table.add("voicing filters", responseDb(voicing, frequencies, rate));
        for (const auto* s : level) p.table.add(s->info.label, responseDb({s}, frequencies, rate));
        for (const auto* s : voicing) {
            p.table.add(s->info.label, responseDb({s}, frequencies, rate));
            // Taken after add, so the size is the number of the new column: the first voicing
            // section is thin while the summed curves before it stay bold.
            p.thinColumns.push_back(static_cast<int>(p.table.columns.size()));
        }
        p.xRange = nyquist;
        p.yRange = "[-60:*]";
        pictures.push_back(std::move(p));
    }
    {
        // The front and pre-clip runs, with and without the gain stage.
        std::vector<const SectionCoefficients*> input = c.group(SectionGroup::front);
        for (const auto* s : c.group(SectionGroup::preClip)) input.push_back(s);
        std::vector<const SectionCoefficients*> fixed;
        // Keeps the sections that no knob moves, so the fixed curve holds at any knob setting.
        for (const auto* s : input)
            if (s->info.drive == SectionDrive::fixed) fixed.push_back(s);
        std::string gainText;
        for (const auto* knob : knobsDriving(SectionDrive::gain))
            gainText += " at " + knobText(*knob, options.knobs);
        Picture p("pre-clip-filters", "Fixed filters before the clipper: " + labels(fixed) +
                                          " (and the whole input stage" + gainText + ")");
        p.table.add("frequency_hz", frequencies);
        p.table.add("fixed filters", responseDb(fixed, frequencies, rate));
        p.table.add("whole input stage", responseDb(input, frequencies, rate));
        for (const auto* s : fixed) {
            p.table.add(s->info.label, responseDb({s}, frequencies, rate));
            p.thinColumns.push_back(static_cast<int>(p.table.columns.size()));
        }
        p.xRange = nyquist;
        p.yRange = "[-30:*]";
        pictures.push_back(std::move(p));
    }
    {
        Picture p("soft-clip", "The clipper's curve (its input is " +
                                   formatNumber(softClipInputScale()) + " times the output of " +
                                   c.group(SectionGroup::preClip).back()->info.label + ")");
        p.xLabel = "Clipper input";
        p.yLabel = "Clipper output";
        // The input runs through zero and negative values, which a logarithmic axis cannot show.
        p.logX = false;
        p.xRange = "[-2.5:2.5]";
        p.yRange = "[-32:32]";
        std::vector<double> in, out;
        constexpr int points = 1001;
        for (int i = 0; i < points; ++i) {
            // 1001 points over a span of 5 give steps of 0.005: index 0 is -2.5, index 500 is 0
            // and index 1000 is 2.5, so both ends and the centre are hit.
            const float v = -2.5f + 5.0f * static_cast<float>(i) / (points - 1);
            in.push_back(v);
            out.push_back(softClipCurve(v));
        }
        p.table.add("input", in);
        p.table.add("clipper output", out);
        pictures.push_back(std::move(p));
    }

    PlotResult result;
    // Started after the coefficients have been read, because each reading runs Init and resets the
    // module linked into this program. The one runner serves the spectrum and both sweeps.
    auto runner = startEngine(options.engine);
    host::RenderSettings settings;
    settings.knobs = options.knobs;
    settings.designRate = rate;
    {
        const auto tail = sineThroughModule(*runner, settings, options.sineFrequency,
                                            options.sineLevelDb, spectrumLength);
        // The spectrum and the harmonics come from the same samples, so the THD in the title
        // belongs to the curve shown.
        const auto spectrum = host::windowedSpectrum(tail, rate);
        const auto harmonics = host::analyseHarmonics(tail, rate, options.sineFrequency);
        result.thd = harmonics.thd;
        std::ostringstream title;
        title << std::fixed << std::setprecision(1) << "Output spectrum of a "
              << options.sineFrequency << " Hz sine at " << options.sineLevelDb << " dBFS ("
              << knobText(options.knobs) << ")";
        // The list is empty when even the second harmonic is too high: at 48000 Hz a sine of 15000
        // Hz has it at 30000, above the limit of 24000. The title then gives no THD.
        if (!harmonics.harmonicDb.empty()) {
            title << ": THD " << std::setprecision(2) << 100 * harmonics.thd << " %";
        }
        Picture p("spectrum", title.str());
        p.yLabel = "Level (dBFS, Blackman-Harris window)";
        p.xRange = "[20:" + formatNumber(rate / 2) + "]";
        p.yRange = "[-160:10]";
        // Both lists drop their first entry, so frequencies and levels stay paired; a logarithmic
        // axis has no place for 0 Hz.
        std::vector<double> f(spectrum.frequency.begin() + 1, spectrum.frequency.end());
        std::vector<double> db(spectrum.levelDb.begin() + 1, spectrum.levelDb.end());
        p.table.add("frequency_hz", f);
        p.table.add("output", db);
        pictures.push_back(std::move(p));

        report << std::fixed << std::setprecision(2);
        if (harmonics.harmonicDb.empty()) {
            report << "THD of a " << options.sineFrequency << " Hz sine: no harmonic lies below "
                   << "half the design rate; fundamental at " << harmonics.fundamentalDb
                   << " dBFS\n";
        } else {
            // The list starts at the second harmonic, so five entries are announced as harmonics 2
            // to 6.
            report << "THD of a " << options.sineFrequency << " Hz sine at " << options.sineLevelDb
                   << " dBFS: " << 100 * harmonics.thd << " % (" << host::toDecibels(harmonics.thd)
                   << " dB); fundamental at " << harmonics.fundamentalDb << " dBFS\n"
                   << "harmonics 2 to " << harmonics.harmonicDb.size() + 1 << " (dBFS):";
            for (double h : harmonics.harmonicDb) report << ' ' << std::setprecision(1) << h;
            report << '\n';
        }
        // The stream belongs to the caller, so the fixed notation is switched off again.
        report << std::defaultfloat;
    }
    {
        Picture p("chain-response", "Small-signal response of the whole chain, a " +
                                        formatNumber(smallSignalDb) + " dBFS sine at each " +
                                        "frequency (" + knobText(options.knobs) + ")");
        p.yLabel = "Gain (dB)";
        p.xRange = "[" + formatNumber(lowestSineFrequency) + ":" + formatNumber(rate / 2) + "]";
        // Stops at 95 % of half the rate, 22800 Hz for a rate of 48000, to keep the last sine
        // clear of the limit.
        const auto steps = host::logFrequencies(lowestSineFrequency, 0.95 * rate / 2, sweepPoints);
        std::vector<double> gain;
        for (double f : steps) {
            const auto tail = sineThroughModule(*runner, settings, f, smallSignalDb, sweepLength);
            // Output level minus input level: a fundamental of -40 dBFS from a -60 dBFS sine is a
            // gain of 20 dB. Only the fundamental counts, so harmonics do not raise the result.
            gain.push_back(host::analyseHarmonics(tail, rate, f).fundamentalDb - smallSignalDb);
        }
        p.table.add("frequency_hz", steps);
        p.table.add("gain at these knobs", gain);
        pictures.push_back(std::move(p));
    }
    {
        Picture p("level-sweep", "Output level and THD over the input level of a " +
                                     formatNumber(options.sineFrequency) + " Hz sine (" +
                                     knobText(options.knobs) + ")");
        p.xLabel = "Input level (dBFS)";
        p.yLabel = "Output level (dBFS)";
        p.y2Label = "THD (dB)";
        p.logX = false;
        std::vector<double> in, out, thd;
        for (int i = 0; i < sweepPoints; ++i) {
            // Runs evenly in decibels from -60 at index 0 to 0 at index 39, about 1.54 dB a step.
            const double level = lowestSweepDb * (1 - static_cast<double>(i) / (sweepPoints - 1));
            const auto tail =
                sineThroughModule(*runner, settings, options.sineFrequency, level, sweepLength);
            const auto h = host::analyseHarmonics(tail, rate, options.sineFrequency);
            in.push_back(level);
            out.push_back(h.fundamentalDb);
            // The floor keeps the logarithm finite when no distortion is measured.
            thd.push_back(host::toDecibels(std::max(h.thd, 1e-9)));
        }
        p.table.add("input_dbfs", in);
        p.table.add("output level", out);
        p.table.add("THD", thd);
        // Column 3 is the THD, after the input level and the output level. The number must follow
        // if a column is added before it.
        p.rightColumns.push_back(3);
        pictures.push_back(std::move(p));
    }

    // The CSV files must be in place before gnuplot runs, because the script reads them. They are
    // results in their own right and stay even if gnuplot fails.
    for (const auto& p : pictures) writeFileAtomically(folder / (p.name + ".csv"), p.table.csv());
    std::string scriptPath = (folder / ".kestrovaine-plot.XXXXXX").string();
    // mkstemp replaces the six X characters in place, so scriptPath holds the real name
    // afterwards. The file is created to reserve that name, and its descriptor is not needed.
    const int fd = ::mkstemp(scriptPath.data());
    if (fd < 0) throw std::runtime_error("cannot write the gnuplot script in " + folder.string());
    ::close(fd);
    // Runs after success and after failure. Errors are ignored so that a failed removal cannot
    // hide the exception being passed on; after success the partial files are already renamed and
    // there is nothing left of them to remove.
    const auto cleanUp = [&] {
        std::error_code ignored;
        fs::remove(scriptPath, ignored);
        for (const auto& p : pictures)
            fs::remove(folder / ("." + p.name + ".png.partial"), ignored);
    };
    try {
        writeFileAtomically(scriptPath, script(pictures, folder, options));
        runGnuplot(scriptPath, options.gnuplot);
        // Reached only when gnuplot has ended without an error, so pictures from an earlier run
        // are not replaced by a failed one. The partial files lie in the same folder, so each
        // rename stays within one file system.
        for (const auto& p : pictures) {
            const fs::path png = folder / (p.name + ".png");
            fs::rename(folder / ("." + p.name + ".png.partial"), png);
            result.pictures.push_back(png);
        }
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
    return result;
}

// The THD report goes to the console while makePlots is still working, so it can appear even when
// a later step fails; the list of pictures follows only on success.
int runPlot(const PlotOptions& options, const Console& console) {
    try {
        const auto result = makePlots(options, console.out);
        console.out << "pictures, each with its .csv beside it, in " << options.folder << ":\n";
        for (const auto& p : result.pictures) console.out << "  " << p.string() << '\n';
        return exitOk;
    } catch (const std::exception& e) {
        console.err << "kestrovaine: " << e.what() << '\n';
        return exitFailure;
    }
}

}  // namespace kestrovaine::tools
