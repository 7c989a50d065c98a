/*
 * Runs the plot and demo commands into temporary folders and checks what they leave there: PNG
 * sizes read from the raw header, and numbers read back from the CSV beside each picture. Commands
 * mostly run in this process and return their exit code and both text streams; one test starts the
 * real program, and one calls the plotting function directly to catch its exception. A CSV becomes
 * headers and rows, a column is found by its header, and its values are compared with figures
 * given or worked out here. Some tests hold the README, its picture, the man page and the package
 * description to what the code does, so a change in sound or in the plugin list fails here until
 * they follow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>

#include "host/audio/audio_file.h"
#include "host/knob_table/knob_table.h"
#include "plugin/ports.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/cli_runner.h"
#include "tests/tools/program_runner.h"
#include "tools/plot/gnuplot.h"
#include "tools/plot/plot_command.h"

namespace {

using kestrovaine::testing::kestrovaine;
using kestrovaine::testing::TempFolder;
namespace fs = std::filesystem;

// File stems: expectPictures opens name.png and name.csv for each, and the first plot test expects
// exactly 2 * 10 = 20 files. A picture added to the command must be added here too, or that count
// fails.
const std::vector<std::string> pictureNames = {
    "gain-stage",     "tone-stack-bass",  "tone-stack-middle", "tone-stack-treble",
    "output-voicing", "pre-clip-filters", "soft-clip",         "spectrum",
    "chain-response", "level-sweep"};

// Width and height from a PNG's header, or nothing if it is not a PNG.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    // 24 bytes reach as far as needed: the 8-byte signature, a 4-byte chunk length, the chunk type
    // at 12, the width at 16 and the height at 20.
    unsigned char h[24] = {};
    // A file that cannot be opened or holds fewer than 24 bytes fails here, so it gives no size
    // instead of 0 x 0.
    if (!file.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!std::equal(signature, signature + 8, h) || std::string(h + 12, h + 16) != "IHDR") {
        return std::nullopt;
    }
    // PNG numbers are big-endian, and building them with shifts gives the same result on any host.
    // A width of 640 is stored as 0, 0, 2, 128, and 2 << 8 | 128 = 640.
    const auto be = [&](int i) {
        return uint32_t{h[i]} << 24 | uint32_t{h[i + 1]} << 16 | uint32_t{h[i + 2]} << 8 | h[i + 3];
    };
    return std::pair{be(16), be(20)};
}

// The CSV as columns of numbers under their headers.
struct Csv {
    std::vector<std::string> headers;
    std::vector<std::vector<double>> rows;

    // An unknown name gives headers.size(), one past the last valid index; peak tests for that
    // value.
    size_t column(const std::string& name) const {
        return std::find(headers.begin(), headers.end(), name) - headers.begin();
    }
};

// Cells are split at every comma, with no notion of quotes, and std::stod throws on a cell that
// does not begin with a number. A file that cannot be opened gives no headers and no rows, which
// expectPictures catches through its minimum counts.
Csv readCsv(const fs::path& path) {
    std::ifstream file(path);
    Csv csv;
    std::string line;
    std::getline(file, line);
    std::stringstream header(line);
    for (std::string cell; std::getline(header, cell, ',');) csv.headers.push_back(cell);
    while (std::getline(file, line)) {
        std::stringstream row(line);
        std::vector<double> values;
        for (std::string cell; std::getline(row, cell, ',');) values.push_back(std::stod(cell));
        csv.rows.push_back(values);
    }
    return csv;
}

// A failed ASSERT leaves this helper but not the test that called it, so the caller's later checks
// still run. Two columns are the least that can show anything: the horizontal axis and one curve.
void expectPictures(const fs::path& folder, uint32_t width, uint32_t height) {
    for (const auto& name : pictureNames) {
        const auto size = pngSize(folder / (name + ".png"));
        ASSERT_TRUE(size) << name;
        EXPECT_EQ(size->first, width) << name;
        EXPECT_EQ(size->second, height) << name;
        const Csv csv = readCsv(folder / (name + ".csv"));
        EXPECT_GE(csv.headers.size(), 2u) << name;
        EXPECT_GE(csv.rows.size(), 40u) << name;
        // Once each row is as wide as the header, an index found by column() is valid in every
        // row.
        for (const auto& row : csv.rows) ASSERT_EQ(row.size(), csv.headers.size()) << name;
    }
}

// The largest value of a column and the frequency where it is.
std::pair<double, double> peak(const Csv& csv, const std::string& column) {
    const size_t c = csv.column(column);
    EXPECT_LT(c, csv.headers.size()) << column;
    // The start value lies below any level in dB, so negative levels can win too. The strict
    // comparison keeps the first of equal peaks, and a CSV without rows returns -1e300 at
    // frequency 0.
    std::pair<double, double> best{-1e300, 0};
    for (const auto& row : csv.rows) {
        if (row[c] > best.first) best = {row[c], row[0]};
    }
    return best;
}

TEST(Plot, DrawsEveryPictureWithItsDataAtTheStatedSize) {
    TempFolder folder;
    const auto r = kestrovaine({"plot", "-o", folder.path().string(), "--width", "640", "--height",
                                "400", "--gain", "80"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("THD of a 220.00 Hz sine at -12.00 dBFS"), std::string::npos) << r.out;
    expectPictures(folder.path(), 640, 400);
    // Counts everything in the folder, so a stray script or partial file fails even when each
    // picture is present.
    EXPECT_EQ(folder.names().size(), 2 * pictureNames.size()) << "no temporary files left";
}

TEST(Plot, ResponsesAreTheModulesOwnCoefficients) {
    TempFolder folder;
    ASSERT_EQ(kestrovaine({"plot", "-o", folder.path().string()}).code, 0);
    // Gain-stage peaks: 3.788 at 0.492 of Nyquist (Gain 50), 44.48 at 0.151 (Gain 100).
    const Csv gain = readCsv(folder / "gain-stage.csv");
    // The columns hold dB while the expected figures are linear gains, hence 20 * log10: 3.788 is
    // about 11.57 dB and 44.48 about 32.96 dB.
    const auto [g50, f50] = peak(gain, "Gain 50");
    EXPECT_NEAR(g50, 20 * std::log10(3.788), 0.01);
    // 24000 Hz is half the design rate, so 0.492 stands for about 11808 Hz. peak returns a row of
    // the CSV, not a point between rows, so the tolerance has to cover the spacing of the rows;
    // 0.01 allows 240 Hz.
    EXPECT_NEAR(f50 / 24000, 0.492, 0.01);
    const auto [g100, f100] = peak(gain, "Gain 100");
    EXPECT_NEAR(g100, 20 * std::log10(44.48), 0.01);
    EXPECT_NEAR(f100 / 24000, 0.151, 0.005);
    // The fixed biquads peak at 55.74 near 0.0304 of Nyquist; the input high-pass is within 0.1%
    // of 1 there.
    const Csv pre = readCsv(folder / "pre-clip-filters.csv");
    const auto [p, fp] = peak(pre, "fixed filters");
    EXPECT_NEAR(p, 20 * std::log10(55.74), 0.02);
    EXPECT_NEAR(fp / 24000, 0.0304, 0.001);
    // Tone stack at DC: 0.2260 at Bass 0 (the first row is 10 Hz, close to DC for this stack).
    const Csv bass = readCsv(folder / "tone-stack-bass.csv");
    EXPECT_NEAR(bass.rows.front()[bass.column("Bass 0")], 20 * std::log10(0.2260), 0.05);
    const Csv clip = readCsv(folder / "soft-clip.csv");
    // Compared exactly, without a tolerance: the rows must run from the negative side to the
    // positive one, and both ends must be printed as precisely 30 and -30.
    EXPECT_EQ(clip.rows.back()[1], 30.0);
    EXPECT_EQ(clip.rows.front()[1], -30.0);
}

TEST(Plot, RefusesASineItCannotAnalyse) {
    // Two different checks refuse these. 1 and 1e6 fall outside the option's own range and exit 2;
    // 30000 is inside that range but above half the design rate of 48000 Hz, so it gets past the
    // option and exits 1.
    const struct {
        const char* frequency;
        int code;
        const char* message;
    } cases[] = {
        {"30000", 1, "from 20 Hz to below half the design rate (24000 Hz)"},
        {"1", 2, "1 is outside 20-384000"},
        {"1e6", 2, "1e6 is outside 20-384000"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const auto r =
            kestrovaine({"plot", "-o", folder.path().string(), "--sine-frequency", c.frequency});
        EXPECT_EQ(r.code, c.code) << c.frequency;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.frequency << ": " << r.err;
        // The refusal has to come before the first file is written.
        EXPECT_TRUE(folder.names().empty()) << c.frequency;
    }
}

TEST(Plot, ASineWithNoHarmonicBelowNyquistHasNoThd) {
    TempFolder folder;
    // The second harmonic of 15000 Hz is 30000 Hz, above the 24000 Hz limit, so there is nothing
    // to sum. The run still succeeds, with a sentence in place of the figure.
    const auto r = kestrovaine({"plot", "-o", folder.path().string(), "--sine-frequency", "15000"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("no harmonic lies below half the design rate"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("THD of a 15000.00 Hz sine at"), std::string::npos) << r.out;
}

// The small-signal response at the sweep's sine frequency is the gain the level sweep shows at
// its quietest input; louder inputs compress the gain and raise the distortion.
TEST(Plot, ChainResponseAndLevelSweepAgree) {
    TempFolder folder;
    ASSERT_EQ(kestrovaine({"plot", "-o", folder.path().string(), "--gain", "80", "--sine-frequency",
                           "1000"})
                  .code,
              0);
    const Csv response = readCsv(folder / "chain-response.csv");
    const Csv sweep = readCsv(folder / "level-sweep.csv");
    const auto& quiet = sweep.rows.front();
    const auto& loud = sweep.rows.back();
    EXPECT_EQ(quiet[0], -60);
    EXPECT_EQ(loud[0], 0);
    double nearest = 0, distance = 1e300;
    for (const auto& row : response.rows) {
        // Distance is measured on a logarithmic scale, where 500 Hz and 2000 Hz are equally far
        // from 1000 Hz. The start value of 1e300 lets the first row in.
        if (std::fabs(std::log(row[0] / 1000)) < distance) {
            distance = std::fabs(std::log(row[0] / 1000));
            nearest = row[1];
        }
    }
    // Both levels are in dB, so output minus input is the gain: -60 in and -40 out would be 20 dB.
    const double quietGain = quiet[sweep.column("output level")] - quiet[0];
    EXPECT_NEAR(quietGain, nearest, 1.5);
    EXPECT_LT(loud[sweep.column("output level")] - loud[0], quietGain - 20);
    EXPECT_GT(loud[sweep.column("THD")], quiet[sweep.column("THD")] + 20);
    // The output may not fall as the input rises; 0.01 of slack covers the loud end, where
    // clipping leaves the level nearly flat.
    for (size_t i = 1; i < sweep.rows.size(); ++i) {
        EXPECT_GE(sweep.rows[i][1], sweep.rows[i - 1][1] - 0.01) << "row " << i;
    }
}

TEST(Plot, MissingGnuplotIsSaidAndLeavesNoPictures) {
    TempFolder folder;
    kestrovaine::tools::PlotOptions options;
    options.folder = folder.path().string();
    // A program name that should not exist on any machine, so the test gives the same result
    // whether or not gnuplot is installed.
    options.gnuplot = "kestrovaine-test-no-such-gnuplot";
    std::ostringstream report;
    try {
        kestrovaine::tools::makePlots(options, report);
        // Reached only when makePlots returns without throwing, which is itself the failure.
        ADD_FAILURE();
    } catch (const kestrovaine::tools::GnuplotMissing& e) {
        EXPECT_NE(std::string(e.what()).find("gnuplot-nox"), std::string::npos);
    }
    // Data files may remain, but a picture or any other kind of file may not.
    for (const auto& name : folder.names()) {
        EXPECT_EQ(fs::path(name).extension(), ".csv") << name;
    }
}

TEST(Demo, WritesTheRiffsAndThePictures) {
    TempFolder folder;
    // This folder does not exist yet; the command has to create it.
    const fs::path out = folder / "demo";
    const auto r = kestrovaine({"demo", "-o", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(out.string()), std::string::npos) << r.out;
    for (const char* name : {"riff-dry", "riff-clean", "riff-crunch", "riff-full-gain"}) {
        const auto audio = kestrovaine::host::readAudioFile(out / (std::string(name) + ".wav"));
        EXPECT_EQ(audio.rate, 48000) << name;
        // More than 8 seconds: 8 * 48000 = 384000 frames.
        EXPECT_GT(audio.frames(), 8u * 48000) << name;
        float peakValue = 0;
        for (float v : audio.samples) peakValue = std::fmax(peakValue, std::fabs(v));
        // A silent or nearly silent file would pass the rate and length checks, so the largest
        // magnitude over both channels is tested too.
        EXPECT_GT(peakValue, 0.1f) << name;
        EXPECT_NE(r.out.find(name), std::string::npos) << name;
    }
    expectPictures(out, 1000, 600);
}

// At any size the key fits or is left out, so gnuplot has nothing to warn about; the clipper's
// data speak of the clipper, not of the function drawing it.
TEST(Plot, SmallPicturesDrawWithoutWarnings) {
    for (const auto& [width, height] :
         {std::pair{"200", "150"}, std::pair{"320", "240"}, std::pair{"640", "400"}}) {
        TempFolder folder;
        // A real process is needed here: what gnuplot itself prints goes to the process's standard
        // error, which the string streams of the in-process runner do not see.
        const auto r = kestrovaine::testing::runProgram(
            {"plot", "-o", folder.path().string(), "--width", width, "--height", height});
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
        EXPECT_EQ(r.err, "") << width << "x" << height;
        expectPictures(folder.path(), static_cast<uint32_t>(std::stoi(width)),
                       static_cast<uint32_t>(std::stoi(height)));
        EXPECT_EQ(readCsv(folder / "soft-clip.csv").headers,
                  (std::vector<std::string>{"input", "clipper output"}));
    }
}

// The README's figures for the input level the amp expects, as plot measures them.
TEST(Plot, TheReadmeSaysWhatInputLevelTheAmpExpects) {
    TempFolder folder;
    // Plots once and takes the THD out of the report. The text searched for is 6 characters long,
    // hence at + 6, and std::stod stops at the first character that is not part of the number.
    const auto thd = [&](const char* gain, const char* level) {
        const auto r = kestrovaine({"plot", "-o", (folder / "p").string(), "--gain", gain,
                                    "--sine-level", level, "--width", "300", "--height", "200"});
        EXPECT_EQ(r.code, 0) << r.err;
        const auto at = r.out.find("dBFS: ");
        EXPECT_NE(at, std::string::npos) << r.out;
        return std::stod(r.out.substr(at + 6));
    };
    // One decimal and a space before the sign, the form the README uses: 1.234 becomes "1.2 %".
    const auto percent = [](double v) {
        std::ostringstream text;
        text << std::fixed << std::setprecision(1) << v << " %";
        return text.str();
    };
    std::ifstream file(KESTROVAINE_README);
    std::string readme((std::istreambuf_iterator<char>(file)), {});
    // The README wraps its lines, so newlines become spaces and runs of spaces shrink to one; a
    // phrase is then found even across a line break.
    for (auto& c : readme) c = c == '\n' ? ' ' : c;
    std::string spaced;
    for (char c : readme)
        if (!(c == ' ' && !spaced.empty() && spaced.back() == ' ')) spaced += c;
    const double clean = thd("0", "-12");
    EXPECT_NE(spaced.find("with " + percent(clean) + " THD at Gain 0"), std::string::npos);
    // With the next check this fixes where the Gain knob begins to act: 15 must still match 0
    // within 0.05, and 16 must already distort more.
    EXPECT_NEAR(thd("15", "-12"), clean, 0.05) << "Gain 0 to 15 no longer sound the same";
    EXPECT_GT(thd("16", "-12") - clean, 0.0);
    EXPECT_NE(spaced.find("at Gain 0: " + percent(thd("0", "-18")) + " THD at -18 dBFS, " +
                          percent(thd("0", "-30")) + " at -30 dBFS"),
              std::string::npos);
}

// The man page and the package's description name every plugin the bundle has.
TEST(Packaging, ManPageAndDescriptionNameEveryPlugin) {
    const auto text = [](const char* name) {
        std::ifstream file(std::string(KESTROVAINE_PACKAGING) + "/" + name);
        std::string s((std::istreambuf_iterator<char>(file)), {});
        std::replace(s.begin(), s.end(), '\n', ' ');
        return s;
    };
    const std::string man = text("kestrovaine.1"), package = text("CMakeLists.txt");
    // Both texts spell the number out as "three", so a change in the number of variants stops here
    // as a reminder to reword them.
    EXPECT_EQ(kestrovaine::plugin::variants.size(), 3u);
    EXPECT_NE(man.find("three plugins"), std::string::npos);
    EXPECT_NE(package.find("three LV2 plugins"), std::string::npos);
    for (const auto& variant : kestrovaine::plugin::variants) {
        EXPECT_NE(man.find(std::string(variant.name) + ","), std::string::npos) << variant.name;
        const auto open = variant.name.find('(');
        if (open != std::string_view::npos) {
            // Takes what stands between the parentheses, given a name that ends with the closing
            // one: for "X (Mono)", size 8 and open 2 give 8 - 2 - 2 = 4 characters, "Mono".
            const std::string kind(variant.name.substr(open + 1, variant.name.size() - open - 2));
            EXPECT_NE(package.find(kind), std::string::npos) << kind;
        }
    }
}

// The README's picture is the demo's spectrum as this code draws it; scripts/readme-picture
// draws it again.
TEST(Demo, TheReadmePictureIsCurrent) {
    TempFolder folder;
    std::vector<std::string> args = {"plot", "-o", folder.path().string()};
    for (const auto& knob : kestrovaine::host::knobTable) {
        args.push_back("--" + std::string(knob.symbol));
        std::ostringstream value;
        // knob.field is a pointer to member, so this picks one knob's value out of the preset.
        // Going through the table means that a new knob is passed on without a change here.
        value << kestrovaine::host::presetTable[1].knobs.*knob.field;
        args.push_back(value.str());
    }
    ASSERT_EQ(kestrovaine(args).code, 0);
    const auto bytes = [](const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    };
    // Compared inside EXPECT_TRUE so that a failure prints the message below and not two binary
    // files.
    EXPECT_TRUE(bytes(folder / "spectrum.png") ==
                bytes(fs::path(KESTROVAINE_README).parent_path() / "docs" / "pictures" /
                      "crunch-harmonics.png"))
        << "docs/pictures/crunch-harmonics.png is stale: run bash scripts/readme-picture";
}

// A demo whose engine cannot start makes no folder and no file.
TEST(Demo, AnEngineThatCannotStartLeavesNothing) {
    TempFolder folder;
    const fs::path out = folder / "demo";
    const auto r = kestrovaine({"demo", "-o", out.string(), "--engine", "image", "--image",
                                (folder / "none.axf").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no module image"), std::string::npos) << r.err;
    // Even the demo folder must be absent, so the engine has to be opened before anything is
    // created.
    EXPECT_TRUE(folder.names().empty());
}

}  // namespace
