/*
 * Reads an ELF file's header and section table and refuses with an ImageError what later stages
 * could not use. readHeaders checks the identification and the extents of both header tables, so
 * that readSections and checkSegments can index them directly. readSections fills in the fields
 * first and the names second, through a NameReader. FileView::need is the bounds check underneath.
 */
#include <algorithm>
#include <cstring>
#include <iterator>

#include "host/pedal/loader/descriptor.h"
#include "host/pedal/loader/elf_stages.h"

namespace kestrovaine::host::elf {

void fail(const std::string& what) {
    throw ImageError(what);
}

void FileView::need(uint64_t off, uint64_t len, const std::string& what) const {
    // Testing the offset first keeps the subtraction from wrapping. In a 100-byte file, offset 90
    // with length 20 fails because only 10 bytes remain, while offset 100 with length 0 passes.
    if (off > b_.size() || len > b_.size() - off)
        fail(what + " (offset " + hex32(static_cast<uint32_t>(off)) + ", " + std::to_string(len) +
             " bytes) lies outside the file of " + std::to_string(b_.size()) + " bytes");
}

std::string NameReader::operator()(uint32_t index, const std::string& what) {
    const Section& table = table_;
    if (index >= table.size)
        fail(what + ": name index " + std::to_string(index) + " lies outside " + table.name + " (" +
             std::to_string(table.size) + " bytes)");
    // The window is one byte more than the longest name allowed, so that a name of exactly that
    // length still has its NUL found, and it is cut at the table's end.
    const uint64_t room = std::min<uint64_t>(table.size - index, maxSymbolNameLength + 1);
    // This relies on the table's extent having been checked against the file, as readSections does
    // for the section name table.
    const uint8_t* begin = f_.bytes().data() + table.offset + index;
    const auto* nul = static_cast<const uint8_t*>(std::memchr(begin, 0, room));
    if (nul == nullptr) {
        // A full window without a NUL means the name is too long; a shorter one means the table
        // ended first.
        if (room > maxSymbolNameLength)
            fail(what + ": name at index " + std::to_string(index) + " of " + table.name +
                 " is longer than " + std::to_string(maxSymbolNameLength) + " bytes");
        fail(what + ": name at index " + std::to_string(index) + " of " + table.name +
             " is not NUL-terminated");
    }
    const auto length = static_cast<uint64_t>(nul - begin);
    // Many indices may point at the same bytes, so a small table could yield a huge amount of
    // text; the budget, carried from call to call, bounds the total. Comparing before subtracting
    // keeps it from wrapping.
    if (length > budget_)
        fail(what + ": the names taken from " + table.name + " add up to more than twice its " +
             std::to_string(table.size) + " bytes");
    budget_ -= length;
    return std::string(begin, nul);
}

Headers readHeaders(const FileView& f) {
    if (f.size() < ehdrSize)
        fail("file of " + std::to_string(f.size()) + " bytes is shorter than an ELF header (52)");
    const std::span<const uint8_t> b = f.bytes();
    static constexpr uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
    if (!std::equal(std::begin(magic), std::end(magic), b.begin()))
        fail("not an ELF file (bad magic)");
    if (b[4] != 1) fail("ELF class " + std::to_string(b[4]) + " is not ELFCLASS32");
    if (b[5] != 1) fail("ELF data encoding " + std::to_string(b[5]) + " is not little-endian");
    if (b[6] != 1) fail("ELF identification version " + std::to_string(b[6]) + " is not 1");
    const uint16_t type = f.u16(16, "e_type");
    if (type != etExec)
        fail("ELF type " + std::to_string(type) + " is not ET_EXEC (a linked image)");
    const uint16_t machine = f.u16(18, "e_machine");
    if (machine != emArm) fail("machine " + std::to_string(machine) + " is not EM_ARM (40)");
    if (f.u32(20, "e_version") != 1) fail("e_version is not 1");
    Headers h;
    h.entry = f.u32(24, "e_entry");
    h.phoff = f.u32(28, "e_phoff");
    h.shoff = f.u32(32, "e_shoff");
    if (f.u16(40, "e_ehsize") != ehdrSize) fail("e_ehsize is not 52");
    const uint16_t phentsize = f.u16(42, "e_phentsize");
    h.phnum = f.u16(44, "e_phnum");
    const uint16_t shentsize = f.u16(46, "e_shentsize");
    h.shnum = f.u16(48, "e_shnum");
    h.shstrndx = f.u16(50, "e_shstrndx");
    if (h.phnum == 0) fail("no program headers");
    if (phentsize != phdrSize) fail("e_phentsize " + std::to_string(phentsize) + " is not 32");
    if (h.shnum == 0) fail("no section headers");
    if (shentsize != shdrSize) fail("e_shentsize " + std::to_string(shentsize) + " is not 40");
    f.need(h.phoff, uint64_t{h.phnum} * phdrSize, "program header table");
    f.need(h.shoff, uint64_t{h.shnum} * shdrSize, "section header table");
    // readSections indexes its section vector with this value.
    if (h.shstrndx >= h.shnum)
        fail("e_shstrndx " + std::to_string(h.shstrndx) + " is not below e_shnum " +
             std::to_string(h.shnum));
    return h;
}

std::vector<Section> readSections(const FileView& f, const Headers& h) {
    std::vector<Section> sections(h.shnum);
    // Name indices wait here until the whole table is read, since the section holding the names
    // may come after sections that use it.
    std::vector<uint32_t> nameIndex(h.shnum);
    for (uint32_t i = 0; i < h.shnum; ++i) {
        const uint64_t at = h.shoff + uint64_t{i} * shdrSize;
        const std::span<const uint8_t> b = f.bytes();
        Section& s = sections[i];
        nameIndex[i] = get32(b, at);
        s.type = get32(b, at + 4);
        s.flags = get32(b, at + 8);
        s.addr = get32(b, at + 12);
        s.offset = get32(b, at + 16);
        s.size = get32(b, at + 20);
        s.link = get32(b, at + 24);
        s.info = get32(b, at + 28);
        s.align = get32(b, at + 32);
        s.entsize = get32(b, at + 36);
        // NOBITS and null sections occupy no file bytes, so their offset and size are not held
        // against the file.
        if (s.type != shtNobits && s.type != 0)
            f.need(s.offset, s.size, "contents of section header " + std::to_string(i));
    }
    const Section& shstr = sections[h.shstrndx];
    // A string table has passed the extent check above, which a NOBITS section would have skipped.
    if (shstr.type != shtStrtab)
        fail("section name table (section " + std::to_string(h.shstrndx) +
             ") is not a string table");
    NameReader names(f, shstr);
    for (uint32_t i = 1; i < h.shnum; ++i)
        sections[i].name = names(nameIndex[i], "section header " + std::to_string(i));
    return sections;
}

}  // namespace kestrovaine::host::elf
