#include "host/loader/elf_image.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kestrovaine::host {
namespace {

constexpr uint32_t ehdrSize = 52;
constexpr uint32_t phdrSize = 32;
constexpr uint32_t shdrSize = 40;
constexpr uint32_t symSize = 16;
constexpr uint32_t relSize = 8;

constexpr uint16_t etExec = 2;
constexpr uint16_t emArm = 40;
constexpr uint32_t ptLoad = 1;
constexpr uint32_t pfX = 1, pfW = 2, pfR = 4;
constexpr uint32_t shtProgbits = 1, shtSymtab = 2, shtStrtab = 3, shtRela = 4, shtNobits = 8,
                   shtRel = 9;
constexpr uint32_t shfWrite = 1, shfAlloc = 2, shfExec = 4;
constexpr uint16_t shnUndef = 0, shnLoreserve = 0xFF00, shnAbs = 0xFFF1, shnCommon = 0xFFF2;

std::string hex(uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

[[noreturn]] void fail(const std::string& what) {
    throw ImageError(what);
}

uint32_t get32(std::span<const uint8_t> b, uint64_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
uint16_t get16(std::span<const uint8_t> b, uint64_t off) {
    uint16_t v;
    std::memcpy(&v, b.data() + off, 2);
    return v;
}
void put32(std::span<uint8_t> b, uint64_t off, uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
}
void put16(std::span<uint8_t> b, uint64_t off, uint16_t v) {
    std::memcpy(b.data() + off, &v, 2);
}

// Bounds-checked view of the file: every read names what it was reading.
class FileView {
  public:
    explicit FileView(std::span<const uint8_t> b) : b_(b) {}
    void need(uint64_t off, uint64_t len, const std::string& what) const {
        if (off > b_.size() || len > b_.size() - off)
            fail(what + " (offset " + hex(off) + ", " + std::to_string(len) +
                 " bytes) lies outside the file of " + std::to_string(b_.size()) + " bytes");
    }
    uint32_t u32(uint64_t off, const std::string& what) const {
        need(off, 4, what);
        return get32(b_, off);
    }
    uint16_t u16(uint64_t off, const std::string& what) const {
        need(off, 2, what);
        return get16(b_, off);
    }
    uint8_t u8(uint64_t off, const std::string& what) const {
        need(off, 1, what);
        return b_[off];
    }
    size_t size() const { return b_.size(); }

  private:
    std::span<const uint8_t> b_;
};

struct Section {
    std::string name;
    uint32_t type, flags, addr, offset, size, link, info, align, entsize;
};

// A NUL-terminated name inside a string table section.
std::string tableString(const FileView& f, const Section& table, uint32_t index,
                        const std::string& what) {
    if (index >= table.size)
        fail(what + ": name index " + std::to_string(index) + " lies outside " + table.name + " (" +
             std::to_string(table.size) + " bytes)");
    std::string s;
    for (uint32_t i = index; i < table.size; ++i) {
        const char c = static_cast<char>(f.u8(uint64_t{table.offset} + i, what));
        if (c == '\0') return s;
        s.push_back(c);
    }
    fail(what + ": name at index " + std::to_string(index) + " of " + table.name +
         " is not NUL-terminated");
}

bool isBranch(uint32_t type) {
    return type == reloc::thmCall || type == reloc::thmJump24 || type == reloc::thmJump19;
}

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

// The 16-bit immediate of a Thumb-2 MOVW/MOVT: imm4:i:imm3:imm8 over two halfwords.
uint16_t thumbImm16(uint16_t hw1, uint16_t hw2) {
    return static_cast<uint16_t>(((hw1 & 0x000F) << 12) | ((hw1 & 0x0400) << 1) |
                                 ((hw2 & 0x7000) >> 4) | (hw2 & 0x00FF));
}
void setThumbImm16(uint16_t& hw1, uint16_t& hw2, uint16_t imm) {
    hw1 = static_cast<uint16_t>((hw1 & 0xFBF0) | ((imm >> 12) & 0x000F) | ((imm >> 1) & 0x0400));
    hw2 = static_cast<uint16_t>((hw2 & 0x8F00) | ((imm << 4) & 0x7000) | (imm & 0x00FF));
}

bool isThumbMovw(uint16_t hw1, uint16_t hw2) {
    return (hw1 & 0xFBF0) == 0xF240 && (hw2 & 0x8000) == 0;
}
bool isThumbMovt(uint16_t hw1, uint16_t hw2) {
    return (hw1 & 0xFBF0) == 0xF2C0 && (hw2 & 0x8000) == 0;
}

}  // namespace

std::string relocationName(uint32_t type) {
    switch (type) {
        case reloc::abs32:
            return "R_ARM_ABS32";
        case reloc::rel32:
            return "R_ARM_REL32";
        case reloc::thmCall:
            return "R_ARM_THM_CALL";
        case reloc::thmJump24:
            return "R_ARM_THM_JUMP24";
        case reloc::thmMovwAbsNc:
            return "R_ARM_THM_MOVW_ABS_NC";
        case reloc::thmMovtAbs:
            return "R_ARM_THM_MOVT_ABS";
        case reloc::thmJump19:
            return "R_ARM_THM_JUMP19";
        // An unknown type still gets a printable name, so messages can show it.
        default:
            return "type " + std::to_string(type);
    }
}

ElfImage ElfImage::fromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open image '" + path + "'");
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) fail("cannot read image '" + path + "'");
    return fromBytes(std::move(bytes));
}

ElfImage ElfImage::fromBytes(std::vector<uint8_t> bytes) {
    ElfImage image;
    image.bytes_ = std::move(bytes);
    image.parse();
    return image;
}

void ElfImage::parse() {
    const FileView f(bytes_);
    if (f.size() < ehdrSize)
        fail("file of " + std::to_string(f.size()) + " bytes is shorter than an ELF header (52)");
    static constexpr uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
    if (!std::equal(std::begin(magic), std::end(magic), bytes_.begin()))
        fail("not an ELF file (bad magic)");
    if (bytes_[4] != 1) fail("ELF class " + std::to_string(bytes_[4]) + " is not ELFCLASS32");
    if (bytes_[5] != 1)
        fail("ELF data encoding " + std::to_string(bytes_[5]) + " is not little-endian");
    if (bytes_[6] != 1)
        fail("ELF identification version " + std::to_string(bytes_[6]) + " is not 1");
    const uint16_t type = f.u16(16, "e_type");
    if (type != etExec)
        fail("ELF type " + std::to_string(type) + " is not ET_EXEC (a linked image)");
    const uint16_t machine = f.u16(18, "e_machine");
    if (machine != emArm) fail("machine " + std::to_string(machine) + " is not EM_ARM (40)");
    if (f.u32(20, "e_version") != 1) fail("e_version is not 1");
    entry_ = f.u32(24, "e_entry");
    const uint32_t phoff = f.u32(28, "e_phoff");
    const uint32_t shoff = f.u32(32, "e_shoff");
    if (f.u16(40, "e_ehsize") != ehdrSize) fail("e_ehsize is not 52");
    const uint16_t phentsize = f.u16(42, "e_phentsize");
    const uint16_t phnum = f.u16(44, "e_phnum");
    const uint16_t shentsize = f.u16(46, "e_shentsize");
    const uint16_t shnum = f.u16(48, "e_shnum");
    const uint16_t shstrndx = f.u16(50, "e_shstrndx");
    if (phnum == 0) fail("no program headers");
    if (phentsize != phdrSize) fail("e_phentsize " + std::to_string(phentsize) + " is not 32");
    if (shnum == 0) fail("no section headers");
    if (shentsize != shdrSize) fail("e_shentsize " + std::to_string(shentsize) + " is not 40");
    f.need(phoff, uint64_t{phnum} * phdrSize, "program header table");
    f.need(shoff, uint64_t{shnum} * shdrSize, "section header table");
    if (shstrndx >= shnum)
        fail("e_shstrndx " + std::to_string(shstrndx) + " is not below e_shnum " +
             std::to_string(shnum));

    std::vector<Section> sections(shnum);
    for (uint32_t i = 0; i < shnum; ++i) {
        const uint64_t h = shoff + uint64_t{i} * shdrSize;
        const std::string what = "section header " + std::to_string(i);
        Section& s = sections[i];
        s.type = f.u32(h + 4, what);
        s.flags = f.u32(h + 8, what);
        s.addr = f.u32(h + 12, what);
        s.offset = f.u32(h + 16, what);
        s.size = f.u32(h + 20, what);
        s.link = f.u32(h + 24, what);
        s.info = f.u32(h + 28, what);
        s.align = f.u32(h + 32, what);
        s.entsize = f.u32(h + 36, what);
        if (s.type != shtNobits && s.type != 0) f.need(s.offset, s.size, "contents of " + what);
    }
    const Section& shstr = sections[shstrndx];
    if (shstr.type != shtStrtab)
        fail("section name table (section " + std::to_string(shstrndx) + ") is not a string table");
    for (uint32_t i = 1; i < shnum; ++i)
        sections[i].name = tableString(f, shstr, get32(bytes_, shoff + uint64_t{i} * shdrSize),
                                       "section header " + std::to_string(i));

    // The three regions are the three allocated sections; anything else allocated would be lost.
    std::array<int, regionCount> regionSection{-1, -1, -1};
    for (uint32_t i = 1; i < shnum; ++i) {
        const Section& s = sections[i];
        if (!(s.flags & shfAlloc)) continue;
        const auto it = std::find(regionNames.begin(), regionNames.end(), s.name);
        if (it == regionNames.end()) {
            if (s.size == 0) continue;
            fail("allocated section '" + s.name + "' is not one of ER_IROM, ER_SROM, ER_IRAM");
        }
        const int r = static_cast<int>(it - regionNames.begin());
        if (regionSection[r] >= 0) fail("region " + s.name + " appears twice");
        regionSection[r] = static_cast<int>(i);
    }
    for (int r = 0; r < regionCount; ++r) {
        if (regionSection[r] < 0) fail(std::string("region ") + regionNames[r] + " is missing");
        const Section& s = sections[regionSection[r]];
        RegionInfo& info = regions_[r];
        info.linkAddress = s.addr;
        info.size = s.size;
        info.fileSize = s.type == shtNobits ? 0 : s.size;
        info.fileOffset = s.type == shtNobits ? 0 : s.offset;
        info.alignment = s.align == 0 ? 1 : s.align;
        info.writable = (s.flags & shfWrite) != 0;
        info.executable = (s.flags & shfExec) != 0;
        if (info.alignment & (info.alignment - 1))
            fail(s.name + ": alignment " + std::to_string(info.alignment) +
                 " is not a power of two");
        if (uint64_t{s.addr} + s.size > 0x100000000ULL)
            fail(s.name + " runs past the end of the 32-bit address space");
    }
    const std::string name0 = regionNames[code], name1 = regionNames[constants],
                      name2 = regionNames[state];
    if (sections[regionSection[code]].type != shtProgbits || !regions_[code].executable ||
        regions_[code].writable)
        fail(name0 + " must be read-execute code with file contents");
    if (sections[regionSection[constants]].type != shtProgbits || regions_[constants].executable ||
        regions_[constants].writable)
        fail(name1 + " must be read-only data with file contents");
    if (sections[regionSection[state]].type != shtNobits || !regions_[state].writable ||
        regions_[state].executable)
        fail(name2 + " must be writable, not executable, with no file contents");
    for (int a = 0; a < regionCount; ++a) {
        for (int b = a + 1; b < regionCount; ++b) {
            const RegionInfo& x = regions_[a];
            const RegionInfo& y = regions_[b];
            if (x.size && y.size && x.linkAddress < y.linkAddress + uint64_t{y.size} &&
                y.linkAddress < x.linkAddress + uint64_t{x.size})
                fail(std::string("regions ") + regionNames[a] + " and " + regionNames[b] +
                     " overlap");
            if (x.fileSize && y.fileSize && x.fileOffset < y.fileOffset + uint64_t{y.fileSize} &&
                y.fileOffset < x.fileOffset + uint64_t{x.fileSize})
                fail(std::string("file contents of ") + regionNames[a] + " and " + regionNames[b] +
                     " overlap");
        }
    }

    // Each loadable segment must be exactly one region, with that region's access.
    std::array<bool, regionCount> segmentSeen{};
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint64_t h = phoff + uint64_t{i} * phdrSize;
        const std::string what = "program header " + std::to_string(i);
        if (f.u32(h, what) != ptLoad) continue;
        const uint32_t offset = f.u32(h + 4, what), vaddr = f.u32(h + 8, what);
        const uint32_t filesz = f.u32(h + 16, what), memsz = f.u32(h + 20, what);
        const uint32_t flags = f.u32(h + 24, what);
        f.need(offset, filesz, "contents of " + what);
        if (filesz > memsz) fail(what + ": file size exceeds memory size");
        int r = -1;
        for (int k = 0; k < regionCount; ++k)
            if (regions_[k].linkAddress == vaddr && regions_[k].size == memsz) r = k;
        if (r < 0) {
            if (memsz == 0) continue;
            fail(what + " at " + hex(vaddr) + " (" + std::to_string(memsz) +
                 " bytes) is not one of the three regions");
        }
        const RegionInfo& info = regions_[r];
        if (filesz != info.fileSize || (filesz != 0 && offset != info.fileOffset))
            fail(what + " does not hold the file contents of " + regionNames[r]);
        const uint32_t wanted = pfR | (info.writable ? pfW : 0) | (info.executable ? pfX : 0);
        if ((flags & 7) != wanted) fail(what + ": access flags do not match " + regionNames[r]);
        if (segmentSeen[r]) fail(std::string("two segments for ") + regionNames[r]);
        segmentSeen[r] = true;
    }
    for (int r = 0; r < regionCount; ++r)
        if (!segmentSeen[r]) fail(std::string("no loadable segment for ") + regionNames[r]);

    const RegionInfo& c = regions_[code];
    if (!(entry_ & 1) || entry_ - 1 < c.linkAddress ||
        entry_ - 1 >= c.linkAddress + uint64_t{c.size})
        fail("ELF entry " + hex(entry_) + " is not a Thumb address inside ER_IROM");

    // The symbol table: one, with its string table.
    int symtabIndex = -1;
    for (uint32_t i = 1; i < shnum; ++i) {
        if (sections[i].type != shtSymtab) continue;
        if (symtabIndex >= 0) fail("more than one symbol table");
        symtabIndex = static_cast<int>(i);
    }
    if (symtabIndex < 0) fail("no symbol table");
    const Section& symtab = sections[symtabIndex];
    if (symtab.entsize != symSize)
        fail(symtab.name + ": entry size " + std::to_string(symtab.entsize) + " is not 16");
    if (symtab.size % symSize) fail(symtab.name + ": size is not a whole number of entries");
    if (symtab.link == 0 || symtab.link >= shnum || sections[symtab.link].type != shtStrtab)
        fail(symtab.name + ": string table index " + std::to_string(symtab.link) +
             " is not a string table");
    const Section& strtab = sections[symtab.link];
    const uint32_t symbolCount = symtab.size / symSize;
    symbols_.assign(symbolCount, {});
    for (uint32_t i = 1; i < symbolCount; ++i) {
        const uint64_t e = uint64_t{symtab.offset} + uint64_t{i} * symSize;
        const std::string what = "symbol " + std::to_string(i);
        SymbolInfo& s = symbols_[i];
        s.name = tableString(f, strtab, f.u32(e, what), what);
        s.value = f.u32(e + 4, what);
        s.size = f.u32(e + 8, what);
        const uint8_t info = f.u8(e + 12, what);
        s.type = info & 0xF;
        s.binding = info >> 4;
        const uint16_t shndx = f.u16(e + 14, what);
        s.defined = shndx != shnUndef;
        if (shndx == shnUndef || shndx == shnAbs || shndx == shnCommon) {
            if (shndx == shnCommon) fail(what + " '" + s.name + "' is a common symbol");
            continue;
        }
        if (shndx >= shnLoreserve || shndx >= shnum)
            fail(what + " '" + s.name + "': section index " + std::to_string(shndx) +
                 " is out of range");
        for (int r = 0; r < regionCount; ++r)
            if (regionSection[r] == shndx) s.region = static_cast<Region>(r);
    }

    // Relocations: only against the two regions with contents, each against a defined symbol.
    for (uint32_t i = 1; i < shnum; ++i) {
        const Section& rs = sections[i];
        if (rs.type == shtRela)
            fail(rs.name + ": RELA relocations are not part of this image format");
        if (rs.type != shtRel) continue;
        if (rs.info == 0 || rs.info >= shnum)
            fail(rs.name + ": target section index " + std::to_string(rs.info) +
                 " is out of range");
        if (!(sections[rs.info].flags & shfAlloc)) continue;
        if (rs.link != static_cast<uint32_t>(symtabIndex))
            fail(rs.name + " does not use the symbol table");
        if (rs.entsize != relSize)
            fail(rs.name + ": entry size " + std::to_string(rs.entsize) + " is not 8");
        if (rs.size % relSize) fail(rs.name + ": size is not a whole number of entries");
        int target = -1;
        for (int r = 0; r < regionCount; ++r)
            if (regionSection[r] == static_cast<int>(rs.info)) target = r;
        if (target != code && target != constants)
            fail(rs.name + ": relocations of " + sections[rs.info].name +
                 " cannot be applied (no file contents)");
        const RegionInfo& region = regions_[target];
        for (uint32_t k = 0; k < rs.size / relSize; ++k) {
            const uint64_t e = uint64_t{rs.offset} + uint64_t{k} * relSize;
            const std::string what = rs.name + " entry " + std::to_string(k);
            Relocation rel;
            rel.place = f.u32(e, what);
            const uint32_t info = f.u32(e + 4, what);
            rel.type = info & 0xFF;
            rel.symbol = info >> 8;
            rel.placeRegion = static_cast<Region>(target);
            const uint32_t width = relocationWidth(rel.type);
            if (width == 0)
                fail(what + ": relocation " + relocationName(rel.type) + " is not supported");
            if (rel.place < region.linkAddress ||
                uint64_t{rel.place} - region.linkAddress + width > region.size)
                fail(what + ": " + relocationName(rel.type) + " at " + hex(rel.place) + " (" +
                     std::to_string(width) + " bytes) lies outside " + regionNames[target]);
            if (rel.symbol == 0 || rel.symbol >= symbolCount)
                fail(what + ": symbol index " + std::to_string(rel.symbol) +
                     " is not a symbol of " + symtab.name);
            const SymbolInfo& sym = symbols_[rel.symbol];
            if (!sym.defined) fail(what + ": symbol '" + sym.name + "' is not defined in a region");
            if (isBranch(rel.type) && sym.region != rel.placeRegion)
                fail(what + ": branch to '" + sym.name + "' leaves " + regionNames[target]);
            relocations_.push_back(rel);
        }
    }
}

std::map<uint32_t, size_t> ElfImage::relocationCounts() const {
    std::map<uint32_t, size_t> counts;
    for (const Relocation& r : relocations_) ++counts[r.type];
    return counts;
}

std::optional<SymbolInfo> ElfImage::findSymbol(std::string_view name) const {
    for (const SymbolInfo& s : symbols_)
        if (s.name == name && s.type != 3 /* STT_SECTION */) return s;
    return std::nullopt;
}

uint32_t ElfImage::addressOf(const SymbolInfo& symbol, const RegionBases& bases) const {
    // A symbol without a region does not move. Otherwise its offset is carried over: value 0x8011
    // linked at 0x8000 becomes 0x20000011 at base 0x20000000, Thumb bit included.
    if (!symbol.region) return symbol.value;
    return symbol.value - regions_[*symbol.region].linkAddress + bases[*symbol.region];
}

LoadedImage ElfImage::load(const RegionBases& bases,
                           const std::array<std::span<uint8_t>, regionCount>& memory) const {
    for (int r = 0; r < regionCount; ++r) {
        const RegionInfo& info = regions_[r];
        if (memory[r].size() < info.size)
            fail(std::string("memory for ") + regionNames[r] + " holds " +
                 std::to_string(memory[r].size()) + " bytes, the region needs " +
                 std::to_string(info.size));
        if (bases[r] % info.alignment)
            fail(std::string("base ") + hex(bases[r]) + " of " + regionNames[r] +
                 " is not aligned to " + std::to_string(info.alignment) + " bytes");
        if (uint64_t{bases[r]} + info.size > 0x100000000ULL)
            fail(std::string(regionNames[r]) + " at base " + hex(bases[r]) +
                 " runs past the end of the address space");
    }
    for (int a = 0; a < regionCount; ++a)
        for (int b = a + 1; b < regionCount; ++b)
            if (regions_[a].size && regions_[b].size &&
                bases[a] < bases[b] + uint64_t{regions_[b].size} &&
                bases[b] < bases[a] + uint64_t{regions_[a].size})
                fail(std::string("regions ") + regionNames[a] + " and " + regionNames[b] +
                     " overlap at the chosen bases");

    for (int r = 0; r < regionCount; ++r) {
        const RegionInfo& info = regions_[r];
        std::fill(memory[r].begin(), memory[r].end(), uint8_t{0});
        std::copy_n(bytes_.begin() + info.fileOffset, info.fileSize, memory[r].begin());
    }
    auto delta = [&](std::optional<Region> r) -> uint32_t {
        return r ? bases[*r] - regions_[*r].linkAddress : 0;
    };
    for (const Relocation& rel : relocations_) {
        const SymbolInfo& sym = symbols_[rel.symbol];
        const std::span<uint8_t> mem = memory[rel.placeRegion];
        const uint64_t at = rel.place - regions_[rel.placeRegion].linkAddress;
        const uint32_t moveTarget = delta(sym.region);
        const uint32_t movePlace = delta(rel.placeRegion);
        switch (rel.type) {
            case reloc::abs32:
                put32(mem, at, get32(mem, at) + moveTarget);
                break;
            case reloc::rel32:
                put32(mem, at, get32(mem, at) + moveTarget - movePlace);
                break;
            case reloc::thmCall:
            case reloc::thmJump24:
            case reloc::thmJump19:
                break;  // within one region, checked when the file was read: nothing moves
            case reloc::thmMovwAbsNc:
            case reloc::thmMovtAbs: {
                uint16_t hw1 = get16(mem, at), hw2 = get16(mem, at + 2);
                const bool low = rel.type == reloc::thmMovwAbsNc;
                if (low ? !isThumbMovw(hw1, hw2) : !isThumbMovt(hw1, hw2))
                    fail(relocationName(rel.type) + " at " + hex(rel.place) + " is not on a " +
                         (low ? "MOVW" : "MOVT") + " instruction");
                // Each half is fixed on its own, so the low half must not carry into the high one.
                if (!low && (moveTarget & 0xFFFF))
                    fail(relocationName(rel.type) + " at " + hex(rel.place) + " against '" +
                         sym.name +
                         "': the base of its region must keep the link address's low 16 bits");
                const uint16_t add = static_cast<uint16_t>(low ? moveTarget : moveTarget >> 16);
                setThumbImm16(hw1, hw2, static_cast<uint16_t>(thumbImm16(hw1, hw2) + add));
                put16(mem, at, hw1);
                put16(mem, at + 2, hw2);
                break;
            }
        }
    }

    LoadedImage loaded;
    loaded.bases = bases;
    loaded.entry = entry_ - regions_[code].linkAddress + bases[code];
    const RegionInfo& c = regions_[code];
    if (c.size < descriptorSize)
        fail("ER_IROM (" + std::to_string(c.size) +
             " bytes) is too small for the 40-byte descriptor");
    const std::span<const uint8_t> d = memory[code];
    Descriptor& desc = loaded.descriptor;
    for (int i = 0; i < 5; ++i) desc.reserved[i] = get32(d, 4 * i);
    desc.algorithmId = get32(d, 0x14);
    desc.nameAddress = get32(d, 0x18);
    desc.initEntry = get32(d, 0x1C);
    desc.processEntry = get32(d, 0x20);
    desc.endMarker = get32(d, 0x24);
    for (int i = 0; i < 5; ++i)
        if (desc.reserved[i] != 0)
            fail("descriptor: reserved word " + std::to_string(i) + " is " + hex(desc.reserved[i]) +
                 ", not 0");
    if (desc.algorithmId != expectedAlgorithmId)
        fail("descriptor: algorithm id " + hex(desc.algorithmId) + " is not " +
             hex(expectedAlgorithmId));
    if (desc.endMarker != expectedEndMarker)
        fail("descriptor: end marker " + hex(desc.endMarker) + " is not " + hex(expectedEndMarker));
    const RegionInfo& k = regions_[constants];
    if (desc.nameAddress < bases[constants] || desc.nameAddress - bases[constants] >= k.size)
        fail("descriptor: name string address " + hex(desc.nameAddress) + " is not inside ER_SROM");
    const std::span<const uint8_t> names = memory[constants].first(k.size);
    const auto nameBegin = names.begin() + (desc.nameAddress - bases[constants]);
    const auto nul = std::find(nameBegin, names.end(), uint8_t{0});
    if (nul == names.end()) fail("descriptor: name string is not NUL-terminated inside ER_SROM");
    desc.name.assign(nameBegin, nul);
    auto checkEntry = [&](uint32_t address, const char* which) {
        if (!(address & 1))
            fail(std::string("descriptor: ") + which + " entry " + hex(address) +
                 " is not a Thumb address (bit 0 clear)");
        if (address - 1 < bases[code] || address - 1 - bases[code] >= c.size)
            fail(std::string("descriptor: ") + which + " entry " + hex(address) +
                 " is not inside ER_IROM");
    };
    checkEntry(desc.initEntry, "initialisation");
    checkEntry(desc.processEntry, "processing");
    return loaded;
}

}  // namespace kestrovaine::host
