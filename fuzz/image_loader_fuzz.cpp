// The ELF image loader on arbitrary bytes (seeded with real images and hand-made faults): it
// either rejects the file with an ImageError, or accepts an image whose regions are within the
// loader's limits, which loads at two base sets to the same image moved, and whose build
// attributes either read or are refused with an ImageError. The pedal's C loader accepts what
// it accepts, apart from build attributes it alone reads, and places it to the same bytes.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/pedal/loader/arm_attributes.h"
#include "host/pedal/loader/elf_image.h"
#include "host/pedal/loader/load_check.h"
#include "pedal/loader/kestrovaine_loader.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// Build attributes are read by the C loader alone, which also takes one relocation section a
// region, and compares out-of-order sites pairwise only up to a bound.
bool refusedByTheCLoaderAlone(kv_status s) {
    return s == KV_E_ATTRIBUTES || s == KV_E_ATTRIBUTES_MISSING || s == KV_E_FP_ARCH ||
           s == KV_E_FLOAT_ABI || s == KV_E_EABI || s == KV_E_RELOC_SECTIONS ||
           s == KV_E_RELOC_ORDER;
}

// The C loader's placement at the bases, or its refusal.
kv_status placeC(const uint8_t* data, size_t size, const kestrovaine::host::RegionBases& bases,
                 std::array<std::vector<uint8_t>, KV_REGION_COUNT>& memory) {
    kv_image_info info{};
    const kv_status checked = kv_check(data, size, &info);
    if (checked != KV_OK) return checked;
    kv_placement placement{};
    for (int r = 0; r < KV_REGION_COUNT; ++r) {
        memory[r].assign(info.region[r].size, 0xA5);
        placement.base[r] = bases[r];
        placement.memory[r] = memory[r].data();
        placement.capacity[r] = info.region[r].size;
    }
    const kv_target target{KV_FPU_DP_D16};
    kv_loaded loaded{};
    return kv_place(data, size, &target, &placement, &loaded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrovaine::host;
    std::optional<ElfImage> image;
    try {
        image = ElfImage::fromBytes(std::vector<uint8_t>(data, data + size));
    } catch (const ImageError&) {
        kv_image_info info{};
        const kv_status s = kv_check(data, size, &info);
        check(s != KV_OK, "the C loader refuses what the desktop loader refuses");
        return 0;
    }
    {
        kv_image_info info{};
        const kv_status s = kv_check(data, size, &info);
        check(s == KV_OK || refusedByTheCLoaderAlone(s), "the C loader accepts what the desktop accepts");
    }
    for (const RegionInfo& r : image->regions()) check(r.size <= maxRegionBytes, "region limit");
    try {
        const PlacedImage a = placeImage(*image, {0x08000000, 0x08100000, 0x08200000});
        const PlacedImage b = placeImage(*image, {0x30200000, 0x00300000, 0x18000000});
        check(compareLoads(*image, a, b).empty(), "two loads are the same image, moved");
        std::array<std::vector<uint8_t>, KV_REGION_COUNT> memory;
        const kv_status s = placeC(data, size, b.bases, memory);
        check(refusedByTheCLoaderAlone(s) || (s == KV_OK && memory == b.memory),
              "the C loader places the image to the same bytes");
    } catch (const ImageError&) {
        // Bases an image cannot take (alignment, MOVT carries) are refused, never misapplied.
    }
    try {
        readAeabiAttributes(image->armAttributes());
    } catch (const ImageError&) {
    }
    return 0;
}
