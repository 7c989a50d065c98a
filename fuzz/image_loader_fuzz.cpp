// The ELF image loader on arbitrary bytes (seeded with real images and hand-made faults): it
// either rejects the file with an ImageError, or accepts an image whose regions are within the
// loader's limits, which loads at two base sets to the same image moved, and whose build
// attributes either read or are refused with an ImageError.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/pedal/loader/arm_attributes.h"
#include "host/pedal/loader/elf_image.h"
#include "host/pedal/loader/load_check.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrovaine::host;
    std::optional<ElfImage> image;
    try {
        image = ElfImage::fromBytes(std::vector<uint8_t>(data, data + size));
    } catch (const ImageError&) {
        return 0;
    }
    for (const RegionInfo& r : image->regions()) check(r.size <= maxRegionBytes, "region limit");
    try {
        const PlacedImage a = placeImage(*image, {0x08000000, 0x08100000, 0x08200000});
        const PlacedImage b = placeImage(*image, {0x30200000, 0x00300000, 0x18000000});
        check(compareLoads(*image, a, b).empty(), "two loads are the same image, moved");
    } catch (const ImageError&) {
        // Bases an image cannot take (alignment, MOVT carries) are refused, never misapplied.
    }
    try {
        readAeabiAttributes(image->armAttributes());
    } catch (const ImageError&) {
    }
    return 0;
}
