// The figures of the integration guide and of the pedal's cost pages, made from both images on
// the emulated pedal and compared with the pages' generated blocks (KESTROVAINE_REGENERATE_DOCS=1
// rewrites them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host/pedal/emulated_runner.h"
#include "host/pedal/image_cost.h"
#include "host/pedal/loader/elf_image.h"
#include "tests/docs/generated_blocks.h"

namespace {

namespace fs = std::filesystem;
using kestrovaine::testing::checkGeneratedBlock;

const fs::path docs = KV_DOCS_DIR;

struct Image {
    const char* label;
    const char* path;
};
// The main image must stay first: symbolBindingBlock takes its column headings from this array but
// loads its images separately, in the same order.
const Image images[] = {{"double-precision FPU", KV_MAIN_IMAGE},
                        {"single-precision FPU", KV_SP_IMAGE}};

// 12,345 as 12,345 and 0.5 as 0.5: grouped thousands, the given decimals.
std::string figure(double value, int decimals = 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string s = text;
    // Commas go in from the right, starting at the decimal point or the end, so earlier insertions
    // never shift a position still to be used: 1234567.8 becomes 1234,567.8 and then 1,234,567.8.
    const size_t point = s.find('.');
    size_t digits = point == std::string::npos ? s.size() : point;
    // Skipping the sign keeps -123456 from becoming -,123,456; the loop stops once three or fewer
    // digits remain in front.
    const size_t first = s[0] == '-' ? 1 : 0;
    while (digits > first + 3) {
        digits -= 3;
        s.insert(digits, ",");
    }
    return s;
}

// The time between two calls, which is the budget the percentages refer to. The leading 1e6 makes
// the whole expression floating point, so the frame count is not divided by the rate as integers.
constexpr double callPeriodMicroseconds =
    1e6 * kestrovaine::host::pedalCallFrames / kestrovaine::host::pedalFrameRate;

std::string callCyclesBlock() {
    std::ostringstream s;
    s << "| Image | 64-frame call | Cycles | at 216 MHz | at 480 MHz |\n|---|---|---|---|---|\n";
    for (const Image& image : images) {
        const auto cost = kestrovaine::host::measureImageCost(image.path);
        const double rest = cost.call64.cycles;
        // Extra cycles one frame costs while gain and master move. The second and third rows add
        // such differences to the call at rest; the first and last use the measured calls
        // directly.
        const double perFrameMoving = cost.frameMoving.cycles - cost.frameAtRest.cycles;
        const struct {
            const char* what;
            double cycles;
        } rows[] = {
            {"knobs at rest", rest},
            {"gain and master moving", rest + kestrovaine::host::pedalCallFrames * perFrameMoving},
            {"with a tone-stack update", rest + (cost.toneUpdate ? cost.toneUpdate->cycles : 0)},
            {"all five knobs moving (the worst call)", cost.worstCall64.cycles},
        };
        bool first = true;
        for (const auto& row : rows) {
            s << "| " << (first ? image.label : "") << " | " << row.what << " | "
              << figure(row.cycles) << " |";
            for (double clock : {216e6, 480e6}) {
                // Cycles over clock gives seconds: 216,000 cycles at 216 MHz are 1,000 µs. A share
                // above 100 % would mean that the call outlasts its period.
                const double us = row.cycles / clock * 1e6;
                s << ' ' << figure(us, 1) << " µs, " << figure(100 * us / callPeriodMicroseconds, 1)
                  << " % |";
            }
            s << '\n';
            first = false;
        }
    }
    return s.str();
}

// Init from all knobs at 0, then a 64-frame call of noise with all knobs at 100, which steps every
// knob and updates the tone stack: the deepest path through each entry.
std::string moduleStackBlock() {
    std::ostringstream s;
    s << "| Image | Init | Process | Process and an exception frame with FPU context (104 bytes) "
         "|\n|---|---|---|---|\n";
    for (const Image& image : images) {
        // A fresh runner for each image keeps one image's state out of the other's figures. The
        // stack use is read straight after each call, before the next call can replace it.
        auto runner = kestrovaine::host::makeEmulatedRunner(image.path);
        runner->init({0, 0, 0, 0, 0});
        const uint32_t init = runner->lastStackBytes();
        // 128 samples are 64 interleaved stereo frames.
        std::vector<float> frames(128);
        uint32_t seed = 12345;
        for (size_t n = 0; n < frames.size(); n += 2) {
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly. Divided by 2^23 they cover [0, 2), and
            // subtracting 1 gives [-1, 1): 0x800000 becomes 0. Both channels get the same sample,
            // and the fixed seed repeats the same noise on every run.
            frames[n] = frames[n + 1] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        }
        runner->process(frames, {100, 100, 100, 100, 100});
        const uint32_t process = runner->lastStackBytes();
        // The 104 bytes are 26 words: eight for the core registers, and eighteen for S0 to S15,
        // FPSCR and a reserved word.
        s << "| " << image.label << " | " << figure(init) << " bytes | " << figure(process)
          << " bytes | " << figure(process + 104) << " bytes |\n";
    }
    return s.str();
}

// Laid out as a console transcript. The image's parent directory supplies the folder in the
// command line, so renaming a build directory changes the block.
std::string imageCostBlock() {
    std::ostringstream s;
    for (const Image& image : images) {
        s << "```\n$ kestrovaine inspect --cost "
          << fs::path(image.path).parent_path().filename().string() << "/Algorithm.axf   # "
          << image.label << "\n";
        kestrovaine::host::printImageCost(s, kestrovaine::host::measureImageCost(image.path));
        s << "```\n";
    }
    return s.str();
}

// Whether the names a reader looks for are global or local in each image.
std::string symbolBindingBlock() {
    const kestrovaine::host::ElfImage loaded[] = {
        kestrovaine::host::ElfImage::fromFile(KV_MAIN_IMAGE),
        kestrovaine::host::ElfImage::fromFile(KV_SP_IMAGE)};
    std::ostringstream s;
    s << "| Symbol | " << images[0].label << " | " << images[1].label << " |\n|---|---|---|\n";
    for (const char* name : {"algorithmHeader", "imageEntry", "Algorithm.axf", "KestrovaineInit",
                             "KestrovaineProcess", "pow4", "pow0_5", "knobGain"}) {
        s << "| `" << name << "` |";
        for (const auto& image : loaded) {
            // Stays "absent" unless a symbol matches. The scan does not stop at a match, so the
            // last symbol of that name decides. Binding 1 is ELF's STB_GLOBAL; other values print
            // as local.
            const char* binding = "absent";
            for (const auto& symbol : image.symbols()) {
                if (symbol.name == name) binding = symbol.binding == 1 ? "global" : "local";
            }
            s << ' ' << binding << " |";
        }
        s << '\n';
    }
    return s.str();
}

// Each block is generated in full before its document is opened, so regeneration only ever
// replaces text with a finished block.
TEST(PedalFigures, EveryGeneratedBlockIsWhatTheImagesGiveNow) {
    checkGeneratedBlock(docs / "integration.md", "call-cycles", callCyclesBlock());
    checkGeneratedBlock(docs / "integration.md", "module-stack", moduleStackBlock());
    checkGeneratedBlock(docs / "emulated-pedal.md", "image-cost", imageCostBlock());
    checkGeneratedBlock(docs / "image.md", "symbols", symbolBindingBlock());
}

}  // namespace
