/*
 * Validates a 32-bit little-endian ARM executable built from three fixed regions, then copies it
 * into caller-supplied memory and relocates it for the addresses chosen there. Facts pass from
 * stage to stage in two structures: a private one with the borrowed buffer and header fields, and
 * the image info, which the symbol and relocation readers also use. Headers, symbols and
 * relocations are decoded from the bytes again at each use, so nothing is allocated. Later stages
 * index with offsets and counts that earlier ones have bounded, which makes the order of the
 * stages part of the bounds checking.
 */
#include "kestrovaine_loader.h"
#include "relocate_site.h"

#include <string.h>

/* Stages, in the order kv_check runs them: ELF header, section headers and their names, regions,
 * program headers, entry, symbols, relocation tables, the descriptor's relocations, build
 * attributes, then a trial placement at the link addresses that relocates and checks the
 * descriptor on the image's own bytes. kv_place repeats the checks, then places for real.
 * Each stage refuses with its own status and leaves the item it refuses in the fault. */

enum {
    /* These are sizes of the records in the file, used as strides and offsets. They replace sizeof
       on the host structures below, whose layout has nothing to do with the file's. */
    EHDR_SIZE = 52,
    PHDR_SIZE = 32,
    SHDR_SIZE = 40,
    SYM_SIZE = 16,
    REL_SIZE = 8,
    ET_EXEC = 2,
    EM_ARM = 40,
    PT_LOAD = 1,
    PF_X = 1,
    PF_W = 2,
    PF_R = 4,
    SHT_PROGBITS = 1,
    SHT_SYMTAB = 2,
    SHT_STRTAB = 3,
    SHT_RELA = 4,
    SHT_NOBITS = 8,
    SHT_REL = 9,
    SHF_WRITE = 1,
    SHF_ALLOC = 2,
    SHF_EXECINSTR = 4,
    SHN_UNDEF = 0,
    SHN_LORESERVE = 0xFF00,
    SHN_ABS = 0xFFF1,
    SHN_COMMON = 0xFFF2,
    STT_OBJECT = 1,
    STT_FUNC = 2,
    EF_ARM_ABI_FLOAT_SOFT = 0x200,
    EF_ARM_ABI_FLOAT_HARD = 0x400,
    TAG_FP_ARCH = 10,
    TAG_ABI_HARDFP_USE = 27,
    /* Byte offsets from the start of ER_IROM. The five words below DESCRIPTOR_ID must be zero, and
       DESCRIPTOR_END is the last word, so the size is 0x24 + 4 = 0x28. */
    DESCRIPTOR_SIZE = 0x28,
    DESCRIPTOR_ID = 0x14,
    DESCRIPTOR_NAME = 0x18,
    DESCRIPTOR_INIT = 0x1C,
    DESCRIPTOR_PROCESS = 0x20,
    DESCRIPTOR_END = 0x24,
    /* Past this many, a region's relocations out of ascending order are refused rather than
     * compared pairwise. */
    MAX_UNSORTED_RELOCATIONS = 4096
};

#define SHT_ARM_ATTRIBUTES 0x70000003u
#define ALGORITHM_ID 0x0300000Fu
#define END_MARKER 0xFFAA55AAu
/* One past the highest 32-bit address. It needs 64 bits, and so do the sums compared with it: a
   region may end exactly here, where a 32-bit sum would wrap to 0. */
#define ADDRESS_SPACE 0x100000000ull

/* Indexed by region number, so the order must stay that of KV_IROM, KV_SROM and KV_IRAM. The name
   tables in named_for_relocations follow the same order. */
static const char* const region_names[KV_REGION_COUNT] = {"ER_IROM", "ER_SROM", "ER_IRAM"};

/* The buffer is borrowed from the caller and is not copied. check_header fills the header fields,
   check_sections the name table's place, and check_symbols the symbol table's section index, which
   stays 0 until then. */
struct image {
    const uint8_t* b;
    size_t size;
    uint32_t entry, flags, phoff, shoff;
    uint32_t phnum, shnum, shstrndx;
    uint32_t shstr_offset, shstr_size;
    uint32_t symtab_section;
};

/* A section header decoded to host integers, in the order of its ten words in the file. */
struct section {
    uint32_t name, type, flags, addr, offset, size, link, info, align, entsize;
};

/* A decoded symbol. Type and binding share one byte in the file, and the region is worked out from
   the section index by read_symbol. */
struct symbol {
    uint32_t name, value, size;
    uint8_t type, binding;
    uint16_t shndx;
    uint32_t region; /* KV_REGION_COUNT for none */
};

/* Building the value from single bytes works at any alignment and on a host of either byte order.
   The bytes 34 12 give 0x1234. */
static uint16_t get16(const uint8_t* p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

static uint32_t get32(const uint8_t* p) {
    /* The casts come before the shifts because a byte of 0x80 or more shifted left by 24 would
       overflow a signed int. */
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t* p, uint32_t v) {
    put16(p, (uint16_t)v);
    put16(p + 2, (uint16_t)(v >> 16));
}

/* `len` bytes at `off` lie inside a buffer of `size` bytes. */
static int within(size_t size, uint32_t off, uint32_t len) {
    /* Comparing with size - off avoids the sum off + len, which could wrap. With size 100 and
       offset 96, a length of 4 passes and 8 does not. An empty range at the very end passes. */
    return off <= size && len <= size - off;
}

/* Ranges are half-open, so neighbours that touch do not overlap, and an empty range overlaps
   nothing. The 64-bit sums keep a range that ends at 4 GiB from wrapping to 0. */
static int ranges_overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
    return a_size && b_size && a < b + b_size && b < a + a_size;
}

/* Records the refused item and hands the status back, so that a stage can do both in one return
   statement. */
static kv_status refuse(struct kv_fault* fault, kv_status status, enum kv_item kind,
                        uint32_t item) {
    fault->kind = kind;
    fault->item = item;
    return status;
}

static void read_section(const struct image* im, uint32_t i, struct section* s) {
    /* Does no checking of its own. The index must be below shnum, and check_header must already
       have bounded the whole table. */
    const uint8_t* p = im->b + im->shoff + i * SHDR_SIZE;
    s->name = get32(p);
    s->type = get32(p + 4);
    s->flags = get32(p + 8);
    s->addr = get32(p + 12);
    s->offset = get32(p + 16);
    s->size = get32(p + 20);
    s->link = get32(p + 24);
    s->info = get32(p + 28);
    s->align = get32(p + 32);
    s->entsize = get32(p + 36);
}

/* The names read from one string table: each bounded, and their sum too, since entries that
 * all point at one long name would otherwise cost their count times its length. */
struct names {
    uint32_t offset, size;
    /* Characters that may still be taken from this table. names_take lowers it by the length of
       each name it accepts. */
    uint64_t budget;
};

static void names_open(struct names* n, uint32_t offset, uint32_t size) {
    n->offset = offset;
    n->size = size;
    /* Names can share bytes, one being the tail of another, so their sum may rightly exceed the
       table. A table of 1000 bytes allows 67536 characters. The cast keeps the doubling from
       wrapping for large tables. */
    n->budget = 2 * (uint64_t)size + 65536;
}

/* Length of the NUL-terminated name at `index`, or a refusal. */
static kv_status name_length(const uint8_t* b, uint32_t table_offset, uint32_t table_size,
                             uint32_t index, uint32_t* length) {
    uint32_t room, i;
    if (index >= table_size) return KV_E_NAME_BOUNDS;
    room = table_size - index;
    /* One byte more than the longest name leaves space for its NUL, and it bounds the scan however
       large the table is. */
    if (room > KV_MAX_NAME_LENGTH + 1) room = KV_MAX_NAME_LENGTH + 1;
    for (i = 0; i < room; ++i)
        if (b[table_offset + index + i] == 0) {
            *length = i;
            return KV_OK;
        }
    /* No NUL was found. If the scan stopped at its cap, the name is too long; if it stopped
       earlier, the table ended first. */
    return room > KV_MAX_NAME_LENGTH ? KV_E_NAME_LONG : KV_E_NAME_UNTERMINATED;
}

/* Validates one name and charges its length, without the NUL, to the budget. It returns a bare
   status, since the caller knows whether the index belongs to a section or a symbol and fills in
   the fault. */
static kv_status names_take(const struct image* im, struct names* n, uint32_t index) {
    uint32_t length = 0;
    const kv_status s = name_length(im->b, n->offset, n->size, index, &length);
    if (s != KV_OK) return s;
    if (length > n->budget) return KV_E_NAME_BUDGET;
    n->budget -= length;
    return KV_OK;
}

/* The section name at a validated index equals `text`. */
static int section_named(const struct image* im, const struct section* s, const char* text) {
    /* Relies on check_sections having validated the name index, which it does from section 1 on.
       Callers therefore start their loops at 1, and room cannot wrap. */
    const uint8_t* name = im->b + im->shstr_offset + s->name;
    const uint32_t room = im->shstr_size - s->name;
    uint32_t i = 0;
    for (; text[i] != 0; ++i)
        if (i >= room || name[i] != (uint8_t)text[i]) return 0;
    /* The terminator must match as well, otherwise "ER_IROM2" would pass for "ER_IROM". */
    return i < room && name[i] == 0;
}

/* ".rel" or ".rela" followed by a region's name. */
static int named_for_relocations(const struct image* im, const struct section* s, uint32_t region) {
    static const char* const rel[KV_REGION_COUNT] = {".relER_IROM", ".relER_SROM", ".relER_IRAM"};
    static const char* const rela[KV_REGION_COUNT] = {".relaER_IROM", ".relaER_SROM",
                                                      ".relaER_IRAM"};
    return section_named(im, s, rel[region]) || section_named(im, s, rela[region]);
}

static kv_status check_header(struct image* im, struct kv_fault* fault) {
    const uint8_t* b = im->b;
    /* This comes first because the fields read below reach up to byte 51. */
    if (im->size < EHDR_SIZE) return refuse(fault, KV_E_SHORT, KV_ITEM_NONE, KV_NO_ITEM);
    if (b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F')
        return refuse(fault, KV_E_MAGIC, KV_ITEM_NONE, KV_NO_ITEM);
    /* Bytes 4, 5 and 6 identify a 32-bit class, little-endian data and version 1. They are tested
       before any wider field, since they decide how those fields are laid out. The version is
       stored a second time as a word at offset 20. */
    if (b[4] != 1) return refuse(fault, KV_E_CLASS, KV_ITEM_NONE, KV_NO_ITEM);
    if (b[5] != 1) return refuse(fault, KV_E_ENCODING, KV_ITEM_NONE, KV_NO_ITEM);
    if (b[6] != 1) return refuse(fault, KV_E_VERSION, KV_ITEM_NONE, KV_NO_ITEM);
    if (get16(b + 16) != ET_EXEC) return refuse(fault, KV_E_TYPE, KV_ITEM_NONE, KV_NO_ITEM);
    if (get16(b + 18) != EM_ARM) return refuse(fault, KV_E_MACHINE, KV_ITEM_NONE, KV_NO_ITEM);
    if (get32(b + 20) != 1) return refuse(fault, KV_E_VERSION, KV_ITEM_NONE, KV_NO_ITEM);
    im->entry = get32(b + 24);
    im->phoff = get32(b + 28);
    im->shoff = get32(b + 32);
    im->flags = get32(b + 36);
    if (get16(b + 40) != EHDR_SIZE) return refuse(fault, KV_E_EHSIZE, KV_ITEM_NONE, KV_NO_ITEM);
    im->phnum = get16(b + 44);
    im->shnum = get16(b + 48);
    im->shstrndx = get16(b + 50);
    /* The count is tested before the entry size, so a file without program headers is refused for
       that, whatever entry size it states. Section headers are handled in the same order. */
    if (im->phnum == 0) return refuse(fault, KV_E_NO_SEGMENTS, KV_ITEM_NONE, KV_NO_ITEM);
    if (get16(b + 42) != PHDR_SIZE) return refuse(fault, KV_E_PHENTSIZE, KV_ITEM_NONE, KV_NO_ITEM);
    if (im->shnum == 0) return refuse(fault, KV_E_NO_SECTIONS, KV_ITEM_NONE, KV_NO_ITEM);
    if (get16(b + 46) != SHDR_SIZE) return refuse(fault, KV_E_SHENTSIZE, KV_ITEM_NONE, KV_NO_ITEM);
    /* At most 65535 entries of 40 bytes: the products fit in 32 bits. */
    if (!within(im->size, im->phoff, im->phnum * PHDR_SIZE))
        return refuse(fault, KV_E_SEGMENT_TABLE_BOUNDS, KV_ITEM_NONE, KV_NO_ITEM);
    if (!within(im->size, im->shoff, im->shnum * SHDR_SIZE))
        return refuse(fault, KV_E_SECTION_TABLE_BOUNDS, KV_ITEM_NONE, KV_NO_ITEM);
    /* check_sections reads this section header without a further test, so the index has to be
       inside the table. */
    if (im->shstrndx >= im->shnum) return refuse(fault, KV_E_SHSTRNDX, KV_ITEM_NONE, KV_NO_ITEM);
    return KV_OK;
}

static kv_status check_sections(struct image* im, struct kv_fault* fault) {
    struct section s;
    struct names names;
    uint32_t i;
    for (i = 0; i < im->shnum; ++i) {
        read_section(im, i, &s);
        /* NOBITS and null sections have no bytes in the file, so their offset and size say nothing
           about the image. For the other types this one test covers the later stages, which read
           symbols, strings, relocations and attributes without bounding the section again. */
        if (s.type != SHT_NOBITS && s.type != 0 && !within(im->size, s.offset, s.size))
            return refuse(fault, KV_E_SECTION_BOUNDS, KV_ITEM_SECTION, i);
    }
    read_section(im, im->shstrndx, &s);
    if (s.type != SHT_STRTAB)
        return refuse(fault, KV_E_SECTION_NAMES, KV_ITEM_SECTION, im->shstrndx);
    /* section_named depends on these two fields, so they must be set before find_regions runs. */
    im->shstr_offset = s.offset;
    im->shstr_size = s.size;
    names_open(&names, s.offset, s.size);
    /* Entry 0 is the null section that ELF reserves, and it has no name to validate. */
    for (i = 1; i < im->shnum; ++i) {
        kv_status status;
        read_section(im, i, &s);
        status = names_take(im, &names, s.name);
        if (status != KV_OK) return refuse(fault, status, KV_ITEM_SECTION, i);
    }
    return KV_OK;
}

static kv_status check_access(const struct kv_image_info* info, struct kv_fault* fault) {
    const struct kv_region_info* c = &info->region[KV_IROM];
    const struct kv_region_info* k = &info->region[KV_SROM];
    const struct kv_region_info* s = &info->region[KV_IRAM];
    /* Comparing sizes and not section types demands file contents for every byte of the two
       read-only regions and none for the writable one. A NOBITS section in place of the code has
       file size 0 and fails here unless it is empty. */
    if (c->file_size != c->size || !c->executable || c->writable)
        return refuse(fault, KV_E_REGION_ACCESS, KV_ITEM_REGION, KV_IROM);
    if (k->file_size != k->size || k->executable || k->writable)
        return refuse(fault, KV_E_REGION_ACCESS, KV_ITEM_REGION, KV_SROM);
    if (s->file_size != 0 || !s->writable || s->executable)
        return refuse(fault, KV_E_REGION_ACCESS, KV_ITEM_REGION, KV_IRAM);
    return KV_OK;
}

/* The three regions are the three allocated sections; anything else allocated would be lost. */
static kv_status find_regions(struct image* im, struct kv_image_info* info,
                              struct kv_fault* fault) {
    struct section s;
    uint32_t i, r, a;
    int found[KV_REGION_COUNT] = {0, 0, 0};
    for (i = 1; i < im->shnum; ++i) {
        read_section(im, i, &s);
        if (!(s.flags & SHF_ALLOC)) continue;
        /* The loop has no body: it stops with r at the matching region, or at KV_REGION_COUNT when
           the name is none of the three. */
        for (r = 0; r < KV_REGION_COUNT && !section_named(im, &s, region_names[r]); ++r) {
        }
        if (r == KV_REGION_COUNT) {
            /* An allocated section of size 0 occupies no memory, so leaving it out loses nothing. */
            if (s.size == 0) continue;
            return refuse(fault, KV_E_UNKNOWN_SECTION, KV_ITEM_SECTION, i);
        }
        if (found[r]) return refuse(fault, KV_E_REGION_TWICE, KV_ITEM_SECTION, i);
        found[r] = 1;
        info->region[r].section = i;
    }
    for (r = 0; r < KV_REGION_COUNT; ++r) {
        struct kv_region_info* region = &info->region[r];
        int has_bytes;
        if (!found[r]) return refuse(fault, KV_E_REGION_MISSING, KV_ITEM_REGION, r);
        read_section(im, info->region[r].section, &s);
        has_bytes = s.type == SHT_PROGBITS;
        if (!has_bytes && s.type != SHT_NOBITS)
            return refuse(fault, KV_E_REGION_TYPE, KV_ITEM_REGION, r);
        region->link_address = s.addr;
        region->size = s.size;
        /* A region without file contents gets an empty file range at offset 0, whatever its header
           says. The file overlap test and the copy in kv_place then need no special case for it. */
        region->file_size = has_bytes ? s.size : 0;
        region->file_offset = has_bytes ? s.offset : 0;
        /* ELF lets 0 mean no alignment constraint. Storing 1 keeps the masks below valid, since 1
           - 1 = 0 masks nothing while 0 - 1 would mask everything. */
        region->alignment = s.align == 0 ? 1 : s.align;
        region->readable = 1;
        region->writable = (s.flags & SHF_WRITE) != 0;
        region->executable = (s.flags & SHF_EXECINSTR) != 0;
        if (s.size > KV_MAX_REGION_BYTES) return refuse(fault, KV_E_REGION_SIZE, KV_ITEM_REGION, r);
        /* A power of two shares no bit with the number below it: 16 & 15 is 0, but 12 & 11 is 8
           and is refused. */
        if ((region->alignment & (region->alignment - 1)) ||
            region->alignment > KV_MAX_REGION_ALIGNMENT)
            return refuse(fault, KV_E_REGION_ALIGNMENT, KV_ITEM_REGION, r);
        if ((s.addr & (region->alignment - 1)) || (uint64_t)s.addr + s.size > ADDRESS_SPACE)
            return refuse(fault, KV_E_REGION_LINK, KV_ITEM_REGION, r);
    }
    {
        /* Runs after the loop because it looks at all three regions, which have to be filled in by
           then. */
        const kv_status status = check_access(info, fault);
        if (status != KV_OK) return status;
    }
    /* Visits each pair of regions once. The fault names the higher-numbered region of the pair.
       Link addresses and file ranges are tested separately, since being apart in one does not
       imply being apart in the other. */
    for (a = 0; a < KV_REGION_COUNT; ++a)
        for (r = a + 1; r < KV_REGION_COUNT; ++r) {
            const struct kv_region_info* x = &info->region[a];
            const struct kv_region_info* y = &info->region[r];
            if (ranges_overlap(x->link_address, x->size, y->link_address, y->size))
                return refuse(fault, KV_E_REGION_OVERLAP, KV_ITEM_REGION, r);
            if (ranges_overlap(x->file_offset, x->file_size, y->file_offset, y->file_size))
                return refuse(fault, KV_E_REGION_FILE_OVERLAP, KV_ITEM_REGION, r);
        }
    return KV_OK;
}

/* Each loadable segment is exactly one region, with that region's access. */
static kv_status check_segments(const struct image* im, const struct kv_image_info* info,
                                struct kv_fault* fault) {
    int seen[KV_REGION_COUNT] = {0, 0, 0};
    uint32_t i, r;
    for (i = 0; i < im->phnum; ++i) {
        const uint8_t* p = im->b + im->phoff + i * PHDR_SIZE;
        const uint32_t offset = get32(p + 4), vaddr = get32(p + 8);
        const uint32_t filesz = get32(p + 16), memsz = get32(p + 20), flags = get32(p + 24);
        const struct kv_region_info* region;
        uint32_t wanted;
        /* Other kinds of program header load nothing and are passed over without being checked. */
        if (get32(p) != PT_LOAD) continue;
        if (!within(im->size, offset, filesz))
            return refuse(fault, KV_E_SEGMENT_BOUNDS, KV_ITEM_SEGMENT, i);
        if (filesz > memsz) return refuse(fault, KV_E_SEGMENT_SIZES, KV_ITEM_SEGMENT, i);
        for (r = 0; r < KV_REGION_COUNT; ++r)
            if (info->region[r].link_address == vaddr && info->region[r].size == memsz) break;
        if (r == KV_REGION_COUNT) {
            /* A segment with no memory size that matches no region places nothing, so it can be
               ignored. */
            if (memsz == 0) continue;
            return refuse(fault, KV_E_SEGMENT_UNKNOWN, KV_ITEM_SEGMENT, i);
        }
        region = &info->region[r];
        /* The offset counts only when there are bytes to load. For a segment such as ER_IRAM's,
           with file size 0, it may hold any value. */
        if (filesz != region->file_size || (filesz != 0 && offset != region->file_offset))
            return refuse(fault, KV_E_SEGMENT_CONTENTS, KV_ITEM_SEGMENT, i);
        wanted = PF_R | (region->writable ? PF_W : 0u) | (region->executable ? PF_X : 0u);
        /* Only the low three bits are compared, and they must match exactly: a writable code
           segment is refused just like one that lacks execute permission. Higher flag bits are
           ignored. */
        if ((flags & 7) != wanted) return refuse(fault, KV_E_SEGMENT_ACCESS, KV_ITEM_SEGMENT, i);
        if (seen[r]) return refuse(fault, KV_E_SEGMENT_TWICE, KV_ITEM_SEGMENT, i);
        seen[r] = 1;
    }
    /* Every region needs its own segment, even an empty region, which needs one of size 0 at its
       link address. */
    for (r = 0; r < KV_REGION_COUNT; ++r)
        if (!seen[r]) return refuse(fault, KV_E_SEGMENT_MISSING, KV_ITEM_REGION, r);
    return KV_OK;
}

static kv_status check_entry(const struct image* im, struct kv_image_info* info,
                             struct kv_fault* fault) {
    const struct kv_region_info* c = &info->region[KV_IROM];
    /* A Thumb address has bit 0 set, and the halfword at address - 1 must lie in the region. For a
       region at 0x1000 of 0x100 bytes, 0x10FF passes, since its halfword ends at 0x1100, while
       0x1101 is refused. Testing bit 0 first also rules out address 0, for which address - 1 would
       wrap. */
    if (!(im->entry & 1) || im->entry - 1 < c->link_address ||
        (uint64_t)im->entry + 1 > (uint64_t)c->link_address + c->size)
        return refuse(fault, KV_E_ENTRY, KV_ITEM_NONE, KV_NO_ITEM);
    info->entry = im->entry;
    return KV_OK;
}

/* Symbol `i` of the table kv_check accepted; its region is found from its section index. */
static void read_symbol(const uint8_t* b, const struct kv_image_info* info, uint32_t i,
                        struct symbol* s) {
    /* Needs symbol_offset and the regions' section numbers in the info, and an index below
       symbol_count. It does not test the index itself. */
    const uint8_t* p = b + info->symbol_offset + i * SYM_SIZE;
    uint32_t r;
    s->name = get32(p);
    s->value = get32(p + 4);
    s->size = get32(p + 8);
    s->type = p[12] & 0xF;
    s->binding = p[12] >> 4;
    s->shndx = get16(p + 14);
    s->region = KV_REGION_COUNT;
    /* Undefined symbols and the reserved indices, such as the one for absolute values, name no
       section. Their region stays at KV_REGION_COUNT. */
    if (s->shndx == SHN_UNDEF || s->shndx >= SHN_LORESERVE) return;
    for (r = 0; r < KV_REGION_COUNT; ++r)
        if (info->region[r].section == s->shndx) s->region = r;
}

static uint32_t symbol_start(const struct symbol* s) {
    /* A Thumb function's symbol carries bit 0 as a state marker, so 0x2001 starts at 0x2000. Data
       symbols keep an odd address, which is a real one. */
    return s->type == STT_FUNC ? s->value & ~1u : s->value;
}

static kv_status check_symbols(struct image* im, struct kv_image_info* info,
                               struct kv_fault* fault) {
    struct section symtab, strtab;
    struct names names;
    uint32_t i, found = 0;
    for (i = 1; i < im->shnum; ++i) {
        struct section s;
        read_section(im, i, &s);
        if (s.type != SHT_SYMTAB) continue;
        if (found) return refuse(fault, KV_E_SYMTAB_TWICE, KV_ITEM_SECTION, i);
        found = i;
    }
    if (!found) return refuse(fault, KV_E_SYMTAB_MISSING, KV_ITEM_NONE, KV_NO_ITEM);
    /* Kept so that check_relocation_tables can insist that the relocations index this very table. */
    im->symtab_section = found;
    read_section(im, found, &symtab);
    if (symtab.entsize != SYM_SIZE || symtab.size % SYM_SIZE)
        return refuse(fault, KV_E_SYMTAB_FORMAT, KV_ITEM_SECTION, found);
    if (symtab.link == 0 || symtab.link >= im->shnum)
        return refuse(fault, KV_E_STRTAB, KV_ITEM_SECTION, found);
    read_section(im, symtab.link, &strtab);
    if (strtab.type != SHT_STRTAB) return refuse(fault, KV_E_STRTAB, KV_ITEM_SECTION, found);
    /* The cap bounds the loop below and keeps the table's size in bytes well inside 32 bits when
       kv_symbol_at multiplies it out again. */
    if (symtab.size / SYM_SIZE > KV_MAX_SYMBOLS)
        return refuse(fault, KV_E_SYMBOL_COUNT, KV_ITEM_SECTION, found);
    /* These fields must be set before the loop, because read_symbol finds its table through them. */
    info->symbol_offset = symtab.offset;
    info->symbol_count = symtab.size / SYM_SIZE;
    info->name_offset = strtab.offset;
    info->name_size = strtab.size;
    names_open(&names, strtab.offset, strtab.size);
    for (i = 1; i < info->symbol_count; ++i) {
        struct symbol s;
        kv_status status;
        read_symbol(im->b, info, i, &s);
        status = names_take(im, &names, s.name);
        if (status != KV_OK) return refuse(fault, status, KV_ITEM_SYMBOL, i);
        if (s.shndx == SHN_COMMON) return refuse(fault, KV_E_SYMBOL_COMMON, KV_ITEM_SYMBOL, i);
        /* Undefined and absolute symbols may be present, since their names have been checked and
           they have no section to lie in. A relocation that uses one is refused later, in
           check_relocations. */
        if (s.shndx == SHN_UNDEF || s.shndx == SHN_ABS) continue;
        if (s.shndx >= SHN_LORESERVE || s.shndx >= im->shnum)
            return refuse(fault, KV_E_SYMBOL_SECTION, KV_ITEM_SYMBOL, i);
        /* Symbols of sections that are not loaded are left alone: their values are not addresses
           in a region. */
        if (s.region != KV_REGION_COUNT) {
            const struct kv_region_info* region = &info->region[s.region];
            const uint32_t start = symbol_start(&s);
            /* The start is compared first so that the subtraction cannot wrap, and the sum is
               taken in 64 bits. A symbol may end exactly at the region's end, so one of size 0 may
               sit just past the last byte. */
            if (start < region->link_address ||
                (uint64_t)(start - region->link_address) + s.size > region->size)
                return refuse(fault, KV_E_SYMBOL_EXTENT, KV_ITEM_SYMBOL, i);
        }
    }
    return KV_OK;
}

static int relocation_supported(uint32_t type) {
    /* Must agree with the cases of kv_relocate_site. A type added here without a case of its own
       there would fall into the default and be decoded as a branch. */
    return type == KV_R_ARM_ABS32 || type == KV_R_ARM_REL32 || type == KV_R_ARM_THM_CALL ||
           type == KV_R_ARM_THM_JUMP24 || type == KV_R_ARM_THM_JUMP19 ||
           type == KV_R_ARM_THM_MOVW_ABS_NC || type == KV_R_ARM_THM_MOVT_ABS;
}

/* Branches follow two stricter rules elsewhere: their symbol must be in the region of the site,
   and they must land on its start. */
static int is_branch(uint32_t type) {
    return type == KV_R_ARM_THM_CALL || type == KV_R_ARM_THM_JUMP24 || type == KV_R_ARM_THM_JUMP19;
}

/* Relocation sections are named for the section they patch; one under another type would be
 * skipped silently and leave every address it should move at its link value. */
static kv_status check_relocation_tables(const struct image* im, struct kv_image_info* info,
                                         struct kv_fault* fault) {
    uint32_t i, r;
    for (i = 1; i < im->shnum; ++i) {
        struct section s;
        read_section(im, i, &s);
        for (r = 0; r < KV_REGION_COUNT; ++r)
            if (named_for_relocations(im, &s, r) && s.type != SHT_REL && s.type != SHT_RELA)
                return refuse(fault, KV_E_RELOC_SECTION_TYPE, KV_ITEM_SECTION, i);
    }
    for (i = 1; i < im->shnum; ++i) {
        struct section s, target;
        struct kv_region_info* region;
        read_section(im, i, &s);
        /* Refused whatever section it patches. A RELA entry holds its addend in the table, whereas
           the patching here takes it from the site. */
        if (s.type == SHT_RELA) return refuse(fault, KV_E_RELA, KV_ITEM_SECTION, i);
        if (s.type != SHT_REL) continue;
        if (s.info == 0 || s.info >= im->shnum)
            return refuse(fault, KV_E_RELOC_TARGET_SECTION, KV_ITEM_SECTION, i);
        read_section(im, s.info, &target);
        /* Relocations for sections that are not loaded, such as debug data, have no effect on the
           placed image. */
        if (!(target.flags & SHF_ALLOC)) continue;
        if (s.link != im->symtab_section)
            return refuse(fault, KV_E_RELOC_SYMTAB, KV_ITEM_SECTION, i);
        if (s.entsize != REL_SIZE || s.size % REL_SIZE)
            return refuse(fault, KV_E_RELOC_FORMAT, KV_ITEM_SECTION, i);
        /* The search stops before KV_IRAM, which has no file contents to patch. A table aimed at
           it ends with r equal to KV_IRAM and is refused below. */
        for (r = 0; r < KV_IRAM && info->region[r].section != s.info; ++r) {
        }
        if (r == KV_IRAM) return refuse(fault, KV_E_RELOC_NO_CONTENTS, KV_ITEM_SECTION, i);
        region = &info->region[r];
        /* Sites are four bytes each and may not overlap. */
        if (s.size / REL_SIZE > region->size / 4)
            return refuse(fault, KV_E_RELOC_COUNT, KV_ITEM_SECTION, i);
        /* A nonzero count means that an earlier table has been recorded for this region. The
           counts start at 0 because begin() clears the info. */
        if (region->relocation_count) return refuse(fault, KV_E_RELOC_SECTIONS, KV_ITEM_SECTION, i);
        region->relocation_offset = s.offset;
        region->relocation_count = s.size / REL_SIZE;
    }
    return KV_OK;
}

static void read_relocation(const uint8_t* b, const struct kv_region_info* region, uint32_t k,
                            uint32_t* place, uint32_t* type, uint32_t* symbol) {
    /* An entry is the site's link address followed by a word with the type in its low 8 bits and
       the symbol index in the upper 24. The word 0x050A means type 10 against symbol 5. */
    const uint8_t* p = b + region->relocation_offset + k * REL_SIZE;
    const uint32_t word = get32(p + 4);
    *place = get32(p);
    *type = word & 0xFF;
    *symbol = word >> 8;
}

/* No site is patched twice: linear for sites in ascending order, pairwise otherwise. */
static kv_status check_sites_once(const struct image* im, const struct kv_region_info* region,
                                  uint32_t first_item, struct kv_fault* fault) {
    uint32_t k, j, place, type, symbol, previous = 0, other;
    for (k = 0; k < region->relocation_count; ++k) {
        read_relocation(im->b, region, k, &place, &type, &symbol);
        /* As long as sites ascend, a gap of four bytes from the previous site is also a gap from
           all the earlier ones. The first site out of order ends this pass and leaves k below the
           count. */
        if (k > 0 && place <= previous) break;
        if (k > 0 && place - previous < 4)
            return refuse(fault, KV_E_RELOC_TWICE, KV_ITEM_RELOCATION, first_item + k);
        previous = place;
    }
    if (k == region->relocation_count) return KV_OK;
    /* The pairwise pass costs about half the square of the count. At the limit of 4096 that is
       roughly 8.4 million comparisons, and a larger table would hold up the check for too long. */
    if (region->relocation_count > MAX_UNSORTED_RELOCATIONS)
        return refuse(fault, KV_E_RELOC_ORDER, KV_ITEM_RELOCATION, first_item + k);
    for (k = 1; k < region->relocation_count; ++k) {
        read_relocation(im->b, region, k, &place, &type, &symbol);
        for (j = 0; j < k; ++j) {
            read_relocation(im->b, region, j, &other, &type, &symbol);
            /* One of the two unsigned differences is the true distance and the other wraps to a
               large number, so together they test for a distance below 4 either way. Sites 0x100
               and 0x102 differ by 2 and are refused. */
            if (place - other < 4 || other - place < 4)
                return refuse(fault, KV_E_RELOC_TWICE, KV_ITEM_RELOCATION, first_item + k);
        }
    }
    return KV_OK;
}

static kv_status check_relocations(const struct image* im, const struct kv_image_info* info,
                                   struct kv_fault* fault) {
    /* Counts relocations across regions, so the item in a fault is the same index that
       kv_relocation_at takes. apply_relocations numbers them in the same way. */
    uint32_t r, k, item = 0;
    for (r = 0; r < KV_IRAM; ++r) {
        const struct kv_region_info* region = &info->region[r];
        kv_status status;
        for (k = 0; k < region->relocation_count; ++k) {
            uint32_t place, type, index;
            struct symbol s;
            read_relocation(im->b, region, k, &place, &type, &index);
            if (!relocation_supported(type))
                return refuse(fault, KV_E_RELOC_TYPE, KV_ITEM_RELOCATION, item + k);
            if (place < region->link_address ||
                (uint64_t)(place - region->link_address) + 4 > region->size)
                return refuse(fault, KV_E_RELOC_PLACE, KV_ITEM_RELOCATION, item + k);
            if (index == 0 || index >= info->symbol_count)
                return refuse(fault, KV_E_RELOC_SYMBOL, KV_ITEM_RELOCATION, item + k);
            read_symbol(im->b, info, index, &s);
            /* Without a region the symbol has no move to apply. This also lets apply_relocations
               index its arrays by s.region without a test. */
            if (s.region == KV_REGION_COUNT)
                return refuse(fault, KV_E_RELOC_UNDEFINED, KV_ITEM_RELOCATION, item + k);
            /* Regions move independently, and kv_relocate_site leaves a branch's offset as it is.
               That holds only while both ends move by the same amount. */
            if (is_branch(type) && s.region != r)
                return refuse(fault, KV_E_RELOC_BRANCH_LEAVES, KV_ITEM_RELOCATION, item + k);
        }
        /* Comes after the loop, once each site of the region is known to lie inside it. */
        status = check_sites_once(im, region, item, fault);
        if (status != KV_OK) return status;
        item += region->relocation_count;
    }
    return KV_OK;
}

/* The descriptor's three address words move with their regions: without their relocations they
 * would keep link addresses at any other base. */
static kv_status check_descriptor_relocations(const struct image* im,
                                              const struct kv_image_info* info,
                                              struct kv_fault* fault) {
    static const uint32_t offsets[3] = {DESCRIPTOR_NAME, DESCRIPTOR_INIT, DESCRIPTOR_PROCESS};
    static const uint8_t regions[3] = {KV_SROM, KV_IROM, KV_IROM};
    const struct kv_region_info* code = &info->region[KV_IROM];
    uint32_t w, k;
    for (w = 0; w < 3; ++w) {
        uint32_t place = 0, type = 0, index = 0;
        struct symbol s;
        /* Stopping at the first match is enough, because check_relocations has already established
           that no site is relocated twice. */
        for (k = 0; k < code->relocation_count; ++k) {
            read_relocation(im->b, code, k, &place, &type, &index);
            if (place == code->link_address + offsets[w]) break;
        }
        if (k == code->relocation_count || type != KV_R_ARM_ABS32)
            return refuse(fault, KV_E_DESCRIPTOR_RELOCATION, KV_ITEM_DESCRIPTOR, offsets[w]);
        /* Carrying a relocation is not enough: the name has to move with ER_SROM and the two entry
           points with ER_IROM, or they would be shifted by the wrong region's distance. */
        read_symbol(im->b, info, index, &s);
        if (s.region != regions[w])
            return refuse(fault, KV_E_DESCRIPTOR_RELOCATION, KV_ITEM_DESCRIPTOR, offsets[w]);
    }
    return KV_OK;
}

/* A bounded reader over .ARM.attributes. */
struct reader {
    const uint8_t* b;
    /* The position stays at or below the end, which read_word needs for its subtraction. */
    uint32_t at, end;
};

static int read_uleb(struct reader* r, uint32_t* value) {
    uint64_t v = 0;
    int shift;
    /* Each byte gives seven bits, lowest first, and a set top bit means more follow. The bytes 90
       01 give 0x10 + (1 << 7) = 144. A 32-bit value needs at most five bytes, so the loop gives up
       after the fifth. */
    for (shift = 0; shift < 35; shift += 7) {
        uint8_t byte;
        if (r->at >= r->end) return 0;
        byte = r->b[r->at++];
        v |= (uint64_t)(byte & 0x7Fu) << shift;
        if (!(byte & 0x80)) {
            /* Five bytes can carry 35 bits, so a value that does not fit in 32 is refused and not
               cut short. */
            if (v > 0xFFFFFFFFu) return 0;
            *value = (uint32_t)v;
            return 1;
        }
    }
    return 0;
}

static int read_word(struct reader* r, uint32_t* value) {
    if (r->end - r->at < 4) return 0;
    *value = get32(r->b + r->at);
    r->at += 4;
    return 1;
}

/* Leaves the position just after the NUL. It fails if the range ends before one is found. */
static int skip_string(struct reader* r) {
    for (; r->at < r->end; ++r->at)
        if (r->b[r->at] == 0) {
            ++r->at;
            return 1;
        }
    return 0;
}

/* Tag_CPU_raw_name, Tag_CPU_name, Tag_conformance and odd tags above 32 carry strings;
 * Tag_compatibility a number and a string; the rest a number. */
static int read_attributes(struct reader* r, uint32_t* fp_arch, uint32_t* hardfp_use) {
    while (r->at < r->end) {
        uint32_t tag, value;
        if (!read_uleb(r, &tag)) return 0;
        /* The form of the value has to be chosen correctly even for tags nobody here uses, since a
           wrong guess would make the following bytes be read as tags. */
        if (tag == 4 || tag == 5 || tag == 67 || (tag > 32 && tag % 2 == 1)) {
            if (!skip_string(r)) return 0;
        } else if (tag == 32) {
            if (!read_uleb(r, &value) || !skip_string(r)) return 0;
        } else {
            if (!read_uleb(r, &value)) return 0;
            /* A repeated tag replaces the earlier value, and an absent one leaves the 0 that
               check_attributes starts with. */
            if (tag == TAG_FP_ARCH) *fp_arch = value;
            if (tag == TAG_ABI_HARDFP_USE) *hardfp_use = value;
        }
    }
    return 1;
}

static int same_bytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
    uint32_t i;
    for (i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

/* The file-scope attributes of the "aeabi" vendor section. */
static int read_aeabi(const uint8_t* section, uint32_t size, uint32_t* fp_arch,
                      uint32_t* hardfp_use) {
    static const uint8_t aeabi[6] = {'a', 'e', 'a', 'b', 'i', 0};
    /* Byte 0 is the format version 'A', and the vendor sections start right after it. */
    uint32_t at = 1;
    if (size == 0 || section[0] != 'A') return 0;
    while (at < size) {
        struct reader vendor;
        uint32_t length, name, end;
        vendor.b = section;
        vendor.at = at;
        vendor.end = size;
        /* The length counts its own four bytes, so anything below 4 is malformed. The test also
           guarantees that the outer loop moves forward: a length of 0 would otherwise repeat the
           same section for ever. */
        if (!read_word(&vendor, &length) || length < 4 || length > size - at) return 0;
        end = at + length;
        /* Narrows the reader from the whole section to this vendor's part, so the reads below
           cannot run into the next vendor's data. */
        vendor.end = end;
        name = vendor.at;
        if (!skip_string(&vendor)) return 0;
        /* The six bytes include the NUL. Testing the length first keeps the comparison inside the
           name that was just read. */
        if (vendor.at - name == 6 && same_bytes(section + name, aeabi, 6)) {
            while (vendor.at < end) {
                const uint32_t start = vendor.at;
                uint32_t scope, scope_size;
                if (!read_uleb(&vendor, &scope) || !read_word(&vendor, &scope_size)) return 0;
                /* The size counts from the scope tag, so it must cover at least the tag and size
                   word already read, five bytes for a one-byte tag. This too keeps the loop moving
                   forward. */
                if (scope_size < vendor.at - start || scope_size > end - start) return 0;
                /* Scope 1 holds for the whole file. Narrower scopes are stepped over by their
                   size. */
                if (scope == 1) {
                    struct reader tags;
                    tags.b = section;
                    tags.at = vendor.at;
                    tags.end = start + scope_size;
                    if (!read_attributes(&tags, fp_arch, hardfp_use)) return 0;
                }
                vendor.at = start + scope_size;
            }
        }
        at = end;
    }
    return 1;
}

/* The FPU the image needs, from its build attributes and the ELF header's flags. */
static kv_status check_attributes(const struct image* im, struct kv_image_info* info,
                                  struct kv_fault* fault) {
    uint32_t i, found = 0, fp_arch = 0, hardfp_use = 0;
    const int hard = (im->flags & EF_ARM_ABI_FLOAT_HARD) != 0;
    /* The top byte of the ELF flags is the EABI version. */
    if (im->flags >> 24 != 5) return refuse(fault, KV_E_EABI, KV_ITEM_NONE, KV_NO_ITEM);
    if (hard && (im->flags & EF_ARM_ABI_FLOAT_SOFT))
        return refuse(fault, KV_E_FLOAT_ABI, KV_ITEM_NONE, KV_NO_ITEM);
    for (i = 1; i < im->shnum; ++i) {
        struct section s;
        read_section(im, i, &s);
        if (s.type != SHT_ARM_ATTRIBUTES) continue;
        found = i;
        info->attributes_offset = s.offset;
        info->attributes_size = s.size;
    }
    if (!found) return refuse(fault, KV_E_ATTRIBUTES_MISSING, KV_ITEM_NONE, KV_NO_ITEM);
    if (!read_aeabi(im->b + info->attributes_offset, info->attributes_size, &fp_arch, &hardfp_use))
        return refuse(fault, KV_E_ATTRIBUTES, KV_ITEM_SECTION, found);
    info->fp_arch = fp_arch;
    info->hardfp_use = hardfp_use;
    /* 2, 4, 6 and 8 are VFPv2, VFPv3-D16, VFPv4-D16 and FPv5-D16, all within an FPv5-D16 FPU;
     * the others need 32 double registers, or short vectors. */
    if (fp_arch == 0) {
        /* Passing floats in FPU registers makes no sense for an image whose attributes claim no
           FPU. */
        if (hard) return refuse(fault, KV_E_FLOAT_ABI, KV_ITEM_SECTION, found);
        info->fpu_needed = KV_FPU_NONE;
    } else if (fp_arch == 2 || fp_arch == 4 || fp_arch == 6 || fp_arch == 8) {
        /* A hardfp_use of 1 says that only single precision is used, so an FPU without double
           precision will do. Any other value is taken to need double. */
        info->fpu_needed = hardfp_use == 1 ? KV_FPU_SP_D16 : KV_FPU_DP_D16;
    } else {
        return refuse(fault, KV_E_FP_ARCH, KV_ITEM_SECTION, found);
    }
    return KV_OK;
}

static uint16_t thumb_imm16(uint16_t hw1, uint16_t hw2) {
    /* The immediate is scattered over the two halfwords: bits 15-12 in the low nibble of the
       first, bit 11 in its bit 10, bits 10-8 in bits 14-12 of the second, and the rest in its low
       byte. The pair F241 2034 gives 0x1000 + 0x200 + 0x34 = 0x1234. */
    return (uint16_t)(((hw1 & 0x000F) << 12) | ((hw1 & 0x0400) << 1) | ((hw2 & 0x7000) >> 4) |
                      (hw2 & 0x00FF));
}

/* Adds `add` to the immediate of a MOVW (or MOVT when `high`); 0 if the site is no such
 * instruction. */
static int add_to_mov(uint8_t site[4], int high, uint16_t add, uint16_t* result) {
    uint16_t hw1 = get16(site), hw2 = get16(site + 2), imm;
    /* The mask drops the immediate's bits from the first halfword and leaves the opcode. The site
       is written only after this test, so a refused one keeps its bytes. */
    if ((hw1 & 0xFBF0) != (high ? 0xF2C0 : 0xF240) || (hw2 & 0x8000) != 0) return 0;
    /* The sum wraps at 16 bits, and a carry out of it is lost. The MOVT case of kv_relocate_site
       sees to it that no carry can matter. */
    imm = (uint16_t)(thumb_imm16(hw1, hw2) + add);
    hw1 = (uint16_t)((hw1 & 0xFBF0) | ((imm >> 12) & 0x000F) | ((imm >> 1) & 0x0400));
    /* Inverts thumb_imm16. The mask 0x8F00 keeps the destination register in bits 11-8. */
    hw2 = (uint16_t)((hw2 & 0x8F00) | ((imm << 4) & 0x7000) | (imm & 0x00FF));
    put16(site, hw1);
    put16(site + 2, hw2);
    *result = imm;
    return 1;
}

static uint32_t sign_extend(uint32_t value, int bits) {
    const uint32_t sign = 1u << (bits - 1);
    /* Flipping the sign bit and subtracting it again copies it into all higher bits. With 21 bits,
       0x1FFFFE becomes 0x0FFFFE - 0x100000 = 0xFFFFFFFE, which is -2. Bits above the given width
       must be 0 on entry. */
    return (value ^ sign) - sign;
}

/* Patches one site for the moves of its symbol's region and its own, and gives the addresses
 * the patched word or instruction may refer to. Branches join two places of one region, which
 * moves as a whole: nothing to patch, but the instruction must be the branch its type names. */
kv_status kv_relocate_site(uint8_t site[4], uint32_t type, uint32_t place, uint32_t move_target,
                           uint32_t move_place, uint32_t* first, uint32_t* last) {
    const uint16_t hw1 = get16(site), hw2 = get16(site + 2);
    uint32_t v;
    uint16_t imm;
    switch (type) {
        case KV_R_ARM_ABS32:
            /* The linked image already holds symbol plus addend here, so adding the region's move
               is enough. A word 0x20001010 whose region goes from 0x20001000 to 0x20040000 becomes
               0x20040010. A move to a lower address works by unsigned wrap-around. */
            v = get32(site) + move_target;
            put32(site, v);
            *first = *last = v;
            return KV_OK;
        case KV_R_ARM_REL32:
            /* The word holds a distance from the site, so the site's own move is taken off. When
               both ends are in one region the moves cancel and the word stays as it was. */
            v = get32(site) + move_target - move_place;
            put32(site, v);
            *first = *last = place + v;
            return KV_OK;
        case KV_R_ARM_THM_MOVW_ABS_NC:
            /* The low half alone cannot show where the full address lies, so the range given below
               is the whole address space and the caller's target test passes. */
            if (!add_to_mov(site, 0, (uint16_t)move_target, &imm)) return KV_E_SITE_INSTRUCTION;
            *first = 0;
            *last = 0xFFFFFFFFu;
            return KV_OK;
        case KV_R_ARM_THM_MOVT_ABS:
            /* Each half is fixed on its own, so the low half must not carry into the high. */
            if (move_target & 0xFFFF) return KV_E_MOVT_CARRY;
            /* The move is a multiple of 64 KiB here, so the upper halves add up exactly: 0x2000
               moved by 0x40000 becomes 0x2004. The full address then lies between 0x20040000 and
               0x2004FFFF, and that is the range reported. */
            if (!add_to_mov(site, 1, (uint16_t)(move_target >> 16), &imm))
                return KV_E_SITE_INSTRUCTION;
            *first = (uint32_t)imm << 16;
            *last = *first | 0xFFFF;
            return KV_OK;
        default: {
            const uint32_t s = (hw1 >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
            uint32_t offset;
            if ((hw1 & 0xF800) != 0xF000) return KV_E_SITE_INSTRUCTION;
            if (type == KV_R_ARM_THM_JUMP19) {
                /* The second halfword must be that of a conditional branch. Condition values 14
                   and 15 are excluded because those encodings belong to other instructions. */
                if ((hw2 & 0xD000) != 0x8000 || ((hw1 >> 6) & 0xE) == 0xE)
                    return KV_E_SITE_INSTRUCTION;
                /* This form takes J1 and J2 straight as offset bits 18 and 19, without combining
                   them with the sign as the longer form does. The offset is a count of halfwords,
                   hence the shift by 1. */
                offset = sign_extend(
                    s << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3Fu) << 12 | (hw2 & 0x7FFu) << 1, 21);
            } else {
                const uint32_t kind = hw2 & 0xD000u;
                /* In the longer form each J bit is stored as the inverse of its offset bit
                   exclusive-ored with the sign, so this restores offset bits 23 and 22. */
                const uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
                /* 0xD000 marks BL and 0x9000 the unconditional B.W. BLX, which would leave Thumb
                   state, has neither pattern and is refused. */
                if (kind != 0xD000 && kind != 0x9000) return KV_E_SITE_INSTRUCTION;
                /* For F000 F802 the sign is 0 and both J bits are 1, so i1 and i2 are 0 and the
                   offset is 2 << 1 = 4. Thumb counts from the instruction's address plus 4, so the
                   target is place + 8. */
                offset = sign_extend(
                    s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FFu) << 12 | (hw2 & 0x7FFu) << 1, 25);
            }
            *first = *last = place + 4 + offset;
            return KV_OK;
        }
    }
}

/* Applies every relocation for the bases, to the region memory when given, else to copies of
 * the image's own bytes, and checks each target against its symbol's region and a named
 * function or object symbol: a word within it (or just past its end), a branch to its start. */
static kv_status apply_relocations(const struct image* im, const struct kv_image_info* info,
                                   const uint32_t base[KV_REGION_COUNT],
                                   uint8_t* const memory[KV_REGION_COUNT], struct kv_fault* fault) {
    uint32_t r, k, item = 0;
    for (r = 0; r < KV_IRAM; ++r) {
        const struct kv_region_info* from = &info->region[r];
        /* Moves are unsigned differences. A base below the link address gives a large number that
           wraps back to the right result when it is added. */
        const uint32_t move_place = base[r] - from->link_address;
        for (k = 0; k < from->relocation_count; ++k, ++item) {
            uint32_t place, type, index, first = 0, last = 0, move_target, start, to;
            uint64_t begin, end;
            uint8_t copy[4];
            uint8_t* site;
            struct symbol s;
            kv_status status;
            read_relocation(im->b, from, k, &place, &type, &index);
            read_symbol(im->b, info, index, &s);
            if (memory) {
                /* Sites are recorded at link addresses, so their offset in the region is the same
                   in the placed memory and in the file. */
                site = memory[r] + (place - from->link_address);
            } else {
                /* The copy lets kv_check run the same patching code while the image stays
                   unmodified. The changed bytes are dropped. */
                memcpy(copy, im->b + from->file_offset + (place - from->link_address), 4);
                site = copy;
            }
            move_target = base[s.region] - info->region[s.region].link_address;
            status = kv_relocate_site(site, type, place + move_place, move_target, move_place,
                                      &first, &last);
            if (status != KV_OK) return refuse(fault, status, KV_ITEM_RELOCATION, item);
            begin = base[s.region];
            end = begin + info->region[s.region].size;
            /* The target is tested as a range because a MOVT fixes only the upper half of an
               address. It is refused only if the range lies wholly outside the region, and the
               region's end address itself counts as outside. */
            if (last < begin || first >= end)
                return refuse(fault, KV_E_SITE_TARGET, KV_ITEM_RELOCATION, item);
            /* Symbols of other types give no extent to compare with, and a range of possible
               addresses, as for MOVW and MOVT, cannot be placed within a symbol. */
            if ((s.type != STT_FUNC && s.type != STT_OBJECT) || first != last) continue;
            start = symbol_start(&s) + move_target;
            /* A word that holds a function's address has the Thumb bit set, while symbol_start has
               it cleared. Without the mask each such word would appear to be one byte off. */
            to = s.type == STT_FUNC ? first & ~1u : first;
            /* The subtraction is unsigned, so a target below the symbol's start wraps to a large
               number and fails the same comparison. */
            if (is_branch(type) ? to != start : to - start > s.size)
                return refuse(fault, KV_E_SITE_SYMBOL, KV_ITEM_RELOCATION, item);
        }
    }
    return KV_OK;
}

/* Applies check_entry's rule to an entry point taken from the descriptor, with the region's base
   in place of its link address. */
static kv_status check_entry_word(uint32_t address, uint32_t base, uint32_t size) {
    /* Room for at least one halfword instruction. */
    if (!(address & 1) || address - 1 < base || (uint64_t)address + 1 > (uint64_t)base + size)
        return KV_E_DESCRIPTOR_ENTRY;
    return KV_OK;
}

/* The descriptor as placed: what the firmware expects to find at the start of ER_IROM. */
static kv_status check_descriptor(const struct kv_image_info* info,
                                  const uint32_t base[KV_REGION_COUNT], const uint8_t* code,
                                  const uint8_t* constants, struct kv_loaded* loaded) {
    const struct kv_region_info* c = &info->region[KV_IROM];
    const struct kv_region_info* k = &info->region[KV_SROM];
    uint32_t i, name, room;
    kv_status status;
    /* Has to come before the first word is read, since the size is what makes offsets up to 0x27
       readable. */
    if (c->size < DESCRIPTOR_SIZE)
        return refuse(&loaded->fault, KV_E_DESCRIPTOR_SIZE, KV_ITEM_NONE, KV_NO_ITEM);
    for (i = 0; i < 5; ++i)
        if (get32(code + 4 * i) != 0)
            return refuse(&loaded->fault, KV_E_DESCRIPTOR_RESERVED, KV_ITEM_DESCRIPTOR, 4 * i);
    if (get32(code + DESCRIPTOR_ID) != ALGORITHM_ID)
        return refuse(&loaded->fault, KV_E_DESCRIPTOR_ID, KV_ITEM_NONE, KV_NO_ITEM);
    if (get32(code + DESCRIPTOR_END) != END_MARKER)
        return refuse(&loaded->fault, KV_E_DESCRIPTOR_END, KV_ITEM_NONE, KV_NO_ITEM);
    name = get32(code + DESCRIPTOR_NAME);
    /* The lower bound goes first so that the subtraction cannot wrap. After this test at least one
       byte of the region is left for the name. */
    if (name < base[KV_SROM] || name - base[KV_SROM] >= k->size)
        return refuse(&loaded->fault, KV_E_DESCRIPTOR_NAME_ADDRESS, KV_ITEM_NONE, KV_NO_ITEM);
    room = k->size - (name - base[KV_SROM]);
    if (room > KV_MAX_MODULE_NAME_LENGTH + 1) room = KV_MAX_MODULE_NAME_LENGTH + 1;
    for (i = 0; i < room; ++i) {
        /* The name is an address in the placed region. Subtracting the base turns it into an index
           that fits both the file's bytes during the trial and the memory filled by kv_place. */
        const uint8_t byte = constants[name - base[KV_SROM] + i];
        if (byte == 0) break;
        if (byte < 0x20 || byte > 0x7E)
            return refuse(&loaded->fault, KV_E_DESCRIPTOR_NAME_UNPRINTABLE, KV_ITEM_NONE,
                          KV_NO_ITEM);
    }
    /* The loop ran out without a NUL. As in name_length, reaching the cap means too long and
       anything less means the region ended. An empty name stops at once with i = 0 and is
       accepted. */
    if (i == room)
        return refuse(&loaded->fault,
                      room > KV_MAX_MODULE_NAME_LENGTH ? KV_E_DESCRIPTOR_NAME_LONG
                                                       : KV_E_DESCRIPTOR_NAME_UNTERMINATED,
                      KV_ITEM_NONE, KV_NO_ITEM);
    loaded->descriptor = base[KV_IROM];
    loaded->init_entry = get32(code + DESCRIPTOR_INIT);
    loaded->process_entry = get32(code + DESCRIPTOR_PROCESS);
    /* Only the offset into the region is carried over, and with it the Thumb bit that check_entry
       required. */
    loaded->entry = info->entry - c->link_address + base[KV_IROM];
    /* The fields are filled in before this test, so after a refusal they may hold values that did
       not pass. They are valid only with KV_OK. */
    status = check_entry_word(loaded->init_entry, base[KV_IROM], c->size);
    if (status == KV_OK) status = check_entry_word(loaded->process_entry, base[KV_IROM], c->size);
    if (status != KV_OK) return refuse(&loaded->fault, status, KV_ITEM_NONE, KV_NO_ITEM);
    return KV_OK;
}

static kv_status check_all(struct image* im, struct kv_image_info* info) {
    struct kv_fault* fault = &info->fault;
    uint32_t link[KV_REGION_COUNT], r;
    struct kv_loaded trial;
    /* A stage runs only if all before it accepted, because each relies on what they set and
       bounded. A new stage belongs after those whose fields it reads. */
    kv_status status = check_header(im, fault);
    if (status == KV_OK) status = check_sections(im, fault);
    if (status == KV_OK) status = find_regions(im, info, fault);
    if (status == KV_OK) status = check_segments(im, info, fault);
    if (status == KV_OK) status = check_entry(im, info, fault);
    if (status == KV_OK) status = check_symbols(im, info, fault);
    if (status == KV_OK) status = check_relocation_tables(im, info, fault);
    if (status == KV_OK) status = check_relocations(im, info, fault);
    if (status == KV_OK) status = check_descriptor_relocations(im, info, fault);
    if (status == KV_OK) status = check_attributes(im, info, fault);
    if (status != KV_OK) return status;
    /* A trial placement where nothing moves, so that an image this accepts is one that loads. */
    for (r = 0; r < KV_REGION_COUNT; ++r) link[r] = info->region[r].link_address;
    /* With NULL for the memory, the patching works on copies. With every move at 0 the values do
       not change, so what this tests is the instructions and their targets. */
    status = apply_relocations(im, info, link, NULL, fault);
    if (status != KV_OK) return status;
    memset(&trial, 0, sizeof trial);
    /* The file's own bytes can stand in for placed memory, since at the link addresses relocation
       changes nothing. */
    status = check_descriptor(info, link, im->b + info->region[KV_IROM].file_offset,
                              im->b + info->region[KV_SROM].file_offset, &trial);
    /* check_descriptor writes its fault into the loaded structure, which is local here, so it has
       to be copied to where the caller looks. */
    if (status != KV_OK) *fault = trial.fault;
    return status;
}

static void begin(struct image* im, const uint8_t* image, size_t size, struct kv_image_info* info) {
    memset(im, 0, sizeof *im);
    im->b = image;
    im->size = size;
    /* Clearing the info is needed for correctness: check_relocation_tables reads a nonzero
       relocation count as a table already seen. */
    memset(info, 0, sizeof *info);
    info->fault.kind = KV_ITEM_NONE;
    info->fault.item = KV_NO_ITEM;
}

kv_status kv_check(const uint8_t* image, size_t size, struct kv_image_info* info) {
    struct image im;
    if (info == NULL) return KV_E_ARGUMENT;
    /* Runs before the image pointer is tested, so the info is in a defined state even when the
       arguments are refused. */
    begin(&im, image, size, info);
    /* An empty image may come without a buffer; it is then only too short. */
    if (image == NULL && size != 0) return KV_E_ARGUMENT;
    return check_all(&im, info);
}

static kv_status check_placement(const struct kv_image_info* info, const struct kv_target* target,
                                 const struct kv_placement* p, struct kv_fault* fault) {
    uint32_t r, a;
    /* The FPU kinds are compared as numbers, so their enumeration has to stay in ascending order
       of capability: none, single precision, double precision. */
    if ((unsigned)target->fpu < (unsigned)info->fpu_needed)
        return refuse(fault, KV_E_FPU, KV_ITEM_NONE, KV_NO_ITEM);
    for (r = 0; r < KV_REGION_COUNT; ++r) {
        const struct kv_region_info* region = &info->region[r];
        /* An empty region may come without memory. kv_place skips it and does not touch the
           pointer. */
        if (p->memory[r] == NULL && region->size != 0)
            return refuse(fault, KV_E_ARGUMENT, KV_ITEM_REGION, r);
        if (p->capacity[r] < region->size) return refuse(fault, KV_E_CAPACITY, KV_ITEM_REGION, r);
        if (p->base[r] & (region->alignment - 1))
            return refuse(fault, KV_E_BASE_ALIGNMENT, KV_ITEM_REGION, r);
        if ((uint64_t)p->base[r] + region->size > ADDRESS_SPACE)
            return refuse(fault, KV_E_BASE_RANGE, KV_ITEM_REGION, r);
    }
    for (a = 0; a < KV_REGION_COUNT; ++a)
        for (r = a + 1; r < KV_REGION_COUNT; ++r) {
            const uint32_t x = info->region[a].size, y = info->region[r].size;
            /* The base is the address the image will use, and the memory is where this code writes
               it. The two may differ, so both sets of ranges have to be disjoint. */
            if (ranges_overlap(p->base[a], x, p->base[r], y) ||
                ranges_overlap((uintptr_t)p->memory[a], x, (uintptr_t)p->memory[r], y))
                return refuse(fault, KV_E_PLACEMENT_OVERLAP, KV_ITEM_REGION, r);
        }
    return KV_OK;
}

kv_status kv_place(const uint8_t* image, size_t size, const struct kv_target* target,
                   const struct kv_placement* placement, struct kv_loaded* loaded) {
    struct image im;
    struct kv_image_info info;
    uint8_t* memory[KV_REGION_COUNT];
    uint32_t r;
    kv_status status;
    if (loaded == NULL) return KV_E_ARGUMENT;
    memset(loaded, 0, sizeof *loaded);
    loaded->fault.kind = KV_ITEM_NONE;
    loaded->fault.item = KV_NO_ITEM;
    if ((image == NULL && size != 0) || target == NULL || placement == NULL ||
        (unsigned)target->fpu > KV_FPU_DP_D16)
        return KV_E_ARGUMENT;
    begin(&im, image, size, &info);
    status = check_all(&im, &info);
    /* Nothing is written to the caller's memory until the image and the placement have both
       passed. */
    if (status == KV_OK) status = check_placement(&info, target, placement, &info.fault);
    if (status != KV_OK) {
        loaded->fault = info.fault;
        return status;
    }
    for (r = 0; r < KV_REGION_COUNT; ++r) {
        const struct kv_region_info* region = &info.region[r];
        memory[r] = (uint8_t*)placement->memory[r];
        if (region->size == 0) continue;
        /* The zeros provide the start value of a region with no file contents, and then the file's
           bytes go over them. The image must not overlap the region memory, as memcpy requires and
           because the relocation tables are still read from it afterwards. */
        memset(memory[r], 0, region->size);
        memcpy(memory[r], image + region->file_offset, region->file_size);
    }
    /* This can still refuse after memory has been written, since some failures depend on the
       bases: a MOVT whose region moves by 0x100 passes the trial but not this. After any status
       but KV_OK the memory may hold a partly relocated image and must not be used. */
    status = apply_relocations(&im, &info, placement->base, memory, &loaded->fault);
    if (status != KV_OK) return status;
    return check_descriptor(&info, placement->base, memory[KV_IROM], memory[KV_SROM], loaded);
}

kv_status kv_symbol_at(const uint8_t* image, size_t size, const struct kv_image_info* info,
                       uint32_t index, struct kv_symbol* symbol) {
    uint32_t length = 0;
    struct symbol s;
    /* The info comes back from the caller along with a buffer, so its tables are bounded against
       this size again before anything is read. */
    if (image == NULL || info == NULL || symbol == NULL || index >= info->symbol_count ||
        !within(size, info->symbol_offset, info->symbol_count * SYM_SIZE) ||
        !within(size, info->name_offset, info->name_size))
        return KV_E_ARGUMENT;
    read_symbol(image, info, index, &s);
    if (name_length(image, info->name_offset, info->name_size, s.name, &length) != KV_OK)
        return KV_E_ARGUMENT;
    /* Points into the image itself, so it stays valid only as long as that buffer does.
       name_length has just confirmed that it is NUL-terminated. */
    symbol->name = (const char*)image + info->name_offset + s.name;
    symbol->value = s.value;
    symbol->size = s.size;
    symbol->section = s.shndx;
    symbol->type = s.type;
    symbol->binding = s.binding;
    symbol->region = (uint8_t)s.region;
    /* An absolute symbol counts as defined although it has no region, so test the region as well
       before treating the value as an address in one. */
    symbol->defined = s.shndx != SHN_UNDEF;
    return KV_OK;
}

kv_status kv_relocation_at(const uint8_t* image, size_t size, const struct kv_image_info* info,
                           uint32_t index, struct kv_relocation* relocation) {
    uint32_t r;
    if (image == NULL || info == NULL || relocation == NULL) return KV_E_ARGUMENT;
    for (r = 0; r < KV_IRAM; ++r) {
        const struct kv_region_info* region = &info->region[r];
        /* One index runs over ER_IROM's relocations and then ER_SROM's. With 10 and 4 of them,
           index 12 fails here for the first region, drops to 2 and selects the third entry of the
           second. An index of 14 or more falls out of the loop. */
        if (index < region->relocation_count) {
            if (!within(size, region->relocation_offset, region->relocation_count * REL_SIZE))
                return KV_E_ARGUMENT;
            read_relocation(image, region, index, &relocation->place, &relocation->type,
                            &relocation->symbol);
            relocation->place_region = (uint8_t)r;
            return KV_OK;
        }
        index -= region->relocation_count;
    }
    return KV_E_ARGUMENT;
}

/* Returns constant strings that need no freeing. Some texts spell out limits such as 4096, 65536
   and 1048576, so they have to be changed together with the constants. */
const char* kv_status_text(kv_status status) {
    switch (status) {
        case KV_OK:
            return "the image is accepted";
        case KV_E_ARGUMENT:
            return "a required argument is missing or out of range";
        case KV_E_SHORT:
            return "the image is shorter than an ELF header (52 bytes)";
        case KV_E_MAGIC:
            return "not an ELF file (bad magic)";
        case KV_E_CLASS:
            return "the ELF class is not ELFCLASS32";
        case KV_E_ENCODING:
            return "the ELF data encoding is not little-endian";
        case KV_E_VERSION:
            return "the ELF version is not 1";
        case KV_E_TYPE:
            return "the ELF type is not ET_EXEC (a linked image)";
        case KV_E_MACHINE:
            return "the machine is not EM_ARM (40)";
        case KV_E_EABI:
            return "the ELF header's flags do not say ARM EABI version 5";
        case KV_E_EHSIZE:
            return "e_ehsize is not 52";
        case KV_E_PHENTSIZE:
            return "e_phentsize is not 32";
        case KV_E_SHENTSIZE:
            return "e_shentsize is not 40";
        case KV_E_NO_SEGMENTS:
            return "no program headers";
        case KV_E_NO_SECTIONS:
            return "no section headers";
        case KV_E_SEGMENT_TABLE_BOUNDS:
            return "the program header table lies outside the image";
        case KV_E_SECTION_TABLE_BOUNDS:
            return "the section header table lies outside the image";
        case KV_E_SHSTRNDX:
            return "e_shstrndx is not below e_shnum";
        case KV_E_SECTION_BOUNDS:
            return "a section's contents lie outside the image";
        case KV_E_SECTION_NAMES:
            return "the section name table is not a string table";
        case KV_E_NAME_BOUNDS:
            return "a name index lies outside its string table";
        case KV_E_NAME_UNTERMINATED:
            return "a name is not NUL-terminated in its string table";
        case KV_E_NAME_LONG:
            return "a name is longer than 4096 bytes";
        case KV_E_NAME_BUDGET:
            return "the names taken from a string table add up to more than twice its size";
        case KV_E_UNKNOWN_SECTION:
            return "an allocated section is not one of ER_IROM, ER_SROM, ER_IRAM";
        case KV_E_REGION_TWICE:
            return "a region appears twice";
        case KV_E_REGION_MISSING:
            return "a region is missing";
        case KV_E_REGION_TYPE:
            return "a region's section is neither PROGBITS nor NOBITS";
        case KV_E_REGION_SIZE:
            return "a region is larger than the limit of 1048576 bytes";
        case KV_E_REGION_ALIGNMENT:
            return "a region's alignment is not a power of two of at most 4096 bytes";
        case KV_E_REGION_LINK:
            return "a region's link address is not aligned or runs past the address space";
        case KV_E_REGION_ACCESS:
            return "a region's access is wrong (ER_IROM read-execute code, ER_SROM read-only "
                   "data, ER_IRAM writable with no file contents)";
        case KV_E_REGION_OVERLAP:
            return "two regions overlap at their link addresses";
        case KV_E_REGION_FILE_OVERLAP:
            return "the file contents of two regions overlap";
        case KV_E_SEGMENT_BOUNDS:
            return "a segment's contents lie outside the image";
        case KV_E_SEGMENT_SIZES:
            return "a segment's file size exceeds its memory size";
        case KV_E_SEGMENT_UNKNOWN:
            return "a loadable segment is not one of the three regions";
        case KV_E_SEGMENT_CONTENTS:
            return "a segment does not hold its region's file contents";
        case KV_E_SEGMENT_ACCESS:
            return "a segment's access flags do not match its region";
        case KV_E_SEGMENT_TWICE:
            return "two loadable segments for one region";
        case KV_E_SEGMENT_MISSING:
            return "no loadable segment for a region";
        case KV_E_ENTRY:
            return "the ELF entry is not a Thumb address inside ER_IROM";
        case KV_E_SYMTAB_MISSING:
            return "no symbol table";
        case KV_E_SYMTAB_TWICE:
            return "more than one symbol table";
        case KV_E_SYMTAB_FORMAT:
            return "the symbol table's entry size is not 16 or its size not whole entries";
        case KV_E_STRTAB:
            return "the symbol table's string table is not a string table";
        case KV_E_SYMBOL_COUNT:
            return "the symbol table holds more than 65536 symbols";
        case KV_E_SYMBOL_COMMON:
            return "a symbol is a common symbol";
        case KV_E_SYMBOL_SECTION:
            return "a symbol's section index is out of range";
        case KV_E_SYMBOL_EXTENT:
            return "a symbol lies outside its region";
        case KV_E_RELOC_SECTION_TYPE:
            return "a section named for a region's relocations is not SHT_REL";
        case KV_E_RELA:
            return "RELA relocations are not part of this image format";
        case KV_E_RELOC_TARGET_SECTION:
            return "a relocation section's target section index is out of range";
        case KV_E_RELOC_SECTIONS:
            return "more than one relocation section for a region";
        case KV_E_RELOC_SYMTAB:
            return "a relocation section does not use the symbol table";
        case KV_E_RELOC_FORMAT:
            return "a relocation section's entry size is not 8 or its size not whole entries";
        case KV_E_RELOC_NO_CONTENTS:
            return "relocations of a section with no file contents cannot be applied";
        case KV_E_RELOC_COUNT:
            return "a region has more relocations than it has four-byte sites";
        case KV_E_RELOC_ORDER:
            return "more than 4096 relocations of a region are out of ascending order";
        case KV_E_RELOC_TYPE:
            return "a relocation type is not supported";
        case KV_E_RELOC_PLACE:
            return "a relocation site (4 bytes) lies outside its region";
        case KV_E_RELOC_SYMBOL:
            return "a relocation's symbol index is not in the symbol table";
        case KV_E_RELOC_UNDEFINED:
            return "a relocation's symbol is not defined in a region";
        case KV_E_RELOC_BRANCH_LEAVES:
            return "a branch relocation leaves its region";
        case KV_E_RELOC_TWICE:
            return "two relocations overlap: a site may be relocated only once";
        case KV_E_SITE_INSTRUCTION:
            return "a relocation is not on the instruction its type names";
        case KV_E_SITE_TARGET:
            return "a relocation's target lies outside its symbol's region";
        case KV_E_SITE_SYMBOL:
            return "a relocation's target is not within its symbol (for a branch, its start)";
        case KV_E_MOVT_CARRY:
            return "a MOVT relocation cannot be applied: the base of its region must keep the "
                   "link address's low 16 bits";
        case KV_E_DESCRIPTOR_RELOCATION:
            return "a descriptor address word carries no R_ARM_ABS32 relocation against its "
                   "region";
        case KV_E_DESCRIPTOR_SIZE:
            return "ER_IROM is too small for the 40-byte descriptor";
        case KV_E_DESCRIPTOR_RESERVED:
            return "a reserved descriptor word is not 0";
        case KV_E_DESCRIPTOR_ID:
            return "the descriptor's algorithm id is not 0x0300000F";
        case KV_E_DESCRIPTOR_END:
            return "the descriptor's end marker is not 0xFFAA55AA";
        case KV_E_DESCRIPTOR_NAME_ADDRESS:
            return "the descriptor's name string address is not inside ER_SROM";
        case KV_E_DESCRIPTOR_NAME_UNTERMINATED:
            return "the descriptor's name string is not NUL-terminated inside ER_SROM";
        case KV_E_DESCRIPTOR_NAME_LONG:
            return "the descriptor's name string is longer than 63 characters";
        case KV_E_DESCRIPTOR_NAME_UNPRINTABLE:
            return "the descriptor's name string holds an unprintable byte";
        case KV_E_DESCRIPTOR_ENTRY:
            return "a descriptor entry is not a Thumb address inside ER_IROM";
        case KV_E_ATTRIBUTES_MISSING:
            return "the image carries no build attributes";
        case KV_E_ATTRIBUTES:
            return "the build attributes (.ARM.attributes) are malformed";
        case KV_E_FP_ARCH:
            return "the image's FPU architecture is not one a Cortex-M7 has";
        case KV_E_FLOAT_ABI:
            return "the ELF header's float ABI flags contradict the build attributes";
        case KV_E_FPU:
            return "the image needs more FPU than the target has";
        case KV_E_BASE_ALIGNMENT:
            return "a base is not aligned as its region needs";
        case KV_E_BASE_RANGE:
            return "a region runs past the end of the address space at its base";
        case KV_E_PLACEMENT_OVERLAP:
            return "two regions overlap at the chosen bases or in memory";
        case KV_E_CAPACITY:
            return "the memory given for a region is smaller than the region";
        /* A count and not a status. It has its own case so that the switch can name every value
           without a default, and it shares the text for unknown values. */
        case KV_STATUS_COUNT:
            break;
    }
    return "unknown status";
}
