/*
 * Checks the C loader, kv_check and kv_place, against the desktop loader on the same image files.
 * kv_check reads an image into a kv_image_info, whose region sizes the tests use to build a
 * kv_placement; kv_place then writes the regions and reports entries or a fault. ElfImage,
 * placeImage and compareLoads supply the expected regions, symbols and relocations. Further tests
 * feed in damaged images, placements that must be refused and altered build attributes, and
 * compare statuses. Relocation of a single site and the status texts are tested without an image
 * file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/pedal/loader/elf_image.h"
#include "host/pedal/loader/load_check.h"
#include "pedal/loader/kestrovaine_loader.h"
#include "pedal/loader/relocate_site.h"
#include "tests/image/image_corruptions.h"
#include "tests/image/image_files.h"
#include "tests/image/image_mutants.h"

namespace {

using kestrovaine::host::ElfImage;
using kestrovaine::host::ImageError;
using kestrovaine::host::RegionBases;
using kestrovaine::host::regionNames;
using namespace kestrovaine::testing;

using Bases = std::array<uint32_t, KV_REGION_COUNT>;

// The FPU is the one property of a target these tests set. The three constants cover double
// precision, single precision and none.
constexpr kv_target dpTarget{KV_FPU_DP_D16};
constexpr kv_target spTarget{KV_FPU_SP_D16};
constexpr kv_target noFpu{KV_FPU_NONE};

// The link addresses, the upper halves of a Cortex-M7 board's two memories, and bases that move
// each region by an amount with nonzero low 16 bits.
const Bases linkBases = {0x00000000, 0x10000000, 0x20000000};
// Each base differs from its link address by a multiple of 0x10000, so the image with MOVW/MOVT
// pairs can be placed here as well.
const Bases boardBases = {0x00200000, 0x00300000, 0x20200000};
// The code moves by 0x08004000 and the state by 0x1F000100, so low halves change and a MOVT could
// need a carry. The image with such pairs is refused here.
const Bases oddBases = {0x08004000, 0x00120000, 0x3F000100};

// What one call of kv_place left behind. The buffers stay empty when kv_check refused the image,
// so look at the status before reading them.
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
        // No region sizes are known for a refused image, so the placement stays all zero and no
        // buffers are made. The call still runs, to show that kv_place gives a status of its own.
        p.status = kv_place(image.data(), image.size(), &target, &placement, &p.loaded);
        return p;
    }
    for (int r = 0; r < KV_REGION_COUNT; ++r) {
        // The size comes from kv_check, and the spare bytes follow the region in the same buffer.
        // A write past the region then lands in memory the test owns and changes the pattern.
        p.memory[r].assign(info.region[r].size + spare, 0xA5);
        placement.base[r] = bases[r];
        placement.memory[r] = p.memory[r].data();
        // The capacity includes the spare bytes, so kv_place is told of more room than the region
        // needs and must still stop at the region's size.
        placement.capacity[r] = static_cast<uint32_t>(p.memory[r].size());
    }
    p.status = kv_place(image.data(), image.size(), &target, &placement, &p.loaded);
    return p;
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
    // The three image files as read, fresh for each test. Cases point at them or copy them, and
    // damage goes only into copies.
    std::vector<uint8_t> dp, sp, movw;
};

// Both images (and the one built with MOVW/MOVT pairs) at several base sets: at the link
// addresses the file's own bytes, elsewhere the same image with each relocation site moved by its
// target's displacement and nothing else changed; the entries where their symbols are, ER_IRAM
// zeroed and nothing written past a region.
TEST_F(PedalLoader, PlacesEachImageAsItsFileAndRelocationsSay) {
    // The image is a pointer into the fixture, so a row does not copy the file.
    struct Case {
        const char* name;
        const std::vector<uint8_t>* image;
        kv_target target;
        Bases bases;
    };
    // A double-precision FPU must also accept the single-precision image. The MOVW/MOVT image
    // appears only at the board bases, where no displacement touches the low 16 bits.
    const Case cases[] = {
        {"double precision on the board", &dp, dpTarget, boardBases},
        {"double precision at odd bases", &dp, dpTarget, oddBases},
        {"single precision on the board", &sp, spTarget, boardBases},
        {"single precision at odd bases", &sp, spTarget, oddBases},
        {"single precision on a double-precision FPU", &sp, dpTarget, oddBases},
        {"MOVW/MOVT pairs on the board", &movw, dpTarget, boardBases},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The desktop loader's reading of the same bytes is the reference for sizes, symbols and
        // relocations below.
        const ElfImage elf = ElfImage::fromBytes(*c.image);
        const Layout layout(*c.image);
        const Placed atLink = placeC(*c.image, linkBases, c.target);
        ASSERT_EQ(atLink.status, KV_OK) << kv_status_text(atLink.status);
        // At the link addresses every displacement is zero, so code and constants must equal the
        // file byte for byte. The state region is left out because it is zeroed, not copied.
        for (int r : {KV_IROM, KV_SROM}) {
            // The sections holding these bytes carry the names of their regions.
            const size_t from = layout.contents(regionNames[r]);
            EXPECT_TRUE(std::equal(atLink.memory[r].begin(), atLink.memory[r].end(),
                                   c.image->begin() + long(from)))
                << regionNames[r];
        }
        // Sixteen spare bytes per region make room for the check that the pattern after the region
        // is untouched.
        const Placed placed = placeC(*c.image, c.bases, c.target, 16);
        ASSERT_EQ(placed.status, KV_OK) << kv_status_text(placed.status);
        for (int r = 0; r < KV_REGION_COUNT; ++r) {
            const size_t size = elf.regions()[r].size;
            ASSERT_EQ(placed.memory[r].size(), size + 16);
            for (size_t i = size; i < size + 16; ++i) ASSERT_EQ(placed.memory[r][i], 0xA5);
        }
        for (size_t i = 0; i < elf.regions()[KV_IRAM].size; ++i)
            ASSERT_EQ(placed.memory[KV_IRAM][i], 0);

        // The two C placements are put into the desktop loader's PlacedImage form so that
        // compareLoads can judge them.
        kestrovaine::host::PlacedImage a, b;
        for (auto [from, to, bases] :
             {std::tuple{&atLink, &a, linkBases}, std::tuple{&placed, &b, c.bases}}) {
            std::copy(bases.begin(), bases.end(), to->bases.begin());
            to->memory = from->memory;
            // Drops the spare bytes, leaving each buffer at the size of its region.
            for (int r = 0; r < KV_REGION_COUNT; ++r) to->memory[r].resize(elf.regions()[r].size);
            // The entries come from a desktop placement at the same bases, while the memory stays
            // that of the C loader. The three checks after this tie the two results together.
            to->loaded = kestrovaine::host::placeImage(elf, to->bases).loaded;
            EXPECT_EQ(from->loaded.init_entry, to->loaded.descriptor.initEntry);
            EXPECT_EQ(from->loaded.process_entry, to->loaded.descriptor.processEntry);
            EXPECT_EQ(from->loaded.entry, to->loaded.entry);
        }
        // An empty list means that each difference between the two placements is explained by a
        // relocation.
        EXPECT_THAT(kestrovaine::host::compareLoads(elf, a, b), ::testing::IsEmpty());
        // The same three numbers again in the type that addressOf takes.
        RegionBases bases;
        std::copy(c.bases.begin(), c.bases.end(), bases.begin());
        // The descriptor must lie at the very start of the code region.
        EXPECT_EQ(placed.loaded.descriptor, c.bases[KV_IROM]);
        EXPECT_EQ(placed.loaded.init_entry,
                  elf.addressOf(*elf.findSymbol("KestrovaineInit"), bases));
        EXPECT_EQ(placed.loaded.process_entry,
                  elf.addressOf(*elf.findSymbol("KestrovaineProcess"), bases));
        EXPECT_EQ(placed.loaded.init_entry & 1, 1u);
    }
}

// What kv_check reports: the regions as the desktop loader reads them, and the FPU each image
// needs from its build attributes.
TEST_F(PedalLoader, ReportsRegionsAndTheFpuEachImageNeeds) {
    // The image with MOVW/MOVT pairs needs double precision, like the main one, so the FPU differs
    // only for the single-precision file.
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
            // Every region must be readable, while the write and execute flags are compared with
            // the desktop loader's.
            EXPECT_EQ(got.readable, 1u);
            EXPECT_EQ(bool(got.writable), want.writable);
            EXPECT_EQ(bool(got.executable), want.executable);
        }
        // Relocations are counted per region and indexed in one run across both. The state region
        // has none to add, since nothing in the file fills it.
        EXPECT_EQ(info.region[KV_IROM].relocation_count + info.region[KV_SROM].relocation_count,
                  elf.relocations().size());
        // The same index must give the same entry in both loaders, so the order is checked along
        // with the contents.
        for (uint32_t i = 0; i < elf.relocations().size(); ++i) {
            kv_relocation rel{};
            ASSERT_EQ(kv_relocation_at(image->data(), image->size(), &info, i, &rel), KV_OK);
            EXPECT_EQ(rel.type, elf.relocations()[i].type);
            EXPECT_EQ(rel.place, elf.relocations()[i].place);
            EXPECT_EQ(rel.symbol, elf.relocations()[i].symbol);
        }
        // The counts must agree before the loop uses one index for both tables.
        ASSERT_EQ(info.symbol_count, elf.symbols().size());
        // Starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol.
        for (uint32_t i = 1; i < info.symbol_count; ++i) {
            kv_symbol s{};
            ASSERT_EQ(kv_symbol_at(image->data(), image->size(), &info, i, &s), KV_OK);
            const auto& want = elf.symbols()[i];
            // Where kv_symbol_at gives an empty name, the name is not compared, but value and
            // region still are.
            if (s.name[0] != 0) {
                EXPECT_EQ(std::string(s.name), want.name);
            }
            EXPECT_EQ(s.value, want.value);
            // KV_REGION_COUNT stands for a symbol in no region, where the desktop loader has an
            // empty optional.
            EXPECT_EQ(s.region, want.region ? uint8_t(*want.region) : uint8_t{KV_REGION_COUNT});
        }
        kv_symbol s{};
        // An index equal to the count is one past the last symbol and must be refused.
        EXPECT_EQ(kv_symbol_at(image->data(), image->size(), &info, info.symbol_count, &s),
                  KV_E_ARGUMENT);
    }
}

// Each row of the corruption table runs as a test of its own on the main image. The row's status
// code is compared here, where the desktop test compares its message.
class PedalLoaderCorruption : public PedalLoader,
                              public ::testing::WithParamInterface<Corruption> {};

// Each fault of the desktop loader's table, refused by kv_check and kv_place with its status.
TEST_P(PedalLoaderCorruption, RefusedWithItsStatus) {
    // The layout describes the undamaged file, so a row can find its target even if it breaks the
    // tables that lead there.
    const Layout layout(dp);
    std::vector<uint8_t> bad = dp;
    GetParam().apply(bad, layout);
    kv_image_info info{};
    EXPECT_EQ(kv_check(bad.data(), bad.size(), &info), GetParam().code)
        << kv_status_text(kv_check(bad.data(), bad.size(), &info));
    // The target and bases suit the undamaged image, so the status must come from the fault.
    // kv_place must give the same one as kv_check.
    const Placed placed = placeC(bad, oddBases, dpTarget);
    EXPECT_EQ(placed.status, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, PedalLoaderCorruption, ::testing::ValuesIn(corruptions),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores. The cast
                             // is needed because isalnum is undefined for negative char values.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Any single byte of the headers and tables set to 0x00 or 0xFF, and random damage anywhere:
// refused, or placed at two base sets to the same image moved.
TEST_F(PedalLoader, RefusesOrPlacesDamagedImagesAsTheyAre) {
    const Layout layout(dp);
    // Each damaged image is a full copy, so the list takes its length times the file size in
    // memory. Single-byte cases come first, then the random ones, and the index names a failing
    // case.
    std::vector<std::vector<uint8_t>> damaged;
    std::vector<size_t> offsets;
    // The first 148 bytes hold the 52-byte ELF32 header and room for three 32-byte program
    // headers. A section header takes 40 bytes and a relocation entry 8.
    for (size_t i = 0; i < 52 + 3 * 32; ++i) offsets.push_back(i);
    for (size_t i = layout.shoff; i < layout.shoff + 40 * layout.shnum; ++i) offsets.push_back(i);
    const size_t rel = layout.contents(".relER_IROM");
    for (size_t i = rel; i < rel + 64; ++i) offsets.push_back(i);
    for (size_t i = layout.contents("ER_IROM"); i < layout.contents("ER_IROM") + 40; ++i)
        offsets.push_back(i);
    for (size_t at : offsets)
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}}) {
            // The byte already has this value, so the copy would be an undamaged image.
            if (dp[at] == value) continue;
            damaged.push_back(dp);
            damaged.back()[at] = value;
        }
    uint32_t state = 12345;
    // The fixed seed repeats the same damage on each run, so a case number found in one run can be
    // looked up in the next.
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int round = 0; round < 2000; ++round) {
        damaged.push_back(dp);
        // One to four bytes are changed. Positions may repeat, and a new value may equal the old
        // one, so a round can leave the image valid.
        for (uint32_t k = 0, n = 1 + next() % 4; k < n; ++k)
            damaged.back()[next() % dp.size()] = static_cast<uint8_t>(next() >> 24);
    }
    size_t refused = 0;
    for (size_t i = 0; i < damaged.size(); ++i) {
        const auto& bad = damaged[i];
        kv_image_info info{};
        if (kv_check(bad.data(), bad.size(), &info) != KV_OK) {
            ++refused;
            // kv_place must refuse with exactly the status of kv_check, so a caller that skips the
            // check learns the same cause.
            EXPECT_EQ(placeC(bad, oddBases, dpTarget).status,
                      kv_check(bad.data(), bad.size(), &info));
            continue;
        }
        // This stands outside the try block: an image kv_check accepts must also parse in the
        // desktop loader, and an exception here ends the test.
        const ElfImage elf = ElfImage::fromBytes(bad);
        RegionBases a, b;
        std::copy(boardBases.begin(), boardBases.end(), a.begin());
        std::copy(oddBases.begin(), oddBases.end(), b.begin());
        try {
            // The desktop loader makes both placements. An accepted image may hold damaged data,
            // but moving it must change nothing except relocation sites.
            EXPECT_THAT(kestrovaine::host::compareLoads(elf, kestrovaine::host::placeImage(elf, a),
                                                        kestrovaine::host::placeImage(elf, b)),
                        ::testing::IsEmpty())
                << "case " << i;
        } catch (const ImageError& e) {
            ADD_FAILURE() << "case " << i << " accepted but not placed: " << e.what();
        }
    }
    // Each offset gives up to two cases and the random rounds add 2000, so this floor only shows
    // that checking is not idle.
    EXPECT_GT(refused, offsets.size() / 2);
}

// What a pedal must refuse at placement: each case changes one thing of a good placement.
TEST_F(PedalLoader, RefusesPlacementsThePedalCannotRun) {
    kv_image_info info{};
    ASSERT_EQ(kv_check(dp.data(), dp.size(), &info), KV_OK);
    // The size of the code, needed to compute a constants base that falls inside it.
    const uint32_t iromSize = info.region[KV_IROM].size;
    struct Case {
        const char* name;
        const std::vector<uint8_t>* image;
        kv_target target;
        Bases bases;
        // The missing byte is taken from the declared capacity, not from the buffer.
        int shortRegion;  // the region given one byte too few, or -1
        kv_status status;
        uint32_t item;
    };
    // Each row breaks one rule and keeps the others, so the status has one cause. For code of
    // 0x5000 bytes the overlapping constants base is 0x00204FF8 rounded down to 0x00204000: inside
    // the code, yet still aligned. The state base 0xFFFFFF00 leaves 0x100 bytes before the end of
    // the address space. The last row moves code by 0x08004000, whose low half could carry into a
    // MOVT.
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
        // Sizes come from the row's own image, as the rows use different files.
        kv_image_info ci{};
        ASSERT_EQ(kv_check(c.image->data(), c.image->size(), &ci), KV_OK);
        std::array<std::vector<uint8_t>, KV_REGION_COUNT> memory;
        kv_placement placement{};
        for (int r = 0; r < KV_REGION_COUNT; ++r) {
            // The buffer has the full size even in the rows that declare one byte less, so a
            // loader that ignored the capacity would fail the status check without overrunning
            // memory.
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
        // All three regions get the same buffer while their bases lie apart, so only a comparison
        // of the memory pointers can find the overlap.
        placement.memory[r] = shared.data();
        placement.capacity[r] = static_cast<uint32_t>(shared.size());
    }
    kv_loaded loaded{};
    EXPECT_EQ(kv_place(dp.data(), dp.size(), &dpTarget, &placement, &loaded),
              KV_E_PLACEMENT_OVERLAP);
    // Code and state still share the buffer, so the null pointer must be reported ahead of the
    // overlap.
    placement.memory[KV_SROM] = nullptr;
    EXPECT_EQ(kv_place(dp.data(), dp.size(), &dpTarget, &placement, &loaded), KV_E_ARGUMENT);
    const kv_target unknown{static_cast<kv_fpu>(7)};
    EXPECT_EQ(kv_place(dp.data(), dp.size(), &unknown, &placement, &loaded), KV_E_ARGUMENT);
    // The length decides what a null image means: with 64 bytes claimed the pointer is a bad
    // argument, with none the image is merely too short.
    EXPECT_EQ(kv_check(nullptr, 64, &info), KV_E_ARGUMENT);
    EXPECT_EQ(kv_check(nullptr, 0, &info), KV_E_SHORT);
    EXPECT_EQ(kv_check(dp.data(), dp.size(), nullptr), KV_E_ARGUMENT);
}

// The offset of the first occurrence of `pattern` in the image's build attributes.
size_t attributeAt(const std::vector<uint8_t>& b, std::initializer_list<uint8_t> pattern) {
    // The search stays inside the attributes section, since the same byte pair could occur
    // anywhere in the code.
    const Layout l(b);
    const size_t from = l.contents(".ARM.attributes");
    // Offset 20 of an ELF32 section header holds the section's size.
    const size_t size = get32(b, l.section(".ARM.attributes") + 20);
    const auto it = std::search(b.begin() + long(from), b.begin() + long(from + size),
                                pattern.begin(), pattern.end());
    EXPECT_NE(it, b.begin() + long(from + size));
    // The offset is that of the pattern's first byte, the tag. Callers add 1 to reach the value
    // that follows it.
    return static_cast<size_t>(it - b.begin());
}

// The FPU an image needs comes from its build attributes and its header's flags; what would
// leave it unknown is refused.
TEST_F(PedalLoader, ReadsTheFpuFromBuildAttributesAndFlags) {
    // A row names the file it starts from, the change to make, and the status and FPU that
    // kv_check must then report.
    struct Case {
        const char* name;
        bool singlePrecision;
        std::function<void(std::vector<uint8_t>&)> apply;
        kv_status status;
        kv_fpu fpu;
    };
    // Each row edits the value after a tag, the header flags at offset 36, or the attributes
    // section itself. Setting the word at offset 4 of its section header changes the section's
    // type, so it no longer counts as build attributes.
    const Case cases[] = {
        {"single-precision use dropped", true,
         [](auto& b) {
             // Without the single-precision mark the same architecture value means double
             // precision, so the reported need rises.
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
             // The attributes now say no FPU while the header flags still ask for the hard-float
             // ABI, and that contradiction is refused.
             b[attributeAt(b, {10, 8}) + 1] = 0;
         },
         KV_E_FLOAT_ABI, KV_FPU_NONE},
        {"no FPU, soft-float ABI", false,
         [](auto& b) {
             b[attributeAt(b, {10, 8}) + 1] = 0;
             // Both places must change together: with the soft-float flag set, an image that needs
             // no FPU is consistent and accepted.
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
        // A new copy for each row, so that edits do not add up.
        std::vector<uint8_t> b = c.singlePrecision ? sp : dp;
        c.apply(b);
        kv_image_info info{};
        EXPECT_EQ(kv_check(b.data(), b.size(), &info), c.status);
        // The FPU is compared only for accepted images; the value in a refused row is a filler.
        if (c.status == KV_OK) {
            EXPECT_EQ(info.fpu_needed, c.fpu);
        }
    }
}

// Each relocation kind on one hand-encoded instruction or word.
TEST(PedalLoaderRelocation, EachKindPatchesItsSiteAndGivesItsTarget) {
    // The two halfwords are in memory order, so a data word has its low half first: 0x0004, 0x1000
    // is the word 0x10000004.
    struct Case {
        const char* name;
        uint16_t hw1, hw2;
        uint32_t type, moveTarget;
        // A single instruction may fix only part of an address, so the result is a range. It is
        // one address for branches and words, 64 KB for a MOVT and the whole space for a MOVW.
        uint32_t first, last;       // the target range it gives, for a site at 0x1000
        uint16_t wantHw1, wantHw2;  // the bytes it leaves
        kv_status status;
    };
    // Thumb branches count from the site plus 4: at 0x1000 an offset of -4 gives 0x1000, and
    // 0x1000 gives 0x2004. The MOVW holds 0x1234 and takes only the low half of the move, 0x0010,
    // giving 0x1244. The MOVT goes from 0x1000 to 0x1002 for a move of 0x00020000. The REL32 word
    // becomes 0x00300100, which added to the site address gives 0x00301100.
    const Case cases[] = {
        {"BL to itself", 0xF7FF, 0xFFFE, KV_R_ARM_THM_CALL, 0, 0x1000, 0x1000, 0xF7FF, 0xFFFE,
         KV_OK},
        {"BL forward 0", 0xF000, 0xF800, KV_R_ARM_THM_CALL, 0, 0x1004, 0x1004, 0xF000, 0xF800,
         KV_OK},
        {"B.W forward 4 KB", 0xF001, 0xB800, KV_R_ARM_THM_JUMP24, 0, 0x2004, 0x2004, 0xF001, 0xB800,
         KV_OK},
        {"B<c>.W forward 2", 0xF000, 0x8001, KV_R_ARM_THM_JUMP19, 0, 0x1006, 0x1006, 0xF000, 0x8001,
         KV_OK},
        {"B<c>.W back 2", 0xF43F, 0xAFFF, KV_R_ARM_THM_JUMP19, 0, 0x1002, 0x1002, 0xF43F, 0xAFFF,
         KV_OK},
        {"call on a 16-bit instruction", 0x4770, 0xBF00, KV_R_ARM_THM_CALL, 0, 0, 0, 0, 0,
         KV_E_SITE_INSTRUCTION},
        {"conditional branch on a BL", 0xF000, 0xF800, KV_R_ARM_THM_JUMP19, 0, 0, 0, 0, 0,
         KV_E_SITE_INSTRUCTION},
        {"MOVW low half moves", 0xF241, 0x2034, KV_R_ARM_THM_MOVW_ABS_NC, 0x00010010, 0, 0xFFFFFFFF,
         0xF241, 0x2044, KV_OK},
        {"MOVT high half moves", 0xF2C1, 0x0000, KV_R_ARM_THM_MOVT_ABS, 0x00020000, 0x10020000,
         0x1002FFFF, 0xF2C1, 0x0002, KV_OK},
        {"MOVT that would need a carry", 0xF2C1, 0x0000, KV_R_ARM_THM_MOVT_ABS, 0x8000, 0, 0, 0, 0,
         KV_E_MOVT_CARRY},
        {"MOVT on a MOVW", 0xF241, 0x2034, KV_R_ARM_THM_MOVT_ABS, 0x00020000, 0, 0, 0, 0,
         KV_E_SITE_INSTRUCTION},
        {"ABS32 word", 0x0004, 0x1000, KV_R_ARM_ABS32, 0x00300000, 0x10300004, 0x10300004, 0x0004,
         0x1030, KV_OK},
        {"REL32 word", 0x0100, 0x0000, KV_R_ARM_REL32, 0x00300000, 0x00301100, 0x00301100, 0x0100,
         0x0030, KV_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t site[4];
        // Copied byte by byte because the site is a plain byte array with no promise of alignment.
        std::memcpy(site, &c.hw1, 2);
        std::memcpy(site + 2, &c.hw2, 2);
        uint32_t first = 0, last = 0;
        ASSERT_EQ(kv_relocate_site(site, c.type, 0x1000, c.moveTarget, 0, &first, &last), c.status);
        // A refused site has no target range or result to compare, so the zeros in those rows are
        // never looked at.
        if (c.status != KV_OK) continue;
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        uint16_t hw1, hw2;
        std::memcpy(&hw1, site, 2);
        std::memcpy(&hw2, site + 2, 2);
        EXPECT_EQ(hw1, c.wantHw1);
        EXPECT_EQ(hw2, c.wantHw2);
    }
}

// Build attributes put in place of the image's own: each malformed section is refused.
TEST_F(PedalLoader, RefusesMalformedBuildAttributes) {
    // Each row is a complete section, from the version byte on, and replaces the image's own
    // attributes whole.
    const std::vector<std::vector<uint8_t>> malformed = {
        {'B'},
        {'A', 0x10, 0, 0, 0, 'a', 'e', 'a', 'b', 'i', 0},
        {'A', 0x0E, 0, 0, 0, 'a', 'e', 'a', 'b', 'i', 0, 1, 0x40, 0, 0, 0},
        {'A', 0x10, 0, 0, 0, 'a', 'e', 'a', 'b', 'i', 0, 1, 6, 0, 0, 0, 0x8A},
        {'A', 0x10, 0, 0, 0, 'a', 'e', 'a', 'b', 'i', 0, 1, 6, 0, 0, 0, 5},
    };
    for (const auto& section : malformed) {
        SCOPED_TRACE(section.size());
        std::vector<uint8_t> b = dp;
        const size_t header = Layout(b).section(".ARM.attributes");
        // The new section goes at the end of the file, so its offset is the size before the
        // insertion below. Offset 16 of the section header holds the file offset and 20 the size.
        // Appending moves none of the existing contents, so the other headers stay right.
        put32(b, header + 16, static_cast<uint32_t>(b.size()));
        put32(b, header + 20, static_cast<uint32_t>(section.size()));
        b.insert(b.end(), section.begin(), section.end());
        kv_image_info info{};
        EXPECT_EQ(kv_check(b.data(), b.size(), &info), KV_E_ATTRIBUTES);
        // The fault must point at a section, so that a caller can tell which part of the image is
        // bad.
        EXPECT_EQ(info.fault.kind, KV_ITEM_SECTION);
    }
}

// Each status has its own short sentence.
TEST(PedalLoaderStatus, EachHasItsOwnText) {
    // Collects the texts seen so far; insert reports false for a repeated one, which exposes two
    // statuses sharing a sentence.
    std::set<std::string> texts;
    for (int s = 0; s < KV_STATUS_COUNT; ++s) {
        const std::string text = kv_status_text(static_cast<kv_status>(s));
        EXPECT_FALSE(text.empty());
        EXPECT_LT(text.size(), 120u) << text;
        EXPECT_TRUE(texts.insert(text).second) << text;
    }
    // The count is one past the last status and must give a fixed text instead of reading beyond
    // the known ones.
    EXPECT_STREQ(kv_status_text(KV_STATUS_COUNT), "unknown status");
}

}  // namespace
