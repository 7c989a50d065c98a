// The ELF image loader on arbitrary bytes (seeded with real images): it either rejects the file
// with an ImageError or places its regions at two base sets, and every access stays in bounds.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "host/loader/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrovaine::host;
    try {
        const ElfImage image = ElfImage::fromBytes(std::vector<uint8_t>(data, data + size));
        constexpr uint32_t largestRegion = 1 << 20;
        std::array<std::vector<uint8_t>, regionCount> memory;
        std::array<std::span<uint8_t>, regionCount> spans;
        for (int r = 0; r < regionCount; ++r) {
            if (image.regions()[r].size > largestRegion) return 0;
            memory[r].resize(image.regions()[r].size);
            spans[r] = memory[r];
        }
        for (const RegionBases& bases :
             {RegionBases{0x00100000, 0x00280000, 0x00340000},
              image.regions()[0].linkAddress == 0 ? RegionBases{0, 0x10000000, 0x20000000}
                                                  : RegionBases{0x1000, 0x2000000, 0x3000000}}) {
            image.load(bases, spans);
        }
    } catch (const ImageError&) {
    }
    return 0;
}
