#include "host/pedal/loader/descriptor.h"
#include "host/pedal/loader/elf_stages.h"

namespace kestrovaine::host::elf {
namespace {

constexpr TargetRange anywhere{0, 0xFFFFFFFF};

void setThumbImm16(uint16_t& hw1, uint16_t& hw2, uint16_t imm) {
    hw1 = static_cast<uint16_t>((hw1 & 0xFBF0) | ((imm >> 12) & 0x000F) | ((imm >> 1) & 0x0400));
    hw2 = static_cast<uint16_t>((hw2 & 0x8F00) | ((imm << 4) & 0x7000) | (imm & 0x00FF));
}

// Adds `add` to the immediate of a MOVW (or MOVT when `high`) and returns the new immediate.
uint16_t addToMovImmediate(const Site& s, bool high, uint16_t add) {
    uint16_t hw1 = get16(s.bytes, 0), hw2 = get16(s.bytes, 2);
    if ((hw1 & 0xFBF0) != (high ? 0xF2C0 : 0xF240) || (hw2 & 0x8000) != 0)
        fail(std::string("is not on a ") + (high ? "MOVT" : "MOVW") + " instruction");
    const auto imm = static_cast<uint16_t>(thumbImm16(hw1, hw2) + add);
    setThumbImm16(hw1, hw2, imm);
    put16(s.bytes, 0, hw1);
    put16(s.bytes, 2, hw2);
    return imm;
}

int32_t signExtend(uint32_t value, int bits) {
    const uint32_t sign = 1u << (bits - 1);
    return static_cast<int32_t>((value ^ sign) - sign);
}

// A word or branch against a named function or object refers to that symbol: a word to an
// address within it (or just past its end), a branch to its start. A relocation whose type or
// symbol was changed then no longer matches its site.
void checkAgainstSymbol(const Relocation& rel, const SymbolInfo& sym, const TargetRange& target,
                        uint32_t move, const std::string& context) {
    if ((sym.type != sttFunc && sym.type != sttObject) || target.first != target.last) return;
    const uint32_t start = (sym.type == sttFunc ? sym.value & ~1u : sym.value) + move;
    const bool branch =
        rel.type == reloc::thmCall || rel.type == reloc::thmJump24 || rel.type == reloc::thmJump19;
    const uint32_t to = sym.type == sttFunc ? target.first & ~1u : target.first;
    if (branch ? to != start : to - start > sym.size)
        fail(context + ": its target " + hex32(target.first) + " is not " +
             (branch ? "the start of " : "within ") + "'" + sym.name + "' (" +
             std::to_string(sym.size) + " bytes at " + hex32(start) + ")");
}

}  // namespace

uint16_t thumbImm16(uint16_t hw1, uint16_t hw2) {
    return static_cast<uint16_t>(((hw1 & 0x000F) << 12) | ((hw1 & 0x0400) << 1) |
                                 ((hw2 & 0x7000) >> 4) | (hw2 & 0x00FF));
}

TargetRange relocateAbs32(const Site& s) {
    const uint32_t v = get32(s.bytes, 0) + s.moveTarget;
    put32(s.bytes, 0, v);
    return {v, v};
}

TargetRange relocateRel32(const Site& s) {
    const uint32_t v = get32(s.bytes, 0) + s.moveTarget - s.movePlace;
    put32(s.bytes, 0, v);
    return {s.place + v, s.place + v};
}

// Branches join two places of one region, which moves as a whole: nothing to patch, but the
// instruction must be the branch its type names and land inside the region.
TargetRange relocateThumbBranch(const Site& s, uint32_t type) {
    const uint16_t hw1 = get16(s.bytes, 0), hw2 = get16(s.bytes, 2);
    if ((hw1 & 0xF800) != 0xF000) fail("is not on a 32-bit Thumb branch");
    const uint32_t sBit = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
    int32_t offset = 0;
    if (type == reloc::thmJump19) {
        if ((hw2 & 0xD000) != 0x8000 || ((hw1 >> 6) & 0xE) == 0xE)
            fail("is not on a conditional B.W instruction");
        offset = signExtend(
            sBit << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3Fu) << 12 | (hw2 & 0x7FFu) << 1, 21);
    } else {
        const uint32_t kind = hw2 & 0xD000;
        if (kind != 0xD000 && kind != 0x9000) fail("is not on a BL or B.W instruction");
        const uint32_t i1 = ~(j1 ^ sBit) & 1, i2 = ~(j2 ^ sBit) & 1;
        offset = signExtend(
            sBit << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FFu) << 12 | (hw2 & 0x7FFu) << 1, 25);
    }
    const uint32_t to = s.place + 4 + static_cast<uint32_t>(offset);
    return {to, to};
}

// The low half says nothing on its own about where the address points.
TargetRange relocateThumbMovw(const Site& s) {
    addToMovImmediate(s, false, static_cast<uint16_t>(s.moveTarget));
    return anywhere;
}

// Each half is fixed on its own, so the low half must not carry into the high one.
TargetRange relocateThumbMovt(const Site& s) {
    if (s.moveTarget & 0xFFFF)
        fail("cannot be applied: the base of its region must keep the link address's low 16 bits");
    const uint32_t high =
        uint32_t{addToMovImmediate(s, true, static_cast<uint16_t>(s.moveTarget >> 16))} << 16;
    return {high, high | 0xFFFF};
}

void applyRelocations(const std::array<RegionInfo, regionCount>& regions,
                      const std::vector<SymbolInfo>& symbols,
                      const std::vector<Relocation>& relocations, const RegionBases& bases,
                      const std::array<std::span<uint8_t>, regionCount>& memory) {
    for (const Relocation& rel : relocations) {
        const SymbolInfo& sym = symbols[rel.symbol];
        const Region to = *sym.region;
        const Region from = rel.placeRegion;
        const uint32_t movePlace = bases[from] - regions[from].linkAddress;
        const uint32_t at = rel.place - regions[from].linkAddress;
        const Site site{memory[from].subspan(at).first<4>(), rel.place + movePlace,
                        bases[to] - regions[to].linkAddress, movePlace};
        const std::string context =
            relocationName(rel.type) + " at " + hex32(rel.place) + " against '" + sym.name + "'";
        TargetRange target;
        try {
            switch (rel.type) {
                case reloc::abs32:
                    target = relocateAbs32(site);
                    break;
                case reloc::rel32:
                    target = relocateRel32(site);
                    break;
                case reloc::thmCall:
                case reloc::thmJump24:
                case reloc::thmJump19:
                    target = relocateThumbBranch(site, rel.type);
                    break;
                case reloc::thmMovwAbsNc:
                    target = relocateThumbMovw(site);
                    break;
                case reloc::thmMovtAbs:
                    target = relocateThumbMovt(site);
                    break;
                default:
                    fail("is not supported");
            }
        } catch (const ImageError& e) {
            fail(context + " " + e.what());
        }
        const uint64_t begin = bases[to], end = begin + regions[to].size;
        if (target.last < begin || target.first >= end)
            fail(context + ": its target " + hex32(target.first) +
                 (target.first == target.last ? "" : "-" + hex32(target.last)) + " lies outside " +
                 regionNames[to] + " (" + std::to_string(regions[to].size) + " bytes at " +
                 hex32(bases[to]) + ")");
        checkAgainstSymbol(rel, sym, target, bases[to] - regions[to].linkAddress, context);
    }
}

}  // namespace kestrovaine::host::elf
