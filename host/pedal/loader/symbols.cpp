/*
 * Reads the symbol table and the relocation entries of an ELF image into plain lists, and refuses
 * the image through fail when an entry does not hold up. readSymbols comes first, because
 * readRelocations looks up each entry's symbol in the table it returns. Both use Regions to turn a
 * section index into one of the regions, and both test an index or a size before relying on it.
 * Nothing is patched here; the result is a list of sites that have passed the checks.
 */
#include <algorithm>

#include "host/pedal/loader/descriptor.h"
#include "host/pedal/loader/elf_stages.h"

namespace kestrovaine::host::elf {
namespace {

// Gives the bytes a relocation patches, with 0 standing for a type that readRelocations must
// refuse. The supported types all patch four bytes, and checkNoSiteTwice has that width built in,
// so a type of another width needs a change there too.
uint32_t relocationWidth(uint32_t type) {
    switch (type) {
        case reloc::abs32:
        case reloc::rel32:
        case reloc::thmCall:
        case reloc::thmJump24:
        case reloc::thmJump19:
        case reloc::thmMovwAbsNc:
        case reloc::thmMovtAbs:
            return 4;
        default:
            return 0;
    }
}

bool isBranch(uint32_t type) {
    return type == reloc::thmCall || type == reloc::thmJump24 || type == reloc::thmJump19;
}

// A symbol in a region lies wholly inside it; a Thumb function's address carries bit 0.
void checkExtent(const SymbolInfo& s, const RegionInfo& region, const std::string& what) {
    // With bit 0 left in, a function that ends exactly at the region's end would seem to run one
    // byte past it. A function at 0x101 of 16 bytes starts at 0x100 and ends at 0x110.
    const uint32_t start = s.type == sttFunc ? s.value & ~1u : s.value;
    // The first test keeps the subtraction from going below zero, and the 64-bit sum keeps a huge
    // size from wrapping round to a small one. A symbol of size 0 exactly at the region's end
    // passes.
    if (start < region.linkAddress || uint64_t{start} - region.linkAddress + s.size > region.size)
        fail(what + " '" + s.name + "' at " + hex32(s.value) + " (" + std::to_string(s.size) +
             " bytes) lies outside its region " + regionNames[*s.region] + " (" +
             std::to_string(region.size) + " bytes at " + hex32(region.linkAddress) + ")");
}

// Relocation sections are named for the section they patch; one under another type would be
// skipped silently and leave every address it should move at its link value.
void checkRelocationSectionTypes(const std::vector<Section>& sections) {
    for (uint32_t i = 1; i < sections.size(); ++i) {
        const Section& s = sections[i];
        for (const char* region : regionNames) {
            const std::string rel = std::string(".rel") + region;
            // A SHT_RELA section passes this test because readRelocations refuses that type
            // itself, with its own message.
            if ((s.name == rel || s.name == ".rela" + std::string(region)) && s.type != shtRel &&
                s.type != shtRela)
                fail(s.name + " is named for the relocations of " + region + " but has type " +
                     std::to_string(s.type) + ", not SHT_REL");
        }
    }
}

// Takes the list by value, so that sorting it leaves the caller's order alone. Once sorted by
// region and place, any overlap shows up between two neighbours, so one pass is enough.
void checkNoSiteTwice(std::vector<Relocation> relocations) {
    std::sort(relocations.begin(), relocations.end(), [](const Relocation& a, const Relocation& b) {
        return a.placeRegion != b.placeRegion ? a.placeRegion < b.placeRegion : a.place < b.place;
    });
    for (size_t i = 1; i < relocations.size(); ++i) {
        const Relocation& a = relocations[i - 1];
        const Relocation& b = relocations[i];
        // The sort makes the difference non-negative. Sites at 0x100 and 0x102 are 2 apart and
        // fail; 0x100 and 0x104 just touch and pass.
        if (a.placeRegion == b.placeRegion && b.place - a.place < 4)
            fail(relocationName(b.type) + " at " + hex32(b.place) + " overlaps " +
                 relocationName(a.type) + " at " + hex32(a.place) +
                 ": a site may be relocated only once");
    }
}

}  // namespace

// Builds a table whose positions equal the ELF symbol indexes, so a relocation's symbol number can
// index it directly. Entry 0, the reserved null symbol, stays default-made.
SymbolTable readSymbols(const FileView& f, const std::vector<Section>& sections,
                        const Regions& regions) {
    SymbolTable table;
    int found = -1;
    for (uint32_t i = 1; i < sections.size(); ++i) {
        if (sections[i].type != shtSymtab) continue;
        // Relocation sections are later compared with this one table's index, so a second table
        // would make the choice ambiguous.
        if (found >= 0) fail("more than one symbol table");
        found = static_cast<int>(i);
    }
    if (found < 0) fail("no symbol table");
    table.section = static_cast<uint32_t>(found);
    const Section& symtab = sections[table.section];
    if (symtab.entsize != symSize)
        fail(symtab.name + ": entry size " + std::to_string(symtab.entsize) + " is not 16");
    if (symtab.size % symSize) fail(symtab.name + ": size is not a whole number of entries");
    if (symtab.link == 0 || symtab.link >= sections.size() ||
        sections[symtab.link].type != shtStrtab)
        fail(symtab.name + ": string table index " + std::to_string(symtab.link) +
             " is not a string table");
    const Section& strtab = sections[symtab.link];
    const uint32_t count = symtab.size / symSize;
    // Checked before the allocation below, so that a size field in the image cannot demand an
    // arbitrary amount of memory.
    if (count > maxSymbols)
        fail(symtab.name + " holds " + std::to_string(count) + " symbols, over the limit of " +
             std::to_string(maxSymbols));
    table.symbols.assign(count, {});
    NameReader names(f, strtab);
    const std::span<const uint8_t> b = f.bytes();
    for (uint32_t i = 1; i < count; ++i) {
        const uint64_t e = uint64_t{symtab.offset} + uint64_t{i} * symSize;
        const std::string what = "symbol " + std::to_string(i);
        SymbolInfo& s = table.symbols[i];
        s.name = names(get32(b, e), what);
        s.value = get32(b, e + 4);
        s.size = get32(b, e + 8);
        // One byte holds both fields: 0x12 gives type 2 from the low half and binding 1 from the
        // high half.
        s.type = b[e + 12] & 0xF;
        s.binding = b[e + 12] >> 4;
        const uint16_t shndx = get16(b, e + 14);
        s.defined = shndx != shnUndef;
        if (shndx == shnCommon) fail(what + " '" + s.name + "' is a common symbol");
        // Undefined and absolute symbols stay in the table without a region. They do no harm until
        // a relocation names one, which readRelocations refuses.
        if (shndx == shnUndef || shndx == shnAbs) continue;
        if (shndx >= shnLoreserve || shndx >= sections.size())
            fail(what + " '" + s.name + "': section index " + std::to_string(shndx) +
                 " is out of range");
        // A symbol in a section that backs no region, such as debug data, keeps its region empty
        // and skips the extent check.
        for (int r = 0; r < regionCount; ++r)
            if (regions.section[r] == shndx) s.region = static_cast<Region>(r);
        // Section symbols are unnamed in the string table; messages name them by their section.
        if (s.type == sttSection && s.name.empty()) s.name = sections[shndx].name;
        if (s.region) checkExtent(s, regions.info[*s.region], what);
    }
    return table;
}

// Collects the relocations of the code and constants regions from all SHT_REL sections, in file
// order, checking each entry's type, place and symbol before it is kept.
std::vector<Relocation> readRelocations(const FileView& f, const std::vector<Section>& sections,
                                        const Regions& regions, const SymbolTable& symtab) {
    checkRelocationSectionTypes(sections);
    std::vector<Relocation> relocations;
    const std::span<const uint8_t> b = f.bytes();
    for (uint32_t i = 1; i < sections.size(); ++i) {
        const Section& rs = sections[i];
        if (rs.type == shtRela)
            fail(rs.name + ": RELA relocations are not part of this image format");
        if (rs.type != shtRel) continue;
        if (rs.info == 0 || rs.info >= sections.size())
            fail(rs.name + ": target section index " + std::to_string(rs.info) +
                 " is out of range");
        // Sections that are not loaded, such as debug data, have nothing to patch in memory, so
        // their relocations are skipped before their layout is checked.
        if (!(sections[rs.info].flags & shfAlloc)) continue;
        if (rs.link != symtab.section) fail(rs.name + " does not use the symbol table");
        if (rs.entsize != relSize)
            fail(rs.name + ": entry size " + std::to_string(rs.entsize) + " is not 8");
        if (rs.size % relSize) fail(rs.name + ": size is not a whole number of entries");
        int target = -1;
        for (int r = 0; r < regionCount; ++r)
            if (regions.section[r] == rs.info) target = r;
        if (target != code && target != constants)
            fail(rs.name + ": relocations of " + sections[rs.info].name +
                 " cannot be applied (no file contents)");
        const RegionInfo& region = regions.info[target];
        // Sites are four bytes each and may not overlap.
        if (rs.size / relSize > region.size / 4)
            fail(rs.name + " holds " + std::to_string(rs.size / relSize) +
                 " relocations, more than the " + std::to_string(region.size) + " bytes of " +
                 regionNames[target] + " can take");
        relocations.reserve(relocations.size() + rs.size / relSize);
        for (uint32_t k = 0; k < rs.size / relSize; ++k) {
            const uint64_t e = uint64_t{rs.offset} + uint64_t{k} * relSize;
            Relocation rel;
            rel.place = get32(b, e);
            const uint32_t info = get32(b, e + 4);
            // The low byte is the type and the upper 24 bits the symbol: 0x0000050A is type 10
            // against symbol 5.
            rel.type = info & 0xFF;
            rel.symbol = info >> 8;
            rel.placeRegion = static_cast<Region>(target);
            const auto what = [&] { return rs.name + " entry " + std::to_string(k); };
            const uint32_t width = relocationWidth(rel.type);
            if (width == 0)
                fail(what() + ": relocation " + relocationName(rel.type) + " is not supported");
            if (rel.place < region.linkAddress ||
                uint64_t{rel.place} - region.linkAddress + width > region.size)
                fail(what() + ": " + relocationName(rel.type) + " at " + hex32(rel.place) + " (" +
                     std::to_string(width) + " bytes) lies outside " + regionNames[target]);
            if (rel.symbol == 0 || rel.symbol >= symtab.symbols.size())
                fail(what() + ": symbol index " + std::to_string(rel.symbol) +
                     " is not a symbol of " + sections[symtab.section].name);
            const SymbolInfo& sym = symtab.symbols[rel.symbol];
            if (!sym.region)
                fail(what() + ": symbol '" + sym.name + "' is not defined in a region");
            // A branch encodes a distance, which survives a move only if both of its ends move
            // together.
            if (isBranch(rel.type) && sym.region != rel.placeRegion)
                fail(what() + ": branch to '" + sym.name + "' leaves " + regionNames[target]);
            relocations.push_back(rel);
        }
    }
    // Runs on the whole list, since two relocation sections may patch the same region.
    checkNoSiteTwice(relocations);
    return relocations;
}

}  // namespace kestrovaine::host::elf
