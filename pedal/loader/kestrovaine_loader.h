#ifndef KESTROVAINE_LOADER_H
#define KESTROVAINE_LOADER_H

/* The module image loader: checks an image held in memory (as in flash) and places its three
 * regions at bases the caller chooses, each independently of the others.
 *
 * Freestanding C11, valid C99 and C++: no heap, no global state, no calls beyond memcpy and
 * memset. Every offset, size and index taken from the image is checked before it is used, with
 * arithmetic that cannot overflow. Nothing is written anywhere but *info, *loaded and the
 * caller's region memory. All image accesses go through memcpy, so neither the image nor the
 * region memory needs any alignment on the machine that runs the loader.
 *
 * Stack: kv_check and kv_place each need at most KV_LOADER_STACK_BYTES bytes of stack on a
 * Cortex-M7 built at -Os (a test holds the figure against the compiler's own stack-usage report).
 * Time: linear in the image's size, apart from the check that no relocation site is patched
 * twice, which is linear for relocations in ascending order (as linkers write them) and quadratic
 * in the number of a region's relocations otherwise. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KV_LOADER_STACK_BYTES 704u

/* Limits that keep a hostile image's cost small. A module's regions are tens of kilobytes. */
#define KV_MAX_REGION_BYTES (1u << 20)
#define KV_MAX_REGION_ALIGNMENT 4096u
#define KV_MAX_SYMBOLS (1u << 16)
#define KV_MAX_NAME_LENGTH 4096u
#define KV_MAX_MODULE_NAME_LENGTH 63u

/* Every refusal. kv_status_text gives each a short static sentence. */
typedef enum kv_status {
    KV_OK = 0,
    KV_E_ARGUMENT,
    /* ELF header */
    KV_E_SHORT,
    KV_E_MAGIC,
    KV_E_CLASS,
    KV_E_ENCODING,
    KV_E_VERSION,
    KV_E_TYPE,
    KV_E_MACHINE,
    KV_E_EABI,
    KV_E_EHSIZE,
    KV_E_PHENTSIZE,
    KV_E_SHENTSIZE,
    KV_E_NO_SEGMENTS,
    KV_E_NO_SECTIONS,
    KV_E_SEGMENT_TABLE_BOUNDS,
    KV_E_SECTION_TABLE_BOUNDS,
    KV_E_SHSTRNDX,
    /* section headers and names */
    KV_E_SECTION_BOUNDS,
    KV_E_SECTION_NAMES,
    KV_E_NAME_BOUNDS,
    KV_E_NAME_UNTERMINATED,
    KV_E_NAME_LONG,
    KV_E_NAME_BUDGET,
    /* regions */
    KV_E_UNKNOWN_SECTION,
    KV_E_REGION_TWICE,
    KV_E_REGION_MISSING,
    KV_E_REGION_TYPE,
    KV_E_REGION_SIZE,
    KV_E_REGION_ALIGNMENT,
    KV_E_REGION_LINK,
    KV_E_REGION_ACCESS,
    KV_E_REGION_OVERLAP,
    KV_E_REGION_FILE_OVERLAP,
    /* program headers */
    KV_E_SEGMENT_BOUNDS,
    KV_E_SEGMENT_SIZES,
    KV_E_SEGMENT_UNKNOWN,
    KV_E_SEGMENT_CONTENTS,
    KV_E_SEGMENT_ACCESS,
    KV_E_SEGMENT_TWICE,
    KV_E_SEGMENT_MISSING,
    KV_E_ENTRY,
    /* symbols */
    KV_E_SYMTAB_MISSING,
    KV_E_SYMTAB_TWICE,
    KV_E_SYMTAB_FORMAT,
    KV_E_STRTAB,
    KV_E_SYMBOL_COUNT,
    KV_E_SYMBOL_COMMON,
    KV_E_SYMBOL_SECTION,
    KV_E_SYMBOL_EXTENT,
    /* relocation tables */
    KV_E_RELOC_SECTION_TYPE,
    KV_E_RELA,
    KV_E_RELOC_TARGET_SECTION,
    KV_E_RELOC_SECTIONS,
    KV_E_RELOC_SYMTAB,
    KV_E_RELOC_FORMAT,
    KV_E_RELOC_NO_CONTENTS,
    KV_E_RELOC_COUNT,
    KV_E_RELOC_TYPE,
    KV_E_RELOC_PLACE,
    KV_E_RELOC_SYMBOL,
    KV_E_RELOC_UNDEFINED,
    KV_E_RELOC_BRANCH_LEAVES,
    KV_E_RELOC_TWICE,
    KV_E_RELOC_ORDER,
    /* relocation sites */
    KV_E_SITE_INSTRUCTION,
    KV_E_SITE_TARGET,
    KV_E_SITE_SYMBOL,
    KV_E_MOVT_CARRY,
    /* descriptor */
    KV_E_DESCRIPTOR_RELOCATION,
    KV_E_DESCRIPTOR_SIZE,
    KV_E_DESCRIPTOR_RESERVED,
    KV_E_DESCRIPTOR_ID,
    KV_E_DESCRIPTOR_END,
    KV_E_DESCRIPTOR_NAME_ADDRESS,
    KV_E_DESCRIPTOR_NAME_UNTERMINATED,
    KV_E_DESCRIPTOR_NAME_LONG,
    KV_E_DESCRIPTOR_NAME_UNPRINTABLE,
    KV_E_DESCRIPTOR_ENTRY,
    /* build attributes */
    KV_E_ATTRIBUTES_MISSING,
    KV_E_ATTRIBUTES,
    KV_E_FP_ARCH,
    KV_E_FLOAT_ABI,
    /* placement */
    KV_E_FPU,
    KV_E_BASE_ALIGNMENT,
    KV_E_BASE_RANGE,
    KV_E_PLACEMENT_OVERLAP,
    KV_E_CAPACITY,
    KV_STATUS_COUNT
} kv_status;

/* A short static sentence for a status; "unknown status" for a value that is none. */
const char* kv_status_text(kv_status status);

/* The three regions, in the order of their link addresses: code and the descriptor, constants,
 * state (zero before Init). */
enum kv_region { KV_IROM = 0, KV_SROM = 1, KV_IRAM = 2, KV_REGION_COUNT = 3 };

/* FPU of a Cortex-M7, in increasing order of what it runs: none, FPv5 single precision, FPv5
 * double precision, both with 16 double registers. Both FPv5 forms have VMINNM and VSEL, which
 * an FPv4 FPU lacks: a Cortex-M4's FPU is KV_FPU_NONE here. */
enum kv_fpu { KV_FPU_NONE = 0, KV_FPU_SP_D16 = 1, KV_FPU_DP_D16 = 2 };

/* What the caller's processor offers. */
struct kv_target {
    enum kv_fpu fpu;
};

/* Where a refusal lies, for messages: the kind of item the status names and its index (a
 * section or program header, a symbol, a relocation counted over ER_IROM's then ER_SROM's, a
 * region, or a byte offset into the descriptor). KV_ITEM_NONE and KV_NO_ITEM where it names
 * none. */
#define KV_NO_ITEM 0xFFFFFFFFu
enum kv_item {
    KV_ITEM_NONE = 0,
    KV_ITEM_SECTION,
    KV_ITEM_SEGMENT,
    KV_ITEM_REGION,
    KV_ITEM_SYMBOL,
    KV_ITEM_RELOCATION,
    KV_ITEM_DESCRIPTOR
};
struct kv_fault {
    enum kv_item kind;
    uint32_t item;
};

struct kv_region_info {
    uint32_t size;      /* bytes in memory */
    uint32_t file_size; /* bytes taken from the image; the rest is zero */
    uint32_t alignment; /* a power of two; the base must be a multiple */
    unsigned readable : 1, writable : 1, executable : 1;
    uint32_t link_address;
    uint32_t file_offset;
    uint32_t section;           /* index of the region's section header */
    uint32_t relocation_offset; /* the region's SHT_REL entries in the image, if any */
    uint32_t relocation_count;
};

struct kv_image_info {
    struct kv_region_info region[KV_REGION_COUNT];
    enum kv_fpu fpu_needed;
    uint32_t entry; /* the ELF entry routine's link address, Thumb bit set */
    /* The validated symbol table and its names, for a host that names symbols in messages. */
    uint32_t symbol_offset, symbol_count;
    uint32_t name_offset, name_size;
    uint32_t attributes_offset, attributes_size; /* .ARM.attributes */
    uint32_t fp_arch, hardfp_use; /* Tag_FP_arch and Tag_ABI_HardFP_use, 0 where absent */
    struct kv_fault fault;
};

/* `base` is the address a region runs at, `memory` where the loader writes it (on the pedal the
 * same address; on a desktop a buffer standing for that address) and `capacity` the bytes
 * there. */
struct kv_placement {
    uint32_t base[KV_REGION_COUNT];
    void* memory[KV_REGION_COUNT];
    uint32_t capacity[KV_REGION_COUNT];
};

/* Addresses at the chosen bases; the entries carry the Thumb bit. */
struct kv_loaded {
    uint32_t descriptor;
    uint32_t init_entry;
    uint32_t process_entry;
    uint32_t entry; /* the ELF entry routine */
    struct kv_fault fault;
};

/* Checks the image's headers, regions, symbols, relocations, descriptor and build attributes,
 * and fills *info with its regions and the FPU it needs. On a refusal *info holds what was read
 * so far and info->fault says where the fault lies. */
kv_status kv_check(const uint8_t* image, size_t size, struct kv_image_info* info);

/* Checks the image as kv_check does, then the placement against it; copies ER_IROM and ER_SROM,
 * zeroes ER_IRAM (each up to its size; the rest of the capacity is left alone), applies the
 * relocations, checks the descriptor in place and returns its address and the two entries.
 * Refuses an image needing more FPU than the target has, a base not aligned as its region
 * needs, regions that overlap at their bases or in the memory given for them, a region running
 * past 4 GiB and a capacity smaller than its region. On a refusal the region memory may hold a
 * partial image and must not be run. */
kv_status kv_place(const uint8_t* image, size_t size, const struct kv_target* target,
                   const struct kv_placement* placement, struct kv_loaded* loaded);

/* The relocation kinds an image may carry. */
#define KV_R_ARM_ABS32 2u
#define KV_R_ARM_REL32 3u
#define KV_R_ARM_THM_CALL 10u
#define KV_R_ARM_THM_JUMP24 30u
#define KV_R_ARM_THM_MOVW_ABS_NC 47u
#define KV_R_ARM_THM_MOVT_ABS 48u
#define KV_R_ARM_THM_JUMP19 51u

/* One symbol of an image kv_check accepted. `region` is KV_REGION_COUNT for one in no region;
 * `name` points into the image and is NUL-terminated. */
struct kv_symbol {
    const char* name;
    uint32_t value;
    uint32_t size;
    uint16_t section; /* the section index as in the image */
    uint8_t type, binding;
    uint8_t region;
    uint8_t defined;
};

/* One relocation of an image kv_check accepted. */
struct kv_relocation {
    uint32_t type;
    uint32_t place; /* link address of the site */
    uint8_t place_region;
    uint32_t symbol;
};

/* Symbol `index` (0 to info->symbol_count - 1) and relocation `index` (counted over ER_IROM's,
 * then ER_SROM's) of an image kv_check accepted with this info. KV_E_ARGUMENT for an index past
 * the end. */
kv_status kv_symbol_at(const uint8_t* image, size_t size, const struct kv_image_info* info,
                       uint32_t index, struct kv_symbol* symbol);
kv_status kv_relocation_at(const uint8_t* image, size_t size, const struct kv_image_info* info,
                           uint32_t index, struct kv_relocation* relocation);

#ifdef __cplusplus
}
#endif

#endif
