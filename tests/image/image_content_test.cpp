#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dsp/section_table.h"
#include "host/pedal/loader/elf_image.h"
#include "tests/image/image_files.h"

namespace {

using kestrovaine::host::ElfImage;
using kestrovaine::host::regionCount;

struct FusedCount {
    int single = 0;
    int dual = 0;
};

// The fused multiply-add family of VFPv4/v5 (VFMA, VFMS, VFNMA, VFNMS) in one function,
// decoding only its Thumb code: the ARM mapping symbols $t and $d mark where literal pools lie.
class Code {
  public:
    explicit Code(const ElfImage& image) : image_(image) {
        const auto& irom = image.regions()[kestrovaine::host::code];
        kestrovaine::host::RegionBases bases;
        std::array<std::span<uint8_t>, regionCount> spans;
        for (int r = 0; r < regionCount; ++r) {
            bases[r] = image.regions()[r].linkAddress;
            memory_[r].resize(image.regions()[r].size);
            spans[r] = memory_[r];
        }
        image.load(bases, spans);
        base_ = irom.linkAddress;
        for (const auto& s : image.symbols())
            if (s.region == kestrovaine::host::code &&
                (s.name.starts_with("$t") || s.name.starts_with("$d")))
                mapping_.emplace_back(s.value, s.name[1] == 'd');
        std::sort(mapping_.begin(), mapping_.end());
    }

    FusedCount fused(const std::string& function) const {
        const auto symbol = image_.findSymbol(function);
        if (!symbol) {
            ADD_FAILURE() << "no function " << function;
            return {};
        }
        FusedCount count;
        const uint32_t begin = symbol->value & ~1u;
        for (uint32_t at = begin; at < begin + symbol->size;) {
            if (isData(at)) {
                at += 2;
                continue;
            }
            const uint16_t hw1 = halfword(at);
            if ((hw1 >> 11) < 0x1D) {
                at += 2;
                continue;
            }
            const uint16_t hw2 = halfword(at + 2);
            const bool family =
                ((hw1 & 0xFFB0) == 0xEEA0 || (hw1 & 0xFFB0) == 0xEE90) && (hw2 & 0x0E10) == 0x0A00;
            if (family) ++((hw2 & 0x0100) ? count.dual : count.single);
            at += 4;
        }
        return count;
    }

  private:
    bool isData(uint32_t at) const {
        bool data = false;
        for (const auto& [address, d] : mapping_) {
            if (address > at) break;
            data = d;
        }
        return data;
    }
    uint16_t halfword(uint32_t at) const {
        uint16_t hw;
        std::memcpy(&hw, memory_[0].data() + (at - base_), 2);
        return hw;
    }

    const ElfImage& image_;
    std::array<std::vector<uint8_t>, regionCount> memory_;
    uint32_t base_ = 0;
    std::vector<std::pair<uint32_t, bool>> mapping_;
};

// Functions without loops, with the number of std::fmaf / std::fma calls their source holds.
// More fused instructions would mean the compiler contracted a plain multiply and add; fewer,
// that a call went to the library instead.
struct Expected {
    const char* function;
    int single;
    int dual;
};
// Gain's and master's coefficients as their knobs move.
constexpr Expected fusedByKnobSteps[] = {
    {"_Z15updateGainStagef", 4, 0},
    {"_Z11updateLevelf", 1, 0},
};
// The clipper step holds the two interpolation points, the FIR's nineteen accumulations and, for
// each of the frame's four points, the last step of the curve and its exponential's eight double
// fusions.
constexpr Expected clipperStep = {"_Z11clipperStepR10ClipperRunf", 2 + 19 + 4, 4 * 8};
constexpr Expected fusedByStages[] = {
    clipperStep,
    {"_Z13toneStackStepR12ToneStackRund", 0, 9},
};

// A frame's fused multiply-adds as the stages' sources write them. An order-N section's sums take
// 2N - 1 in its precision: the feed-forward sum's first product is a plain multiply.
FusedCount fusedBySections(std::initializer_list<SectionGroup> groups) {
    FusedCount count;
    for (const SectionInfo& s : sectionTable)
        if (std::find(groups.begin(), groups.end(), s.group) != groups.end())
            (s.doublePrecision ? count.dual : count.single) += 2 * s.order - 1;
    return count;
}

FusedCount operator+(FusedCount a, FusedCount b) {
    return {a.single + b.single, a.dual + b.dual};
}
FusedCount operator*(int n, FusedCount a) {
    return {n * a.single, n * a.dual};
}

// The double-precision image runs every frame in one of its scheduled loops. A call's first frame
// enters in a block of its own, then each of two blocks has one frame leave (tone stack, level,
// voicing) while the next enters (input stage, clipper); a block for each phase has the last one
// leave: three times what a frame enters with and four times what it leaves with. With the knobs
// moving, gain's coefficients step as a frame enters and master's as one leaves.
TEST(ImageContent, ScheduledLoopsFuseExactlyWhatTheStagesWrite) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    const ElfImage image = ElfImage::fromFile(mainImagePath);
    const Code code(image);
    const FusedCount enters = fusedBySections({SectionGroup::front, SectionGroup::preClip}) +
                              FusedCount{clipperStep.single, clipperStep.dual};
    const FusedCount leaves =
        fusedBySections({SectionGroup::tone, SectionGroup::level, SectionGroup::voicing});
    const FusedCount gainStep = {fusedByKnobSteps[0].single, fusedByKnobSteps[0].dual};
    const FusedCount levelStep = {fusedByKnobSteps[1].single, fusedByKnobSteps[1].dual};
    const std::pair<const char*, FusedCount> loops[] = {
        {"kvRunFramesAtRestM7", 3 * enters + 4 * leaves},
        {"kvRunFramesMovingM7", 3 * (enters + gainStep) + 4 * (leaves + levelStep)},
    };
    for (const auto& [function, expected] : loops) {
        const FusedCount c = code.fused(function);
        EXPECT_EQ(c.single, expected.single) << function;
        EXPECT_EQ(c.dual, expected.dual) << function;
    }
    // What runs beside the loops, on Init and as the knobs move.
    for (const Expected& e : fusedByKnobSteps) {
        const FusedCount c = code.fused(e.function);
        EXPECT_EQ(c.single, e.single) << e.function;
        EXPECT_EQ(c.dual, e.dual) << e.function;
    }
}

// Without a double-precision unit the single-precision fusions stay inline and the double ones
// become calls of the image's own correctly rounded fma.
TEST(ImageContent, SinglePrecisionImageFusesFloatsInlineAndCallsItsOwnFma) {
    KESTROVAINE_REQUIRE_IMAGE(singlePrecisionImagePath);
    const ElfImage image = ElfImage::fromFile(singlePrecisionImagePath);
    const Code code(image);
    // Its clipper step calls the curve of a point as a local function, with the integer
    // exponential inlined there, so only the bound from above holds for the step itself.
    for (const auto& table :
         {std::span<const Expected>(fusedByKnobSteps), std::span<const Expected>(fusedByStages)})
        for (const Expected& e : table) {
            const FusedCount c = code.fused(e.function);
            EXPECT_LE(c.single, e.single) << e.function;
            EXPECT_EQ(c.dual, 0) << e.function;
        }
    EXPECT_TRUE(image.findSymbol("fma"));
    EXPECT_FALSE(image.findSymbol("fmaf"));
}

// The image calls nothing outside itself and touches no library state: no error number, no
// reentrancy structure, no library exponential or fused routine; block move and clear are in.
TEST(ImageContent, SelfContainedWithNoLibraryState) {
    for (const std::string& path : {mainImagePath, singlePrecisionImagePath}) {
        SCOPED_TRACE(path);
        KESTROVAINE_REQUIRE_IMAGE(path);
        const ElfImage image = ElfImage::fromFile(path);
        for (const auto& s : image.symbols())
            if (!s.name.empty()) {
                EXPECT_TRUE(s.defined) << "undefined symbol " << s.name;
            }
        for (const char* name :
             {"errno", "__errno", "_impure_ptr", "_impure_data", "_global_impure_ptr", "expf",
              "exp", "fmaf", "__math_oflowf", "__math_uflowf", "malloc"})
            EXPECT_FALSE(image.findSymbol(name)) << name;
        EXPECT_TRUE(image.findSymbol("memcpy"));
        EXPECT_TRUE(image.findSymbol("memset"));
        for (const auto& rel : image.relocations()) EXPECT_TRUE(image.symbols()[rel.symbol].region);
    }
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    const ElfImage image = ElfImage::fromFile(mainImagePath);
    for (const char* name : {"fma", "__aeabi_dmul", "__aeabi_dadd", "__aeabi_ddiv"})
        EXPECT_FALSE(image.findSymbol(name)) << name;
}

// Names as written, not mangled, each in its region; local symbols are kept too.
TEST(ImageContent, SymbolsNamedAfterEntriesTablesAndState) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    const ElfImage image = ElfImage::fromFile(mainImagePath);
    using kestrovaine::host::Region;
    const std::pair<const char*, Region> named[] = {{"KestrovaineInit", kestrovaine::host::code},
                                                    {"KestrovaineProcess", kestrovaine::host::code},
                                                    {"pow4", kestrovaine::host::constants},
                                                    {"pow0_5", kestrovaine::host::constants},
                                                    {"numEQ", kestrovaine::host::state},
                                                    {"yPost10", kestrovaine::host::state},
                                                    {"xFIRAntiAliasing", kestrovaine::host::state},
                                                    {"knobTrebleOld", kestrovaine::host::state}};
    for (const auto& [name, region] : named) {
        const auto s = image.findSymbol(name);
        ASSERT_TRUE(s) << name;
        EXPECT_EQ(s->region, region) << name;
    }
    EXPECT_EQ(image.findSymbol("pow4")->size, 1024u);
    EXPECT_EQ(image.findSymbol("xFIRAntiAliasing")->size, 160u);
    const auto name = image.findSymbol("_ZN12_GLOBAL__N_1L13algorithmNameE");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->binding, 0);  // STB_LOCAL
    const auto absolute = image.findSymbol("Algorithm.axf");
    ASSERT_TRUE(absolute);
    EXPECT_FALSE(absolute->region);
    EXPECT_EQ(absolute->binding, 1);  // STB_GLOBAL
}

}  // namespace
