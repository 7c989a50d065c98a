/*
 * Loads built ELF images through the desktop loader and checks which bytes and addresses come out.
 * The placement tests parse the file into an ElfImage and have it written into one buffer per
 * region at chosen bases; two placements of one image may differ only at relocation sites, and
 * there by the displacement of the target's region. Other tests damage a copy of the file bytes
 * and expect an ImageError, or for broad damage either that or a normal load. The last test reads
 * several kinds of file through readRegularFile. Regions are indexed as code, constants, state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/pedal/loader/elf_image.h"
#include "host/pedal/loader/image_file.h"
#include "host/pedal/loader/load_check.h"
#include "tests/image/image_corruptions.h"
#include "tests/image/image_files.h"
#include "tests/image/image_mutants.h"
#include "tests/support/temp_folder.h"

namespace {

using kestrovaine::host::ElfImage;
using kestrovaine::host::ImageError;
using kestrovaine::host::RegionBases;
using kestrovaine::host::regionCount;
namespace reloc = kestrovaine::host::reloc;
using namespace kestrovaine::testing;

// The region buffers and the result of the load that filled them, kept together so that a test can
// match addresses in the result against the bytes they point at.
struct Loaded {
    std::array<std::vector<uint8_t>, regionCount> memory;
    kestrovaine::host::LoadedImage image;
};

// Gives each region a buffer of its own size and lets ElfImage::load write through spans over
// them. An ImageError from load passes to the caller, which the damage tests rely on.
Loaded loadAt(const ElfImage& image, const RegionBases& bases) {
    Loaded l;
    std::array<std::span<uint8_t>, regionCount> spans;
    for (int r = 0; r < regionCount; ++r) {
        // The fill is nonzero so that a byte the loader leaves unwritten shows. With zeros here, a
        // state region that was never cleared would still pass the zero check.
        l.memory[r].assign(image.regions()[r].size, 0xCD);
        spans[r] = l.memory[r];
    }
    l.image = image.load(bases, spans);
    return l;
}

const RegionBases linkBases = {0x00000000, 0x10000000, 0x20000000};
// Moves the regions by 0x08004000, 0xF0120000 (modulo 2^32) and 0x1F000100. The three amounts
// differ, so a word moved by the wrong region's displacement gives a wrong value.
const RegionBases otherBases = {0x08004000, 0x00120000, 0x3F000100};

class Loader : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
        bytes = readFile(mainImagePath);
    }
    // The whole file as read. Tests that damage it work on a copy, because the loops need the good
    // bytes again for the next case.
    std::vector<uint8_t> bytes;
};

TEST_F(Loader, DescriptorNameAndEntriesAtTwoBaseSets) {
    const ElfImage image = ElfImage::fromBytes(bytes);
    // At the link addresses no region moves; at the other set all three do. The same checks must
    // hold for both, so the expected values are computed from the bases.
    for (const RegionBases& bases : {linkBases, otherBases}) {
        SCOPED_TRACE(::testing::Message() << "code base 0x" << std::hex << bases[0]);
        const Loaded l = loadAt(image, bases);
        const auto& d = l.image.descriptor;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(get32(l.memory[0], 4 * i), 0u);
        EXPECT_EQ(get32(l.memory[0], 0x14), 0x0300000Fu);
        EXPECT_EQ(get32(l.memory[0], 0x24), 0xFFAA55AAu);
        EXPECT_EQ(get32(l.memory[0], 0x18), d.nameAddress);
        // Turns the loaded address back into an offset in the constants region. An address below
        // the base wraps to a huge offset, which the bound check stops before memcmp reads.
        const size_t nameAt = d.nameAddress - bases[1];
        ASSERT_LE(nameAt + 12, l.memory[1].size());
        // Twelve bytes are the eleven letters and the terminating zero, so a name that runs on
        // into other text fails.
        EXPECT_EQ(std::memcmp(l.memory[1].data() + nameAt, "Kestrovaine", 12), 0);
        EXPECT_EQ(d.name, "Kestrovaine");
        EXPECT_EQ(get32(l.memory[0], 0x1C), d.initEntry);
        EXPECT_EQ(get32(l.memory[0], 0x20), d.processEntry);
        EXPECT_EQ(d.initEntry, image.addressOf(*image.findSymbol("KestrovaineInit"), bases));
        EXPECT_EQ(d.processEntry, image.addressOf(*image.findSymbol("KestrovaineProcess"), bases));
        // Bit 0 of a code address selects Thumb state on ARM. A Cortex-M core faults on an
        // indirect call to an address without it, so relocation must keep the bit.
        EXPECT_EQ(d.initEntry & 1, 1u);
        EXPECT_EQ(d.processEntry & 1, 1u);
        EXPECT_EQ(l.image.entry & 1, 1u);
        // The header must be the first thing in the code region, since the fixed offsets used
        // above count from the region's start.
        EXPECT_EQ(image.addressOf(*image.findSymbol("algorithmHeader"), bases), bases[0]);
        // State starts at zero: nothing is carried in the file for it.
        for (uint8_t byte : l.memory[2]) ASSERT_EQ(byte, 0);
    }
}

// Every absolute word moves with the region of its symbol; everything else stays as in the file.
TEST_F(Loader, EachRelocatedWordMovesByItsTargetRegionsDisplacement) {
    const ElfImage image = ElfImage::fromBytes(bytes);
    const Loaded a = loadAt(image, linkBases);
    const Loaded b = loadAt(image, otherBases);
    // One flag per byte of each region, set where an absolute word lies, so that the final loop
    // can check the bytes in between.
    std::array<std::vector<bool>, regionCount> relocated;
    for (int r = 0; r < regionCount; ++r) relocated[r].assign(image.regions()[r].size, false);
    size_t absolute = 0;
    for (const auto& rel : image.relocations()) {
        const size_t at = rel.place - image.regions()[rel.placeRegion].linkAddress;
        const auto& sym = image.symbols()[rel.symbol];
        if (rel.type != reloc::abs32) continue;
        ++absolute;
        // A symbol that belongs to no region has a fixed value and must not move. Unsigned
        // arithmetic wraps on both sides of the check: for constants the shift is 0x00120000 -
        // 0x10000000 = 0xF0120000.
        const uint32_t shift = sym.region ? otherBases[*sym.region] - linkBases[*sym.region] : 0;
        EXPECT_EQ(get32(b.memory[rel.placeRegion], at) - get32(a.memory[rel.placeRegion], at),
                  shift)
            << "at 0x" << std::hex << rel.place << " against " << sym.name;
        for (int k = 0; k < 4; ++k) relocated[rel.placeRegion][at + k] = true;
    }
    // Without a floor on the count, an image whose relocations were not read would pass with the
    // loop above doing nothing.
    EXPECT_GT(absolute, 100u);
    // Branch sites are left unmarked and so must be identical too: a branch holds a distance,
    // which stays the same while both ends move with one region.
    for (int r = 0; r < regionCount; ++r)
        for (size_t i = 0; i < a.memory[r].size(); ++i)
            if (!relocated[r][i]) {
                ASSERT_EQ(a.memory[r][i], b.memory[r][i]) << "region " << r << " byte " << i;
            }
}

// Literal pools: absolute data addresses are whole words, and calls stay inside ER_IROM.
TEST_F(Loader, ImageCarriesOnlyAbsoluteWordsAndInRegionBranches) {
    const ElfImage image = ElfImage::fromBytes(bytes);
    for (const auto& [type, count] : image.relocationCounts())
        EXPECT_THAT(type, ::testing::AnyOf(reloc::abs32, reloc::thmCall, reloc::thmJump24))
            << count;
    for (const auto& rel : image.relocations()) {
        // Entry 0 of an ELF symbol table is the reserved null symbol, so it cannot be a real
        // target.
        EXPECT_NE(rel.symbol, 0u);
        if (rel.type != reloc::abs32) {
            EXPECT_EQ(image.symbols()[rel.symbol].region, kestrovaine::host::code);
        }
    }
}

TEST_F(Loader, RejectsBadBasesAndShortMemory) {
    const ElfImage image = ElfImage::fromBytes(bytes);
    // Each buffer has the full region size, so the first calls can fail only because of their
    // bases. The short buffer comes last.
    std::array<std::vector<uint8_t>, regionCount> memory;
    std::array<std::span<uint8_t>, regionCount> spans;
    for (int r = 0; r < regionCount; ++r) {
        memory[r].resize(image.regions()[r].size);
        spans[r] = memory[r];
    }
    // Takes the spans by reference, so the last call sees the one shortened just before it.
    auto expectError = [&](const RegionBases& bases, const std::string& message) {
        EXPECT_THAT([&] { image.load(bases, spans); },
                    ::testing::ThrowsMessage<ImageError>(::testing::HasSubstr(message)));
    };
    // The constants start just before the code ends. With a code size of 0x5000, 0x1000 + 0x5000 -
    // 8 = 0x5FF8 rounds down to 0x5FF0, below the end at 0x6000. The rounding keeps the base
    // aligned, so overlap is the only thing wrong. The message gives the link address, not the
    // chosen base.
    expectError({0x1000, (0x1000 + image.regions()[0].size - 8) & ~0xFu, 0x900000},
                "ER_SROM (" + std::to_string(image.regions()[1].size) +
                    " bytes at 0x10000000, aligned to 8): two regions overlap at the chosen bases");
    expectError(
        {0x1002, 0x800000, 0x900000},
        "ER_IROM (" + std::to_string(image.regions()[0].size) +
            " bytes at 0x00000000, aligned to 8): a base is not aligned as its region needs");
    // Only 0x100 bytes remain above this base. The message is checked in two pieces because the
    // region's size stands between them.
    expectError({0x1000, 0x800000, 0xFFFFFF00}, "ER_IRAM (");
    expectError({0x1000, 0x800000, 0xFFFFFF00}, "runs past the end of the address space");
    spans[2] = spans[2].first(spans[2].size() - 1);
    expectError(linkBases, "the memory given for a region is smaller than the region");
}

// Addresses built by MOVW/MOVT pairs: each half is fixed on its own, which is right only while the
// displacement of the target region leaves the low 16 bits alone.
TEST(LoaderMovw, MovesHighHalvesAndRefusesBasesThatWouldCarry) {
    KESTROVAINE_REQUIRE_IMAGE(movwImagePath);
    const ElfImage image = ElfImage::fromFile(movwImagePath);
    const auto counts = image.relocationCounts();
    // The checks below concern only these two types, so the image must really contain them in
    // number.
    EXPECT_GT(counts.at(reloc::thmMovwAbsNc), 100u);
    EXPECT_GT(counts.at(reloc::thmMovtAbs), 100u);
    // Each displacement from the link addresses is a multiple of 0x10000, so the low halves stay
    // as they are and the high halves take the whole move.
    const RegionBases moved = {0x08010000, 0x00120000, 0x3F010000};
    const Loaded a = loadAt(image, linkBases);
    const Loaded b = loadAt(image, moved);
    for (const auto& rel : image.relocations()) {
        if (rel.type != reloc::thmMovtAbs) continue;
        const size_t at = rel.place - image.regions()[rel.placeRegion].linkAddress;
        // Gathers the 16-bit immediate that the Thumb encoding scatters: four bits from the first
        // halfword, then bit 10 of it, then three and eight bits of the second. Halfwords 0xF2C1
        // and 0x0002 give 0x1000 | 0x0002 = 0x1002.
        const auto imm = [&](const Loaded& l) {
            const uint16_t hw1 = get16(l.memory[rel.placeRegion], at),
                           hw2 = get16(l.memory[rel.placeRegion], at + 2);
            return ((hw1 & 0xF) << 12) | ((hw1 & 0x400) << 1) | ((hw2 & 0x7000) >> 4) |
                   (hw2 & 0xFF);
        };
        const auto& sym = image.symbols()[rel.symbol];
        ASSERT_TRUE(sym.region);
        // Both sides are taken modulo 0x10000 because the high half may wrap. For constants a half
        // of 0x1000 becomes 0x0012, and 0x0012 - 0x1000 masks to 0xF012, the high half of the
        // displacement.
        EXPECT_EQ((imm(b) - imm(a)) & 0xFFFF,
                  ((moved[*sym.region] - linkBases[*sym.region]) >> 16) & 0xFFFF)
            << sym.name;
    }
    EXPECT_THAT(
        [&] {
            loadAt(image, {0x08004000, 0x00128000, 0x3F000100});
        },
        ::testing::ThrowsMessage<ImageError>(::testing::HasSubstr(
            "the base of its region must keep the link address's low 16 bits")));
}

class LoaderCorruption : public Loader, public ::testing::WithParamInterface<Corruption> {};

// Each fault refused through the desktop loader with a message that names the item and says why.
TEST_P(LoaderCorruption, RefusedWithItsOwnError) {
    // Offsets are taken from the good bytes, before the fault is applied to the copy.
    const Layout layout(bytes);
    std::vector<uint8_t> bad = bytes;
    GetParam().apply(bad, layout);
    try {
        // Parsing and loading share one try block because a fault may be refused at either stage.
        // An exception of another type escapes and fails the test.
        const ElfImage image = ElfImage::fromBytes(bad);
        loadAt(image, otherBases);
        FAIL() << "accepted";
    } catch (const ImageError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(GetParam().message));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LoaderCorruption, ::testing::ValuesIn(corruptions),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so other
                             // characters become underscores. Two rows whose names differ only in
                             // such characters would clash.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Any single byte of the headers and tables set to 0xFF or 0x00: an ImageError or a load, never
// anything else.
TEST_F(Loader, SurvivesEverySingleByteChangeOfItsHeaders) {
    const Layout layout(bytes);
    std::vector<size_t> offsets;
    // An ELF32 header is 52 bytes and a program header 32, so this covers the first 148 bytes. The
    // section headers below are 40 bytes each, and 64 bytes of relocations are eight entries.
    for (size_t i = 0; i < 52 + 3 * 32; ++i) offsets.push_back(i);
    for (size_t i = layout.shoff; i < layout.shoff + 40 * layout.shnum; ++i) offsets.push_back(i);
    const size_t rel = layout.contents(".relER_IROM");
    for (size_t i = rel; i < rel + 64; ++i) offsets.push_back(i);
    for (size_t i = layout.contents("ER_IROM"); i < layout.contents("ER_IROM") + 40; ++i)
        offsets.push_back(i);
    size_t rejected = 0;
    for (size_t at : offsets) {
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}}) {
            std::vector<uint8_t> bad = bytes;
            // Writing the value already there would leave a good image, so it is no case.
            if (bad[at] == value) continue;
            bad[at] = value;
            try {
                loadAt(ElfImage::fromBytes(bad), otherBases);
            } catch (const ImageError&) {
                ++rejected;
            }
        }
    }
    EXPECT_GT(rejected, offsets.size() / 2);
}

// A few random bytes changed anywhere in the file, many times over: the same holds.
TEST_F(Loader, SurvivesRandomDamageAnywhere) {
    uint32_t state = 12345;
    // A fixed seed and wrapping 32-bit arithmetic repeat the same damage on every run. The first
    // value is 87628868, a multiple of 4, so the first round changes one byte.
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    size_t rejected = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bad = bytes;
        // The right side of the assignment is evaluated first, so the value is drawn before the
        // position. It uses the top bits, as the low bits of such a generator repeat quickly.
        for (uint32_t k = 0, n = 1 + next() % 4; k < n; ++k)
            bad[next() % bad.size()] = static_cast<uint8_t>(next() >> 24);
        try {
            loadAt(ElfImage::fromBytes(bad), otherBases);
        } catch (const ImageError&) {
            ++rejected;
        }
    }
    // A round may hit bytes that nothing checks, or write a value already there, so only some
    // refusal is required.
    EXPECT_GT(rejected, 0u);
}

// Two placements agree; a byte changed where no relocation applies, or a site moved by more than
// its region, is each reported.
TEST_F(Loader, ComparingTwoLoadsFindsWhatRelocationDoesNotExplain) {
    using kestrovaine::host::compareLoads;
    using kestrovaine::host::placeImage;
    const ElfImage image = ElfImage::fromBytes(bytes);
    const auto a = placeImage(image, linkBases);
    EXPECT_THAT(compareLoads(image, a, placeImage(image, otherBases)), ::testing::IsEmpty());

    const auto& site = image.relocations().front();
    // The site is changed below as a plain 32-bit word, which is right only for this type.
    ASSERT_EQ(site.type, reloc::abs32);
    const size_t at = site.place - image.regions()[site.placeRegion].linkAddress;
    auto twice = placeImage(image, otherBases);
    // The word now differs from the first load by its region's displacement plus 0x100, which must
    // give exactly one report.
    put32(twice.memory[site.placeRegion], at, get32(twice.memory[site.placeRegion], at) + 0x100);
    EXPECT_THAT(compareLoads(image, a, twice),
                ::testing::ElementsAre(::testing::HasSubstr("between the two loads, not")));

    auto stray = placeImage(image, otherBases);
    // Flipping one bit always changes the byte. The check relies on the region's last byte being
    // outside any relocation site.
    stray.memory[kestrovaine::host::constants].back() ^= 1;
    EXPECT_THAT(compareLoads(image, a, stray),
                ::testing::ElementsAre(::testing::HasSubstr(
                    "of ER_SROM differs between the two loads but is no relocation site")));
}

// Only regular files under the size limit are read; nothing else is opened for reading long
// enough to block or to fill memory.
TEST(LoaderFile, ReadsRegularFilesOnly) {
    TempFolder folder;
    const std::string fifo = folder / "fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
    // test the type first would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The stream is a temporary, closed at the end of this statement, so all 12 bytes are in the
    // file before it is read.
    std::ofstream(folder / "small", std::ios::binary) << "twelve bytes";
    struct Case {
        std::string path;
        uint64_t limit;
        const char* message;
    };
    const Case cases[] = {
        {"/nonexistent/Algorithm.axf", 1 << 20, "no such file: '/nonexistent/Algorithm.axf'"},
        {folder.path().string(), 1 << 20, "is a directory, not an image file"},
        {"/dev/zero", 1 << 20, "is a character device, not an image file"},
        {fifo, 1 << 20, "is a FIFO, not an image file"},
        {folder / "small", 11, "holds 12 bytes, over the limit of 11 for an image file"},
    };
    for (const Case& c : cases)
        EXPECT_THAT([&] { kestrovaine::host::readRegularFile(c.path, c.limit); },
                    ::testing::ThrowsMessage<kestrovaine::host::ImageFileError>(
                        ::testing::HasSubstr(c.message)))
            << c.path;
    // The limit itself is allowed: 12 bytes pass at 12 and are refused at 11 above.
    EXPECT_EQ(kestrovaine::host::readRegularFile(folder / "small", 12).size(), 12u);
}

}  // namespace
