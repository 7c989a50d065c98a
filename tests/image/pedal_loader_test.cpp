#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/pedal/loader/elf_image.h"
#include "pedal/loader/kestrovaine_loader.h"
#include "tests/image/image_corruptions.h"
#include "tests/image/image_files.h"
#include "tests/image/image_mutants.h"

namespace {

using kestrovaine::host::ElfImage;
using kestrovaine::host::ImageError;
using kestrovaine::host::RegionBases;
using namespace kestrovaine::testing;

using Bases = std::array<uint32_t, KV_REGION_COUNT>;

constexpr kv_target dpTarget{KV_FPU_DP_D16};
constexpr kv_target spTarget{KV_FPU_SP_D16};
constexpr kv_target noFpu{KV_FPU_NONE};

// The link addresses, the upper halves of a Cortex-M7 board's two memories, and bases that move
// each region by an amount with nonzero low 16 bits.
const Bases linkBases = {0x00000000, 0x10000000, 0x20000000};
const Bases boardBases = {0x00200000, 0x00300000, 0x20200000};
const Bases oddBases = {0x08004000, 0x00120000, 0x3F000100};

struct Placed {
    kv_status status = KV_OK;
    kv_loaded loaded{};
    std::array<std::vector<uint8_t>, KV_REGION_COUNT> memory;
};

// The C loader's placement into memory filled with a pattern, so that bytes it failed to write
// stand out; `spare` bytes of room past each region.
Placed placeC(const std::vector<uint8_t>& image, const Bases& bases, const kv_target& target,
              uint32_t spare = 0) {
    Placed p;
    kv_image_info info{};
    kv_placement placement{};
    // An image kv_check refuses is refused by kv_place before it looks at the placement.
    if (kv_check(image.data(), image.size(), &info) != KV_OK) {
        p.status = kv_place(image.data(), image.size(), &target, &placement, &p.loaded);
        return p;
    }
    for (int r = 0; r < KV_REGION_COUNT; ++r) {
        p.memory[r].assign(info.region[r].size + spare, 0xA5);
        placement.base[r] = bases[r];
        placement.memory[r] = p.memory[r].data();
        placement.capacity[r] = static_cast<uint32_t>(p.memory[r].size());
    }
    p.status = kv_place(image.data(), image.size(), &target, &placement, &p.loaded);
    return p;
}

// Today's desktop loader on the same bytes: its memory, or nothing where it refuses them.
std::optional<std::array<std::vector<uint8_t>, KV_REGION_COUNT>> placeDesktop(
    const std::vector<uint8_t>& image, const Bases& bases, kestrovaine::host::LoadedImage* out) {
    try {
        const ElfImage elf = ElfImage::fromBytes(image);
        std::array<std::vector<uint8_t>, KV_REGION_COUNT> memory;
        std::array<std::span<uint8_t>, KV_REGION_COUNT> spans;
        for (int r = 0; r < KV_REGION_COUNT; ++r) {
            memory[r].assign(elf.regions()[r].size, 0xA5);
            spans[r] = memory[r];
        }
        RegionBases b;
        std::copy(bases.begin(), bases.end(), b.begin());
        const auto loaded = elf.load(b, spans);
        if (out) *out = loaded;
        return memory;
    } catch (const ImageError&) {
        return std::nullopt;
    }
}

class PedalLoader : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
        KESTROVAINE_REQUIRE_IMAGE(singlePrecisionImagePath);
        KESTROVAINE_REQUIRE_IMAGE(movwImagePath);
        dp = readFile(mainImagePath);
        sp = readFile(singlePrecisionImagePath);
        movw = readFile(movwImagePath);
    }
    std::vector<uint8_t> dp, sp, movw;
};

// Both images (and the one built with MOVW/MOVT pairs) at several base sets: the bytes, the
// descriptor and the entries the desktop loader gives.
TEST_F(PedalLoader, PlacesTheImagesAsTheDesktopLoaderDoes) {
    struct Case {
        const char* name;
        const std::vector<uint8_t>* image;
        kv_target target;
        Bases bases;
    };
    const Case cases[] = {
        {"double precision at link", &dp, dpTarget, linkBases},
        {"double precision on the board", &dp, dpTarget, boardBases},
        {"double precision at odd bases", &dp, dpTarget, oddBases},
        {"single precision on the board", &sp, spTarget, boardBases},
        {"single precision at odd bases", &sp, spTarget, oddBases},
        {"single precision on a double-precision FPU", &sp, dpTarget, oddBases},
        {"MOVW/MOVT pairs on the board", &movw, dpTarget, boardBases},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Placed placed = placeC(*c.image, c.bases, c.target, 16);
        ASSERT_EQ(placed.status, KV_OK) << kv_status_text(placed.status);
        kestrovaine::host::LoadedImage want;
        const auto memory = placeDesktop(*c.image, c.bases, &want);
        ASSERT_TRUE(memory);
        for (int r = 0; r < KV_REGION_COUNT; ++r) {
            const auto& got = placed.memory[r];
            ASSERT_EQ(got.size(), (*memory)[r].size() + 16);
            EXPECT_TRUE(std::equal((*memory)[r].begin(), (*memory)[r].end(), got.begin()))
                << "region " << r;
            // Nothing past the region is written.
            for (size_t i = (*memory)[r].size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0xA5);
        }
        for (size_t i = 0; i < (*memory)[KV_IRAM].size(); ++i)
            ASSERT_EQ(placed.memory[KV_IRAM][i], 0);
        EXPECT_EQ(placed.loaded.descriptor, c.bases[KV_IROM]);
        EXPECT_EQ(placed.loaded.init_entry, want.descriptor.initEntry);
        EXPECT_EQ(placed.loaded.process_entry, want.descriptor.processEntry);
        EXPECT_EQ(placed.loaded.entry, want.entry);
        EXPECT_EQ(placed.loaded.init_entry & 1, 1u);
    }
}

// What kv_check reports: the regions as the desktop loader reads them, and the FPU each image
// needs from its build attributes.
TEST_F(PedalLoader, ReportsRegionsAndTheFpuEachImageNeeds) {
    for (const auto& [image, fpu] : {std::pair{&dp, KV_FPU_DP_D16}, std::pair{&sp, KV_FPU_SP_D16},
                                     std::pair{&movw, KV_FPU_DP_D16}}) {
        kv_image_info info{};
        ASSERT_EQ(kv_check(image->data(), image->size(), &info), KV_OK);
        EXPECT_EQ(info.fpu_needed, fpu);
        EXPECT_EQ(info.fault.item, KV_NO_ITEM);
        const ElfImage elf = ElfImage::fromBytes(*image);
        EXPECT_EQ(info.entry, elf.entry());
        for (int r = 0; r < KV_REGION_COUNT; ++r) {
            const auto& want = elf.regions()[r];
            const kv_region_info& got = info.region[r];
            EXPECT_EQ(got.size, want.size);
            EXPECT_EQ(got.file_size, want.fileSize);
            EXPECT_EQ(got.alignment, want.alignment);
            EXPECT_EQ(got.link_address, want.linkAddress);
            EXPECT_EQ(got.readable, 1u);
            EXPECT_EQ(bool(got.writable), want.writable);
            EXPECT_EQ(bool(got.executable), want.executable);
        }
        EXPECT_EQ(info.region[KV_IROM].relocation_count + info.region[KV_SROM].relocation_count,
                  elf.relocations().size());
        for (uint32_t i = 0; i < elf.relocations().size(); ++i) {
            kv_relocation rel{};
            ASSERT_EQ(kv_relocation_at(image->data(), image->size(), &info, i, &rel), KV_OK);
            EXPECT_EQ(rel.type, elf.relocations()[i].type);
            EXPECT_EQ(rel.place, elf.relocations()[i].place);
            EXPECT_EQ(rel.symbol, elf.relocations()[i].symbol);
        }
        ASSERT_EQ(info.symbol_count, elf.symbols().size());
        for (uint32_t i = 1; i < info.symbol_count; ++i) {
            kv_symbol s{};
            ASSERT_EQ(kv_symbol_at(image->data(), image->size(), &info, i, &s), KV_OK);
            const auto& want = elf.symbols()[i];
            if (s.name[0] != 0) {
                EXPECT_EQ(std::string(s.name), want.name);
            }
            EXPECT_EQ(s.value, want.value);
            EXPECT_EQ(s.region, want.region ? uint8_t(*want.region) : uint8_t{KV_REGION_COUNT});
        }
        kv_symbol s{};
        EXPECT_EQ(kv_symbol_at(image->data(), image->size(), &info, info.symbol_count, &s),
                  KV_E_ARGUMENT);
    }
}

class PedalLoaderCorruption : public PedalLoader,
                              public ::testing::WithParamInterface<Corruption> {};

// Each fault of the desktop loader's table, refused by kv_check and kv_place with its status.
TEST_P(PedalLoaderCorruption, RefusedWithItsStatus) {
    const Layout layout(dp);
    std::vector<uint8_t> bad = dp;
    GetParam().apply(bad, layout);
    kv_image_info info{};
    EXPECT_EQ(kv_check(bad.data(), bad.size(), &info), GetParam().code)
        << kv_status_text(kv_check(bad.data(), bad.size(), &info));
    const Placed placed = placeC(bad, oddBases, dpTarget);
    EXPECT_EQ(placed.status, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, PedalLoaderCorruption, ::testing::ValuesIn(corruptions),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Any single byte of the headers and tables set to 0x00 or 0xFF, and random damage anywhere:
// the C loader accepts exactly what the desktop loader accepts and places it to the same bytes.
TEST_F(PedalLoader, AgreesWithTheDesktopLoaderOnDamagedImages) {
    const Layout layout(dp);
    std::vector<std::vector<uint8_t>> damaged;
    std::vector<size_t> offsets;
    for (size_t i = 0; i < 52 + 3 * 32; ++i) offsets.push_back(i);
    for (size_t i = layout.shoff; i < layout.shoff + 40 * layout.shnum; ++i) offsets.push_back(i);
    const size_t rel = layout.contents(".relER_IROM");
    for (size_t i = rel; i < rel + 64; ++i) offsets.push_back(i);
    for (size_t i = layout.contents("ER_IROM"); i < layout.contents("ER_IROM") + 40; ++i)
        offsets.push_back(i);
    for (size_t at : offsets)
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}}) {
            if (dp[at] == value) continue;
            damaged.push_back(dp);
            damaged.back()[at] = value;
        }
    uint32_t state = 12345;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int round = 0; round < 2000; ++round) {
        damaged.push_back(dp);
        for (uint32_t k = 0, n = 1 + next() % 4; k < n; ++k)
            damaged.back()[next() % dp.size()] = static_cast<uint8_t>(next() >> 24);
    }
    size_t refused = 0;
    for (size_t i = 0; i < damaged.size(); ++i) {
        const auto& bad = damaged[i];
        const auto want = placeDesktop(bad, oddBases, nullptr);
        const Placed got = placeC(bad, oddBases, dpTarget);
        // The desktop loader reads no build attributes and takes several relocation sections
        // for a region, and sites in any order.
        if (got.status == KV_E_ATTRIBUTES || got.status == KV_E_FP_ARCH ||
            got.status == KV_E_FLOAT_ABI || got.status == KV_E_EABI ||
            got.status == KV_E_ATTRIBUTES_MISSING || got.status == KV_E_RELOC_SECTIONS ||
            got.status == KV_E_RELOC_ORDER)
            continue;
        ASSERT_EQ(got.status == KV_OK, want.has_value())
            << "case " << i << ": " << kv_status_text(got.status);
        if (!want) {
            ++refused;
            continue;
        }
        for (int r = 0; r < KV_REGION_COUNT; ++r) ASSERT_EQ(got.memory[r], (*want)[r]) << i;
    }
    EXPECT_GT(refused, offsets.size() / 2);
}

// What a pedal must refuse at placement: each case changes one thing of a good placement.
TEST_F(PedalLoader, RefusesPlacementsThePedalCannotRun) {
    kv_image_info info{};
    ASSERT_EQ(kv_check(dp.data(), dp.size(), &info), KV_OK);
    const uint32_t iromSize = info.region[KV_IROM].size;
    struct Case {
        const char* name;
        const std::vector<uint8_t>* image;
        kv_target target;
        Bases bases;
        int shortRegion;  // the region given one byte too few, or -1
        kv_status status;
        uint32_t item;
    };
    const Case cases[] = {
        {"double-precision image, single-precision FPU", &dp, spTarget, boardBases, -1, KV_E_FPU,
         KV_NO_ITEM},
        {"single-precision image, no FPU", &sp, noFpu, boardBases, -1, KV_E_FPU, KV_NO_ITEM},
        {"double-precision image, no FPU", &dp, noFpu, boardBases, -1, KV_E_FPU, KV_NO_ITEM},
        {"code base off its alignment",
         &dp,
         dpTarget,
         {0x00200004, 0x00300000, 0x20200000},
         -1,
         KV_E_BASE_ALIGNMENT,
         KV_IROM},
        {"constants base off its alignment",
         &dp,
         dpTarget,
         {0x00200000, 0x00300002, 0x20200000},
         -1,
         KV_E_BASE_ALIGNMENT,
         KV_SROM},
        {"state base off its alignment",
         &sp,
         spTarget,
         {0x00200000, 0x00300000, 0x20200001},
         -1,
         KV_E_BASE_ALIGNMENT,
         KV_IRAM},
        {"constants inside the code",
         &dp,
         dpTarget,
         {0x00200000, (0x00200000 + iromSize - 8) & ~0xFFFu, 0x20200000},
         -1,
         KV_E_PLACEMENT_OVERLAP,
         KV_SROM},
        {"state on the code",
         &dp,
         dpTarget,
         {0x00200000, 0x00300000, 0x00200000},
         -1,
         KV_E_PLACEMENT_OVERLAP,
         KV_IRAM},
        {"state past the address space",
         &dp,
         dpTarget,
         {0x00200000, 0x00300000, 0xFFFFFF00},
         -1,
         KV_E_BASE_RANGE,
         KV_IRAM},
        {"code memory too small", &dp, dpTarget, boardBases, KV_IROM, KV_E_CAPACITY, KV_IROM},
        {"state memory too small", &sp, spTarget, boardBases, KV_IRAM, KV_E_CAPACITY, KV_IRAM},
        {"MOVT pairs at bases that would carry", &movw, dpTarget, oddBases, -1, KV_E_MOVT_CARRY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv_image_info ci{};
        ASSERT_EQ(kv_check(c.image->data(), c.image->size(), &ci), KV_OK);
        std::array<std::vector<uint8_t>, KV_REGION_COUNT> memory;
        kv_placement placement{};
        for (int r = 0; r < KV_REGION_COUNT; ++r) {
            memory[r].assign(ci.region[r].size, 0);
            placement.base[r] = c.bases[r];
            placement.memory[r] = memory[r].data();
            placement.capacity[r] = ci.region[r].size - (r == c.shortRegion ? 1 : 0);
        }
        kv_loaded loaded{};
        const kv_status status =
            kv_place(c.image->data(), c.image->size(), &c.target, &placement, &loaded);
        EXPECT_EQ(status, c.status) << kv_status_text(status);
        if (c.item != 0) {
            EXPECT_EQ(loaded.fault.item, c.item);
        }
    }

    // Memory given twice is refused even at bases that do not overlap.
    std::vector<uint8_t> shared(1 << 20);
    kv_placement placement{};
    for (int r = 0; r < KV_REGION_COUNT; ++r) {
        placement.base[r] = boardBases[r];
        placement.memory[r] = shared.data();
        placement.capacity[r] = static_cast<uint32_t>(shared.size());
    }
    kv_loaded loaded{};
    EXPECT_EQ(kv_place(dp.data(), dp.size(), &dpTarget, &placement, &loaded),
              KV_E_PLACEMENT_OVERLAP);
    placement.memory[KV_SROM] = nullptr;
    EXPECT_EQ(kv_place(dp.data(), dp.size(), &dpTarget, &placement, &loaded), KV_E_ARGUMENT);
    const kv_target unknown{static_cast<kv_fpu>(7)};
    EXPECT_EQ(kv_place(dp.data(), dp.size(), &unknown, &placement, &loaded), KV_E_ARGUMENT);
    EXPECT_EQ(kv_check(nullptr, 0, &info), KV_E_ARGUMENT);
    EXPECT_EQ(kv_check(dp.data(), dp.size(), nullptr), KV_E_ARGUMENT);
}

// The offset of the first occurrence of `pattern` in the image's build attributes.
size_t attributeAt(const std::vector<uint8_t>& b, std::initializer_list<uint8_t> pattern) {
    const Layout l(b);
    const size_t from = l.contents(".ARM.attributes");
    const size_t size = get32(b, l.section(".ARM.attributes") + 20);
    const auto it = std::search(b.begin() + long(from), b.begin() + long(from + size),
                                pattern.begin(), pattern.end());
    EXPECT_NE(it, b.begin() + long(from + size));
    return static_cast<size_t>(it - b.begin());
}

// The FPU an image needs comes from its build attributes and its header's flags; what would
// leave it unknown is refused.
TEST_F(PedalLoader, ReadsTheFpuFromBuildAttributesAndFlags) {
    struct Case {
        const char* name;
        bool singlePrecision;
        std::function<void(std::vector<uint8_t>&)> apply;
        kv_status status;
        kv_fpu fpu;
    };
    const Case cases[] = {
        {"single-precision use dropped", true,
         [](auto& b) {
             b[attributeAt(b, {27, 1}) + 1] = 0;
         },
         KV_OK, KV_FPU_DP_D16},
        {"FPv4-D16 with single-precision use", true,
         [](auto& b) {
             b[attributeAt(b, {10, 8}) + 1] = 6;
         },
         KV_OK, KV_FPU_SP_D16},
        {"32 double registers", false,
         [](auto& b) {
             b[attributeAt(b, {10, 8}) + 1] = 7;
         },
         KV_E_FP_ARCH, KV_FPU_NONE},
        {"no FPU but the hard-float ABI", false,
         [](auto& b) {
             b[attributeAt(b, {10, 8}) + 1] = 0;
         },
         KV_E_FLOAT_ABI, KV_FPU_NONE},
        {"no FPU, soft-float ABI", false,
         [](auto& b) {
             b[attributeAt(b, {10, 8}) + 1] = 0;
             put32(b, 36, 0x05000200);
         },
         KV_OK, KV_FPU_NONE},
        {"both float ABI flags", false, [](auto& b) { put32(b, 36, 0x05000600); }, KV_E_FLOAT_ABI,
         KV_FPU_NONE},
        {"EABI version 4", false, [](auto& b) { put32(b, 36, 0x04000400); }, KV_E_EABI,
         KV_FPU_NONE},
        {"no build attributes", false,
         [](auto& b) { put32(b, Layout(b).section(".ARM.attributes") + 4, 1); },
         KV_E_ATTRIBUTES_MISSING, KV_FPU_NONE},
        {"malformed build attributes", false,
         [](auto& b) { b[Layout(b).contents(".ARM.attributes")] = 'B'; }, KV_E_ATTRIBUTES,
         KV_FPU_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = c.singlePrecision ? sp : dp;
        c.apply(b);
        kv_image_info info{};
        EXPECT_EQ(kv_check(b.data(), b.size(), &info), c.status);
        if (c.status == KV_OK) {
            EXPECT_EQ(info.fpu_needed, c.fpu);
        }
    }
}

// Each status has its own short sentence.
TEST(PedalLoaderStatus, EachHasItsOwnText) {
    std::set<std::string> texts;
    for (int s = 0; s < KV_STATUS_COUNT; ++s) {
        const std::string text = kv_status_text(static_cast<kv_status>(s));
        EXPECT_FALSE(text.empty());
        EXPECT_LT(text.size(), 120u) << text;
        EXPECT_TRUE(texts.insert(text).second) << text;
    }
    EXPECT_STREQ(kv_status_text(KV_STATUS_COUNT), "unknown status");
}

}  // namespace
