#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pedal/loader/kestrovaine_loader.h"
#include "tests/image/image_mutants.h"

// Faults in a real image, each with the stage of the loader that must refuse it, the message that
// says why and the C loader's status for it.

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
    std::string_view stage;  // the stage that must refuse it
    std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
    const char* message;
    kv_status code;  // the C loader's refusal
};

inline const Corruption corruptions[] = {
    {"truncated below the ELF header", "headers", [](auto& b, auto&) { b.resize(40); },
     "shorter than an ELF header", KV_E_SHORT},
    {"truncated in the middle", "headers", [](auto& b, auto&) { b.resize(b.size() / 2); },
     "lies outside the file", KV_E_SECTION_TABLE_BOUNDS},
    {"bad magic", "headers", [](auto& b, auto&) { b[1] = 'X'; }, "bad magic", KV_E_MAGIC},
    {"64-bit class", "headers", [](auto& b, auto&) { b[4] = 2; }, "is not ELFCLASS32", KV_E_CLASS},
    {"big-endian", "headers", [](auto& b, auto&) { b[5] = 2; }, "is not little-endian",
     KV_E_ENCODING},
    {"relocatable object", "headers", [](auto& b, auto&) { put16(b, 16, 1); }, "is not ET_EXEC",
     KV_E_TYPE},
    {"x86 machine", "headers", [](auto& b, auto&) { put16(b, 18, 3); }, "is not EM_ARM",
     KV_E_MACHINE},
    {"program header entry size", "headers", [](auto& b, auto&) { put16(b, 42, 56); },
     "e_phentsize 56 is not 32", KV_E_PHENTSIZE},
    {"section header entry size", "headers", [](auto& b, auto&) { put16(b, 46, 64); },
     "e_shentsize 64 is not 40", KV_E_SHENTSIZE},
    {"section headers past the end", "headers",
     [](auto& b, auto&) { put32(b, 32, static_cast<uint32_t>(b.size() - 20)); },
     "section header table", KV_E_SECTION_TABLE_BOUNDS},
    {"section name table index", "headers",
     [](auto& b, auto& l) { put16(b, 50, static_cast<uint16_t>(l.shnum)); }, "e_shstrndx",
     KV_E_SHSTRNDX},
    {"section out of the file", "headers",
     [](auto& b, auto& l) {
         put32(b, l.section("ER_SROM") + 16, static_cast<uint32_t>(b.size() - 4));
     },
     "lies outside the file", KV_E_SECTION_BOUNDS},
    {"segment out of the file", "layout",
     [](auto& b, auto& l) { put32(b, l.phoff + 4, static_cast<uint32_t>(b.size())); },
     "contents of program header 0", KV_E_SEGMENT_BOUNDS},
    {"segment that is no region", "layout",
     [](auto& b, auto& l) { put32(b, l.phoff + 32 + 8, 0x10008000); },
     "is not one of the three regions", KV_E_SEGMENT_UNKNOWN},
    {"overlapping regions", "layout",
     [](auto& b, auto& l) { put32(b, l.section("ER_SROM") + 12, 0x00000100); },
     "regions ER_IROM and ER_SROM overlap", KV_E_REGION_OVERLAP},
    {"region file contents overlap", "layout",
     [](auto& b, auto& l) {
         put32(b, l.section("ER_SROM") + 16, get32(b, l.section("ER_IROM") + 16) + 64);
     },
     "file contents of ER_IROM and ER_SROM overlap", KV_E_REGION_FILE_OVERLAP},
    {"state region with file bytes", "layout",
     [](auto& b, auto& l) { put32(b, l.section("ER_IRAM") + 4, 1); }, "ER_IRAM must be writable",
     KV_E_REGION_ACCESS},
    {"unknown region", "layout",
     [](auto& b, auto& l) {
         b[get32(b, l.section(".shstrtab") + 16) + get32(b, l.section("ER_IRAM")) + 6] = 'X';
     },
     "allocated section 'ER_IRAX'", KV_E_UNKNOWN_SECTION},
    {"unknown relocation type", "layout",
     [](auto& b, auto& l) {
         const size_t r = l.relocation(KV_R_ARM_ABS32);
         put32(b, r + 4, (get32(b, r + 4) & ~0xFFu) | 0x6F);
     },
     "relocation type 111 is not supported", KV_E_RELOC_TYPE},
    {"relocation outside its region", "layout",
     [](auto& b, auto& l) {
         put32(b, l.relocation(KV_R_ARM_ABS32), get32(b, l.section("ER_IROM") + 20) - 2);
     },
     "(4 bytes) lies outside ER_IROM", KV_E_RELOC_PLACE},
    {"relocation symbol index", "layout",
     [](auto& b, auto& l) {
         const size_t r = l.relocation(KV_R_ARM_ABS32);
         put32(b, r + 4, (get32(b, r + 4) & 0xFF) | 0xFFFFF00u);
     },
     "is not a symbol of .symtab", KV_E_RELOC_SYMBOL},
    {"branch into the constants", "layout",
     [](auto& b, auto& l) {
         const size_t r = l.relocation(KV_R_ARM_THM_CALL);
         put32(b, r + 4, static_cast<uint32_t>(l.symbolIndex("pow4") << 8 | KV_R_ARM_THM_CALL));
     },
     "branch to 'pow4' leaves ER_IROM", KV_E_RELOC_BRANCH_LEAVES},
    {"RELA relocations", "layout",
     [](auto& b, auto& l) { put32(b, l.section(".relER_IROM") + 4, 4); },
     "RELA relocations are not part", KV_E_RELA},
    {"relocation entry size", "layout",
     [](auto& b, auto& l) { put32(b, l.section(".relER_IROM") + 36, 12); },
     "entry size 12 is not 8", KV_E_RELOC_FORMAT},
    {"symbol entry size", "layout",
     [](auto& b, auto& l) { put32(b, l.section(".symtab") + 36, 20); }, "entry size 20 is not 16",
     KV_E_SYMTAB_FORMAT},
    {"symbol name outside its table", "layout",
     [](auto& b, auto& l) { put32(b, get32(b, l.section(".symtab") + 16) + 16, 0x7FFFFFFF); },
     "name index 2147483647 lies outside .strtab", KV_E_NAME_BOUNDS},
    {"even ELF entry", "layout", [](auto& b, auto&) { put32(b, 24, get32(b, 24) & ~1u); },
     "is not a Thumb address inside ER_IROM", KV_E_ENTRY},
    {"reserved descriptor word", "descriptor",
     [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 8, 7); },
     "reserved word 2 is 0x00000007", KV_E_DESCRIPTOR_RESERVED},
    {"algorithm id", "descriptor",
     [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 0x14, 0x03000010); },
     "algorithm id 0x03000010 is not 0x0300000F", KV_E_DESCRIPTOR_ID},
    {"end marker", "descriptor",
     [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 0x24, 0); },
     "end marker 0x00000000 is not", KV_E_DESCRIPTOR_END},
    {"name outside the constants", "relocate",
     [](auto& b, auto& l) {
         put32(b, l.contents("ER_IROM") + 0x18, 0x10000000 + get32(b, l.section("ER_SROM") + 20));
     },
     "R_ARM_ABS32 at 0x00000018 against 'ER_SROM': its target", KV_E_SITE_TARGET},
    {"init entry outside the code", "relocate",
     [](auto& b, auto& l) { put32(b, l.contents("ER_IROM") + 0x1C, 0x10000001); },
     "against 'KestrovaineInit': its target 0x10000001 lies outside ER_IROM", KV_E_SITE_TARGET},
    {"even process entry", "descriptor",
     [](auto& b, auto& l) {
         put32(b, l.contents("ER_IROM") + 0x20, get32(b, l.contents("ER_IROM") + 0x20) & ~1u);
     },
     "processing entry", KV_E_DESCRIPTOR_ENTRY},
    {"shrunk constants region", "layout",
     [](auto& b, auto& l) { resizeRegion(b, l, "ER_SROM", 16); },
     "lies outside its region ER_SROM (16 bytes at 0x10000000)", KV_E_SYMBOL_EXTENT},
    {"empty state region", "layout", [](auto& b, auto& l) { resizeRegion(b, l, "ER_IRAM", 0); },
     "lies outside its region ER_IRAM (0 bytes", KV_E_SYMBOL_EXTENT},
    {"region of 3.5 GB", "layout",
     [](auto& b, auto& l) { resizeRegion(b, l, "ER_IRAM", 0xDFFFFFFF); },
     "ER_IRAM claims 3758096383 bytes, over the limit of 1048576 bytes for a region",
     KV_E_REGION_SIZE},
    {"retyped relocation section", "layout", [](auto& b, auto& l) { retypeRelocations(b, l); },
     ".relER_IROM is named for the relocations of ER_IROM but has type 1", KV_E_RELOC_SECTION_TYPE},
    {"relocation section renamed and retyped", "descriptor",
     [](auto& b, auto& l) {
         retypeRelocations(b, l);
         b[get32(b, l.section(".shstrtab") + 16) + get32(b, l.section(".relER_IROM")) + 1] = 'x';
     },
     "descriptor: the name word at offset 0x00000018 carries no R_ARM_ABS32 relocation",
     KV_E_DESCRIPTOR_RELOCATION},
    {"duplicated relocation", "layout", [](auto& b, auto& l) { duplicateRelocation(b, l); },
     "a site may be relocated only once", KV_E_RELOC_TWICE},
    {"16 MB symbol name", "layout", [](auto& b, auto& l) { longSymbolNames(b, l, 16 << 20); },
     "is longer than 4096 bytes", KV_E_NAME_LONG},
    {"symbols sharing one long name", "layout",
     [](auto& b, auto& l) { longSymbolNames(b, l, 4000); },
     "the names taken from .strtab add up to more than twice its 4001 bytes", KV_E_NAME_BUDGET},
    {"more symbols than a module has", "layout",
     [](auto& b, auto& l) {
         b.resize(b.size() + (1u << 20));
         put32(b, l.section(".symtab") + 20, 65537 * 16);
     },
     ".symtab holds 65537 symbols, over the limit of 65536", KV_E_SYMBOL_COUNT},
    {"more relocations than sites", "layout",
     [](auto& b, auto& l) {
         const uint32_t sites = get32(b, l.section("ER_IROM") + 20) / 4;
         b.resize(b.size() + 8 * sites + 8);
         put32(b, l.section(".relER_IROM") + 20, 8 * (sites + 1));
     },
     "relocations, more than the", KV_E_RELOC_COUNT},
    {"absolute word retyped to REL32", "descriptor",
     [](auto& b, auto& l) {
         b[relocationAgainst(b, l, "KestrovaineProcess") + 4] = KV_R_ARM_REL32;
     },
     "processing entry word at offset 0x00000020 carries no R_ARM_ABS32 relocation",
     KV_E_DESCRIPTOR_RELOCATION},
    {"absolute word against another symbol", "descriptor",
     [](auto& b, auto& l) {
         const size_t r = relocationAgainst(b, l, "KestrovaineProcess");
         put32(b, r + 4, static_cast<uint32_t>(l.symbolIndex("initialised") << 8 | KV_R_ARM_ABS32));
     },
     "processing entry word at offset 0x00000020 carries no R_ARM_ABS32 relocation against "
     "ER_IROM",
     KV_E_DESCRIPTOR_RELOCATION},
    {"region aligned to 1 MB", "layout",
     [](auto& b, auto& l) { put32(b, l.section("ER_SROM") + 32, 1 << 20); },
     "ER_SROM: alignment 1048576 is over 4096 bytes", KV_E_REGION_ALIGNMENT},
    {"symbol past its region", "layout",
     [](auto& b, auto& l) {
         put32(b, get32(b, l.section(".symtab") + 16) + 16 * l.symbolIndex("pow4") + 8, 1 << 16);
     },
     "'pow4' at 0x", KV_E_SYMBOL_EXTENT},
    {"absolute word aimed past its region", "relocate",
     [](auto& b, auto& l) {
         const size_t word = l.contents("ER_IROM") + get32(b, l.relocation(KV_R_ARM_ABS32));
         put32(b, word, get32(b, word) + 0x100000);
     },
     "lies outside ER_", KV_E_SITE_TARGET},
    {"call that is no branch", "relocate",
     [](auto& b, auto& l) {
         put32(b, l.contents("ER_IROM") + get32(b, l.relocation(KV_R_ARM_THM_CALL)), 0xBF00BF00);
     },
     "is not on a 32-bit Thumb branch", KV_E_SITE_INSTRUCTION},
    {"call aimed out of the code", "relocate",
     [](auto& b, auto& l) {
         put32(b, l.contents("ER_IROM") + get32(b, l.relocation(KV_R_ARM_THM_CALL)), 0xF800F3FF);
     },
     "lies outside ER_IROM", KV_E_SITE_TARGET},
    {"name of 64 characters", "descriptor",
     [](auto& b, auto& l) { std::memset(b.data() + l.contents("ER_SROM"), 'k', 64); },
     "name string is longer than 63 characters", KV_E_DESCRIPTOR_NAME_LONG},
    {"unprintable name", "descriptor",
     [](auto& b, auto& l) { b[l.contents("ER_SROM") + 2] = 0x07; },
     "name string holds the unprintable byte 0x00000007", KV_E_DESCRIPTOR_NAME_UNPRINTABLE},
};

}  // namespace kestrovaine::testing
