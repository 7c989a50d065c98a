#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/loader/elf_image.h"
#include "tests/image/image_files.h"

namespace {

using kestrovaine::host::ElfImage;
using kestrovaine::host::ImageError;
using kestrovaine::host::RegionBases;
using kestrovaine::host::regionCount;
namespace reloc = kestrovaine::host::reloc;

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    std::memcpy(b.data() + at, &v, 2);
}

// Positions of the headers in the real image, found independently of the loader.
struct Layout {
    explicit Layout(const std::vector<uint8_t>& b) : bytes(b) {
        phoff = get32(b, 28);
        shoff = get32(b, 32);
        shnum = get16(b, 48);
        const size_t shstr = shoff + 40 * get16(b, 50);
        for (size_t i = 0; i < shnum; ++i) {
            const char* name = reinterpret_cast<const char*>(b.data() + get32(b, shstr + 16) +
                                                             get32(b, shoff + 40 * i));
            names.emplace_back(name);
        }
    }
    size_t section(const std::string& name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return shoff + 40 * i;
        ADD_FAILURE() << "no section " << name;
        return 0;
    }
    size_t contents(const std::string& name) const { return get32(bytes, section(name) + 16); }
    size_t symbolIndex(const std::string& name) const {
        const size_t symtab = section(".symtab");
        const size_t strtab = contents(".strtab");
        const size_t count = get32(bytes, symtab + 20) / 16;
        for (size_t i = 1; i < count; ++i) {
            const size_t e = get32(bytes, symtab + 16) + 16 * i;
            if (name == reinterpret_cast<const char*>(bytes.data() + strtab + get32(bytes, e)))
                return i;
        }
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    // The first relocation of ER_IROM of the given type.
    size_t relocation(uint32_t type) const {
        const size_t rel = section(".relER_IROM");
        for (size_t at = get32(bytes, rel + 16), end = at + get32(bytes, rel + 20); at < end;
             at += 8)
            if ((get32(bytes, at + 4) & 0xFF) == type) return at;
        ADD_FAILURE() << "no relocation of type " << type;
        return 0;
    }
    const std::vector<uint8_t>& bytes;
    size_t phoff = 0, shoff = 0, shnum = 0;
    std::vector<std::string> names;
};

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

struct Corruption {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
    const char* message;
};

const Corruption corruptions[] = {
    {"truncated below the ELF header", [](auto& b, auto&) { b.resize(40); },
     "shorter than an ELF header"},
    {"truncated in the middle", [](auto& b, auto&) { b.resize(b.size() / 2); },
     "lies outside the file"},
    {"bad magic", [](auto& b, auto&) { b[1] = 'X'; }, "bad magic"},
    {"64-bit class", [](auto& b, auto&) { b[4] = 2; }, "is not ELFCLASS32"},
    {"big-endian", [](auto& b, auto&) { b[5] = 2; }, "is not little-endian"},
    {"relocatable object", [](auto& b, auto&) { put16(b, 16, 1); }, "is not ET_EXEC"},
    {"x86 machine", [](auto& b, auto&) { put16(b, 18, 3); }, "is not EM_ARM"},
    {"program header entry size", [](auto& b, auto&) { put16(b, 42, 56); },
     "e_phentsize 56 is not 32"},
    {"section header entry size", [](auto& b, auto&) { put16(b, 46, 64); },
     "e_shentsize 64 is not 40"},
    {"section headers past the end",
     [](auto& b, auto&) { put32(b, 32, static_cast<uint32_t>(b.size() - 20)); },
     "section header table"},
    {"section name table index",
     [](auto& b, auto& l) { put16(b, 50, static_cast<uint16_t>(l.shnum)); }, "e_shstrndx"},
    {"section out of the file",
     [](auto& b, auto& l) {
         put32(b, l.section("ER_SROM") + 16, static_cast<uint32_t>(b.size() - 4));
     },
     "lies outside the file"},
    {"segment out of the file",
     [](auto& b, auto& l) { put32(b, l.phoff + 4, static_cast<uint32_t>(b.size())); },
     "contents of program header 0"},
    {"segment that is no region", [](auto& b, auto& l) { put32(b, l.phoff + 32 + 8, 0x10008000); },
     "is not one of the three regions"},
    {"overlapping regions",
     [](auto& b, auto& l) { put32(b, l.section("ER_SROM") + 12, 0x00000100); },
     "regions ER_IROM and ER_SROM overlap"},
    {"region file contents overlap",
     [](auto& b, auto& l) {
         put32(b, l.section("ER_SROM") + 16, get32(b, l.section("ER_IROM") + 16) + 64);
     },
     "file contents of ER_IROM and ER_SROM overlap"},
    {"state region with file bytes",
     [](auto& b, auto& l) { put32(b, l.section("ER_IRAM") + 4, 1); }, "ER_IRAM must be writable"},
    {"unknown region",
     [](auto& b, auto& l) {
         b[get32(b, l.section(".shstrtab") + 16) + get32(b, l.section("ER_IRAM")) + 6] = 'X';
     },
     "allocated section 'ER_IRAX'"},
    {"unknown relocation type",
     [](auto& b, auto& l) {
         const size_t r = l.relocation(reloc::abs32);
         put32(b, r + 4, (get32(b, r + 4) & ~0xFFu) | 0x6F);
     },
     "relocation type 111 is not supported"},
    {"relocation outside its region",
     [](auto& b, auto& l) {
         put32(b, l.relocation(reloc::abs32), get32(b, l.section("ER_IROM") + 20) - 2);
     },
     "(4 bytes) lies outside ER_IROM"},
    {"relocation symbol index",
     [](auto& b, auto& l) {
         const size_t r = l.relocation(reloc::abs32);
         put32(b, r + 4, (get32(b, r + 4) & 0xFF) | 0xFFFFF00u);
     },
     "is not a symbol of .symtab"},
    {"branch into the constants",
     [](auto& b, auto& l) {
         const size_t r = l.relocation(reloc::thmCall);
         put32(b, r + 4, static_cast<uint32_t>(l.symbolIndex("pow4") << 8 | reloc::thmCall));
     },
     "branch to 'pow4' leaves ER_IROM"},
    {"RELA relocations", [](auto& b, auto& l) { put32(b, l.section(".relER_IROM") + 4, 4); },
     "RELA relocations are not part"},
    {"relocation entry size", [](auto& b, auto& l) { put32(b, l.section(".relER_IROM") + 36, 12); },
     "entry size 12 is not 8"},
    {"symbol entry size", [](auto& b, auto& l) { put32(b, l.section(".symtab") + 36, 20); },
     "entry size 20 is not 16"},
    {"symbol name outside its table",
     [](auto& b, auto& l) { put32(b, get32(b, l.section(".symtab") + 16) + 16, 0x7FFFFFFF); },
     "name index 2147483647 lies outside .strtab"},
    {"even ELF entry", [](auto& b, auto&) { put32(b, 24, get32(b, 24) & ~1u); },
     "is not a Thumb address inside ER_IROM"},
    {"reserved descriptor word", [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 8, 7); },
     "reserved word 2 is 0x00000007"},
    {"algorithm id", [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 0x14, 0x03000010); },
     "algorithm id 0x03000010 is not 0x0300000F"},
    {"end marker", [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 0x24, 0); },
     "end marker 0x00000000 is not"},
    {"name outside the constants",
     [](auto& b, auto& l) {
         put32(b, l.contents("ER_IROM") + 0x18, 0x10000000 + get32(b, l.section("ER_SROM") + 20));
     },
     "R_ARM_ABS32 at 0x00000018 against 'ER_SROM': its target"},
    {"init entry outside the code",
     [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 0x1C, 0x10000001); },
     "against 'KestrovaineInit': its target 0x10000001 lies outside ER_IROM"},
    {"even process entry",
     [](auto& b, auto& l) {
         put32(b, l.contents("ER_IROM") + 0x20, get32(b, l.contents("ER_IROM") + 0x20) & ~1u);
     },
     "processing entry"},
};

class LoaderCorruption : public Loader, public ::testing::WithParamInterface<Corruption> {};

TEST_P(LoaderCorruption, GivesItsOwnError) {
    const Layout layout(bytes);
    std::vector<uint8_t> bad = bytes;
    GetParam().apply(bad, layout);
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

TEST(LoaderFile, MissingFileNamesThePath) {
    EXPECT_THAT([] { ElfImage::fromFile("/nonexistent/Algorithm.axf"); },
                ::testing::ThrowsMessage<ImageError>(
                    ::testing::HasSubstr("no such file: '/nonexistent/Algorithm.axf'")));
}

}  // namespace
