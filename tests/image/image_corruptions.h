#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pedal/loader/kestrovaine_loader.h"
#include "tests/image/image_mutants.h"

// Faults in a real image, each with the message that says why it is refused and the C loader's
// status for it.

namespace kestrovaine::testing {

// The first relocation entry of ER_IROM against a symbol.
inline size_t relocationAgainst(const std::vector<uint8_t>& b, const Layout& l,
                                const std::string& name) {
    const size_t symbol = l.symbolIndex(name);
    const size_t rel = l.section(".relER_IROM");
    for (size_t at = get32(b, rel + 16), end = at + get32(b, rel + 20); at < end; at += 8)
        if (get32(b, at + 4) >> 8 == symbol) return at;
    ADD_FAILURE() << "no relocation against " << name;
    return 0;
}

struct Corruption {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
    const char* message;
    kv_status code;  // the C loader's refusal
};

inline const Corruption corruptions[] = {
    {"truncated below the ELF header", [](auto& b, auto&) { b.resize(40); },
     "shorter than an ELF header", KV_E_SHORT},
    {"truncated in the middle", [](auto& b, auto&) { b.resize(b.size() / 2); },
     "the section header table lies outside the image", KV_E_SECTION_TABLE_BOUNDS},
    {"bad magic", [](auto& b, auto&) { b[1] = 'X'; }, "bad magic", KV_E_MAGIC},
    {"64-bit class", [](auto& b, auto&) { b[4] = 2; }, "is not ELFCLASS32", KV_E_CLASS},
    {"big-endian", [](auto& b, auto&) { b[5] = 2; }, "is not little-endian", KV_E_ENCODING},
    {"relocatable object", [](auto& b, auto&) { put16(b, 16, 1); }, "is not ET_EXEC", KV_E_TYPE},
    {"x86 machine", [](auto& b, auto&) { put16(b, 18, 3); }, "is not EM_ARM", KV_E_MACHINE},
    {"program header entry size", [](auto& b, auto&) { put16(b, 42, 56); }, "e_phentsize is not 32",
     KV_E_PHENTSIZE},
    {"section header entry size", [](auto& b, auto&) { put16(b, 46, 64); }, "e_shentsize is not 40",
     KV_E_SHENTSIZE},
    {"section headers past the end",
     [](auto& b, auto&) { put32(b, 32, static_cast<uint32_t>(b.size() - 20)); },
     "section header table", KV_E_SECTION_TABLE_BOUNDS},
    {"section name table index",
     [](auto& b, auto& l) { put16(b, 50, static_cast<uint16_t>(l.shnum)); }, "e_shstrndx",
     KV_E_SHSTRNDX},
    {"section out of the file",
     [](auto& b, auto& l) {
         put32(b, l.section("ER_SROM") + 16, static_cast<uint32_t>(b.size() - 4));
     },
     "section 3 (ER_SROM): a section's contents lie outside the image", KV_E_SECTION_BOUNDS},
    {"segment out of the file",
     [](auto& b, auto& l) { put32(b, l.phoff + 4, static_cast<uint32_t>(b.size())); },
     "program header 0: a segment's contents lie outside the image", KV_E_SEGMENT_BOUNDS},
    {"segment that is no region", [](auto& b, auto& l) { put32(b, l.phoff + 32 + 8, 0x10008000); },
     "is not one of the three regions", KV_E_SEGMENT_UNKNOWN},
    {"overlapping regions",
     [](auto& b, auto& l) { put32(b, l.section("ER_SROM") + 12, 0x00000100); },
     "two regions overlap at their link addresses", KV_E_REGION_OVERLAP},
    {"region file contents overlap",
     [](auto& b, auto& l) {
         put32(b, l.section("ER_SROM") + 16, get32(b, l.section("ER_IROM") + 16) + 64);
     },
     "ER_SROM (3688 bytes at 0x10000000, aligned to 8): the file contents of two regions overlap",
     KV_E_REGION_FILE_OVERLAP},
    {"state region with file bytes",
     [](auto& b, auto& l) { put32(b, l.section("ER_IRAM") + 4, 1); },
     "a region's access is wrong (ER_IROM read-execute code, ER_SROM read-only data, ER_IRAM "
     "writable with no file contents)",
     KV_E_REGION_ACCESS},
    {"unknown region",
     [](auto& b, auto& l) {
         b[get32(b, l.section(".shstrtab") + 16) + get32(b, l.section("ER_IRAM")) + 6] = 'X';
     },
     "section 4 (ER_IRAX): an allocated section is not one of ER_IROM, ER_SROM, ER_IRAM",
     KV_E_UNKNOWN_SECTION},
    {"unknown relocation type",
     [](auto& b, auto& l) {
         const size_t r = l.relocation(KV_R_ARM_ABS32);
         put32(b, r + 4, (get32(b, r + 4) & ~0xFFu) | 0x6F);
     },
     "type 111 at 0x00000018 against 'ER_SROM': a relocation type is not supported",
     KV_E_RELOC_TYPE},
    {"relocation outside its region",
     [](auto& b, auto& l) {
         put32(b, l.relocation(KV_R_ARM_ABS32), get32(b, l.section("ER_IROM") + 20) - 2);
     },
     "against 'ER_SROM': a relocation site (4 bytes) lies outside its "
     "region",
     KV_E_RELOC_PLACE},
    {"relocation symbol index",
     [](auto& b, auto& l) {
         const size_t r = l.relocation(KV_R_ARM_ABS32);
         put32(b, r + 4, (get32(b, r + 4) & 0xFF) | 0xFFFFF00u);
     },
     "R_ARM_ABS32 at 0x00000018 against 'symbol 1048575': a relocation's symbol index is not in "
     "the symbol table",
     KV_E_RELOC_SYMBOL},
    {"branch into the constants",
     [](auto& b, auto& l) {
         const size_t r = l.relocation(KV_R_ARM_THM_CALL);
         put32(b, r + 4, static_cast<uint32_t>(l.symbolIndex("pow4") << 8 | KV_R_ARM_THM_CALL));
     },
     "against 'pow4': a branch relocation leaves its region", KV_E_RELOC_BRANCH_LEAVES},
    {"RELA relocations", [](auto& b, auto& l) { put32(b, l.section(".relER_IROM") + 4, 4); },
     "RELA relocations are not part", KV_E_RELA},
    {"relocation entry size", [](auto& b, auto& l) { put32(b, l.section(".relER_IROM") + 36, 12); },
     "section 2 (.relER_IROM): a relocation section's entry size is not 8 or its size not whole "
     "entries",
     KV_E_RELOC_FORMAT},
    {"symbol entry size", [](auto& b, auto& l) { put32(b, l.section(".symtab") + 36, 20); },
     "section 6 (.symtab): the symbol table's entry size is not 16 or its size not whole entries",
     KV_E_SYMTAB_FORMAT},
    {"symbol name outside its table",
     [](auto& b, auto& l) { put32(b, get32(b, l.section(".symtab") + 16) + 16, 0x7FFFFFFF); },
     "symbol 1: a name index lies outside its string table", KV_E_NAME_BOUNDS},
    {"even ELF entry", [](auto& b, auto&) { put32(b, 24, get32(b, 24) & ~1u); },
     "is not a Thumb address inside ER_IROM", KV_E_ENTRY},
    {"reserved descriptor word", [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 8, 7); },
     "descriptor word at offset 0x00000008: a reserved descriptor word is not 0",
     KV_E_DESCRIPTOR_RESERVED},
    {"algorithm id", [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 0x14, 0x03000010); },
     "the descriptor's algorithm id is not 0x0300000F", KV_E_DESCRIPTOR_ID},
    {"end marker", [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 0x24, 0); },
     "the descriptor's end marker is not 0xFFAA55AA", KV_E_DESCRIPTOR_END},
    {"name outside the constants",
     [](auto& b, auto& l) {
         put32(b, l.contents("ER_IROM") + 0x18, 0x10000000 + get32(b, l.section("ER_SROM") + 20));
     },
     "R_ARM_ABS32 at 0x00000018 against 'ER_SROM': a relocation's target lies outside its symbol's "
     "region",
     KV_E_SITE_TARGET},
    {"init entry outside the code",
     [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 0x1C, 0x10000001); },
     "R_ARM_ABS32 at 0x0000001C against 'KestrovaineInit': a relocation's target lies outside its "
     "symbol's region",
     KV_E_SITE_TARGET},
    {"even process entry",
     [](auto& b, auto& l) {
         put32(b, l.contents("ER_IROM") + 0x20, get32(b, l.contents("ER_IROM") + 0x20) & ~1u);
     },
     "a descriptor entry is not a Thumb address inside ER_IROM", KV_E_DESCRIPTOR_ENTRY},
    {"shrunk constants region", [](auto& b, auto& l) { resizeRegion(b, l, "ER_SROM", 16); },
     "): a symbol lies outside its region", KV_E_SYMBOL_EXTENT},
    {"empty state region", [](auto& b, auto& l) { resizeRegion(b, l, "ER_IRAM", 0); },
     "): a symbol lies outside its region", KV_E_SYMBOL_EXTENT},
    {"region of 3.5 GB", [](auto& b, auto& l) { resizeRegion(b, l, "ER_IRAM", 0xDFFFFFFF); },
     "ER_IRAM (3758096383 bytes at 0x20000000, aligned to 8): a region is larger than the limit of "
     "1048576 bytes",
     KV_E_REGION_SIZE},
    {"retyped relocation section", [](auto& b, auto& l) { retypeRelocations(b, l); },
     "section 2 (.relER_IROM): a section named for a region's relocations is not SHT_REL",
     KV_E_RELOC_SECTION_TYPE},
    {"relocation section renamed and retyped",
     [](auto& b, auto& l) {
         retypeRelocations(b, l);
         b[get32(b, l.section(".shstrtab") + 16) + get32(b, l.section(".relER_IROM")) + 1] = 'x';
     },
     "descriptor word at offset 0x00000018: a descriptor address word carries no R_ARM_ABS32 "
     "relocation against its region",
     KV_E_DESCRIPTOR_RELOCATION},
    {"duplicated relocation", [](auto& b, auto& l) { duplicateRelocation(b, l); },
     "a site may be relocated only once", KV_E_RELOC_TWICE},
    {"16 MB symbol name", [](auto& b, auto& l) { longSymbolNames(b, l, 16 << 20); },
     "is longer than 4096 bytes", KV_E_NAME_LONG},
    {"symbols sharing one long name", [](auto& b, auto& l) { longSymbolNames(b, l, 4000); },
     "symbol 19 "
     "'nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
     "nnnnnnnnnnnnnnn... (4000 bytes)' (8 bytes at 0x20000390): the names taken from a string "
     "table add up to more than twice its size",
     KV_E_NAME_BUDGET},
    {"more symbols than a module has",
     [](auto& b, auto& l) {
         b.resize(b.size() + (1u << 20));
         put32(b, l.section(".symtab") + 20, 65537 * 16);
     },
     "section 6 (.symtab): the symbol table holds more than 65536 symbols", KV_E_SYMBOL_COUNT},
    {"more relocations than sites",
     [](auto& b, auto& l) {
         const uint32_t sites = get32(b, l.section("ER_IROM") + 20) / 4;
         b.resize(b.size() + 8 * sites + 8);
         put32(b, l.section(".relER_IROM") + 20, 8 * (sites + 1));
     },
     "section 2 (.relER_IROM): a region has more relocations than it has four-byte sites",
     KV_E_RELOC_COUNT},
    {"absolute word retyped to REL32",
     [](auto& b, auto& l) {
         b[relocationAgainst(b, l, "KestrovaineProcess") + 4] = KV_R_ARM_REL32;
     },
     "descriptor word at offset 0x00000020: a descriptor address word carries no R_ARM_ABS32 "
     "relocation against its region",
     KV_E_DESCRIPTOR_RELOCATION},
    {"absolute word against another symbol",
     [](auto& b, auto& l) {
         const size_t r = relocationAgainst(b, l, "KestrovaineProcess");
         put32(b, r + 4, static_cast<uint32_t>(l.symbolIndex("initialised") << 8 | KV_R_ARM_ABS32));
     },
     "descriptor word at offset 0x00000020: a descriptor address word carries no R_ARM_ABS32 "
     "relocation against its region",
     KV_E_DESCRIPTOR_RELOCATION},
    {"region aligned to 1 MB",
     [](auto& b, auto& l) { put32(b, l.section("ER_SROM") + 32, 1 << 20); },
     "aligned to 1048576): a region's alignment is not a power of two of at most 4096 bytes",
     KV_E_REGION_ALIGNMENT},
    {"symbol past its region",
     [](auto& b, auto& l) {
         put32(b, get32(b, l.section(".symtab") + 16) + 16 * l.symbolIndex("pow4") + 8, 1 << 16);
     },
     // Without the symbol's index, which follows the link's order and moves with any code change.
     "'pow4' (65536 bytes at 0x10000A00): a symbol lies outside its region", KV_E_SYMBOL_EXTENT},
    {"absolute word aimed past its region",
     [](auto& b, auto& l) {
         const size_t word = l.contents("ER_IROM") + get32(b, l.relocation(KV_R_ARM_ABS32));
         put32(b, word, get32(b, word) + 0x100000);
     },
     "R_ARM_ABS32 at 0x00000018 against 'ER_SROM': a relocation's target lies outside its symbol's "
     "region",
     KV_E_SITE_TARGET},
    {"call that is no branch",
     [](auto& b, auto& l) {
         put32(b, l.contents("ER_IROM") + get32(b, l.relocation(KV_R_ARM_THM_CALL)), 0xBF00BF00);
     },
     "': a relocation is not on the instruction its type names", KV_E_SITE_INSTRUCTION},
    {"call aimed out of the code",
     [](auto& b, auto& l) {
         put32(b, l.contents("ER_IROM") + get32(b, l.relocation(KV_R_ARM_THM_CALL)), 0xF800F3FF);
     },
     "': a relocation's target lies outside its symbol's region", KV_E_SITE_TARGET},
    {"name of 64 characters",
     [](auto& b, auto& l) { std::memset(b.data() + l.contents("ER_SROM"), 'k', 64); },
     "name string is longer than 63 characters", KV_E_DESCRIPTOR_NAME_LONG},
    {"unprintable name", [](auto& b, auto& l) { b[l.contents("ER_SROM") + 2] = 0x07; },
     "the descriptor's name string holds an unprintable byte", KV_E_DESCRIPTOR_NAME_UNPRINTABLE},
};

}  // namespace kestrovaine::testing
