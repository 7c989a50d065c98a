#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "host/pedal/loader/elf_image.h"

// The loader's stages, in the order ElfImage runs them. Each takes what the stages before it
// established and throws an ImageError naming the field or entry it refuses. Exposed so that each
// stage can be tested on its own.

namespace kestrovaine::host::elf {

inline constexpr uint32_t ehdrSize = 52;
inline constexpr uint32_t phdrSize = 32;
inline constexpr uint32_t shdrSize = 40;
inline constexpr uint32_t symSize = 16;
inline constexpr uint32_t relSize = 8;

inline constexpr uint16_t etExec = 2;
inline constexpr uint16_t emArm = 40;
inline constexpr uint32_t ptLoad = 1;
inline constexpr uint32_t pfX = 1, pfW = 2, pfR = 4;
inline constexpr uint32_t shtProgbits = 1, shtSymtab = 2, shtStrtab = 3, shtRela = 4, shtNobits = 8,
                          shtRel = 9, shtArmAttributes = 0x70000003;
inline constexpr uint32_t shfWrite = 1, shfAlloc = 2, shfExec = 4;
inline constexpr uint16_t shnUndef = 0, shnLoreserve = 0xFF00, shnAbs = 0xFFF1, shnCommon = 0xFFF2;
inline constexpr uint8_t sttObject = 1, sttFunc = 2, sttSection = 3;
// A module has a few hundred symbols.
inline constexpr uint32_t maxSymbols = 1u << 16;
// Regions are placed on page boundaries at most; a larger alignment is no module's need.
inline constexpr uint32_t maxRegionAlignment = 4096;

[[noreturn]] void fail(const std::string& what);

inline uint32_t get32(std::span<const uint8_t> b, uint64_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
inline uint16_t get16(std::span<const uint8_t> b, uint64_t off) {
    uint16_t v;
    std::memcpy(&v, b.data() + off, 2);
    return v;
}
inline void put32(std::span<uint8_t> b, uint64_t off, uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
}
inline void put16(std::span<uint8_t> b, uint64_t off, uint16_t v) {
    std::memcpy(b.data() + off, &v, 2);
}

// Bounds-checked view of the file: every read names what it was reading.
class FileView {
  public:
    explicit FileView(std::span<const uint8_t> b) : b_(b) {}
    void need(uint64_t off, uint64_t len, const std::string& what) const;
    uint32_t u32(uint64_t off, const char* what) const {
        need(off, 4, what);
        return get32(b_, off);
    }
    uint16_t u16(uint64_t off, const char* what) const {
        need(off, 2, what);
        return get16(b_, off);
    }
    std::span<const uint8_t> bytes() const { return b_; }
    size_t size() const { return b_.size(); }

  private:
    std::span<const uint8_t> b_;
};

struct Section {
    std::string name;
    uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0, align = 0,
             entsize = 0;
};

// The names read from one string table. Each is bounded, and so is their sum: entries that all
// point at one long name would otherwise cost their count times its length.
class NameReader {
  public:
    NameReader(const FileView& f, const Section& table)
        : f_(f), table_(table), budget_(2 * uint64_t{table.size} + 65536) {}
    // The NUL-terminated name at `index`; `what` names the entry for messages.
    std::string operator()(uint32_t index, const std::string& what);

  private:
    const FileView& f_;
    const Section& table_;
    uint64_t budget_;
};

struct Headers {
    uint32_t entry = 0, phoff = 0, shoff = 0;
    uint16_t phnum = 0, shnum = 0, shstrndx = 0;
};

// Stage 1: the ELF header, then the section headers with their names.
Headers readHeaders(const FileView& f);
std::vector<Section> readSections(const FileView& f, const Headers& h);

// Stage 2: the three regions among the sections, the segments that must carry exactly them, the
// entry routine, the symbols and the relocation entries.
struct Regions {
    std::array<RegionInfo, regionCount> info{};
    std::array<uint32_t, regionCount> section{};  // index of each region's section
};
Regions findRegions(const std::vector<Section>& sections);
void checkSegments(const FileView& f, const Headers& h, const Regions& regions);
void checkEntry(uint32_t entry, const Regions& regions);
struct SymbolTable {
    uint32_t section = 0;
    std::vector<SymbolInfo> symbols;
};
SymbolTable readSymbols(const FileView& f, const std::vector<Section>& sections,
                        const Regions& regions);
std::vector<Relocation> readRelocations(const FileView& f, const std::vector<Section>& sections,
                                        const Regions& regions, const SymbolTable& symtab);

// Stage 3: each region's bytes copied to its memory, which must hold it at its aligned base.
void mapRegions(std::span<const uint8_t> file, const std::array<RegionInfo, regionCount>& regions,
                const RegionBases& bases,
                const std::array<std::span<uint8_t>, regionCount>& memory);

// Stage 4: one function per relocation family. Each patches the four bytes of its site for the
// chosen bases, refuses an instruction of the wrong kind, and returns the addresses the patched
// word or instruction may refer to, which the caller checks against the symbol's region.
struct Site {
    std::span<uint8_t, 4> bytes;
    uint32_t place = 0;       // where the site lies at the chosen bases
    uint32_t moveTarget = 0;  // displacement of the symbol's region
    uint32_t movePlace = 0;   // displacement of the site's own region
};
struct TargetRange {
    uint32_t first = 0, last = 0;  // inclusive
};
// The 16-bit immediate of a Thumb-2 MOVW/MOVT: imm4:i:imm3:imm8 over its two halfwords.
uint16_t thumbImm16(uint16_t hw1, uint16_t hw2);
TargetRange relocateAbs32(const Site& s);
TargetRange relocateRel32(const Site& s);
TargetRange relocateThumbBranch(const Site& s, uint32_t type);
TargetRange relocateThumbMovw(const Site& s);
TargetRange relocateThumbMovt(const Site& s);
void applyRelocations(const std::array<RegionInfo, regionCount>& regions,
                      const std::vector<SymbolInfo>& symbols,
                      const std::vector<Relocation>& relocations, const RegionBases& bases,
                      const std::array<std::span<uint8_t>, regionCount>& memory);

// Stage 5: the descriptor's words are relocated as a loader expects them to be, and hold what the
// firmware expects once loaded.
void checkDescriptorRelocations(const std::vector<Relocation>& relocations,
                                const std::vector<SymbolInfo>& symbols, uint32_t codeLink);
Descriptor checkDescriptor(const std::array<RegionInfo, regionCount>& regions,
                           const RegionBases& bases,
                           const std::array<std::span<uint8_t>, regionCount>& memory);

}  // namespace kestrovaine::host::elf
