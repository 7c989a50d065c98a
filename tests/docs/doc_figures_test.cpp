// Every figure the design documents in docs/ quote is written by this test into a generated block
// of the document, between the lines
//   <!-- begin generated: NAME -->
//   <!-- end generated: NAME -->
// and the test fails when a block differs from what the code and the images give now, so no figure
// can drift. To rewrite the blocks after a change that moves a figure:
//   KESTROVAINE_REGENERATE_DOCS=1 build/default/tests/docs/doc_figures_tests
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>

#include "dsp/section_table.h"
#include "host/pedal/loader/elf_image.h"
#include "tests/docs/generated_blocks.h"
#include "tests/support/chain_bounds.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrovaine::test;

// A value outside the listed cases falls through to the empty string, which would leave the Run
// cell blank. The returned words are document text, so changing one makes the section-table block
// differ until it is regenerated.
const char* groupName(SectionGroup g) {
    switch (g) {
        case SectionGroup::front:
            return "front";
        case SectionGroup::preClip:
            return "pre-clip";
        case SectionGroup::tone:
            return "tone stack";
        case SectionGroup::level:
            return "level";
        case SectionGroup::voicing:
            return "voicing";
    }
    return "";
}

// Names the knobs that a section's coefficients follow, spelled as the reader sees them on the
// pedal rather than as the enumerators are.
const char* driveName(SectionDrive d) {
    switch (d) {
        case SectionDrive::fixed:
            return "fixed";
        case SectionDrive::gain:
            return "Gain";
        case SectionDrive::master:
            return "Master";
        case SectionDrive::toneKnobs:
            return "Bass, Middle, Treble";
    }
    return "";
}

// Rows come out in the order of sectionTable, so reordering that table changes the block even when
// no section changes.
std::string sectionTableBlock() {
    std::ostringstream s;
    s << "| Section | Run | Form | Precision | Order | Coefficients | Label |\n"
      << "|---|---|---|---|---|---|---|\n";
    for (const SectionInfo& i : sectionTable) {
        s << "| `" << i.name << "` | " << groupName(i.group) << " | "
          << (i.form == SectionForm::normalised ? "normalised" : "scaled") << " | "
          << (i.doublePrecision ? "double" : "single") << " | " << i.order << " | "
          << driveName(i.drive) << " | " << i.label << " |\n";
    }
    return s.str();
}

std::string outputBoundBlock() {
    std::ostringstream s;
    // With fixed notation the precision counts decimals. It stays set on the stream, so each row
    // sets its own: 3 digits print 1.5 as 1.500.
    s << std::fixed;
    auto row = [&](const char* what, double v, int digits) {
        s << "| " << what << " | " << std::setprecision(digits) << v << " |\n";
    };
    s << "| Factor | Value |\n|---|---|\n";
    row("clipper's ceiling (its amplitude)", clipCeiling, 0);
    row("sum of the decimator's tap magnitudes", decimatorAbsoluteSum(), 4);
    // The snapshot brackets the three norm searches and is restored before outputBound() runs, so
    // nothing they leave in the module's state reaches the later rows or another test.
    const Snapshot state(allState());
    const double tone = detail::largestL1Norm(SectionGroup::tone);
    const double level = detail::largestL1Norm(SectionGroup::level);
    const double voicing = detail::largestL1Norm(SectionGroup::voicing);
    state.restore();
    row("largest L1 norm of the tone stack", tone, 3);
    row("largest L1 norm of Level", level, 3);
    row("L1 norm of the voicing sections", voicing, 3);
    // Brace initialisation widens each scale without narrowing, so the product is formed in double
    // precision before it is rounded to two decimals.
    row("the two output scales", double{levelScale} * double{outputScale}, 2);
    // Multiplies the unrounded factors, so multiplying the printed rows by hand can give a
    // slightly different last digit.
    row("product, knobs at rest",
        clipCeiling * decimatorAbsoluteSum() * tone * level * levelScale * voicing * outputScale,
        2);
    row("output bound", outputBound(), 0);
    return s.str();
}

std::string imageRegionsBlock() {
    using kestrovaine::host::ElfImage;
    // The order here is the column order of both tables below: their headings are written out by
    // hand, and the counts are indexed by position in this array.
    const ElfImage images[] = {ElfImage::fromFile(KV_MAIN_IMAGE), ElfImage::fromFile(KV_SP_IMAGE),
                               ElfImage::fromFile(KV_MOVW_IMAGE)};
    std::ostringstream s;
    s << "| Region | Link address | Access | `Algorithm.axf` | single-precision FPU | MOVW/MOVT |\n"
      << "|---|---|---|---|---|---|\n";
    for (int r = 0; r < kestrovaine::host::regionCount; ++r) {
        // Address and access are taken from the first image alone and stand for all three; only
        // the sizes are read from each image.
        const auto& info = images[0].regions()[r];
        char address[16];
        std::snprintf(address, sizeof address, "0x%08X", info.linkAddress);
        s << "| `" << kestrovaine::host::regionNames[r] << "` | " << address << " | r"
          << (info.writable ? 'w' : '-') << (info.executable ? 'x' : '-') << " |";
        for (const ElfImage& image : images) s << ' ' << image.regions()[r].size << " bytes |";
        s << '\n';
    }
    s << "\n| Relocations | `Algorithm.axf` | single-precision FPU | MOVW/MOVT "
         "|\n|---|---|---|---|\n";
    // The map sorts the rows by relocation type, whatever order the images list them in. A new
    // entry starts as three zeros, so a type found only in the second image, 5 times, prints as 0,
    // 5, 0.
    std::map<uint32_t, std::array<size_t, 3>> counts;
    for (size_t i = 0; i < std::size(images); ++i)
        for (const auto& [type, count] : images[i].relocationCounts()) counts[type][i] = count;
    for (const auto& [type, n] : counts) {
        s << "| `" << kestrovaine::host::relocationName(type) << "` | " << n[0] << " | " << n[1]
          << " | " << n[2] << " |\n";
    }
    return s.str();
}

// Holds the generator as a function, so the images are loaded and the norms computed when the test
// runs, not during static initialisation.
struct Block {
    const char* document;
    const char* name;
    std::function<std::string()> make;
};

const Block blocks[] = {
    {"chain.md", "section-table", sectionTableBlock},
    {"chain.md", "output-bound", outputBoundBlock},
    {"image.md", "regions", imageRegionsBlock},
};

TEST(DocFigures, EveryGeneratedBlockIsWhatTheCodeGivesNow) {
    // A fatal assertion in the check returns from that check only, so a missing marker in one
    // document does not keep the remaining blocks from being compared or rewritten.
    for (const Block& b : blocks)
        kestrovaine::testing::checkGeneratedBlock(fs::path(KV_DOCS_DIR) / b.document, b.name,
                                                  b.make());
}

}  // namespace
