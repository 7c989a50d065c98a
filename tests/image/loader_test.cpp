#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/pedal/loader/arm_attributes.h"
#include "host/pedal/loader/elf_image.h"
#include "host/pedal/loader/elf_stages.h"
#include "host/pedal/loader/image_file.h"
#include "host/pedal/loader/load_check.h"
#include "tests/image/image_files.h"
#include "tests/image/image_corruptions.h"
#include "tests/image/image_mutants.h"
#include "tests/support/temp_folder.h"

namespace {

using kestrovaine::host::ElfImage;
using kestrovaine::host::ImageError;
using kestrovaine::host::RegionBases;
using kestrovaine::host::regionCount;
namespace reloc = kestrovaine::host::reloc;
namespace elf = kestrovaine::host::elf;
using namespace kestrovaine::testing;

struct Loaded {
    std::array<std::vector<uint8_t>, regionCount> memory;
    kestrovaine::host::LoadedImage image;
};

Loaded loadAt(const ElfImage& image, const RegionBases& bases) {
    Loaded l;
    std::array<std::span<uint8_t>, regionCount> spans;
    for (int r = 0; r < regionCount; ++r) {
        l.memory[r].assign(image.regions()[r].size, 0xCD);
        spans[r] = l.memory[r];
    }
    l.image = image.load(bases, spans);
    return l;
}

const RegionBases linkBases = {0x00000000, 0x10000000, 0x20000000};
const RegionBases otherBases = {0x08004000, 0x00120000, 0x3F000100};

class Loader : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
        bytes = readFile(mainImagePath);
    }
    std::vector<uint8_t> bytes;
};

TEST_F(Loader, DescriptorNameAndEntriesAtTwoBaseSets) {
    const ElfImage image = ElfImage::fromBytes(bytes);
    for (const RegionBases& bases : {linkBases, otherBases}) {
        SCOPED_TRACE(::testing::Message() << "code base 0x" << std::hex << bases[0]);
        const Loaded l = loadAt(image, bases);
        const auto& d = l.image.descriptor;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(get32(l.memory[0], 4 * i), 0u);
        EXPECT_EQ(get32(l.memory[0], 0x14), 0x0300000Fu);
        EXPECT_EQ(get32(l.memory[0], 0x24), 0xFFAA55AAu);
        EXPECT_EQ(get32(l.memory[0], 0x18), d.nameAddress);
        const size_t nameAt = d.nameAddress - bases[1];
        ASSERT_LE(nameAt + 12, l.memory[1].size());
        EXPECT_EQ(std::memcmp(l.memory[1].data() + nameAt, "Kestrovaine", 12), 0);
        EXPECT_EQ(d.name, "Kestrovaine");
        EXPECT_EQ(get32(l.memory[0], 0x1C), d.initEntry);
        EXPECT_EQ(get32(l.memory[0], 0x20), d.processEntry);
        EXPECT_EQ(d.initEntry, image.addressOf(*image.findSymbol("KestrovaineInit"), bases));
        EXPECT_EQ(d.processEntry, image.addressOf(*image.findSymbol("KestrovaineProcess"), bases));
        EXPECT_EQ(d.initEntry & 1, 1u);
        EXPECT_EQ(d.processEntry & 1, 1u);
        EXPECT_EQ(l.image.entry & 1, 1u);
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
    std::array<std::vector<bool>, regionCount> relocated;
    for (int r = 0; r < regionCount; ++r) relocated[r].assign(image.regions()[r].size, false);
    size_t absolute = 0;
    for (const auto& rel : image.relocations()) {
        const size_t at = rel.place - image.regions()[rel.placeRegion].linkAddress;
        const auto& sym = image.symbols()[rel.symbol];
        if (rel.type != reloc::abs32) continue;
        ++absolute;
        const uint32_t shift = sym.region ? otherBases[*sym.region] - linkBases[*sym.region] : 0;
        EXPECT_EQ(get32(b.memory[rel.placeRegion], at) - get32(a.memory[rel.placeRegion], at),
                  shift)
            << "at 0x" << std::hex << rel.place << " against " << sym.name;
        for (int k = 0; k < 4; ++k) relocated[rel.placeRegion][at + k] = true;
    }
    EXPECT_GT(absolute, 100u);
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
        EXPECT_NE(rel.symbol, 0u);
        if (rel.type != reloc::abs32) {
            EXPECT_EQ(image.symbols()[rel.symbol].region, kestrovaine::host::code);
        }
    }
}

TEST_F(Loader, RejectsBadBasesAndShortMemory) {
    const ElfImage image = ElfImage::fromBytes(bytes);
    std::array<std::vector<uint8_t>, regionCount> memory;
    std::array<std::span<uint8_t>, regionCount> spans;
    for (int r = 0; r < regionCount; ++r) {
        memory[r].resize(image.regions()[r].size);
        spans[r] = memory[r];
    }
    auto expectError = [&](const RegionBases& bases, const std::string& message) {
        EXPECT_THAT([&] { image.load(bases, spans); },
                    ::testing::ThrowsMessage<ImageError>(::testing::HasSubstr(message)));
    };
    expectError({0x1000, (0x1000 + image.regions()[0].size - 8) & ~0xFu, 0x900000},
                "overlap at the chosen bases");
    expectError({0x1002, 0x800000, 0x900000}, "is not aligned");
    expectError({0x1000, 0x800000, 0xFFFFFF00}, "runs past the end of the address space");
    spans[2] = spans[2].first(spans[2].size() - 1);
    expectError(linkBases, "memory for ER_IRAM holds");
}

// Addresses built by MOVW/MOVT pairs: each half is fixed on its own, which is right only while the
// displacement of the target region leaves the low 16 bits alone.
TEST(LoaderMovw, MovesHighHalvesAndRefusesBasesThatWouldCarry) {
    KESTROVAINE_REQUIRE_IMAGE(movwImagePath);
    const ElfImage image = ElfImage::fromFile(movwImagePath);
    const auto counts = image.relocationCounts();
    EXPECT_GT(counts.at(reloc::thmMovwAbsNc), 100u);
    EXPECT_GT(counts.at(reloc::thmMovtAbs), 100u);
    const RegionBases moved = {0x08010000, 0x00120000, 0x3F010000};
    const Loaded a = loadAt(image, linkBases);
    const Loaded b = loadAt(image, moved);
    for (const auto& rel : image.relocations()) {
        if (rel.type != reloc::thmMovtAbs) continue;
        const size_t at = rel.place - image.regions()[rel.placeRegion].linkAddress;
        const auto imm = [&](const Loaded& l) {
            const uint16_t hw1 = get16(l.memory[rel.placeRegion], at),
                           hw2 = get16(l.memory[rel.placeRegion], at + 2);
            return ((hw1 & 0xF) << 12) | ((hw1 & 0x400) << 1) | ((hw2 & 0x7000) >> 4) |
                   (hw2 & 0xFF);
        };
        const auto& sym = image.symbols()[rel.symbol];
        ASSERT_TRUE(sym.region);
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

// The loader's stages run one by one as ElfImage runs them, at the link addresses and then at
// other bases: the name of the first stage that refuses the file.
std::string_view refusingStage(std::span<const uint8_t> file) {
    std::string_view stage = "headers";
    try {
        const elf::FileView f(file);
        const elf::Headers h = elf::readHeaders(f);
        const auto sections = elf::readSections(f, h);
        stage = "layout";
        const elf::Regions regions = elf::findRegions(sections);
        elf::checkSegments(f, h, regions);
        elf::checkEntry(h.entry, regions);
        const elf::SymbolTable symtab = elf::readSymbols(f, sections, regions);
        const auto relocations = elf::readRelocations(f, sections, regions, symtab);
        stage = "descriptor";
        elf::checkDescriptorRelocations(relocations, symtab.symbols,
                                        regions.info[kestrovaine::host::code].linkAddress);
        RegionBases link{};
        for (int r = 0; r < regionCount; ++r) link[r] = regions.info[r].linkAddress;
        for (const RegionBases& bases : {link, otherBases}) {
            std::array<std::vector<uint8_t>, regionCount> memory;
            std::array<std::span<uint8_t>, regionCount> spans;
            for (int r = 0; r < regionCount; ++r) {
                memory[r].resize(regions.info[r].size);
                spans[r] = memory[r];
            }
            stage = "map";
            elf::mapRegions(file, regions.info, bases, spans);
            stage = "relocate";
            elf::applyRelocations(regions.info, symtab.symbols, relocations, bases, spans);
            stage = "descriptor";
            elf::checkDescriptor(regions.info, bases, spans);
        }
    } catch (const ImageError&) {
        return stage;
    }
    return "none";
}

TEST_P(LoaderCorruption, RefusedByItsStageWithItsOwnError) {
    const Layout layout(bytes);
    std::vector<uint8_t> bad = bytes;
    GetParam().apply(bad, layout);
    EXPECT_EQ(refusingStage(bad), GetParam().stage);
    try {
        const ElfImage image = ElfImage::fromBytes(bad);
        loadAt(image, otherBases);
        FAIL() << "accepted";
    } catch (const ImageError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(GetParam().message));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LoaderCorruption, ::testing::ValuesIn(corruptions),
                         [](const auto& info) {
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
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    size_t rejected = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bad = bytes;
        for (uint32_t k = 0, n = 1 + next() % 4; k < n; ++k)
            bad[next() % bad.size()] = static_cast<uint8_t>(next() >> 24);
        try {
            loadAt(ElfImage::fromBytes(bad), otherBases);
        } catch (const ImageError&) {
            ++rejected;
        }
    }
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
    ASSERT_EQ(site.type, reloc::abs32);
    const size_t at = site.place - image.regions()[site.placeRegion].linkAddress;
    auto twice = placeImage(image, otherBases);
    put32(twice.memory[site.placeRegion], at, get32(twice.memory[site.placeRegion], at) + 0x100);
    EXPECT_THAT(compareLoads(image, a, twice),
                ::testing::ElementsAre(::testing::HasSubstr("between the two loads, not")));

    auto stray = placeImage(image, otherBases);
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
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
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
    EXPECT_EQ(kestrovaine::host::readRegularFile(folder / "small", 12).size(), 12u);
}

// Each relocation family on one hand-encoded instruction or word.
struct FamilyCase {
    const char* name;
    uint16_t hw1, hw2;
    uint32_t type, moveTarget;
    uint32_t first, last;       // the target range it reports, for a site at 0x1000
    uint16_t wantHw1, wantHw2;  // the bytes it leaves
    const char* error;          // or the refusal
};

const FamilyCase familyCases[] = {
    {"BL to itself", 0xF7FF, 0xFFFE, reloc::thmCall, 0, 0x1000, 0x1000, 0xF7FF, 0xFFFE, nullptr},
    {"BL forward 0", 0xF000, 0xF800, reloc::thmCall, 0, 0x1004, 0x1004, 0xF000, 0xF800, nullptr},
    {"B.W forward 4 KB", 0xF001, 0xB800, reloc::thmJump24, 0, 0x2004, 0x2004, 0xF001, 0xB800,
     nullptr},
    {"B<c>.W forward 2", 0xF000, 0x8001, reloc::thmJump19, 0, 0x1006, 0x1006, 0xF000, 0x8001,
     nullptr},
    {"B<c>.W back 2", 0xF43F, 0xAFFF, reloc::thmJump19, 0, 0x1002, 0x1002, 0xF43F, 0xAFFF, nullptr},
    {"call on a 16-bit instruction", 0x4770, 0xBF00, reloc::thmCall, 0, 0, 0, 0, 0,
     "is not on a 32-bit Thumb branch"},
    {"conditional branch on a BL", 0xF000, 0xF800, reloc::thmJump19, 0, 0, 0, 0, 0,
     "is not on a conditional B.W"},
    {"MOVW low half moves", 0xF241, 0x2034, reloc::thmMovwAbsNc, 0x00010010, 0, 0xFFFFFFFF, 0xF241,
     0x2044, nullptr},
    {"MOVT high half moves", 0xF2C1, 0x0000, reloc::thmMovtAbs, 0x00020000, 0x10020000, 0x1002FFFF,
     0xF2C1, 0x0002, nullptr},
    {"MOVT that would need a carry", 0xF2C1, 0x0000, reloc::thmMovtAbs, 0x8000, 0, 0, 0, 0,
     "must keep the link address's low 16 bits"},
    {"MOVT on a MOVW", 0xF241, 0x2034, reloc::thmMovtAbs, 0x00020000, 0, 0, 0, 0,
     "is not on a MOVT instruction"},
    {"ABS32 word", 0x0004, 0x1000, reloc::abs32, 0x00300000, 0x10300004, 0x10300004, 0x0004, 0x1030,
     nullptr},
    {"REL32 word", 0x0100, 0x0000, reloc::rel32, 0x00300000, 0x00301100, 0x00301100, 0x0100, 0x0030,
     nullptr},
};

TEST(RelocationFamily, PatchesAndReportsItsTarget) {
    for (const FamilyCase& c : familyCases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 4> bytes;
        std::memcpy(bytes.data(), &c.hw1, 2);
        std::memcpy(bytes.data() + 2, &c.hw2, 2);
        const elf::Site site{bytes, 0x1000, c.moveTarget, 0};
        const auto apply = [&] {
            switch (c.type) {
                case reloc::abs32:
                    return elf::relocateAbs32(site);
                case reloc::rel32:
                    return elf::relocateRel32(site);
                case reloc::thmMovwAbsNc:
                    return elf::relocateThumbMovw(site);
                case reloc::thmMovtAbs:
                    return elf::relocateThumbMovt(site);
                default:
                    return elf::relocateThumbBranch(site, c.type);
            }
        };
        if (c.error) {
            EXPECT_THAT(apply, ::testing::ThrowsMessage<ImageError>(::testing::HasSubstr(c.error)));
            continue;
        }
        const elf::TargetRange target = apply();
        EXPECT_EQ(target.first, c.first);
        EXPECT_EQ(target.last, c.last);
        uint16_t hw1, hw2;
        std::memcpy(&hw1, bytes.data(), 2);
        std::memcpy(&hw2, bytes.data() + 2, 2);
        EXPECT_EQ(hw1, c.wantHw1);
        EXPECT_EQ(hw2, c.wantHw2);
    }
}

// The FPU the images were built for, from their build attributes, and malformed attributes.
TEST(BuildAttributes, TellTheFpuAndRefuseMalformedSections) {
    KESTROVAINE_REQUIRE_IMAGE(singlePrecisionImagePath);
    using kestrovaine::host::readAeabiAttributes;
    namespace attribute = kestrovaine::host::attribute;
    const auto dp = readAeabiAttributes(ElfImage::fromFile(mainImagePath).armAttributes());
    const auto sp =
        readAeabiAttributes(ElfImage::fromFile(singlePrecisionImagePath).armAttributes());
    EXPECT_EQ(dp.at(attribute::fpArch), 8u);
    EXPECT_EQ(sp.at(attribute::fpArch), 8u);
    EXPECT_FALSE(dp.contains(attribute::hardFpUse));
    EXPECT_EQ(sp.at(attribute::hardFpUse), 1u);

    const std::vector<std::vector<uint8_t>> malformed = {
        {'B'},
        {'A', 0x10, 0, 0, 0, 'a', 'e', 'a', 'b', 'i', 0},
        {'A', 0x0E, 0, 0, 0, 'a', 'e', 'a', 'b', 'i', 0, 1, 0x40, 0, 0, 0},
        {'A', 0x10, 0, 0, 0, 'a', 'e', 'a', 'b', 'i', 0, 1, 6, 0, 0, 0, 0x8A},
        {'A', 0x10, 0, 0, 0, 'a', 'e', 'a', 'b', 'i', 0, 1, 6, 0, 0, 0, 5},
    };
    for (const auto& section : malformed)
        EXPECT_THROW(readAeabiAttributes(section), ImageError) << section.size() << " bytes";
}

}  // namespace
