/*
 * Builds a set of short audio inputs with knob schedules, renders each through the native engine,
 * and writes inputs, schedules, expected outputs, a manifest and a README into one folder. The
 * schedule is kept once, in the vector's starting knobs and its list of changes, and the text
 * helpers turn it into firmware arguments, CSV or manifest columns. runVectors drives the rest: it
 * checks the target and the images, works in a temporary folder beside the target, and renames
 * that folder into place as its last step before reporting success. Each failure after the checks
 * begin arrives as an exception at its single handler, which removes the temporary folder.
 */
#include "tools/vectors_command.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "host/audio/audio_file.h"
#include "host/knob_table/knob_table.h"
#include "host/render/automation.h"
#include "host/render/render.h"
#include "host/render/riff.h"
#include "host/runners/runner_kind.h"

namespace kestrovaine::tools {
namespace {

namespace fs = std::filesystem;

// A double on purpose: dividing a frame number by it gives fractional seconds, where an integer
// rate would round 3200 / 48000 down to 0.
constexpr double frameRate = 48000;

KnobParams knobs(float gain, float master, float bass, float middle, float treble) {
    return {gain, master, bass, middle, treble};
}

// Gives the shortest text that reads back as the same float, so 50 becomes "50", and does not
// depend on the locale.
std::string number(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero, so the end pointer it returns sets the string's length.
    return std::string(text, result.ptr);
}

// Values follow the order of host::knobTable. The CSV header walks the same table, which keeps its
// columns matched to the rows. The default separator suits the firmware words and the manifest;
// the CSV passes a comma.
std::string knobWords(const KnobParams& k, char separator = ':') {
    std::string words;
    for (const auto& knob : host::knobTable)
        words += (words.empty() ? "" : std::string(1, separator)) + number(k.*knob.field);
    return words;
}

// Joins the changes as frame:knobs with single spaces between them; a vector without changes gives
// an empty manifest column.
std::string changeWords(const std::vector<VectorChange>& changes) {
    std::string words;
    for (const auto& c : changes)
        words += (words.empty() ? "" : " ") + std::to_string(c.frame) + ":" + knobWords(c.knobs);
    return words;
}

std::string automationText(const TestVector& v) {
    std::ostringstream text;
    text << "time_s";
    for (const auto& knob : host::knobTable) text << ',' << knob.symbol;
    // The starting knobs become the row at time 0, ahead of the changes.
    text << "\n0," << knobWords(v.knobs, ',') << '\n';
    for (const auto& c : v.changes) {
        char time[40];
        // Seventeen significant digits let a double read back exactly, so a time such as 3200 /
        // 48000 loses nothing on its way through the text.
        std::snprintf(time, sizeof time, "%.17g", c.frame / frameRate);
        text << time << ',' << knobWords(c.knobs, ',') << '\n';
    }
    return text.str();
}

// For example "--knobs 50:50:50:50:50 --at 3200:80:50:50:50:50", with one --at pair per change. No
// word contains a space or a comma, which readmeText relies on when it splits and rejoins them.
std::string firmwareWords(const TestVector& v) {
    std::string words = "--knobs " + knobWords(v.knobs);
    for (const auto& c : v.changes)
        words += " --at " + std::to_string(c.frame) + ":" + knobWords(c.knobs);
    return words;
}

// Runs over the samples' bytes as they lie in memory, the same bytes bytesOf hands to the file, so
// the result equals a CRC-32 of the written .f32. Zero is zlib's starting value.
uint32_t crc32Of(const std::vector<float>& samples) {
    return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(samples.data()),
                                         static_cast<uInt>(samples.size() * sizeof(float))));
}

std::string hex(uint32_t value) {
    char text[12];
    // Padded to eight digits, so leading zeros stay and the CRCs in the manifest and README have
    // one width.
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

std::string bytesOf(const std::vector<float>& samples) {
    // The explicit length matters: silent samples are zero bytes, which would end a string built
    // from a plain character pointer.
    return std::string(reinterpret_cast<const char*>(samples.data()),
                       samples.size() * sizeof(float));
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing before the test flushes the buffer, so a write that fails only at that point, as on
    // a full disk, still throws.
    out.close();
    if (!out) throw std::runtime_error("cannot write '" + path.string() + "'");
}

// Expects crcs to run parallel to vectors, and the first vector to be short-riff, because the
// fixed example commands name that vector's files.
std::string readmeText(const std::vector<TestVector>& vectors, const std::vector<std::string>& crcs,
                       const std::string& checked) {
    std::string firmwareArgs;
    std::istringstream words(firmwareWords(vectors.front()));
    // Turns "--knobs 50:50:50:50:50" into "arg=--knobs,arg=50:50:50:50:50", the comma-separated
    // form that continues the -semihosting-config option above it.
    for (std::string word; words >> word;)
        firmwareArgs += (firmwareArgs.empty() ? "arg=" : ",arg=") + word;
    std::ostringstream t;
    t << R"(# Kestrovaine test vectors

Short inputs with their knob schedules and the module's expected output, for checking a port of the
pedal firmware on real hardware. Every build of the module gives these bits: the desktop library,
and both images (double-precision and single-precision FPU) on any Cortex-M7.
)" << checked
      << R"(
## Files

For each vector NAME:

- `NAME.f32`: the input, raw 32-bit float little-endian samples, one channel, 48 kHz.
- `NAME.wav`: the same samples as a float WAV file, for desktop tools.
- `NAME.args`: the knob schedule as the reference firmware's words (`--knobs`, then `--at`).
- `NAME.automation.csv`: the same schedule for `kestrovaine render --automation`.
- `NAME.expected.f32`: the expected output, raw 32-bit float, one sample per frame (the first of
  the two the module writes).

`manifest.tsv` has one line per vector, tab-separated: name, frames, CRC-32 of the expected output
(zlib's, as `crc32` of the raw bytes), the Init knob block (`G:M:B:MID:T`), the changes
(`FRAME:G:M:B:MID:T`, space-separated) and the CRC-32 of the input.

## On the pedal

1. Place the image, zero ER_IRAM, and set FPSCR, and FPDSCR when Process runs in an interrupt, to
   round to nearest with flush-to-zero and default NaN off (FPSCR mode bits 22-26 all zero).
2. Call Init with the vector's knob block.
3. Call Process on 64 frames at a time, each frame's first sample the input; the last call takes
   what is left. From the call that starts at a change's frame, pass that change's knob block.
   Keep the run flag non-zero.
4. Collect the first sample of each frame and compare it bit for bit with `NAME.expected.f32`, or
   its CRC-32 with the manifest's.

With the reference firmware under QEMU, in this folder, for the vector `short-riff`; FIRMWARE is
`build/pedal-qemu/kestrovaine-pedal.elf` of the source tree after the `pedal-qemu` preset's build
(`kestrovaine-pedal-sp.elf` for the single-precision image):

    qemu-system-arm -M mps2-an500 -nographic -monitor none -serial none -kernel FIRMWARE \
      -semihosting-config enable=on,target=native,arg=--in,arg=short-riff.f32,arg=--out,arg=out.f32,)"
      << firmwareArgs << R"(
    cmp out.f32 short-riff.expected.f32

On the desktop:

    kestrovaine render short-riff.wav -o out.raw --block 64 --channels 1 \
      --automation short-riff.automation.csv

## Vectors

| Name | Frames | CRC-32 | What it exercises |
|---|---|---|---|
)";
    for (size_t i = 0; i < vectors.size(); ++i) {
        t << "| `" << vectors[i].name << "` | " << vectors[i].input.size() << " | `" << crcs[i]
          << "` | " << vectors[i].what << " |\n";
    }
    return t.str();
}

// Nothing the user had is replaced: the folder must be new or empty, and it appears whole.
void checkFolderIsFree(const fs::path& folder) {
    std::error_code error;
    // Looks at the entry itself and does not follow a link, so a symbolic link counts as taken
    // even when its target is missing or is an empty folder.
    const auto status = fs::symlink_status(folder, error);
    if (!fs::exists(status)) return;
    // A folder whose contents cannot be read is refused like a full one.
    if (!fs::is_directory(status) || !fs::is_empty(folder, error) || error)
        throw std::runtime_error("'" + folder.string() +
                                 "' exists and is not an empty folder; name a new one");
}

}  // namespace

// Keep short-riff first, since the README's example commands take their arguments from the front
// vector. Change frames must stay multiples of vectorBlockFrames: 3200, for instance, is the start
// of the call after 50 blocks of 64.
std::vector<TestVector> testVectors() {
    std::vector<TestVector> vectors;

    std::vector<float> riff = host::demoRiff(frameRate);
    riff.resize(12000);
    vectors.push_back({"short-riff",
                       "the demo riff's first quarter second; gain and master moving, then a "
                       "tone update",
                       riff,
                       knobs(50, 50, 50, 50, 50),
                       {{3200, knobs(80, 50, 50, 50, 50)},
                        {6400, knobs(80, 50, 20, 70, 90)},
                        {9600, knobs(80, 30, 20, 70, 90)}}});

    // 12004 is 187 blocks of 64 plus 36 frames, which makes the last call a short one.
    std::vector<float> impulse(12004, 0.0f);
    impulse[0] = 0.5f;
    vectors.push_back({"impulse",
                       "one impulse decaying into tiny values (denormals without flush-to-zero); "
                       "a last call of 36 frames",
                       impulse,
                       knobs(100, 70, 50, 50, 50),
                       {{2048, knobs(100, 70, 50, 50, 0)}}});

    std::vector<float> sweep(8192);
    for (size_t n = 0; n < sweep.size(); ++n) {
        const double t = n / frameRate;
        const double duration = sweep.size() / frameRate;
        const double k = std::log(8000.0 / 80.0);
        // The integral of a frequency rising exponentially from 80 Hz to 8 kHz. With k = ln 100,
        // the frequency at time t is 80 * exp(k * t / duration): 80 Hz at the start, 800 Hz
        // halfway and 8 kHz at the end.
        const double phase =
            2 * std::numbers::pi * 80.0 * duration / k * (std::exp(t / duration * k) - 1);
        sweep[n] = static_cast<float>(0.8 * std::sin(phase));
    }
    vectors.push_back({"hot-sweep",
                       "a loud sweep from 80 Hz to 8 kHz, the knobs all moving at once",
                       sweep,
                       knobs(30, 60, 70, 40, 60),
                       {{1024, knobs(90, 60, 70, 40, 60)},
                        {4096, knobs(90, 20, 10, 40, 60)},
                        {6144, knobs(0, 100, 100, 100, 100)}}});
    return vectors;
}

// Used for the library and the images alike, so the two results differ only through the engine
// chosen.
std::vector<float> expectedOutput(const TestVector& vector, const std::string& engine,
                                  const std::string& imagePath) {
    host::RenderSettings settings;
    settings.knobs = vector.knobs;
    settings.blockFrames = vectorBlockFrames;
    settings.designRate = frameRate;
    // The schedule goes through the same text that is written as the .automation.csv file, so the
    // expected output comes from exactly the schedule that file holds.
    std::istringstream automation(automationText(vector));
    settings.automation = host::parseAutomation(automation, vector.name + ".automation.csv");
    auto runner = host::makeRunner(host::parseRunnerKind(engine), {imagePath});
    const std::vector<float> frames = host::renderFrames(*runner, vector.input, settings);
    std::vector<float> output(vector.input.size());
    // The rendered frames are interleaved pairs, so frame n's first sample is at index 2 * n.
    for (size_t n = 0; n < output.size(); ++n) output[n] = frames[2 * n];
    return output;
}

int runVectors(const VectorsOptions& options, const Console& console) {
    const fs::path folder = fs::path(options.folder).lexically_normal();
    fs::path temporary;
    try {
        checkFolderIsFree(folder);
        std::vector<std::string> images = options.images;
        // Only the default images may be absent, with a notice on console.err; an image named in
        // the options must exist or the run fails below.
        if (images.empty()) {
            for (const std::string& path :
                 {host::defaultImage(), std::string(KESTROVAINE_SP_IMAGE)}) {
                if (fs::exists(path))
                    images.push_back(path);
                else
                    console.err << "kestrovaine vectors: not checked against " << path
                                << " (not built)\n";
            }
        }
        for (const auto& image : images) {
            if (!fs::is_regular_file(image))
                throw std::runtime_error("no module image at '" + image + "'");
        }

        // The temporary folder goes in the target's own parent, so the final rename stays within
        // one directory. For "out/vectors" the pattern is "out/.vectors.XXXXXX"; a bare name uses
        // the current folder.
        const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
        std::string pattern = (parent / ("." + folder.filename().string() + ".XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a folder in '" + parent.string() + "'");
        // mkdtemp has replaced the X's in pattern with the real name. Setting temporary only now
        // means the handler removes nothing unless a folder was made.
        temporary = pattern;
        // The mask can only be read by setting it, so it is put back at once. mkdtemp makes a
        // folder for its owner alone; this gives it the permissions an ordinary new folder would
        // have, such as 0755 under a mask of 022.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        fs::permissions(temporary, static_cast<fs::perms>(0777 & ~mask));

        const std::vector<TestVector> vectors = testVectors();
        std::vector<std::string> crcs;
        std::ostringstream manifest;
        for (const TestVector& v : vectors) {
            const std::vector<float> expected = expectedOutput(v, "native");
            for (const auto& image : images) {
                // Compares the full output, length included; one differing sample from one image
                // ends the run before the target folder appears.
                if (expectedOutput(v, "image", image) != expected)
                    throw std::runtime_error("the image '" + image +
                                             "' does not give the library's output for " + v.name);
            }
            // Added in vector order, as the README's table needs.
            crcs.push_back(hex(crc32Of(expected)));
            const fs::path base = temporary / v.name;
            writeFile(base.string() + ".f32", bytesOf(v.input));
            host::Audio input{static_cast<int>(frameRate), 1, v.input};
            host::writeAudioFile(base.string() + ".wav", input, host::SampleFormat::float32);
            writeFile(base.string() + ".args", firmwareWords(v) + "\n");
            writeFile(base.string() + ".automation.csv", automationText(v));
            writeFile(base.string() + ".expected.f32", bytesOf(expected));
            manifest << v.name << '\t' << v.input.size() << '\t' << crcs.back() << '\t'
                     << knobWords(v.knobs) << '\t' << changeWords(v.changes) << '\t'
                     << hex(crc32Of(v.input)) << '\n';
        }
        std::string checked = "\nThe expected outputs are the desktop library's";
        for (const auto& image : images)
            checked += ", checked bit for bit against `" + fs::path(image).filename().string() +
                       "` (" + image + ") on the emulated pedal";
        checked += ".\n";
        writeFile(temporary / "manifest.tsv", manifest.str());
        writeFile(temporary / "README.md", readmeText(vectors, crcs, checked));

        std::error_code error;
        // A rename can replace an empty folder but not a filled one, so files that arrived in the
        // target since the first check make this fail and are kept.
        fs::rename(temporary, folder, error);
        if (error)
            throw std::runtime_error("cannot move the vectors into '" + folder.string() +
                                     "': " + error.message());
        console.out << "wrote " << vectors.size() << " test vectors to " << folder.string()
                    << "/ (see its README.md)\n";
        return exitOk;
    } catch (const std::exception& e) {
        if (!temporary.empty()) {
            // A failed clean-up is ignored so that the message printed is the original error.
            std::error_code ignored;
            fs::remove_all(temporary, ignored);
        }
        console.err << "kestrovaine vectors: " << e.what() << '\n';
        return exitFailure;
    }
}

}  // namespace kestrovaine::tools
